// The settings service's contribution to the tool UI.

#include <algorithm>

#include "data_forwarding/sim_data_forwarding_window_section.h"
#include "settings/sim_settings_service.h"
#include "settings/sim_settings_window.h"
#include "telemetry/sim_telemetry_window_consent_section.h"
#include "ui_subsystem/sections/sim_device_window_section.h"
#include "ui_subsystem/sim_theme_service.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {

namespace {

// Registers a new section of type T under "settings" unless one is there
// already, so that running the set-up twice for a session adds nothing.
template <class T>
void registerOnce() {
  WindowManager* windows = WindowService::instance();
  if (auto sections = windows->getSectionsByWindowId(SettingsWindow::WINDOW_ID)) {
    const bool present = std::any_of(sections->begin(), sections->end(), [](const auto& section) {
      return std::dynamic_pointer_cast<T>(section) != nullptr;
    });
    if (present) {
      return;
    }
  }
  windows->registerSectionToWindow(SettingsWindow::WINDOW_ID, std::make_shared<T>());
}

}  // namespace

void SettingsService::setupUI() {
  registerOnce<TelemetryWindowConsentSection>();
  registerOnce<DeviceWindowSection>();
  registerOnce<DataForwardingWindowSection>();
  registerOnce<ExperimentalWindowSection>();
  registerOnce<ThemeWindowSection>();
}

}  // namespace tessaly
