#pragma once

// The "Logs" tool window: the runtime's in-memory log list.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class LogWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "log";
  LogWindow();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

}  // namespace tessaly
