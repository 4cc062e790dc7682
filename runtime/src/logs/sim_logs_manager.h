#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sim_handle_data.h"
#include "sim_service.h"
#include "time/sim_time.h"

namespace tessaly {

class XrSessionData;

// One message of the in-memory log list.
struct LogEntry {
  LogEntry(XrTimeImpl time, std::uint64_t messageSeverity, std::uint64_t messageType, std::string message,
           std::string file, std::int32_t line)
      : time(time),
        messageSeverity(messageSeverity),
        messageType(messageType),
        message(std::move(message)),
        file(std::move(file)),
        line(line) {}

  XrTimeImpl time;
  std::uint64_t messageSeverity;
  std::uint64_t messageType;
  std::string message;
  std::string file;
  std::int32_t line;
};

// What the runtime does with its own log lines once it runs: lines that pass
// the console mask go to standard error and, when "log_location" is set, to a
// log file; messages that pass the list filter are kept in a bounded
// in-memory list for the log window. Settings come from "log_location" and
// "log_level", read once at creation.
class LogsManager : public IDestroyObserver<XrSessionData> {
 public:
  LogsManager();
  ~LogsManager() override;

  // Drops the list when a session goes away (the runtime registers it with no session).
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  virtual void logToConsole(std::uint64_t messageSeverity, std::uint64_t messageType, const char* message,
                            const char* file, std::int32_t line);
  virtual void addLogEntry(std::uint64_t messageSeverity, std::uint64_t messageType, const char* message,
                           const char* file, std::int32_t line);
  virtual std::int32_t getMaxLogs() const;
  virtual std::uint64_t getLogLevelFilter() const;
  virtual const char* getLogFilterText() const { return logFilterText_; }
  // Visits the entries passing both filters, oldest first, numbering them 0, 1, 2...
  // The list is held locked meanwhile: the visitor must not log.
  virtual void forEach(const std::function<void(const LogEntry&, std::int32_t)>& visitor) const;

  void clear();
  // Drops the oldest entries until at most maxLogs_ remain (no lock of its own).
  void trimLogs();
  void setLogFilterText(const char* text);
  // Keeps only messages sharing a bit with `filter` from now on.
  void setLogLevelFilter(std::uint64_t filter);
  // A new maximum; the oldest entries beyond it go at once.
  void setMaxLogs(std::int32_t maxLogs);
  // The number of entries in the list.
  std::size_t size() const;

  std::uint64_t logToSystemOutMessageSeverityFlagsMask_ = 0x1110;
  std::unique_ptr<std::ofstream> logFile_;
  std::deque<LogEntry> logs_;
  mutable std::mutex logsMutex_;
  std::int32_t maxLogs_ = 10000;
  std::uint64_t logLevelFilter_ = 0x10;
  char logFilterText_[128] = {};

 private:
  void openLogFile();
  void readLogLevel();

  // Lines from several threads reach the file whole and in one piece each.
  std::mutex logFileMutex_;
};

class LogsService : public LogsManager, public IService {
 public:
  static LogsManager* instance();

 protected:
  LogsService() = default;
};

}  // namespace tessaly
