/*
 * Builds a fixed header of level letter, local time, thread ID, source position and context, and
 * puts it before every line of a message. A message without newlines is appended straight to the
 * header; otherwise appendLines repeats the header. CustomLogFormatter uses levelName, appendLines
 * and splitTime as well, so a change to their results shows in both formats.
 */
#include <veloxa/logging/GlogStyleFormatter.h>

#include <time.h>

#include <cstring>

#include <veloxa/Format.h>
#include <veloxa/logging/LogMessage.h>
#include <veloxa/system/ThreadName.h>

namespace veloxa {

namespace logging::detail {

// Each bound belongs to the next range: 2999 is INFO, 3000 is WARNING. The formatters print only
// the first letter, so the names need distinct initials.
const char* levelName(std::uint32_t level) {
  if (level < 2000) return "VERBOSE";
  if (level < 3000) return "INFO";
  if (level < 4000) return "WARNING";
  if (level < 5000) return "ERROR";
  if (level < 0x7ffffffe) return "CRITICAL";
  return "FATAL";
}

// Splits text at '\n' and appends header + piece + "\n" for every piece.
void appendLines(std::string& out, const std::string& header, const std::string& text) {
  const char* p = text.data();
  const char* e = p + text.size();
  while (true) {
    // With header "H ", the text "a\nb" gives "H a\nH b\n". A text ending in '\n' yields one more
    // line holding just the header, since the last piece is empty.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(e - p)));
    out.append(header);
    if (!nl) {
      out.append(p, e);
      out.push_back('\n');
      return;
    }
    out.append(p, nl);
    out.push_back('\n');
    p = nl + 1;
  }
}

// Broken-down local time of the stamp and its microseconds; zeroed when the
// conversion fails.
void splitTime(const LogMessage& message, struct tm& parts, std::int64_t& usecs) {
  auto stamp = message.getTimestamp().time_since_epoch().count();
  // The stamp counts microseconds: 1500000 gives second 1 and usecs 500000.
  time_t seconds = time_t(stamp / 1000000);
  usecs = stamp % 1000000;
  std::memset(&parts, 0, sizeof(parts));
  // After a failure the header shows month 01 and day 00, because callers add 1 to tm_mon; usecs
  // keeps its value.
  if (!localtime_r(&seconds, &parts)) std::memset(&parts, 0, sizeof(parts));
}

}  // namespace logging::detail

std::string GlogStyleFormatter::formatMessage(const LogMessage& message,
                                              const LogCategory* /*handlerCategory*/) {
  struct tm parts;
  std::int64_t usecs;
  logging::detail::splitTime(message, parts, usecs);
  char letter = logging::detail::levelName(toUnderlying(message.getLevel()))[0];
  StringPiece base = message.getFileBaseName();

  std::string header;
  if (logThreadName_) {
    // This names the thread that runs formatMessage, whereas the ID is taken from the message.
    auto name = getCurrentThreadName();
    std::string threadName = name && !name->empty() ? *name : std::string("Unknown");
    header = sformat("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} [{}] {}:{}{}] ", letter,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     usecs, message.getThreadID(), threadName, base, message.getLineNumber(),
                     message.getContextString());
  } else {
    header = sformat("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} {}:{}{}] ", letter,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     usecs, message.getThreadID(), base, message.getLineNumber(),
                     message.getContextString());
  }

  const std::string& text = message.messageText();
  if (!message.containsNewlines()) {
    header.append(text);
    header.push_back('\n');
    return header;
  }
  std::string out;
  out.reserve((header.size() + 1) * message.newlineCount() + text.size());
  logging::detail::appendLines(out, header, text);
  return out;
}

}  // namespace veloxa
