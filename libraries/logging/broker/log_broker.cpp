/*
 * Hands each log message to a process-wide chain of sinks, or prints it to standard output when
 * the chain is empty. The C++ logging calls forward to the extern "C" functions, which read one
 * shared configuration object that owns the chain and holds the fatal handler with its user data.
 * Fatal messages bypass the sinks: they go to that handler, or to standard error when none is set.
 */
#include "logging/broker/log_broker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pindle::logging {

// Deleting a node deletes its successor in turn, so freeing the head frees the whole chain. Nodes
// must therefore come from new and belong to one chain only.
LogSinkNode::~LogSinkNode() { delete next.exchange(nullptr); }

LogBrokerConfig::~LogBrokerConfig() { delete firstSink.exchange(nullptr); }

LogBrokerConfig& getLogBrokerConfig() {
  // Function-local static: built on first use, destroyed at process exit.
  static LogBrokerConfig config;
  return config;
}

// Acquire pairs with a release store of the head, so a reader that sees a node also sees the
// fields written before it was published.
LogSinkNode* getFirstSinkNode() { return getLogBrokerConfig().firstSink.load(std::memory_order_acquire); }

const char* fallbackLevelName(Level level) {
  switch (level) {
    case 0:
    case 1:
      return "ERROR";
    case 2:
      return "WARNING";
    case 3:
      return "INFO";
    case 4:
      return "DEBUG";
    case 5:
      return "TRACE";
    default:
      return "???";
  }
}

bool log(Level level, const char* channel, std::size_t channelLength, const char* text,
         std::size_t textLength) {
  return xrlog_log(level, channel, channelLength, text, textLength);
}

int32_t logFatalError(const char* text, std::size_t length) { return xrlog_logFatalError(text, length); }

FatalLogFunc getFatalLogHandler() { return xrlog_getFatalLogHandler(); }

void* getFatalLogFuncUserData() { return getLogBrokerConfig().fatalLogFuncUserData; }

}  // namespace pindle::logging

namespace {
std::once_flag gNoSinkWarningOnce;
}

extern "C" bool xrlog_log(pindle::logging::Level level, const char* channel, std::size_t channelLength,
                          const char* text, std::size_t textLength) {
  using namespace pindle::logging;
  LogSinkNode* node = getFirstSinkNode();
  if (node != nullptr) {
    bool result = true;
    while (node != nullptr && node->callback != nullptr) {
      // Only a return of 1 counts as success. A failure is remembered but does not end the walk,
      // so the sinks behind it still get the message.
      if (node->callback(level, channel, channelLength, text, textLength, node->userData) != 1) {
        result = false;
      }
      node = node->next.load(std::memory_order_acquire);
    }
    return result;
  }

  std::call_once(gNoSinkWarningOnce, [] {
    const char* debug = std::getenv("XRLOG_DEBUG");
    if (debug != nullptr && std::strcmp(debug, "1") == 0) {
      std::fputs("XRLOG WARNING: No log sinks configured, using default fallback!\n", stderr);
    }
  });
  // The precisions bound both texts by their lengths, as neither has to be null-terminated.
  std::fprintf(stdout, "[%.*s][%s]: %.*s\n", static_cast<int>(channelLength), channel,
               fallbackLevelName(level), static_cast<int>(textLength), text);
  std::fflush(stdout);
  // False even though the line was printed, because no sink took the message.
  return false;
}

extern "C" int32_t xrlog_logFatalError(const char* text, std::size_t length) {
  auto& config = pindle::logging::getLogBrokerConfig();
  if (config.fatalLogFunc != nullptr) {
    return config.fatalLogFunc(text, length, config.fatalLogFuncUserData);
  }
  std::fprintf(stderr, "[FATAL]: %.*s\n", static_cast<int>(length), text);
  std::fflush(stderr);
  return 0;
}

extern "C" pindle::logging::FatalLogFunc xrlog_getFatalLogHandler() {
  return pindle::logging::getLogBrokerConfig().fatalLogFunc;
}
