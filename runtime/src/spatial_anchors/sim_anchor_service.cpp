#include "spatial_anchors/sim_anchor_service.h"

#include <algorithm>

#include "sim_service_manager.h"
#include "ui_subsystem/sim_mr_window.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {

AnchorService* AnchorService::instance() {
  struct make_shared_enabler : AnchorService {};
  return ServiceManager::getInstance().getService<AnchorService, make_shared_enabler>().get();
}

void AnchorService::setupUI() {
  WindowManager* windows = WindowService::instance();
  if (auto sections = windows->getSectionsByWindowId(MrWindow::WINDOW_ID)) {
    if (std::any_of(sections->begin(), sections->end(),
                    [](const auto& section) { return std::dynamic_pointer_cast<KqzWindowSection>(section) != nullptr; })) {
      return;
    }
  }
  windows->registerSectionToWindow(MrWindow::WINDOW_ID, std::make_shared<KqzWindowSection>());
}

}  // namespace tessaly
