/*
 * Gives each variable a numeric id and each thread an array of slots, so a read is an index into
 * the calling thread's own array. Ids are allocated lazily: get falls back to getSlow while the id
 * is missing or the array is too short for it. reset fills the slot, and ThreadLocal fills an
 * empty one from its constructor function on get. An Accessor walks the thread entries under four
 * locks, which it keeps until release or destruction.
 */
#pragma once
// Per-thread objects kept in the library's own thread-local registries.
// ThreadLocalPtr holds one pointer per thread; ThreadLocal creates the
// object on first use. Both can visit all threads' objects
// (accessAllThreads) and dispose them all when the variable is destroyed.
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <veloxa/detail/ThreadLocalDetail.h>

namespace veloxa {

template <class T, class Tag = void, class AccessMode = void>
class ThreadLocalPtr {
  using StaticMeta = threadlocal_detail::StaticMeta<Tag, AccessMode>;
  using ElementWrapper = threadlocal_detail::ElementWrapper;

 public:
  // Allocates no id, which lets a static variable be constant-initialised and used during the
  // initialisation of others.
  constexpr ThreadLocalPtr() = default;
  ThreadLocalPtr(ThreadLocalPtr&& other) noexcept { *this = std::move(other); }
  // Disposes this variable's own objects, then takes over the id. The objects stay in their
  // threads' slots, and the source is left with kInvalid, so its destructor does nothing.
  ThreadLocalPtr& operator=(ThreadLocalPtr&& other) noexcept {
    destroy();
    id_.value.store(other.id_.value.exchange(kInvalid), std::memory_order_release);
    return *this;
  }
  ThreadLocalPtr(const ThreadLocalPtr&) = delete;
  ThreadLocalPtr& operator=(const ThreadLocalPtr&) = delete;
  ~ThreadLocalPtr() { destroy(); }

  // An unallocated id has to fail the capacity test, just like one beyond this thread's array;
  // both go to getSlow. A slot that exists but is empty gives null.
  T* get() const {
    std::uint32_t id = id_.getOrInvalid();
    threadlocal_detail::ThreadEntry* te = StaticMeta::getThreadEntry();
    if (id < te->elementsCapacity.load(std::memory_order_relaxed)) {
      return static_cast<T*>(te->elements[id].ptr);
    }
    return getSlow();
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  // Takes ownership of p for the calling thread; the previous object is
  // disposed with THIS_THREAD.
  void reset(T* p = nullptr) {
    // With a null p the empty wrapper is stored, which just clears the slot.
    ElementWrapper w{nullptr, 0};
    if (p) w.set(p);
    StaticMeta::instance().resetElement(&id_, w);
  }
  // The same with a deleter called as deleter(p, mode).
  template <class Deleter>
  void reset(T* p, const Deleter& deleter) {
    ElementWrapper w{nullptr, 0};
    if (p) w.set(p, deleter);
    StaticMeta::instance().resetElement(&id_, w);
  }

  // Visits every thread's object while holding the registry's locks.
  class Accessor {
   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = T;
      using difference_type = std::ptrdiff_t;
      using pointer = T*;
      using reference = T&;

      Iterator(const Accessor* a, std::size_t i) : a_(a), i_(i) { skip(); }
      T& operator*() const { return *static_cast<T*>(element()); }
      T* operator->() const { return static_cast<T*>(element()); }
      Iterator& operator++() {
        ++i_;
        skip();
        return *this;
      }
      bool operator==(const Iterator& o) const { return i_ == o.i_; }
      bool operator!=(const Iterator& o) const { return i_ != o.i_; }
      // The OS thread id of the thread that owns the current object.
      std::uint64_t getThreadId() const { return entries()[i_]->tid_os; }
      pthread_t getPThread() const { return entries()[i_]->tid; }

     private:
      const std::vector<threadlocal_detail::ThreadEntry*>& entries() const {
        return a_->set_->set.entries();
      }
      void* element() const { return entries()[i_]->elements[a_->id_].ptr; }
      // Passes over threads with no object here. Capacity is tested first, because a short array
      // has no slot to read. With id 5 and capacities 4, 8 and 8, where the second thread's slot
      // is null, it stops at index 2.
      void skip() {
        auto& e = entries();
        while (i_ < e.size() &&
               (a_->id_ >= e[i_]->elementsCapacity.load(std::memory_order_relaxed) ||
                e[i_]->elements[a_->id_].ptr == nullptr)) {
          ++i_;
        }
      }
      const Accessor* a_;
      std::size_t i_;
    };

    // The moved-from accessor gets a null meta_, so the locks are released once, by the new owner.
    Accessor(Accessor&& o) noexcept
        : meta_(std::exchange(o.meta_, nullptr)), set_(o.set_), id_(o.id_) {}
    Accessor(const Accessor&) = delete;
    Accessor& operator=(const Accessor&) = delete;
    ~Accessor() { release(); }

    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, set_->set.entries().size()); }

