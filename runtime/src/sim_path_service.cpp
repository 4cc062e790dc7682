/*
 * Interns path strings as XrPath numbers and finds each from the other. Two maps mirror each other
 * under pathMutex_, and entries are only added. The map from input sources to top-level paths has
 * its own mutex, while the top-level atoms are written by the constructor alone and read without a
 * lock.
 */
#include "sim_path_service.h"

#include <re2/re2.h>

#include "sim_service_manager.h"

namespace tessaly {

namespace {

// In the order of TopLevelPathID, whose values index this array.
constexpr const char* kTopLevelPathTexts[kTopLevelPathCount] = {
    "/user/hand/left", "/user/hand/right", "/user/head", "/user/gamepad", "/user/treadmill",
};

const std::string kEmptyText;
const std::string kNullPathText = "<XR_NULL_PATH>";

}  // namespace

PathManager* PathService::instance() {
  // PathService's constructor is protected; this derived struct has a public one.
  struct make_shared_enabler : PathService {};
  return ServiceManager::getInstance().getService<PathService, make_shared_enabler>().get();
}

PathManager::PathManager() {
  for (std::int32_t i = 0; i < kTopLevelPathCount; ++i) {
    topLevelPaths_[static_cast<TopLevelPathID>(i)] = stringToPath(kTopLevelPathTexts[i]);
  }
}

// Refuses components made of dots only, such as "/user/.." or "/user/./head", but accepts
// "/user/.a". The 255 characters leave room for the terminator within XR_MAX_PATH_LENGTH.
bool PathManager::isPathFormatValid(const std::string& path) {
  static const RE2 allowedCharacters("^[a-z0-9-_\\./]*$");
  static const RE2 dotsOnlyInnerComponent(".*/(\\.)*/.*");
  static const RE2 dotsOnlyLastComponent(".*/(\\.)+$");
  if (!RE2::FullMatch(path, allowedCharacters)) return false;
  if (path.empty() || path.size() > 255) return false;
  if (path.front() != '/' || path.back() == '/') return false;
  if (path.find("//") != std::string::npos) return false;
  if (RE2::FullMatch(path, dotsOnlyInnerComponent)) return false;
  if (RE2::FullMatch(path, dotsOnlyLastComponent)) return false;
  return true;
}

bool PathManager::isPathValid(XrPath path) const {
  if (path < 4096) {
    return false;
  }
  std::lock_guard lock(pathMutex_);
  return pathToString_.find(path) != pathToString_.end();
}

XrPath PathManager::stringToPath(const std::string& text) {
  // Held from lookup to insertion, so one text cannot get two atoms.
  std::lock_guard lock(pathMutex_);
  auto it = stringToPath_.find(text);
  if (it != stringToPath_.end()) {
    return it->second;
  }
  const auto atom = static_cast<XrPath>(nextPath_.fetch_add(1));
  pathToString_.emplace(atom, text);
  stringToPath_.emplace(text, atom);
  return atom;
}

// The reference outlives the lock because unordered_map does not move its elements on a rehash.
const std::string& PathManager::pathToString(XrPath path) const {
  std::lock_guard lock(pathMutex_);
  auto it = pathToString_.find(path);
  return it != pathToString_.end() ? it->second : kEmptyText;
}

const std::string& PathManager::pathToStringNullable(XrPath path) const {
  return path == XR_NULL_PATH ? kNullPathText : pathToString(path);
}

// Visits in the map's order, not the enum's, and holds no lock, so the visitor may use the table.
bool PathManager::forEachTopLevelPath(const std::function<bool(XrPath)>& visitor) const {
  for (const auto& [id, atom] : topLevelPaths_) {
    if (visitor(atom)) {
      return true;
    }
  }
  return false;
}

XrPath PathManager::getTopLevelPath(TopLevelPathID id) const { return topLevelPaths_.at(id); }

void PathManager::mapInputSourceToTopLevel(XrPath source, const std::string& topLevelPath) {
  // Interned before sourceMutex_ is taken, so the two locks are not nested.
  const XrPath topLevel = stringToPath(topLevelPath);
  std::lock_guard lock(sourceMutex_);
  sourceToTopLevel_[source] = topLevel;
}

XrPath PathManager::getTopLevelPathFromSource(XrPath source) const {
  std::lock_guard lock(sourceMutex_);
  auto it = sourceToTopLevel_.find(source);
  return it != sourceToTopLevel_.end() ? it->second : XR_NULL_PATH;
}

}  // namespace tessaly
