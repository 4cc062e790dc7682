/*
 * Implements what tool windows and sections share, and the two layouts that draw them. A window
 * leaves drawing to its layout, which looks up the sections by window id on each call, so sections
 * registered later appear without the window being told. Opening, closing, expanding and
 * collapsing go to telemetry first and then to the matching hook.
 */
#include "ui_subsystem/sim_window.h"

#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {

IWindow::IWindow(const char* id, const char* title, const char* description, const char* icon, int priority,
                 int width, int height, std::shared_ptr<IWindowLayout> layout)
    : id_(id),
      title_(title),
      description_(description),
      icon_(icon),
      priority_(priority),
      defaultSize_(static_cast<float>(width), static_cast<float>(height)),
      layout_(std::move(layout)) {}

IWindow::~IWindow() = default;

void IWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  // The default layout is made here and not in the constructor because sharedFromThis needs a
  // shared pointer that already owns the window. The layout keeps only a weak pointer back, so the
  // two do not keep each other alive.
  if (!layout_) {
    layout_ = std::make_shared<CollapsingHeaderWindowLayout>(sharedFromThis<IWindow>());
  }
  layout_->render(session, frameEndInfo);
}

void IWindow::setVisible(bool visible) {
  if (visible == visible_) {
    return;
  }
  // Set before the hooks run, so onOpen and onClose already see the new state.
  visible_ = visible;
  if (visible) {
    TelemetryService::instance()->windowOpened(title_, id_);
    onOpen();
  } else {
    TelemetryService::instance()->windowClosed(title_, id_);
    onClose();
  }
}

IWindowSection::IWindowSection(const char* name, int priority, bool expanded)
    : name_(name), priority_(priority), expanded_(expanded) {}

void IWindowSection::display() {
  TelemetryService::instance()->sectionOnDisplay(name_);
  onDisplay();
}

void IWindowSection::offDisplay() {
  TelemetryService::instance()->sectionOffDisplay(name_);
  onOffDisplay();
}

void CollapsingHeaderWindowLayout::render(const std::shared_ptr<XrSessionData>& session,
                                          const XrFrameEndInfo* frameEndInfo) {
  auto window = window_.lock();
  if (!window) {
    return;
  }
  // This is the live list, not a copy: a section must not register or clear sections of this
  // window while being drawn, or the loop below loses its place.
  auto sections = WindowService::instance()->getSectionsByWindowId(window->id());
  if (!sections) {
    return;
  }
  for (const auto& section : *sections) {
    const bool wasExpanded = section->isExpanded();
    // DefaultOpen matters only until ImGui has stored a state for the header; after that the
    // user's clicks decide.
    const ImGuiTreeNodeFlags flags = wasExpanded ? ImGuiTreeNodeFlags_DefaultOpen : ImGuiTreeNodeFlags_None;
    if (ImGui::CollapsingHeader(section->name().c_str(), flags)) {
      section->render(session, frameEndInfo);
      ImGui::NewLine();
      ImGui::Separator();
      section->setExpanded(true);
      if (!wasExpanded) {
        section->display();
      }
    } else {
      section->setExpanded(false);
      if (wasExpanded) {
        section->offDisplay();
      }
    }
  }
}

void FlatWindowLayout::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  auto window = window_.lock();
  if (!window) {
    return;
  }
  auto sections = WindowService::instance()->getSectionsByWindowId(window->id());
  if (!sections) {
    return;
  }
  for (std::size_t i = 0; i < sections->size(); ++i) {
    // Two sections come out as the first, a blank line, the rule, a blank line and the second; no
    // rule follows the last.
    if (i > 0) {
      ImGui::NewLine();
    }
    (*sections)[i]->render(session, frameEndInfo);
    if (i + 1 < sections->size()) {
      ImGui::NewLine();
      ImGui::Separator();
    }
  }
}

}  // namespace tessaly
