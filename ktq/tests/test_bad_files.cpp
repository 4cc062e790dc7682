// Damaged files: every truncation and sampled byte flips of small recordings,
// and headers claiming huge sizes, give a status and a clear log line, never a
// crash, an over-read or a huge allocation.
#include <gtest/gtest.h>

#include <functional>

#include "ktq/ErrorCode.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

struct Outcome {
  int openStatus = 0;
  bool clean = false;   // index read, complete, every record read back
  bool logged = false;  // a warning or error explained what went wrong
};

// Opens, reads the index, rebuilds it when needed and reads every record.
Outcome exercise(const std::vector<std::string>& chunks, bool patch) {
  LogCapture log;
  Outcome outcome;
  OpenedRecording opened;
  const int status = openRecording(chunks, opened);
  outcome.openStatus = status;
  bool clean = status == SUCCESS && opened.indexComplete;
  if (opened.reader && (status != SUCCESS || !opened.indexComplete)) {
    rebuildRecording(opened, patch);
  }
  for (const auto& info : opened.index) {
    Bytes payload;
    clean = readPayload(opened.file, info, payload) == SUCCESS && clean;
  }
  outcome.clean = clean;
  for (const auto& line : log.lines()) {
    outcome.logged = outcome.logged || line.level <= 2;
  }
  return outcome;
}

std::string makeRecording(const TempDir& dir, RecordingWriter::Layout layout, CompressionPreset preset) {
  const std::string path = dir.file("good.ktq");
  RecordingWriter writer(layout, preset);
  EXPECT_EQ(writer.create(path, {}, 6), SUCCESS);
  for (uint64_t n = 0; n < 12; ++n) {
    Bytes payload = payloadFor(n);
    payload.resize(std::min<size_t>(payload.size(), 300));  // small records keep every truncation quick
    EXPECT_EQ(writer.writeRecord(n, payload), SUCCESS);
  }
  EXPECT_EQ(writer.close(), SUCCESS);
  return path;
}

}  // namespace

TEST(BadFiles, EveryTruncationAndSampledFlips) {
  struct Case {
    RecordingWriter::Layout layout;
    CompressionPreset preset;
  } cases[] = {{RecordingWriter::Layout::Classic, CompressionPreset::ZstdFast},
               {RecordingWriter::Layout::Preallocated, CompressionPreset::Lz4Fast}};
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes good = readFile(makeRecording(dir, c.layout, c.preset));
    ASSERT_TRUE(exercise({dir.file("good.ktq")}, false).clean);
    const std::string bad = dir.file("bad.ktq");
    const int failures = withBoundedMemory([&] {
      int failed = 0;
      for (size_t length = 0; length < good.size(); ++length) {
        writeFile(bad, Bytes(good.begin(), good.begin() + length));
        const Outcome outcome = exercise({bad}, length % 3 == 0);
        // Whatever was lost is explained by a status or in the log.
        if (!outcome.clean && !outcome.logged && outcome.openStatus == SUCCESS) {
          std::fprintf(stderr, "truncation at %zu: no explanation\n", length);
          failed++;
        }
      }
      for (size_t at = 0; at < good.size(); at += 3) {
        Bytes flipped = good;
        flipped[at] ^= at % 2 == 0 ? 0xFF : 0x80;
        writeFile(bad, flipped);
        exercise({bad}, at % 5 == 0);
      }
      return std::min(failed, 99);
    });
    EXPECT_EQ(failures, 0);
  }
}

TEST(BadFiles, HeadersClaimingHugeSizes) {
  TempDir dir;
  const Bytes classic = readFile(makeRecording(dir, RecordingWriter::Layout::Classic, CompressionPreset::None));
  const size_t descriptionSize = le32(classic, 80);
  const uint64_t indexOffset = le64(classic, 24);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* expectedLine;
  } cases[] = {
      {"index record size", [&](Bytes& b) { putLe32(b, indexOffset, 0xFFFFFFFF); }, "beyond the end of the file"},
      {"stream count", [&](Bytes& b) { putLe32(b, indexOffset + 32, 0x7FFFFFFF); }, "Index record too small"},
      {"record count", [&](Bytes& b) { putLe32(b, indexOffset + 36 + 24, 499999999); }, "Too many records in index"},
      {"compressed record count",
       [&](Bytes& b) {
         b[indexOffset + 27] = 2;
         putLe32(b, indexOffset + 28, 0xFFFFFFF0);
         putLe32(b, indexOffset + 36 + 24, 200000);
       },
       "Too many records in index"},
      {"index format", [&](Bytes& b) { putLe32(b, indexOffset + 12, 9); }, "Unsupported index format."},
      {"description string", [&](Bytes& b) { putLe32(b, 80, 0xFFFFFFF0); putLe32(b, 80 + 32 + 4 + 6, 0xFFFFFF00); },
       nullptr},
      {"description streams", [&](Bytes& b) { putLe32(b, 80 + 32, 0xFFFFFFFF); }, nullptr},
      {"description size", [&](Bytes& b) { putLe32(b, 80, 33); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = classic;
    c.damage(damaged);
    writeFile(dir.file("huge.ktq"), damaged);
    LogCapture log;
    const int failures = withBoundedMemory([&] {
      OpenedRecording opened;
      const int status = openRecording({dir.file("huge.ktq")}, opened);
      int failed = status == SUCCESS;
      if (c.expectedLine != nullptr) {
        failed += status != INDEX_RECORD_ERROR && status != UNSUPPORTED_INDEX_FORMAT_VERSION;
        failed += !log.contains(c.expectedLine);
        // The rebuild still finds every record.
        rebuildRecording(opened, false);
        failed += opened.index.size() != 12;
      } else {
        failed += status != NOT_ENOUGH_DATA;
      }
      return failed;
    });
    EXPECT_EQ(failures, 0);
  }
  (void)descriptionSize;

  // A split index whose header claims far more entries than the file can hold.
  const std::string head = dir.file("split.ktq");
  RecordingWriter writer(RecordingWriter::Layout::Split, CompressionPreset::None);
  ASSERT_EQ(writer.create(head), SUCCESS);
  for (uint64_t n = 0; n < 5; ++n) ASSERT_EQ(writer.writeRecord(n), SUCCESS);
  ASSERT_EQ(writer.close(), SUCCESS);
  Bytes split = readFile(head);
  putLe32(split, le64(split, 24) + 28, 0xFFFFFFF6);
  writeFile(head, split);
  LogCapture log;
  const int failures = withBoundedMemory([&] {
    OpenedRecording opened;
    return (openRecording({head, head + "_1"}, opened) != INDEX_RECORD_ERROR) + !log.contains("Too many records");
  });
  EXPECT_EQ(failures, 0);
}
