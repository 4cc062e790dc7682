/*
 * Builds a log record and prepares its text for output. The shorter constructor supplies the
 * current time and thread ID and delegates to the longer one, which stores the fields and then
 * escapes the text. A null category is accepted and gives an empty context string.
 */
#include <veloxa/logging/LogMessage.h>

#include <cstring>

#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LoggerDB.h>
#include <veloxa/system/ThreadId.h>

namespace veloxa {

LogMessage::LogMessage(const LogCategory* category, LogLevel level, StringPiece filename,
                       unsigned int lineNumber, StringPiece functionName, std::string&& msg)
    : LogMessage(category, level,
                 std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()),
                 getOSThreadID(), filename, lineNumber, functionName, std::move(msg)) {}

LogMessage::LogMessage(const LogCategory* category, LogLevel level, TimePoint timestamp,
                       std::uint64_t threadID, StringPiece filename, unsigned int lineNumber,
                       StringPiece functionName, std::string&& msg)
    : category_(category),
      level_(level),
      threadID_(threadID),
      timestamp_(timestamp),
      filename_(filename),
      lineNumber_(lineNumber),
      functionName_(functionName),
      contextString_(category ? category->getDB()->getContextString() : std::string()),
      rawMessage_(std::move(msg)) {
  sanitizeMessage();
}

// Scans back to the last '/', so "a/b.cpp" gives "b.cpp" and "a/" an empty piece; a name without a
// slash comes back whole.
StringPiece LogMessage::getFileBaseName() const {
  const char* b = filename_.begin();
  const char* e = filename_.end();
  for (const char* p = e; p != b; --p) {
    if (p[-1] == '/') return StringPiece(p, e);
  }
  return filename_;
}

// The first pass counts newlines and the exact output length; the second runs only if something
// must be escaped. Bytes from 0x80 up pass unchanged.
void LogMessage::sanitizeMessage() {
  std::size_t escapedLength = 0;
  std::size_t newlines = 0;
  for (char ch : rawMessage_) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      escapedLength += 2;
    } else if (c == '\t' || c == '\n') {
      escapedLength += 1;
      if (c == '\n') ++newlines;
    } else if (c < 0x20 || c == 0x7f) {
      escapedLength += 4;
    } else {
      escapedLength += 1;
    }
  }
  numNewlines_ = newlines;
  // Every escape lengthens the text, so equal lengths mean nothing to escape; message_ then stays
  // empty and messageText() returns the raw text.
  if (escapedLength == rawMessage_.size()) return;

  static constexpr char kHex[] = "0123456789abcdef";
  message_.reserve(escapedLength);
  for (char ch : rawMessage_) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      message_.append("\\\\", 2);
    } else if (c == '\t' || c == '\n') {
      message_.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      // Both hex digits are written, so byte 0x07 becomes the four characters \x07.
      char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      message_.append(esc, 4);
    } else {
      message_.push_back(ch);
    }
  }
}

}  // namespace veloxa
