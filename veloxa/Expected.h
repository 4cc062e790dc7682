/*
 * Keeps a value or an error in one union, with a state byte telling which member is live. Reads
 * are checked: asking for the value of an error throws the exception that carries that error, and
 * the other wrong reads throw the void form. The void form is also the base class, so one handler
 * can catch both.
 */
#pragma once
// A value or an error code, with a third empty state.
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace veloxa {

template <class Error>
class BadExpectedAccess;

// Must be complete before the general template below, which derives from it.
template <>
class BadExpectedAccess<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad expected access"; }
};

template <class Error>
class BadExpectedAccess : public BadExpectedAccess<void> {
 public:
  explicit BadExpectedAccess(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

template <class Error>
struct Unexpected {
  Error error;
};

// Decaying the type makes the result hold its own error instead of a reference to the argument.
template <class Error>
Unexpected<std::decay_t<Error>> makeUnexpected(Error&& e) {
  return {std::forward<Error>(e)};
}

template <class Value, class Error>
class Expected {
  // Trivial types let the union do without copy operations and a destructor of its own.
  static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_copyable_v<Error>,
                "Expected holds plain values and codes");

 public:
  enum class State : std::uint8_t { kEmpty, kValue, kError };

  Expected() : state_(State::kEmpty) {}
  Expected(Value v) : state_(State::kValue) { value_ = v; }
  template <class E>
  Expected(Unexpected<E> u) : state_(State::kError) { error_ = Error(u.error); }

  // An empty object answers false both here and in hasError().
  bool hasValue() const { return state_ == State::kValue; }
  bool hasError() const { return state_ == State::kError; }
  explicit operator bool() const { return hasValue(); }

  const Value& value() const {
    check();
    return value_;
  }
  const Value& operator*() const { return value(); }
  const Error& error() const {
    if (state_ != State::kError) throw BadExpectedAccess<void>();
    return error_;
  }

 private:
  void check() const {
    if (state_ == State::kValue) return;
    if (state_ == State::kError) throw BadExpectedAccess<Error>(error_);
    throw BadExpectedAccess<void>();
  }

  union {
    Value value_;
    Error error_;
  };
  State state_;
};

}  // namespace veloxa
