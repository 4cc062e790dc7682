/*
 * Keeps the tour's steps in two views of the same objects: a list in ascending priority for
 * walking through the tour and a map by id for lookups. Registering fills both and clearing
 * empties both, so they hold the same steps.
 */
#include "ui_subsystem/sim_tour_service.h"

#include <algorithm>

#include "logs/sim_log.h"
#include "sim_service_manager.h"

namespace tessaly {

TourStep::TourStep(const char* id, const char* text, const ImVec2& anchor, const ImRect& rect, int priority,
                   const std::shared_ptr<IWindow>& window, const std::shared_ptr<IWindowSection>& section)
    : id_(id), anchor_(anchor), rect_(rect), window_(window), section_(section), text_(text), priority_(priority) {}

void TourStep::setRect(const ImRect& rect) {
  rect_ = rect;
  // The anchor lies 20 units inside the top left corner: a rect starting at (100, 50) gives (120,
  // 70).
  anchor_ = ImVec2(rect.Min.x + 20.0f, rect.Min.y + 20.0f);
}

TourService* TourService::instance() { return ServiceManager::getInstance().getService<TourService>().get(); }

void TourService::registerTourStep(const std::shared_ptr<TourStep>& step) {
  if (stepsById_.count(step->id()) != 0) {
    SIM_LOG(Error, "inserted duplicated tourStep id=%s", step->id().c_str());
    return;
  }
  stepsById_.emplace(step->id(), step);
  steps_->push_back(step);
  std::sort(steps_->begin(), steps_->end(), [](const auto& a, const auto& b) {
    // A conflict is only logged: both steps stay, in no guaranteed order. Testing a != b keeps a
    // step compared with itself from being reported.
    if (a->priority() == b->priority() && a != b) {
      SIM_LOG(Error, "Found Tour priority conflict with %s", a->id().c_str());
      return false;
    }
    return a->priority() < b->priority();
  });
}

void TourService::setRect(const std::string& id) {
  const auto it = stepsById_.find(id);
  if (it == stepsById_.end()) {
    return;
  }
  it->second->setRect(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

void TourService::clearTourSteps() {
  steps_->clear();
  stepsById_.clear();
}

std::shared_ptr<TourStep> TourService::step(const std::string& id) const {
  const auto it = stepsById_.find(id);
  return it == stepsById_.end() ? nullptr : it->second;
}

}  // namespace tessaly
