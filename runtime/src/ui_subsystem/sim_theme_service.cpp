/*
 * Restores, applies and stores the colour theme of the tool UI. The section's constructor asks the
 * service for the stored name and applies it to ImGui; a later pick in the combo box is applied at
 * once and written back under the same key, where the next construction finds it.
 */
#include "ui_subsystem/sim_theme_service.h"

#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "ui_subsystem/sim_ui_constants.h"

namespace tessaly {

ImGui::Theme currentTheme = ImGui::Theme::Dark;

ThemeService* ThemeService::instance() { return ServiceManager::getInstance().getService<ThemeService>().get(); }

std::optional<ImGui::Theme> ThemeService::getPersistedTheme() const {
  const auto name = ConfigurationRegistry::instance()->getStringValue(utils::toJsonPtr(kThemeKey));
  if (!name) {
    return std::nullopt;
  }
  return ImGui::themeNameToTheme(*name);
}

void ThemeService::persistTheme(ImGui::Theme theme) const {
  // A theme without a name is not written, so the earlier entry stays.
  if (const auto name = ImGui::themeToThemeName(theme)) {
    ConfigurationRegistry::instance()->setValue(utils::toJsonPtr(kThemeKey), *name);
  }
}

ThemeWindowSection::ThemeWindowSection()
    : IWindowSection("Theme", sim_ui_constants::THEME_WINDOW_SECTION_PRIORITY, false) {
  const ImGui::Theme theme = ThemeService::instance()->getPersistedTheme().value_or(ImGui::Theme::Dark);
  selectedTheme_ = static_cast<int>(theme);
  // ImGui keeps its style in the context, so without one the theme is only preselected for the
  // combo box.
  if (ImGui::GetCurrentContext() != nullptr) {
    ImGui::setTheme(theme);
  }
}

void ThemeWindowSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                const XrFrameEndInfo* /*frameEndInfo*/) {
  ImGui::Text("Select Theme");
  ImGui::SameLine(8.0f * ImGui::GetFontSize());
  if (ImGui::Combo("##Theme", &selectedTheme_, ImGui::themeNames.data(), static_cast<int>(ImGui::themeNames.size()))) {
    const auto theme = static_cast<ImGui::Theme>(selectedTheme_);
    ImGui::setTheme(theme);
    currentTheme = theme;
    ThemeService::instance()->persistTheme(currentTheme);
  }
}

}  // namespace tessaly
