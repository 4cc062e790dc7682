#pragma once

// The "Graphics" tool window of the desktop-window layer.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class XrApiLayerDebugWindowBase;

class GraphicsDetailsWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "graphics_details";
  explicit GraphicsDetailsWindow(const XrApiLayerDebugWindowBase& layer);

 private:
  const XrApiLayerDebugWindowBase& layer_;
};

}  // namespace tessaly
