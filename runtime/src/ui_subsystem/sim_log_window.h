#pragma once

// The "Logs" tool window: the runtime's in-memory log list with its level,
// maximum and text filters, line options, copy buttons and auto-scroll.
// Everything it does to the list runs under the list's own mutex.

#include <array>
#include <cstdint>

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class LogWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "log";
  static constexpr std::array<const char*, 4> logLevelNames{"VERBOSE", "INFO", "WARNING", "ERROR"};
  static constexpr std::array<std::uint64_t, 4> logLevelValues{0x1, 0x10, 0x100, 0x1000};

  LogWindow();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  std::int32_t maxLogsInput_ = 100;
  bool autoScroll_ = true;
  bool wrap_ = false;
  bool showPath_ = false;
  bool showButtons_ = true;
  bool showTime_ = true;
  char filterText_[128] = {};
};

}  // namespace tessaly
