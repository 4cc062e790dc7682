#include "logs/sim_log_once.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessaly {

namespace {

// How many distinct texts of one rule (one use of the macro) are remembered;
// further texts of that rule are not logged. Each rule has its own texts, so
// a refusal repeated with ever other values (an orientation, an index) never
// silences the first line of another refusal.
constexpr std::size_t kMaxTextsPerRule = 256;

}  // namespace

void logOncePerText(LogLevel level, const char* file, std::int32_t line, const char* format, ...) {
  char message[kLogMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  static std::mutex mutex;
  // By rule ("file:line" of the macro's use), the texts it logged.
  static auto* const logged = new std::unordered_map<std::string, std::unordered_set<std::string>>;
  {
    std::lock_guard lock(mutex);
    std::unordered_set<std::string>& texts = (*logged)[std::string(file) + ":" + std::to_string(line)];
    if (texts.size() >= kMaxTextsPerRule || !texts.insert(message).second) {
      return;
    }
  }
  HandleLog(level, file, line, "%s", message);
  HandleLog(LogLevel::Info, file, line, "The above trace will only be logged once. Repeats will not be logged");
}

}  // namespace tessaly
