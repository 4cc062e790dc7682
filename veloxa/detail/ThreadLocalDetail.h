#pragma once
// The registries behind the library's thread-local variables: each registry
// (one per tag) hands out dense 32-bit ids; each thread holds one array of
// element slots per registry, indexed by id. The registry can visit every
// thread's element of an id, dispose an id's elements in all threads, survive
// fork() and dispose a thread's elements in passes when it exits.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <veloxa/SharedMutex.h>
#include <veloxa/concurrency/AtomicGrowArray.h>
#include <veloxa/detail/StaticSingletonManager.h>

namespace veloxa {
namespace detail {
// A mirror of the thread-exit marker key, read without a key lookup.
inline thread_local bool threadIsDyingFlag = false;
// Whether the calling thread is exiting (its thread-local registries are
// disposing its objects).
inline bool thread_is_dying() { return threadIsDyingFlag; }
void thread_is_dying_mark();
// The marker as the thread-exit key holds it.
bool thread_is_dying_key();
}  // namespace detail

enum class TLPDestructionMode { THIS_THREAD = 0, ALL_THREADS = 1 };

struct AccessModeStrict {};

namespace threadlocal_detail {

// An element slot: the object and its deleter word. The word is a plain
// deleter function's address, or, with bit 0 set, a heap std::function.
struct ElementWrapper {
  using DeleterFunType = void(void*, TLPDestructionMode);
  using DeleterObjType = std::function<DeleterFunType>;

  void* ptr;
  std::uintptr_t deleter;

  bool dispose(TLPDestructionMode mode) noexcept {
    if (ptr == nullptr) return false;
    if (deleter & 1) {
      (*reinterpret_cast<DeleterObjType*>(deleter & ~std::uintptr_t(1)))(ptr, mode);
    } else {
      reinterpret_cast<DeleterFunType*>(deleter)(ptr, mode);
    }
    return true;
  }

  void cleanup() noexcept {
    if (deleter & 1) delete reinterpret_cast<DeleterObjType*>(deleter & ~std::uintptr_t(1));
    ptr = nullptr;
    deleter = 0;
  }

  template <class T>
  static void deleteObject(void* p, TLPDestructionMode) {
    delete static_cast<T*>(p);
  }

  // Stores p with plain deletion.
  template <class T>
  void set(T* p) {
    DeleterFunType* fn = &deleteObject<T>;
    auto word = reinterpret_cast<std::uintptr_t>(fn);
    // The compiler may take a function's address to be even and drop the
    // test below, yet builds that do not align functions (-O1, -Os,
    // sanitizer builds) place some at odd addresses; the empty asm makes it
    // look at the real address.
    asm("" : "+r"(word));
    if (word & 1) {
      set(p, [](T* q, TLPDestructionMode) { delete q; });
      return;
    }
    ptr = p;
    deleter = word;
  }

  // Stores p with a deleter called as d(p, mode). If making the heap deleter
  // throws, p is deleted by d before the exception leaves.
  template <class T, class D>
  void set(T* p, const D& d) {
    DeleterObjType* obj = nullptr;
    try {
      obj = new DeleterObjType(
          [d](void* q, TLPDestructionMode mode) { d(static_cast<T*>(q), mode); });
    } catch (...) {
      d(p, TLPDestructionMode::THIS_THREAD);
      throw;
    }
    ptr = p;
    deleter = reinterpret_cast<std::uintptr_t>(obj) | 1;
  }
};
static_assert(sizeof(ElementWrapper) == 16, "element slots are two words");

struct StaticMetaBase;
struct ThreadEntryList;

struct ThreadEntry {
  ElementWrapper* elements{nullptr};
  std::atomic<std::size_t> elementsCapacity{0};
  ThreadEntryList* list{nullptr};
  ThreadEntry* listNext{nullptr};
  StaticMetaBase* meta{nullptr};
  bool removed_{false};
  std::uint64_t tid_os{0};
  pthread_t tid{};
};

struct ThreadEntryList {
  ThreadEntry* head{nullptr};
  std::size_t count{0};
};

// The threads that hold an element of one id.
class ThreadEntrySet {
 public:
  bool contains(ThreadEntry* e) const { return index_.count(e) != 0; }
  void insert(ThreadEntry* e);
  void erase(ThreadEntry* e);
  void clear() {
    entries_.clear();
    index_.clear();
  }
  const std::vector<ThreadEntry*>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void swap(ThreadEntrySet& other) noexcept {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
  }

