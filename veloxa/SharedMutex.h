/*
 * Readers and exclusive lockers meet in one state word and, once readers overlap, in a slot array
 * where a reader stores the mutex address instead of changing the word. A reader sets kMayDefer,
 * claims a slot and checks that the bit is still set; an exclusive locker clears the bit, scans
 * the slots, turns leftovers into counts and waits for the count to reach zero. A token records
 * how a shared lock was taken, and without one the release searches the slots. The
 * std::shared_lock specialization carries that token along.
 */
#pragma once
// Reader-writer lock: one 32-bit state word per mutex plus a process-wide
// array of deferred-reader slots, so that concurrent readers write different
// memory. Waiting is spin, then yield, then sleep on the emulated futex.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <veloxa/concurrency/CacheLocality.h>
#include <veloxa/detail/Futex.h>
#include <veloxa/detail/Spin.h>

namespace veloxa {

// Filled by lock_shared(token) and handed back to unlock_shared(token) of the same mutex, which
// resets it to Invalid.
struct SharedMutexToken {
  enum class State : std::uint16_t {
    Invalid = 0,
    LockedShared,          // taken without a token, released the tokenless way
    LockedInlineShared,    // counted in the state word
    LockedDeferredShared,  // recorded in slot_
  };
  State state_{State::Invalid};
  // Has meaning only in state LockedDeferredShared. Slots end at 511, so 16 bits are enough.
  std::uint16_t slot_{0};

  constexpr SharedMutexToken() = default;
  explicit operator bool() const { return state_ != State::Invalid; }
};

struct SharedMutexPolicyDefault {};

namespace shared_mutex_detail {

struct PolicySuppressTSAN : SharedMutexPolicyDefault {};

// Slots used on a machine with the given CPU count: 2 for 0 or 1 CPU, else
// twice the next power of two, at most 512.
std::uint32_t maxDeferredReadersForCpuCount(std::size_t cpus);
// The same for this machine, computed once.
std::uint32_t getMaxDeferredReaders();

}  // namespace shared_mutex_detail

template <bool ReaderPriority, typename Tag_ = void, template <typename> class Atom = std::atomic,
          typename Policy = SharedMutexPolicyDefault>
class SharedMutexImpl {
 public:
  static constexpr bool kReaderPriority = ReaderPriority;
  using Token = SharedMutexToken;

  // State bits.
  static constexpr std::uint32_t kIncrHasS = 1u << 11;
  // The inline reader count fills bits 11 to 31: three readers add 3 * 2048 = 6144, and lower bits
  // are untouched by the counting.
  static constexpr std::uint32_t kHasS = ~(kIncrHasS - 1);
  // Set while slots may hold readers of this mutex, so an exclusive locker that sees it must scan
  // them.
  static constexpr std::uint32_t kMayDefer = 1u << 9;
  // Left by an exclusive locker that cleared kMayDefer. It tells tokenless releases that a slot
  // may still be theirs.
  static constexpr std::uint32_t kPrevDefer = 1u << 8;
  // Keeps out new readers and other exclusive lockers, though its owner may still be waiting for
  // earlier readers to leave.
  static constexpr std::uint32_t kHasE = 1u << 7;
  // Used with reader priority: keeps other exclusive lockers out while new readers may still
  // enter.
  static constexpr std::uint32_t kBegunE = 1u << 6;
  static constexpr std::uint32_t kHasU = 1u << 5;
  static constexpr std::uint32_t kHasSolo = kHasE | kBegunE | kHasU;
  // Registered by the exclusive locker that has claimed the lock and sleeps until the reader count
  // drains.
  static constexpr std::uint32_t kWaitingNotS = 1u << 4;
  static constexpr std::uint32_t kWaitingEMultiple = 1u << 3;
  static constexpr std::uint32_t kWaitingESingle = 1u << 2;
  // The first exclusive sleeper sets kWaitingESingle and a later one adds kWaitingEMultiple, so a
  // release can tell one sleeper from several.
  static constexpr std::uint32_t kWaitingE = kWaitingESingle | kWaitingEMultiple;
  static constexpr std::uint32_t kWaitingU = 1u << 1;
  static constexpr std::uint32_t kWaitingS = 1u << 0;
  static constexpr std::uint32_t kWaitingAny = kWaitingNotS | kWaitingE | kWaitingU | kWaitingS;

