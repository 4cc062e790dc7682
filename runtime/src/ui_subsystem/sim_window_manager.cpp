/*
 * Keeps the tool windows, their sections and the share of "ui.json" that remembers what was open.
 * Windows are held twice, by id for lookups and by priority for ordered walks. Adding a window
 * restores its visibility from the file, and persistLayout writes the current state back for the
 * next start. Sections are filed under a window id alone, so they can be registered before their
 * window exists; the layouts fetch them from there.
 */
#include "ui_subsystem/sim_window_manager.h"

#include <algorithm>

#include "logs/sim_log.h"
#include "sim_service_manager.h"
#include "ui_subsystem/sim_ui_assets.h"

namespace tessaly {

namespace {

// Null, {} and [] count as nothing stored; false, 0 and an empty string do not.
bool isEmptyDocument(const nlohmann::json& value) {
  return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty());
}

// Higher priorities come first, 60 before 50. The comparison must stay strict, since std::sort
// requires that equal elements do not precede each other.
bool compareSectionPtrByPriority(const std::shared_ptr<IWindowSection>& a, const std::shared_ptr<IWindowSection>& b) {
  return a->priority() > b->priority();
}

}  // namespace

const JsonPointer WindowManager::VISIBLE_KEY = "visible"_jp;
const JsonPointer WindowManager::MENU_EXPANDED_KEY = "menu_expanded"_jp;
const std::filesystem::path WindowManager::FILE_NAME = "ui.json";

WindowService* WindowService::instance() { return ServiceManager::getInstance().getService<WindowService>().get(); }

bool WindowManager::addWindow(const std::shared_ptr<IWindow>& window) {
  // Both checks come before either map changes, so a refused window is in neither.
  if (windowsById_.count(window->id()) != 0) {
    SIM_LOG(Error, "inserted duplicated window id=%s", window->id().c_str());
    return false;
  }
  if (windowsByPriority_.count(window->priority()) != 0) {
    SIM_LOG(Error, "inserted duplicated window %s with priority %d", window->id().c_str(), window->priority());
    return false;
  }
  windowsById_.emplace(window->id(), window);
  windowsByPriority_.emplace(window->priority(), window);
  // The window is in both maps by now, so an onOpen triggered here can already find it by id.
  window->setVisible(readVisibility(window->id()));
  return true;
}

// A value of "ui.json": the persistent file's, else that of a layout file
// shipped in the configuration folder. Without such a file the configuration
// is not asked, which would log its absence as an error.
nlohmann::json WindowManager::readLayoutValue(const JsonPointer& key) {
  ConfigurationManager* configuration = ConfigurationRegistry::instance();
  const nlohmann::ordered_json& document = configuration->getPersistJson(FILE_NAME);
  if (document.contains(key) || !configuration->checkJsonConfigurationExists(FILE_NAME)) {
    return document.contains(key) ? nlohmann::json(document.at(key)) : nlohmann::json();
  }
  return configuration->getValue(key, FILE_NAME);
}

bool WindowManager::readVisibility(const std::string& windowId) const {
  ConfigurationManager* configuration = ConfigurationRegistry::instance();
  nlohmann::json visible = readLayoutValue(VISIBLE_KEY);
  if (isEmptyDocument(visible)) {
    // Parentheses matter here: with braces, the JSON library may wrap the document in a
    // one-element array, which would not count as empty.
    const nlohmann::json document(configuration->getPersistJson(FILE_NAME));
    // The defaults are written only when the whole document is empty. A file holding just
    // "menu_expanded" is left as it is, and without a "visible" object its windows stay hidden.
    if (isEmptyDocument(document)) {
      const nlohmann::json defaults =
          nlohmann::json::parse(std::string(ui_assets::default_ui_json, ui_assets::default_ui_json_size));
      if (!configuration->saveJson(defaults, FILE_NAME)) {
        SIM_LOG(Error, "Unexpected Failure: ConfigurationRegistry::instance().saveJson(uiJson, FILE_NAME)");
      }
      // Read again through the usual path; if that still yields nothing, the test below hides the
      // window.
      visible = readLayoutValue(VISIBLE_KEY);
    }
  }
  if (!visible.is_object() || !visible.contains(windowId)) {
    return false;
  }
  const nlohmann::json& member = visible.at(windowId);
  if (!member.is_boolean()) {
    // A hand-edited file must not end every session: the entry is ignored.
    SIM_LOG(Warning, "Ignoring the visibility of window \"%s\" in %s: %s is not a boolean", windowId.c_str(),
            FILE_NAME.c_str(), member.dump().c_str());
    return false;
  }
  return member.get<bool>();
}

void WindowManager::forEach(const std::function<void(const std::shared_ptr<IWindow>&)>& function, bool reverse) {
  if (reverse) {
    for (auto it = windowsByPriority_.rbegin(); it != windowsByPriority_.rend(); ++it) {
      // The copy keeps the window alive during the call. The function must still not clear the
      // windows, because the loop's iterator would become invalid.
      const std::shared_ptr<IWindow> window = it->second;
      function(window);
    }
  } else {
    for (const auto& [priority, entry] : windowsByPriority_) {
      const std::shared_ptr<IWindow> window = entry;
      function(window);
    }
  }
}

std::shared_ptr<IWindow> WindowManager::getWindowById(const std::string& id) const {
  const auto it = windowsById_.find(id);
  return it == windowsById_.end() ? nullptr : it->second;
}

// Sections stay registered under their window ids; clearSections drops them separately.
void WindowManager::clearWindows() {
  windowsByPriority_.clear();
  windowsById_.clear();
}

void WindowManager::registerSectionToWindow(const std::string& windowId, const std::shared_ptr<IWindowSection>& section) {
  auto it = sectionsByWindowId_.find(windowId);
  if (it != sectionsByWindowId_.end()) {
    // The list is changed in place, so whoever already holds it sees the new section too. Sections
    // of equal priority have no guaranteed order.
    it->second->push_back(section);
    std::sort(it->second->begin(), it->second->end(), compareSectionPtrByPriority);
  } else {
    sectionsByWindowId_.emplace(windowId, std::make_shared<SectionList>(SectionList{section}));
  }
  section->setWindowId(windowId);
}

// Returns null, not an empty list, for an id under which nothing was registered, so callers have
// to test the result.
std::shared_ptr<WindowManager::SectionList> WindowManager::getSectionsByWindowId(const std::string& windowId) const {
  const auto it = sectionsByWindowId_.find(windowId);
  return it == sectionsByWindowId_.end() ? nullptr : it->second;
}

void WindowManager::clearSections() {
  for (auto& [id, list] : sectionsByWindowId_) {
    // A caller may still hold the list; emptying it releases the sections even then.
    list->clear();
  }
  sectionsByWindowId_.clear();
}

void WindowManager::persistLayout() {
  nlohmann::json visible = nlohmann::json::object();
  // Only windows registered at this moment enter the object, so the layout has to be persisted
  // before clearWindows.
  for (const auto& [id, window] : windowsById_) {
    visible[id] = window->isVisible();
  }
  ConfigurationRegistry::instance()->setValue(VISIBLE_KEY, visible, FILE_NAME);
}

bool WindowManager::isMenuExpanded() const {
  const nlohmann::json expanded = readLayoutValue(MENU_EXPANDED_KEY);
  // A missing or non-boolean value counts as expanded.
  return expanded.is_boolean() ? expanded.get<bool>() : true;
}

void WindowManager::setMenuExpanded(bool expanded) {
  ConfigurationRegistry::instance()->setValue(MENU_EXPANDED_KEY, expanded, FILE_NAME);
}

}  // namespace tessaly
