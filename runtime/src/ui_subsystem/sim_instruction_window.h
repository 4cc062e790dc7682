#pragma once

// The "Input Bindings" tool window: a read-only reference of every keyboard,
// mouse and game-controller binding of the input simulation. The Inputs window
// owns it and shows it from its "View Binding Details" button.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class InstructionWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "input_bindings_v2";
  InstructionWindow();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

}  // namespace tessaly
