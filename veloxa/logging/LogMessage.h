/*
 * Carries one record's text, origin and severity to the handlers. The accessors are const, and
 * construction has already counted the newlines and escaped control characters. Handlers can
 * therefore take either the text as written or the escaped form without further work.
 */
#pragma once
// One log record on its way from a logging statement to the handlers.
#include <chrono>
#include <cstdint>
#include <string>

#include <veloxa/Range.h>
#include <veloxa/logging/LogLevel.h>

namespace veloxa {

class LogCategory;

class LogMessage {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

  LogMessage(const LogCategory* category, LogLevel level, StringPiece filename,
             unsigned int lineNumber, StringPiece functionName, std::string&& msg);
  // For tests and callers that supply their own time and thread.
  LogMessage(const LogCategory* category, LogLevel level, TimePoint timestamp,
             std::uint64_t threadID, StringPiece filename, unsigned int lineNumber,
             StringPiece functionName, std::string&& msg);

  const LogCategory* getCategory() const { return category_; }
  LogLevel getLevel() const { return level_; }
  std::uint64_t getThreadID() const { return threadID_; }
  TimePoint getTimestamp() const { return timestamp_; }
  StringPiece getFileName() const { return filename_; }
  StringPiece getFileBaseName() const;
  unsigned int getLineNumber() const { return lineNumber_; }
  StringPiece getFunctionName() const { return functionName_; }
  std::size_t newlineCount() const { return numNewlines_; }
  bool containsNewlines() const { return numNewlines_ != 0; }
  const std::string& getContextString() const { return contextString_; }
  const std::string& getRawMessage() const { return rawMessage_; }
  const std::string& getMessage() const { return messageText(); }
  // An empty message_ means that nothing needed escaping, or that the raw text is itself empty;
  // the raw text is right in both cases.
  const std::string& messageText() const { return message_.empty() ? rawMessage_ : message_; }

 private:
  void sanitizeMessage();

  const LogCategory* category_;
  LogLevel level_;
  std::uint64_t threadID_;
  TimePoint timestamp_;
  // A view, not a copy: the characters must outlive the message, as the __FILE__ literal passed by
  // VLOG_TO does.
  StringPiece filename_;
  unsigned int lineNumber_;
  StringPiece functionName_;
  // Counted on the raw text, but also right for the escaped one, since newlines pass through
  // unescaped.
  std::size_t numNewlines_ = 0;
  std::string contextString_;
  std::string rawMessage_;
  std::string message_;
};

}  // namespace veloxa
