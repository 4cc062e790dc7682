#pragma once

// A value or an XrResult failure, never both. Callers test which one it holds
// before reading; reading the wrong side throws std::logic_error.

#include <openxr/openxr.h>

#include <stdexcept>
#include <utility>
#include <variant>

namespace tessaly {

struct Unexpected {
  XrResult error;
};

inline Unexpected makeUnexpected(XrResult error) { return Unexpected{error}; }

template <typename T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(Unexpected failure) : state_(std::in_place_index<1>, failure.error) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    if (!has_value()) throw std::logic_error("Expected holds an error, not a value");
    return std::get<0>(state_);
  }
  const T& value() const& {
    if (!has_value()) throw std::logic_error("Expected holds an error, not a value");
    return std::get<0>(state_);
  }
  T&& value() && {
    if (!has_value()) throw std::logic_error("Expected holds an error, not a value");
    return std::get<0>(std::move(state_));
  }
  XrResult error() const {
    if (has_value()) throw std::logic_error("Expected holds a value, not an error");
    return std::get<1>(state_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, XrResult> state_;
};

}  // namespace tessaly
