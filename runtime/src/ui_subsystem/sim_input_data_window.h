#pragma once

// The "Inputs" tool window, holding the window back end it reports about.

#include <memory>

#include "ui_subsystem/sim_window.h"
#include "ui_subsystem/sim_window_subsystem.h"

namespace tessaly {

class InputDataWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "device_input";
  explicit InputDataWindow(std::shared_ptr<IWindowSubsystem> windowSubsystem);

 private:
  std::shared_ptr<IWindowSubsystem> windowSubsystem_;
};

}  // namespace tessaly
