#pragma once
// Exact, allocation-free text-to-number parsers and the whole-text
// conversions built on them, plus concatenation of mixed values.
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <veloxa/Expected.h>
#include <veloxa/Range.h>

namespace veloxa {

enum class ConversionCode : std::uint8_t {
  SUCCESS,
  EMPTY_INPUT_STRING,
  NO_DIGITS,
  BOOL_OVERFLOW,
  BOOL_INVALID_VALUE,
  NON_DIGIT_CHAR,
  INVALID_LEADING_CHAR,
  POSITIVE_OVERFLOW,
  NEGATIVE_OVERFLOW,
  STRING_TO_FLOAT_ERROR,
  NON_WHITESPACE_AFTER_END,
  ARITH_POSITIVE_OVERFLOW,
  ARITH_NEGATIVE_OVERFLOW,
  ARITH_LOSS_OF_PRECISION,
  NUM_ERROR_CODES,
};

class ConversionErrorBase : public std::range_error {
 public:
  using std::range_error::range_error;
};

class ConversionError : public ConversionErrorBase {
 public:
  ConversionError(const std::string& str, ConversionCode code)
      : ConversionErrorBase(str), code_(code) {}
  ConversionCode errorCode() const { return code_; }

 private:
  ConversionCode code_;
};

// The fixed message of a code (codes above the last one have none).
const char* conversionMessage(ConversionCode code);

ConversionError makeConversionError(ConversionCode code, StringPiece input);

namespace detail {

// Parse-set whitespace: space and the bytes 9 to 13.
inline bool isParseSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline const char* skipParseSpace(const char* b, const char* e) {
  while (b != e && isParseSpace(*b)) ++b;
  return b;
}

// The end of the run of digits starting at b, eight bytes per step.
inline const char* endOfDigits(const char* b, const char* e) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr std::uint64_t kThrees = 0x3030303030303030ull;
  constexpr std::uint64_t kSixes = 0x0606060606060606ull;
  while (e - b >= 8) {
    std::uint64_t w;
    std::memcpy(&w, b, 8);
    // A byte is a digit when its high nibble is 3 both before and after
    // adding 6; any other byte leaves a non-zero high nibble here. A carry
    // out of a non-digit byte only disturbs bytes after it.
    std::uint64_t bad = ((w & kHigh) ^ kThrees) | (((w + kSixes) & kHigh) ^ kThrees);
    if (bad != 0) return b + (__builtin_ctzll(bad) >> 3);
    b += 8;
  }
  while (b != e && isDigit(*b)) ++b;
  return b;
}

// Digit weights for four-digit groups; any non-digit maps to 10000 so one
// comparison of a group's sum against 9999 finds it.
struct DigitTables {
  std::uint16_t w1000[256], w100[256], w10[256], w1[256];
};
extern const DigitTables kDigitTables;

template <class T>
struct MaxDecimal;
template <>
struct MaxDecimal<std::uint8_t> { static constexpr const char* text = "255"; };
template <>
struct MaxDecimal<std::uint16_t> { static constexpr const char* text = "65535"; };
template <>
struct MaxDecimal<std::uint32_t> { static constexpr const char* text = "4294967295"; };
template <>
struct MaxDecimal<unsigned long> { static constexpr const char* text = "18446744073709551615"; };
template <>
struct MaxDecimal<unsigned long long> { static constexpr const char* text = "18446744073709551615"; };

// Converts [b, e), which must hold digits only, to the unsigned type T.
template <class T>
[[gnu::always_inline]] inline Expected<T, ConversionCode> digits_to(const char* b, const char* e) noexcept {
  static_assert(std::is_unsigned_v<T>);
  constexpr std::size_t D = std::numeric_limits<T>::digits10 + 1;
  std::size_t size = std::size_t(e - b);
  if (size == 0) return makeUnexpected(ConversionCode::NO_DIGITS);
  if (size >= D) {
    while (b != e && *b == '0') ++b;
    if (b == e) return T(0);
    size = std::size_t(e - b);
    if (size > D || (size == D && std::memcmp(b, MaxDecimal<T>::text, D) > 0))
      return makeUnexpected(ConversionCode::POSITIVE_OVERFLOW);
  }
  const auto& t = kDigitTables;
  std::uint64_t value = 0;
  for (; e - b >= 4; b += 4) {
    std::uint32_t r = std::uint32_t(t.w1000[std::uint8_t(b[0])]) + t.w100[std::uint8_t(b[1])] +
                      t.w10[std::uint8_t(b[2])] + t.w1[std::uint8_t(b[3])];
    if (r > 9999) return makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
    value = value * 10000 + r;
  }
  switch (e - b) {
    case 3: {
      std::uint32_t r = std::uint32_t(t.w100[std::uint8_t(b[0])]) + t.w10[std::uint8_t(b[1])] +
                        t.w1[std::uint8_t(b[2])];
      if (r > 999) return makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
      value = value * 1000 + r;
      break;
    }
    case 2: {
      std::uint32_t r = std::uint32_t(t.w10[std::uint8_t(b[0])]) + t.w1[std::uint8_t(b[1])];
      if (r > 99) return makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
      value = value * 100 + r;
      break;
    }
    case 1: {
      std::uint32_t r = t.w1[std::uint8_t(b[0])];
      if (r > 9) return makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
      value = value * 10 + r;
      break;
    }
    default:
      break;
  }
  return T(value);
}

// The parse of [b, e) with the end of what it used in `used`; the range
// travels in registers, not through memory.
template <class T>
[[gnu::always_inline]] inline Expected<T, ConversionCode> str_to_integral_impl(const char* b, const char* e,
                                                        const char*& used) noexcept {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using U = std::make_unsigned_t<T>;
  if (b == e) return makeUnexpected(ConversionCode::EMPTY_INPUT_STRING);
  b = skipParseSpace(b, e);
  if (b == e) return makeUnexpected(ConversionCode::EMPTY_INPUT_STRING);
  [[maybe_unused]] bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    if (*b == '-' || *b == '+') {
      negative = *b == '-';
      ++b;
      if (b == e) return makeUnexpected(ConversionCode::NO_DIGITS);
      if (!isDigit(*b)) return makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
    } else if (!isDigit(*b)) {
      return makeUnexpected(ConversionCode::INVALID_LEADING_CHAR);
    }
  } else {
    if (!isDigit(*b)) return makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
  }
  // Usually the whole rest is digits and too short to overflow: convert it
  // in one pass, and look for the end of the digit run only when that fails.
  constexpr std::size_t D = std::numeric_limits<U>::digits10 + 1;
  const char* m = e;
  Expected<U, ConversionCode> r = makeUnexpected(ConversionCode::NON_DIGIT_CHAR);
  if (std::size_t(e - b) < D) r = digits_to<U>(b, e);
  if (!r.hasValue()) {
    m = endOfDigits(b, e);
    r = digits_to<U>(b, m);
  }
  if (!r.hasValue()) {
    if constexpr (std::is_signed_v<T>) {
      if (negative && r.error() == ConversionCode::POSITIVE_OVERFLOW)
        return makeUnexpected(ConversionCode::NEGATIVE_OVERFLOW);
    }
    return makeUnexpected(r.error());
  }
  U magnitude = *r;
  T result;
  if constexpr (std::is_signed_v<T>) {
    constexpr U limit = U(std::numeric_limits<T>::max());
    if (negative) {
      if (magnitude > limit + 1) return makeUnexpected(ConversionCode::NEGATIVE_OVERFLOW);
      result = T(U(0) - magnitude);
    } else {
      if (magnitude > limit) return makeUnexpected(ConversionCode::POSITIVE_OVERFLOW);
      result = T(magnitude);
    }
  } else {
    result = magnitude;
  }
  used = m;
  return result;
}

