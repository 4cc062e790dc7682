/*
 * Helpers that compare, format, escape and parse short texts without keeping any state. The
 * formatting functions return a new string. The parsing functions return false when there is no
 * usable value, and what they leave in the output argument then differs from one to the next.
 */
#include "ktq/helpers/Strings.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace ktq::helpers {

bool endsWith(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) {
    return false;
  }
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    // The casts matter: std::tolower() is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

std::string humanReadableFileSize(int64_t bytes) {
  const char* sign = bytes < 0 ? "-" : "";
  // The magnitude of INT64_MIN fits an unsigned 64-bit value.
  const uint64_t m = bytes < 0 ? uint64_t{0} - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  if (m < 1024) {
    return fmt::format("{}{} B", sign, m);
  }
  // Picks the first unit in which the value stays below 1024. For 1048576 the test against 2^20
  // fails and the one against 2^30 holds, so u is 1, the letter is M and the shift is 20. From
  // 2^60 up no test holds and u stays 5, for E.
  int u = 5;
  for (int i = 0; i < 5; ++i) {
    if (m < (uint64_t{1} << (10 * (i + 2)))) {
      u = i;
      break;
    }
  }
  const char letter = "KMGTPE"[u];
  const int shift = 10 * (u + 1);
  const uint64_t whole = m >> shift;
  const uint64_t remainder = m & ((uint64_t{1} << shift) - 1);
  // The shift keeps the top ten bits of the remainder, 0 to 1023, so the fraction stays below 1.
  const double fraction = static_cast<double>(remainder >> (10 * u)) / 1024.0;
  if (whole >= 100) {
    return fmt::format("{}{} {}iB", sign, whole, letter);
  }
  if (whole >= 10) {
    // Rounding down to sixteenths leaves at most 0.9375, which prints as .9, so 99.99 can't turn
    // into "100.0".
    return fmt::format("{}{:.1f} {}iB", sign, static_cast<double>(whole) + std::floor(16 * fraction) / 16, letter);
  }
  // The same with steps of 1/160: 10239 bytes gives 9 + 159/160 and prints "9.99 KiB", not "10.00
  // KiB".
  return fmt::format("{}{:.2f} {}iB", sign, static_cast<double>(whole) + std::floor(160 * fraction) / 160, letter);
}

std::string humanReadableDateTime(double secondsSinceEpoch) {
  std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) {
    return {};
  }
  // Room for "YYYY-MM-DD HH:MM:SS" and its terminator. A longer year doesn't fit; strftime() then
  // returns 0 and the result is empty.
  char text[20];
  size_t length = std::strftime(text, sizeof(text), "%F %T", &local);
  return std::string(text, length);
}

std::string make_printable(const std::string& text) {
  std::string result;
  result.reserve(text.size() + 10);
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      result.push_back(c);
      continue;
    }
    switch (byte) {
      case 0x08: result += "\\b"; break;
      case 0x09: result += "\\t"; break;
      case 0x0A: result += "\\n"; break;
      case 0x0D: result += "\\r"; break;
      case 0x1B: result += "\\e"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        result += "\\x";
        result.push_back(kHex[byte >> 4]);
        result.push_back(kHex[byte & 0xF]);
      }
    }
  }
  return result;
}

// A missing or empty value returns false and leaves outValue alone. Otherwise just "0" and "false"
// mean false; the comparison is exact, so "False" and "no" count as true.
bool getBool(const std::map<std::string, std::string>& m, const std::string& name, bool& outValue) {
  auto found = m.find(name);
  if (found == m.end() || found->second.empty()) {
    return false;
  }
  const std::string& value = found->second;
  if (value.size() == 1) {
    outValue = value != "0";
  } else if (value.size() == 5) {
    outValue = value != "false";
  } else {
    outValue = true;
  }
  return true;
}

bool getUInt64(const std::map<std::string, std::string>& m, const std::string& name, uint64_t& outValue) {
  auto found = m.find(name);
  if (found == m.end()) {
    return false;
  }
  outValue = 0;
  const std::string& value = found->second;
  // strtoull() would skip blanks and accept a sign, turning "-1" into 2^64 - 1, so the first
  // character has to be a digit. A malformed value leaves outValue at 0, a missing name leaves it
  // unchanged.
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) {
    return false;
  }
  const char* start = value.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(start, &end, 10);
  if (errno == ERANGE || end != start + value.size()) {
    return false;
  }
  outValue = parsed;
  return true;
}

// Reads one number and moves text past it, so calls can be chained: "12,34" gives 12 and leaves
// text at ",34". On failure, as for 4294967296, neither argument changes.
bool readUInt32(const char*& text, uint32_t& outValue) {
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || parsed < 0 || parsed > 0xFFFFFFFFLL) {
    return false;
  }
  outValue = static_cast<uint32_t>(parsed);
  text = end;
  return true;
}

}  // namespace ktq::helpers
