#pragma once

// The "Settings" tool window; its sections come from the settings service and
// other parts of the runtime.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class SettingsWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "settings";
  SettingsWindow();
};

}  // namespace tessaly
