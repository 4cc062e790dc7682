/*
 * Joins, trims and splits plain byte strings for the rest of the runtime.
 */
#include "utils/sim_string_utils.h"

#include <cctype>

namespace tessaly::utils {

namespace {
// std::isspace is undefined for negative values, which bytes of UTF-8 text can be where char is
// signed; hence the cast.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      result += separator;
    }
    result += items[i];
  }
  return result;
}

std::string& ltrim(std::string& text) {
  std::size_t first = 0;
  while (first < text.size() && isSpace(text[first])) {
    ++first;
  }
  text.erase(0, first);
  return text;
}

std::string& rtrim(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) {
    --end;
  }
  text.erase(end);
  return text;
}

// The end is trimmed first, so ltrim() has fewer characters to move.
std::string& trim(std::string& text) { return ltrim(rtrim(text)); }

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  // An empty separator would be found at every position without advancing, and the loop below
  // would not end.
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = text.find(separator, position);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(position));
      return pieces;
    }
    // "a,,b" split at "," gives "a", "" and "b".
    pieces.push_back(text.substr(position, found - position));
    position = found + separator.size();
  }
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size check keeps the subtraction below from wrapping around.
  if (text.empty() || suffix.size() > text.size()) {
    return false;
  }
  return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace tessaly::utils
