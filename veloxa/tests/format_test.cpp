/*
 * Renders format strings through sformat and format and compares the text, or the exception, with
 * a table of expected results. Successful renderings happen while their table is being built,
 * whereas the failing ones are stored as function pointers and called inside a try block, so that
 * a throw can be tied to its row. The remaining tests pin the standard exception types callers can
 * catch and drive the digit grouping helper directly on a buffer. The tests share no state.
 */
#include <veloxa/Format.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace veloxa {
namespace {

// One finished rendering beside its expected text. Since got is filled in when the table is
// initialised, a row whose sformat call throws ends the test before any row is compared.
struct RenderCase {
  const char* name;
  std::string got;
  std::string want;
};

TEST(Format, RendersEveryPresentationAndLayout) {
  const std::string abc = "xyz";
  // Sign, prefix and separators count towards the width: -42 in width 5 gets two zeros between
  // sign and digits, giving -0042, and +42 in width 6 gets three fill characters. Centring puts
  // the odd fill character on the right: width 7 less the 2 characters of "ab" leaves 5, split as
  // 2 before and 3 after. With a dynamic width, the width argument comes before the value when
  // neither has an index, so 5 is the width and "ab" the text.
  const RenderCase cases[] = {
      {"implicit", sformat("{} {}", 1, "a"), "1 a"},
      {"explicit", sformat("{1} {0}", 1, "a"), "a 1"},
      {"escaped braces", sformat("{{}} {}", 7), "{} 7"},
      {"double close", sformat("a}}b"), "a}b"},
      {"zero pad after sign", sformat("{:05d}", -42), "-0042"},
      {"plus hex", sformat("{:+x}", 255), "+ff"},
      {"upper hex prefix", sformat("{:#X}", 255), "0XFF"},
      {"lower hex prefix", sformat("{:#x}", 255u), "0xff"},
      {"octal prefix", sformat("{:#o}", 8), "010"},
      {"binary prefix", sformat("{:#b}", 5), "0b101"},
      {"binary upper prefix", sformat("{:#B}", 5), "0B101"},
      {"thousands", sformat("{:,d}", 1234567), "1,234,567"},
      {"thousands short", sformat("{:,}", 123), "123"},
      {"thousands negative 64", sformat("{:,}", std::int64_t(-1234567890123)),
       "-1,234,567,890,123"},
      {"space sign", sformat("{: d}", 5), " 5"},
      {"minus sign", sformat("{:-d}", 5), "5"},
      {"right text", sformat("{:>6}", "ab"), "    ab"},
      {"left default text", sformat("{:6}|", "ab"), "ab    |"},
      {"centre fill", sformat("{:*^7}", "ab"), "**ab***"},
      {"precision cuts", sformat("{:.1}", "ab"), "a"},
      {"number default right", sformat("{:4}", 7), "   7"},
      {"number left", sformat("{:<4}|", 7), "7   |"},
      {"fill after sign", sformat("{:x=+6d}", 42), "+xxx42"},
      {"char", sformat("{}", 'q'), "q"},
      {"char as number", sformat("{:d}", 'A'), "65"},
      {"int as char", sformat("{:c}", 66), "B"},
      {"string index", sformat("{0[1]}", abc), "y"},
      {"dynamic width implicit", sformat("{:*}|", 5, "ab"), "ab   |"},
      {"dynamic width explicit", sformat("{1:*0}|", 4, 9), "   9|"},
      {"uint64 max", sformat("{}", UINT64_MAX), "18446744073709551615"},
      {"int64 min", sformat("{}", INT64_MIN), "-9223372036854775808"},
      {"wide fill", sformat("{:>300}", "x"), std::string(299, ' ') + "x"},
      {"formatter object", format("{}-{}", "a", 2).str(), "a-2"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each mismatching row by its name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A call that must fail, with its exact message. The render member is a plain function pointer, so
// only lambdas without captures convert to it; that is why the format string is passed in as a
// parameter, while each lambda fixes the number and types of the arguments.
struct ErrorCase {
  const char* fmt;
  std::string (*render)(const char*);
  const char* what;
};

// Messages are compared whole. Errors about a particular argument begin with "invalid format
// argument" and quote the text between the braces, while errors about the brace structure, mixed
// indexes or a negative width begin with "veloxa::format:". In the last row -5 is taken as the
// width and 2 as the value, so the width is what gets rejected.
TEST(Format, ReportsBadArguments) {
  const ErrorCase cases[] = {
      {"{:d}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {:d}: invalid specifier 'd'"},
      {"{:+}", [](const char* f) { return sformat(f, 3u); },
       "invalid format argument {:+}: sign specifications not allowed for unsigned values"},
      {"{", [](const char* f) { return sformat(f, 1); },
       "veloxa::format: '}' at end of format string"},
      {"a}b", [](const char* f) { return sformat(f); },
       "veloxa::format: single '}' in format string"},
      {"{0", [](const char* f) { return sformat(f, 1); }, "veloxa::format: missing ending '}'"},
      {"{} {1}", [](const char* f) { return sformat(f, 1, 2); },
       "veloxa::format: may not have both default and explicit arg indexes"},
      {"{5}", [](const char* f) { return sformat(f, 1, 2, 3); },
       "invalid format argument {5}: argument index out of range, max=3"},
      {"{x}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {x}: argument index must be integer"},
      {"{-1}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {-1}: argument index must be non-negative"},
      {"{:.2d}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:.2d}: precision not allowed on integers"},
      {"{:=5}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {:=5}: '='alignment only allowed on numbers"},
      {"{:+}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {:+}: sign specifier only allowed on numbers"},
      {"{:#}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {:#}: base prefix ('#') specifier only allowed on integers"},
      {"{:,}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {:,}: thousands separator (',') only allowed on integers"},
      {"{:#d}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:#d}: base prefix not allowed with 'd' specifier"},
      {"{:,x}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:,x}: thousands separator (',') not allowed with 'x' specifier"},
      {"{:,n}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:,n}: cannot use ',' with the 'n' specifier"},
      {"{:q}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:q}: invalid specifier 'q'"},
      {"{:<05}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:<05}: alignment specified twice"},
      {"{:dd}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {:dd}: extra characters in format string"},
      {"{0[1]}", [](const char* f) { return sformat(f, 1); },
       "invalid format argument {0[1]}: index not allowed"},
      {"{0x]}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {0x]}: unmatched ']'"},
      {"{0[a]}", [](const char* f) { return sformat(f, "s"); },
       "invalid format argument {0[a]}: integer key required"},
      {"{:*}", [](const char* f) { return sformat(f, "w", "s"); },
       "invalid format argument {:*}: dynamic field width argument must be integral"},
      {"{:*1}", [](const char* f) { return sformat(f, 1, 2); },
       "invalid format argument {:*1}: cannot provide width arg index without value arg index"},
      {"{0:*}", [](const char* f) { return sformat(f, 1, 2); },
       "invalid format argument {0:*}: cannot provide value arg index without width arg index"},
      {"{:*}", [](const char* f) { return sformat(f, -5, 2); }, "veloxa::format: invalid width"},
  };
  for (const auto& c : cases) {
    // Only BadFormatArg is caught, so an exception of an unrelated type leaves the loop and fails
    // the test at once.
    try {
      std::string out = c.render(c.fmt);
      // Reached only when nothing was thrown; printing the output shows what the formatter made of
      // the bad input.
      ADD_FAILURE() << c.fmt << " rendered " << out;
    } catch (const BadFormatArg& ex) {
      EXPECT_EQ(std::string(ex.what()), c.what) << c.fmt;
    }
  }
}

// The first call is also a row of the table above, where it is caught as BadFormatArg; here the
// same error must be catchable as std::invalid_argument. Index 9 into a string of three characters
// is a range error instead.
TEST(Format, BadArgIsInvalidArgumentAndIndexPastEndIsOutOfRange) {
  EXPECT_THROW(sformat("{:d}", "s"), std::invalid_argument);
  EXPECT_THROW(sformat("{0[9]}", "xyz"), std::out_of_range);
  // Width digits that overflow are a conversion error, not a bad argument.
  EXPECT_THROW(sformat("{:99999999999}", 1), ConversionError);
}

// The lengths sit on both sides of a group boundary: three digits stay as they are, four gain one
// comma and seven gain two.
TEST(Format, ThousandsGroupingInPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "1"}, {"123", "123"}, {"1234", "1,234"}, {"123456", "123,456"},
      {"1234567", "1,234,567"}};
  for (const auto& c : cases) {
    // Grouping lengthens the text where it stands, so the buffer needs spare room: 1234567 grows
    // from 7 to 9 characters, well within 32.
    char buf[32] = {};
    std::strcpy(buf, c.first);
    // Points one past the last digit. It is passed by address because the helper moves it to the
    // new end of the text.
    char* end = buf + std::strlen(buf);
    detail::insertThousandsGroupingUnsafe(buf, &end);
    // The string is built from the two pointers, so the check covers the updated end as well as
    // the characters and does not depend on a terminator.
    EXPECT_EQ(std::string(buf, end), c.second);
  }
}

}  // namespace
}  // namespace veloxa
