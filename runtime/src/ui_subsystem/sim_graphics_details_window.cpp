#include "ui_subsystem/sim_graphics_details_window.h"

#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

GraphicsDetailsWindow::GraphicsDetailsWindow(const XrApiLayerDebugWindowBase& layer)
    : IWindow(WINDOW_ID, "Graphics", "Inspect the composition layers and swapchains sent from your application.",
              ImGui::StyleIcons::GraphicsDetails, sim_ui_constants::GRAPHICS_DETAILS_WINDOW_PRIORITY, 0, 0),
      layer_(layer) {}

}  // namespace tessaly
