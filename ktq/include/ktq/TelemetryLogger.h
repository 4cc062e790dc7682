// The library's sink for the outcome of file operations. The default logger
// only prints; a program may install its own in the process-wide slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ktq {

struct OperationContext {
  std::string operation;
  std::string sourceLocation;
};

struct LogEvent {
  std::string type;  // "error", "warning" or "info"
  OperationContext operationContext;
  std::string message;
  std::string detail;
};

struct TrafficEvent {
  bool isSuccess = false;
  bool isUpload = false;
  int64_t transferStartTime = 0;
  int64_t totalDuration = 0;
  int64_t transferDuration = 0;
  uint64_t transferOffset = 0;
  int64_t transferExpectedSize = 0;
  int64_t transferSize = 0;
  uint64_t retryCount = 0;
  uint64_t errorCount = 0;
  uint64_t error429Count = 0;
  int64_t resultCode = 0;
};

class TelemetryLogger {
 public:
  virtual ~TelemetryLogger();

  // Logs errors at error level, every other event at warning level.
  virtual void logEvent(LogEvent&& event);
  // Logs one info line describing the transfer.
  virtual void logTraffic(const OperationContext& context, const TrafficEvent& event);
  virtual void flushEvents();

  // The slot holding the current logger; a default logger on first use.
  static std::unique_ptr<TelemetryLogger>& getInstance();

  static void error(const OperationContext& context, const std::string& message, const std::string& detail = {});
  static void warning(const OperationContext& context, const std::string& message, const std::string& detail = {});
  static void info(const OperationContext& context, const std::string& message, const std::string& detail = {});
};

}  // namespace ktq
