#pragma once
// Futex semantics on a 32-bit atomic word, emulated on the parking lot:
// sleep while the word holds an expected value; wake up to N sleepers.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace veloxa::detail {

enum class FutexResult { VALUE_CHANGED = 0, AWOKEN = 1, INTERRUPTED = 2, TIMEDOUT = 3 };

using Futex = std::atomic<std::uint32_t>;
using FutexSystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using FutexSteadyTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// A system-clock deadline alone counts when given; else the steady one; with
// neither the wait has no deadline.
FutexResult futexWaitImpl(const Futex* futex, std::uint32_t expected,
                          const FutexSystemTime* absSystemTime,
                          const FutexSteadyTime* absSteadyTime, std::uint32_t waitMask);
// Wakes at most count sleepers whose wait mask shares a bit with wakeMask,
// oldest first; answers how many woke.
int futexWakeImpl(const Futex* futex, int count, std::uint32_t wakeMask);

inline FutexResult futexWait(const Futex* futex, std::uint32_t expected,
                             std::uint32_t waitMask = ~0u) {
  return futexWaitImpl(futex, expected, nullptr, nullptr, waitMask);
}

template <class Clock, class Duration>
FutexResult futexWaitUntil(const Futex* futex, std::uint32_t expected,
                           const std::chrono::time_point<Clock, Duration>& deadline,
                           std::uint32_t waitMask = ~0u) {
  using namespace std::chrono;
  if constexpr (std::is_same_v<Clock, system_clock>) {
    FutexSystemTime t = time_point_cast<microseconds>(deadline);
    if (deadline == time_point<Clock, Duration>::max()) t = FutexSystemTime::max();
    return futexWaitImpl(futex, expected, &t, nullptr, waitMask);
  } else {
    static_assert(std::is_same_v<Clock, steady_clock>, "system or steady clock deadlines only");
    FutexSteadyTime t = time_point_cast<nanoseconds>(deadline);
    if (deadline == time_point<Clock, Duration>::max()) t = FutexSteadyTime::max();
    return futexWaitImpl(futex, expected, nullptr, &t, waitMask);
  }
}

inline int futexWake(const Futex* futex, int count = INT_MAX, std::uint32_t wakeMask = ~0u) {
  return futexWakeImpl(futex, count, wakeMask);
}

}  // namespace veloxa::detail
