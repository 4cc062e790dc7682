#pragma once
// The "{}" format engine: format("{} is {:>5}", name, 42).str().
// Arguments are characters, 32- and 64-bit integers and text; text
// arguments are referenced, not copied, so a Formatter must not outlive them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <veloxa/FormatArg.h>
#include <veloxa/Range.h>

namespace veloxa {

namespace detail {

struct FormatValue {
  enum class Kind : std::uint8_t { CHAR, INT32, UINT32, INT64, UINT64, TEXT };
  Kind kind;
  union {
    char c;
    std::int64_t i;
    std::uint64_t u;
    struct {
      const char* data;
      std::size_t size;
    } text;
  };
};

template <class T>
FormatValue makeFormatValue(const T& v) {
  using D = std::decay_t<T>;
  FormatValue fv;
  if constexpr (std::is_same_v<D, char>) {
    fv.kind = FormatValue::Kind::CHAR;
    fv.c = v;
  } else if constexpr (std::is_same_v<D, bool>) {
    static_assert(!std::is_same_v<D, bool>, "the format engine takes no booleans");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    fv.kind = sizeof(D) <= 4 ? FormatValue::Kind::INT32 : FormatValue::Kind::INT64;
    fv.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    fv.kind = sizeof(D) <= 4 ? FormatValue::Kind::UINT32 : FormatValue::Kind::UINT64;
    fv.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    return makeFormatValue(static_cast<std::underlying_type_t<D>>(v));
  } else {
    std::string_view sv(v);
    fv.kind = FormatValue::Kind::TEXT;
    fv.text.data = sv.data();
    fv.text.size = sv.size();
  }
  return fv;
}

void formatTo(std::string& out, StringPiece fmt, const FormatValue* args, std::size_t count);

// Inserts ',' between groups of three digits counted from the right, in
// place; *end moves. The buffer must have room.
void insertThousandsGroupingUnsafe(char* start, char** end);

}  // namespace detail

template <class... Args>
class Formatter {
 public:
  explicit Formatter(StringPiece fmt, const Args&... args)
      : fmt_(fmt), values_{{detail::makeFormatValue(args)...}} {}

  void appendTo(std::string& out) const {
    detail::formatTo(out, fmt_, values_.data(), values_.size());
  }
  std::string str() const {
    std::string out;
    appendTo(out);
    return out;
  }

 private:
  StringPiece fmt_;
  std::array<detail::FormatValue, sizeof...(Args)> values_;
};

template <class... Args>
Formatter<Args...> format(StringPiece fmt, const Args&... args) {
  return Formatter<Args...>(fmt, args...);
}

template <class... Args>
std::string sformat(StringPiece fmt, const Args&... args) {
  std::string out;
  std::array<detail::FormatValue, sizeof...(Args)> values{{detail::makeFormatValue(args)...}};
  detail::formatTo(out, fmt, values.data(), values.size());
  return out;
}

}  // namespace veloxa
