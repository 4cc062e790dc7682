/*
 * Builds the error texts and digit tables, parses double and bool, and writes decimal digits. Both
 * parsers move the start of the caller's range past what they used and leave the rest for the
 * caller to judge; on an error the range stays as it was. Decimal output finds the length first,
 * then fills the buffer from the right, two digits at a time.
 */
#include <veloxa/Conv.h>

#include <cmath>
#include <limits>

#include <double-conversion/double-conversion.h>

#include <veloxa/lang/SafeAssert.h>

namespace veloxa {

namespace {

struct CodeInfo {
  const char* message;
  bool quoteInput;
};

// Indexed by the numeric value of ConversionCode, so the rows must keep the order of the enum; the
// assertion below checks only their number.
constexpr CodeInfo kCodeInfo[] = {
    {"Success", true},
    {"Empty input string", true},
    {"No digits found in input string", true},
    {"Integer overflow when parsing bool (must be 0 or 1)", true},
    {"Invalid value for bool", true},
    {"Non-digit character found", true},
    {"Invalid leading character", true},
    {"Overflow during conversion", true},
    {"Negative overflow during conversion", true},
    {"Unable to convert string to floating point value", true},
    {"Non-whitespace character found after end of conversion", true},
    {"Overflow during arithmetic conversion", false},
    {"Negative overflow during arithmetic conversion", false},
    {"Loss of precision during arithmetic conversion", false},
};
static_assert(std::size(kCodeInfo) == std::size_t(ConversionCode::NUM_ERROR_CODES));

constexpr detail::DigitTables makeDigitTables() {
  detail::DigitTables t{};
  for (int c = 0; c < 256; ++c) {
    bool digit = c >= '0' && c <= '9';
    int d = c - '0';
    // For example, "12x4" sums to 1000 + 200 + 10000 + 4 = 11204, above the 9999 that four digits
    // can reach.
    t.w1000[c] = digit ? std::uint16_t(d * 1000) : 10000;
    t.w100[c] = digit ? std::uint16_t(d * 100) : 10000;
    t.w10[c] = digit ? std::uint16_t(d * 10) : 10000;
    t.w1[c] = digit ? std::uint16_t(d) : 10000;
  }
  return t;
}

// Tests a prefix, not the whole text: "nano" matches "nan". The word must be in lower case, as
// only the text is folded.
bool lowerEquals(const char* b, const char* e, const char* word) {
  std::size_t n = std::strlen(word);
  if (std::size_t(e - b) < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = b[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

namespace detail {
// Constant-initialized, so parsers that run during the start-up of other static objects already
// find it filled.
const DigitTables kDigitTables = makeDigitTables();
}  // namespace detail

const char* conversionMessage(ConversionCode code) {
  auto i = std::size_t(code);
  return i < std::size(kCodeInfo) ? kCodeInfo[i].message : "";
}

ConversionError makeConversionError(ConversionCode code, StringPiece input) {
  auto i = std::size_t(code);
  VELOXA_SAFE_CHECK(i < std::size(kCodeInfo), "code=", std::uint64_t(i));
  const CodeInfo& info = kCodeInfo[i];
  // Text of nothing but spaces can carry this code too; it is not empty, so it goes on to be
  // quoted in the message.
  if (code == ConversionCode::EMPTY_INPUT_STRING && input.empty())
    return ConversionError(info.message, code);
  std::string text(info.message);
  text += ": ";
  if (info.quoteInput) text += '"';
  text.append(input.data(), input.size());
  if (info.quoteInput) text += '"';
  return ConversionError(text, code);
}

namespace detail {

template <>
Expected<double, ConversionCode> str_to_floating<double>(StringPiece* src) noexcept {
  using double_conversion::StringToDoubleConverter;
  // Text that is no number comes back as NaN, which leads to the branch below. No symbols for
  // infinity or NaN are given, so those words end up there too.
  static const StringToDoubleConverter conv(
      StringToDoubleConverter::ALLOW_TRAILING_JUNK | StringToDoubleConverter::ALLOW_LEADING_SPACES,
      0.0, std::numeric_limits<double>::quiet_NaN(), nullptr, nullptr);
  const char* b = src->begin();
  const char* e = src->end();
  if (b == e) return makeUnexpected(ConversionCode::EMPTY_INPUT_STRING);

  int used = 0;
  double result = conv.StringToDouble(b, int(e - b), &used);

  if (std::isnan(result)) {
    // Not a number for the converter: accept the special words by hand.
    const char* p = skipParseSpace(b, e);
    if (p == e) return makeUnexpected(ConversionCode::EMPTY_INPUT_STRING);
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
      if (p == e) return makeUnexpected(ConversionCode::STRING_TO_FLOAT_ERROR);
    }
    if (lowerEquals(p, e, "nan")) {
      result = negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
      p += 3;
    } else if (lowerEquals(p, e, "inf")) {
      result = negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
      // Eight letters when the word is spelled out; "infinite" uses only "inf" and leaves "inite".
      p += lowerEquals(p, e, "infinity") ? 8 : 3;
    } else {
      return makeUnexpected(ConversionCode::STRING_TO_FLOAT_ERROR);
    }
    src->assign(p, e);
    return result;
  }

  // For text of only spaces the converter returns its empty value 0.0 and counts the spaces as
  // used, so a zero result that ends in a space means there was no number.
  if (used == 0 || (result == 0.0 && isParseSpace(b[used - 1])))
    return makeUnexpected(ConversionCode::EMPTY_INPUT_STRING);
  // An exponent marker without digits is not consumed.
  if (used > 1 && (b[used - 1] == '+' || b[used - 1] == '-')) --used;
  // If "1e+" was counted as 3 characters, the sign goes first and then the e, which leaves used at
  // 1.
  if (used > 1 && (b[used - 1] == 'e' || b[used - 1] == 'E')) --used;
  src->assign(b + used, e);
  return result;
}

Expected<bool, ConversionCode> str_to_bool(StringPiece* src) noexcept {
  const char* b = skipParseSpace(src->begin(), src->end());
  const char* e = src->end();
  if (b == e) return makeUnexpected(ConversionCode::EMPTY_INPUT_STRING);
  bool result;
  switch (*b) {
    case '0':
    case '1': {
      result = false;
      for (; b != e && isDigit(*b); ++b) {
        // Leading zeros are accepted, but no digit may follow a 1: "001" is true, while "10" and
        // "02" overflow.
        if (result || *b > '1') return makeUnexpected(ConversionCode::BOOL_OVERFLOW);
        result = *b == '1';
      }
      break;
    }
    case 'y':
    case 'Y':
      result = true;
      // The full word is tried first; "ye" uses only the y and leaves "e" to the caller.
      b += lowerEquals(b, e, "yes") ? 3 : 1;
      break;
    case 't':
    case 'T':
      result = true;
      b += lowerEquals(b, e, "true") ? 4 : 1;
      break;
    case 'o':
    case 'O':
      // There is no one-letter form here, since an o could begin either word.
      if (lowerEquals(b, e, "on")) {
        result = true;
        b += 2;
      } else if (lowerEquals(b, e, "off")) {
        result = false;
        b += 3;
      } else {
        return makeUnexpected(ConversionCode::BOOL_INVALID_VALUE);
      }
      break;
    case 'n':
    case 'N':
      result = false;
      b += lowerEquals(b, e, "no") ? 2 : 1;
      break;
    case 'f':
    case 'F':
      result = false;
      b += lowerEquals(b, e, "false") ? 5 : 1;
      break;
    default:
      return makeUnexpected(ConversionCode::BOOL_INVALID_VALUE);
  }
  src->assign(b, e);
  return result;
}

}  // namespace detail

namespace {
// 10^0 to 10^19, the largest power of ten that fits in 64 bits.
constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

struct DigitPairs {
  char pairs[200];
};
constexpr DigitPairs makePairs() {
  DigitPairs p{};
  for (int i = 0; i < 100; ++i) {
    // The pair for i starts at 2 * i, so 42 is stored as '4' and '2' at 84 and 85.
    p.pairs[2 * i] = char('0' + i / 10);
    p.pairs[2 * i + 1] = char('0' + i % 10);
  }
  return p;
}
constexpr DigitPairs kPairs = makePairs();
}  // namespace

std::size_t to_ascii_size_decimal(std::uint64_t v) noexcept {
  // Starts at 1 so that 0 has one digit. The bound of 20 keeps the index inside kPow10 and is the
  // length of the largest 64-bit value.
  std::size_t n = 1;
  while (n < 20 && v >= kPow10[n]) ++n;
  return n;
}

template <>
std::size_t to_ascii_with<10>(char (&out)[20], std::uint64_t v) noexcept {
  std::size_t size = to_ascii_size_decimal(v);
  // For 12345 the size is 5: 45 goes to position 3, 23 to position 1, and the 1 left in v to
  // position 0. No terminator is written, so callers need the returned size.
  std::size_t pos = size;
  while (pos >= 2) {
    auto pair = std::size_t(v % 100) * 2;
    v /= 100;
    pos -= 2;
    out[pos] = kPairs.pairs[pair];
    out[pos + 1] = kPairs.pairs[pair + 1];
  }
  if (pos == 1) out[0] = char('0' + v);
  return size;
}

}  // namespace veloxa
