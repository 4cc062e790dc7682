#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace pindle::logging {

using Level = std::uint32_t;

using LogSinkCallback = int32_t (*)(Level level, const char* channel, std::size_t channelLength,
                                    const char* text, std::size_t textLength, void* userData);
using FatalLogFunc = int32_t (*)(const char* text, std::size_t length, void* userData);

// One link of the sink chain. A node owns the rest of the chain behind it.
struct LogSinkNode {
  std::atomic<LogSinkNode*> next{nullptr};
  LogSinkCallback callback = nullptr;
  void* userData = nullptr;
  std::string name;

  ~LogSinkNode();
};

struct LogBrokerConfig {
  std::mutex mutex;  // for whoever changes the chain
  std::atomic<LogSinkNode*> firstSink{nullptr};
  FatalLogFunc fatalLogFunc = nullptr;
  void* fatalLogFuncUserData = nullptr;

  ~LogBrokerConfig();
};

LogBrokerConfig& getLogBrokerConfig();
LogSinkNode* getFirstSinkNode();

bool log(Level level, const char* channel, std::size_t channelLength, const char* text,
         std::size_t textLength);
int32_t logFatalError(const char* text, std::size_t length);
inline int32_t logFatalError(std::string_view text) { return logFatalError(text.data(), text.size()); }

FatalLogFunc getFatalLogHandler();
void* getFatalLogFuncUserData();

// Name printed by the no-sink fallback for a level ("???" outside 0 to 5).
const char* fallbackLevelName(Level level);

}  // namespace pindle::logging

extern "C" {
bool xrlog_log(pindle::logging::Level level, const char* channel, std::size_t channelLength,
               const char* text, std::size_t textLength);
int32_t xrlog_logFatalError(const char* text, std::size_t length);
pindle::logging::FatalLogFunc xrlog_getFatalLogHandler();
}
