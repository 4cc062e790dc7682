/*
 * Maps each type key to one entry that holds the instance's address. create_() finds the entry,
 * makes the object under that entry's own mutex if there is none yet, and stores the address in
 * the caller's Arg, so that create() can skip the lookup next time.
 */
#include <veloxa/detail/StaticSingletonManager.h>

#include <map>
#include <mutex>
#include <typeindex>

#include <veloxa/Indestructible.h>
#include <veloxa/memory/ReentrantAllocator.h>

namespace veloxa::detail {

namespace {

class Manager {
 public:
  struct Entry {
    std::atomic<void*> ptr{nullptr};
    std::mutex mutex;
  };

  Entry& entry(const std::type_info& key) {
    // Guards only the map and is released before a maker runs, so a maker may create singletons of
    // other keys, though not of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(std::type_index(key));
    if (it != map_.end()) return *it->second;
    reentrant_allocator<Entry> entryAlloc(alloc_);
    Entry* e = new (entryAlloc.allocate(1)) Entry();
    map_.emplace(std::type_index(key), e);
    return *e;
  }

 private:
  using Map = std::map<std::type_index, Entry*, std::less<std::type_index>,
                       reentrant_allocator<std::pair<const std::type_index, Entry*>>>;
  reentrant_allocator<char> alloc_{
      reentrant_allocator_options().block_size_lg(16).large_size_lg(12)};
  std::mutex mutex_;
  Map map_{Map::allocator_type(alloc_)};
};

Manager& manager() {
  // Never destroyed, so singletons can still be looked up during static destruction.
  static Indestructible<Manager> instance;
  return *instance;
}

}  // namespace

template <bool Noexcept>
void* StaticSingletonManagerWithRtti::create_(Arg& arg) noexcept(Noexcept) {
  Manager::Entry& entry = manager().entry(*arg.key);
  void* ptr = entry.ptr.load(std::memory_order_acquire);
  if (!ptr) {
    std::lock_guard<std::mutex> lock(entry.mutex);
    // Another thread may have made the object while this one waited for the mutex.
    ptr = entry.ptr.load(std::memory_order_acquire);
    if (!ptr) {
      ptr = arg.make();  // a throwing maker leaves the entry empty
      entry.ptr.store(ptr, std::memory_order_seq_cst);
      *arg.debug = ptr;
    }
  }
  arg.cache.store(ptr, std::memory_order_release);
  return ptr;
}

template void* StaticSingletonManagerWithRtti::create_<false>(Arg&);
template void* StaticSingletonManagerWithRtti::create_<true>(Arg&) noexcept;

}  // namespace veloxa::detail
