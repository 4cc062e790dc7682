// The settings service's contribution to the tool UI.

#include "settings/sim_settings_service.h"
#include "settings/sim_settings_window.h"
#include "ui_subsystem/sim_theme_service.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {

void SettingsService::setupUI() {
  WindowService::instance()->registerSectionToWindow(SettingsWindow::WINDOW_ID, std::make_shared<ThemeWindowSection>());
}

}  // namespace tessaly
