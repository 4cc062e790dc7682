#pragma once

// A small toolkit over Dear ImGui used by every tool window: tracked widgets
// that report what the user does to telemetry, the main-menu entry, delayed
// tooltips, the popup close button, the semantic palette that follows the
// theme, the icon glyphs and the three themes. The widgets live beside ImGui's
// own functions; the window drawing function lives in the runtime namespace.

#include <openxr/openxr.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaly {
class IWindow;
class XrSessionData;

// Draws one tool window: the ImGui window "<icon> <title><grab>###<id>" with
// the window's content; false (and the window hidden) when the user closed it
// with its close button in this frame.
bool renderWindow(const std::shared_ptr<IWindow>& window, const std::shared_ptr<XrSessionData>& session,
                  const XrFrameEndInfo* frameEndInfo);
}  // namespace tessaly

namespace ImGui {

// The three fonts of the tool UI: regular 18 px, regular 16 px, bold 18 px (times the DPI scale).
extern std::array<ImFont*, 3> kFonts;

// Width reserved for an icon in the main menu, in unscaled pixels.
inline constexpr float ICON_PADDING = 18.0f;

enum class Theme : int { Dark = 0, Light = 1, Classic = 2 };
extern const std::array<const char*, 3> themeNames;

namespace StyleColors {
extern ImVec4 Foreground_;
extern ImVec4 Background_;
extern ImVec4 TransparentBackground_;
extern ImVec4 SuccessStatic_;
extern ImVec4 SuccessActive_;
extern ImVec4 SuccessMixed_;
extern ImVec4 ErrorActive_;
extern ImVec4 WarningActive_;
extern float BlendPercent_;

ImVec4 GetForeground();
ImVec4 GetBackground();
ImVec4 GetSuccessActive();
ImVec4 GetSuccessMixed();
ImVec4 GetErrorActive();
ImVec4 GetWarningActive();
// The current style's TitleBg and ButtonActive colours.
ImVec4 GetSecondaryStatic();
ImVec4 GetPrimaryColorActive();
}  // namespace StyleColors

// Glyphs of the icon range as UTF-8 text.
namespace StyleIcons {
inline constexpr ImWchar FIRST_ICON = 0xE000;
inline constexpr ImWchar LAST_ICON = 0xE015;
inline constexpr const char* GrabIndicator = "\xEE\x80\x80";    // U+E000
inline constexpr const char* Exit = "\xEE\x80\x81";             // U+E001
inline constexpr const char* InputBindings = "\xEE\x80\x83";    // U+E003
inline constexpr const char* SessionCapture = "\xEE\x80\x84";   // U+E004
inline constexpr const char* LayerPreview = "\xEE\x80\x86";     // U+E006
inline constexpr const char* Settings = "\xEE\x80\x88";         // U+E008
inline constexpr const char* Collapse = "\xEE\x80\x8A";         // U+E00A
inline constexpr const char* Expand = "\xEE\x80\x8B";           // U+E00B
inline constexpr const char* About = "\xEE\x80\x8C";            // U+E00C
inline constexpr const char* BothEyes = "\xEE\x80\x8E";         // U+E00E
inline constexpr const char* LeftEye = "\xEE\x80\x8F";          // U+E00F
inline constexpr const char* RightEye = "\xEE\x80\x90";         // U+E010
inline constexpr const char* GraphicsDetails = "\xEE\x80\x91";  // U+E011
inline constexpr const char* Log = "\xEE\x80\x94";              // U+E014
inline constexpr const char* MR = "\xEE\x80\x95";               // U+E015
}  // namespace StyleIcons

// How the helpers find the current ImGui window (replaceable in tests).
extern ImGuiWindow* (*GetCurrentWindowPtr)();

bool trackedButton(const char* label);
bool trackedCombo(const char* label, int* currentItem, const char* const items[], int itemCount,
                  int popupMaxHeightInItems = -1);
void OpenPopupTracked(const char* popupId);
bool PopupCloseButton();
// The current window's id: the text after "###" when there is one, else the whole name.
std::string extractCurrentWindowId();
// One entry of the vertical main menu; true when clicked.
bool renderItem(const char* icon, const char* label, const char* tooltip, bool selected, float scale, bool expanded);
void displayTooltip(const std::function<void()>& content);
void displayTooltip(const char* text);

void setTheme(Theme theme);
void setDarkTheme();
void setLightTheme();
void setClassicTheme();
void setBaseDarkStyle();
std::unordered_map<std::string, Theme> createThemeMap();
std::optional<Theme> themeNameToTheme(const std::string& name);
std::optional<std::string> themeToThemeName(Theme theme);

}  // namespace ImGui
