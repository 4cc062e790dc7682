/*
 * Converts text to a LogLevel in stages: lower the case, strip an optional LogLevel wrapper, then
 * try exact names, numbered names and finally a plain number. The first rule that applies decides,
 * so the order of the stages matters.
 */
#include <veloxa/logging/LogLevel.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include <veloxa/Conv.h>

namespace veloxa {

namespace {

struct FixedName {
  const char* name;
  std::uint32_t value;
};

constexpr FixedName kFixedNames[] = {
    {"uninitialized", 0},      {"none", 1},           {"debug", 1000},
    {"dbg", 1000},             {"info", 2000},        {"warn", 3000},
    {"warning", 3000},         {"error", 4000},       {"err", 4000},
    {"critical", 5000},        {"dfatal", 0x7ffffffe}, {"fatal", 0x7fffffff},
    {"max", 0x7fffffff},       {"max_level", 0x7fffffff},
};

struct NumberedFamily {
  std::uint32_t lowest;
  std::uint32_t highest;
  const char* prefix;
};

constexpr NumberedFamily kNumberedFamilies[] = {
    {1000, 1999, "dbg"},
    {2000, 2999, "info"},
};

}  // namespace

LogLevel stringToLogLevel(StringPiece name) {
  std::string lowered(name.data(), name.size());
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  StringPiece text(lowered);
  if (text.size() > 9 && text.startsWith("loglevel::")) {
    text.advance(10);
  } else if (text.size() >= 9 && text.startsWith("loglevel(") && text.endsWith(")")) {
    text = StringPiece(text.begin() + 9, text.end() - 1);
  }

  // Exact names go first, because "info" and "dbg" also start with a family prefix and would reach
  // the loop below with no digits left.
  for (const auto& fixed : kFixedNames) {
    if (text == StringPiece(fixed.name)) return static_cast<LogLevel>(fixed.value);
  }

  for (const auto& family : kNumberedFamilies) {
    StringPiece prefix(family.prefix);
    if (!text.startsWith(prefix)) continue;
    auto number = tryTo<std::int32_t>(StringPiece(text.begin() + prefix.size(), text.end()));
    if (!number.hasValue() || *number < 0 ||
        std::uint32_t(*number) > family.highest - family.lowest) {
      throw std::range_error(std::string("invalid ") + family.prefix +
                             " logger level: " + name.str());
    }
    // Counting runs downward from the top, so a higher number is less severe: dbg0 is 1999, dbg3
    // is 1996 and dbg999 is 1000, while dbg1000 exceeds the span of 999 and throws.
    return static_cast<LogLevel>(family.highest - std::uint32_t(*number));
  }

  try {
    return static_cast<LogLevel>(to<std::uint32_t>(text));
  } catch (const std::exception&) {
    throw std::range_error("invalid logger level: " + name.str());
  }
}

}  // namespace veloxa
