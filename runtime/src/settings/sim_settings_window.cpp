#include "settings/sim_settings_window.h"

#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

SettingsWindow::SettingsWindow()
    : IWindow(WINDOW_ID, "Settings", "Project settings", ImGui::StyleIcons::Settings,
              sim_ui_constants::SETTINGS_WINDOW_PRIORITY, 0, 0) {}

}  // namespace tessaly
