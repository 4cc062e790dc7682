/*
 * Tests fork callbacks, cached process and thread ids, thread names and writes that continue until
 * everything is out. Fork tests run their body in a child and read its findings back through a
 * pipe, since the child's memory is a separate copy. For the vectored writes this binary defines
 * its own writev, which can log calls and cut one short on demand; its settings are shared state
 * behind one mutex and are switched on just around the call under test.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/FileUtil.h>
#include <veloxa/system/AtFork.h>
#include <veloxa/system/Pid.h>
#include <veloxa/system/ThreadId.h>
#include <veloxa/system/ThreadName.h>

// Records every writev() the library makes, then does it.
namespace {
// Guards the log, the recording switch and the short-write limit together.
std::mutex writevLogMutex;
std::vector<std::pair<int, const void*>> writevLog;  // (count, first base)
bool recordWritev = false;
// When non-zero, the next recorded writev writes only this many bytes, as a
// kernel may when a signal arrives mid-write.
std::size_t shortWriteLimit = 0;
}  // namespace

// A definition with C linkage in the executable is found before the one in the C library, so the
// library's calls land here. RTLD_NEXT looks up the following definition; calling writev by name
// would recurse for ever.
extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Real = ssize_t (*)(int, const struct iovec*, int);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "writev"));
  std::vector<iovec> limited;
  {
    std::lock_guard<std::mutex> lock(writevLogMutex);
    if (recordWritev) {
      writevLog.emplace_back(count, count > 0 ? iov[0].iov_base : nullptr);
      if (shortWriteLimit > 0) {
        std::size_t left = shortWriteLimit;
        // Cleared at once so that only one call is cut short and the retry goes through in full.
        shortWriteLimit = 0;
        // Builds a trimmed copy and leaves the caller's array alone. With 97-byte buffers and a
        // limit of 48540, it holds 500 whole entries and a last one of 40 bytes.
        for (int i = 0; i < count && left > 0; ++i) {
          std::size_t n = std::min(left, iov[i].iov_len);
          limited.push_back({iov[i].iov_base, n});
          left -= n;
        }
      }
    }
  }
  // The real call comes after the lock is released, because a write to a full pipe can block for
  // long.
  if (!limited.empty()) return real(fd, limited.data(), int(limited.size()));
  return real(fd, iov, count);
}

namespace {

// Runs body in a forked child; answers what it wrote to the pipe fd it gets.
std::string inChild(const std::function<void(int)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor runs the exit
  // handlers inherited from the parent.
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end; otherwise the read loop would never see end of file.
  // It reads everything before waiting for the child, since a child blocked on a full pipe could
  // not exit.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = veloxa::readNoInt(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return out;
}

void writeText(int fd, const std::string& s) { veloxa::writeFull(fd, s.data(), s.size()); }

// After a fork, parent and child each append to their own copy, so the child has to send its text
// back. Each entry is followed by a space, including the last.
struct ForkLog {
  std::vector<std::string> entries;
  void add(const std::string& s) { entries.push_back(s); }
  std::string joined() const {
    std::string out;
    for (auto& e : entries) out += e + " ";
    return out;
  }
};

TEST(AtFork, CallbackOrderAndRetriedPrepare) {
  static ForkLog log;
  // Only the addresses matter: they serve as distinct handles.
  static int a, b, c;
  static int bFailures = 0;
  log.entries.clear();
  auto reg = [](const void* h, const std::string& name, bool failOnce) {
    veloxa::AtFork::registerHandler(
        h,
        [name, failOnce] {
          log.add("prepare" + name);
          // B refuses just once. Prepare callbacks run in the parent before the fork, so the count
          // persists there and the retry, like every later fork, succeeds.
          if (failOnce && bFailures == 0) {
            ++bFailures;
            return false;
          }
          return true;
        },
        [name] { log.add("parent" + name); }, [name] { log.add("child" + name); });
  };
  reg(&a, "A", false);
  reg(&b, "B", true);
  reg(&c, "C", false);

  // Prepare runs from the newest handler to the oldest. When B refuses, C has already prepared, so
  // its parent callback undoes that and the round starts again from C. After the fork, the parent
  // and child callbacks run in registration order.
  std::string child = inChild([](int fd) { writeText(fd, log.joined()); });
  EXPECT_EQ(child,
            "prepareC prepareB parentC prepareC prepareB prepareA childA childB childC ");
  EXPECT_EQ(log.joined(),
            "prepareC prepareB parentC prepareC prepareB prepareA parentA parentB parentC ");

  // A second fork: every prepare passes.
  log.entries.clear();
  inChild([](int) {});
  EXPECT_EQ(log.joined(), "prepareC prepareB prepareA parentA parentB parentC ");

  // The handlers are process-wide and would also run for forks in later tests. The last fork shows
  // that none is left.
  for (const void* h : {static_cast<const void*>(&a), static_cast<const void*>(&b),
                        static_cast<const void*>(&c)}) {
    veloxa::AtFork::unregisterHandler(h);
  }
  log.entries.clear();
  inChild([](int) {});
  EXPECT_EQ(log.joined(), "");
}

TEST(AtFork, RegistrationErrors) {
  static int h;
  veloxa::AtFork::registerHandler(&h, nullptr, nullptr, nullptr);
  try {
    // The handle identifies a registration, so a non-null one cannot be used twice, even with
    // empty callables.
    veloxa::AtFork::registerHandler(&h, nullptr, nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "at-fork: append: duplicate");
  }
  veloxa::AtFork::unregisterHandler(&h);
  try {
    veloxa::AtFork::unregisterHandler(&h);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "at-fork: remove: missing");
  }
  // Unlike an unknown handle, a null one must not throw.
  veloxa::AtFork::unregisterHandler(nullptr);
  // Null handles may repeat; empty callables are skipped at fork time.
  veloxa::AtFork::registerHandler(nullptr, nullptr, nullptr, nullptr);
  veloxa::AtFork::registerHandler(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(inChild([](int fd) { writeText(fd, "ok"); }), "ok");
}

TEST(ThreadIds, CachedIdsAndPidAreRightInAChild) {
  EXPECT_EQ(veloxa::getOSThreadID(), std::uint64_t(::gettid()));
  EXPECT_EQ(veloxa::getOSThreadID(), veloxa::getOSThreadID());
  EXPECT_EQ(veloxa::getCurrentThreadID(), std::uint64_t(::gettid()));
  std::uint64_t other = 0;
  // The temporary thread is joined in the same statement, so reading the result afterwards is
  // safe.
  std::thread([&] { other = veloxa::getOSThreadID(); }).join();
  EXPECT_NE(other, veloxa::getOSThreadID());

  // Asked before the fork: right again in the child.
  EXPECT_EQ(veloxa::get_cached_pid(), ::getpid());
  // The child inherits memory in which the parent's ids are already cached, yet it has a new
  // process id and thread id. Comparing with the system calls shows whether the caches were
  // renewed.
  std::string child = inChild([](int fd) {
    bool ok = veloxa::getOSThreadID() == std::uint64_t(::gettid()) &&
              veloxa::get_cached_pid() == ::getpid() && ::getpid() != ::getppid();
    writeText(fd, ok ? "ok" : "wrong");
  });
  EXPECT_EQ(child, "ok");
  EXPECT_EQ(veloxa::get_cached_pid(), ::getpid());
}

TEST(ThreadIds, PidFirstAskedInAChild) {
  std::string child = inChild([](int fd) {
    bool ok = veloxa::get_cached_pid() == ::getpid();
    // And in a grandchild forked after the cache is filled.
    pid_t pid = ::fork();
    // The grandchild has no pipe code of its own and reports through its exit status, which the
    // child folds into its answer.
    if (pid == 0) ::_exit(veloxa::get_cached_pid() == ::getpid() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    writeText(fd, ok ? "ok" : "wrong");
  });
  EXPECT_EQ(child, "ok");
}

// Reads the name from the kernel rather than through the library, so the two can be checked
// against each other. If the thread has no entry, the result is an empty string.
std::string commOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadNames, FifteenCharactersAndOnlyOwnThread) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    // Linux keeps 15 characters plus a terminator, so the name is cut, and the call still reports
    // success.
    EXPECT_TRUE(veloxa::setThreadName("abcdefghijklmnopqrst"));  // 20 characters
    EXPECT_EQ(veloxa::getCurrentThreadName(), "abcdefghijklmno");
    // Published only after the name is set, so a reader that sees a non-zero id also finds the
    // name in place.
    tid = ::gettid();
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(commOf(tid), "abcdefghijklmno");
  // Another thread cannot be named.
  EXPECT_FALSE(veloxa::setThreadName(t.native_handle(), "other"));
  EXPECT_FALSE(veloxa::setThreadName(t.get_id(), "other"));
  EXPECT_EQ(commOf(tid), "abcdefghijklmno");
  // Reading another thread's name works even though setting it is refused. The thread is kept
  // alive until done is set, so its handle stays valid here.
  EXPECT_EQ(veloxa::getPThreadName(t.native_handle()), "abcdefghijklmno");
  done = true;
  t.join();
  EXPECT_TRUE(veloxa::setThreadName(std::this_thread::get_id(), "main-thread"));
  EXPECT_EQ(commOf(::gettid()), "main-thread");
}

TEST(FileUtil, WritevFullOf1500BuffersIntoAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More buffers than the 1024 that Linux accepts in one writev, so the call has to be split.
  constexpr int kBuffers = 1500;
  constexpr std::size_t kEach = 97;
  std::vector<char> data(kBuffers * kEach);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
  std::vector<iovec> iov(kBuffers);
  for (int i = 0; i < kBuffers; ++i) iov[i] = {data.data() + i * kEach, kEach};

  std::string received;
  // The 145500 bytes exceed the usual 64 KiB pipe capacity, so without a concurrent reader the
  // write would block for ever.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = veloxa::readNoInt(fds[0], buf, sizeof buf)) > 0) {
      received.append(buf, std::size_t(n));
    }
  });
  {
    std::lock_guard<std::mutex> lock(writevLogMutex);
    writevLog.clear();
    recordWritev = true;
    shortWriteLimit = 500 * kEach + 40;
  }
  ssize_t written = veloxa::writevFull(fds[1], iov.data(), kBuffers);
  {
    std::lock_guard<std::mutex> lock(writevLogMutex);
    recordWritev = false;
  }
  ::close(fds[1]);
  // The reader stops at end of file, so the write end has to be closed before this join.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(written, ssize_t(data.size()));
  EXPECT_EQ(received, std::string(data.begin(), data.end()));

  // The first call offers 1024 buffers and writes 500 and a bit; the next
  // starts inside buffer 500 and offers the remaining 1000.
  ASSERT_EQ(writevLog.size(), 2u);
  EXPECT_EQ(writevLog[0], std::make_pair(1024, static_cast<const void*>(data.data())));
  EXPECT_EQ(writevLog[1],
            std::make_pair(1000, static_cast<const void*>(data.data() + 500 * kEach + 40)));
  // The caller's array was advanced in place.
  EXPECT_EQ(iov[500].iov_base, data.data() + 500 * kEach + 40);
  EXPECT_EQ(iov[500].iov_len, kEach - 40);

  // Without short writes: 1024 buffers, then the other 476.
  int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  // The first run advanced the entries in place, so they must be rebuilt before they are used
  // again.
  for (int i = 0; i < kBuffers; ++i) iov[i] = {data.data() + i * kEach, kEach};
  {
    std::lock_guard<std::mutex> lock(writevLogMutex);
    writevLog.clear();
    recordWritev = true;
  }
  EXPECT_EQ(veloxa::writevFull(devnull, iov.data(), kBuffers), ssize_t(data.size()));
  {
    std::lock_guard<std::mutex> lock(writevLogMutex);
    recordWritev = false;
  }
  ::close(devnull);
  ASSERT_EQ(writevLog.size(), 2u);
  EXPECT_EQ(writevLog[0].first, 1024);
  EXPECT_EQ(writevLog[1], std::make_pair(476, static_cast<const void*>(data.data() + 1024 * kEach)));
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process.
void onSignal(int) {}

TEST(FileUtil, WriteFullRetriesInterruptsAndStopsOnErrors) {
  EXPECT_EQ(veloxa::writeFull(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);

  struct sigaction sa = {};
  sa.sa_handler = onSignal;  // no SA_RESTART: blocked writes come back interrupted
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Larger than the usual pipe capacity, so the writer stays blocked until the reading starts
  // below.
  std::string payload(300000, 'p');
  std::atomic<bool> writing{false};
  ssize_t result = 0;
  std::thread writer([&] {
    writing = true;
    result = veloxa::writeFull(fds[1], payload.data(), payload.size());
  });
  while (!writing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The signals are sent before anything is read, so they reach a writer that is stuck on a full
  // pipe.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string received;
  char buf[65536];
  // Stops by byte count, as the write end is still open and end of file would never come.
  while (received.size() < payload.size()) {
    ssize_t n = veloxa::readNoInt(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, std::size_t(n));
  }
  writer.join();
  EXPECT_EQ(result, ssize_t(payload.size()));
  EXPECT_EQ(received, payload);
  ::close(fds[0]);
  ::close(fds[1]);
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
