#include "ktq/helpers/JsonReader.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace ktq::helpers {

namespace {

// rapidjson's own conversion of decimal text to a double is not used: with full
// precision it reads outside its table of powers of ten for long mantissas
// with exponents far below -308. Numbers are taken as text and converted here.
constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;

double notANumberOrInfinity(const char* text, bool negative) {
  if (*text == 'N') {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// Decimal text to the nearest double, whatever the program's locale. Overflow
// is refused; underflow gives zero or a denormal.
bool toDouble(const std::string& text, double& value) {
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  errno = 0;
  value = cLocale != nullptr ? ::strtod_l(text.c_str(), &end, cLocale) : std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    return false;
  }
  return !(errno == ERANGE && std::isinf(value));
}

// Passes every event on to the document, turning number texts into numbers.
class NumberConverter {
 public:
  explicit NumberConverter(rapidjson::Document& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(int64_t i) { return document_.Int64(i); }
  bool Uint64(uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool String(const char* str, rapidjson::SizeType length, bool copy) { return document_.String(str, length, copy); }
  bool StartObject() { return document_.StartObject(); }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) { return document_.Key(str, length, copy); }
  bool EndObject(rapidjson::SizeType count) { return document_.EndObject(count); }
  bool StartArray() { return document_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return document_.EndArray(count); }

  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    const std::string text(str, length);
    const bool negative = !text.empty() && text[0] == '-';
    const char* digits = text.c_str() + (negative ? 1 : 0);
    if (*digits == 'N' || *digits == 'I') {
      return document_.Double(notANumberOrInfinity(digits, negative));
    }
    if (text.find_first_of(".eE") == std::string::npos) {
      // An integer: the kinds rapidjson makes, a double when 64 bits are too few.
      uint64_t magnitude = 0;
      const char* last = text.c_str() + text.size();
      const auto [end, error] = std::from_chars(digits, last, magnitude);
      if (error == std::errc() && end == last) {
        if (!negative) {
          return magnitude <= std::numeric_limits<uint32_t>::max() ? document_.Uint(static_cast<unsigned>(magnitude))
                                                                   : document_.Uint64(magnitude);
        }
        if (magnitude <= 0x80000000ull) {
          return document_.Int(static_cast<int>(-static_cast<int64_t>(magnitude)));
        }
        if (magnitude <= 0x8000000000000000ull) {
          return document_.Int64(static_cast<int64_t>(0 - magnitude));
        }
      }
    }
    double value = 0;
    if (!toDouble(text, value)) {
      return false;
    }
    return document_.Double(value);
  }

 private:
  rapidjson::Document& document_;
};

}  // namespace

bool parseJson(rapidjson::Document& document, const char* text, size_t length) {
  document.SetNull();
  bool parsed = false;
  auto generate = [&](rapidjson::Document& target) {
    rapidjson::MemoryStream memory(text, length);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    NumberConverter converter(target);
    rapidjson::Reader reader;
    parsed = !reader.Parse<kFlags>(input, converter).IsError();
    return parsed;
  };
  document.Populate(generate);
  return parsed;
}

}  // namespace ktq::helpers
