#pragma once
// The shared record behind a cancellation source: a one-way requested flag
// with a small spin lock and reference counts.
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace veloxa::detail {

class CancellationState {
 public:
  static constexpr std::uint64_t kCancellationRequestedFlag = 1;
  static constexpr std::uint64_t kLockedFlag = 2;
  static constexpr std::uint64_t kSourceReferenceCountIncrement = std::uint64_t(1) << 34;

  // A new state holding one source reference.
  static CancellationState* create() { return new CancellationState(); }

  CancellationState() noexcept : state_(kSourceReferenceCountIncrement) {}
  virtual ~CancellationState();

  void addSourceReference() noexcept;
  // Drops a source reference; the last one deletes the state.
  void removeSourceReference() noexcept;

  bool isCancellationRequested() const noexcept {
    return (state_.load(std::memory_order_acquire) & kCancellationRequestedFlag) != 0;
  }
  // True when cancellation had been requested before this call.
  bool requestCancellation() noexcept;

  void lock() noexcept;
  void unlock() noexcept;
  // False when already cancelled; else sets the requested and locked bits.
  bool tryLockAndCancelUnlessCancelled() noexcept;

  std::uint64_t stateForTesting() const noexcept { return state_.load(); }

 private:
  std::atomic<std::uint64_t> state_;
  void* head_ = nullptr;  // registered callbacks: none in this system
  pthread_t signallingThreadId_{};
};

}  // namespace veloxa::detail
