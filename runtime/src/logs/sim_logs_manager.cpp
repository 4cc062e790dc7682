/*
 * Sends runtime log lines to standard error, to an optional log file and to a bounded in-memory
 * list. Construction opens the file and then reads the console level. After that logToConsole and
 * addLogEntry work independently, each with its own severity mask. logFileMutex_ guards the file,
 * while logsMutex_ guards the list together with its limit and filters. Both are plain mutexes, so
 * a method that holds one must not call another that takes it.
 */
#include "logs/sim_logs_manager.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "logs/sim_log.h"
#include "platform/sim_platform_utils.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "time/sim_time_service.h"

namespace fs = std::filesystem;

namespace tessaly {

namespace {

// Creates a folder and its missing parents when its status says it is absent.
void createFolderIfMissing(const fs::path& folder) {
  // This overload throws filesystem_error when the status cannot be read, for example without
  // search permission; openLogFile catches it together with a failed creation.
  const fs::file_status status = fs::status(folder);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
    fs::create_directories(folder);
  }
}

struct LogLevelMask {
  const char* name;
  std::uint64_t mask;
};

// Each mask holds the bit of its own level and those of the more severe ones, the reverse of
// severityMask(). With "error" (0x1000), a warning of 0x111 shares no bit and is dropped, while an
// error of 0x1111 passes.
constexpr LogLevelMask kLogLevelMasks[] = {
    {"none", 0x0}, {"error", 0x1000}, {"warning", 0x1100}, {"info", 0x1110}, {"verbose", 0x1111},
};

}  // namespace

// The constructor of LogsService is protected, so the local derived struct gives the service
// manager a type it can construct. Callers get a raw pointer and do not own the service.
LogsManager* LogsService::instance() {
  struct make_shared_enabler : LogsService {};
  return ServiceManager::getInstance().getService<LogsService, make_shared_enabler>().get();
}

LogsManager::LogsManager() {
  openLogFile();
  readLogLevel();
}

// Taking the file lock lets a line that is being written finish before the file is closed.
LogsManager::~LogsManager() {
  std::lock_guard lock(logFileMutex_);
  if (logFile_) {
    logFile_->flush();
    logFile_->close();
  }
}

void LogsManager::openLogFile() {
  std::optional<std::string> location = ConfigurationRegistry::instance()->getStringValue("log_location"_jp);
  if (!location) {
    return;
  }
  fs::path path(*location);
  // A path that ends in a separator, such as "/tmp/logs/", names a folder and could not be opened
  // as a file.
  if (path.filename().empty()) {
    SIM_LOG(Warning, "log_location '%s' has no filename", location->c_str());
    return;
  }
  try {
    // A rooted path such as "/tmp/a/run.log" is used as given; a bare "run.log" lands in the logs
    // folder under the application data folder.
    if (path.has_root_path()) {
      createFolderIfMissing(path.parent_path());
    } else {
      const fs::path logsFolder = PlatformUtils::getInstance()->getAppDataFolder() / "VexaXR" / "Tessaly" / "logs";
      createFolderIfMissing(logsFolder);
      path = logsFolder / path;
    }
  } catch (const fs::filesystem_error& e) {
    // A folder that cannot be made: keep logging to the console only.
    SIM_LOG(Error, "Cannot create the folder of log file '%s': %s", path.c_str(), e.what());
    return;
  }
  SIM_LOG(Info, "Saving log to '%s'", path.c_str());
  // Truncation makes the file hold this run only. A failed open does not throw, which is why
  // logToConsole tests is_open() before it writes.
  logFile_ = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
}

void LogsManager::readLogLevel() {
  std::optional<std::string> level = ConfigurationRegistry::instance()->getStringValue("log_level"_jp);
  if (!level) {
    return;
  }
  std::uint64_t mask = 0;
  bool known = false;
  for (const auto& entry : kLogLevelMasks) {
    if (*level == entry.name) {
      mask = entry.mask;
      known = true;
      break;
    }
  }
  if (!known) {
    SIM_LOG(Error, "Invalid logLevel='%s'. Valid values are none|error|warning|info|verbose", level->c_str());
  }
  // An unknown name arrives here with mask 0 and so acts like "none". When the setting is absent
  // this line is not reached and the default 0x1110 stays.
  logToSystemOutMessageSeverityFlagsMask_ = mask;
  SIM_LOG(Info, "Setting log_level=%s, logToSystemOutMessageSeverityFlagsMask_=%d", level->c_str(),
          static_cast<int>(mask));
}