  static constexpr std::uint32_t kMaxDeferredReaders = 512;
  // Slots lie 4 entries apart, which is 32 bytes with 8-byte entries, so no more than two share a
  // 64-byte line.
  static constexpr std::uint32_t kDeferredSeparationFactor = 4;

  constexpr SharedMutexImpl() noexcept : state_(0) {}
  SharedMutexImpl(const SharedMutexImpl&) = delete;
  SharedMutexImpl& operator=(const SharedMutexImpl&) = delete;

  // Slots are shared by all mutexes of this variant and identified by address. An entry left
  // behind would look like a reader of a later mutex built at the same place.
  ~SharedMutexImpl() {
    if constexpr (!ReaderPriority) {
      std::uint32_t state = state_.load(std::memory_order_relaxed);
      if ((state & kHasS) != 0) cleanupTokenlessSharedDeferred();
    }
  }

  void lock() {
    WaitForever ctx;
    (void)lockExclusiveImpl(kHasSolo, ctx);
  }

  // May spin for a moment before it gives up, and may claim the lock and withdraw again if readers
  // do not leave in time.
  bool try_lock() {
    WaitNever ctx;
    return lockExclusiveImpl(kHasSolo, ctx);
  }

  // fetch_and returns the old value, so the mask is applied again to get the new one. kWaitingNotS
  // can go because only the owner, now done waiting, registers it.
  void unlock() {
    std::uint32_t state = state_.fetch_and(~(kHasE | kBegunE | kPrevDefer | kWaitingNotS)) &
                          ~(kHasE | kBegunE | kPrevDefer | kWaitingNotS);
    if ((state & kWaitingAny) != 0) wakeRegisteredWaiters(state, kWaitingAny);
  }

  void lock_shared() {
    WaitForever ctx;
    (void)lockSharedImpl(nullptr, ctx);
  }

  void lock_shared(Token& token) {
    WaitForever ctx;
    (void)lockSharedImpl(&token, ctx);
  }

  // With both defer bits clear no slot needs searching. Otherwise a failed search means the hold
  // is in the count, either from the start or because an exclusive locker moved it there.
  void unlock_shared() {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    if ((state & (kMayDefer | kPrevDefer)) != 0 && tryUnlockTokenlessSharedDeferred()) return;
    unlockSharedInline();
  }

  // The token must hold a lock on this mutex: the default branch subtracts a reader without
  // checking.
  void unlock_shared(Token& token) {
    switch (token.state_) {
      case Token::State::LockedDeferredShared:
        // Failure means an exclusive locker emptied the slot and counted this reader inline, so
        // the count is what must go down.
        if (!tryUnlockSharedDeferred(token.slot_)) unlockSharedInline();
        break;
      case Token::State::LockedShared:
        unlock_shared();
        break;
      default:
        unlockSharedInline();
        break;
    }
    token.state_ = Token::State::Invalid;
  }

  // Turns the caller's exclusive lock into a shared one with no exclusive
  // locker in between.
  void unlock_and_lock_shared() {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    // Dropping kHasE and adding a reader in one exchange leaves no gap for another exclusive
    // locker. A failed exchange reloads state for the next try.
    while (!state_.compare_exchange_strong(
        state, (state & ~(kPrevDefer | kHasE | kWaitingNotS | kWaitingAny)) + kIncrHasS)) {
    }
    // After success state still has the old value, so this sees the waiter bits just cleared. With
    // their bits gone, all those sleepers must be woken now.
    if ((state & kWaitingAny) != 0) detail::futexWake(&state_, INT_MAX, kWaitingAny);
  }

