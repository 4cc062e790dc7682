#include "ui_subsystem/sim_about_window.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim_platform_utils.h"
#include "settings/sim_settings_service.h"
#include "sim_api_stack.h"
#include "sim_configuration_registry.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

AboutWindow::AboutWindow()
    : IWindow(WINDOW_ID, "About", "Information about Tessaly", ImGui::StyleIcons::About,
              sim_ui_constants::ABOUT_WINDOW_PRIORITY, 0, 0) {}

void AboutWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  if (!layout_) {
    layout_ = std::make_shared<FlatWindowLayout>(sharedFromThis<IWindow>());
  }
  IWindow::render(session, frameEndInfo);
}

SystemPathWindowSection::SystemPathWindowSection()
    : IWindowSection("System Path", sim_ui_constants::ABOUT_WINDOW_SYSTEM_PATH_PRIORITY, false) {}

void SystemPathWindowSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                     const XrFrameEndInfo* /*frameEndInfo*/) {
  const std::string library = PlatformUtils::getInstance()->currentDynamicLibraryPath().string();
  const std::string persist = ConfigurationRegistry::instance()->getPersistDir();
  ImGui::TextWrapped("Runtime: %s", library.c_str());
  ImGui::TextWrapped("User data: %s", persist.c_str());
}

ExtensionsConfigsProfilesWindowSection::ExtensionsConfigsProfilesWindowSection()
    : IWindowSection("Extensions Configs Profiles", sim_ui_constants::ABOUT_WINDOW_EXTENSIONS_CONFIGS_PROFILES_PRIORITY,
                     false) {}

void ExtensionsConfigsProfilesWindowSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                                    const XrFrameEndInfo* /*frameEndInfo*/) {
  std::vector<std::string> names;
  for (const auto& [name, version] : XrApiStack::getInstance()->getSupportedExtensions()) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  ImGui::Text("Supported extensions: %zu", names.size());
  for (const auto& name : names) {
    ImGui::BulletText("%s", name.c_str());
  }
}

VersionWindowSection::VersionWindowSection()
    : IWindowSection("Version Copyright", sim_ui_constants::ABOUT_WINDOW_VERSION, false) {}

void VersionWindowSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                  const XrFrameEndInfo* /*frameEndInfo*/) {
  const std::string version = SettingsService::instance()->getVersion();
  ImGui::Text("Tessaly %s", version.c_str());
}

}  // namespace tessaly
