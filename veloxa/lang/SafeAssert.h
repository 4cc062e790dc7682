#pragma once
// Assertions for code that must not allocate while reporting: the report is
// written straight to file descriptor 2 and the process aborts.
#include <cstdint>
#include <type_traits>

namespace veloxa::detail {

enum class safe_assert_msg_type : char { term = 0, cstr = 1, ui64 = 2 };

struct safe_assert_arg {
  const char* expr;  // may be null
  const char* file;
  unsigned int line;
  const char* function;
  const safe_assert_msg_type* msg_types;  // zero-terminated
};

template <class A>
constexpr safe_assert_msg_type safe_assert_kind() {
  using D = std::decay_t<A>;
  if constexpr (std::is_integral_v<D>) {
    return safe_assert_msg_type::ui64;
  } else {
    static_assert(std::is_same_v<D, const char*> || std::is_same_v<D, char*>,
                  "assertion messages take C strings and numbers");
    return safe_assert_msg_type::cstr;
  }
}

template <class... A>
struct safe_assert_msg_types {
  static constexpr safe_assert_msg_type value[] = {safe_assert_kind<A>()...,
                                                   safe_assert_msg_type::term};
};

template <class... A>
constexpr const safe_assert_msg_type* safe_assert_msg_types_of(const A&...) {
  return safe_assert_msg_types<A...>::value;
}

inline const char* safe_assert_cast(const char* s) { return s; }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::uint64_t safe_assert_cast(T v) {
  return std::uint64_t(v);
}

// Prints the report (with errno when ReportErrno) and aborts. The message
// arguments follow as C strings and unsigned 64-bit numbers.
template <bool ReportErrno>
[[noreturn]] void safe_assert_terminate(const safe_assert_arg* arg, ...) noexcept;

template <bool ReportErrno, class... A>
[[noreturn]] void safe_assert_fail(const safe_assert_arg* arg, const A&... a) noexcept {
  safe_assert_terminate<ReportErrno>(arg, safe_assert_cast(a)...);
}

// The symbolic name of an error number, or null.
const char* errnoName(int err) noexcept;

}  // namespace veloxa::detail

#define VELOXA_DETAIL_SAFE_CHECK(errnoFlag, exprText, expr, ...)                          \
  do {                                                                                     \
    if (!(expr)) {                                                                         \
      static const ::veloxa::detail::safe_assert_arg veloxa_detail_safe_assert_arg{        \
          exprText, __FILE__, __LINE__, __func__,                                          \
          ::veloxa::detail::safe_assert_msg_types_of(__VA_ARGS__)};                        \
      ::veloxa::detail::safe_assert_fail<errnoFlag>(                                       \
          &veloxa_detail_safe_assert_arg __VA_OPT__(, ) __VA_ARGS__);                      \
    }                                                                                      \
  } while (false)

// VELOXA_SAFE_CHECK(expr, message pieces...): aborts with the report when expr is false.
#define VELOXA_SAFE_CHECK(expr, ...) VELOXA_DETAIL_SAFE_CHECK(false, #expr, expr, __VA_ARGS__)
// The same, also reporting errno.
#define VELOXA_SAFE_PCHECK(expr, ...) VELOXA_DETAIL_SAFE_CHECK(true, #expr, expr, __VA_ARGS__)
