#include "ui_subsystem/sim_window_placement.h"

#include <imgui_internal.h>

namespace tessaly {

namespace {

// The settings handlers around ImGui's "Window" handler. They write no entry
// of their own, so their names never appear in "imgui.ini".
constexpr const char* kBeforeWindows = "TessalyPlaces";
constexpr const char* kAfterWindows = "TessalyPlacesEnd";

// The windows ImGui keeps inside the display: top-level ones. Popups,
// tooltips and menus are placed by ImGui next to what opened them.
bool placedWindow(const ImGuiWindow& window) {
  return (window.Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip |
                          ImGuiWindowFlags_ChildMenu)) == 0;
}

bool samePosition(const ImVec2& a, const ImVec2& b) { return a.x == b.x && a.y == b.y; }

void* readNothing(ImGuiContext*, ImGuiSettingsHandler*, const char*) { return nullptr; }

ImGuiSettingsHandler handler(const char* name, void (*write)(ImGuiContext*, ImGuiSettingsHandler*, ImGuiTextBuffer*),
                             void* user) {
  ImGuiSettingsHandler h;
  h.TypeName = name;
  h.TypeHash = ImHashStr(name);
  h.ReadOpenFn = &readNothing;
  h.WriteAllFn = write;
  h.UserData = user;
  return h;
}

}  // namespace

WindowPlacement::~WindowPlacement() { detach(); }

void WindowPlacement::attach(ImGuiContext* context) {
  detach();
  places_.clear();
  if (context == nullptr) {
    return;
  }
  context_ = context;
  struct Hook {
    ImGuiContextHookType type;
    ImGuiContextHookCallback callback;
  };
  for (const Hook& h : {Hook{ImGuiContextHookType_NewFramePost, &WindowPlacement::afterNewFrame},
                        Hook{ImGuiContextHookType_EndFramePre, &WindowPlacement::beforeEndFrame},
                        Hook{ImGuiContextHookType_Shutdown, &WindowPlacement::atShutdown}}) {
    ImGuiContextHook hook;
    hook.Type = h.type;
    hook.Callback = h.callback;
    hook.UserData = this;
    hooks_.push_back(ImGui::AddContextHook(context, &hook));
  }
  // The first handler runs before ImGui's "Window" handler writes the
  // windows' positions, the second after it.
  ImVector<ImGuiSettingsHandler>& handlers = context->SettingsHandlers;
  handlers.push_front(handler(kBeforeWindows, &WindowPlacement::beforeWindowsSaved, this));
  handlers.push_back(handler(kAfterWindows, &WindowPlacement::afterWindowsSaved, this));
}

void WindowPlacement::contextDestroyed() {
  context_ = nullptr;
  hooks_.clear();
}

void WindowPlacement::detach() {
  if (context_ == nullptr) {
    return;
  }
  for (const ImGuiID hook : hooks_) {
    ImGui::RemoveContextHook(context_, hook);
  }
  ImVector<ImGuiSettingsHandler>& handlers = context_->SettingsHandlers;
  for (int i = handlers.Size - 1; i >= 0; --i) {
    if (handlers[i].UserData == this &&
        (handlers[i].TypeHash == ImHashStr(kBeforeWindows) || handlers[i].TypeHash == ImHashStr(kAfterWindows))) {
      handlers.erase(handlers.Data + i);
    }
  }
  contextDestroyed();
}

ImVec2 WindowPlacement::drawnAt(const ImGuiWindow& window, ImVec2 place) {
  const ImGuiContext& g = *GImGui;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // A display of no size (a minimised window) moves nothing, as in ImGui.
  if (viewport->Size.x <= 0.0f || viewport->Size.y <= 0.0f) {
    return place;
  }
  const ImVec2 padding = ImMax(g.Style.DisplayWindowPadding, g.Style.DisplaySafeAreaPadding);
  const ImVec2 low(viewport->WorkPos.x + padding.x, viewport->WorkPos.y + padding.y);
  const ImVec2 high(viewport->WorkPos.x + viewport->WorkSize.x - padding.x,
                    viewport->WorkPos.y + viewport->WorkSize.y - padding.y);
  ImVec2 reach = window.Size;
  if (g.IO.ConfigWindowsMoveFromTitleBarOnly && (window.Flags & ImGuiWindowFlags_NoTitleBar) == 0) {
    reach.y = window.TitleBarHeight();
  }
  return ImFloor(ImClamp(place, ImVec2(low.x - reach.x, low.y - reach.y), high));
}

// After ImGui's NewFrame, which moved the window the user drags: a window
// found elsewhere than it was put for the last frame was moved since, by the
// user (dragging it, resizing it from its top or left edge) or by its own
// code, and takes that as its place. Each window is then put where its place
// is drawn for this display, before any window begins.
void WindowPlacement::afterNewFrame(ImGuiContext* context, ImGuiContextHook* hook) {
  auto* self = static_cast<WindowPlacement*>(hook->UserData);
  for (ImGuiWindow* window : context->Windows) {
    auto it = self->places_.find(window->ID);
    if (it == self->places_.end() || !placedWindow(*window)) {
      continue;
    }
    Place& p = it->second;
    if (!samePosition(window->Pos, p.drawn)) {
      p.place = window->Pos;
    }
    p.drawn = drawnAt(*window, p.place);
    window->Pos = p.drawn;
  }
}

// Before EndFrame, after every window of the frame began: a window seen for
// the first time takes its place from the layout file when it has an entry
// there (ImGui may have moved it inside the display already), else where
// ImGui or its code put it.
void WindowPlacement::beforeEndFrame(ImGuiContext* context, ImGuiContextHook* hook) {
  auto* self = static_cast<WindowPlacement*>(hook->UserData);
  for (ImGuiWindow* window : context->Windows) {
    if (!placedWindow(*window) || self->places_.count(window->ID) != 0) {
      continue;
    }
    const ImGuiWindowSettings* settings =
        (window->Flags & ImGuiWindowFlags_NoSavedSettings) == 0 ? ImGui::FindWindowSettings(window->ID) : nullptr;
    self->places_[window->ID] =
        Place{settings != nullptr ? ImVec2(settings->Pos.x, settings->Pos.y) : window->Pos, window->Pos};
  }
}

void WindowPlacement::atShutdown(ImGuiContext*, ImGuiContextHook* hook) {
  static_cast<WindowPlacement*>(hook->UserData)->contextDestroyed();
}

// "imgui.ini" gets each window's place: the windows stand at their places
// while ImGui's "Window" handler writes them, and go back where they are
// drawn right after.
void WindowPlacement::beforeWindowsSaved(ImGuiContext* context, ImGuiSettingsHandler* handler, ImGuiTextBuffer*) {
  auto* self = static_cast<WindowPlacement*>(handler->UserData);
  self->putAside_.clear();
  for (ImGuiWindow* window : context->Windows) {
    auto it = self->places_.find(window->ID);
    if (it != self->places_.end() && placedWindow(*window)) {
      self->putAside_.emplace_back(window, window->Pos);
      window->Pos = it->second.place;
    }
  }
}

void WindowPlacement::afterWindowsSaved(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer*) {
  auto* self = static_cast<WindowPlacement*>(handler->UserData);
  for (const auto& [window, drawn] : self->putAside_) {
    window->Pos = drawn;
  }
  self->putAside_.clear();
}

}  // namespace tessaly
