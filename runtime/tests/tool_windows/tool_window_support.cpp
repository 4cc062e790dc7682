#include "tool_window_support.h"

#include "utils/sim_imgui_utils.h"

namespace tessaly::test {

namespace {
constexpr int kEscapeKey = 27;
}

void ToolWindowTest::SetUp() {
  InputTest::SetUp();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1600.0f, 1200.0f);
  io.DeltaTime = 1.0f / 60.0f;
  io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
  // A pointer inside the display, away from every window (ImGui closes
  // popups opened while it has no valid pointer position).
  io.MousePos = ImVec2(1590.0f, 1190.0f);
  io.Fonts->Build();
  ImGui::setDarkTheme();
  // The desktop window has drawn frames before a tool window opens a popup:
  // on a context's very first frame ImGui focuses its implicit window and
  // drops a popup opened then.
  frame([] {});
}

void ToolWindowTest::TearDown() {
  ImGui::DestroyContext();
  InputTest::TearDown();
}

void ToolWindowTest::frame(const std::function<void()>& body) {
  ImGui::NewFrame();
  body();
  ImGui::Render();
}

std::string ToolWindowTest::drawn(const std::function<void()>& body) {
  std::string text;
  frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(1200.0f, 1100.0f));
    ImGui::Begin("capture");
    ImGui::LogToBuffer(16);
    body();
    text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
  });
  return text;
}

ImGuiID ToolWindowTest::idIn(const char* window, const char* label) { return idIn(ImHashStr(window), label); }

ImGuiID ToolWindowTest::idIn(ImGuiID seed, const char* label) { return ImHashStr(label, 0, seed); }

std::string ToolWindowTest::press(ImGuiID id, const std::function<void()>& body, bool captured) {
  auto run = [&](bool ask) {
    if (captured) {
      return drawn([&] {
        body();
        if (ask) {
          ImGui::ActivateItem(id);
        }
      });
    }
    frame([&] {
      body();
      if (ask) {
        ImGui::ActivateItem(id);
      }
    });
    return std::string();
  };
  run(true);
  GImGui->NavInputSource = ImGuiInputSource_Keyboard;
  return run(false);
}

void ToolWindowTest::escape(const std::function<void()>& body) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[kEscapeKey] = true;
  frame(body);
  io.KeysDown[kEscapeKey] = false;
  frame(body);
}

int ToolWindowTest::verticesColoured(const char* window, const ImVec4& colour) {
  ImGuiWindow* found = ImGui::FindWindowByName(window);
  if (found == nullptr) {
    return 0;
  }
  const ImU32 packed = ImGui::ColorConvertFloat4ToU32(colour);
  int count = 0;
  for (const ImDrawVert& vertex : found->DrawList->VtxBuffer) {
    count += vertex.col == packed ? 1 : 0;
  }
  return count;
}

}  // namespace tessaly::test
