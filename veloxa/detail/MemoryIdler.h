#pragma once
// A futex wait that, once a thread has been idle for a while, lets it give
// memory back before it goes on waiting.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <gflags/gflags_declare.h>

#include <veloxa/detail/Futex.h>

DECLARE_bool(veloxa_memory_idler_purge_arenas);

namespace veloxa::detail {

struct MemoryIdler {
  using IdleTime = std::chrono::steady_clock::duration;

  static constexpr std::size_t kDefaultStackToRetain = 1024;

  // The default idle time-out, 5 seconds.
  static std::atomic<IdleTime> defaultIdleTimeout;

  // Release steps: the allocator in use here keeps no per-thread caches to
  // flush and the stacks are left as they are.
  static void flushLocalMallocCaches() {}
  static void unmapUnusedStack(std::size_t /*retain*/ = kDefaultStackToRetain) {}

  // idleTimeout stretched by up to timeoutVariationFrac, varied per thread
  // and moment so idle threads do not all wake together.
  static IdleTime getVariationTimeout(IdleTime idleTimeout = defaultIdleTimeout.load(),
                                      float timeoutVariationFrac = 0.5);

  static FutexResult futexWaitUntil(Futex& fut, std::uint32_t expected,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::uint32_t waitMask = ~0u,
                                    IdleTime idleTimeout = defaultIdleTimeout.load(),
                                    std::size_t stackToRetain = kDefaultStackToRetain,
                                    float timeoutVariationFrac = 0.5);

  static FutexResult futexWait(Futex& fut, std::uint32_t expected, std::uint32_t waitMask = ~0u,
                               IdleTime idleTimeout = defaultIdleTimeout.load(),
                               std::size_t stackToRetain = kDefaultStackToRetain,
                               float timeoutVariationFrac = 0.5) {
    return futexWaitUntil(fut, expected, std::chrono::steady_clock::time_point::max(), waitMask,
                          idleTimeout, stackToRetain, timeoutVariationFrac);
  }
};

// The 128-to-64-bit hash combiner of the city hash family.
constexpr std::uint64_t hash_128_to_64(std::uint64_t upper, std::uint64_t lower) {
  constexpr std::uint64_t kMul = 0x9ddfea08eb382d69ULL;
  std::uint64_t a = (lower ^ upper) * kMul;
  a ^= (a >> 47);
  std::uint64_t b = (upper ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

}  // namespace veloxa::detail