  // For tests and diagnostics.
  std::uint32_t stateForTesting() const { return state_.load(std::memory_order_acquire); }
  static std::uintptr_t slotValueForTesting(std::uint32_t slot) {
    return deferredReader(slot)->load(std::memory_order_acquire);
  }

 private:
  struct WaitForever {
    bool canBlock() const { return true; }
    bool canTimeOut() const { return false; }
    // The reason for waking does not matter, since the caller checks the state word again.
    bool doWait(detail::Futex& futex, std::uint32_t expected, std::uint32_t waitMask) {
      detail::futexWait(&futex, expected, waitMask);
      return true;
    }
  };

  // waitForZeroBits stops at canBlock(), so a caller with this context spins but does not sleep.
  struct WaitNever {
    bool canBlock() const { return false; }
    bool canTimeOut() const { return true; }
    bool doWait(detail::Futex&, std::uint32_t, std::uint32_t) { return false; }
  };

  // Every variant has its own slots and hints.
  alignas(64) static inline Atom<std::uintptr_t> deferredReaders[kMaxDeferredReaders *
                                                                kDeferredSeparationFactor]{};
  static inline thread_local std::uint32_t tls_lastTokenlessSlot = 0;
  static inline thread_local std::uint32_t tls_lastDeferredReaderSlot = 0;

  static Atom<std::uintptr_t>* deferredReader(std::uint32_t slot) {
    return &deferredReaders[slot * kDeferredSeparationFactor];
  }
  std::uintptr_t tokenfulSlotValue() const { return reinterpret_cast<std::uintptr_t>(this); }
  // The mutex address is aligned, so bit 0 is free to mark a hold taken without a token. The mark
  // keeps tokenless releases from taking slots that a token refers to.
  std::uintptr_t tokenlessSlotValue() const { return tokenfulSlotValue() | 1; }
  // Drops the mark, so holds of both kinds match.
  bool slotValueIsThis(std::uintptr_t v) const { return (v & ~std::uintptr_t(1)) == tokenfulSlotValue(); }

  // Waiting ----------------------------------------------------------------

  template <class Ctx>
  bool waitForZeroBits(std::uint32_t& state, std::uint32_t goal, std::uint32_t waitMask, Ctx& ctx) {
    // On success state holds the value that had the goal bits clear, and callers build their next
    // exchange on it.
    detail::SpinTimer timer;
    while (true) {
      state = state_.load(std::memory_order_acquire);
      if ((state & goal) == 0) return true;
      detail::asm_volatile_pause();
      if (timer.expired()) break;
    }
    if (!ctx.canBlock()) return false;
    return yieldWaitForZeroBits(state, goal, waitMask, ctx);
  }

  template <class Ctx>
  bool yieldWaitForZeroBits(std::uint32_t& state, std::uint32_t goal, std::uint32_t waitMask,
                            Ctx& ctx) {
    // Three more looks, the first two after giving up the CPU, before paying for a sleep.
    for (int yieldCount = 0; yieldCount < 3; ++yieldCount) {
      if (yieldCount < 2) ::sched_yield();
      state = state_.load(std::memory_order_acquire);
      if ((state & goal) == 0) return true;
    }
    return futexWaitForZeroBits(state, goal, waitMask, ctx);
  }

