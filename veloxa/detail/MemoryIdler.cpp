/*
 * Splits a futex wait in two: a first wait limited by a varied idle time, then, if that times out,
 * the release steps and a second wait up to the caller's real deadline. Any other result of the
 * first wait goes straight back to the caller.
 */
#include <veloxa/detail/MemoryIdler.h>

#include <gflags/gflags.h>

#include <veloxa/synchronization/ParkingLot.h>
#include <veloxa/system/ThreadId.h>

DEFINE_bool(veloxa_memory_idler_purge_arenas, false,
            "if enabled, veloxa memory-idler purges jemalloc arenas on thread idle");

namespace veloxa::detail {

namespace {
FutexResult waitUntilDeadline(Futex& fut, std::uint32_t expected,
                              std::chrono::steady_clock::time_point deadline,
                              std::uint32_t waitMask) {
  // The maximum time point means no deadline, so it takes the wait without one.
  if (deadline == std::chrono::steady_clock::time_point::max())
    return futexWait(&fut, expected, waitMask);
  return futexWaitUntil(&fut, expected, deadline, waitMask);
}
}  // namespace

std::atomic<MemoryIdler::IdleTime> MemoryIdler::defaultIdleTimeout{std::chrono::seconds(5)};

MemoryIdler::IdleTime MemoryIdler::getVariationTimeout(IdleTime idleTimeout,
                                                       float timeoutVariationFrac) {
  if (idleTimeout.count() > 0 && timeoutVariationFrac > 0) {
    auto now = std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint64_t h = parking_lot_detail::twang_mix64(hash_128_to_64(getCurrentThreadID(), now));
    // h / 2^64 lies in [0, 1).
    double extraFrac = double(timeoutVariationFrac) * (double(h) / 18446744073709551616.0);
    // With 5 seconds, a fraction of 0.5 and a hash halfway through its range, this gives 5 * 1.25
    // = 6.25 seconds; the result is never shorter than idleTimeout.
    auto tics = idleTimeout.count() * (1.0 + extraFrac);
    return IdleTime(IdleTime::rep(tics));
  }
  return idleTimeout;
}

FutexResult MemoryIdler::futexWaitUntil(Futex& fut, std::uint32_t expected,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::uint32_t waitMask, IdleTime idleTimeout,
                                        std::size_t stackToRetain, float timeoutVariationFrac) {
  // A negative idle time skips the first wait and the release steps; zero goes to the release
  // steps at once.
  if (idleTimeout.count() >= 0) {
    IdleTime varied = idleTimeout.count() > 0
                          ? getVariationTimeout(idleTimeout, timeoutVariationFrac)
                          : idleTimeout;
    auto now = std::chrono::steady_clock::now();
    if (varied.count() > 0) {
      // The deadline falls within the idle time, so one plain wait covers it all.
      if (deadline - now <= varied) {
        return waitUntilDeadline(fut, expected, deadline, waitMask);
      }
      FutexResult r = detail::futexWaitUntil(&fut, expected, now + varied, waitMask);
      if (r != FutexResult::TIMEDOUT) return r;
    }
    // Idle long enough: give memory back, then wait for real.
    flushLocalMallocCaches();
    unmapUnusedStack(stackToRetain);
  }
  return waitUntilDeadline(fut, expected, deadline, waitMask);
}

}  // namespace veloxa::detail
