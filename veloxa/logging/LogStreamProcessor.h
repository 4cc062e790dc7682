#pragma once
// Gathers the text of one logging statement and sends the finished message
// to its category when the statement ends.
#include <cstdlib>
#include <string>
#include <typeinfo>

#include <veloxa/Range.h>
#include <veloxa/logging/LogLevel.h>
#include <veloxa/logging/LogStream.h>

namespace veloxa {

class LogCategory;
struct XlogFileScopeInfo;

class LogStreamProcessor {
 public:
  LogStreamProcessor(const LogCategory* category, LogLevel level, StringPiece filename,
                     unsigned int lineNumber, StringPiece functionName,
                     std::string&& msg) noexcept;
  LogStreamProcessor(XlogFileScopeInfo* fileScopeInfo, LogLevel level, StringPiece filename,
                     unsigned int lineNumber, StringPiece functionName,
                     std::string&& msg) noexcept;
  ~LogStreamProcessor() noexcept;
  LogStreamProcessor(const LogStreamProcessor&) = delete;
  LogStreamProcessor& operator=(const LogStreamProcessor&) = delete;

  void logNow() noexcept;
  LogStream& stream() { return stream_; }

 private:
  std::string extractMessageString(LogStream& stream) noexcept;

  const LogCategory* const category_;
  const LogLevel level_;
  StringPiece filename_;
  unsigned int lineNumber_;
  StringPiece functionName_;
  std::string message_;
  LogStream stream_;
};

// Ends a statement: `LogStreamVoidify<fatal>{} & stream`. The fatal form
// logs at once and aborts.
template <bool IsFatal>
class LogStreamVoidify {
 public:
  void operator&(std::ostream&) {}
};

template <>
class LogStreamVoidify<true> {
 public:
  [[noreturn]] void operator&(std::ostream& stream);
};

namespace logging::detail {
// Text for an object without a text form: "[Type of size N: 0a ff]".
void appendRawObjectInfo(std::string& result, const std::type_info* type, const std::uint8_t* data,
                         std::size_t length);
}  // namespace logging::detail

}  // namespace veloxa
