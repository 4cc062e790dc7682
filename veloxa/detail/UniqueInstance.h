/*
 * Each constructor instantiation packs its template and type lists into a static Arg and hands it
 * to enforce, which checks it against the one Value that createGlobal keeps for that template and
 * key.
 */
#pragma once
// Checks at start-up that a template singleton keyed by some of its template
// arguments is never instantiated with different remaining arguments.
#include <cstdint>
#include <typeinfo>

#include <veloxa/detail/StaticSingletonManager.h>

namespace veloxa {

template <class... T>
struct tag_t {};
template <class... T>
inline constexpr tag_t<T...> tag{};

namespace detail {

class UniqueInstance {
 public:
  template <template <class...> class Z>
  struct TemplateTag {};

  template <template <class...> class Z, class... Key, class... Mapped>
  explicit UniqueInstance(TemplateTag<Z>, tag_t<Key...>, tag_t<Mapped...>) noexcept {
    // Key types come first, then mapped ones: Key int with Mapped A, B gives three entries, key 1
    // and mapped 2. The closing nullptr keeps the array non-empty when both packs are empty.
    static const std::type_info* const args[] = {&typeid(tag_t<Key>)..., &typeid(tag_t<Mapped>)...,
                                                  nullptr};
    static Arg arg{&typeid(TemplateTag<Z>), args, std::uint32_t(sizeof...(Key)),
                   std::uint32_t(sizeof...(Mapped)), &createGlobal<Value, tag_t<TemplateTag<Z>, Key...>>};
    enforce(arg);
  }

  struct Value {
    // Stays null until the first enforce; ptrs then borrows that caller's static array, so nothing
    // is freed.
    const std::type_info* tmpl = nullptr;
    const std::type_info* const* ptrs = nullptr;
    std::uint32_t key = 0;
    std::uint32_t mapped = 0;
  };

  struct Arg {
    const std::type_info* tmpl;
    const std::type_info* const* ptrs;
    std::uint32_t key;
    std::uint32_t mapped;
    Value& (*global)();
  };

  static void enforce(Arg& arg) noexcept;
};

}  // namespace detail
}  // namespace veloxa
