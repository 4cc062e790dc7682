#pragma once

// The "Mixed Reality" tool window; its sections come from the anchor and
// passthrough parts of the runtime.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class MrWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "mixed_reality";
  MrWindow();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

}  // namespace tessaly
