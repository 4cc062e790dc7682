/*
 * Keeps, for each thread and each StaticMetaBase, an array of elements indexed by the id of a
 * thread-local object. allocate() hands out ids, reserve() grows the calling thread's array, and
 * resetElement() stores a value and records the thread in that id's set. destroy() uses the set to
 * find and dispose the values of all threads, while onThreadExit() disposes those of one thread.
 * Locks are taken in the order forkLock_, visitLock_, then a set's mutex or idMutex_, and values
 * are disposed after these are released, since a disposal may come back into this code.
 */
#include <veloxa/detail/ThreadLocalDetail.h>

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <glog/logging.h>

#include <veloxa/detail/Spin.h>
#include <veloxa/system/AtFork.h>
#include <veloxa/system/ThreadId.h>

namespace veloxa {
namespace detail {

namespace {
pthread_key_t makeDyingKey() {
  pthread_key_t key;
  int r = pthread_key_create(&key, nullptr);
  if (r != 0) throw std::system_error(r, std::generic_category(), "pthread_key_create failed");
  return key;
}
pthread_key_t dyingKey() {
  static const pthread_key_t key = makeDyingKey();
  return key;
}
}  // namespace

bool thread_is_dying_key() { return pthread_getspecific(dyingKey()) != nullptr; }

void thread_is_dying_mark() {
  threadIsDyingFlag = true;
  auto key = dyingKey();
  if (pthread_getspecific(key) == nullptr) {
    // Only its address matters, as a value that is not null.
    static char marker;
    pthread_setspecific(key, &marker);
  }
}

}  // namespace detail

namespace threadlocal_detail {

// ---- key registry -------------------------------------------------------

namespace {
// A lock of one byte: spins with a pause for 4,000 rounds, then sleeps
// 500 microseconds per round.
class MicroSpinLock {
 public:
  void lock() {
    // Not reset when the exchange loses again, so a thread that has used up its spins goes on
    // sleeping between tries.
    unsigned spins = 0;
    while (flag_.exchange(true, std::memory_order_acquire)) {
      do {
        if (spins < 4000) {
          ++spins;
          detail::asm_volatile_pause();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      } while (flag_.load(std::memory_order_relaxed));
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

struct KeyRegistry {
  MicroSpinLock lock;
  std::size_t size = 0;
  pthread_key_t keys[PthreadKeyUnregister::kMaxKeys];
};
KeyRegistry& keyRegistry() { return detail::createGlobal<KeyRegistry, PthreadKeyUnregister>(); }

// The destructor runs at the exit of each thread that has a non-null value for the key.
pthread_key_t makeKey(void (*dtor)(void*)) {
  pthread_key_t key;
  int r = pthread_key_create(&key, dtor);
  if (r != 0) throw std::system_error(r, std::generic_category(), "pthread_key_create failed");
  PthreadKeyUnregister::registerKey(key);
  return key;
}

pthread_key_t listKey() {
  static const pthread_key_t key = makeKey([](void* p) {
    StaticMetaBase::cleanupThreadEntriesAndList(static_cast<ThreadEntryList*>(p));
  });
  return key;
}
}  // namespace

void PthreadKeyUnregister::registerKey(pthread_key_t key) {
  auto& reg = keyRegistry();
  std::lock_guard<MicroSpinLock> g(reg.lock);
  // The array has a fixed size, so the check has to come before the write.
  if (reg.size == kMaxKeys) throw std::logic_error("pthread_key limit has already been reached");
  reg.keys[reg.size++] = key;
}

// ---- entry sets ---------------------------------------------------------

void ThreadEntrySet::insert(ThreadEntry* e) {
  // index_ holds each entry's position in entries_; a second insert changes nothing.
  if (index_.count(e)) return;
  index_.emplace(e, entries_.size());
  entries_.push_back(e);
}

void ThreadEntrySet::erase(ThreadEntry* e) {
  auto it = index_.find(e);
  if (it == index_.end()) return;
  std::size_t pos = it->second;
  index_.erase(it);
  // The last entry fills the gap, so removal needs no shifting: erasing A from A, B, C leaves C, B
  // with C at position 0. Order is not kept.
  if (pos + 1 != entries_.size()) {
    ThreadEntry* last = entries_.back();
    entries_[pos] = last;
    index_[last] = pos;
  }
  entries_.pop_back();
  // With 4 entries left, a capacity of 16 is given back; the index is rebuilt so that its buckets
  // shrink too.
  if (entries_.capacity() >= 4 * std::max<std::size_t>(entries_.size(), 1)) {
    entries_.shrink_to_fit();
    std::unordered_map<ThreadEntry*, std::size_t> rebuilt(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) rebuilt.emplace(entries_[i], i);
    index_.swap(rebuilt);
  }
}

// ---- registry -----------------------------------------------------------

StaticMetaBase::StaticMetaBase(ThreadEntry* (*entryGetter)(), void (*clearCache)(), bool strict)
    : entryGetter_(entryGetter), clearCache_(clearCache), strictMode_(strict) {
  threadKey_ = makeKey(&onThreadExit);
  AtFork::registerHandler(
      this, [this] { return preFork(); }, [this] { onForkParent(); },
      [this] { onForkChild(); });
}

// One list per thread joins its entries from every StaticMetaBase. Its count is the number of
// linked entries plus one for the list key.
ThreadEntryList* StaticMetaBase::getThreadEntryList() {
  auto key = listKey();
  auto* list = static_cast<ThreadEntryList*>(pthread_getspecific(key));
  if (!list) {
    list = new ThreadEntryList();
    list->count = 1;  // the list key's own share
    int r = pthread_setspecific(key, list);
    if (r != 0) {
      delete list;
      throw std::system_error(r, std::generic_category(), "pthread_setspecific failed");
    }
  }
  return list;
}

ThreadEntry* StaticMetaBase::getThreadEntrySlow() {
  auto* list = getThreadEntryList();
  auto* te = new ThreadEntry();
  te->list = list;
  te->listNext = list->head;
  te->tid = pthread_self();
  te->tid_os = getOSThreadID();
  te->meta = this;
  int r = pthread_setspecific(threadKey_, te);
  if (r != 0) {
    delete te;
    throw std::system_error(r, std::generic_category(), "pthread_setspecific failed");
  }
  // Linked and counted only once the key holds the entry, so the failure path above can delete it
  // without touching the list.
  list->head = te;
  ++list->count;
  return te;
}

std::uint32_t StaticMetaBase::allocate(EntryID* ent) {
  std::lock_guard<std::mutex> g(idMutex_);
  std::uint32_t id = ent->value.load(std::memory_order_relaxed);
  // Checked under the mutex, so threads that race on the same object all get one id.
  if (id != EntryID::kInvalid) return id;
  // Freed ids are used first, which keeps the arrays of the threads short.
  if (!recycledIds_.empty()) {
    id = recycledIds_.back();
    recycledIds_.pop_back();
  } else {
    id = nextFreshId_.fetch_add(1, std::memory_order_relaxed);
  }
  ent->value.exchange(id, std::memory_order_release);
  return id;
}

// For id 10 the larger guess is 15 * 1.7, cut to 25; it is used if at least 25 ids were handed
// out, else 15 * 1.1 gives 16. Both results exceed the id.
std::size_t StaticMetaBase::capacityFor(std::uint32_t id, std::uint32_t nextFreshId) {
  auto big = static_cast<std::size_t>((double(id) + 5) * 1.7);
  if (big <= nextFreshId) return big;
  return static_cast<std::size_t>((double(id) + 5) * 1.1);
}

void StaticMetaBase::reallocate(ThreadEntry* te, std::uint32_t /*id*/, std::size_t newCapacity) {
  std::size_t prev = te->elementsCapacity.load(std::memory_order_relaxed);
  if (newCapacity <= prev) return;
  // Zeroed memory makes the new slots empty, since a null ptr marks a slot without a value.
  auto* fresh = static_cast<ElementWrapper*>(std::calloc(newCapacity, sizeof(ElementWrapper)));
  if (!fresh) throw std::bad_alloc();
  ElementWrapper* old;
  {
    // destroy() reads and clears the slots of other threads under this mutex, so the copy and the
    // pointer swap must not overlap with it.
    std::lock_guard<std::mutex> g(idMutex_);
    old = te->elements;
    if (prev) std::memcpy(fresh, old, prev * sizeof(ElementWrapper));
    te->elements = fresh;
    te->elementsCapacity.store(newCapacity, std::memory_order_release);
  }
  totalSlots_.fetch_add(std::int64_t(newCapacity - prev), std::memory_order_relaxed);
  std::free(old);
}

void StaticMetaBase::reserve(EntryID* ent) {
  std::uint32_t id = ent->getOrAllocate(*this);
  ThreadEntry* te = threadEntry();
  if (id < te->elementsCapacity.load(std::memory_order_relaxed)) return;
  reallocate(te, id, capacityFor(id, nextFreshId_.load(std::memory_order_relaxed)));
}

// Called with the set's mutex held shared, and returns with it held shared again, as the caller's
// guard expects. Others may change the set between unlock and lock, which insert() tolerates.
void StaticMetaBase::ensureThreadEntryIsInSet(ThreadEntry* te, SynchronizedThreadEntrySet& set) {
  set.mutex.unlock_shared();
  set.mutex.lock();
  set.set.insert(te);
  set.mutex.unlock_and_lock_shared();
}

// Takes over wrapper in any case: if the store fails, the new value is disposed before the
// exception goes on.
void StaticMetaBase::resetElement(EntryID* ent, ElementWrapper wrapper) {
  ElementWrapper old{nullptr, 0};
  try {
    std::shared_lock<SharedMutex> forkGuard(forkLock_);
    reserve(ent);
    std::uint32_t id = ent->getOrInvalid();
    ThreadEntry* te = threadEntry();
    auto& set = threadSet(id);
    std::shared_lock<SharedMutex> setGuard(set.mutex);
    // An empty value needs no place in the set. An exiting thread was already taken out, and a
    // value set during its disposals must not put it back.
    if (wrapper.ptr && !te->removed_ && !set.set.contains(te)) ensureThreadEntryIsInSet(te, set);
    old = te->elements[id];
    te->elements[id] = wrapper;
  } catch (...) {
    wrapper.dispose(TLPDestructionMode::THIS_THREAD);
    wrapper.cleanup();
    throw;
  }
  old.dispose(TLPDestructionMode::THIS_THREAD);
  old.cleanup();
}

void StaticMetaBase::destroy(EntryID* ent) {
  try {
    std::vector<ElementWrapper> elements;
    {
      std::shared_lock<SharedMutex> forkGuard(forkLock_);
      std::unique_lock<SharedMutex> visitGuard(visitLock_, std::defer_lock);
      if (strictMode_) visitGuard.lock();
      // Only the call that swaps out a valid id goes on; a repeated call finds kInvalid and
      // returns.
      std::uint32_t id = ent->value.exchange(EntryID::kInvalid, std::memory_order_acq_rel);
      if (id == EntryID::kInvalid) return;
      ThreadEntrySet taken;
      {
        auto& set = threadSet(id);
        std::lock_guard<SharedMutex> g(set.mutex);
        taken.swap(set.set);
      }
      forkGuard.unlock();
      std::lock_guard<std::mutex> g(idMutex_);
      for (ThreadEntry* te : taken.entries()) {
        // A thread in the set may have emptied its slot since, and then has nothing to collect.
        if (id < te->elementsCapacity.load(std::memory_order_relaxed) && te->elements[id].ptr) {
          elements.push_back(te->elements[id]);
          te->elements[id] = ElementWrapper{nullptr, 0};
        }
      }
      // Recycled only after the slots are cleared and under the same mutex, so the id's next owner
      // finds no old values there.
      recycledIds_.push_back(id);
    }
    for (auto& e : elements) {
      e.dispose(TLPDestructionMode::ALL_THREADS);
      e.cleanup();
    }
  } catch (...) {
    LOG(WARNING) << "Destructor discarding an exception that was thrown.";
  }
}

namespace {
// Disposes every element of te (mode 0), in passes, while a pass disposed
// something. Elements are moved out of their slot before disposal because a
// disposal may reallocate the array.
bool disposeAll(ThreadEntry* te) {
  bool any = false;
  bool again = true;
  while (again) {
    again = false;
    // Capacity and array are read anew for each slot because a disposal may grow them. A value
    // stored in a slot already passed is met in the next pass.
    for (std::size_t i = 0; i < te->elementsCapacity.load(std::memory_order_relaxed); ++i) {
      ElementWrapper w = te->elements[i];
      if (!w.ptr) continue;
      te->elements[i] = ElementWrapper{nullptr, 0};
      w.dispose(TLPDestructionMode::THIS_THREAD);
      w.cleanup();
      again = any = true;
    }
  }
  return any;
}
}  // namespace

void StaticMetaBase::onThreadExit(void* ptr) {
  auto* te = static_cast<ThreadEntry*>(ptr);
  StaticMetaBase& meta = *te->meta;
  detail::thread_is_dying_mark();
  // Code run by the disposals still finds the entry.
  pthread_setspecific(meta.threadKey_, te);
  {
    std::shared_lock<SharedMutex> forkGuard(meta.forkLock_);
    std::shared_lock<SharedMutex> visitGuard(meta.visitLock_, std::defer_lock);
    if (meta.strictMode_) visitGuard.lock();
    // Recycled ids lie below this limit too, so the loop covers each id ever handed out.
    std::uint32_t n = meta.nextFreshId_.load(std::memory_order_acquire);
    for (std::uint32_t id = 0; id < n; ++id) {
      auto& set = meta.threadSet(id);
      std::lock_guard<SharedMutex> g(set.mutex);
      set.set.erase(te);
    }
  }
  {
    std::lock_guard<std::mutex> g(meta.idMutex_);
    // Set before the disposals, so that resetElement() called by one of them leaves the thread out
    // of the sets.
    te->removed_ = true;
    meta.totalSlots_.fetch_sub(std::int64_t(te->elementsCapacity.load()),
                               std::memory_order_relaxed);
  }
  disposeAll(te);
  // A value left here would make pthread call this destructor again.
  pthread_setspecific(meta.threadKey_, nullptr);
  cleanupThreadEntriesAndList(te->list);
}

void StaticMetaBase::cleanupThreadEntriesAndList(ThreadEntryList* list) {
  // Each entry's exit and the list key's destructor drop one share, in whatever order pthread runs
  // them. A thread with two entries starts at 3, and only the third call goes on.
  if (list == nullptr || --list->count > 0) return;
  bool any = true;
  // Disposing one entry's values may store new ones in another entry, so the whole list is walked
  // until a round finds nothing.
  while (any) {
    any = false;
    for (ThreadEntry* te = list->head; te; te = te->listNext) {
      pthread_setspecific(te->meta->threadKey_, te);
      any |= disposeAll(te);
      pthread_setspecific(te->meta->threadKey_, nullptr);
    }
  }
  for (ThreadEntry* te = list->head; te;) {
    ThreadEntry* next = te->listNext;
    // Comes before the entry is freed, so that no cached pointer to it is left.
    te->meta->clearCache_();
    std::free(te->elements);
    delete te;
    te = next;
  }
  // A disposal may have started a new list under this key, which has to stay.
  if (pthread_getspecific(listKey()) == list) pthread_setspecific(listKey(), nullptr);
  delete list;
}

bool StaticMetaBase::preFork() {
  // Does not wait: false tells the caller that the lock was busy, and nothing is held then.
  if (!forkLock_.try_lock()) return false;
  visitLock_.lock();
  idMutex_.lock();
  return true;
}

void StaticMetaBase::onForkParent() {
  idMutex_.unlock();
  visitLock_.unlock();
  forkLock_.unlock();
}

// Only the forking thread exists in the child, so each set is cut down to that thread, if it was a
// member. Because preFork() held forkLock_ exclusively, no resetElement(), destroy() or exit was
// halfway through changing a set at the fork.
void StaticMetaBase::onForkChild() {
  idMutex_.unlock();
  visitLock_.unlock();
  auto* self = static_cast<ThreadEntry*>(pthread_getspecific(threadKey_));
  std::uint32_t n = nextFreshId_.load(std::memory_order_acquire);
  for (std::uint32_t id = 0; id < n; ++id) {
    auto& set = threadSet(id);
    std::lock_guard<SharedMutex> g(set.mutex);
    bool had = self && set.set.contains(self);
    set.set.clear();
    if (had) set.set.insert(self);
  }
  forkLock_.unlock();
}

}  // namespace threadlocal_detail
}  // namespace veloxa
