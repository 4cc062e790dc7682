// Chunked disk files, atomic files and single-frame files on real files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

int64_t sizeOnDisk(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

}  // namespace

TEST(DiskFile, ChunkNamesFollowTheFirstChunk) {
  TempDir dir;
  struct Case {
    const char* first;
    std::vector<std::string> expected;
  } cases[] = {{"rec", {"rec", "rec_1", "rec_2"}}, {"rec_1", {"rec_1", "rec_2", "rec_3"}}};
  for (const Case& c : cases) {
    DiskFile file;
    ASSERT_EQ(file.create(dir.file(c.first)), SUCCESS);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        ASSERT_EQ(file.addChunk(), SUCCESS);
      }
      ASSERT_EQ(file.write(std::string(10 * (i + 1), 'a' + i).data(), 10 * (i + 1)), SUCCESS);
    }
    EXPECT_EQ(file.getPos(), 60);
    const auto chunks = file.getFileChunks();
    ASSERT_EQ(chunks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].first, dir.file(c.expected[i]));
    ASSERT_EQ(file.close(), SUCCESS);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sizeOnDisk(dir.file(c.expected[i])), int64_t(10 * (i + 1)));
  }
  // Split files put their records after the head: x_1, or the initial path for multi-chunk specs.
  DiskFile split;
  ASSERT_EQ(split.createSplitFile(FileSpec(dir.file("x")), dir.file("initial")), SUCCESS);
  split.close();
  EXPECT_TRUE(fileExists(dir.file("x_1")));
  FileSpec two;
  two.chunks = {dir.file("y"), dir.file("y_1")};
  ASSERT_EQ(split.createSplitFile(two, dir.file("initial")), SUCCESS);
  split.close();
  EXPECT_TRUE(fileExists(dir.file("initial")));
  EXPECT_EQ(split.create(FileSpec()), INVALID_FILE_SPEC);
}

TEST(DiskFile, ReadsAndPositionsAcrossChunks) {
  TempDir dir;
  writeFile(dir.file("c0"), bytesOf("0123"));
  writeFile(dir.file("c1"), bytesOf("4567"));
  writeFile(dir.file("c2"), bytesOf("89"));
  FileSpec spec;
  spec.chunks = {dir.file("c0"), dir.file("c1"), dir.file("c2")};
  DiskFile file;
  ASSERT_EQ(file.openSpec(spec), SUCCESS);
  EXPECT_TRUE(file.isReadOnly());
  EXPECT_EQ(file.getTotalSize(), 10);
  char buffer[16] = {};
  EXPECT_EQ(file.read(buffer, 0), SUCCESS);
  EXPECT_EQ(file.getPos(), 0);
  EXPECT_EQ(file.read(buffer, 9), SUCCESS);
  EXPECT_EQ(std::string(buffer, 9), "012345678");
  EXPECT_EQ(file.read(buffer, 5), DISKFILE_NOT_ENOUGH_DATA);
  EXPECT_EQ(file.getLastRWSize(), 1u);
  EXPECT_TRUE(file.isEof());

  struct Pos {
    int64_t position;
    int status;
  } positions[] = {{10, SUCCESS}, {11, DISKFILE_INVALID_OFFSET}, {-1, DISKFILE_INVALID_OFFSET},
                   {4, SUCCESS},  {0, SUCCESS},                  {7, SUCCESS}};
  for (const Pos& p : positions) {
    EXPECT_EQ(file.setPos(p.position), p.status) << p.position;
    if (p.status == SUCCESS) {
      EXPECT_EQ(file.getPos(), p.position);
    }
  }
  ASSERT_EQ(file.setPos(10), SUCCESS);
  EXPECT_EQ(file.read(buffer, 1), DISKFILE_NOT_ENOUGH_DATA);
  // At the exact end of a chunk that is not the last, the range is the next chunk's.
  ASSERT_EQ(file.setPos(2), SUCCESS);
  ASSERT_EQ(file.read(buffer, 2), SUCCESS);
  int64_t offset = 0, size = 0;
  ASSERT_EQ(file.getChunkRange(offset, size), SUCCESS);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(file.skipForward(5), SUCCESS);
  EXPECT_EQ(file.getPos(), 9);
  EXPECT_EQ(file.write("x", 1), DISKFILE_READ_ONLY);
  EXPECT_EQ(file.getLastError(), SUCCESS);
  EXPECT_EQ(file.overwrite("x", 1), DISKFILE_READ_ONLY);
  EXPECT_EQ(file.getLastError(), DISKFILE_READ_ONLY);
  file.forgetFurtherChunks(0);  // current chunk is the last: nothing goes
  EXPECT_EQ(file.getFileChunks().size(), 3u);
  ASSERT_EQ(file.setPos(1), SUCCESS);
  file.forgetFurtherChunks(4);
  EXPECT_EQ(file.getFileChunks().size(), 1u);

  spec.chunks.push_back(dir.file("missing"));
  EXPECT_EQ(file.openSpec(spec), DISKFILE_FILE_NOT_FOUND);
  EXPECT_FALSE(file.isOpened());
  EXPECT_EQ(file.openSpec(FileSpec()), INVALID_FILE_SPEC);
}

