#pragma once
// Recycles the memory of queued tasks. Tasks are made on the posting
// threads and released on the worker, so plain malloc pays for cross-thread
// frees and for growing and trimming its per-thread heaps. Each thread keeps
// a small cache of free blocks; full caches move between threads as whole
// batches through one shared stack, so the shared lock is taken once per
// batch, not once per task.
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace ombrix::detail {

template <std::size_t Size, std::size_t Align>
class BlockPool {
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr std::size_t kBatch = 256;
  static constexpr std::size_t kMaxSharedBatches = 64;

  struct Batch {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
  };

  struct Shared {
    std::mutex mutex;
    std::vector<Batch> batches;
  };
  static Shared& shared() {
    static auto* s = new Shared();  // outlives every thread's cache
    return *s;
  }

  struct Cache {
    Batch allocating;  // blocks handed out first
    Batch freed;       // blocks given back on this thread
    bool* gone;
    ~Cache() {
      releaseBatch(allocating);
      releaseBatch(freed);
      *gone = true;
    }
  };
  // The calling thread's cache, or null once it has been destroyed: objects
  // released by exit handlers, after the thread's own destructors ran, go
  // straight back to the heap.
  static Cache* cache() {
    thread_local bool gone = false;  // trivially destructible: readable to the end
    if (gone) return nullptr;
    thread_local Cache c{Batch(), Batch(), &gone};
    return &c;
  }

  // Blocks whose alignment plain new already gives come from plain new:
  // the aligned form takes a slower path through malloc.
  static constexpr bool kPlain = Align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static void* newBlock() {
    if constexpr (kPlain) {
      return ::operator new(Size);
    } else {
      return ::operator new(Size, std::align_val_t(Align));
    }
  }
  static void deleteBlock(void* p) {
    if constexpr (kPlain) {
      ::operator delete(p);
    } else {
      ::operator delete(p, std::align_val_t(Align));
    }
  }

  // The next block to hand out was most likely freed on another thread and
  // sits in that core's cache: its lines start moving here now, while the
  // caller still works on this one, instead of stalling the next caller
  // (a locked instruction after the writes waits for every one of them).
  static void prefetchForWrite(const void* block) noexcept {
    const char* p = static_cast<const char*>(block);
    for (std::size_t offset = 0; offset < Size; offset += 64) __builtin_prefetch(p + offset, 1, 3);
  }

  static void releaseBatch(Batch& b) {
    while (b.head) {
      FreeBlock* next = b.head->next;
      deleteBlock(b.head);
      b.head = next;
    }
    b.count = 0;
  }

 public:
  static_assert(Size >= sizeof(FreeBlock));

  static void* allocate() {
    Cache* cp = cache();
    if (cp == nullptr) return newBlock();
    Cache& c = *cp;
    if (!c.allocating.head) {
      if (c.freed.head) {
        std::swap(c.allocating, c.freed);
      } else {
        Shared& s = shared();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.batches.empty()) {
          c.allocating = s.batches.back();
          s.batches.pop_back();
        }
      }
    }
    if (FreeBlock* b = c.allocating.head) {
      c.allocating.head = b->next;
      --c.allocating.count;
      if (c.allocating.head) prefetchForWrite(c.allocating.head);
      return b;
    }
    return newBlock();
  }

  static void deallocate(void* p) {
    Cache* cp = cache();
    if (cp == nullptr) {
      deleteBlock(p);
      return;
    }
    Cache& c = *cp;
    auto* b = static_cast<FreeBlock*>(p);
    b->next = c.freed.head;
    c.freed.head = b;
    if (++c.freed.count < kBatch) return;
    Batch full = c.freed;
    c.freed = Batch();
    {
      Shared& s = shared();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.batches.size() < kMaxSharedBatches) {
        s.batches.push_back(full);
        return;
      }
    }
    releaseBatch(full);
  }
};

// An allocator for std::allocate_shared that takes single objects from the
// pool of their size.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::allocate());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(static_cast<void*>(p), std::align_val_t(alignof(T)));
      return;
    }
    BlockPool<sizeof(T), alignof(T)>::deallocate(p);
  }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ombrix::detail
