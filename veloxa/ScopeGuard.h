/*
 * makeGuard keeps the callable by value in an object whose destructor calls it. That object must
 * be given a name, since a discarded one would fire at once. An exception from the callable does
 * not leave the destructor but ends the process.
 */
#pragma once
// Runs a callable when the scope ends (unless dismissed).
#include <type_traits>
#include <utility>

namespace veloxa {
namespace detail {

class ScopeGuardImplBase {
 public:
  void dismiss() noexcept { dismissed_ = true; }

 protected:
  explicit ScopeGuardImplBase(bool dismissed = false) noexcept : dismissed_(dismissed) {}
  // A callback threw: reports it and ends the process.
  [[noreturn]] static void terminate() noexcept;

  bool dismissed_;
};

template <class F>
class ScopeGuardImpl : public ScopeGuardImplBase {
 public:
  explicit ScopeGuardImpl(F&& f) : function_(std::move(f)) {}
  explicit ScopeGuardImpl(const F& f) : function_(f) {}
  // Disarms the source last, so the callable runs only once; if moving function_ throws, the
  // source stays armed.
  ScopeGuardImpl(ScopeGuardImpl&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : ScopeGuardImplBase(other.dismissed_), function_(std::move(other.function_)) {
    other.dismissed_ = true;
  }
  ScopeGuardImpl(const ScopeGuardImpl&) = delete;
  ScopeGuardImpl& operator=(const ScopeGuardImpl&) = delete;
  ScopeGuardImpl& operator=(ScopeGuardImpl&&) = delete;

  ~ScopeGuardImpl() noexcept {
    if (!dismissed_) {
      try {
        function_();
      } catch (...) {
        terminate();
      }
    }
  }

 private:
  F function_;
};

}  // namespace detail

template <class F>
[[nodiscard]] detail::ScopeGuardImpl<std::decay_t<F>> makeGuard(F&& f) {
  return detail::ScopeGuardImpl<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace veloxa
