// Files cut short by a crash: a writer process is killed with SIGKILL at
// several points; the rebuild recovers every complete record and patches the
// file so that it opens from its index again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "ktq/ErrorCode.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// A missing file counts as size 0, so the polling loop in runAndKill can start before the writer
// has created it.
int64_t sizeOnDisk(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// Runs the writer until it reports "ready" (and, for "loop", until its record
// file reaches `minSize` bytes), then kills it with SIGKILL.
void runAndKill(const std::string& path, const std::string& layout, const std::string& point,
                const std::string& recordFile = {}, int64_t minSize = 0) {
  // The parent keeps the write end of toChild open until the child is reaped, so the child's
  // standard input does not reach end of file before the kill.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t pid = ::fork();
  // If the exec fails, the child leaves through _exit, which skips the exit handlers and buffered
  // output copied from the parent. The parent has closed its own write end, so fgets then sees end
  // of file and the ready check fails.
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::execl(CRASH_WRITER_PATH, CRASH_WRITER_PATH, path.c_str(), layout.c_str(), point.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::FILE* out = ::fdopen(fromChild[0], "r");
  char line[512] = {};
  bool ready = false;
  while (!ready && std::fgets(line, sizeof(line), out) != nullptr) {
    ready = std::string(line) == "ready\n";  // log lines may come first
  }
  EXPECT_TRUE(ready) << "writer ended early";
  while (minSize > 0 && sizeOnDisk(recordFile) < minSize) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms that the signal ended the writer; a normal exit could have finished the file and left
  // nothing to recover.
  EXPECT_TRUE(WIFSIGNALED(status));
  std::fclose(out);
  ::close(toChild[1]);
}


struct Scenario {
  const char* layout;
  std::string point;
  size_t completeRecords;  // SIZE_MAX: whatever the loop wrote
  // Expected result of the read-only rebuild: REINDEXING_ERROR when the last record is cut. It is
  // not compared for the loop, whose kill may land anywhere.
  int walkStatus;
};

// Works in three passes over the same files: a rebuild that only reports, checked record by
// record; a rebuild that writes the index; and a plain open that must match the second pass.
void recoverAndCheck(const std::string& head, const Scenario& s) {
  const bool split = std::string(s.layout) == "split";
  std::vector<std::string> chunks = {head};
  if (split) chunks.push_back(head + "_1");
  LogCapture log;
  {
    OpenedRecording opened;
    // Precondition for the rest: the killed file must either fail to open or open with an
    // incomplete index.
    EXPECT_NE(openRecording(chunks, opened) == SUCCESS && opened.indexComplete, true);
    log.clear();
    const int status = rebuildRecording(opened, false);
    if (s.completeRecords != SIZE_MAX) {
      EXPECT_EQ(status, s.walkStatus);
      EXPECT_EQ(opened.index.size(), s.completeRecords);
    } else {
      EXPECT_TRUE(status == SUCCESS || status == REINDEXING_ERROR) << status;
      EXPECT_GT(opened.index.size(), 50u);
    }
    EXPECT_TRUE(log.contains("Indexing complete in "));
    if (s.walkStatus == REINDEXING_ERROR && s.completeRecords != SIZE_MAX) {
      // Record numbers start at 0, so after 25 complete records the cut one is reported as #25.
      EXPECT_TRUE(log.contains("Reindexing: record #" + std::to_string(s.completeRecords) + " truncated. "));
    }
    for (size_t n = 0; n < opened.index.size(); ++n) {
      EXPECT_EQ(opened.index[n].timestamp, timestampFor(n));
      Bytes payload;
      ASSERT_EQ(readPayload(opened.file, opened.index[n], payload), SUCCESS) << n;
      ASSERT_EQ(payload, payloadFor(n)) << n;
    }
  }
  std::vector<IndexRecord::RecordInfo> rebuilt;
  {
    OpenedRecording opened;
    // The status is ignored because an unpatched file may refuse to open here; the rebuild works
    // from what was opened.
    openRecording(chunks, opened);
    log.clear();
    // Must succeed even where the first pass returned REINDEXING_ERROR for a cut last record.
    ASSERT_EQ(rebuildRecording(opened, true), SUCCESS);
    EXPECT_TRUE(log.contains(split ? "Successfully updated the split index with " : "Successfully created an index for "));
    rebuilt = opened.index;
  }
  OpenedRecording patched;
  ASSERT_EQ(openRecording(chunks, patched), SUCCESS);
  EXPECT_TRUE(patched.indexComplete);
  // A patched split head is shorter, so record offsets move; the records stay.
  ASSERT_EQ(patched.index.size(), rebuilt.size());
  for (size_t n = 0; n < rebuilt.size(); ++n) {
    EXPECT_EQ(patched.index[n].timestamp, rebuilt[n].timestamp);
    EXPECT_EQ(patched.index[n].streamId, rebuilt[n].streamId);
    EXPECT_EQ(patched.index[n].recordType, rebuilt[n].recordType);
    if (!split) {
      EXPECT_EQ(patched.index[n].fileOffset, rebuilt[n].fileOffset);
    }
    // The first pass compared every payload, so a sample is enough here: records 0, 97, 194 and so
    // on, plus the last, next to which the cut was made.
    if (n % 97 == 0 || n + 1 == rebuilt.size()) {
      Bytes payload;
      ASSERT_EQ(readPayload(patched.file, patched.index[n], payload), SUCCESS) << n;
      EXPECT_EQ(payload, payloadFor(n)) << n;
    }
  }
}

}  // namespace

TEST(CrashSafety, KilledWritersAreRecoveredAndPatched) {
  const Scenario scenarios[] = {
      {"classic", "header", 0, SUCCESS},
      {"classic", "records:40", 40, SUCCESS},
      {"classic", "midrecord:25", 25, REINDEXING_ERROR},
      {"prealloc", "records:30", 30, SUCCESS},
      {"prealloc", "midrecord:30", 30, REINDEXING_ERROR},
      {"split", "records:20", 20, SUCCESS},
      {"split", "midrecord:20", 20, REINDEXING_ERROR},
      {"classic", "loop", SIZE_MAX, SUCCESS},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(std::string(s.layout) + " " + s.point);
    TempDir dir;
    const std::string head = dir.file("crash.ktq");
    if (s.point == "loop") {
      runAndKill(head, s.layout, s.point, head, 400000);
    } else {
      runAndKill(head, s.layout, s.point);
    }
    recoverAndCheck(head, s);
  }
}

TEST(CrashSafety, UnfinishedSplitIndexKeepsWholeFrames) {
  TempDir dir;
  const std::string head = dir.file("split.ktq");
  // Three records more than one frame of index entries, so the kill leaves those three entries out
  // of the index in the file.
  runAndKill(head, "split", "records:100003");
  const Bytes b = readFile(head);
  const uint64_t indexOffset = le64(b, 24);
  const ParsedRecordHeader index = parseRecordHeader(b, indexOffset);
  // The index record still has the size of its bare header, and the uncompressed size is 0:
  // neither was filled in before the kill, although a frame already follows.
  EXPECT_EQ(index.recordSize, 32u);
  EXPECT_EQ(index.uncompressedSize, 0u);
  EXPECT_EQ(le64(b, 40), 0u);
  // One whole frame of the first 100000 entries follows the header.
  EXPECT_EQ(b[indexOffset + 32], 0x28);
  EXPECT_EQ(b[indexOffset + 33], 0xB5);
  // All 100003 records must come back, including the three that the stored frame does not list.
  recoverAndCheck(head, {"split", "records:100003", 100003, SUCCESS});
}
