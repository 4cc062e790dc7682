/*
 * Filters messages by level, formats those that pass on the calling thread and gives the text to
 * the writer. A second threshold picks between the writer's plain and synchronous call.
 */
#include <veloxa/logging/StandardLogHandler.h>

#include <veloxa/logging/LogFormatter.h>
#include <veloxa/logging/LogMessage.h>
#include <veloxa/logging/LogWriter.h>

namespace veloxa {

StandardLogHandler::StandardLogHandler(LogHandlerConfig config,
                                       std::shared_ptr<LogFormatter> formatter,
                                       std::shared_ptr<LogWriter> writer, LogLevel syncLevel)
    : syncLevel_(syncLevel),
      formatter_(std::move(formatter)),
      writer_(std::move(writer)),
      config_(std::move(config)) {}

StandardLogHandler::~StandardLogHandler() = default;

void StandardLogHandler::handleMessage(const LogMessage& message,
                                       const LogCategory* handlerCategory) {
  if (message.getLevel() < level_.load(std::memory_order_acquire)) return;
  auto text = formatter_->formatMessage(message, handlerCategory);
  // From syncLevel_ upward the synchronous call is used. With the constructor's default,
  // MAX_LEVEL, a message below that level takes the plain one.
  if (message.getLevel() < syncLevel_) {
    writer_->writeMessage(std::move(text));
  } else {
    writer_->writeMessageSync(std::move(text));
  }
}

void StandardLogHandler::flush() { writer_->flush(); }

}  // namespace veloxa
