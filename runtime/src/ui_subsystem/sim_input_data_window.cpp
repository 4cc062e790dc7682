#include "ui_subsystem/sim_input_data_window.h"

#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

InputDataWindow::InputDataWindow(std::shared_ptr<IWindowSubsystem> windowSubsystem)
    : IWindow(WINDOW_ID, "Inputs", "Select and inspect the state of simulated device inputs, and input controls.",
              ImGui::StyleIcons::InputBindings, sim_ui_constants::INPUT_DATA_WINDOW_PRIORITY, 0, 0),
      windowSubsystem_(std::move(windowSubsystem)) {}

}  // namespace tessaly
