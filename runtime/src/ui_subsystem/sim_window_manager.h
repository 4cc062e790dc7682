#pragma once

// The registry of the tool windows shown in the desktop window (held by unique
// id and unique priority; the priority orders drawing and the main menu) and
// of the sections shown inside them (per window id, highest priority first).
// The user's UI choices, which windows are visible and whether the main menu
// is expanded, live in "ui.json" in the persistent-data folder.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_configuration_registry.h"
#include "sim_service.h"
#include "ui_subsystem/sim_window.h"

namespace tessaly {

class WindowManager {
 public:
  using SectionList = std::vector<std::shared_ptr<IWindowSection>>;

  static const JsonPointer VISIBLE_KEY;        // "/visible"
  static const JsonPointer MENU_EXPANDED_KEY;  // "/menu_expanded"
  static const std::filesystem::path FILE_NAME;  // "ui.json"

  // Adds a window and sets its visibility from "ui.json"; false for a duplicate id or priority.
  bool addWindow(const std::shared_ptr<IWindow>& window);
  // Calls `function` once per window, ascending priority (descending when `reverse`).
  void forEach(const std::function<void(const std::shared_ptr<IWindow>&)>& function, bool reverse);
  std::shared_ptr<IWindow> getWindowById(const std::string& id) const;
  void clearWindows();

  // Adds a section to a window id's list (kept sorted by descending priority)
  // and stores the id in the section; the window need not exist yet.
  void registerSectionToWindow(const std::string& windowId, const std::shared_ptr<IWindowSection>& section);
  // The list itself, or empty when nothing was registered for the id.
  std::shared_ptr<SectionList> getSectionsByWindowId(const std::string& windowId) const;
  void clearSections();

  // Saves the visibility of every registered window as the "visible" object of "ui.json".
  void persistLayout();
  // The "menu_expanded" entry; true when absent or not a boolean.
  bool isMenuExpanded() const;
  void setMenuExpanded(bool expanded);

 private:
  bool readVisibility(const std::string& windowId) const;
  static nlohmann::json readLayoutValue(const JsonPointer& key);

  std::map<int, std::shared_ptr<IWindow>> windowsByPriority_;
  std::unordered_map<std::string, std::shared_ptr<IWindow>> windowsById_;
  std::unordered_map<std::string, std::shared_ptr<SectionList>> sectionsByWindowId_;
};

class WindowService : public WindowManager, public IService {
 public:
  static WindowService* instance();
};

}  // namespace tessaly