TEST(DiskFile, WritesOverwritesAndTruncatesInPlace) {
  TempDir dir;
  DiskFile file;
  ASSERT_EQ(file.create(dir.file("w")), SUCCESS);
  ASSERT_EQ(file.write("abcd", 4), SUCCESS);
  ASSERT_EQ(file.addChunk(), SUCCESS);
  ASSERT_EQ(file.write("efgh", 4), SUCCESS);
  EXPECT_EQ(file.setPos(100), SUCCESS);  // writing: past the end is allowed
  ASSERT_EQ(file.setPos(2), SUCCESS);
  EXPECT_EQ(file.addChunk(), DISKFILE_INVALID_STATE);
  ASSERT_EQ(file.overwrite("XYZW", 4), SUCCESS);  // crosses into the second chunk
  ASSERT_EQ(file.close(), SUCCESS);
  EXPECT_EQ(readFile(dir.file("w")), bytesOf("abXY"));
  EXPECT_EQ(readFile(dir.file("w_1")), bytesOf("ZWgh"));

  ASSERT_EQ(file.open(dir.file("w")), SUCCESS);
  ASSERT_EQ(file.reopenForUpdates(), SUCCESS);
  EXPECT_FALSE(file.isReadOnly());
  ASSERT_EQ(file.setPos(1), SUCCESS);
  ASSERT_EQ(file.truncate(), SUCCESS);
  EXPECT_EQ(file.getTotalSize(), 1);
  file.close();
  EXPECT_EQ(readFile(dir.file("w")), bytesOf("a"));
  EXPECT_EQ(file.addChunk(), DISKFILE_NOT_OPEN);
  EXPECT_EQ(file.write("a", 1), DISKFILE_NOT_OPEN);
  EXPECT_EQ(file.reopenForUpdates(), DISKFILE_NOT_OPEN);
}

TEST(DiskFile, IoBufferSizeOption) {
  TempDir dir;
  struct Case {
    const char* value;
    bool unbuffered;
  } cases[] = {{"0", true}, {"abc", false}, {"12k", false}, {"65536", false}, {"", false}};
  for (const Case& c : cases) {
    DiskFile file;
    const std::string path = dir.file("b");
    ASSERT_EQ(file.create(path, {{"io_buffer_size", c.value}}), SUCCESS) << c.value;
    ASSERT_EQ(file.write("0123456789", 10), SUCCESS);
    // Unbuffered bytes reach the file at once; buffered ones wait for a flush.
    EXPECT_EQ(sizeOnDisk(path), c.unbuffered ? 10 : 0) << c.value;
    ASSERT_EQ(file.close(), SUCCESS);
    EXPECT_EQ(sizeOnDisk(path), 10);
  }
  FileSpec spec;
  ASSERT_EQ(spec.fromPathJsonUri(dir.file("b") + "?io_buffer_size=0"), SUCCESS);
  EXPECT_EQ(spec.chunks, std::vector<std::string>{dir.file("b")});
  EXPECT_EQ(spec.getExtra("io_buffer_size"), "0");
}

