/*
 * Gives access to the one anchor registry and equips the Mixed Reality window with its sections.
 * Setup first looks at what the window already holds and then adds only what is missing, so
 * repeated calls leave no duplicates.
 */
#include "spatial_anchors/sim_anchor_service.h"

#include <algorithm>

#include "sim_service_manager.h"
#include "spatial_anchors/sim_anchor_settings_section.h"
#include "ui_subsystem/sim_mr_window.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {

AnchorService* AnchorService::instance() {
  // AnchorService's constructor is protected; this derived struct has an implicit public one that
  // the service manager can use.
  struct make_shared_enabler : AnchorService {};
  return ServiceManager::getInstance().getService<AnchorService, make_shared_enabler>().get();
}

void AnchorService::setupUI() {
  // Every session's tool UI calls this; the window keeps one section of each kind.
  WindowManager* windows = WindowService::instance();
  bool hasSettings = false;
  bool hasKqz = false;
  // A null list leaves both flags false, so both sections are then registered.
  if (auto sections = windows->getSectionsByWindowId(MrWindow::WINDOW_ID)) {
    hasSettings = std::any_of(sections->begin(), sections->end(), [](const auto& section) {
      return std::dynamic_pointer_cast<AnchorSettingsSection>(section) != nullptr;
    });
    hasKqz = std::any_of(sections->begin(), sections->end(), [](const auto& section) {
      return std::dynamic_pointer_cast<KqzWindowSection>(section) != nullptr;
    });
  }
  if (!hasSettings) {
    windows->registerSectionToWindow(MrWindow::WINDOW_ID, std::make_shared<AnchorSettingsSection>());
  }
  if (!hasKqz) {
    windows->registerSectionToWindow(MrWindow::WINDOW_ID, std::make_shared<KqzWindowSection>());
  }
}

}  // namespace tessaly
