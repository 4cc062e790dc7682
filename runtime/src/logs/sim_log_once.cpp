#include "logs/sim_log_once.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tessaly {

namespace {

// How many distinct texts are remembered; texts beyond them are not logged.
constexpr std::size_t kMaxTexts = 256;

}  // namespace

void logOncePerText(LogLevel level, const char* file, std::int32_t line, const char* format, ...) {
  char message[kLogMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  static std::mutex mutex;
  static auto* const logged = new std::unordered_set<std::string>;
  {
    std::lock_guard lock(mutex);
    if (logged->size() >= kMaxTexts || !logged->insert(message).second) {
      return;
    }
  }
  HandleLog(level, file, line, "%s", message);
  HandleLog(LogLevel::Info, file, line, "The above trace will only be logged once. Repeats will not be logged");
}

}  // namespace tessaly
