/*
 * Caches the process id behind a three-step state, with an at-fork child callback that stores the
 * new id in a forked child.
 */
#include <veloxa/system/Pid.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <veloxa/system/AtFork.h>

namespace veloxa {

namespace {
struct PidCache {
  std::atomic<std::uint8_t> state{0};  // 0 empty, 1 being filled, 2 ready
  std::atomic<pid_t> pid{0};
};
PidCache pidCache;
}  // namespace

pid_t get_cached_pid() {
  if (pidCache.state.load(std::memory_order_acquire) == 2)
    return pidCache.pid.load(std::memory_order_relaxed);
  pid_t pid = ::getpid();
  std::uint8_t expected = 0;
  // Only the thread that moves the state from 0 to 1 registers the handler, since a duplicate
  // handle throws; the others return their own getpid() result.
  if (!pidCache.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return pid;
  AtFork::registerHandler(
      &pidCache, [] { return true; }, [] {},
      [] { pidCache.pid.store(::getpid(), std::memory_order_relaxed); });
  pidCache.pid.store(pid, std::memory_order_relaxed);
  pidCache.state.store(2, std::memory_order_release);
  return pid;
}

}  // namespace veloxa
