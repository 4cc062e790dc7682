/*
 * Queues waiters by swapping their records into one word, and lets the unlocking thread run the
 * critical sections of queued waiters on their behalf. acquireOrWait returns true when the caller
 * holds the lock and false when its work was already done; unlock drains the queue or hands the
 * lock on.
 */
#include <veloxa/synchronization/DistributedMutex.h>

#include <veloxa/detail/Spin.h>

namespace veloxa::detail::distributed_mutex {

namespace {
// Tag in the low bit of a record's address, so records need even addresses. Alone, it marks a held
// lock whose queue has been taken.
constexpr std::uintptr_t kLocked = 1;
constexpr int kCombineIterations = 3;
}  // namespace

void DistributedMutex::publish(Waiter* w, std::uint32_t state) {
  std::atomic<std::uint32_t>* word = &w->state;
  // After this exchange the record may be gone; the wake only uses the
  // address as a key.
  if (word->exchange(state, std::memory_order_acq_rel) == kSleeping) futexWake(word, 1);
}

void DistributedMutex::serve(Waiter* w) {
  bool threw = w->run(w->ctx);
  publish(w, threw ? kExceptionOccurred : kCombined);
}

bool DistributedMutex::acquireOrWait(Waiter& w) {
  std::uintptr_t old = state_.exchange(reinterpret_cast<std::uintptr_t>(&w) | kLocked,
                                       std::memory_order_acq_rel);
  // The record is reachable from the exchange on, before this link is set; unlock spins on
  // kNextUnset for that reason.
  w.next.store(old, std::memory_order_release);
  if (old == 0) {
    w.expected = reinterpret_cast<std::uintptr_t>(&w) | kLocked;
    w.pending = nullptr;
    return true;
  }
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  auto last = start;
  while (true) {
    std::uint32_t s = w.state.load(std::memory_order_acquire);
    if (s != kCombining) return s == kWoken;
    auto now = clock::now();
    bool descheduled = now - last >= kDescheduledGap;
    last = now;
    if (descheduled || now - start >= kSpinTime) break;
    asm_volatile_pause();
  }
  std::uint32_t expected = kCombining;
  if (w.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    do {
      futexWait(&w.state, kSleeping);
    } while (w.state.load(std::memory_order_acquire) == kSleeping);
  }
  return w.state.load(std::memory_order_acquire) == kWoken;
}

void DistributedMutex::unlock(Proxy proxy) {
  std::uintptr_t expected = proxy.expected;
  Waiter* list = proxy.pending;
  for (int i = 0;; ++i) {
    while (list) {
      Waiter* w = list;
      list = w->pendingNext;
      if (i < kCombineIterations) {
        serve(w);
        continue;
      }
      // Enough served on this thread: hand the lock and the rest over.
      w->expected = expected;
      w->pending = list;
      // Must follow the two writes above, which the new holder needs for its own unlock.
      publish(w, kWoken);
      return;
    }
    std::uintptr_t seen = expected;
    if (state_.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return;
    // Take the queue queued since and serve it, oldest first.
    std::uintptr_t head = state_.exchange(kLocked, std::memory_order_acq_rel);
    // Say A holds and B, then C, queue: the word is C, C links to B and B to A. The walk meets C,
    // then B, stops at A's value, and prepending leaves B, C.
    for (std::uintptr_t cur = head; cur != expected;) {
      auto* w = reinterpret_cast<Waiter*>(cur & ~kLocked);
      std::uintptr_t next;
      while ((next = w->next.load(std::memory_order_acquire)) == kNextUnset) asm_volatile_pause();
      w->pendingNext = list;
      list = w;
      cur = next;
    }
    expected = kLocked;
  }
}

}  // namespace veloxa::detail::distributed_mutex
