// The fork handlers that hold AddressSanitizer's own locks across fork()
// (runtime/tests/support/sanitizer_fork_locks.cpp): a child forked while
// another thread of its parent holds the sanitizer's allocator allocates and
// ends, because the fork waited for the lock to be free. Without them the
// child waits for that lock for ever. Skipped in builds without
// AddressSanitizer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sanitizer_fork_locks.h"

namespace __lsan {
[[gnu::weak]] void LockAllocator();
[[gnu::weak]] void UnlockAllocator();
}  // namespace __lsan

namespace {

std::atomic<bool> forkReturned{false};

// Whether thread `tid` of this process sleeps (blocked on a lock). Reads
// /proc without allocating: the caller holds the allocator.
bool sleeping(long tid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "<tid> (<name>) <state> ...": the state follows the name's last ')'.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

TEST(SanitizerForkLocks, AChildForkedWhileAnotherThreadHoldsTheAllocatorAllocatesAndEnds) {
  if (!tessaly::test::sanitizerForkLocksHeld() || __lsan::LockAllocator == nullptr ||
      __lsan::UnlockAllocator == nullptr) {
    GTEST_SKIP() << "no AddressSanitizer runtime with its own locks in this build";
  }
  // Told after the fork in the parent: registered after the handlers under
  // test, this one runs after theirs.
  ASSERT_EQ(pthread_atfork(nullptr, [] { forkReturned = true; }, nullptr), 0);
  const long forker = syscall(SYS_gettid);
  std::atomic<bool> held{false};
  std::atomic<bool> forking{false};
  // Holds the allocator until the fork either waits for it (the forking
  // thread sleeps on it) or has happened; allocates nothing meanwhile.
  std::thread holder([&] {
    __lsan::LockAllocator();
    held = true;
    while (!forking) sched_yield();
    while (!forkReturned && !sleeping(forker)) sched_yield();
    __lsan::UnlockAllocator();
  });
  while (!held) sched_yield();
  forking = true;
  const pid_t child = fork();
  if (child == 0) {
    // Beyond the per-thread caches: a large block takes the allocator's lock
    // (kept in a volatile so that the compiler keeps the allocation).
    char* volatile block = static_cast<char*>(std::malloc(std::size_t{1} << 20));
    const bool allocated = block != nullptr;
    if (allocated) block[0] = 1;
    std::free(block);
    _exit(allocated ? 0 : 1);
  }
  holder.join();
  ASSERT_GT(child, 0);
  // A child that has not ended after a long while waits for the lock.
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child still waits for the allocator's lock that its parent's other thread held at the fork";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
