/*
 * Hands out slot indices through three sources in turn: the caller's local list, a chain from the
 * global list, and slots that were never used. Lists are lock-free stacks linked through the
 * slots, and each head packs index, length and a tag into one 64-bit word so that a single
 * compare-and-swap updates all three. recycleIndex fills a local list and, once it is full, moves
 * it to the global list, from which allocIndex takes a whole chain back. Slot contents survive
 * recycling, because elements are constructed only on first use.
 */
#pragma once
// A pool of fixed-size slots addressed by 32-bit indices (0 means none).
// The slots are one anonymous mapping made at construction; pages are
// touched only as slots are first handed out. Freed slots go to per-CPU
// local lists of up to LocalListLimit slots; full local lists move to a
// global list as one chain.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include <veloxa/concurrency/CacheLocality.h>

namespace veloxa {

template <class T, std::uint32_t NumLocalLists = 32, std::uint32_t LocalListLimit = 200>
class IndexedMemPool {
  static_assert(std::is_trivially_destructible_v<T>, "slots are never destroyed");
  static_assert(LocalListLimit < 256, "the list length has 8 bits");

 public:
  // Stored in localNext while a slot is in use; indices stop at 0xFFFFFFFE, so it cannot be
  // mistaken for a link.
  static constexpr std::uint32_t kHandedOut = 0xFFFFFFFFu;

  // requested + (NumLocalLists - 1) x LocalListLimit, capped below 2^32 - 1.
  static constexpr std::uint32_t maxIndexForCapacity(std::uint32_t capacity) {
    // The extra slots cover those idle in other local lists, which allocIndex does not search:
    // 1000 requested with the defaults gives 1000 + 31 * 200 = 7200.
    std::uint64_t n = std::uint64_t(capacity) + std::uint64_t(NumLocalLists - 1) * LocalListLimit;
    return n > 0xFFFFFFFEull ? 0xFFFFFFFEu : std::uint32_t(n);
  }

  explicit IndexedMemPool(std::uint32_t capacity)
      : actualCapacity_(maxIndexForCapacity(capacity)) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    // One slot more than the capacity, as index 0 means none, rounded up to whole pages: 7201
    // slots of 16 bytes are 115216 bytes, or 29 pages of 4096.
    mmapLength_ = ((std::size_t(actualCapacity_) + 1) * sizeof(Slot) + page - 1) / page * page;
    void* p = mmap(nullptr, mmapLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    slots_ = static_cast<Slot*>(p);
  }
  IndexedMemPool(const IndexedMemPool&) = delete;
  IndexedMemPool& operator=(const IndexedMemPool&) = delete;
  ~IndexedMemPool() { munmap(slots_, mmapLength_); }

  std::uint32_t capacity() const noexcept { return actualCapacity_; }
  std::size_t mappedBytes() const noexcept { return mmapLength_; }

  // A free slot index, or 0 when the pool is exhausted.
  std::uint32_t allocIndex() noexcept {
    auto& head = localHead();
    while (true) {
      std::uint64_t h = head.load(std::memory_order_acquire);
      if (idxOf(h) != 0) {
        Slot& s = slot(idxOf(h));
        std::uint32_t next = s.localNext.load(std::memory_order_relaxed);
        // Another thread may have popped this slot and pushed it back with a different successor
        // after next was read. The tag grows with every change, so the exchange then fails even
        // though the index matches.
        if (head.compare_exchange_weak(h, make(next, sizeOf(h) - 1, tagOf(h) + 1),
                                       std::memory_order_acq_rel)) {
          s.localNext.store(kHandedOut, std::memory_order_relaxed);
          return idxOf(h);
        }
        continue;
      }
      std::uint64_t g = globalHead_.load(std::memory_order_acquire);
      if (idxOf(g) == 0) {
        // Checked before the increment so that calls on an exhausted pool do not keep raising
        // size_. Threads racing past it for the last slot are caught by the second check.
        if (size_.load(std::memory_order_relaxed) >= actualCapacity_) return 0;
        std::uint32_t idx = size_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (idx > actualCapacity_) return 0;
        Slot& s = slot(idx);
        ::new (static_cast<void*>(&s.elem)) T();
        s.localNext.store(kHandedOut, std::memory_order_relaxed);
        return idx;
      }
      // A chain is one slot plus a full local list behind it, so taking it yields the returned
      // slot and exactly LocalListLimit more.
      Slot& first = slot(idxOf(g));
      std::uint32_t nextChain = first.globalNext.load(std::memory_order_relaxed);
      if (!globalHead_.compare_exchange_weak(g, make(nextChain, 0, tagOf(g) + 1),
                                             std::memory_order_acq_rel)) {
        continue;
      }
      // The rest of the chain becomes the local list.
      std::uint32_t rest = first.localNext.load(std::memory_order_relaxed);
      if (head.compare_exchange_strong(h, make(rest, LocalListLimit, tagOf(h) + 1),
                                       std::memory_order_acq_rel)) {
        first.localNext.store(kHandedOut, std::memory_order_relaxed);
        return idxOf(g);
      }
      // Another thread changed the local head meanwhile; the chain goes back whole and the search
      // restarts.
      globalPush(idxOf(g));
    }
  }

