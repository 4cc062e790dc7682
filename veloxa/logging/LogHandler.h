#pragma once
// A log handler receives every message a category admits.
#include <veloxa/logging/LogConfig.h>

namespace veloxa {

class LogCategory;
class LogMessage;

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // handlerCategory is the category the handler is attached to, which may
  // be an ancestor of the message's own category.
  virtual void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) = 0;
  virtual void flush() = 0;
  virtual LogHandlerConfig getConfig() const = 0;
};

}  // namespace veloxa