 private:
  std::vector<ThreadEntry*> entries_;
  std::unordered_map<ThreadEntry*, std::size_t> index_;
};

struct SynchronizedThreadEntrySet {
  mutable SharedMutex mutex;
  ThreadEntrySet set;
};

// The per-tag registry.
struct StaticMetaBase {
  class EntryID {
   public:
    static constexpr std::uint32_t kInvalid = std::numeric_limits<std::uint32_t>::max();
    std::atomic<std::uint32_t> value{kInvalid};

    std::uint32_t getOrInvalid() const noexcept { return value.load(std::memory_order_acquire); }
    std::uint32_t getOrAllocate(StaticMetaBase& meta) {
      std::uint32_t id = getOrInvalid();
      return id != kInvalid ? id : meta.allocate(this);
    }
  };

  StaticMetaBase(ThreadEntry* (*entryGetter)(), void (*clearCache)(), bool strict);
  StaticMetaBase(const StaticMetaBase&) = delete;
  StaticMetaBase& operator=(const StaticMetaBase&) = delete;
  virtual ~StaticMetaBase() = default;

  // The calling thread's list of entries of all registries.
  static ThreadEntryList* getThreadEntryList();
  static void onThreadExit(void* ptr);
  static void cleanupThreadEntriesAndList(ThreadEntryList* list);

  std::uint32_t allocate(EntryID* ent);
  // Disposes every thread's element of the id (mode 1) and frees the id.
  void destroy(EntryID* ent);
  // Makes sure the calling thread's array covers the id (allocating it).
  void reserve(EntryID* ent);
  void reallocate(ThreadEntry* te, std::uint32_t id, std::size_t newCapacity);
  // Capacity for an array that must hold id, given the next fresh id.
  static std::size_t capacityFor(std::uint32_t id, std::uint32_t nextFreshId);
  ThreadEntry* getThreadEntrySlow();
  ThreadEntry* threadEntry() { return entryGetter_(); }

  SynchronizedThreadEntrySet& threadSet(std::uint32_t id) { return idThreadSets_[id]; }
  // Inserts te into the id's set. The caller holds the set shared; it is
  // re-taken exclusively for the insertion and held shared again after.
  static void ensureThreadEntryIsInSet(ThreadEntry* te, SynchronizedThreadEntrySet& set);

  bool preFork();
  void onForkParent();
  void onForkChild();

  // Replaces the calling thread's element of ent (the old one is disposed with
  // mode 0 after the new one is stored).
  void resetElement(EntryID* ent, ElementWrapper wrapper);

  std::atomic<std::uint32_t> nextFreshId_{1};
  std::vector<std::uint32_t> recycledIds_;
  std::mutex idMutex_;
  SharedMutex visitLock_;
  SharedMutex forkLock_;
  pthread_key_t threadKey_;
  ThreadEntry* (*entryGetter_)();
  void (*clearCache_)();
  bool strictMode_;
  std::atomic<std::int64_t> totalSlots_{0};
  atomic_grow_array<SynchronizedThreadEntrySet> idThreadSets_;
};

// The registry of one tag, created once and never destroyed. The calling
// thread's entry is cached in a language thread-local pointer in front of
// the thread-specific key.
template <class Tag, class AccessMode>
struct StaticMeta final : StaticMetaBase {
  StaticMeta()
      : StaticMetaBase(&getThreadEntrySlowFn, &clearCache,
                       std::is_same_v<AccessMode, AccessModeStrict>) {}

  static StaticMeta& instance() {
    return detail::createGlobal<StaticMeta, StaticMeta>();
  }

  static ThreadEntry* getThreadEntry() {
    ThreadEntry* te = cache_;
    return te ? te : getThreadEntrySlowFn();
  }

 private:
  static ThreadEntry* getThreadEntrySlowFn() {
    auto& meta = instance();
    auto* te = static_cast<ThreadEntry*>(pthread_getspecific(meta.threadKey_));
    if (!te) te = meta.getThreadEntrySlow();
    cache_ = te;
    return te;
  }
  static void clearCache() { cache_ = nullptr; }

  static inline thread_local ThreadEntry* cache_ = nullptr;
};

// The keys this machinery created, at most 65,536.
struct PthreadKeyUnregister {
  static constexpr std::size_t kMaxKeys = 1UL << 16;
  static void registerKey(pthread_key_t key);
};

}  // namespace threadlocal_detail
}  // namespace veloxa
