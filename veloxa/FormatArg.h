/*
 * Carries the settings of one placeholder from parsing to the code that formats the value.
 * Constructing it from an empty text keeps the defaults below, while other text goes through
 * initSlow(). Problems are reported through error() or enforce(), which throw a BadFormatArg that
 * quotes the placeholder. The key is consumed step by step with splitKey() and splitIntKey(),
 * using nextKeyMode to track a pending part.
 */
#pragma once
// One parsed "{...}" placeholder of the format engine.
#include <stdexcept>
#include <string>

#include <veloxa/Conv.h>
#include <veloxa/Range.h>

namespace veloxa {

class BadFormatArg : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct FormatArg {
  enum class Align : std::uint8_t { DEFAULT, LEFT, RIGHT, PAD_AFTER_SIGN, CENTER };
  enum class Sign : std::uint8_t { DEFAULT, PLUS_OR_MINUS, MINUS, SPACE_OR_MINUS };
  enum class Type { INTEGER, FLOAT, OTHER };
  enum class NextKeyMode { NONE, INT, STRING };

  // The markers are negative, so a width, index or precision of zero stays distinct from them.
  static constexpr int kDefaultWidth = -1;
  static constexpr int kDynamicWidth = -2;
  static constexpr int kNoIndex = -1;
  static constexpr int kDefaultPrecision = -1;

  explicit FormatArg(StringPiece sp) : fullArgString(sp) {
    if (!sp.empty()) initSlow();
  }

  template <class... Args>
  [[noreturn]] void error(const Args&... args) const {
    std::string msg = "invalid format argument {";
    msg.append(fullArgString.data(), fullArgString.size());
    msg.append("}: ");
    toAppend(args..., &msg);
    throw BadFormatArg(msg);
  }

  template <class... Args>
  void enforce(bool v, const Args&... args) const {
    // The message is built only on failure, but the caller's arguments are evaluated either way.
    if (!v) error(args...);
  }

  void validate(Type type) const;

  // Splits the first part off the key (before '[' or '.'); the rest stays
  // pending as the next key.
  StringPiece splitKey();
  // Takes the pending key as a non-negative integer.
  int splitIntKey();

  // A pending part counts as well, even when no text remains in key.
  bool keyEmpty() const { return nextKeyMode == NextKeyMode::NONE && key.empty(); }

  StringPiece fullArgString;
  char fill = 0;
  Align align = Align::DEFAULT;
  Sign sign = Sign::DEFAULT;
  bool basePrefix = false;
  bool thousandsSeparator = false;
  bool trailingDot = false;
  int width = kDefaultWidth;
  int widthIndex = kNoIndex;
  int precision = kDefaultPrecision;
  char presentation = 0;
  StringPiece key;
  int nextIntKey = 0;
  StringPiece nextKey;
  NextKeyMode nextKeyMode = NextKeyMode::NONE;

 private:
  void initSlow();
};

}  // namespace veloxa
