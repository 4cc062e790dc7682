/*
 * Draws the row of content and scale radio buttons, then leaves the image itself to a virtual
 * hook. The buttons come first and write to the window's fields, so a click already applies to the
 * image drawn in the same frame.
 */
#include "ui_subsystem/sim_layerpreview_window.h"

#include "utils/sim_imgui_utils.h"

namespace tessaly {

TexturePreviewWindow::TexturePreviewWindow(const std::string& id, const std::string& title,
                                           const std::string& description, const XrApiLayerDebugWindowBase* layer,
                                           int priority)
    : IWindow(id.c_str(), title.c_str(), description.c_str(), ImGui::StyleIcons::LayerPreview, priority, 0, 0),
      layer_(layer) {}

void TexturePreviewWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  populateTopButtons(isMultiView(frameEndInfo));
  populateSubImage(session, frameEndInfo);
}

void TexturePreviewWindow::populateTopButtons(bool multiView) {
  ImGui::SetNextItemWidth(30.0f * ImGui::GetFontSize());
  bool first = true;
  // Called before each item to keep them all on one line; the first call only clears the flag.
  auto next = [&first] {
    if (!first) {
      ImGui::SameLine(0.0f, -1.0f);
    }
    first = false;
  };
  // A single-view image hides these buttons but leaves content_ at its last value.
  if (multiView) {
    next();
    ImGui::Text("Content:");
    const char* names[] = {"Left", "Right", "Both"};
    for (std::int32_t i = 0; i < 3; ++i) {
      next();
      if (ImGui::RadioButton(names[i], content_ == i)) {
        content_ = i;
      }
    }
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 4.0f * ImGui::GetFontSize());
  }
  next();
  ImGui::Text("Scale");
  const std::pair<const char*, float> scales[] = {{"0.25x", 0.25f}, {"0.5x", 0.5f}, {"1.0x", 1.0f}};
  for (const auto& [label, value] : scales) {
    next();
    // Exact float comparison works because clicks store these same literals. Another value passed
    // to setScale leaves no button selected.
    if (ImGui::RadioButton(label, scale_ == value)) {
      scale_ = value;
    }
  }
}

}  // namespace tessaly
