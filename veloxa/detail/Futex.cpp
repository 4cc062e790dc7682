/*
 * A waiting thread parks in one shared lot under the word's address, with its wait mask as
 * payload. A wake walks the threads parked under that address and releases those whose mask
 * matches, up to the count. The lot's answers are translated into FutexResult values.
 */
#include <veloxa/detail/Futex.h>

#include <veloxa/synchronization/ParkingLot.h>

namespace veloxa::detail {

namespace {

// The lot every futex word parks on; its payload is the wait mask.
ParkingLot<std::uint32_t>& futexLot() {
  // Never deleted, so it stays usable while static objects are destroyed.
  static ParkingLot<std::uint32_t>* const lot = new ParkingLot<std::uint32_t>();
  return *lot;
}
[[maybe_unused]] const auto& futexLotAtStartup = futexLot();

FutexResult toFutexResult(ParkResult r) {
  switch (r) {
    case ParkResult::Skip:
      return FutexResult::VALUE_CHANGED;
    case ParkResult::Unpark:
      return FutexResult::AWOKEN;
    case ParkResult::Timeout:
      return FutexResult::TIMEDOUT;
  }
  return FutexResult::INTERRUPTED;
}

}  // namespace

FutexResult futexWaitImpl(const Futex* futex, std::uint32_t expected,
                          const FutexSystemTime* absSystemTime,
                          const FutexSteadyTime* absSteadyTime, std::uint32_t waitMask) {
  // If this check fails the thread does not park, and the caller gets VALUE_CHANGED.
  auto stillExpected = [&] { return futex->load(std::memory_order_seq_cst) == expected; };
  ParkResult r;
  if (absSystemTime) {
    r = futexLot().park_until(futex, waitMask, stillExpected, *absSystemTime);
  } else if (absSteadyTime) {
    r = futexLot().park_until(futex, waitMask, stillExpected, *absSteadyTime);
  } else {
    r = futexLot().park(futex, waitMask, stillExpected);
  }
  return toFutexResult(r);
}

int futexWakeImpl(const Futex* futex, int count, std::uint32_t wakeMask) {
  // Zero or a negative count still wakes one matching sleeper.
  if (count < 1) count = 1;
  int woken = 0;
  futexLot().unpark(futex, [&](std::uint32_t waitMask) {
    // A sleeper with mask 1 stays parked under wake mask 2 and uses up none of the count.
    if ((waitMask & wakeMask) == 0) return UnparkControl::RetainContinue;
    ++woken;
    return woken >= count ? UnparkControl::RemoveBreak : UnparkControl::RemoveContinue;
  });
  return woken;
}

}  // namespace veloxa::detail
