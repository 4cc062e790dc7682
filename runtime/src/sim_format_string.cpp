/*
 * Formats through a fixed stack buffer, emptied first so that a call writing nothing yields an
 * empty string.
 */
#include "sim_format_string.h"

#include <cstdarg>
#include <cstdio>

namespace tessaly {

std::string formatString(const char* format, ...) {
  char buffer[512];
  buffer[0] = '\0';
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return std::string(buffer);
}

}  // namespace tessaly
