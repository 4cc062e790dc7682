/*
 * Expands format strings with {} fields into text. formatTo() copies literal runs, cuts out each
 * field, picks its argument and width, and passes both to the integer or text formatter; these
 * build the characters and leave cutting and padding to writePadded(). A FormatArg carries the
 * parsed field through all of this and is changed on the way: splitKey() and splitIntKey() consume
 * its key, and the width may be filled in from an argument. Errors are thrown, and since output is
 * appended as it is made, the string may then hold part of the result.
 */
#include <veloxa/Format.h>

#include <algorithm>
#include <cstring>

namespace veloxa {

namespace {

bool isAlignChar(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

FormatArg::Align alignOf(char c) {
  switch (c) {
    case '<': return FormatArg::Align::LEFT;
    case '>': return FormatArg::Align::RIGHT;
    case '=': return FormatArg::Align::PAD_AFTER_SIGN;
    default: return FormatArg::Align::CENTER;
  }
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Splits the field at its first colon into key and spec, then reads the spec strictly from left to
// right: fill and alignment, sign, '#', '0', width, ',', precision, type. A part may be absent but
// not out of order. Each step returns once the input is used up, so the next one can read *p
// without a check.
void FormatArg::initSlow() {
  const char* b = fullArgString.begin();
  const char* e = fullArgString.end();
  const char* colon = b;
  while (colon != e && *colon != ':') ++colon;
  if (colon == e) {
    key = StringPiece(b, e);
    return;
  }
  key = StringPiece(b, colon);
  const char* p = colon + 1;
  if (p == e) return;

  // The second character is tested first so that an alignment character can itself be the fill:
  // "<<" fills with '<' and aligns left. In "*>8" the fill is '*', the alignment is right and the
  // width is 8.
  if (e - p >= 2 && isAlignChar(p[1])) {
    fill = p[0];
    align = alignOf(p[1]);
    p += 2;
    if (p == e) return;
  } else if (isAlignChar(*p)) {
    align = alignOf(*p);
    if (++p == e) return;
  }

  if (*p == '+' || *p == '-' || *p == ' ') {
    sign = *p == '+' ? Sign::PLUS_OR_MINUS : *p == '-' ? Sign::MINUS : Sign::SPACE_OR_MINUS;
    if (++p == e) return;
  }
  if (*p == '#') {
    basePrefix = true;
    if (++p == e) return;
  }
  // A leading zero is a flag and not part of the width: "08" sets zero fill after the sign and
  // leaves 8 to be read as the width. It picks an alignment itself, so an explicit one before it
  // is rejected.
  if (*p == '0') {
    enforce(align == Align::DEFAULT, "alignment specified twice");
    fill = '0';
    align = Align::PAD_AFTER_SIGN;
    if (++p == e) return;
  }

  auto readInt = [&]() {
    const char* start = p;
    int value = 0;
    // Up to nine digits cannot overflow; longer runs take the checked path.
    while (p != e && isDigitChar(*p)) {
      // Nine digits reach at most 999999999, which fits a 32-bit int. Further digits are only
      // skipped here, and the whole run is converted again by the checked call.
      if (p - start < 9) value = value * 10 + (*p - '0');
      ++p;
    }
    return p - start <= 9 ? value : to<int>(StringPiece(start, p));
  };

  // The width comes from an argument: "*" takes the next one, while "*2" names argument 2.
  if (*p == '*') {
    width = kDynamicWidth;
    ++p;
    if (p != e && isDigitChar(*p)) widthIndex = readInt();
    if (p == e) return;
  } else if (isDigitChar(*p)) {
    width = readInt();
    if (p == e) return;
  }

  if (*p == ',') {
    thousandsSeparator = true;
    if (++p == e) return;
  }

  // A dot followed by digits is a precision, and a second dot after them sets trailingDot, as does
  // a dot with no digits. Thus ".3" sets only the precision, and ".3." sets both.
  if (*p == '.') {
    ++p;
    if (p != e && isDigitChar(*p)) {
      precision = readInt();
      if (p != e && *p == '.') {
        trailingDot = true;
        ++p;
      }
    } else {
      trailingDot = true;
    }
    if (p == e) return;
  }

  // One character is left for the type, so anything after it is an error.
  presentation = *p++;
  if (p != e) error("extra characters in format string");
}

// Rejects options that make no sense for the kind of value, and a key that no formatter has
// consumed, such as the 3 of "{0.3}" when argument 0 is an integer.
void FormatArg::validate(Type type) const {
  enforce(keyEmpty(), "index not allowed");
  switch (type) {
    case Type::INTEGER:
      enforce(precision == kDefaultPrecision, "precision not allowed on integers");
      return;
    case Type::OTHER:
      enforce(align != Align::PAD_AFTER_SIGN, "'='alignment only allowed on numbers");
      enforce(sign == Sign::DEFAULT, "sign specifier only allowed on numbers");
      // Text is subject to the limits for floats as well as its own.
      [[fallthrough]];
    case Type::FLOAT:
      enforce(!basePrefix, "base prefix ('#') specifier only allowed on integers");
      enforce(!thousandsSeparator, "thousands separator (',') only allowed on integers");
      return;
  }
}

// Returns the argument's name or index and keeps the rest as the next key: both "0[3]" and "0.3"
// return "0" and keep "3". With "[3]" the returned part is empty, so the caller uses the next
// argument in order.
StringPiece FormatArg::splitKey() {
  const char* b = key.begin();
  const char* e = key.end();
  StringPiece first;
  if (!key.empty() && e[-1] == ']') {
    const char* open = static_cast<const char*>(::memrchr(b, '[', size_t(e - b)));
    enforce(open != nullptr, "unmatched ']'");
    first = StringPiece(b, open);
    nextKey = StringPiece(open + 1, e - 1);
    nextKeyMode = NextKeyMode::STRING;
  } else {
    const char* dot = b;
    while (dot != e && *dot != '.') ++dot;
    if (dot != e) {
      first = StringPiece(b, dot);
      nextKey = StringPiece(dot + 1, e);
      nextKeyMode = NextKeyMode::STRING;
    } else {
      first = key;
    }
  }
  key = StringPiece();
  return first;
}

// Takes the pending key as a non-negative int and clears it, so a second call without a new key
// fails. A key already stored as a number is returned without parsing.
int FormatArg::splitIntKey() {
  if (nextKeyMode == NextKeyMode::INT) {
    nextKeyMode = NextKeyMode::NONE;
    return nextIntKey;
  }
  enforce(nextKeyMode == NextKeyMode::STRING, "integer key required");
  auto v = tryTo<int>(nextKey);
  enforce(v.hasValue() && *v >= 0, "integer key required");
  nextKeyMode = NextKeyMode::NONE;
  nextKey = StringPiece();
  return *v;
}

namespace detail {

// Works in place from right to left, so no digit is overwritten before it has been moved. For
// 1234567 there are (7 - 1) / 3 = 2 commas, and the end moves by 2 to give 1,234,567. The buffer
// must have room for the commas after *end.
void insertThousandsGroupingUnsafe(char* start, char** end) {
  std::size_t digits = std::size_t(*end - start);
  if (digits <= 3) return;
  std::size_t commas = (digits - 1) / 3;
  char* src = *end;
  char* dst = *end + commas;
  *end = dst;
  std::size_t run = 0;
  while (src != start) {
    *--dst = *--src;
    // The test against start prevents a leading comma: 123456 becomes 123,456.
    if (++run == 3 && src != start) {
      *--dst = ',';
      run = 0;
    }
  }
}

namespace {

using Kind = FormatValue::Kind;

bool isIntegral(const FormatValue& v) { return v.kind != Kind::TEXT; }

void appendFill(std::string& out, char fill, std::size_t count) {
  // Written in pieces of at most 128 characters.
  static constexpr std::size_t kPiece = 128;
  while (count > 0) {
    std::size_t n = std::min(count, kPiece);
    out.append(n, fill);
    count -= n;
  }
}

// Cuts the text to the precision first and pads what is left to the width, so "hello" with
// precision 3 and width 5 becomes "hel" and two fill characters. Callers resolve the default
// alignment if they want something other than left.
void writePadded(std::string& out, StringPiece text, const FormatArg& arg,
                 FormatArg::Align align) {
  if (arg.precision == FormatArg::kDefaultPrecision && arg.width >= FormatArg::kDefaultWidth &&
      std::size_t(arg.width + 1) <= text.size() + 1) {
    out.append(text.data(), text.size());  // nothing to cut or pad
    return;
  }
  if (arg.width < FormatArg::kDefaultWidth) throw BadFormatArg("veloxa::format: invalid width");
  if (arg.precision < FormatArg::kDefaultPrecision)
    throw BadFormatArg("veloxa::format: invalid precision");
  if (arg.precision != FormatArg::kDefaultPrecision &&
      text.size() > std::size_t(arg.precision)) {
    text = StringPiece(text.begin(), std::size_t(arg.precision));
  }
  std::size_t pad = 0;
  if (arg.width > 0 && std::size_t(arg.width) > text.size()) pad = std::size_t(arg.width) - text.size();
  // A zero fill means that none was given.
  char fill = arg.fill ? arg.fill : ' ';
  if (pad == 0) {
    out.append(text.data(), text.size());
    return;
  }
  switch (align) {
    case FormatArg::Align::RIGHT:
    case FormatArg::Align::PAD_AFTER_SIGN:
      appendFill(out, fill, pad);
      out.append(text.data(), text.size());
      break;
    // An odd remainder goes to the right: a padding of 5 puts 2 before the text and 3 after it.
    case FormatArg::Align::CENTER:
      appendFill(out, fill, pad / 2);
      out.append(text.data(), text.size());
      appendFill(out, fill, pad - pad / 2);
      break;
    default:
      out.append(text.data(), text.size());
      appendFill(out, fill, pad);
      break;
  }
}

// Splits the number into a prefix, made of sign and base marker, and the digits of its magnitude,
// so that zero fill can go between them. The digits are built in buf, and the two parts are joined
// at the end according to the alignment.
void formatInteger(std::string& out, const FormatValue& v, FormatArg& arg) {
  arg.validate(FormatArg::Type::INTEGER);
  bool isUnsigned = v.kind == Kind::UINT32 || v.kind == Kind::UINT64;
  bool negative = false;
  std::uint64_t magnitude;
  if (v.kind == Kind::CHAR) {
    negative = v.c < 0;
    magnitude = negative ? std::uint64_t(-std::int64_t(v.c)) : std::uint64_t(v.c);
  } else if (isUnsigned) {
    magnitude = v.u;
  } else {
    negative = v.i < 0;
    // Subtracting in unsigned arithmetic handles the smallest int64 too, whose magnitude of 2^63
    // does not fit the signed type.
    magnitude = negative ? std::uint64_t(0) - std::uint64_t(v.i) : std::uint64_t(v.i);
  }
  char presentation = arg.presentation ? arg.presentation : (v.kind == Kind::CHAR ? 'c' : 'd');
  if (isUnsigned && arg.sign != FormatArg::Sign::DEFAULT)
    arg.error("sign specifications not allowed for unsigned values");

  // Holds at most three characters: a sign, '0' and the base letter.
  char prefix[4];
  std::size_t prefixLen = 0;
  if (negative) {
    prefix[prefixLen++] = '-';
  } else if (arg.sign == FormatArg::Sign::PLUS_OR_MINUS) {
    prefix[prefixLen++] = '+';
  } else if (arg.sign == FormatArg::Sign::SPACE_OR_MINUS) {
    prefix[prefixLen++] = ' ';
  }

  // 64 binary digits, or 20 decimal ones with 6 commas.
  char buf[72];
  char* start = buf;
  char* end = buf;
  auto noPrefix = [&] {
    arg.enforce(!arg.basePrefix, "base prefix not allowed with '", presentation, "' specifier");
  };
  auto noThousands = [&] {
    arg.enforce(!arg.thousandsSeparator, "thousands separator (',') not allowed with '",
                presentation, "' specifier");
  };
  // Takes shift bits per digit from the low end, filling tmp backwards. With shift 4, 255 gives 15
  // twice and so "ff". The loop body runs once even for zero, which yields "0", and 64 places are
  // enough for a full binary number.
  auto writeBase = [&](unsigned shift, const char* digits) {
    char tmp[64];
    char* p = tmp + 64;
    std::uint64_t m = magnitude;
    unsigned mask = (1u << shift) - 1;
    do {
      *--p = digits[m & mask];
      m >>= shift;
    } while (m != 0);
    std::size_t n = std::size_t(tmp + 64 - p);
    std::memcpy(buf, p, n);
    end = buf + n;
  };
  switch (presentation) {
    case 'd':
    case 'n': {
      noPrefix();
      if (presentation == 'n') {
        arg.enforce(!arg.thousandsSeparator, "cannot use ',' with the '", presentation,
                    "' specifier");
      }
      // Two digits per step from the end, then moved to the front.
      static constexpr char kPairs[] =
          "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
          "8081828384858687888990919293949596979899";
      // The largest 64-bit value has 20 decimal digits.
      char digits[20];
      char* d = digits + 20;
      std::uint64_t m = magnitude;
      // 12345 writes "45", leaving 123, then "23", leaving 1. The last one or two digits are
      // handled after the loop so that no leading zero appears.
      while (m >= 100) {
        std::size_t pair = std::size_t(m % 100) * 2;
        m /= 100;
        *--d = kPairs[pair + 1];
        *--d = kPairs[pair];
      }
      if (m >= 10) {
        *--d = kPairs[m * 2 + 1];
        *--d = kPairs[m * 2];
      } else {
        *--d = char('0' + m);
      }
      std::size_t n = std::size_t(digits + 20 - d);
      std::memcpy(buf, d, n);
      end = buf + n;
      if (arg.thousandsSeparator) insertThousandsGroupingUnsafe(start, &end);
      break;
    }
    case 'c':
      noPrefix();
      noThousands();
      // An integer is reduced to one char here.
      buf[0] = v.kind == Kind::CHAR ? v.c : char(isUnsigned ? v.u : std::uint64_t(v.i));
      end = buf + 1;
      // Drops the sign, since a char below zero is still printed as a character.
      prefixLen = 0;
      break;
    case 'o':
    case 'O':
      noThousands();
      writeBase(3, "01234567");
      if (arg.basePrefix) prefix[prefixLen++] = '0';
      break;
    case 'x':
    case 'X':
      noThousands();
      writeBase(4, presentation == 'x' ? "0123456789abcdef" : "0123456789ABCDEF");
      if (arg.basePrefix) {
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = presentation;
      }
      break;
    case 'b':
    case 'B':
      noThousands();
      writeBase(1, "01");
      if (arg.basePrefix) {
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = presentation;
      }
      break;
    default:
      arg.error("invalid specifier '", presentation, "'");
  }

  // Numbers go to the right by default, while text goes to the left.
  FormatArg::Align align = arg.align == FormatArg::Align::DEFAULT ? FormatArg::Align::RIGHT : arg.align;
  int savedPrecision = arg.precision;
  arg.precision = FormatArg::kDefaultPrecision;  // ignored for numbers
  // The prefix goes out first and its length comes off the width. For -42 with "06", '-' is
  // written, the width becomes 5, and "00042" follows, giving "-00042". The lower bound of 0
  // covers a prefix longer than the width.
  if (align == FormatArg::Align::PAD_AFTER_SIGN) {
    out.append(prefix, prefixLen);
    if (arg.width > 0) arg.width = std::max(0, arg.width - int(prefixLen));
    writePadded(out, StringPiece(start, end), arg, align);
  } else if (prefixLen == 0) {
    writePadded(out, StringPiece(start, end), arg, align);
  } else {
    // Prefix and digits are padded as one piece, so the fill stays outside the sign: -42 with
    // "*>6" gives "***-42". At most 3 + 64 characters are joined.
    char joined[80];
    std::memcpy(joined, prefix, prefixLen);
    std::memcpy(joined + prefixLen, start, std::size_t(end - start));
    writePadded(out, StringPiece(joined, prefixLen + std::size_t(end - start)), arg, align);
  }
  arg.precision = savedPrecision;
}

void formatText(std::string& out, const FormatValue& v, FormatArg& arg) {
  if (arg.keyEmpty()) {
    arg.validate(FormatArg::Type::OTHER);
    arg.enforce(arg.presentation == 0 || arg.presentation == 's', "invalid specifier '",
                arg.presentation, "'");
    writePadded(out, StringPiece(v.text.data, v.text.size), arg, arg.align);
    return;
  }
  // A key on text selects one character, which is then formatted as a char: with "cat", "{0[1]}"
  // gives "a" and "{0[1]:d}" gives 97. The key must be consumed before formatInteger(), whose
  // validation rejects a leftover one.
  int index = arg.splitIntKey();
  if (std::size_t(index) >= v.text.size) throw std::out_of_range("string index out of range");
  FormatValue c;
  c.kind = Kind::CHAR;
  c.c = v.text.data[index];
  formatInteger(out, c, arg);
}

void formatValue(std::string& out, const FormatValue& v, FormatArg& arg) {
  if (v.kind == Kind::TEXT) {
    formatText(out, v, arg);
  } else {
    formatInteger(out, v, arg);
  }
}

std::int64_t integerValue(const FormatValue& v) {
  switch (v.kind) {
    case Kind::CHAR: return v.c;
    case Kind::INT32:
    case Kind::INT64: return v.i;
    default: return std::int64_t(v.u);
  }
}

}  // namespace

// Fields either all take arguments in order or all name them; mixing the two, as in "{} {1}",
// throws. Arguments that no field uses are not reported.
void formatTo(std::string& out, StringPiece fmt, const FormatValue* args, std::size_t count) {
  const char* p = fmt.begin();
  const char* e = fmt.end();
  bool hasDefaultIndex = false;
  bool hasExplicitIndex = false;
  std::size_t nextArg = 0;

  out.reserve(out.size() + fmt.size() + 8 * count);
  // Format strings are short: a plain scan beats library searches here.
  const char* literal = p;
  while (p != e) {
    char c = *p;
    if (c != '{' && c != '}') {
      ++p;
      continue;
    }
    out.append(literal, p);
    if (c == '}') {
      if (p + 1 == e || p[1] != '}')
        throw BadFormatArg("veloxa::format: single '}' in format string");
      out.push_back('}');
      p += 2;
      literal = p;
      continue;
    }
    ++p;
    if (p == e) throw BadFormatArg("veloxa::format: '}' at end of format string");
    if (*p == '{') {
      out.push_back('{');
      literal = ++p;
      continue;
    }
    // The field ends at the first '}', so that character cannot serve as a fill.
    const char* close = p;
    while (close != e && *close != '}') ++close;
    if (close == e) throw BadFormatArg("veloxa::format: missing ending '}'");
    FormatArg arg(StringPiece(p, close));
    p = close + 1;

    StringPiece first = arg.splitKey();
    int argIndex;
    int widthIndex = -1;
    if (!first.empty()) {
      hasExplicitIndex = true;
      // Indexes of one or two digits are converted directly; others, including malformed ones, go
      // through the checked conversion.
      if (first.size() <= 2 && isDigitChar(first[0]) && isDigitChar(first.back())) {
        argIndex = first.size() == 1 ? first[0] - '0' : (first[0] - '0') * 10 + (first[1] - '0');
      } else {
        auto idx = tryTo<int>(first);
        arg.enforce(idx.hasValue(), "argument index must be integer");
        arg.enforce(*idx >= 0, "argument index must be non-negative");
        argIndex = *idx;
      }
      // A field that names its value must also name its width argument, as in "{0:*1}".
      if (arg.width == FormatArg::kDynamicWidth) {
        arg.enforce(arg.widthIndex != FormatArg::kNoIndex,
                    "cannot provide value arg index without width arg index");
        widthIndex = arg.widthIndex;
      }
    } else {
      hasDefaultIndex = true;
      // The width is taken before the value: "{:*}" with arguments 5 and 42 prints 42 in a width
      // of 5.
      if (arg.width == FormatArg::kDynamicWidth) {
        arg.enforce(arg.widthIndex == FormatArg::kNoIndex,
                    "cannot provide width arg index without value arg index");
        widthIndex = int(nextArg++);
      }
      argIndex = int(nextArg++);
    }
    if (hasDefaultIndex && hasExplicitIndex)
      throw BadFormatArg("veloxa::format: may not have both default and explicit arg indexes");
    // Still -1 when the width was fixed in the field or absent.
    if (widthIndex >= 0) {
      arg.enforce(std::size_t(widthIndex) < count, "argument index out of range, max=", count);
      arg.enforce(isIntegral(args[widthIndex]), "dynamic field width argument must be integral");
      arg.width = int(integerValue(args[widthIndex]));
      if (arg.width < FormatArg::kDefaultWidth) throw BadFormatArg("veloxa::format: invalid width");
    }
    arg.enforce(std::size_t(argIndex) < count, "argument index out of range, max=", count);
    formatValue(out, args[argIndex], arg);
    literal = p;
  }
  // Copies the text after the last field, or the whole string if it has no braces.
  out.append(literal, e);
}

}  // namespace detail

}  // namespace veloxa
