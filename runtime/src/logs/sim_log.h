#pragma once

#include <openxr/openxr.h>

#include <cstddef>
#include <cstdint>

#include "time/sim_time.h"

namespace tessaly {

// The caller's level of a message.
enum class LogLevel : std::int32_t {
  Verbose = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
};

// Levels travel as cumulative debug-utils severity masks: the bit of the
// level's own severity and those of every lower one.
inline constexpr std::uint64_t kSeverityVerbose = 0x1;
inline constexpr std::uint64_t kSeverityInfo = 0x10;
inline constexpr std::uint64_t kSeverityWarning = 0x100;
inline constexpr std::uint64_t kSeverityError = 0x1000;
inline constexpr std::uint64_t kMessageTypeGeneral = 0x1;

inline constexpr std::size_t kLogMessageBufferSize = 512;
inline constexpr std::size_t kLogLineBufferSize = 768;
inline constexpr std::size_t kLogMessageIdBufferSize = 128;

// The cumulative severity mask of a level; 0 for a value outside the enumeration.
constexpr std::uint64_t severityMask(LogLevel level) {
  switch (level) {
    case LogLevel::Verbose:
      return 0x1;
    case LogLevel::Info:
      return 0x11;
    case LogLevel::Warning:
      return 0x111;
    case LogLevel::Error:
      return 0x1111;
  }
  return 0;
}

// The logging call of the whole runtime: formats into 512 bytes and hands the
// text to every sink that exists (console and log file, the in-memory list,
// telemetry for warnings and errors, the debug-utils messengers). Never creates
// a service.
void HandleLog(LogLevel level, const char* file, std::int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Between the two, the lines the calling thread logs reach the debug-utils
// messengers only once the last such stretch of the thread has ended (the
// other sinks get them at once): for code that must not call back into the
// application, such as the desktop window's stretches in the driver, which a
// fork of the application's waits for (the application may fork while
// holding what its messenger takes). Stretches nest; the outermost end hands
// the lines on, in order.
void deferMessengerCalls();
void deliverDeferredMessengerCalls();

// The fan-out behind HandleLog.
XrResult logMessage(std::uint64_t messageSeverity, std::uint64_t messageTypes, const char* message, const char* file,
                    std::int32_t line);

// Writes one log line into `buffer` (never more than `size` bytes, always
// terminated): "[Tessaly]", "[%012.6f]" seconds since start, "[E|W|I|V]",
// "[file:line] " and the text. Returns the length the whole line would have had.
std::int32_t combineMessage(XrTimeImpl time, std::uint64_t messageSeverity, const char* message, const char* file,
                            std::int32_t line, char* buffer, std::size_t size, bool withProductTag, bool withTime,
                            bool withNewline);

}  // namespace tessaly

// Logs with the caller's file and line: SIM_LOG(Error, "%s should not be nullptr", "info").
#define SIM_LOG(level, ...) ::tessaly::HandleLog(::tessaly::LogLevel::level, __FILE__, __LINE__, __VA_ARGS__)
