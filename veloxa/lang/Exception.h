#pragma once
// Throw helpers and access to the exception behind an exception pointer.
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace veloxa {

// Throws ex (moved).
template <class Ex>
[[noreturn]] void throw_exception(Ex&& ex) {
  throw static_cast<std::decay_t<Ex>&&>(ex);
}

// Constructs Ex from the arguments and throws it.
template <class Ex, class... Args>
[[noreturn]] void throw_exception(Args&&... args) {
  throw Ex(std::forward<Args>(args)...);
}

namespace detail {
template <class Ex>
[[noreturn]] void throw_exception_(const char* msg) {
  if constexpr (std::is_constructible_v<Ex, const char*>) {
    throw Ex(msg);
  } else {
    throw Ex();
  }
}
}  // namespace detail

// The exception being handled right now, or an empty pointer.
inline std::exception_ptr current_exception() noexcept { return std::current_exception(); }

namespace detail {

// Dynamic type of the held exception, or null for an empty pointer.
const std::type_info* exception_ptr_get_type_(const std::exception_ptr& ptr) noexcept;

// Address of the held exception when it is of the given type or derived
// from it (catch-clause matching); with a null type, the object itself; null
// for an empty pointer or a mismatch.
void* exception_ptr_get_object_(const std::exception_ptr& ptr,
                                const std::type_info* target) noexcept;

template <class T>
T* exception_ptr_get_object(const std::exception_ptr& ptr) noexcept {
  return static_cast<T*>(exception_ptr_get_object_(ptr, &typeid(T)));
}

}  // namespace detail
}  // namespace veloxa
