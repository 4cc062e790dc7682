/*
 * Applies one of three looks to the ImGui tool windows and converts between a theme and its name.
 * A theme function resets the global ImGuiStyle to a stock colour set, then overwrites selected
 * entries, then sets the corner roundings; the reset has to come first because it discards earlier
 * changes. Colours that widgets read directly are kept in the StyleColors variables and assigned
 * along with the style. Both are plain globals, so a theme change belongs on the thread that draws
 * the UI.
 */
#include <mutex>

#include "utils/sim_imgui_utils.h"

namespace ImGui {

// Indexed by the numeric value of Theme, so the order must follow the enumeration: Theme::Light is
// 1 and entry 1 is "Light". createThemeMap() repeats the same spellings as its keys, and both must
// change together.
const std::array<const char*, 3> themeNames{"Dark", "Light", "Classic"};

namespace StyleColors {

// Until a theme function runs, the foreground and both backgrounds are white with alpha 0, so text
// drawn with Foreground_ is invisible.
ImVec4 Foreground_{1.0f, 1.0f, 1.0f, 0.0f};
ImVec4 Background_{1.0f, 1.0f, 1.0f, 0.0f};
ImVec4 TransparentBackground_{1.0f, 1.0f, 1.0f, 0.0f};
ImVec4 SuccessStatic_{0.0f, 1.0f, 0.0f, 1.0f};
ImVec4 SuccessActive_{0.0f, 1.0f, 0.0f, 1.0f};
ImVec4 SuccessMixed_{0.0f, 1.0f, 0.0f, 1.0f};
ImVec4 ErrorActive_{1.0f, 0.0f, 0.0f, 1.0f};
ImVec4 WarningActive_{1.0f, 0.647f, 0.0f, 1.0f};
float BlendPercent_ = 0.0f;

ImVec4 GetForeground() { return Foreground_; }
ImVec4 GetBackground() { return Background_; }
ImVec4 GetSuccessActive() { return SuccessActive_; }
ImVec4 GetSuccessMixed() { return SuccessMixed_; }
ImVec4 GetErrorActive() { return ErrorActive_; }
ImVec4 GetWarningActive() { return WarningActive_; }
// Read from the live ImGui style and not from a variable above, so this needs a current ImGui
// context.
ImVec4 GetSecondaryStatic() { return GetStyle().Colors[ImGuiCol_TitleBg]; }
ImVec4 GetPrimaryColorActive() { return GetStyle().Colors[ImGuiCol_ButtonActive]; }

}  // namespace StyleColors

namespace {

void setColours(std::initializer_list<ImGuiCol> targets, const ImVec4& colour) {
  ImGuiStyle& style = GetStyle();
  for (ImGuiCol target : targets) {
    style.Colors[target] = colour;
  }
}

// ImGuiCol_Tab is not among the plain entries; setBaseDarkStyle() gives idle tabs the dark panel
// colour instead.
void setAccents(const ImVec4& active, const ImVec4& hovered, const ImVec4& plain) {
  setColours({ImGuiCol_ScrollbarGrabActive, ImGuiCol_SliderGrabActive, ImGuiCol_ButtonActive, ImGuiCol_HeaderActive,
              ImGuiCol_ResizeGripActive, ImGuiCol_TabActive},
             active);
  setColours({ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ButtonHovered, ImGuiCol_HeaderHovered, ImGuiCol_ResizeGripHovered,
              ImGuiCol_TabHovered},
             hovered);
  setColours({ImGuiCol_ScrollbarGrab, ImGuiCol_SliderGrab, ImGuiCol_Button, ImGuiCol_Header, ImGuiCol_ResizeGrip},
             plain);
}

void setRoundings() {
  ImGuiStyle& style = GetStyle();
  style.WindowRounding = 10.0f;
  style.FrameRounding = 10.0f;
  style.ScrollbarRounding = 5.0f;
}

// A default style with one of ImGui's stock colour sets.
void resetStyle(void (*stockColours)(ImGuiStyle*)) {
  // Assigning a fresh ImGuiStyle also drops sizes and roundings set earlier, so callers apply
  // their own values after this call.
  GetStyle() = ImGuiStyle();
  stockColours(&GetStyle());
}

}  // namespace

void setBaseDarkStyle() {
  using namespace StyleColors;
  BlendPercent_ = 0.6f;
  const ImVec4 foreground{0.7758223f, 0.791298f, 0.83077f, 1.0f};
  setColours({ImGuiCol_Text, ImGuiCol_CheckMark}, foreground);
  Foreground_ = foreground;
  const ImVec4 background{0.01520851f, 0.02315336f, 0.03189603f, 1.0f};
  setColours({ImGuiCol_WindowBg, ImGuiCol_PopupBg}, background);
  Background_ = background;
  TransparentBackground_ = {0.01520851f, 0.02315336f, 0.03189603f, 0.7843137f};
  setAccents({0.02624122f, 0.2462014f, 1.0f, 1.0f}, {0.05951124f, 0.3185468f, 1.0f, 1.0f},
             {0.0f, 0.07036011f, 0.48515f, 1.0f});
  setColours({ImGuiCol_BorderShadow, ImGuiCol_FrameBgActive, ImGuiCol_TitleBgActive, ImGuiCol_TitleBgCollapsed,
              ImGuiCol_TabUnfocusedActive},
             {0.04817182f, 0.05126947f, 0.05448028f, 1.0f});
  setColours({ImGuiCol_TextDisabled, ImGuiCol_ChildBg, ImGuiCol_Border, ImGuiCol_FrameBg, ImGuiCol_TitleBg,
              ImGuiCol_MenuBarBg, ImGuiCol_ScrollbarBg, ImGuiCol_Tab, ImGuiCol_TabUnfocused},
             {0.01764195f, 0.01850022f, 0.01938236f, 1.0f});
  SuccessActive_ = {0.03071344f, 0.3613069f, 0.07227186f, 1.0f};
  SuccessStatic_ = {0.8713672f, 0.02121901f, 0.06662595f, 1.0f};
  // Linear blend from SuccessStatic_ to SuccessActive_, so both and BlendPercent_ must be assigned
  // before this point. With 0.6 the red part is 0.8714 + (0.0307 - 0.8714) * 0.6, about 0.367.
  SuccessMixed_ = {SuccessStatic_.x + (SuccessActive_.x - SuccessStatic_.x) * BlendPercent_,
                   SuccessStatic_.y + (SuccessActive_.y - SuccessStatic_.y) * BlendPercent_,
                   SuccessStatic_.z + (SuccessActive_.z - SuccessStatic_.z) * BlendPercent_,
                   SuccessStatic_.w + (SuccessActive_.w - SuccessStatic_.w) * BlendPercent_};
  ErrorActive_ = {0.9559735f, 0.2158605f, 0.1682694f, 1.0f};
  WarningActive_ = {1.0f, 0.3762622f, 0.0f, 1.0f};
}

void setDarkTheme() {
  resetStyle(&ImGui::StyleColorsDark);
  setBaseDarkStyle();
  setRoundings();
}

void setClassicTheme() {
  resetStyle(&ImGui::StyleColorsClassic);
  setBaseDarkStyle();
  // Must follow setBaseDarkStyle(), which sets accents of its own that these replace. Stock
  // classic colours remain only in entries that neither call touches.
  setAccents({0.3564003f, 0.3139887f, 0.9386859f, 1.0f}, {0.2422812f, 0.184475f, 0.921582f, 1.0f},
             {0.1559265f, 0.1022417f, 0.6938719f, 1.0f});
  setRoundings();
}

void setLightTheme() {
  using namespace StyleColors;
  resetStyle(&ImGui::StyleColorsLight);
  const ImVec4 black{0.0f, 0.0f, 0.0f, 1.0f};
  setColours({ImGuiCol_Text, ImGuiCol_CheckMark}, black);
  Foreground_ = black;
  const ImVec4 background{0.7758223f, 0.791298f, 0.83077f, 1.0f};
  setColours({ImGuiCol_WindowBg, ImGuiCol_PopupBg}, background);
  Background_ = background;
  TransparentBackground_ = {background.x, background.y, background.z, 0.7843137f};
  setRoundings();
}

void setTheme(Theme theme) {
  switch (theme) {
    case Theme::Classic:
      setClassicTheme();
      break;
    case Theme::Light:
      setLightTheme();
      break;
    // A value outside the enumeration, for example one cast from a stored integer, also ends up as
    // the dark theme.
    default:
      setDarkTheme();
      break;
  }
}

std::unordered_map<std::string, Theme> createThemeMap() {
  return {{"Dark", Theme::Dark}, {"Light", Theme::Light}, {"Classic", Theme::Classic}};
}

std::optional<Theme> themeNameToTheme(const std::string& name) {
  static std::once_flag once;
  static std::unordered_map<std::string, Theme> map;
  // The map is filled once, even when several threads ask first at the same time, and is only read
  // afterwards. Lookup is exact and case-sensitive: "Light" is found, "light" gives nullopt.
  std::call_once(once, [] { map = createThemeMap(); });
  const auto it = map.find(name);
  if (it == map.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> themeToThemeName(Theme theme) {
  const int value = static_cast<int>(theme);
  // An enum class can hold any int, so the value is checked before it becomes an index: 2 gives
  // "Classic", while 3 and -1 give nullopt.
  if (value < 0 || value >= static_cast<int>(themeNames.size())) {
    return std::nullopt;
  }
  return std::string(themeNames[static_cast<std::size_t>(value)]);
}

}  // namespace ImGui
