#pragma once

// The "Mixed Reality" tool window and its "KQZ" section. The window only
// hosts sections, drawn one below the other; the anchor service registers
// them when a session's tool UI is set up.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class MrWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "mixed_reality";
  MrWindow();
  // Installs the flat layout on first use; the sections get no frame-end information.
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

// Whether passthrough frames arrive from the environment server, and the
// positions of the starting points it returned.
class KqzWindowSection : public IWindowSection {
 public:
  KqzWindowSection();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  void renderKqzStatusSection(std::shared_ptr<XrSessionData> session, const XrFrameEndInfo* frameEndInfo);
};

}  // namespace tessaly