  template <class Ctx>
  bool futexWaitForZeroBits(std::uint32_t& state, std::uint32_t goal, std::uint32_t waitMask,
                            Ctx& ctx) {
    // The waiter bit must be in the word before sleeping, or the releasing thread would see no
    // reason to wake anyone.
    while (true) {
      state = state_.load(std::memory_order_acquire);
      if ((state & goal) == 0) return true;
      std::uint32_t after;
      // Starting with no waiters, the first exclusive sleeper adds 4 and the second adds 8, giving
      // 12; a third changes nothing.
      if (waitMask == kWaitingE) {
        after = state | ((state & kWaitingESingle) != 0 ? kWaitingEMultiple : kWaitingESingle);
      } else {
        after = state | waitMask;
      }
      // The word changed meanwhile, perhaps because the lock was released, so the goal is tested
      // again.
      if (after != state && !state_.compare_exchange_strong(state, after)) continue;
      // Passing after as the expected value makes the wait return at once if the word has changed
      // since the exchange, so a release in between is not missed.
      if (!ctx.doWait(state_, after, waitMask)) return false;
    }
  }

  void wakeRegisteredWaiters(std::uint32_t& state, std::uint32_t wakeMask) {
    if ((state & wakeMask) != 0) wakeRegisteredWaitersImpl(state, wakeMask);
  }

  // The short path applies when both exclusive bits and no other requested bits are set. The woken
  // thread's own unlock finds the bits still set and wakes the next one. If nobody was asleep, the
  // code goes on to clear the bits.
  void wakeRegisteredWaitersImpl(std::uint32_t& state, std::uint32_t wakeMask) {
    // Several exclusive sleepers: waking one suffices, the bits stay set.
    if ((wakeMask & kWaitingE) == kWaitingE && (state & wakeMask) == kWaitingE &&
        detail::futexWake(&state_, 1, kWaitingE) > 0) {
      return;
    }
    if ((state & wakeMask) != 0) {
      // Bits are cleared before the wake, so a thread registering afterwards sets its bit anew and
      // gets a later wake.
      std::uint32_t prev = state_.fetch_and(~wakeMask);
      if ((prev & wakeMask) != 0) detail::futexWake(&state_, INT_MAX, wakeMask);
      state = prev & ~wakeMask;
    }
  }

  // Exclusive --------------------------------------------------------------

  template <class Ctx>
  bool lockExclusiveImpl(std::uint32_t preconditionGoalMask, Ctx& ctx) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    // kMayDefer also rules out the short path, since slots may hold readers that the count does
    // not show.
    if ((state & (preconditionGoalMask | kMayDefer | kHasS)) == 0 &&
        state_.compare_exchange_strong(state, (state | kHasE) & ~kHasU)) {
      return true;
    }
    return lockExclusiveImpl(state, preconditionGoalMask, ctx);
  }

  template <class Ctx>
  bool lockExclusiveImpl(std::uint32_t& state, std::uint32_t preconditionGoalMask, Ctx& ctx) {
    while (true) {
      // Waits until no other exclusive claim is left; readers are dealt with only after the claim
      // is made.
      if ((state & preconditionGoalMask) != 0 &&
          !waitForZeroBits(state, preconditionGoalMask, kWaitingE, ctx)) {
        return false;
      }
      // Clearing kMayDefer below stops new slot holds, while kPrevDefer keeps tokenless releases
      // searching for the old ones.
      std::uint32_t after = (state & kMayDefer) == 0 ? 0 : kPrevDefer;
      // Without reader priority, kHasE goes in before the readers have left, so new ones wait
      // behind this locker. With it, kHasE is taken at once only when no readers can be present.
      if (!ReaderPriority || (state & (kMayDefer | kHasS)) == 0) {
        after |= (state | kHasE) & ~(kHasU | kMayDefer);
      } else {
        // Claims the turn among exclusive lockers but still lets readers add themselves to the
        // count.
        after |= (state | kBegunE) & ~(kHasU | kMayDefer);
      }
      if (!state_.compare_exchange_strong(state, after)) continue;
      std::uint32_t before = state;
      state = after;
      // state now has the bit cleared, so the value from before the exchange decides whether a
      // scan is due.
      if ((before & kMayDefer) != 0) applyDeferredReaders(state, ctx);
      while (true) {
        if ((state & kHasS) != 0 && !waitForZeroBits(state, kHasS, kWaitingNotS, ctx)) {
          // The readers did not drain in time: give the lock back.
          std::uint32_t prev = state_.fetch_and(~(kHasE | kBegunE | kPrevDefer | kWaitingNotS));
          std::uint32_t now = prev & ~(kHasE | kBegunE | kPrevDefer | kWaitingNotS);
          if ((now & kWaitingAny) != 0) wakeRegisteredWaiters(now, kWaitingAny);
          return false;
        }
        if (ReaderPriority && (state & kHasE) == 0) {
          // With reader priority the claim becomes ownership only if the count is still zero. A
          // reader that slipped in makes the exchange fail, and the drain wait starts again.
          if (!state_.compare_exchange_strong(state, (state & ~(kHasE | kBegunE)) | kHasE)) {
            continue;
          }
        }
        return true;
      }
    }
  }

