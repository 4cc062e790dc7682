#pragma once
// The empty value: the result type of work that yields nothing.

namespace veloxa {

struct Unit {
  constexpr bool operator==(const Unit&) const noexcept { return true; }
  constexpr bool operator!=(const Unit&) const noexcept { return false; }
};
constexpr Unit unit{};

// Maps void to Unit so that every continuation has a storable result.
template <class T>
struct lift_unit {
  using type = T;
};
template <>
struct lift_unit<void> {
  using type = Unit;
};
template <class T>
using lift_unit_t = typename lift_unit<T>::type;

}  // namespace veloxa
