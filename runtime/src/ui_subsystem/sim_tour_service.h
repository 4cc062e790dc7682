#pragma once

// The guided tour: steps tied to places of the desktop UI, ordered by priority.
// Owners register their steps and, while drawing, tell the service where the
// element ended up on screen (setRect right after drawing it). Called only from
// the thread that draws the UI.

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_service.h"

namespace tessaly {

class IWindow;
class IWindowSection;

class TourStep {
 public:
  TourStep(const char* id, const char* text, const ImVec2& anchor, const ImRect& rect, int priority,
           const std::shared_ptr<IWindow>& window, const std::shared_ptr<IWindowSection>& section);
  virtual ~TourStep() = default;

  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }
  int priority() const { return priority_; }
  ImVec2 anchor() const { return anchor_; }
  ImRect rect() const { return rect_; }
  std::weak_ptr<IWindow> window() const { return window_; }
  std::weak_ptr<IWindowSection> section() const { return section_; }
  void setRect(const ImRect& rect);

 private:
  std::string id_;
  ImVec2 anchor_;
  ImRect rect_;
  std::weak_ptr<IWindow> window_;
  std::weak_ptr<IWindowSection> section_;
  std::string text_;
  int priority_;
};

class TourService : public IService {
 public:
  static TourService* instance();

  // Adds a step; a duplicate id is refused with an error line.
  void registerTourStep(const std::shared_ptr<TourStep>& step);
  // Records ImGui's last item as the element of the step `id`; unknown ids are ignored.
  void setRect(const std::string& id);
  void clearTourSteps();

  const std::vector<std::shared_ptr<TourStep>>& steps() const { return *steps_; }
  std::shared_ptr<TourStep> step(const std::string& id) const;

 private:
  std::shared_ptr<std::vector<std::shared_ptr<TourStep>>> steps_ = std::make_shared<std::vector<std::shared_ptr<TourStep>>>();
  std::unordered_map<std::string, std::shared_ptr<TourStep>> stepsById_;
};

}  // namespace tessaly
