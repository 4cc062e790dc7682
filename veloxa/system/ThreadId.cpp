#include <veloxa/system/ThreadId.h>

#include <unistd.h>

#include <atomic>

#include <veloxa/system/AtFork.h>

namespace veloxa {

namespace {

struct CacheState {
  std::atomic<std::uint64_t> epoch{1};
};
CacheState cacheState;

struct ThreadIdCache {
  std::uint64_t epoch = 0;
  std::uint64_t id = 0;
};
thread_local ThreadIdCache threadIdCache;

// The surviving thread of a forked child queries its id again.
struct ForkRegistration {
  ForkRegistration() {
    AtFork::registerHandler(
        &cacheState, [] { return true; }, [] {},
        [] { cacheState.epoch.fetch_add(1, std::memory_order_relaxed); });
  }
  ~ForkRegistration() { AtFork::unregisterHandler(&cacheState); }
};
ForkRegistration forkRegistration;

}  // namespace

std::uint64_t getOSThreadID() {
  std::uint64_t epoch = cacheState.epoch.load(std::memory_order_relaxed);
  if (threadIdCache.epoch == epoch) return threadIdCache.id;
  threadIdCache.id = std::uint64_t(::gettid());
  threadIdCache.epoch = epoch;
  return threadIdCache.id;
}

// Every idle-aware wait asks for this id; the cached kernel id spares a
// system call per wait.
std::uint64_t getCurrentThreadID() { return getOSThreadID(); }

}  // namespace veloxa
