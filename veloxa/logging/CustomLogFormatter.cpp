/*
 * Turns a format text into numbered sformat templates once, in the constructor, and fills them for
 * each message. A sorted table gives every key its argument position, so the argument order in
 * both sformat calls of formatMessage must match the table. A message without newlines uses a
 * template that also holds the text and colours; otherwise a header is built first and repeated on
 * every line.
 */
#include <veloxa/logging/CustomLogFormatter.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <veloxa/Format.h>
#include <veloxa/logging/LogMessage.h>

namespace veloxa {

namespace logging::detail {
// Both are defined in GlogStyleFormatter.cpp; a signature changed there must be changed here too.
void appendLines(std::string& out, const std::string& header, const std::string& text);
void splitTime(const LogMessage& message, struct tm& parts, std::int64_t& usecs);
}  // namespace logging::detail

namespace {

// argIndex is the position in the sformat argument list. width only helps to size the output
// buffer; it is 0 for FILE, FIL and FUN, whose real lengths are added per message.
struct FormatKey {
  StringPiece key;
  std::size_t argIndex;
  std::size_t width;
};

// Sorted byte-wise, shorter first on a common prefix.
constexpr FormatKey kFormatKeys[] = {
    {"CTX", 11, 0},  {"D", 2, 2},  {"FIL", 12, 0}, {"FILE", 8, 0}, {"FUN", 9, 0},
    {"H", 3, 2},     {"L", 0, 1},  {"LINE", 10, 4}, {"M", 4, 2},   {"S", 5, 2},
    {"THREAD", 7, 5}, {"USECS", 6, 6}, {"m", 1, 2},
};

// Binary search, so an entry added out of order can make keys unfindable. lower_bound gives the
// first key not below the wanted one: "FI" lands on "FIL", hence the equality test.
const FormatKey* findKey(StringPiece key) {
  auto less = [](const FormatKey& a, StringPiece b) {
    return std::string_view(a.key) < std::string_view(b);
  };
  auto it = std::lower_bound(std::begin(kFormatKeys), std::end(kFormatKeys), key, less);
  if (it == std::end(kFormatKeys) || !(it->key == key)) return nullptr;
  return it;
}

struct Colors {
  const char* start;
  const char* end;
};

Colors colorsFor(std::uint32_t level) {
  if (level < 2000) return {"\033[1;30m", "\033[0m"};
  // Levels 2000 to 2999 print without any escape codes.
  if (level < 3000) return {"", ""};
  if (level < 4000) return {"\033[33m", "\033[0m"};
  if (level < 5000) return {"\033[31m", "\033[0m"};
  return {"\033[1;41m", "\033[0m"};
}

}  // namespace

CustomLogFormatter::CustomLogFormatter(StringPiece format, bool colored) : colored_(colored) {
  parseFormatString(format);
}

// Replaces key names by indexes and copies the rest. "{L}{m:02d}{D:02d} {FILE}:{LINE}]" becomes
// "{0}{1:02d}{2:02d} {8}:{10}] " with an estimated width of 13: 9 from the keys, 3 literal
// characters and the added space.
void CustomLogFormatter::parseFormatString(StringPiece input) {
  enum class State { LITERAL, KEY, SPEC } state = State::LITERAL;
  std::size_t literalCount = 0;
  std::string out;
  out.reserve(input.size());
  const char* p = input.begin();
  const char* e = input.end();
  const char* keyStart = nullptr;
  for (; p != e; ++p) {
    char c = *p;
    switch (state) {
      case State::LITERAL:
        out.push_back(c);
        // A doubled brace stays doubled because sformat parses the result again and prints it as
        // one, so it also counts as one character.
        if ((c == '{' || c == '}') && p + 1 != e && p[1] == c) {
          out.push_back(c);
          ++p;
          ++literalCount;
        } else if (c == '{') {
          state = State::KEY;
          keyStart = p + 1;
        } else {
          ++literalCount;
        }
        break;
      case State::KEY:
        if (c == '}' || c == ':') {
          StringPiece key(keyStart, p);
          const FormatKey* found = findKey(key);
          if (!found)
            throw std::runtime_error("unknown format argument \"" + key.str() + "\"");
          toAppend(found->argIndex, &out);
          out.push_back(c);
          staticEstimatedWidth_ += found->width;
          if (found->key == StringPiece("FILE")) ++fileNameCount_;
          if (found->key == StringPiece("FIL")) ++fileNameNoExtCount_;
          if (found->key == StringPiece("FUN")) ++functionNameCount_;
          state = c == ':' ? State::SPEC : State::LITERAL;
        }
        break;
      case State::SPEC:
        out.push_back(c);
        if (c == '}') state = State::LITERAL;
        break;
    }
  }
  if (state != State::LITERAL) throw std::runtime_error("unterminated format string");
  // The space separates header and text; an empty format gets none.
  if (!out.empty()) {
    out.push_back(' ');
    ++literalCount;
  }
  staticEstimatedWidth_ += literalCount;
  logFormat_ = out;
  // Arguments 13, 14 and 15 are the text, the colour start and the colour end. They exist only in
  // the single-line call, so logFormat_ must not refer to them.
  singleLineLogFormat_ = colored_ ? "{14}" + logFormat_ + "{13}{15}\n" : logFormat_ + "{13}\n";
}

std::string CustomLogFormatter::formatMessage(const LogMessage& message,
                                              const LogCategory* /*handlerCategory*/) {
  struct tm parts;
  std::int64_t usecs;
  logging::detail::splitTime(message, parts, usecs);
  std::uint32_t level = toUnderlying(message.getLevel());
  char letter = logging::detail::levelName(level)[0];
  StringPiece base = message.getFileBaseName();
  StringPiece baseNoExt;
  // Worked out only if the format uses FIL. The last dot decides: "a.b.cpp" gives "a.b", and a
  // name without a dot stays whole.
  if (fileNameNoExtCount_ != 0) {
    const char* dot = static_cast<const char*>(::memrchr(base.data(), '.', base.size()));
    baseNoExt = dot ? StringPiece(base.begin(), dot) : base;
  }
  Colors colors = colorsFor(level);
  StringPiece colorStart = colored_ ? colors.start : "";
  StringPiece colorEnd = colored_ ? colors.end : "";
  const std::string& text = message.messageText();
  StringPiece function = message.getFunctionName();

  if (!message.containsNewlines()) {
    return sformat(singleLineLogFormat_, letter, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min, parts.tm_sec, usecs, message.getThreadID(), base, function,
                   message.getLineNumber(), message.getContextString(), baseNoExt, text,
                   colorStart, colorEnd);
  }

  std::string header =
      sformat(logFormat_, letter, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
              parts.tm_sec, usecs, message.getThreadID(), base, function,
              message.getLineNumber(), message.getContextString(), baseNoExt);
  std::size_t headerEstimate = staticEstimatedWidth_ + fileNameCount_ * base.size() +
                               fileNameNoExtCount_ * baseNoExt.size() +
                               functionNameCount_ * function.size();
  std::string out;
  // Only a reservation: more than four lines may cost a reallocation but lose nothing.
  out.reserve(text.size() + 4 * headerEstimate);
  if (colored_) out.append(colorStart.data(), colorStart.size());
  logging::detail::appendLines(out, header, text);
  if (colored_) out.append(colorEnd.data(), colorEnd.size());
  return out;
}

}  // namespace veloxa
