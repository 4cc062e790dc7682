#pragma once

// The tool UI's theme: persisted under "ui/theme" ("Dark", "Light" or
// "Classic"; anything else counts as nothing stored, and Dark applies), and
// the Settings section that picks it.

#include <optional>

#include "sim_service.h"
#include "ui_subsystem/sim_window.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

// The theme the user picked last in this process; Dark at load.
extern ImGui::Theme currentTheme;

class ThemeService : public IService {
 public:
  static constexpr const char* kThemeKey = "ui/theme";

  static ThemeService* instance();

  std::optional<ImGui::Theme> getPersistedTheme() const;
  void persistTheme(ImGui::Theme theme) const;
};

class ThemeWindowSection : public IWindowSection {
 public:
  // Selects and applies the persisted theme, or Dark when none is stored.
  ThemeWindowSection();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  int selectedTheme() const { return selectedTheme_; }

 private:
  int selectedTheme_ = 0;
};

}  // namespace tessaly
