#pragma once
// A counting semaphore whose waiters are woken newest first: a post goes to
// the thread that started waiting most recently, so a short burst of work
// keeps reusing a warm thread. The whole state is one 64-bit word; waiters
// are nodes of a process-wide pool, linked into a stack by index.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <veloxa/concurrency/IndexedMemPool.h>
#include <veloxa/synchronization/SaturatingSemaphore.h>

namespace veloxa {

namespace detail {

struct LifoSemRawNode {
  SaturatingSemaphore<true> handoff;
  std::atomic<std::uint32_t> next{0};
  // Room for a word of payload: nodes are 16 bytes and pool slots 24.
  std::uint64_t payload{0};
};
static_assert(sizeof(LifoSemRawNode) == 16, "waiter nodes are 16 bytes");

using LifoSemNodePool = IndexedMemPool<LifoSemRawNode, 32, 200>;

// The process-wide pool of waiter nodes (1,048,576 requested), made on first
// use and never destroyed.
LifoSemNodePool& lifoSemNodePool();

// A node index from pool; an exhausted pool is a fatal error (index 0 means
// no node and is never handed out).
std::uint32_t allocLifoSemNode(LifoSemNodePool& pool);

// The head word: bits 0-31 the value, or the newest waiter's node index when
// bit 32 is set; bit 34 locked; bits 35-63 a sequence number.
class LifoSemHead {
 public:
  static constexpr std::uint64_t kIsNodeIdx = 1ull << 32;
  static constexpr std::uint64_t kIsLocked = 1ull << 34;
  static constexpr int kSeqShift = 35;
  static constexpr std::uint64_t kSeqIncr = 1ull << kSeqShift;
  static constexpr std::uint64_t kSeqMask = ~(kSeqIncr - 1);

  std::uint64_t bits;

  std::uint32_t idx() const { return std::uint32_t(bits); }
  std::uint32_t value() const { return std::uint32_t(bits); }
  bool isNodeIdx() const { return bits & kIsNodeIdx; }
  bool isLocked() const { return bits & kIsLocked; }
  std::uint64_t seq() const { return bits >> kSeqShift; }

  std::uint64_t withPush(std::uint32_t idx) const { return (bits & kSeqMask) | kIsNodeIdx | idx; }
  std::uint64_t withPop(std::uint32_t next) const {
    std::uint64_t s = (bits & kSeqMask) + kSeqIncr;
    return next ? (s | kIsNodeIdx | next) : s;
  }
  std::uint64_t withValueIncr(std::uint32_t delta) const {
    std::uint64_t v = std::uint64_t(value()) + delta;
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;  // saturates
    return ((bits & kSeqMask) + kSeqIncr) | v;
  }
  std::uint64_t withValueDecr(std::uint32_t delta) const {
    return ((bits & kSeqMask) + kSeqIncr) | (value() - delta);
  }
  std::uint64_t withLock() const { return bits | kIsLocked; }
};

}  // namespace detail

class LifoSem {
 public:
  explicit LifoSem(std::uint32_t initialValue = 0) : head_(initialValue) {}
  LifoSem(const LifoSem&) = delete;
  LifoSem& operator=(const LifoSem&) = delete;

  // Adds one, or hands the post to the newest waiter; answers whether a
  // waiter received it.
  bool post();

  // Takes one unit if available without waiting.
  bool try_wait();
  // Takes one unit; false when the deadline passes first (max: no limit).
  bool try_wait_until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  bool try_wait_for(std::chrono::duration<Rep, Period> d) {
    return try_wait_until(std::chrono::steady_clock::now() + d);
  }
  void wait() { (void)try_wait_until(std::chrono::steady_clock::time_point::max()); }

  // The value, or 0 while threads wait.
  std::uint32_t valueGuess() const;
  // The number of queued waiters (walks the stack; for tests).
  std::uint32_t waiterCountForTesting();

 private:
  bool tryRemoveNode(std::uint32_t idx);

  alignas(128) std::atomic<std::uint64_t> head_;
};

}  // namespace veloxa
