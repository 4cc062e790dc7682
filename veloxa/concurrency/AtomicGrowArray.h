#pragma once
// An array that grows without moving its elements: index i below the
// published size is read without a lock; growth installs a bigger block of
// element pointers by compare-and-swap and keeps the old blocks alive behind
// it, so element addresses never change.
#include <atomic>
#include <cstddef>
#include <new>

namespace veloxa {

template <class T>
class atomic_grow_array {
  struct Block {
    Block* prev;
    std::size_t size;
    std::size_t firstOwned;  // elements [firstOwned, size) are owned by this block
    T** items;
    T* storage;
  };

 public:
  atomic_grow_array() = default;
  atomic_grow_array(const atomic_grow_array&) = delete;
  atomic_grow_array& operator=(const atomic_grow_array&) = delete;
  ~atomic_grow_array() {
    for (Block* b = block_.load(std::memory_order_acquire); b;) {
      Block* prev = b->prev;
      for (std::size_t i = b->firstOwned; i < b->size; ++i) b->storage[i - b->firstOwned].~T();
      ::operator delete(b->storage);
      delete[] b->items;
      delete b;
      b = prev;
    }
  }

  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

  T& operator[](std::size_t i) {
    if (i < size_.load(std::memory_order_acquire)) {
      return *block_.load(std::memory_order_acquire)->items[i];
    }
    return grow(i);
  }

  // The element at i when the array already holds it, else null.
  T* getIfPresent(std::size_t i) noexcept {
    Block* b = block_.load(std::memory_order_acquire);
    return b && i < b->size ? b->items[i] : nullptr;
  }

 private:
  T& grow(std::size_t i) {
    while (true) {
      Block* old = block_.load(std::memory_order_acquire);
      std::size_t oldSize = old ? old->size : 0;
      if (i < oldSize) return *old->items[i];
      std::size_t newSize = 1;
      while (newSize <= i) newSize <<= 1;
      auto* b = new Block{old, newSize, oldSize, new T*[newSize], nullptr};
      b->storage = static_cast<T*>(::operator new(sizeof(T) * (newSize - oldSize)));
      for (std::size_t k = 0; k < oldSize; ++k) b->items[k] = old->items[k];
      for (std::size_t k = oldSize; k < newSize; ++k) {
        b->items[k] = ::new (static_cast<void*>(&b->storage[k - oldSize])) T();
      }
      if (block_.compare_exchange_strong(old, b, std::memory_order_acq_rel)) {
        size_.store(newSize, std::memory_order_release);
        return *b->items[i];
      }
      for (std::size_t k = oldSize; k < newSize; ++k) b->storage[k - oldSize].~T();
      ::operator delete(b->storage);
      delete[] b->items;
      delete b;
    }
  }

  std::atomic<std::size_t> size_{0};
  std::atomic<Block*> block_{nullptr};
};

}  // namespace veloxa
