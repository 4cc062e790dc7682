// Small text helpers of the recording library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ktq::helpers {

// True when `text` ends with `suffix`, letters compared without regard to case.
bool endsWith(std::string_view text, std::string_view suffix);

// True with the value when the entry exists, is not empty, starts with a digit,
// is wholly a base-10 number and fits 64 bits; otherwise false with 0.
bool getUInt64(const std::map<std::string, std::string>& m, const std::string& name, uint64_t& outValue);

// False when the entry is absent or empty; otherwise true, the value being false
// exactly for "0" and "false".
bool getBool(const std::map<std::string, std::string>& m, const std::string& name, bool& outValue);

// Local date and time, "%F %T".
std::string humanReadableDateTime(double secondsSinceEpoch);

}  // namespace ktq::helpers
