// Owned files and the immediate and asynchronous writers on real files and pipes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veloxa/File.h>
#include <veloxa/String.h>
#include <veloxa/logging/AsyncFileWriter.h>
#include <veloxa/logging/ImmediateFileWriter.h>
#include <veloxa/logging/LoggerDB.h>

namespace veloxa {
namespace {

// Drives owned descriptors and two log writers against real files and pipes, so the checks look at
// bytes the kernel received. The disk tests make a temporary directory, move a File into a writer,
// log through it and read the file back after a flush, a synchronous write or the writer's
// destruction. The pipe test holds its reader back so that the asynchronous writer's queue limit
// takes effect. Tests of failed writes catch the text through the process-wide internal warning
// handler and reset it before they compare.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/veloxa_log_writer_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blocks until the last write end of the pipe is closed, because only then does read return 0; an
// error also ends the loop.
std::string readFd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, std::size_t(n));
  return out;
}

// Asks for the descriptor flags, which fails on a closed number. A number reused by a later open
// would look open again.
bool fdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OwnedFile, OpenFailureNamesFlagsAndModeInOctal) {
  try {
    File file("missing/dir/file", O_WRONLY | O_CREAT, 0644);
    FAIL() << "opened";
  } catch (const std::system_error& ex) {
    EXPECT_EQ(ex.code().value(), ENOENT);
    // O_WRONLY (01) and O_CREAT (0100) combine to 0101 in octal, and the mode 0644 gets its own
    // leading zero.
    EXPECT_THAT(ex.what(),
                ::testing::StartsWith("open(\"missing/dir/file\", 0101, 00644) failed"));
  }
  auto result = File::makeFile("missing/dir/file", O_RDONLY);
  ASSERT_TRUE(result.hasError());
  EXPECT_TRUE(result.error().is_compatible_with<std::system_error>());
}

