#pragma once

#include <string>

namespace tessaly {

// printf-style formatting into a string of at most 511 characters; longer
// output is cut, as the log call does with its 512-byte buffer.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessaly
