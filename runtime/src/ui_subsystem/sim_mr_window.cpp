/*
 * Sets up the mixed reality window, which leaves its drawing to the base class, and a section that
 * reports the KQZ connection. The section asks the passthrough service for the session's data each
 * frame and keeps nothing itself.
 */
#include "ui_subsystem/sim_mr_window.h"

#include "passthrough/sim_passthrough_manager.h"
#include "sim_format_string.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

MrWindow::MrWindow()
    : IWindow(WINDOW_ID, "Mixed Reality", "Enable passthrough simulation and other mixed reality features.",
              ImGui::StyleIcons::MR, sim_ui_constants::MR_WINDOW_PRIORITY, 0, 0) {}

void MrWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* /*frameEndInfo*/) {
  if (!layout_) {
    // Built on the first render because a shared pointer to the window itself cannot be had while
    // its constructor runs.
    layout_ = std::make_shared<FlatWindowLayout>(sharedFromThis<IWindow>());
  }
  // The base receives null in place of the frame info, so code drawn through it must not rely on
  // that argument.
  IWindow::render(session, nullptr);
}

KqzWindowSection::KqzWindowSection()
    : IWindowSection("KQZ", sim_ui_constants::KQZ_WINDOW_SECTION_PRIORITY, false) {}

void KqzWindowSection::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  renderKqzStatusSection(session, frameEndInfo);
}

void KqzWindowSection::renderKqzStatusSection(std::shared_ptr<XrSessionData> session,
                                              const XrFrameEndInfo* /*frameEndInfo*/) {
  ImGui::Spacing();
  std::shared_ptr<XrPassthroughQVData> passthrough = PassthroughService::instance()->getPassthrough(session);
  // No passthrough for this session: the status is shown and nothing below may touch the pointer.
  if (!passthrough) {
    ImGui::TextColored(ImGui::StyleColors::GetErrorActive(), "Not connected to KQZ");
    return;
  }
  if (passthrough->hasReceivedData()) {
    ImGui::TextColored(ImGui::StyleColors::GetSuccessActive(), "Connected to KQZ");
  } else {
    ImGui::TextColored(ImGui::StyleColors::GetErrorActive(), "Not connected to KQZ");
  }
  // Points are listed even when no data has been received; an empty list draws nothing. A point at
  // 1.5, 0, -2 reads (1.500, 0.000, -2.000).
  for (const XrPosef& point : passthrough->getStartingPoints()) {
    ImGui::Text("%s", "Starting point:");
    ImGui::SameLine(10.0f * ImGui::GetFontSize(), -1.0f);
    const std::string position =
        formatString("(%.3f, %.3f, %.3f)", static_cast<double>(point.position.x), static_cast<double>(point.position.y),
                     static_cast<double>(point.position.z));
    ImGui::Text("%s", position.c_str());
  }
}

}  // namespace tessaly
