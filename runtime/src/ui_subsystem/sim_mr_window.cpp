#include "ui_subsystem/sim_mr_window.h"

#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

MrWindow::MrWindow()
    : IWindow(WINDOW_ID, "Mixed Reality", "Enable passthrough simulation and other mixed reality features.",
              ImGui::StyleIcons::MR, sim_ui_constants::MR_WINDOW_PRIORITY, 0, 0) {}

void MrWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  if (!layout_) {
    layout_ = std::make_shared<FlatWindowLayout>(sharedFromThis<IWindow>());
  }
  IWindow::render(session, frameEndInfo);
}

}  // namespace tessaly
