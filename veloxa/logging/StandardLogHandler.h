/*
 * Couples a changeable level threshold with a formatter, a writer and a sync threshold that stay
 * fixed for the handler's life. The level is atomic, so setLevel may run while other threads are
 * in handleMessage, which reads it once for each message.
 */
#pragma once
// A level filter in front of a formatter and a writer.
#include <atomic>
#include <memory>

#include <veloxa/logging/LogConfig.h>
#include <veloxa/logging/LogHandler.h>
#include <veloxa/logging/LogLevel.h>

namespace veloxa {

class LogFormatter;
class LogWriter;

class StandardLogHandler : public LogHandler {
 public:
  StandardLogHandler(LogHandlerConfig config, std::shared_ptr<LogFormatter> formatter,
                     std::shared_ptr<LogWriter> writer,
                     LogLevel syncLevel = LogLevel::MAX_LEVEL);
  ~StandardLogHandler() override;

  LogLevel getLevel() const { return level_.load(std::memory_order_acquire); }
  void setLevel(LogLevel level) { level_.store(level, std::memory_order_seq_cst); }
  LogLevel getSyncLevel() const { return syncLevel_; }

  void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) override;
  void flush() override;
  LogHandlerConfig getConfig() const override { return config_; }

  const std::shared_ptr<LogFormatter>& getFormatter() const { return formatter_; }
  const std::shared_ptr<LogWriter>& getWriter() const { return writer_; }

 private:
  // The constructor takes no level, so a creator that wants another threshold than NONE calls
  // setLevel afterwards.
  std::atomic<LogLevel> level_{LogLevel::NONE};
  const LogLevel syncLevel_;
  const std::shared_ptr<LogFormatter> formatter_;
  const std::shared_ptr<LogWriter> writer_;
  // Kept as passed in: setLevel does not change it.
  const LogHandlerConfig config_;
};

}  // namespace veloxa