void LogsManager::onDestroyHandle(const std::shared_ptr<XrSessionData>&) { clear(); }

void LogsManager::logToConsole(std::uint64_t messageSeverity, std::uint64_t messageType, const char* message,
                               const char* file, std::int32_t line) {
  // One mask gates both outputs, so the log file never holds a line that standard error did not
  // also get.
  if ((messageSeverity & logToSystemOutMessageSeverityFlagsMask_) == 0) {
    return;
  }
  char buffer[kLogLineBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  combineMessage(TimeService::instance()->now(), messageSeverity, message, file, line, buffer, sizeof(buffer), true,
                 true, true);
  // The length is measured in the buffer because combineMessage returns the length of the
  // untruncated line, which can exceed the 768 bytes held here.
  const std::size_t length = std::strlen(buffer);
  {
    std::lock_guard lock(logFileMutex_);
    if (logFile_ && logFile_->is_open()) {
      logFile_->write(buffer, static_cast<std::streamsize>(length));
      logFile_->flush();
    }
  }
  std::fwrite(buffer, 1, length, stderr);
  std::fflush(stderr);
}

void LogsManager::addLogEntry(std::uint64_t messageSeverity, std::uint64_t messageType, const char* message,
                              const char* file, std::int32_t line) {
  // The time is taken before the lock, so two threads may append in the opposite order of their
  // times; the list is in order of insertion.
  const XrTimeImpl now = TimeService::instance()->now();
  std::lock_guard lock(logsMutex_);
  if ((messageSeverity & logLevelFilter_) == 0) {
    return;
  }
  // A std::string must not be built from a null pointer, so null texts are stored as empty ones.
  logs_.emplace_back(now, messageSeverity, messageType, message != nullptr ? message : "",
                     file != nullptr ? file : "", line);
  trimLogs();
}

void LogsManager::clear() {
  std::lock_guard lock(logsMutex_);
  logs_.clear();
}

void LogsManager::trimLogs() {
  // A negative maximum counts as 0; cast directly, -1 would become a huge size and nothing would
  // be trimmed. The caller must already hold logsMutex_.
  while (logs_.size() > static_cast<std::size_t>(maxLogs_ < 0 ? 0 : maxLogs_)) {
    logs_.pop_front();
  }
}

std::size_t LogsManager::size() const {
  std::lock_guard lock(logsMutex_);
  return logs_.size();
}

std::int32_t LogsManager::getMaxLogs() const {
  std::lock_guard lock(logsMutex_);
  return maxLogs_;
}

std::uint64_t LogsManager::getLogLevelFilter() const {
  std::lock_guard lock(logsMutex_);
  return logLevelFilter_;
}

// The filter also applies to stored entries when forEach reads them: a narrower one hides them
// without removing them, but messages refused by addLogEntry do not come back with a wider one.
void LogsManager::setLogLevelFilter(std::uint64_t filter) {
  std::lock_guard lock(logsMutex_);
  logLevelFilter_ = filter;
}

void LogsManager::setMaxLogs(std::int32_t maxLogs) {
  std::lock_guard lock(logsMutex_);
  maxLogs_ = maxLogs;
  trimLogs();
}

void LogsManager::setLogFilterText(const char* text) {
  std::lock_guard lock(logsMutex_);
  // At most 127 characters are copied; strncpy does not terminate a text that fills its limit, so
  // the last byte is set separately.
  std::strncpy(logFilterText_, text != nullptr ? text : "", sizeof(logFilterText_) - 1);
  logFilterText_[sizeof(logFilterText_) - 1] = '\0';
}

// The visitor must not call size(), clear() or another method that takes logsMutex_, since the
// lock is held through the whole walk.
void LogsManager::forEach(const std::function<void(const LogEntry&, std::int32_t)>& visitor) const {
  // The list is read under its lock: other threads keep appending while the log window draws.
  std::lock_guard lock(logsMutex_);
  std::int32_t index = 0;
  for (const LogEntry& entry : logs_) {
    if ((entry.messageSeverity & logLevelFilter_) == 0) {
      continue;
    }
    // An empty filter text matches every entry; otherwise the message, not the file name, is
    // searched with case respected.
    if (logFilterText_[0] != '\0' && entry.message.find(logFilterText_) == std::string::npos) {
      continue;
    }
    visitor(entry, index);
    ++index;
  }
}

}  // namespace tessaly