  template <class Ctx>
  void applyDeferredReaders(std::uint32_t& state, Ctx& ctx) {
    // Each reader found is given time to leave, because moving it into the count makes its release
    // write the shared word. Slots already passed need no second look: a reader that publishes
    // late sees kMayDefer gone and withdraws.
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    std::uint32_t slot = 0;
    detail::SpinTimer timer;
    while (true) {
      while (!slotValueIsThis(deferredReader(slot)->load(std::memory_order_acquire))) {
        if (++slot == maxDeferredReaders) return;
      }
      detail::asm_volatile_pause();
      if (timer.expired()) break;
    }
    // A locker that may block yields twice and scans up to three times; one that may not yields
    // once.
    const int scans = ctx.canBlock() ? 3 : 1;
    for (int scan = 0; scan < scans; ++scan) {
      if (!ctx.canBlock() || scan < 2) ::sched_yield();
      while (!slotValueIsThis(deferredReader(slot)->load(std::memory_order_acquire))) {
        if (++slot == maxDeferredReaders) return;
      }
    }
    // The rest become inline holders: their release finds the slot gone.
    std::uint32_t movedSlotCount = 0;
    for (; slot < maxDeferredReaders; ++slot) {
      auto* slotPtr = deferredReader(slot);
      std::uintptr_t slotValue = slotPtr->load(std::memory_order_acquire);
      // The exchange fails if the reader released in the meantime, and then there is nothing to
      // count.
      if (slotValueIsThis(slotValue) && slotPtr->compare_exchange_strong(slotValue, 0)) {
        ++movedSlotCount;
      }
    }
    // A moved reader may subtract its count before this addition. The count then wraps around for
    // a moment and the addition sets it right, without disturbing the lower bits.
    if (movedSlotCount > 0) state = state_.fetch_add(movedSlotCount * kIncrHasS) + movedSlotCount * kIncrHasS;
  }

  // Shared -----------------------------------------------------------------

  template <class Ctx>
  bool lockSharedImpl(Token* token, Ctx& ctx) {
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    // A lone reader counts itself inline and leaves kMayDefer clear, which spares the next
    // exclusive locker a scan.
    if ((state & (kHasS | kMayDefer | kHasE)) == 0 &&
        state_.compare_exchange_strong(state, state + kIncrHasS)) {
      if (token) token->state_ = Token::State::LockedInlineShared;
      return true;
    }
    return lockSharedImpl(state, token, ctx);
  }