TEST(DiskFile, FullDeviceGivesTheSystemStatus) {
  DiskFile file;
  ASSERT_EQ(file.create("/dev/full", {{"io_buffer_size", "0"}}), SUCCESS);
  EXPECT_EQ(file.write("abc", 3), ENOSPC);
  EXPECT_EQ(file.getLastError(), ENOSPC);
  EXPECT_EQ(errorCodeToMessage(ENOSPC), std::strerror(ENOSPC));
  DiskFile buffered;
  ASSERT_EQ(buffered.create("/dev/full"), SUCCESS);
  ASSERT_EQ(buffered.write("abc", 3), SUCCESS);
  EXPECT_EQ(buffered.close(), ENOSPC);  // the failing flush is reported by close
}

TEST(AtomicDiskFile, ReplacesTheDestinationOnlyWhenComplete) {
  TempDir dir;
  const std::string out = dir.file("out");
  writeFile(out, bytesOf("old"));
  {
    AtomicDiskFile file;
    ASSERT_EQ(file.create(out), SUCCESS);
    const auto names = listDir(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].substr(0, 4), "out~");
    EXPECT_EQ(names[1].size(), 14u);
    ASSERT_EQ(file.write("new", 3), SUCCESS);
    EXPECT_EQ(readFile(out), bytesOf("old"));
    ASSERT_EQ(file.close(), SUCCESS);
  }
  EXPECT_EQ(readFile(out), bytesOf("new"));
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});

  // A second create first finishes the first file under its own name.
  {
    AtomicDiskFile file;
    ASSERT_EQ(file.create(dir.file("a")), SUCCESS);
    ASSERT_EQ(file.write("A", 1), SUCCESS);
    ASSERT_EQ(file.create(dir.file("b")), SUCCESS);
    ASSERT_EQ(file.write("B", 1), SUCCESS);
  }
  EXPECT_EQ(readFile(dir.file("a")), bytesOf("A"));
  EXPECT_EQ(readFile(dir.file("b")), bytesOf("B"));

  // A rename that cannot happen never removes the destination.
  ::mkdir(dir.file("taken").c_str(), 0755);
  writeFile(dir.file("taken/keep"), bytesOf("k"));
  {
    AtomicDiskFile file;
    ASSERT_EQ(file.create(dir.file("taken")), SUCCESS);
    ASSERT_EQ(file.write("x", 1), SUCCESS);
    EXPECT_NE(file.close(), SUCCESS);
  }
  EXPECT_EQ(readFile(dir.file("taken/keep")), bytesOf("k"));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "b", "out", "taken"}));
}

TEST(AtomicDiskFile, FailedWritesKeepTheOldContent) {
  TempDir dir;
  const std::string out = dir.file("cache");
  const Bytes old = bytesOf("previous content");
  writeFile(out, old);
  // In a child whose file size limit stops the writes half way.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Bytes big(200000);
    uint64_t state = 88172645463325252ull;
    for (uint8_t& b : big) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state);
    }
    int failures = 0;
    failures += DiskFile::writeZstdFile(out, big.data(), big.size()) == SUCCESS;
    {
      AtomicDiskFile file;
      failures += file.create(out, {{"io_buffer_size", "0"}}) != SUCCESS;
      failures += file.write(big.data(), big.size()) == SUCCESS;
      failures += file.close() == SUCCESS;
    }
    ::_exit(failures);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(out), old);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"cache"});
}

TEST(SingleFrameFiles, RoundTripsAndRefusals) {
  TempDir dir;
  Bytes data(50000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  ASSERT_EQ(DiskFile::writeZstdFile(dir.file("z"), data.data(), data.size()), SUCCESS);
  Bytes back(data.size());
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("z"), back.data(), back.size()), SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("z"), back.data(), back.size() - 1), MISC_ERROR);

  Bytes withTail = readFile(dir.file("z"));
  withTail.push_back(0);
  writeFile(dir.file("tail"), withTail);
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("tail"), back.data(), back.size()), MISC_ERROR);

  ASSERT_EQ(DiskFile::writeZstdFile(dir.file("empty"), nullptr, 0), SUCCESS);
  EXPECT_EQ(readFile(dir.file("empty")).size(), 0u);
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("empty"), nullptr, 0), SUCCESS);
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("empty"), back.data(), 10), MISC_ERROR);
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("none"), back.data(), 10), DISKFILE_FILE_NOT_FOUND);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"empty", "tail", "z"}));
}
