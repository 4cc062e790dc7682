/*
 * Writes telemetry events to the log as they come in. error(), warning() and info() differ in the
 * type they pass to send(), which packs a LogEvent and hands it to the object held by
 * getInstance(). logTraffic() takes its own path and logs one line for a transfer.
 */
#include "ktq/TelemetryLogger.h"

#include "ktq/helpers/Strings.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "TelemetryLogger");

namespace ktq {

TelemetryLogger::~TelemetryLogger() = default;

void TelemetryLogger::logEvent(LogEvent&& event) {
  // Any type but "error" is logged as a warning, and that includes "info".
  const pindle::logging::Level level = event.type == "error" ? pindle::logging::kError : pindle::logging::kWarning;
  PINDLE_LOG(kChannel, level, "{}, {}: {}, {}", event.operationContext.operation,
             event.operationContext.sourceLocation, event.message, event.detail);
}

// Failed transfers are logged at info level too. Sizes are made readable, so 1536 bytes shows as
// "1.50 KiB".
void TelemetryLogger::logTraffic(const OperationContext& context, const TrafficEvent& event) {
  PINDLE_LOG_INFO(kChannel,
                  "{} {} {}/{}, {}: When: {} Duration: {}/{} Offset: {} Transfer: {}/{} Retries: {} Errors: {} 429: {}",
                  context.operation, event.isUpload ? "upload" : "download", event.isSuccess ? "success" : "failure",
                  event.resultCode, context.sourceLocation, event.transferStartTime, event.transferDuration,
                  event.totalDuration, event.transferOffset, helpers::humanReadableFileSize(event.transferSize),
                  helpers::humanReadableFileSize(event.transferExpectedSize), event.retryCount, event.errorCount,
                  event.error429Count);
}

// Nothing to do: logEvent() and logTraffic() log at once and hold nothing back.
void TelemetryLogger::flushEvents() {}

std::unique_ptr<TelemetryLogger>& TelemetryLogger::getInstance() {
  // Created on the first call. Callers get a reference to the pointer and can put another logger
  // in its place, but must not leave it null, because send() dereferences it.
  static std::unique_ptr<TelemetryLogger> instance = std::make_unique<TelemetryLogger>();
  return instance;
}

namespace {
void send(const char* type, const OperationContext& context, const std::string& message, const std::string& detail) {
  TelemetryLogger::getInstance()->logEvent(LogEvent{type, context, message, detail});
}
}  // namespace

void TelemetryLogger::error(const OperationContext& context, const std::string& message, const std::string& detail) {
  send("error", context, message, detail);
}

void TelemetryLogger::warning(const OperationContext& context, const std::string& message, const std::string& detail) {
  send("warning", context, message, detail);
}

void TelemetryLogger::info(const OperationContext& context, const std::string& message, const std::string& detail) {
  send("info", context, message, detail);
}

}  // namespace ktq
