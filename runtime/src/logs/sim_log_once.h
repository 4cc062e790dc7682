#pragma once

// A message that could repeat every frame, logged once per process (each use
// of the macro has its own flag), followed the first time by the info line
// that says repeats are not logged.

#include <atomic>
#include <cstdint>

#include "logs/sim_log.h"

#define SIM_LOG_ONCE(level, ...)                                                              \
  do {                                                                                        \
    static std::atomic<bool> simLoggedOnce{false};                                            \
    if (!simLoggedOnce.exchange(true)) {                                                      \
      SIM_LOG(level, __VA_ARGS__);                                                            \
      SIM_LOG(Info, "The above trace will only be logged once. Repeats will not be logged");  \
    }                                                                                         \
  } while (false)

namespace tessaly {

// Logs the formatted message the first time its text comes in the process,
// followed by the info line that says repeats are not logged; the same text
// again is not logged. For refusals an application may repeat every frame:
// each distinct refusal is told once. The texts are remembered per use of the
// macro (file and line), up to a bound each: the first refusal of a kind is
// always logged, however many others came before.
void logOncePerText(LogLevel level, const char* file, std::int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace tessaly

#define SIM_LOG_EACH_ONCE(level, ...) \
  ::tessaly::logOncePerText(::tessaly::LogLevel::level, __FILE__, __LINE__, __VA_ARGS__)
