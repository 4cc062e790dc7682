#pragma once
// A shared pointer copied into one slot per CPU stripe, each slot with its
// own control block allocated near its CPU, so readers on different cores
// touch different reference counts.
#include <algorithm>
#include <array>
#include <memory>

#include <veloxa/concurrency/CacheLocality.h>

namespace veloxa {

namespace detail {
// The number of slots in use: the CPUs of the cache-locality description,
// at least 1 and at most 64, computed once.
inline std::size_t coreCachedSlots(std::size_t maxSlots) {
  static const std::size_t cpus = CacheLocality::system().numCpus;
  return std::clamp<std::size_t>(cpus, 1, maxSlots);
}
}  // namespace detail

template <class T, std::size_t kNumSlots = 64>
class CoreCachedSharedPtr {
 public:
  CoreCachedSharedPtr() = default;
  explicit CoreCachedSharedPtr(const std::shared_ptr<T>& p) { reset(p); }

  void reset(const std::shared_ptr<T>& p = nullptr) {
    const std::size_t n = numSlots();
    for (std::size_t i = 0; i < n; ++i) slots_[i].reset();
    if (!p) return;
    for (std::size_t i = 0; i < n; ++i) {
      CoreAllocatorGuard guard(n, i);
      // A small control block that owns a copy of p, allocated for stripe i.
      auto holder = std::allocate_shared<std::shared_ptr<T>>(CoreAllocator<std::shared_ptr<T>>(), p);
      slots_[i] = std::shared_ptr<T>(holder, p.get());
    }
  }

  std::shared_ptr<T> get() const {
    return slots_[AccessSpreader<>::cachedCurrent(numSlots())];
  }

  static std::size_t numSlots() { return detail::coreCachedSlots(kNumSlots); }

 private:
  template <class, std::size_t>
  friend class CoreCachedWeakPtr;
  std::array<std::shared_ptr<T>, kNumSlots> slots_;
};

template <class T, std::size_t kNumSlots = 64>
class CoreCachedWeakPtr {
 public:
  CoreCachedWeakPtr() = default;
  explicit CoreCachedWeakPtr(const CoreCachedSharedPtr<T, kNumSlots>& p) { reset(p); }

  void reset() {
    for (auto& s : slots_) s.reset();
  }
  void reset(const CoreCachedSharedPtr<T, kNumSlots>& p) {
    for (std::size_t i = 0; i < kNumSlots; ++i) slots_[i] = p.slots_[i];
  }

  std::shared_ptr<T> lock() const {
    return slots_[AccessSpreader<>::cachedCurrent(CoreCachedSharedPtr<T, kNumSlots>::numSlots())]
        .lock();
  }

 private:
  std::array<std::weak_ptr<T>, kNumSlots> slots_;
};

}  // namespace veloxa
