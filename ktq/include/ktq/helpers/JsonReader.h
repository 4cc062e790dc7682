// Reading JSON texts of the recording library: layout descriptions and file
// specifications.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>

namespace ktq::helpers {

// Parses `length` bytes of `text` into `document`; false (the document left
// null) when the text is no JSON. NaN, Infinity and -Infinity are numbers, and
// every number is converted here with correct rounding: a double written in
// its shortest form reads back exactly, and a number of any exponent is read
// safely (one too large for a double is refused; one too small for a double
// reads as zero or a denormal). Integers become the same integer kinds as
// rapidjson makes them.
bool parseJson(rapidjson::Document& document, const char* text, size_t length);

}  // namespace ktq::helpers
