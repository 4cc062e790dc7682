#pragma once
// Turns one message into the complete output text, header and newline included.
#include <string>

namespace veloxa {

class LogCategory;
class LogMessage;

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string formatMessage(const LogMessage& message,
                                    const LogCategory* handlerCategory) = 0;
};

namespace logging::detail {
// "VERBOSE", "INFO", "WARNING", "ERROR", "CRITICAL" or "FATAL".
const char* levelName(std::uint32_t level);
}  // namespace logging::detail

}  // namespace veloxa
