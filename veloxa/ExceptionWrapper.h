#pragma once
// A type-erased holder of an exception (possibly empty).
#include <exception>
#include <utility>

#include <veloxa/QVString.h>
#include <veloxa/lang/Exception.h>

namespace veloxa {

class exception_wrapper {
 public:
  exception_wrapper() noexcept = default;
  explicit exception_wrapper(std::exception_ptr ptr) noexcept : ptr_(std::move(ptr)) {}
  template <class Ex, class = std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<Ex>>>>
  exception_wrapper(Ex&& ex) : ptr_(std::make_exception_ptr(std::forward<Ex>(ex))) {}

  bool has_exception_ptr() const noexcept { return bool(ptr_); }
  explicit operator bool() const noexcept { return bool(ptr_); }
  const std::exception_ptr& exception_ptr() const noexcept { return ptr_; }

  // The held std::exception, or null.
  const std::exception* get_exception() const noexcept {
    return detail::exception_ptr_get_object<std::exception>(ptr_);
  }
  template <class Ex>
  Ex* get_exception() const noexcept {
    return detail::exception_ptr_get_object<Ex>(ptr_);
  }
  template <class Ex>
  bool is_compatible_with() const noexcept {
    return get_exception<Ex>() != nullptr;
  }

  // "" when empty; "<type>: <what()>" for a std::exception; the type name
  // (or "<unknown>") otherwise.
  qvstring what() const;
  qvstring class_name() const;

  [[noreturn]] void throw_exception() const;

  // Reports an operation that needs an exception applied to an empty
  // wrapper, then terminates.
  [[noreturn]] static void onNoExceptionError(const char* name);

 private:
  std::exception_ptr ptr_;
};

}  // namespace veloxa
