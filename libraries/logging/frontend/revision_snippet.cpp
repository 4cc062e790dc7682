/*
 * Builds the fixed-width revision tag that starts fatal messages, once per process, and hands out
 * the same static buffer afterwards.
 */
#include <cstring>
#include <mutex>

#include "logging/frontend/log_channel.h"
#include "sourcecodeversion/sourcecodeversion.h"

namespace pindle::logging::detail {

const char* ShortRevisionSnippet::getSnippet() {
  static char snippet[kLength];
  static std::once_flag once;
  std::call_once(once, [] {
    const char* revision = sourcecodeversion::getRevision();
    snippet[0] = '[';
    std::size_t pos = 1;
    // A real revision gets the "rev: " prefix and ten characters; the placeholder gets no prefix
    // and may fill all fifteen.
    if (std::strncmp(revision, sourcecodeversion::kPlaceholderRevision, 5) != 0) {
      std::memcpy(snippet + 1, "rev: ", 5);
      pos = 6;
    }
    // Cuts a long revision and pads a short one, so "abc" gives "[rev: abc       ] ". The pointer
    // stays on the terminator once it is reached.
    for (const char* c = revision; pos < 16; ++pos) {
      snippet[pos] = (*c != '\0') ? *c++ : ' ';
    }
    snippet[16] = ']';
    snippet[17] = ' ';
  });
  return snippet;
}

}  // namespace pindle::logging::detail