template <class T>
Expected<T, ConversionCode> str_to_integral(StringPiece* src) noexcept {
  const char* used;
  auto r = str_to_integral_impl<T>(src->begin(), src->end(), used);
  if (r.hasValue()) src->assign(used, src->end());
  return r;
}

template <class T>
Expected<T, ConversionCode> str_to_floating(StringPiece* src) noexcept;
template <>
Expected<double, ConversionCode> str_to_floating<double>(StringPiece* src) noexcept;

Expected<bool, ConversionCode> str_to_bool(StringPiece* src) noexcept;

template <class T>
Expected<T, ConversionCode> parseTo(StringPiece* src) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return str_to_bool(src);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(std::is_same_v<T, double>, "only double is parsed");
    return str_to_floating<double>(src);
  } else {
    return str_to_integral<T>(src);
  }
}

template <class T>
inline Expected<T, ConversionCode> parseImpl(const char* b, const char* e,
                                             const char*& used) noexcept {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return str_to_integral_impl<T>(b, e, used);
  } else {
    StringPiece sp(b, e);
    auto r = parseTo<T>(&sp);
    used = sp.begin();
    return r;
  }
}

// Parses [b, e) whole. On a trailing error, restBegin is where the
// unparsed rest starts.
template <class T>
inline Expected<T, ConversionCode> parseWhole(const char* b, const char* e,
                                              const char*& restBegin) noexcept {
  const char* used = b;
  auto r = parseImpl<T>(b, e, used);
  if (!r.hasValue()) return r;
  if (skipParseSpace(used, e) != e) {
    restBegin = used;
    return makeUnexpected(ConversionCode::NON_WHITESPACE_AFTER_END);
  }
  return r;
}

}  // namespace detail

template <class Tgt>
std::enable_if_t<std::is_arithmetic_v<Tgt>, Expected<Tgt, ConversionCode>> tryTo(
    StringPiece src) noexcept {
  const char* rest;
  return detail::parseWhole<Tgt>(src.begin(), src.end(), rest);
}

template <class Tgt>
std::enable_if_t<std::is_arithmetic_v<Tgt>, Tgt> to(StringPiece src) {
  const char* rest = nullptr;
  auto r = detail::parseWhole<Tgt>(src.begin(), src.end(), rest);
  if (r.hasValue()) return *r;
  if (r.error() == ConversionCode::NON_WHITESPACE_AFTER_END)
    throw makeConversionError(r.error(), StringPiece(rest, src.end()));
  throw makeConversionError(r.error(), src);
}

// Writes v in decimal at the start of out; answers the digit count (1 to 20).
template <unsigned Base>
std::size_t to_ascii_with(char (&out)[20], std::uint64_t v) noexcept;
template <>
std::size_t to_ascii_with<10>(char (&out)[20], std::uint64_t v) noexcept;

std::size_t to_ascii_size_decimal(std::uint64_t v) noexcept;

// Concatenation -----------------------------------------------------------

namespace detail {

inline std::size_t estimateSpaceNeeded(const char* s) { return s ? std::strlen(s) : 0; }
inline std::size_t estimateSpaceNeeded(const std::string& s) { return s.size(); }
inline std::size_t estimateSpaceNeeded(StringPiece s) { return s.size(); }
inline std::size_t estimateSpaceNeeded(char) { return 1; }
template <class T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>,
                 std::size_t>
estimateSpaceNeeded(T v) {
  if constexpr (std::is_signed_v<T>) {
    std::uint64_t m = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    return to_ascii_size_decimal(m) + (v < 0 ? 1 : 0);
  } else {
    return to_ascii_size_decimal(v);
  }
}

}  // namespace detail

inline void toAppend(const char* s, std::string* out) {
  if (s) out->append(s);
}
inline void toAppend(const std::string& s, std::string* out) { out->append(s); }
inline void toAppend(StringPiece s, std::string* out) { out->append(s.data(), s.size()); }
inline void toAppend(char c, std::string* out) { out->push_back(c); }
template <class T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>>
toAppend(T v, std::string* out) {
  char buf[20];
  std::uint64_t m;
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      out->push_back('-');
      m = std::uint64_t(0) - std::uint64_t(v);
    } else {
      m = std::uint64_t(v);
    }
  } else {
    m = v;
  }
  out->append(buf, to_ascii_with<10>(buf, m));
}

namespace detail {
template <class... Ts>
void appendAll(std::string* out, const Ts&... vs) {
  std::size_t total = out->size();
  ((total += estimateSpaceNeeded(vs)), ...);
  out->reserve(total);
  (toAppend(vs, out), ...);
}

// Splits (values..., std::string* out) and calls f(out, values...).
template <class F, class... Ts>
void withLastAsOutput(F&& f, const Ts&... vs) {
  auto tup = std::forward_as_tuple(vs...);
  constexpr std::size_t N = sizeof...(Ts);
  std::string* out = std::get<N - 1>(tup);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    f(out, std::get<I>(tup)...);
  }(std::make_index_sequence<N - 1>{});
}
}  // namespace detail

// toAppend(v1, v2, ..., &out): appends each value in order.
template <class T, class U, class V, class... Ts>
void toAppend(const T& v, const U& w, const V& x, const Ts&... vs) {
  detail::withLastAsOutput(
      [](std::string* out, const auto&... xs) { (toAppend(xs, out), ...); }, v, w, x, vs...);
}

// toAppendFit(v1, v2, ..., &out): the same after reserving the estimated total once.
template <class... Ts>
void toAppendFit(const Ts&... vs) {
  detail::withLastAsOutput(
      [](std::string* out, const auto&... xs) { detail::appendAll(out, xs...); }, vs...);
}

template <class Tgt, class... Ts>
std::enable_if_t<std::is_same_v<Tgt, std::string>, std::string> to(const Ts&... vs) {
  std::string out;
  detail::appendAll(&out, vs...);
  return out;
}

}  // namespace veloxa
