#pragma once
// Holds a T that is constructed on demand and never destroyed, for objects
// that must outlive every other static.
#include <new>
#include <utility>

namespace veloxa {

template <class T>
class Indestructible {
 public:
  template <class... Args>
  explicit Indestructible(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  ~Indestructible() = default;
  Indestructible(const Indestructible&) = delete;
  Indestructible& operator=(const Indestructible&) = delete;

  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace veloxa
