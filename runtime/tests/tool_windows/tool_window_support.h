#pragma once

// A headless ImGui context for the tool windows, on the input tests' world (an
// instance with its headset and controllers): frames are built and rendered
// to draw lists, the drawn text is read through ImGui's text log, and widgets
// are pressed by their ImGui ids the way keyboard navigation presses them.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

#include "../input/input_test_support.h"

namespace tessaly::test {

class ToolWindowTest : public InputTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One frame running `body` outside any window.
  void frame(const std::function<void()>& body);
  // One frame drawing `body` inside the window "capture"; returns the text it drew.
  std::string drawn(const std::function<void()>& body);
  // The id of `label` drawn directly inside the window named `window`.
  static ImGuiID idIn(const char* window, const char* label);
  static ImGuiID idIn(ImGuiID seed, const char* label);
  static ImGuiID captureId(const char* label) { return idIn("capture", label); }
  // Presses the widget `id` in the next frame that runs `body`: one frame asks
  // for it, the next one (returned text) presses it.
  std::string press(ImGuiID id, const std::function<void()>& body, bool captured = true);
  // Escape down for one frame, then up.
  void escape(const std::function<void()>& body);
  // Vertices drawn in `window` with exactly this colour.
  static int verticesColoured(const char* window, const ImVec4& colour);
};

}  // namespace tessaly::test