TEST(OwnedFile, OwnershipMovesAndClosesOnce) {
  TempDir dir;
  auto made = File::makeFile(dir.file("a"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.hasValue());
  File a = std::move(made.value());
  File b(dir.file("b"), O_WRONLY | O_CREAT);
  int fdA = a.fd();
  int fdB = b.fd();
  b = std::move(a);  // closes b's descriptor, takes a's
  EXPECT_FALSE(fdIsOpen(fdB));
  EXPECT_EQ(b.fd(), fdA);
  // A moved-from File holds -1 and owns nothing, so its destructor leaves the descriptor that b
  // now owns alone.
  EXPECT_EQ(a.fd(), -1);
  EXPECT_FALSE(a.ownsFd());
  File c(std::move(b));
  EXPECT_TRUE(fdIsOpen(fdA));
  { File gone(std::move(c)); }
  EXPECT_FALSE(fdIsOpen(fdA));

  // A borrowed descriptor stays open.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { File borrowed(fds[0], false); }
  EXPECT_TRUE(fdIsOpen(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(OwnedFileDeathTest, RejectsBadDescriptors) {
  EXPECT_DEATH(File(-2, false), "fd must be -1 or non-negative");
  EXPECT_DEATH(File(-1, true), "cannot own -1");
}

TEST(ImmediateWriter, WritesEachMessageAndReportsErrors) {
  TempDir dir;
  {
    ImmediateFileWriter writer(File(dir.file("log"), O_WRONLY | O_CREAT | O_APPEND));
    writer.writeMessage(StringPiece("one\n"));
    writer.writeMessage(std::string("two\n"));
    writer.writeMessageSync(std::string("three\n"));
    // Read while the writer is alive and without a flush: the bytes must be in the file when each
    // call returns.
    EXPECT_EQ(readAll(dir.file("log")), "one\ntwo\nthree\n");
    EXPECT_FALSE(writer.ttyOutput());
  }

  static std::string warning;
  LoggerDB::setInternalWarningHandler(
      [](StringPiece, int, std::string&& msg) { warning = std::move(msg); });
  File readOnly(dir.file("log"), O_RDONLY);
  // The number is saved before the move, since readOnly reports -1 afterwards and the expected
  // warning contains it.
  int fd = readOnly.fd();
  ImmediateFileWriter writer(std::move(readOnly));
  writer.writeMessage(StringPiece("lost\n"));
  LoggerDB::setInternalWarningHandler(nullptr);
  EXPECT_EQ(warning, "error writing to log file " + std::to_string(fd) + ": " + errnoStr(EBADF));
}


// Waits until the pipe holds as many bytes as it can take: the writer
// thread is then blocked inside its write.
void waitUntilPipeFull(int readFd) {
  int capacity = ::fcntl(readFd, F_GETPIPE_SZ);
  int queued = 0;
  while (queued < capacity) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::ioctl(readFd, FIONREAD, &queued), 0);
  }
}

TEST(AsyncWriter, OverflowBehindAStalledReaderIsCountedAndReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  // The message exceeds the pipe's capacity by 1000 bytes, so its write cannot finish until
  // someone reads.
  std::string big(std::size_t(capacity) + 1000, 'x');
  big.back() = '\n';
  auto writer = std::make_unique<AsyncFileWriter>(File(fds[1], true));
  writer->setMaxBufferSize(10);
  writer->writeMessage(std::string(big));  // size 0 is below the limit
  // A full pipe proves that the writer thread has taken the big message off the queue, so the
  // sizes below count up from 0 again.
  waitUntilPipeFull(fds[0]);
  writer->writeMessage(std::string("aaaaaaa\n"));  // 0 < 10: queued
  writer->writeMessage(std::string("bbbbbbb\n"));  // 8 < 10: queued
  writer->writeMessage(std::string("ccccccc\n"));  // 16: dropped
  // 16 queued bytes are over the limit of 10, but NEVER_DISCARD exempts this message from the
  // drop.
  writer->writeMessage(std::string("ddddddd\n"), LogWriter::NEVER_DISCARD);
  std::string output;
  // The reader has to run before flush is called: flush waits for the blocked write, which only
  // reading can release.
  std::thread reader([&] { output = readFd(fds[0]); });
  writer->flush();
  writer.reset();  // closes the pipe, which ends the reader
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(output, big + "aaaaaaa\nbbbbbbb\nddddddd\n"
                    "1 log messages discarded: logging faster than we can write\n");
}

TEST(AsyncWriter, FlushAndSyncWritesReachTheFile) {
  TempDir dir;
  AsyncFileWriter writer(File(dir.file("log"), O_WRONLY | O_CREAT | O_APPEND));
  writer.flush();  // idle: returns after two empty batches
  std::string expected;
  for (int i = 0; i < 130; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    writer.writeMessage(std::move(line));
  }
  writer.flush();
  EXPECT_EQ(readAll(dir.file("log")), expected);
  // No flush follows, because the synchronous call returns only once its line and those before it
  // are written.
  writer.writeMessageSync(std::string("sync\n"));
  EXPECT_EQ(readAll(dir.file("log")), expected + "sync\n");
  EXPECT_EQ(writer.getMaxBufferSize(), 1048576u);
}

TEST(AsyncWriter, ManyThreadsLoseNothingWhenDestroyedWithLinesQueued) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    // The inner scope destroys the writer before the file is read, so lines still queued must be
    // written by its destructor. The 8000 lines come to 59560 bytes, well below the default limit
    // of 1048576, so none may be dropped.
    AsyncFileWriter writer(File(dir.file("log"), O_WRONLY | O_CREAT | O_APPEND));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.writeMessage("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
          if (i % 500 == 0) writer.flush();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string content = readAll(dir.file("log"));
  std::istringstream lines(content);
  // Holds the number expected next from each thread. Threads may interleave freely, but lines of
  // one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = line[1] - '0';
    ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t])) << "order per thread";
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(AsyncWriter, ForkedChildWritesOnlyItsOwnMessages) {
  TempDir dir;
  AsyncFileWriter writer(File(dir.file("log"), O_WRONLY | O_CREAT | O_APPEND));
  // This line may still be queued at the fork, so the child can inherit a copy that it must not
  // write.
  writer.writeMessage(std::string("parent before\n"));
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    writer.writeMessage(std::string("child\n"));
    // The flush is needed because _exit runs no destructors that could write the queued line.
    writer.flush();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  writer.writeMessage(std::string("parent after\n"));
  writer.flush();
  std::string content = readAll(dir.file("log"));
  auto countOf = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = content.find(needle); p != std::string::npos; p = content.find(needle, p + 1)) ++n;
    return n;
  };
  // A count of 0 would mean a lost line, and 2 that both processes wrote it.
  EXPECT_EQ(countOf("parent before\n"), 1u) << content;
  EXPECT_EQ(countOf("child\n"), 1u) << content;
  EXPECT_EQ(countOf("parent after\n"), 1u) << content;
}

TEST(AsyncWriter, WriteErrorsBecomeInternalWarnings) {
  TempDir dir;
  { File(dir.file("log"), O_WRONLY | O_CREAT); }
  static std::string warning;
  LoggerDB::setInternalWarningHandler(
      [](StringPiece, int, std::string&& msg) { warning = std::move(msg); });
  File readOnly(dir.file("log"), O_RDONLY);
  int fd = readOnly.fd();
  {
    // The scope ends the writer before the handler is reset and the warning is compared.
    AsyncFileWriter writer(std::move(readOnly));
    writer.writeMessage(std::string("lost\n"));
    writer.flush();
  }
  LoggerDB::setInternalWarningHandler(nullptr);
  EXPECT_EQ(warning, "error writing to log file " + std::to_string(fd) +
                         " in AsyncFileWriter: std::system_error: writevFull() failed: " +
                         errnoStr(EBADF).substr(0, 0) + std::error_code(EBADF, std::generic_category()).message());
}

}  // namespace
}  // namespace veloxa
