#pragma once
// Severity of a log message: a larger value is more severe. A category or
// handler passes a message whose level is at least its own.
#include <cstdint>

#include <veloxa/Range.h>

namespace veloxa {

enum class LogLevel : std::uint32_t {
  UNINITIALIZED = 0,
  NONE = 1,
  MIN_LEVEL = 1,
  DBG = 1000,
  DBG0 = 1999,
  DBG9 = 1990,
  INFO = 2000,
  INFO0 = 2999,
  WARN = 3000,
  WARNING = 3000,
  ERR = 4000,
  CRITICAL = 5000,
  DFATAL = 0x7ffffffe,
  FATAL = 0x7fffffff,
  MAX_LEVEL = 0x7fffffff,
};

constexpr std::uint32_t toUnderlying(LogLevel level) { return static_cast<std::uint32_t>(level); }

constexpr bool isLogLevelFatal(LogLevel level) { return level >= LogLevel::FATAL; }

// Parses a level name ("warn", "LogLevel::ERR", "dbg3", "1234", ...).
// Throws std::range_error on a name that matches no rule.
LogLevel stringToLogLevel(StringPiece name);

}  // namespace veloxa
