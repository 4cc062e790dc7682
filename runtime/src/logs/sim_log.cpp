/*
 * Sends each log line to its receivers: console and log store, telemetry for errors and warnings,
 * and the debug messengers. HandleLog formats the arguments and passes the text to logMessage,
 * which asks the service manager which services exist and writes to standard error while there is
 * no log service. A thread can hold back its messenger calls with deferMessengerCalls; the lines
 * then wait in a thread-local list until the matching deliverDeferredMessengerCalls.
 */
#include "logs/sim_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "debug_utils/sim_debug_utils_service.h"
#include "logs/sim_logs_manager.h"
#include "sim_service_manager.h"
#include "telemetry/sim_telemetry_service.h"

namespace tessaly {

namespace {

constexpr const char* kProductName = "Tessaly";

// Tested from most to least severe, so a mask with several bits gets the letter of the gravest.
char severityLetter(std::uint64_t severity) {
  if (severity & kSeverityError) return 'E';
  if (severity & kSeverityWarning) return 'W';
  if (severity & kSeverityInfo) return 'I';
  if (severity & kSeverityVerbose) return 'V';
  return '-';
}

// The source file of a log line relative to the source tree. The build names
// files relative to the tree already; a file compiled without that (a build
// through a compiler cache, a build folder elsewhere) may still carry the
// build machine's folders or the build folder's "../" in front.
const char* sourceRelativePath(const char* file) {
  if (file == nullptr) return nullptr;
  static constexpr const char* kThisFile = "runtime/src/logs/sim_log.cpp";
  // Computed once from this file's own path: "/build/runtime/src/logs/sim_log.cpp" has 35
  // characters and the known suffix 28, so the root is the first 7, "/build/". An already relative
  // path gives 0 and nothing is cut.
  static const std::size_t rootLength = [] {
    const std::size_t length = std::strlen(__FILE__);
    const std::size_t suffix = std::strlen(kThisFile);
    return length > suffix && std::strcmp(__FILE__ + length - suffix, kThisFile) == 0 ? length - suffix : 0;
  }();
  if (rootLength > 0 && std::strncmp(file, __FILE__, rootLength) == 0) {
    file += rootLength;
  }
  while (std::strncmp(file, "../", 3) == 0 || std::strncmp(file, "./", 2) == 0) {
    file += file[0] == '.' && file[1] == '/' ? 2 : 3;
  }
  return file;
}

// Appends at position n within `size`, adding whatever length the format reports.
template <typename... Args>
void appendAt(char* buffer, std::size_t size, std::int64_t& n, const char* format, Args... args) {
  // snprintf returns the full length even when it cuts the text, so n can pass size. Callers check
  // n first, because size - n would otherwise wrap round to a huge unsigned number.
  int written = std::snprintf(buffer + n, size - static_cast<std::size_t>(n), format, args...);
  if (written > 0) {
    n += written;
  }
}

// The lines a thread logged inside stretches that call no messenger (see
// deferMessengerCalls), for the messengers.
struct DeferredLine {
  std::uint64_t severity = 0;
  std::uint64_t types = 0;
  std::string message;
  std::string messageId;
};
// A depth, not a flag, so that deferring stretches can nest within a thread.
thread_local int messengerCallsDeferred = 0;
thread_local std::vector<DeferredLine> deferredLines;

XrResult toMessengers(std::uint64_t severity, std::uint64_t types, const char* message, const char* messageId) {
  if (!ServiceManager::getInstance().hasService<DebugUtilsService>()) {
    return XR_SUCCESS;
  }
  return DebugUtilsService::instance()->logMessage(severity, types, message, messageId, {});
}

}  // namespace

void deferMessengerCalls() { ++messengerCallsDeferred; }

void deliverDeferredMessengerCalls() {
  // The first test keeps an unmatched call from driving the depth below zero. After two defers,
  // the first call goes from 2 to 1 and returns; the second reaches 0 and delivers.
  if (messengerCallsDeferred <= 0 || --messengerCallsDeferred > 0 || deferredLines.empty()) {
    return;
  }
  // Taken out of the shared list first, so a messenger that logs or defers again cannot change the
  // vector being walked.
  std::vector<DeferredLine> lines = std::move(deferredLines);
  deferredLines.clear();
  for (const DeferredLine& line : lines) {
    toMessengers(line.severity, line.types, line.message.c_str(), line.messageId.c_str());
  }
}

void HandleLog(LogLevel level, const char* file, std::int32_t line, const char* format, ...) {
  char message[kLogMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  logMessage(severityMask(level), kMessageTypeGeneral, message, file, line);
}

XrResult logMessage(std::uint64_t messageSeverity, std::uint64_t messageTypes, const char* message, const char* file,
                    std::int32_t line) {
  file = sourceRelativePath(file);
  ServiceManager& services = ServiceManager::getInstance();

  if (services.hasService<LogsService>()) {
    LogsService::instance()->logToConsole(messageSeverity, messageTypes, message, file, line);
    LogsService::instance()->addLogEntry(messageSeverity, messageTypes, message, file, line);
  } else {
    // Start-up fallback: every message, whatever its level, goes to standard error.
    char lineBuffer[kLogLineBufferSize];
    std::memset(lineBuffer, 0, sizeof(lineBuffer));
    combineMessage(XrTimeImpl::now(), messageSeverity, message, file, line, lineBuffer, sizeof(lineBuffer), true, true,
                   true);
    std::fputs(lineBuffer, stderr);
    std::fflush(stderr);
  }

  if (services.hasService<TelemetryService>()) {
    if (messageSeverity & kSeverityError) {
      TelemetryService::instance()->logError(message != nullptr ? message : "");
    } else if (messageSeverity & kSeverityWarning) {
      TelemetryService::instance()->logWarning(message != nullptr ? message : "");
    }
  }

  if (services.hasService<DebugUtilsService>()) {
    char messageId[kLogMessageIdBufferSize];
    std::memset(messageId, 0, sizeof(messageId));
    std::snprintf(messageId, sizeof(messageId), "%s:%d", file != nullptr ? file : "", line);
    if (messengerCallsDeferred > 0) {
      // Copies the texts, since the caller's buffers may be gone by delivery. Success is returned
      // because no messenger has been asked yet.
      deferredLines.push_back({messageSeverity, messageTypes, message != nullptr ? message : "", messageId});
      return XR_SUCCESS;
    }
    return toMessengers(messageSeverity, messageTypes, message != nullptr ? message : "", messageId);
  }
  return XR_SUCCESS;
}

std::int32_t combineMessage(XrTimeImpl time, std::uint64_t messageSeverity, const char* message, const char* file,
                            std::int32_t line, char* buffer, std::size_t size, bool withProductTag, bool withTime,
                            bool withNewline) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  const auto room = static_cast<std::int64_t>(size);
  std::int64_t n = 0;
  buffer[0] = '\0';
  if (withProductTag) {
    appendAt(buffer, size, n, "[%s]", kProductName);
  }
  // Zero-padded to 12 characters: 3.5 seconds prints as 00003.500000.
  if (withTime && n < room) {
    appendAt(buffer, size, n, "[%012.6f]", time.secondsSinceStart());
  }
  if (n < room) {
    appendAt(buffer, size, n, "[%c]", severityLetter(messageSeverity));
  }
  if (file != nullptr && n < room) {
    appendAt(buffer, size, n, "[%s:%d] ", file, line);
  }
  if (n < room) {
    appendAt(buffer, size, n, "%s", message != nullptr ? message : "");
  }
  // Needs two free bytes, one for the newline and one for the terminator.
  if (withNewline && n < room - 1) {
    buffer[n] = '\n';
    ++n;
  }
  // After a cut n may exceed the buffer, so the terminator goes into the last byte. The returned n
  // is then larger than the text actually stored.
  buffer[n < room ? n : room - 1] = '\0';
  return static_cast<std::int32_t>(n);
}

}  // namespace tessaly
