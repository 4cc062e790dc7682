#pragma once
// A header described by a format text such as "{L}{m:02d}{D:02d} {FILE}:{LINE}]",
// optionally coloured by level for terminals.
#include <cstdint>
#include <string>

#include <veloxa/Range.h>
#include <veloxa/logging/LogFormatter.h>

namespace veloxa {

class CustomLogFormatter : public LogFormatter {
 public:
  // Throws std::runtime_error on an unknown key or an unterminated format.
  CustomLogFormatter(StringPiece format, bool colored);
  std::string formatMessage(const LogMessage& message,
                            const LogCategory* handlerCategory) override;

 private:
  void parseFormatString(StringPiece input);

  std::string logFormat_;
  std::string singleLineLogFormat_;
  std::size_t staticEstimatedWidth_ = 0;
  std::size_t fileNameCount_ = 0;
  std::size_t fileNameNoExtCount_ = 0;
  std::size_t functionNameCount_ = 0;
  bool colored_;
};

}  // namespace veloxa
