#include "ktq/helpers/Strings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace ktq::helpers {

bool endsWith(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) {
    return false;
  }
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

bool getUInt64(const std::map<std::string, std::string>& m, const std::string& name, uint64_t& outValue) {
  outValue = 0;
  auto found = m.find(name);
  if (found == m.end() || found->second.empty() || !std::isdigit(static_cast<unsigned char>(found->second[0]))) {
    return false;
  }
  const char* start = found->second.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(start, &end, 10);
  if (errno == ERANGE || end != start + found->second.size()) {
    return false;
  }
  outValue = value;
  return true;
}

bool getBool(const std::map<std::string, std::string>& m, const std::string& name, bool& outValue) {
  auto found = m.find(name);
  if (found == m.end() || found->second.empty()) {
    return false;
  }
  outValue = !(found->second == "0" || found->second == "false");
  return true;
}

std::string humanReadableDateTime(double secondsSinceEpoch) {
  std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  size_t length = std::strftime(text, sizeof(text), "%F %T", &local);
  return std::string(text, length);
}

}  // namespace ktq::helpers
