/*
 * Pins down the edge cases of the string helpers, each test comparing results with literal values.
 */
#include <gtest/gtest.h>

#include "utils/sim_string_utils.h"

namespace tessaly::utils {
namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtils, Join) {
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "b", "c"}, ","), "a,b,c");
  EXPECT_EQ(join({"a", "b", "c"}, ""), "abc");
}

TEST(StringUtils, Trim) {
  std::string spaces = " \t \t";
  EXPECT_EQ(trim(spaces), "");
  std::string lines = "\nin side\n";
  EXPECT_EQ(trim(lines), "in side");
  std::string left = "  x  ";
  EXPECT_EQ(ltrim(left), "x  ");
  std::string right = "  x  ";
  EXPECT_EQ(rtrim(right), "  x");
  // The two bytes of this UTF-8 letter are above 0x7f and must not be taken for white space.
  std::string high = "\xc3\xa9 ";
  EXPECT_EQ(trim(high), "\xc3\xa9");
}

TEST(StringUtils, Split) {
  // Matches do not overlap, and each one adds a piece: in "aaa" the separator "aa" matches at 0,
  // leaving an empty piece and "a".
  struct Case {
    std::string text;
    std::string separator;
    Pieces pieces;
  } cases[] = {
      {"a,b", ",", {"a", "b"}},   {"a,,b", ",", {"a", "", "b"}}, {",a", ",", {"", "a"}},
      {"a,", ",", {"a", ""}},     {"", ",", {""}},              {"aXYbXY", "XY", {"a", "b", ""}},
      {"aaa", "aa", {"", "a"}},   {"tip one\ntip two", "\n", {"tip one", "tip two"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, c.separator), c.pieces) << c.text;
  }
}

TEST(StringUtils, EndsWith) {
  EXPECT_FALSE(ends_with("", ""));
  EXPECT_TRUE(ends_with("abc", ""));
  EXPECT_TRUE(ends_with("abc", "bc"));
  EXPECT_FALSE(ends_with("abc", "ac"));
  // A suffix longer than the text is no match.
  EXPECT_FALSE(ends_with("abc", "xabc"));
  EXPECT_TRUE(ends_with("capture.ktq", ".ktq"));
}

}  // namespace
}  // namespace tessaly::utils
