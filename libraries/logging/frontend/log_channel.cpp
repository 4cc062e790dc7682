/*
 * Works out the starting level of log channels and links them into one list. Registration, which
 * the channel macro runs during static initialisation, gives a channel without an explicit level
 * the process default, parsed once from the environment, and puts it at the head.
 */
#include "logging/frontend/log_channel.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace pindle::logging {

namespace {

constexpr std::array<std::string_view, 6> kLevelNames = {"Disabled", "Error", "Warning", "Info", "Debug", "Trace"};

// Constant-initialised, so it is already null when channels of other source files register before
// main.
Channel* gChannelHead = nullptr;

bool abbreviates(std::string_view text, std::string_view name) {
  if (text.size() > name.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Level nameToLevel(std::string_view text) {
  if (text.empty()) {
    return kNoLevel;
  }
  // The first match in table order wins: "d" gives Disabled (0), while "de" rules that out and
  // gives Debug (4).
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (abbreviates(text, kLevelNames[i])) {
      return static_cast<Level>(i);
    }
  }
  return kNoLevel;
}

std::uint32_t globalLogLevelUnstripped() {
  static const std::uint32_t level = [] {
    const char* env = std::getenv("XRLOG_DEFAULT_LEVEL");
    if (env != nullptr) {
      Level parsed = nameToLevel(env);
      if (parsed != kNoLevel) {
        std::printf("Using XRLOG_DEFAULT_LEVEL=%s\n", env);
        std::fflush(stdout);
        return parsed | kDefaultMarker;
      }
    }
    // Info with the marker is 0xFFFFFFF3: at least 16, so it reads as a default, while the low
    // four bits still give 3.
    return kDefaultMarker | kInfo;
  }();
  return level;
}

Channel* channelListHead() { return gChannelHead; }

namespace detail {

bool registerChannel(Channel& channel) {
  if (channel.level >= 16) {
    channel.level = globalLogLevelUnstripped();
  }
  // Takes no lock. A channel must be registered once only, since a second time would turn the list
  // into a cycle.
  channel.next = gChannelHead;
  gChannelHead = &channel;
  return true;
}

}  // namespace detail
}  // namespace pindle::logging
