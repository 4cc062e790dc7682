/*
 * Stores a callable of some type F in raw storage and reaches it through a table of three
 * functions made for F. The converting constructor picks the inline or the heap table; calls,
 * moves and destruction then go through ops_ without knowing F. A null ops_ means empty, and
 * storage_ holds nothing meaningful then, so whatever fills or empties the storage must keep ops_
 * in step.
 */
#pragma once
// A move-only type-erased callable. Small callables live inline; larger ones
// on the heap.
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace veloxa {

template <class Sig>
class Function;

template <class R, class... A>
class Function<R(A...)> {
  static constexpr std::size_t kInline = 6 * sizeof(void*);
  struct Ops {
    R (*call)(void* storage, A&&... a);
    void (*move)(void* from, void* to) noexcept;  // move-construct into to, destroy from
    void (*destroy)(void* storage) noexcept;
  };

  // The move must not throw because Ops::move is noexcept. A callable that may throw while moving
  // goes to the heap, where a move only hands over the pointer. With 8-byte pointers the limit is
  // 48 bytes.
  template <class F>
  static constexpr bool kFitsInline = sizeof(F) <= kInline &&
                                      alignof(F) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<F>;

  template <class F>
  static const Ops* inlineOps() {
    static const Ops ops{
        [](void* s, A&&... a) -> R { return std::invoke(*static_cast<F*>(s), std::forward<A>(a)...); },
        [](void* from, void* to) noexcept {
          ::new (to) F(std::move(*static_cast<F*>(from)));
          static_cast<F*>(from)->~F();
        },
        [](void* s) noexcept { static_cast<F*>(s)->~F(); }};
    return &ops;
  }
  template <class F>
  static const Ops* heapOps() {
    static const Ops ops{
        [](void* s, A&&... a) -> R {
          return std::invoke(**static_cast<F**>(s), std::forward<A>(a)...);
        },
        [](void* from, void* to) noexcept {
          *static_cast<F**>(to) = *static_cast<F**>(from);
          *static_cast<F**>(from) = nullptr;
        },
        [](void* s) noexcept { delete *static_cast<F**>(s); }};
    return &ops;
  }

 public:
  Function() noexcept = default;
  Function(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            std::enable_if_t<!std::is_same_v<D, Function> && std::is_invocable_r_v<R, D&, A...>,
                             int> = 0>
  Function(F&& f) {
    // A null function or member pointer yields an empty Function, so operator bool reports false
    // instead of a later call going through null.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (!f) return;
    }
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = inlineOps<D>();
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = heapOps<D>();
    }
  }

  Function(Function&& other) noexcept : ops_(other.ops_) {
    if (ops_) {
      ops_->move(other.storage_, storage_);
      other.ops_ = nullptr;
    }
  }
  Function& operator=(Function&& other) noexcept {
    if (this != &other) {
      // The old callable is destroyed first, because move constructs into raw storage. The self
      // check above keeps this from destroying the very callable being moved.
      reset();
      if (other.ops_) {
        other.ops_->move(other.storage_, storage_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
      }
    }
    return *this;
  }
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;
  ~Function() { reset(); }

  Function& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  R operator()(A... a) {
    // Calling an empty or moved-from Function ends here.
    if (!ops_) throw std::bad_function_call();
    return ops_->call(storage_, std::forward<A>(a)...);
  }

 private:
  void reset() noexcept {
    if (ops_) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  const Ops* ops_{nullptr};
  alignas(std::max_align_t) unsigned char storage_[kInline];
};

}  // namespace veloxa
