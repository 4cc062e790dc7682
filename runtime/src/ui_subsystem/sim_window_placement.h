#pragma once

// Where the tool windows (and every other top-level ImGui window of the
// desktop window) stand when the desktop window changes its size. This ImGui
// build has no docking: each window keeps the position "imgui.ini" or the
// user gave it, its place. ImGui moves a window that the display no longer
// holds back inside it (so that its title bar stays within reach), but the
// moved position is then the window's own: when the display grew again the
// window stayed where the smaller one had pushed it, under another panel.
//
// The placement keeps each window's place apart from where it is drawn.
// Every frame a window is drawn at its place, moved inside the display only
// as far as ImGui itself would move it; a larger display gives it its place
// back. A user's move (dragging the title bar, resizing from the top or left
// edge) and a position the window's own code sets give it a new place, and
// "imgui.ini" is written with the places, not the pushed positions.
//
// It works through ImGui's context hooks (after NewFrame, before EndFrame, at
// the context's destruction) and two settings handlers around ImGui's own
// "Window" one, so that no window's drawing code has to know about it. The
// placement must outlive the context it looks after, or be destroyed first.
// Everything runs on the thread that draws the ImGui frame.

#include <imgui.h>

#include <unordered_map>
#include <utility>
#include <vector>

struct ImGuiContext;
struct ImGuiContextHook;
struct ImGuiSettingsHandler;
struct ImGuiTextBuffer;
struct ImGuiWindow;

namespace tessaly {

class WindowPlacement {
 public:
  WindowPlacement() = default;
  // Takes its hooks and handlers out of the context when it is still alive.
  ~WindowPlacement();
  WindowPlacement(const WindowPlacement&) = delete;
  WindowPlacement& operator=(const WindowPlacement&) = delete;

  // Looks after the windows of `context` from its next frame on (after any
  // context it looked after before). Call before the context's first frame,
  // so that the layout file is read with the handlers in place.
  void attach(ImGuiContext* context);
 private:
  // The context is being destroyed (its last save of "imgui.ini" still
  // writes the places): nothing is taken out of it any more.
  void contextDestroyed();
  struct Place {
    ImVec2 place;  // where the window belongs
    ImVec2 drawn;  // where it was last put or found
  };

  // Where a window is drawn, in display coordinates, for its place: the
  // place moved inside the display as ImGui moves a window that lies outside
  // it, so that its title bar (its whole width across) stays within the
  // display, short of the style's display padding.
  static ImVec2 drawnAt(const ImGuiWindow& window, ImVec2 place);
  static void afterNewFrame(ImGuiContext* context, ImGuiContextHook* hook);
  static void beforeEndFrame(ImGuiContext* context, ImGuiContextHook* hook);
  static void atShutdown(ImGuiContext* context, ImGuiContextHook* hook);
  static void beforeWindowsSaved(ImGuiContext* context, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out);
  static void afterWindowsSaved(ImGuiContext* context, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out);
  void detach();

  ImGuiContext* context_ = nullptr;
  std::vector<ImGuiID> hooks_;
  std::unordered_map<ImGuiID, Place> places_;  // by ImGui window id
  // The drawn positions put aside while the layout file is written.
  std::vector<std::pair<ImGuiWindow*, ImVec2>> putAside_;
};

}  // namespace tessaly
