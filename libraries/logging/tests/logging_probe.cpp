// Child program of the logging tests: logs one line per level on a channel
// registered at start-up, so that the environment variables read at
// registration can be checked from outside.
#include <cstring>
#include <string>

#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kProbe, "Probe");

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "fatal") == 0) {
    PINDLE_CHECK(argc > 5, "need {} arguments", 5);
  }
  if (argc > 1 && std::strcmp(argv[1], "raw") == 0) {
    // raw <level> <text>: one message through the broker with no filtering.
    std::string text = argc > 3 ? argv[3] : "";
    pindle::logging::log(static_cast<pindle::logging::Level>(std::stol(argv[2])), "DiskFile", 8, text.data(), text.size());
    return 0;
  }
  PINDLE_LOG_ERROR(kProbe, "error {}", 1);
  PINDLE_LOG_WARNING(kProbe, "warning {}", 2);
  PINDLE_LOG_INFO(kProbe, "info {}", 3);
  PINDLE_LOG_DEBUG(kProbe, "debug {}", 4);
  PINDLE_LOG_TRACE(kProbe, "trace {}", 5);
  return 0;
}
