/*
 * Collects the text of a logging statement and hands it over as a LogMessage. Text given to the
 * constructor is held in message_, while streamed values grow a string behind the stream; logNow()
 * joins the two and passes the message to the category. An ordinary statement reaches logNow()
 * through the destructor, a fatal one through the fatal LogStreamVoidify.
 */
#include <veloxa/logging/LogStreamProcessor.h>

#include <veloxa/Conv.h>
#include <veloxa/Demangle.h>
#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LogMessage.h>
#include <veloxa/logging/xlog.h>

namespace veloxa {

// The string's size serves as capacity and pptr() marks the end of the text; extractString() trims
// the rest. Growth goes 256, 320, 400 and so on. Resizing may move the characters, hence the new
// setp() each time.
LogStreamBuffer::int_type LogStreamBuffer::overflow(int_type ch) {
  std::size_t size = str_.size();
  std::size_t newSize = size == 0 ? kInitialCapacity : size + size / 4;
  try {
    str_.resize(newSize);
  } catch (const std::exception&) {
    return traits_type::eof();
  }
  if (ch == traits_type::eof()) {
    setp(str_.data() + size, str_.data() + newSize);
    // Any value other than eof reports success; there is no character to return here.
    return 'x';
  }
  str_[size] = traits_type::to_char_type(ch);
  setp(str_.data() + size + 1, str_.data() + newSize);
  return ch;
}

LogStream::LogStream(LogStreamProcessor* processor)
    : std::ostream(nullptr), processor_(processor) {
  // The base class is built before buffer_, so it starts with no buffer; setting one here also
  // clears the error state that a null buffer causes.
  rdbuf(&buffer_);
}

LogStreamProcessor::LogStreamProcessor(const LogCategory* category, LogLevel level,
                                       StringPiece filename, unsigned int lineNumber,
                                       StringPiece functionName, std::string&& msg) noexcept
    : category_(category),
      level_(level),
      filename_(filename),
      lineNumber_(lineNumber),
      functionName_(functionName),
      message_(std::move(msg)),
      stream_(this) {}

LogStreamProcessor::LogStreamProcessor(XlogFileScopeInfo* fileScopeInfo, LogLevel level,
                                       StringPiece filename, unsigned int lineNumber,
                                       StringPiece functionName, std::string&& msg) noexcept
    : LogStreamProcessor(fileScopeInfo->category, level, filename, lineNumber, functionName,
                         std::move(msg)) {}

LogStreamProcessor::~LogStreamProcessor() noexcept { logNow(); }

void LogStreamProcessor::logNow() noexcept {
  category_->admitMessage(LogMessage(category_, level_, filename_, lineNumber_, functionName_,
                                     extractMessageString(stream_)));
}

std::string LogStreamProcessor::extractMessageString(LogStream& stream) noexcept {
  if (stream.empty()) return std::move(message_);
  if (message_.empty()) return stream.extractString();
  message_.append(stream.extractString());
  return std::move(message_);
}

void LogStreamVoidify<true>::operator&(std::ostream& stream) {
  // The cast is valid only for a LogStream, which is what stream() supplies. The abort() that
  // follows keeps the destructor from logging the message a second time.
  static_cast<LogStream&>(stream).getProcessor()->logNow();
  std::abort();
}

namespace logging::detail {

// A null type with the bytes 0x0a and 0xff gives "[object of size 2: 0a ff]".
void appendRawObjectInfo(std::string& result, const std::type_info* type, const std::uint8_t* data,
                         std::size_t length) {
  if (type) {
    result.push_back('[');
    try {
      result.append(demangle(*type).c_str());
    } catch (const std::exception&) {
      result.append("unknown_type");
    }
    result.append(" of size ");
  } else {
    result.append("[object of size ");
  }
  toAppend(length, &result);
  result.push_back(':');
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < length; ++i) {
    char hex[3] = {' ', kHex[data[i] >> 4], kHex[data[i] & 0xf]};
    result.append(hex, 3);
  }
  result.push_back(']');
}

}  // namespace logging::detail

}  // namespace veloxa
