#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logging/broker/log_broker.h"

namespace pindle::logging {

inline constexpr Level kDisabled = 0;
inline constexpr Level kError = 1;
inline constexpr Level kWarning = 2;
inline constexpr Level kInfo = 3;
inline constexpr Level kDebug = 4;
inline constexpr Level kTrace = 5;
inline constexpr Level kNoLevel = 15;

// A level of 16 or more marks "not set explicitly"; its low four bits are in force.
inline constexpr std::uint32_t kDefaultMarker = 0xFFFFFFF0u;

struct Channel {
  std::string_view name;
  std::uint32_t level = kDefaultMarker | kInfo;
  Channel* next = nullptr;

  explicit constexpr Channel(std::string_view channelName) : name(channelName) {}

  bool enabled(Level messageLevel) const { return (level & 0xFu) >= messageLevel; }
};

// The level whose name `text` abbreviates, ignoring case; kNoLevel for none.
Level nameToLevel(std::string_view text);

// The process-wide default level, with the default marker; read once from XRLOG_DEFAULT_LEVEL.
std::uint32_t globalLogLevelUnstripped();

// Head of the process-wide channel list.
Channel* channelListHead();

namespace detail {

bool registerChannel(Channel& channel);

class ShortRevisionSnippet {
 public:
  static constexpr std::size_t kLength = 18;
  // 18 characters, not terminated: "[rev: xxxxxxxxxx] ".
  static const char* getSnippet();
};

// Formats into a small inline buffer that grows on the heap when needed.
using MessageBuffer = fmt::basic_memory_buffer<char, 120>;

template <typename... Args>
void logMessage(Channel& channel, Level level, fmt::format_string<Args...> format, Args&&... args) {
  MessageBuffer buffer;
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  log(level, channel.name.data(), channel.name.size(), buffer.data(), buffer.size());
}

template <typename... Args>
[[noreturn]] void logFatal(const char* file, int line, const char* checkText, const char* fatalText,
                           fmt::format_string<Args...> format, Args&&... args) {
  MessageBuffer buffer;
  buffer.append(ShortRevisionSnippet::getSnippet(), ShortRevisionSnippet::getSnippet() + ShortRevisionSnippet::kLength);
  if (checkText != nullptr) {
    fmt::format_to(std::back_inserter(buffer), "{}:{} Check '{}' failed: ", file, line, checkText);
  } else {
    fmt::format_to(std::back_inserter(buffer), "{}:{} {}: ", file, line, fatalText);
  }
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  logFatalError(buffer.data(), buffer.size());
  std::abort();
}

}  // namespace detail
}  // namespace pindle::logging

// Declares the channel of this source file, registered during static
// initialisation: PINDLE_LOG_CHANNEL(kChannel, "DiskFile");
#define PINDLE_LOG_CHANNEL(var, channelName)                  \
  static ::pindle::logging::Channel var{channelName};         \
  [[maybe_unused]] static const bool var##Registered_ = ::pindle::logging::detail::registerChannel(var)

#define PINDLE_LOG(channel, lvl, ...)                                                          \
  do {                                                                                         \
    if ((channel).enabled(lvl)) {                                                              \
      ::pindle::logging::detail::logMessage(channel, lvl, __VA_ARGS__);                         \
    }                                                                                          \
  } while (0)

#define PINDLE_LOG_ERROR(channel, ...) PINDLE_LOG(channel, ::pindle::logging::kError, __VA_ARGS__)
#define PINDLE_LOG_WARNING(channel, ...) PINDLE_LOG(channel, ::pindle::logging::kWarning, __VA_ARGS__)
#define PINDLE_LOG_INFO(channel, ...) PINDLE_LOG(channel, ::pindle::logging::kInfo, __VA_ARGS__)
#define PINDLE_LOG_DEBUG(channel, ...) PINDLE_LOG(channel, ::pindle::logging::kDebug, __VA_ARGS__)
#define PINDLE_LOG_TRACE(channel, ...) PINDLE_LOG(channel, ::pindle::logging::kTrace, __VA_ARGS__)

// Stops the process with a message when `cond` is false.
#define PINDLE_CHECK(cond, ...)                                                                \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      ::pindle::logging::detail::logFatal(__FILE__, __LINE__, #cond, nullptr, __VA_ARGS__);    \
    }                                                                                          \
  } while (0)

#define PINDLE_FATAL(text, ...) ::pindle::logging::detail::logFatal(__FILE__, __LINE__, nullptr, text, __VA_ARGS__)
