/*
 * Pins down the text conversions and string helpers by example: integers, floating point and bool
 * from text, text from numbers, trimming, errno texts, backward search and splitting. The
 * conversion tables run each text through codeOf(), which reports the error code without throwing,
 * and then check the value of the rows that succeed through the throwing to(). messageOf() covers
 * the exact exception wording. The splitter is also compared with a simple loop written in the
 * test.
 */
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/Conv.h>
#include <veloxa/String.h>
#include <veloxa/detail/SplitStringSimd.h>

using veloxa::ConversionCode;
using veloxa::ConversionError;
using veloxa::StringPiece;

namespace {

// Folds a result into one code, so a table can list successes and failures in the same column.
template <class T>
ConversionCode codeOf(const std::string& text) {
  auto r = veloxa::tryTo<T>(text);
  return r.hasValue() ? ConversionCode::SUCCESS : r.error();
}

// The fixed text returned when nothing is thrown makes an unexpected success show up as a message
// mismatch.
template <class T>
std::string messageOf(const std::string& text) {
  try {
    veloxa::to<T>(text);
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "<no error>";
}

struct IntCase {
  const char* text;
  ConversionCode code;
  // Read only for rows whose code is SUCCESS; the 0 in failing rows is a filler. 64 bits hold both
  // the uint32 maximum and the int32 minimum.
  std::int64_t value;
};

// The edges are 4294967295, the largest value that fits, and 4294967296, one more. Leading zeros
// must not count towards overflow, so 14 characters can still succeed, while ten nines fail
// although they have as many digits as the maximum. Unsigned parsing accepts no sign, not even a
// plus.
TEST(Conv, Uint32Table) {
  const IntCase cases[] = {
      {"4294967295", ConversionCode::SUCCESS, 4294967295},
      {"4294967296", ConversionCode::POSITIVE_OVERFLOW, 0},
      {"00004294967295", ConversionCode::SUCCESS, 4294967295},
      {"00000000000000", ConversionCode::SUCCESS, 0},
      {"9999999999", ConversionCode::POSITIVE_OVERFLOW, 0},
      {" 42 ", ConversionCode::SUCCESS, 42},
      {"\t\v\f7\r\n", ConversionCode::SUCCESS, 7},
      {"+42", ConversionCode::NON_DIGIT_CHAR, 0},
      {"-1", ConversionCode::NON_DIGIT_CHAR, 0},
      {"", ConversionCode::EMPTY_INPUT_STRING, 0},
      {"   ", ConversionCode::EMPTY_INPUT_STRING, 0},
      {"12x", ConversionCode::NON_WHITESPACE_AFTER_END, 0},
      {"1234567", ConversionCode::SUCCESS, 1234567},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share the same assertion lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codeOf<std::uint32_t>(c.text), c.code);
    if (c.code == ConversionCode::SUCCESS) {
      EXPECT_EQ(veloxa::to<std::uint32_t>(c.text), c.value);
    }
  }
  // A bad first character quotes the whole text, but a trailing one quotes only what was left
  // after the number: "12x" reports "x". Empty input has nothing to quote, so the message ends
  // without a colon.
  EXPECT_EQ(messageOf<std::uint32_t>("+42"), "Non-digit character found: \"+42\"");
  EXPECT_EQ(messageOf<std::uint32_t>("12x"),
            "Non-whitespace character found after end of conversion: \"x\"");
  EXPECT_EQ(messageOf<std::uint32_t>(""), "Empty input string");
  EXPECT_EQ(messageOf<std::uint32_t>("4294967296"),
            "Overflow during conversion: \"4294967296\"");
}

// Signed parsing tells more failures apart than unsigned: a lone "-" has no digits, "-x" has a bad
// digit after the sign, and "x" has a bad leading character. The range is lopsided, so 2147483648
// overflows while -2147483648 is valid.
TEST(Conv, Int32Table) {
  const IntCase cases[] = {
      {"-2147483648", ConversionCode::SUCCESS, -2147483648LL},
      {"2147483647", ConversionCode::SUCCESS, 2147483647},
      {"+17", ConversionCode::SUCCESS, 17},
      {"-2147483649", ConversionCode::NEGATIVE_OVERFLOW, 0},
      {"-99999999999", ConversionCode::NEGATIVE_OVERFLOW, 0},
      {"2147483648", ConversionCode::POSITIVE_OVERFLOW, 0},
      {"-", ConversionCode::NO_DIGITS, 0},
      {"-x", ConversionCode::NON_DIGIT_CHAR, 0},
      {"x", ConversionCode::INVALID_LEADING_CHAR, 0},
      {"", ConversionCode::EMPTY_INPUT_STRING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codeOf<std::int32_t>(c.text), c.code);
    if (c.code == ConversionCode::SUCCESS) {
      EXPECT_EQ(veloxa::to<std::int32_t>(c.text), c.value);
    }
  }
  EXPECT_EQ(messageOf<std::int32_t>(""), "Empty input string");
  EXPECT_EQ(messageOf<std::int32_t>("x"), "Invalid leading character: \"x\"");
  EXPECT_EQ(messageOf<std::int32_t>("-2147483649"),
            "Negative overflow during conversion: \"-2147483649\"");
}

// The same one-past-the-limit checks for 64 and 16 bits. The 64-bit cases matter because no wider
// standard integer is there to catch the overflow.
TEST(Conv, WideAndNarrowIntegers) {
  EXPECT_EQ(veloxa::to<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(codeOf<std::uint64_t>("18446744073709551616"), ConversionCode::POSITIVE_OVERFLOW);
  EXPECT_EQ(veloxa::to<long long>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(codeOf<long long>("9223372036854775808"), ConversionCode::POSITIVE_OVERFLOW);
  EXPECT_EQ(veloxa::to<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(codeOf<std::uint16_t>("65536"), ConversionCode::POSITIVE_OVERFLOW);
}

// The pointer overload consumes what it parsed: from "  123abc" it skips the blanks, takes 123 and
// leaves "abc". The second call fails on that rest and must leave it untouched, so a caller can
// still report or reparse it.
TEST(Conv, ParserLeavesRangeOnFailureAndAdvancesOnSuccess) {
  StringPiece sp("  123abc");
  auto r = veloxa::detail::str_to_integral<int>(&sp);
  ASSERT_TRUE(r.hasValue());
  EXPECT_EQ(*r, 123);
  EXPECT_EQ(sp, StringPiece("abc"));
  auto bad = veloxa::detail::str_to_integral<int>(&sp);
  EXPECT_EQ(bad.error(), ConversionCode::INVALID_LEADING_CHAR);
  EXPECT_EQ(sp, StringPiece("abc"));
}

// The bad character sits at a different place in inputs of 2, 4, 7 and 8 characters, among them
// the first of eight and the last of two, so a digit check skipped at one position would show.
TEST(Conv, DigitsToRejectsNonDigitsInEveryGroupPosition) {
  for (const char* text : {"12a4", "1a", "123a", "12345x7", "a2345678"}) {
    SCOPED_TRACE(text);
    StringPiece sp(text);
    auto r = veloxa::detail::digits_to<std::uint32_t>(sp.begin(), sp.end());
    EXPECT_EQ(r.error(), ConversionCode::NON_DIGIT_CHAR);
  }
  // An empty range is NO_DIGITS at this level, while the whole-string conversions above report
  // EMPTY_INPUT_STRING.
  StringPiece empty("");
  EXPECT_EQ((veloxa::detail::digits_to<std::uint32_t>(empty.begin(), empty.end()).error()),
            ConversionCode::NO_DIGITS);
}

// Infinity and NaN are matched without regard to case and may carry a minus, but "+inf" is
// refused. Blank input is an error of its own, apart from text that holds no number.
TEST(Conv, DoubleTable) {
  EXPECT_EQ(veloxa::to<double>("1.5e3"), 1500.0);
  EXPECT_EQ(veloxa::to<double>(" -0.25 "), -0.25);
  EXPECT_EQ(veloxa::to<double>(" inf"), INFINITY);
  EXPECT_EQ(veloxa::to<double>("-Infinity"), -INFINITY);
  EXPECT_EQ(veloxa::to<double>("-INF"), -INFINITY);
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(veloxa::to<double>("NaN")));
  EXPECT_EQ(codeOf<double>("+inf"), ConversionCode::STRING_TO_FLOAT_ERROR);
  EXPECT_EQ(codeOf<double>("-"), ConversionCode::STRING_TO_FLOAT_ERROR);
  EXPECT_EQ(codeOf<double>("abc"), ConversionCode::STRING_TO_FLOAT_ERROR);
  EXPECT_EQ(codeOf<double>(""), ConversionCode::EMPTY_INPUT_STRING);
  EXPECT_EQ(codeOf<double>("   "), ConversionCode::EMPTY_INPUT_STRING);
  // An exponent without digits is not part of the number: "1e" parses as 1 and leaves "e", and
  // "1e+" leaves "e+", so both fail for trailing text rather than as bad floats.
  EXPECT_EQ(codeOf<double>("1e"), ConversionCode::NON_WHITESPACE_AFTER_END);
  EXPECT_EQ(messageOf<double>("1e"),
            "Non-whitespace character found after end of conversion: \"e\"");
  EXPECT_EQ(messageOf<double>("1e+"),
            "Non-whitespace character found after end of conversion: \"e+\"");
  EXPECT_EQ(messageOf<double>("abc"),
            "Unable to convert string to floating point value: \"abc\"");
  // Called on a range, the parser succeeds on the same kind of input and leaves the unfinished
  // exponent to the caller.
  StringPiece sp("2.5e");
  auto r = veloxa::detail::str_to_floating<double>(&sp);
  EXPECT_EQ(*r, 2.5);
  EXPECT_EQ(sp, StringPiece("e"));
}

// Words match in either case, and digits may have leading zeros as long as the value is 0 or 1. A
// lone "2" is an invalid value, but "02" and "10" count as overflow, as the error comes after a
// digit was already accepted.
TEST(Conv, BoolTable) {
  struct Case {
    const char* text;
    ConversionCode code;
    bool value;
  };
  const Case cases[] = {
      {"YES", ConversionCode::SUCCESS, true},     {"On", ConversionCode::SUCCESS, true},
      {"1", ConversionCode::SUCCESS, true},       {"0001", ConversionCode::SUCCESS, true},
      {"true", ConversionCode::SUCCESS, true},    {"t", ConversionCode::SUCCESS, true},
      {"y", ConversionCode::SUCCESS, true},       {" 0 ", ConversionCode::SUCCESS, false},
      {"off", ConversionCode::SUCCESS, false},    {"No", ConversionCode::SUCCESS, false},
      {"f", ConversionCode::SUCCESS, false},      {"FALSE", ConversionCode::SUCCESS, false},
      {"02", ConversionCode::BOOL_OVERFLOW, false}, {"10", ConversionCode::BOOL_OVERFLOW, false},
      {"2", ConversionCode::BOOL_INVALID_VALUE, false},
      {"x", ConversionCode::BOOL_INVALID_VALUE, false},
      {"ox", ConversionCode::BOOL_INVALID_VALUE, false},
      {"onx", ConversionCode::NON_WHITESPACE_AFTER_END, false},
      {"fals", ConversionCode::NON_WHITESPACE_AFTER_END, false},
      {"", ConversionCode::EMPTY_INPUT_STRING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codeOf<bool>(c.text), c.code);
    if (c.code == ConversionCode::SUCCESS) {
      EXPECT_EQ(veloxa::to<bool>(c.text), c.value);
    }
  }
  // "fals" is not the full word, so only the "f" is taken as false and "als" remains as trailing
  // text.
  EXPECT_EQ(messageOf<bool>("fals"),
            "Non-whitespace character found after end of conversion: \"als\"");
  EXPECT_EQ(messageOf<bool>("02"),
            "Integer overflow when parsing bool (must be 0 or 1): \"02\"");
}

// The precision-loss text appends its input bare, whereas the parsing errors put it in quotes; a
// single blank shows that the quotes stay even around whitespace.
TEST(Conv, ErrorTextsForUnquotedCodes) {
  auto e = veloxa::makeConversionError(ConversionCode::ARITH_LOSS_OF_PRECISION, "1.5");
  EXPECT_STREQ(e.what(), "Loss of precision during arithmetic conversion: 1.5");
  EXPECT_EQ(e.errorCode(), ConversionCode::ARITH_LOSS_OF_PRECISION);
  auto e2 = veloxa::makeConversionError(ConversionCode::EMPTY_INPUT_STRING, " ");
  EXPECT_STREQ(e2.what(), "Empty input string: \" \"");
}

// value() on a failed result throws an exception that carries the error code. A
// default-constructed Expected has neither value nor error, so it throws the void form, which has
// only a fixed text.
TEST(Conv, ExpectedAccess) {
  auto r = veloxa::tryTo<int>("x");
  try {
    (void)r.value();
    // Reached only if value() did not throw.
    FAIL();
  } catch (const veloxa::BadExpectedAccess<ConversionCode>& e) {
    EXPECT_EQ(e.error(), ConversionCode::INVALID_LEADING_CHAR);
  }
  veloxa::Expected<int, ConversionCode> empty;
  try {
    (void)empty.value();
    FAIL();
  } catch (const veloxa::BadExpectedAccess<void>& e) {
    EXPECT_STREQ(e.what(), "bad expected access");
  }
}

TEST(Conv, ConcatenationAndDecimalWriting) {
  const char* nullText = nullptr;
  // The null pointer adds nothing, so -12 and 34 run straight into the minimum integer. INT64_MIN
  // is the value whose negation does not fit in its own type.
  std::string s = veloxa::to<std::string>("a", std::string("b"), StringPiece("c"), -12, 34u,
                                          nullText, INT64_MIN);
  EXPECT_EQ(s, "abc-1234-9223372036854775808");
  std::string out = "x";
  veloxa::toAppendFit(1, ":", UINT64_MAX, &out);
  EXPECT_EQ(out, "x1:18446744073709551615");
  // Appending keeps what is there: the final 0 lands right behind the digits of UINT64_MAX.
  veloxa::toAppend(0, &out);
  EXPECT_EQ(out, "x1:184467440737095516150");

  for (std::uint64_t v : {0ull, 9ull, 10ull, 99ull, 100ull, 12345ull, 18446744073709551615ull}) {
    // Exactly the 20 digits of UINT64_MAX fit. No terminator is expected, so the string is built
    // from the returned length.
    char buf[20];
    std::size_t n = veloxa::to_ascii_with<10>(buf, v);
    EXPECT_EQ(std::string(buf, n), std::to_string(v));
  }
}

// These helpers strip blank, tab, newline and carriage return, but not vertical tab or form feed,
// which the integer parser does skip. Trimming stops at the first character outside the set, so "a
// \v" keeps its inner blank too.
TEST(StringHelpers, Trims) {
  EXPECT_EQ(veloxa::rtrimWhitespace("a \v"), StringPiece("a \v"));
  EXPECT_EQ(veloxa::rtrimWhitespace("a \t\r\n"), StringPiece("a"));
  EXPECT_EQ(veloxa::ltrimWhitespace("\f \tb "), StringPiece("\f \tb "));
  EXPECT_EQ(veloxa::ltrimWhitespace(" \n\tb "), StringPiece("b "));
  EXPECT_EQ(veloxa::ltrimWhitespace("   "), StringPiece(""));
}

// errno is set to arbitrary values first, so a helper that let a library call change it would be
// caught, for a known code and an unknown one alike.
TEST(StringHelpers, ErrnoStrKeepsErrno) {
  errno = 1234;
  EXPECT_EQ(veloxa::errnoStr(ENOENT), "No such file or directory");
  EXPECT_EQ(errno, 1234);
  errno = 77;
  std::string unknown = veloxa::errnoStr(99999);
  EXPECT_FALSE(unknown.empty());
  EXPECT_EQ(errno, 77);
}

// The search runs backwards within the given length: of the two b's in "abcabc" it finds the one
// at offset 4. Length 0 finds nothing, even though the first byte matches.
TEST(StringHelpers, Memrchr) {
  const char text[] = "abcabc";
  EXPECT_EQ(veloxa::memrchr(text, 'b', 6), text + 4);
  EXPECT_EQ(veloxa::memrchr(text, 'a', 1), text);
  EXPECT_EQ(veloxa::memrchr(text, 'z', 6), nullptr);
  EXPECT_EQ(veloxa::memrchr(text, 'a', 0), nullptr);
  EXPECT_TRUE(StringPiece("hello").startsWith("he"));
  EXPECT_FALSE(StringPiece("he").startsWith("hello"));
  EXPECT_TRUE(StringPiece("hello").endsWith("llo"));
}

// Copies the pieces into strings, so they can be compared with literal lists; the pieces
// themselves point into the input.
std::vector<std::string> split(char sep, StringPiece in) {
  std::vector<StringPiece> pieces;
  veloxa::detail::SimdSplitByCharImpl::dropEmpty(sep, in, pieces);
  std::vector<std::string> out;
  for (auto p : pieces) out.push_back(p.str());
  return out;
}

TEST(StringHelpers, DropEmptySplit) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split(',', ",,a,,b,"), (V{"a", "b"}));
  EXPECT_EQ(split(',', "whole"), (V{"whole"}));
  EXPECT_EQ(split(',', ""), V{});
  EXPECT_EQ(split(',', ",,,"), V{});
  // Every alignment of the input against 16-byte blocks, and pieces that
  // span blocks, against a plain reference split.
  std::string big = "aa,b,,ccccccccccccccccccccc,d,,,eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee,f";
  // Seventeen consecutive offsets reach every position within a 16-byte block, and lengths in
  // steps of 3 let the input end at varying places, inside pieces as well as separators.
  for (std::size_t off = 0; off < 17; ++off) {
    for (std::size_t len = 0; off + len <= big.size(); len += 3) {
      StringPiece in(big.data() + off, len);
      V expected;
      std::string cur;
      for (char c : std::string(in.begin(), in.end())) {
        if (c == ',') {
          if (!cur.empty()) expected.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      // The last piece has no separator behind it, so it is added after the loop.
      if (!cur.empty()) expected.push_back(cur);
      ASSERT_EQ(split(',', in), expected) << off << " " << len;
    }
  }
}

}  // namespace
