#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessaly {

// A weak reference to a handle record that can key hash maps and sorted arrays
// without keeping the record alive. The key is the hash of the record's address,
// taken while the record was alive; it does not change when the record dies, so
// entries of a record that is gone can still be found and erased.
template <class T>
class OrderedWeakPtr {
public:
  OrderedWeakPtr() = default;
  OrderedWeakPtr(const std::shared_ptr<T>& ptr) : ptr_(ptr), key_(keyOf(ptr.get())) {}  // NOLINT: implicit on purpose
  OrderedWeakPtr(const std::weak_ptr<T>& ptr) : ptr_(ptr), key_(keyOf(ptr.lock().get())) {}  // NOLINT

  // A copy is the same key: the key travels with the reference, also for a
  // record that died meanwhile (moving keys around in a sorted array must not
  // change their order).
  OrderedWeakPtr(const OrderedWeakPtr&) = default;
  OrderedWeakPtr(OrderedWeakPtr&&) noexcept = default;
  OrderedWeakPtr& operator=(const OrderedWeakPtr&) = default;
  OrderedWeakPtr& operator=(OrderedWeakPtr&&) noexcept = default;

  OrderedWeakPtr& operator=(const std::shared_ptr<T>& ptr) {
    ptr_ = ptr;
    key_ = keyOf(ptr.get());
    return *this;
  }
  OrderedWeakPtr& operator=(const std::weak_ptr<T>& ptr) {
    ptr_ = ptr;
    key_ = keyOf(ptr_.lock().get());
    return *this;
  }

  std::shared_ptr<T> lock() const { return ptr_.lock(); }
  bool expired() const { return ptr_.expired(); }
  const std::weak_ptr<T>& weak() const { return ptr_; }
  std::uint64_t key() const { return key_; }

  friend bool operator==(const OrderedWeakPtr& a, const OrderedWeakPtr& b) { return a.key_ == b.key_; }
  friend std::strong_ordering operator<=>(const OrderedWeakPtr& a, const OrderedWeakPtr& b) { return a.key_ <=> b.key_; }

private:
  static std::uint64_t keyOf(T* raw) { return raw ? static_cast<std::uint64_t>(std::hash<T*>{}(raw)) : 0; }

  std::weak_ptr<T> ptr_;
  std::uint64_t key_ = 0;
};

}  // namespace tessaly

template <class T>
struct std::hash<tessaly::OrderedWeakPtr<T>> {
  std::size_t operator()(const tessaly::OrderedWeakPtr<T>& p) const noexcept { return static_cast<std::size_t>(p.key()); }
};
