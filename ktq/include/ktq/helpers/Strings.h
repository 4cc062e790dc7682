// Small text helpers of the recording library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ktq::helpers {

// True when `text` ends with `suffix`, letters compared without regard to case.
bool endsWith(std::string_view text, std::string_view suffix);

// A byte count in units of 1024: "0 B", "1.50 KiB", "12.5 MiB", "100 KiB". The
// fraction is truncated, never rounded up to the next whole number.
std::string humanReadableFileSize(int64_t bytes);

// Local date and time, "%F %T"; empty when the text would not fit 19 characters.
std::string humanReadableDateTime(double secondsSinceEpoch);

// A copy where every byte outside 0x20..0x7E is escaped: \b \t \n \r \e, or \xhh.
std::string make_printable(const std::string& text);

// False when the entry is absent or empty (the out-value untouched); otherwise
// true, the value being false exactly for "0" and "false".
bool getBool(const std::map<std::string, std::string>& m, const std::string& name, bool& outValue);

// False when the entry is absent (the out-value untouched). True with the value
// when it starts with a digit, is wholly a base-10 number and fits 64 bits;
// otherwise false with 0.
bool getUInt64(const std::map<std::string, std::string>& m, const std::string& name, uint64_t& outValue);

// Parses a decimal number at `text` (leading blanks and a sign allowed). On a
// value in 0..2^32-1, stores it, moves `text` past it and returns true;
// otherwise leaves both untouched and returns false.
bool readUInt32(const char*& text, uint32_t& outValue);

}  // namespace ktq::helpers
