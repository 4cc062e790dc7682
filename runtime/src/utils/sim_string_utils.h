#pragma once

#include <string>
#include <vector>

namespace tessaly::utils {

// The items with `separator` between them; empty text for an empty list.
std::string join(const std::vector<std::string>& items, const std::string& separator);
// Remove white space (isspace) at the start, the end, or both; in place.
std::string& ltrim(std::string& text);
std::string& rtrim(std::string& text);
std::string& trim(std::string& text);
// The pieces between occurrences of `separator` (empty pieces kept): always one
// more piece than occurrences. An empty separator yields the whole text.
std::vector<std::string> split(const std::string& text, const std::string& separator);
// Whether a non-empty `text` ends with `suffix`.
bool ends_with(const std::string& text, const std::string& suffix);

}  // namespace tessaly::utils