  template <class Ctx>
  bool lockSharedImpl(std::uint32_t& state, Token* token, Ctx& ctx) {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    while (true) {
      // kBegunE is not waited for, which is how readers keep entering ahead of a reader-priority
      // locker.
      if ((state & kHasE) != 0 && !waitForZeroBits(state, kHasE, kWaitingS, ctx)) return false;

      std::uint32_t slot = tls_lastDeferredReaderSlot;
      std::uintptr_t slotValue = 1;  // non-zero: take the inline path
      bool defer;
      if (ReaderPriority) {
        // Slots are used only once readers overlap. After kBegunE a new deferral must not start,
        // since the locker has already cleared kMayDefer and may have finished scanning.
        defer = (state & kMayDefer) != 0 || ((state & kHasS) != 0 && (state & kBegunE) == 0);
      } else {
        defer = (state & kMayDefer) != 0 || (state & kHasS) != 0;
      }
      if (defer) {
        // Tries the slot used last, then one picked for the current CPU, then its neighbour: 6 ^ 1
        // = 7 and 7 ^ 1 = 6. The even slot count keeps the neighbour in range.
        if (slot >= maxDeferredReaders) slot = 0;
        slotValue = deferredReader(slot)->load(std::memory_order_relaxed);
        if (slotValue != 0) {
          slot = std::uint32_t(AccessSpreader<Atom>::current(maxDeferredReaders));
          slotValue = deferredReader(slot)->load(std::memory_order_relaxed);
          if (slotValue != 0) {
            slot ^= 1;
            slotValue = deferredReader(slot)->load(std::memory_order_relaxed);
          }
        }
      }

      if (slotValue != 0) {
        // Inline: count ourselves in the state word.
        if (state_.compare_exchange_strong(state, state + kIncrHasS)) {
          if (token) token->state_ = Token::State::LockedInlineShared;
          return true;
        }
        // The failed exchange refreshed state, so the next round decides again with current bits.
        continue;
      }

      tls_lastDeferredReaderSlot = slot;

      // The bit must be set before the slot is filled; otherwise an exclusive locker could skip
      // the scan and miss this reader.
      if ((state & kMayDefer) == 0) {
        if (!state_.compare_exchange_strong(state, state | kMayDefer)) {
          // Someone else may have set it for us; anything else starts over.
          if ((state & (kHasE | kMayDefer)) != kMayDefer) continue;
        }
      }

      std::uintptr_t expected = 0;
      bool gotSlot = deferredReader(slot)->compare_exchange_strong(
          expected, token == nullptr ? tokenlessSlotValue() : tokenfulSlotValue());

      // Re-check after publishing: an exclusive locker clears kMayDefer
      // before it scans the slots.
      state = state_.load(std::memory_order_acquire);
      // Another reader took the slot first, so nothing was published and there is nothing to undo.
      if (!gotSlot) continue;

      if (token == nullptr) tls_lastTokenlessSlot = slot;

      // The bit is still set, so a later exclusive locker has to clear it and will then find this
      // slot.
      if ((state & kMayDefer) != 0) {
        if (token) {
          token->state_ = Token::State::LockedDeferredShared;
          token->slot_ = std::uint16_t(slot);
        }
        return true;
      }

      // Withdraw; if the slot was already transferred we hold an inline count.
      if (token == nullptr) {
        if (!tryUnlockTokenlessSharedDeferred()) unlockSharedInline();
      } else {
        if (!tryUnlockSharedDeferred(slot)) unlockSharedInline();
      }
      state = state_.load(std::memory_order_acquire);
    }
  }

  // Tokenless holds on one mutex are interchangeable, so this may clear a slot filled by another
  // thread. That thread then clears a different slot or lowers the count, and the totals still
  // agree.
  bool tryUnlockTokenlessSharedDeferred() {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    std::uint32_t bestSlot = tls_lastTokenlessSlot;
    for (std::uint32_t i = 0; i < maxDeferredReaders; ++i) {
      // XOR with a slot count that is a power of two visits each slot once, nearest first: from 5
      // with 8 slots the order is 5, 4, 7, 6, 1, 0, 3, 2.
      auto* slotPtr = deferredReader(bestSlot ^ i);
      std::uintptr_t slotValue = slotPtr->load(std::memory_order_relaxed);
      if (slotValue == tokenlessSlotValue() && slotPtr->compare_exchange_strong(slotValue, 0)) {
        tls_lastTokenlessSlot = bestSlot ^ i;
        return true;
      }
    }
    return false;
  }