    void release() {
      if (!meta_) return;
      meta_->idMutex_.unlock();
      set_->mutex.unlock();
      meta_->visitLock_.unlock();
      meta_->forkLock_.unlock_shared();
      meta_ = nullptr;
    }

   private:
    friend class ThreadLocalPtr;
    // Each accessor takes the locks in this order and release undoes them in reverse; another
    // order could deadlock two concurrent visits.
    Accessor(threadlocal_detail::StaticMetaBase& meta, std::uint32_t id)
        : meta_(&meta), set_(&meta.threadSet(id)), id_(id) {
      meta.forkLock_.lock_shared();
      meta.visitLock_.lock();
      set_->mutex.lock();
      meta.idMutex_.lock();
    }
    threadlocal_detail::StaticMetaBase* meta_;
    threadlocal_detail::SynchronizedThreadEntrySet* set_;
    std::uint32_t id_;
  };

  Accessor accessAllThreads() const {
    auto& meta = StaticMeta::instance();
    // A variable that was never used gets its id here, so there is a thread set to lock and walk.
    std::uint32_t id = id_.getOrAllocate(meta);
    return Accessor(meta, id);
  }

 private:
  static constexpr std::uint32_t kInvalid = threadlocal_detail::StaticMetaBase::EntryID::kInvalid;

  // The slot is read without a capacity test, so reserve must first leave the id allocated and
  // this thread's array long enough for it.
  T* getSlow() const {
    auto& meta = StaticMeta::instance();
    meta.reserve(&id_);
    return static_cast<T*>(StaticMeta::getThreadEntry()->elements[id_.getOrInvalid()].ptr);
  }
  void destroy() noexcept {
    if (id_.getOrInvalid() != kInvalid) StaticMeta::instance().destroy(&id_);
  }

  // Mutable because the const get and accessAllThreads may allocate the id.
  mutable threadlocal_detail::StaticMetaBase::EntryID id_;
};

template <class T, class Tag = void, class AccessMode = void>
class ThreadLocal {
 public:
  ThreadLocal() : constructor_([] { return new T(); }) {}
  template <class F, std::enable_if_t<std::is_invocable_r_v<T*, F>, int> = 0>
  explicit ThreadLocal(F&& constructor) : constructor_(std::forward<F>(constructor)) {}

  T* get() const {
    T* p = tlp_.get();
    return p ? p : makeTlp();
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  void reset(T* p = nullptr) { tlp_.reset(p); }

  using Accessor = typename ThreadLocalPtr<T, Tag, AccessMode>::Accessor;
  Accessor accessAllThreads() const { return tlp_.accessAllThreads(); }

 private:
  // The slot is filled only after constructor_ returns, so if it throws, the slot stays empty and
  // the next get runs it again. The same happens after reset() with no argument.
  T* makeTlp() const {
    T* p = constructor_();
    tlp_.reset(p);
    return p;
  }

  mutable ThreadLocalPtr<T, Tag, AccessMode> tlp_;
  std::function<T*()> constructor_;
};

}  // namespace veloxa
