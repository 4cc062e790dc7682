#pragma once
// A bump allocator over anonymous memory mappings that never calls the heap
// allocator and never takes a lock. Memory goes back to the system only when
// the last copy of the allocator goes away.
#include <atomic>
#include <cstddef>

namespace veloxa {

class reentrant_allocator_options {
 public:
  // Blocks of 2^lg bytes.
  reentrant_allocator_options& block_size_lg(std::size_t lg) noexcept {
    block_size_lg_ = lg;
    return *this;
  }
  // Requests of 2^lg bytes or more get their own mapping.
  reentrant_allocator_options& large_size_lg(std::size_t lg) noexcept {
    large_size_lg_ = lg;
    return *this;
  }
  std::size_t block_size_lg() const noexcept { return block_size_lg_; }
  std::size_t large_size_lg() const noexcept { return large_size_lg_; }

 private:
  std::size_t block_size_lg_ = 16;
  std::size_t large_size_lg_ = 12;
};

namespace detail {

class reentrant_allocator_base {
 public:
  explicit reentrant_allocator_base(const reentrant_allocator_options& options) noexcept;
  reentrant_allocator_base(const reentrant_allocator_base& that) noexcept;
  reentrant_allocator_base& operator=(const reentrant_allocator_base& that) noexcept;
  ~reentrant_allocator_base();

  void* allocate(std::size_t size, std::size_t align) noexcept;
  void deallocate(void* p, std::size_t size) noexcept;

  bool operator==(const reentrant_allocator_base& that) const noexcept { return meta_ == that.meta_; }
  bool operator!=(const reentrant_allocator_base& that) const noexcept { return meta_ != that.meta_; }

  struct node_t {
    node_t* next;
    std::atomic<std::size_t> size;  // bytes used, header included
  };
  struct meta_t {
    std::size_t block_size;
    std::size_t large_size;
    std::atomic<std::size_t> refs;
    std::atomic<node_t*> head;
  };

 private:
  void obtain(const reentrant_allocator_base& that) noexcept;
  void release() noexcept;

  meta_t* meta_;
};

}  // namespace detail

template <class T>
class reentrant_allocator : private detail::reentrant_allocator_base {
 public:
  using value_type = T;
  template <class U>
  friend class reentrant_allocator;

  explicit reentrant_allocator(const reentrant_allocator_options& options) noexcept
      : reentrant_allocator_base(options) {}
  template <class U>
  reentrant_allocator(const reentrant_allocator<U>& that) noexcept
      : reentrant_allocator_base(static_cast<const reentrant_allocator_base&>(that)) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(reentrant_allocator_base::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) { reentrant_allocator_base::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const reentrant_allocator<U>& that) const noexcept {
    return static_cast<const reentrant_allocator_base&>(*this) ==
           static_cast<const reentrant_allocator_base&>(that);
  }
  template <class U>
  bool operator!=(const reentrant_allocator<U>& that) const noexcept {
    return !(*this == that);
  }
};

}  // namespace veloxa
