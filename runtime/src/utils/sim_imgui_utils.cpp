/*
 * Draws the shared widgets of the tool windows and reports button presses, combo choices and
 * opened popups to telemetry. renderWindow() builds an ImGui name that ends in "###" and the
 * window's id, and extractCurrentWindowId() cuts that id out again, so telemetry events carry an
 * id that does not depend on the title. The widgets act on ImGui's current window or last item, so
 * they must be called between Begin and End.
 */
#include "utils/sim_imgui_utils.h"

#include <cstdio>
#include <cstring>

#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_window.h"

namespace ImGui {

std::array<ImFont*, 3> kFonts{};

ImGuiWindow* (*GetCurrentWindowPtr)() = &ImGui::GetCurrentWindow;

bool trackedButton(const char* label) {
  const bool pressed = Button(label);
  if (pressed) {
    tessaly::TelemetryService::instance()->buttonClicked(extractCurrentWindowId(), label);
  }
  return pressed;
}

bool trackedCombo(const char* label, int* currentItem, const char* const items[], int itemCount,
                  int popupMaxHeightInItems) {
  // Read before Combo(), which overwrites *currentItem on a selection. The index must therefore
  // already be valid for items when this function is called.
  const std::string previous = items[*currentItem];
  const bool selected = Combo(label, currentItem, items, itemCount, popupMaxHeightInItems);
  if (selected) {
    tessaly::TelemetryService::instance()->comboSelected(extractCurrentWindowId(), label, previous,
                                                        items[*currentItem]);
  }
  return selected;
}

void OpenPopupTracked(const char* popupId) {
  tessaly::TelemetryService::instance()->popupShown(popupId);
  OpenPopup(popupId, 0);
}

bool PopupCloseButton() {
  if (Button("Close")) {
    return true;
  }
  // The last argument enables key repeat, so holding Escape can return true in more than one
  // frame. Closing the popup is left to the caller.
  return IsKeyPressed(GetKeyIndex(ImGuiKey_Escape), true);
}

std::string extractCurrentWindowId() {
  ImGuiWindow* window = GetCurrentWindowPtr();
  if (window == nullptr || window->Name == nullptr) {
    return {};
  }
  const std::string name = window->Name;
  const auto marker = name.find("###");
  // Nothing after the marker counts as no id: "Log###log" gives "log", but "Log###" gives the
  // whole name.
  if (marker != std::string::npos && marker + 3 < name.size()) {
    return name.substr(marker + 3);
  }
  return name;
}

bool renderItem(const char* icon, const char* label, const char* tooltip, bool selected, float scale, bool expanded) {
  ImGuiWindow* window = GetCurrentWindowPtr();
  if (window->SkipItems) {
    return false;
  }
  const ImGuiStyle& style = GetStyle();
  const ImVec2 size(window->Size.x - style.FramePadding.x, GetFrameHeight() - style.FramePadding.y);
  const ImVec2 min = window->DC.CursorPos;
  // Subtracting the cursor's offset inside the window keeps the right edge one padding short of
  // the border. Without scrolling, at window x 0, width 200, padding 8 and offset 10, the edge is
  // 10 + 192 - 10 = 192.
  const ImVec2 max(min.x + size.x - GetCursorPosX(), min.y + size.y);

  const bool clicked = InvisibleButton(label, size);
  const bool hovered = IsItemHovered();
  ImGuiCol colour = ImGuiCol_TitleBg;
  if (hovered && selected) {
    colour = ImGuiCol_ButtonActive;
  } else if (hovered) {
    colour = ImGuiCol_TitleBgActive;
  } else if (selected) {
    colour = ImGuiCol_Button;
  }
  ImDrawList* drawList = window->DrawList;
  drawList->AddRectFilled(min, max, GetColorU32(colour), style.FrameRounding);
  const ImU32 foreground = ColorConvertFloat4ToU32(StyleColors::Foreground_);
  const float textY = min.y + style.FramePadding.y * 0.5f;
  drawList->AddText(ImVec2(min.x + style.FramePadding.x, textY), foreground, icon);
  if (expanded) {
    drawList->AddText(ImVec2(min.x + style.FramePadding.x + ICON_PADDING * scale + style.ItemInnerSpacing.x, textY),
                      foreground, label);
  }
  // The draw list calls add no ImGui item, so the hover test still refers to the invisible button.
  displayTooltip(tooltip);
  return clicked;
}

void displayTooltip(const std::function<void()>& content) {
  // This ImGui build has no hover-delay flag: the item must have been hovered
  // for ImGui's normal delay (0.4 s).
  ImGuiContext* context = GetCurrentContext();
  if (!IsItemHovered() || context->HoveredIdTimer < 0.40f) {
    return;
  }
  PushFont(kFonts[1]);
  // Pushed before BeginTooltip() because a window takes its rounding, padding and border when it
  // begins. The pop count below must match these three pushes.
  PushStyleVar(ImGuiStyleVar_WindowRounding, 2.0f);
  PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  PushStyleColor(ImGuiCol_Border, GetStyle().Colors[ImGuiCol_TitleBgActive]);
  BeginTooltip();
  content();
  EndTooltip();
  PopStyleColor();
  PopStyleVar(3);
  PopFont();
}

void displayTooltip(const char* text) {
  // The "%s" format keeps percent signs in the text literal.
  displayTooltip([text] { Text("%s", text); });
}

}  // namespace ImGui

namespace tessaly {

bool renderWindow(const std::shared_ptr<IWindow>& window, const std::shared_ptr<XrSessionData>& session,
                  const XrFrameEndInfo* frameEndInfo) {
  char name[128];
  // The id comes last, so icon, title and id together must fit in 127 bytes or the id is cut.
  std::snprintf(name, sizeof(name), "%s %s%s###%s", window->icon().c_str(), window->title().c_str(),
                ImGui::StyleIcons::GrabIndicator, window->id().c_str());
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::StyleColors::TransparentBackground_);
  const ImVec2 size = window->defaultSize();
  if (size.x != 0.0f && size.y != 0.0f) {
    ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
  }
  bool open = true;
  if (ImGui::Begin(name, &open, 0)) {
    window->render(session, frameEndInfo);
  }
  ImGui::PopStyleColor();
  // ImGui requires End() even when Begin() returned false for a collapsed window.
  ImGui::End();
  if (!open) {
    window->setVisible(false);
  }
  return open;
}

}  // namespace tessaly