  bool tryUnlockSharedDeferred(std::uint32_t slot) {
    std::uintptr_t slotValue = tokenfulSlotValue();
    return deferredReader(slot)->compare_exchange_strong(slotValue, 0);
  }

  void unlockSharedInline() {
    std::uint32_t state = state_.fetch_sub(kIncrHasS) - kIncrHasS;
    // Only the reader that brings the count to zero wakes the exclusive locker waiting for the
    // drain.
    if ((state & kHasS) == 0 && (state & kWaitingNotS) != 0) {
      wakeRegisteredWaiters(state, kWaitingNotS);
    }
  }

  void cleanupTokenlessSharedDeferred() {
    const std::uint32_t maxDeferredReaders = shared_mutex_detail::getMaxDeferredReaders();
    for (std::uint32_t i = 0; i < maxDeferredReaders; ++i) {
      auto* slotPtr = deferredReader(i);
      if (slotPtr->load(std::memory_order_relaxed) == tokenlessSlotValue()) slotPtr->store(0);
    }
  }

  detail::Futex state_;
};

using SharedMutexReadPriority = SharedMutexImpl<true>;
using SharedMutexWritePriority = SharedMutexImpl<false>;
using SharedMutex = SharedMutexWritePriority;
using SharedMutexSuppressTSAN =
    SharedMutexImpl<false, void, std::atomic, shared_mutex_detail::PolicySuppressTSAN>;

}  // namespace veloxa

namespace std {

// The shared-lock holder of these mutexes keeps the token its lock was taken
// with and releases through it.
template <bool R, class T, template <class> class A, class P>
class shared_lock<veloxa::SharedMutexImpl<R, T, A, P>> {
 public:
  using mutex_type = veloxa::SharedMutexImpl<R, T, A, P>;

  shared_lock() noexcept = default;
  explicit shared_lock(mutex_type& m) : m_(&m) { m_->lock_shared(token_); }
  shared_lock(mutex_type& m, std::defer_lock_t) noexcept : m_(&m) {}
  shared_lock(shared_lock&& other) noexcept : m_(other.m_), token_(other.token_) {
    other.m_ = nullptr;
    other.token_ = {};
  }
  // Gives up the lock held so far before taking over the other one; the self test keeps a lock
  // from releasing itself.
  shared_lock& operator=(shared_lock&& other) noexcept {
    if (this != &other) {
      if (owns_lock()) m_->unlock_shared(token_);
      m_ = other.m_;
      token_ = other.token_;
      other.m_ = nullptr;
      other.token_ = {};
    }
    return *this;
  }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;
  ~shared_lock() {
    if (owns_lock()) m_->unlock_shared(token_);
  }

  void lock() {
    if (!m_) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    if (owns_lock())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    m_->lock_shared(token_);
  }
  // unlock_shared resets the token, which makes owns_lock() false, while m_ stays so that lock()
  // can be called again.
  void unlock() {
    if (!owns_lock()) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    m_->unlock_shared(token_);
  }
  // Gives up the lock without releasing it, and forgets the token. A caller that still has to
  // unlock must copy token() first, because a tokenless release does not match a slot taken with a
  // token.
  mutex_type* release() noexcept {
    mutex_type* m = m_;
    m_ = nullptr;
    token_ = {};
    return m;
  }
  // Ownership is read from the token alone, so it cannot disagree with how the lock was taken.
  bool owns_lock() const noexcept { return bool(token_); }
  explicit operator bool() const noexcept { return owns_lock(); }
  mutex_type* mutex() const noexcept { return m_; }
  const veloxa::SharedMutexToken& token() const noexcept { return token_; }

 private:
  mutex_type* m_ = nullptr;
  veloxa::SharedMutexToken token_;
};

}  // namespace std
