#pragma once
// The fixed header "Lmmdd hh:mm:ss.uuuuuu ttttt file:line] " before every
// line of the message.
#include <veloxa/logging/LogFormatter.h>

namespace veloxa {

class GlogStyleFormatter : public LogFormatter {
 public:
  explicit GlogStyleFormatter(bool logThreadName = false) : logThreadName_(logThreadName) {}
  std::string formatMessage(const LogMessage& message,
                            const LogCategory* handlerCategory) override;

 private:
  bool logThreadName_;
};

}  // namespace veloxa