  // idx must be handed out and not yet recycled; nothing here checks it. Writing localNext
  // replaces the kHandedOut mark, and an empty list gives the end marker 0.
  void recycleIndex(std::uint32_t idx) noexcept {
    auto& head = localHead();
    Slot& s = slot(idx);
    while (true) {
      std::uint64_t h = head.load(std::memory_order_acquire);
      s.localNext.store(idxOf(h), std::memory_order_relaxed);
      if (sizeOf(h) >= LocalListLimit) {
        // The slot and the full list move to the global list as one chain.
        if (head.compare_exchange_weak(h, make(0, 0, tagOf(h) + 1), std::memory_order_acq_rel)) {
          globalPush(idx);
          return;
        }
      } else if (head.compare_exchange_weak(h, make(idx, sizeOf(h) + 1, tagOf(h) + 1),
                                            std::memory_order_acq_rel)) {
        return;
      }
    }
  }

  T& operator[](std::uint32_t idx) noexcept { return slot(idx).elem; }
  bool isAllocated(std::uint32_t idx) const noexcept {
    return slots_[idx].localNext.load(std::memory_order_acquire) == kHandedOut;
  }

 private:
  // localNext links slots within a list or chain, while globalNext links chains and matters only
  // in a chain's first slot.
  struct Slot {
    T elem;
    std::atomic<std::uint32_t> localNext;
    std::atomic<std::uint32_t> globalNext;
  };
  struct alignas(128) LocalHead {
    std::atomic<std::uint64_t> word{0};
  };

  // Tagged list heads: bits 0-31 the first index, 32-39 the length, 40-63 a tag.
  static constexpr std::uint32_t idxOf(std::uint64_t w) { return std::uint32_t(w); }
  static constexpr std::uint32_t sizeOf(std::uint64_t w) { return std::uint32_t(w >> 32) & 0xff; }
  static constexpr std::uint32_t tagOf(std::uint64_t w) { return std::uint32_t(w >> 40); }
  // make(5, 3, 1) is 0x10300000005. The tag keeps 24 bits and wraps to 0 after 0xffffff.
  static constexpr std::uint64_t make(std::uint32_t idx, std::uint32_t size, std::uint32_t tag) {
    return std::uint64_t(idx) | (std::uint64_t(size & 0xff) << 32) |
           (std::uint64_t(tag & 0xffffff) << 40);
  }

  Slot& slot(std::uint32_t idx) noexcept { return slots_[idx]; }
  // The stripe is only a hint for spreading contention: threads may share a list, and a slot may
  // be recycled to a different one.
  std::atomic<std::uint64_t>& localHead() noexcept {
    return local_[AccessSpreader<>::current(NumLocalLists)].word;
  }
  // idx must already head a chain linked through localNext. A failed exchange reloads g, so
  // globalNext is rewritten before each attempt.
  void globalPush(std::uint32_t idx) noexcept {
    Slot& s = slot(idx);
    std::uint64_t g = globalHead_.load(std::memory_order_acquire);
    do {
      s.globalNext.store(idxOf(g), std::memory_order_relaxed);
    } while (!globalHead_.compare_exchange_weak(g, make(idx, 0, tagOf(g) + 1),
                                                std::memory_order_acq_rel));
  }

  std::size_t mmapLength_;
  const std::uint32_t actualCapacity_;
  std::atomic<std::uint32_t> size_{0};
  LocalHead local_[NumLocalLists];
  alignas(128) std::atomic<std::uint64_t> globalHead_{0};
  Slot* slots_;
};

}  // namespace veloxa
