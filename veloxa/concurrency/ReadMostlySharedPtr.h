/*
 * Keeps an object in a heap-allocated core with separate strong and weak counts. The main pointer
 * creates the core and owns its first strong reference; shared pointers add strong ones, and weak
 * pointers keep only the core alive. Resetting the main pointer switches both counts to global
 * mode and then drops its reference. The object's std::shared_ptr is released when the strong
 * count reaches zero, and the core is deleted when the weak count does. The deleter does the same
 * for many main pointers in one pass.
 */
#pragma once
// Shared pointers whose reference counts stay thread-local until the main
// pointer is reset: reading is cheap on many cores, resetting visits all
// threads once.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <veloxa/concurrency/TLRefCount.h>

namespace veloxa {

// The default RefCount is given in these declarations because the later definitions may not repeat
// it.
template <class T, class RefCount = TLRefCount>
class ReadMostlyMainPtr;
template <class T, class RefCount = TLRefCount>
class ReadMostlyWeakPtr;
template <class T, class RefCount = TLRefCount>
class ReadMostlySharedPtr;
template <class RefCount = TLRefCount>
class ReadMostlyMainPtrDeleter;

namespace detail {

// All strong references together hold one weak reference. With a main, a shared and a weak
// pointer, both counts are 2; dropping the main and shared ones releases the object and leaves the
// weak count at 1, and dropping the weak one deletes the core. No reference is taken at creation,
// so a new RefCount has to start at one.
template <class T, class RefCount = TLRefCount>
class ReadMostlySharedPtrCore {
 public:
  explicit ReadMostlySharedPtrCore(std::shared_ptr<T> p) : ptrRaw_(p.get()), ptr_(std::move(p)) {}

  T* get() const noexcept { return ptrRaw_; }
  std::shared_ptr<T> getShared() const { return ptr_; }

  // False means the strong count was no longer positive, and the caller must not use the object.
  bool incref() noexcept { return ++count_ > 0; }
  void decref() noexcept {
    if (--count_ == 0) {
      ptrRaw_ = nullptr;
      // Drops only the core's own share: copies from getShared can keep the object alive longer.
      // decrefWeak comes last because it may delete this core.
      ptr_.reset();
      decrefWeak();
    }
  }
  void increfWeak() noexcept { ++weakCount_; }
  void decrefWeak() noexcept {
    if (--weakCount_ == 0) delete this;
  }
  std::size_t useCount() const noexcept { return std::size_t(*count_); }

  RefCount count_;
  RefCount weakCount_;

 private:
  // Declared before ptr_ and therefore initialized first, while p still holds the pointer; in the
  // other order p would already be moved from.
  T* ptrRaw_;
  std::shared_ptr<T> ptr_;
};

}  // namespace detail

template <class T, class RefCount>
class ReadMostlyMainPtr {
 public:
  ReadMostlyMainPtr() = default;
  explicit ReadMostlyMainPtr(std::shared_ptr<T> p) { reset(std::move(p)); }
  ReadMostlyMainPtr(const ReadMostlyMainPtr&) = delete;
  ReadMostlyMainPtr& operator=(const ReadMostlyMainPtr&) = delete;
  ReadMostlyMainPtr(ReadMostlyMainPtr&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
  ReadMostlyMainPtr& operator=(ReadMostlyMainPtr&& o) noexcept {
    // Without this test, self-assignment would reset the pointer and lose the object.
    if (this != &o) {
      reset();
      impl_ = std::exchange(o.impl_, nullptr);
    }
    return *this;
  }
  ~ReadMostlyMainPtr() noexcept { reset(); }

  // The mode switch comes first, while the main reference still keeps the core alive; after decref
  // the core may be gone. impl_ is cleared before decref, so code run by the object's destructor
  // finds this pointer already empty. impl_ is a plain pointer, so other threads must not read
  // this main pointer during a reset.
  void reset() noexcept {
    if (!impl_) return;
    impl_->count_.useGlobal();
    impl_->weakCount_.useGlobal();
    std::exchange(impl_, nullptr)->decref();
  }
  void reset(std::shared_ptr<T> p) {
    reset();
    // An empty p creates no core, so a non-null impl_ means there was an object to hold.
    if (p) impl_ = new detail::ReadMostlySharedPtrCore<T, RefCount>(std::move(p));
  }

  T* get() const noexcept { return impl_ ? impl_->get() : nullptr; }
  std::shared_ptr<T> getStdShared() const { return impl_ ? impl_->getShared() : nullptr; }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  friend class ReadMostlyWeakPtr<T, RefCount>;
  friend class ReadMostlySharedPtr<T, RefCount>;
  friend class ReadMostlyMainPtrDeleter<RefCount>;
  detail::ReadMostlySharedPtrCore<T, RefCount>* impl_{nullptr};
};

template <class T, class RefCount>
class ReadMostlyWeakPtr {
 public:
  ReadMostlyWeakPtr() = default;
  explicit ReadMostlyWeakPtr(const ReadMostlyMainPtr<T, RefCount>& main) { reset(main.impl_); }
  ReadMostlyWeakPtr(const ReadMostlyWeakPtr& o) { reset(o.impl_); }
  ReadMostlyWeakPtr& operator=(const ReadMostlyWeakPtr& o) {
    if (this != &o) reset(o.impl_);
    return *this;
  }
  ReadMostlyWeakPtr& operator=(const ReadMostlyMainPtr<T, RefCount>& main) {
    reset(main.impl_);
    return *this;
  }
  ~ReadMostlyWeakPtr() noexcept { reset(nullptr); }

