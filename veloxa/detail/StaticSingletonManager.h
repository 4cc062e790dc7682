#pragma once
// Creates the library's internal leaked singletons exactly once per process
// and type key, and caches their address in the caller's static record.
#include <atomic>
#include <typeinfo>

namespace veloxa::detail {

class StaticSingletonManagerWithRtti {
 public:
  struct Arg {
    std::atomic<void*> cache{nullptr};
    const std::type_info* key;
    void* (*make)();
    void** debug;
  };

  // The instance of arg's key, created on first use.
  template <bool Noexcept>
  static void* create_(Arg& arg) noexcept(Noexcept);

  template <class T, class Tag>
  static T& create() {
    static Arg arg{{nullptr}, &typeid(TypePair<T, Tag>), &make<T>, &debug<T, Tag>};
    void* p = arg.cache.load(std::memory_order_acquire);
    if (!p) p = create_<noexcept(T())>(arg);
    return *static_cast<T*>(p);
  }

 private:
  template <class T, class Tag>
  struct TypePair {};
  template <class T>
  static void* make() {
    return new T();
  }
  template <class T, class Tag>
  static inline void* debug = nullptr;
};

extern template void* StaticSingletonManagerWithRtti::create_<false>(Arg&);
extern template void* StaticSingletonManagerWithRtti::create_<true>(Arg&) noexcept;

// The process-wide instance of T for Tag; never destroyed.
template <class T, class Tag = void>
T& createGlobal() {
  return StaticSingletonManagerWithRtti::create<T, Tag>();
}

}  // namespace veloxa::detail
