/*
 * Holds a result in a union whose live member is named by contains_, so it can be passed on and
 * examined later. makeTryWith fills it from a call; value() hands the result back or rethrows the
 * stored exception, and exception() gives access to the error itself. Constructors, moves and
 * destroy must keep the tag and the live member in step, since the compiler does not manage either
 * member.
 */
#pragma once
// A value, an exception, or nothing yet.
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <veloxa/ExceptionWrapper.h>
#include <veloxa/Unit.h>

namespace veloxa {

class TryException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class UsingUninitializedTry : public TryException {
 public:
  UsingUninitializedTry() : TryException("Using uninitialized try") {}
};

template <class T>
class Try {
 public:
  enum class Contains : int { VALUE = 0, EXCEPTION = 1, NOTHING = 2 };

  Try() noexcept {}
  explicit Try(const T& v) : contains_(Contains::VALUE) { ::new (&value_) T(v); }
  explicit Try(T&& v) : contains_(Contains::VALUE) { ::new (&value_) T(std::move(v)); }
  explicit Try(exception_wrapper e) : contains_(Contains::EXCEPTION) {
    ::new (&error_) exception_wrapper(std::move(e));
  }
  // The source keeps its tag: it still reports a value or exception, now moved from, and its
  // destructor ends that object as usual.
  Try(Try&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : contains_(o.contains_) {
    if (contains_ == Contains::VALUE) ::new (&value_) T(std::move(o.value_));
    if (contains_ == Contains::EXCEPTION) ::new (&error_) exception_wrapper(std::move(o.error_));
  }
  Try& operator=(Try&& o) {
    // Without this test, self-assignment would destroy the content it is about to move from.
    if (this != &o) {
      destroy();
      contains_ = o.contains_;
      if (contains_ == Contains::VALUE) ::new (&value_) T(std::move(o.value_));
      if (contains_ == Contains::EXCEPTION) ::new (&error_) exception_wrapper(std::move(o.error_));
    }
    return *this;
  }
  Try(const Try&) = delete;
  Try& operator=(const Try&) = delete;
  ~Try() { destroy(); }

  bool hasValue() const noexcept { return contains_ == Contains::VALUE; }
  bool hasException() const noexcept { return contains_ == Contains::EXCEPTION; }

  T& value() & {
    throwUnlessValue();
    return value_;
  }
  T&& value() && {
    throwUnlessValue();
    return std::move(value_);
  }
  const T& value() const& {
    throwUnlessValue();
    return value_;
  }
  exception_wrapper& exception() {
    if (!hasException()) throw TryException("Try does not contain an exception");
    return error_;
  }

 private:
  // Returns only for VALUE, which is what lets the value() overloads read value_ directly
  // afterwards.
  void throwUnlessValue() const {
    if (contains_ == Contains::EXCEPTION) error_.throw_exception();
    if (contains_ == Contains::NOTHING) throw UsingUninitializedTry();
  }
  void destroy() noexcept {
    if (contains_ == Contains::VALUE) value_.~T();
    if (contains_ == Contains::EXCEPTION) error_.~exception_wrapper();
    // Resetting the tag keeps a second destroy from ending the same object twice.
    contains_ = Contains::NOTHING;
  }

  Contains contains_{Contains::NOTHING};
  // Neither member is built or destroyed automatically, hence the placement new and explicit
  // destructor calls above.
  union {
    T value_;
    exception_wrapper error_;
  };
};

// Runs f and captures its result or the exception it throws; void results
// become Unit.
template <class F>
auto makeTryWith(F&& f) {
  using R = std::invoke_result_t<F>;
  using B = lift_unit_t<R>;
  // The Try is built inside the block too, so an exception from moving the result into it is
  // captured as well.
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return Try<B>(unit);
    } else {
      return Try<B>(std::forward<F>(f)());
    }
  } catch (...) {
    return Try<B>(exception_wrapper(std::current_exception()));
  }
}

}  // namespace veloxa
