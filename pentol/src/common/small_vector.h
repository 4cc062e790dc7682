#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexa::pentol {

// Keeps up to N entries inside the object; more move them to a heap array.
// The state word is the inline count, -1 once the entries live on the heap
// and -2 while the vector has never been filled.
template <typename T, std::size_t N>
class small_vector {
 public:
  small_vector() = default;

  void resize(std::size_t count) {
    if (count <= N && state_ != kHeap) {
      state_ = static_cast<std::int64_t>(count);
      size_ = count;
      return;
    }
    if (count > capacity()) {
      auto grown = std::make_unique<T[]>(count);
      for (std::size_t i = 0; i < size_; ++i) {
        grown[i] = data()[i];
      }
      heap_ = std::move(grown);
      heapCapacity_ = count;
      state_ = kHeap;
    }
    size_ = count;
  }

  std::size_t size() const { return size_; }
  bool onHeap() const { return state_ == kHeap; }
  std::int64_t state() const { return state_; }
  T* data() { return state_ == kHeap ? heap_.get() : inline_.data(); }
  const T* data() const { return state_ == kHeap ? heap_.get() : inline_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

 private:
  static constexpr std::int64_t kHeap = -1;

  std::size_t capacity() const { return state_ == kHeap ? heapCapacity_ : N; }

  std::array<T, N> inline_{};
  std::unique_ptr<T[]> heap_;
  std::size_t heapCapacity_ = 0;
  std::size_t size_ = 0;
  std::int64_t state_ = -2;
};

}  // namespace vexa::pentol
