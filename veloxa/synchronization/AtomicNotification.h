/*
 * Lets threads sleep until an atomic word is changed, with the word's address as the key. A
 * changer stores the new value first and then notifies; a waiter hands the lot a check that the
 * word still holds the expected value. Words of different Integer types share the one lot.
 */
#pragma once
// Wait and notify on the address of an atomic word, on a parking lot of
// its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include <veloxa/synchronization/ParkingLot.h>

namespace veloxa {

namespace detail {
ParkingLot<std::uint32_t>& atomicNotificationLot();
}  // namespace detail

// Parks once and does not reread the word afterwards. Results other than Timeout map to
// no_timeout, so that value does not prove a change; callers must load the word again.
template <class Integer, class Clock, class Duration>
std::cv_status atomic_wait_until(const std::atomic<Integer>* atomic, Integer expected,
                                 const std::chrono::time_point<Clock, Duration>& deadline) {
  auto r = detail::atomicNotificationLot().park_until(
      atomic, std::uint32_t(0),
      [&] { return atomic->load(std::memory_order_seq_cst) == expected; }, deadline);
  return r == ParkResult::Timeout ? std::cv_status::timeout : std::cv_status::no_timeout;
}

template <class Integer>
void atomic_wait(const std::atomic<Integer>* atomic, Integer expected) {
  (void)atomic_wait_until(atomic, expected, std::chrono::steady_clock::time_point::max());
}

template <class Integer>
void atomic_notify_one(const std::atomic<Integer>* atomic) {
  detail::atomicNotificationLot().unpark(atomic,
                                         [](std::uint32_t) { return UnparkControl::RemoveBreak; });
}

template <class Integer>
void atomic_notify_all(const std::atomic<Integer>* atomic) {
  detail::atomicNotificationLot().unpark(
      atomic, [](std::uint32_t) { return UnparkControl::RemoveContinue; });
}

}  // namespace veloxa
