/*
 * Holds two log channels and a printf-style way into the server's one, which formats on the stack
 * before passing the line on.
 */
#include "ambrel_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
PINDLE_LOG_CHANNEL(kAmbrelChannel, "Ambrel");
PINDLE_LOG_CHANNEL(kMeshChannel, "Mesh");
}  // namespace

namespace ambrel {

pindle::logging::Channel& logChannel() { return kAmbrelChannel; }

pindle::logging::Channel& meshLogChannel() { return kMeshChannel; }

void logPrintf(pindle::logging::Level level, const char* format, ...) {
  if (!kAmbrelChannel.enabled(level)) {
    return;
  }
  char line[120];
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (written < 0) {
    return;
  }
  // vsnprintf reports the untruncated length, so the line is measured again: a 200-character
  // message gives 200 there, 119 here.
  std::size_t length = std::strlen(line);
  pindle::logging::log(level, kAmbrelChannel.name.data(), kAmbrelChannel.name.size(), line, length);
}

}  // namespace ambrel