  // Yields an empty pointer when there is no core or its strong count is no longer positive.
  ReadMostlySharedPtr<T, RefCount> lock() const {
    return ReadMostlySharedPtr<T, RefCount>(impl_);
  }

 private:
  void reset(detail::ReadMostlySharedPtrCore<T, RefCount>* impl) {
    // The new reference is taken before the old one is dropped, so resetting to the same core
    // cannot delete it in between.
    if (impl) impl->increfWeak();
    if (impl_) impl_->decrefWeak();
    impl_ = impl;
  }
  detail::ReadMostlySharedPtrCore<T, RefCount>* impl_{nullptr};
};

template <class T, class RefCount>
class ReadMostlySharedPtr {
 public:
  ReadMostlySharedPtr() = default;
  explicit ReadMostlySharedPtr(const ReadMostlyMainPtr<T, RefCount>& main) { adopt(main.impl_); }
  ReadMostlySharedPtr(const ReadMostlySharedPtr& o) { adopt(o.impl_); }
  ReadMostlySharedPtr(ReadMostlySharedPtr&& o) noexcept
      : ptr_(std::exchange(o.ptr_, nullptr)), impl_(std::exchange(o.impl_, nullptr)) {}
  // The argument is already a copy or a moved value; after the swap it carries the old reference
  // and drops it on destruction, which also covers self-assignment.
  ReadMostlySharedPtr& operator=(ReadMostlySharedPtr o) noexcept {
    std::swap(ptr_, o.ptr_);
    std::swap(impl_, o.impl_);
    return *this;
  }
  ~ReadMostlySharedPtr() noexcept { reset(); }

  void reset() noexcept {
    if (impl_) std::exchange(impl_, nullptr)->decref();
    ptr_ = nullptr;
  }
  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  friend class ReadMostlyWeakPtr<T, RefCount>;
  explicit ReadMostlySharedPtr(detail::ReadMostlySharedPtrCore<T, RefCount>* impl) {
    adopt(impl);
  }
  // Takes a strong reference only while the count is still positive.
  void adopt(detail::ReadMostlySharedPtrCore<T, RefCount>* impl) {
    if (impl && impl->incref()) {
      impl_ = impl;
      ptr_ = impl->get();
    }
  }
  // Cached so that dereferencing does not go through the core. It stays valid because the strong
  // reference behind impl_ is held for as long.
  T* ptr_{nullptr};
  detail::ReadMostlySharedPtrCore<T, RefCount>* impl_{nullptr};
};

// Gathers main pointers and releases them together: all their counts switch
// to global mode in one pass, then each main reference is dropped.
template <class RefCount>
class ReadMostlyMainPtrDeleter {
 public:
  ReadMostlyMainPtrDeleter() = default;
  ReadMostlyMainPtrDeleter(const ReadMostlyMainPtrDeleter&) = delete;
  ReadMostlyMainPtrDeleter& operator=(const ReadMostlyMainPtrDeleter&) = delete;
  ~ReadMostlyMainPtrDeleter() noexcept {
    // Must finish before the first release, since a release can delete the core that contains the
    // counts listed here.
    RefCount::useGlobal(refCounts_);
    for (auto& release : releases_) release();
  }

  // Takes over the main reference and leaves p empty, so p's destructor does nothing. The object
  // stays alive at least until this deleter is destroyed.
  template <class T>
  void add(ReadMostlyMainPtr<T, RefCount> p) noexcept {
    if (!p.impl_) return;
    refCounts_.push_back(&p.impl_->count_);
    refCounts_.push_back(&p.impl_->weakCount_);
    releases_.push_back([impl = std::exchange(p.impl_, nullptr)] { impl->decref(); });
  }

 private:
  std::vector<RefCount*> refCounts_;
  std::vector<std::function<void()>> releases_;
};

}  // namespace veloxa
