#pragma once

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sim_service.h"

namespace tessaly {

// The top-level user paths of the simulated devices; their atoms are 4096 to 4100.
enum class TopLevelPathID : std::int32_t {
  HandLeft = 0,   // "/user/hand/left"
  HandRight = 1,  // "/user/hand/right"
  Head = 2,       // "/user/head"
  Gamepad = 3,    // "/user/gamepad"
  Treadmill = 4,  // "/user/treadmill"
};

// Steps to the next identifier; 5 ends a walk over the five.
inline TopLevelPathID& operator++(TopLevelPathID& id) {
  id = static_cast<TopLevelPathID>(static_cast<std::int32_t>(id) + 1);
  return id;
}

inline constexpr std::int32_t kTopLevelPathCount = 5;

// The runtime's one table of XrPath atoms: interned path strings, handed out
// from 4096 upwards in interning order and never reused.
class PathManager {
 public:
  PathManager();
  virtual ~PathManager() = default;

  // The OpenXR path grammar; interning does not check it.
  static bool isPathFormatValid(const std::string& path);

  // Whether `path` is an atom of the table (never below 4096).
  virtual bool isPathValid(XrPath path) const;
  // The atom of `text`, interned when new.
  virtual XrPath stringToPath(const std::string& text);
  // The text of an atom; the path must be valid (an empty text otherwise).
  virtual const std::string& pathToString(XrPath path) const;
  // "<XR_NULL_PATH>" for 0, otherwise pathToString.
  virtual const std::string& pathToStringNullable(XrPath path) const;
  // Calls `visitor` for each top-level atom until it returns true; returns whether one did.
  virtual bool forEachTopLevelPath(const std::function<bool(XrPath)>& visitor) const;
  // The atom of a top-level path; throws std::out_of_range outside the five.
  virtual XrPath getTopLevelPath(TopLevelPathID id) const;

  // Records which top-level path an input-source path belongs to.
  void mapInputSourceToTopLevel(XrPath source, const std::string& topLevelPath);
  // The recorded top-level atom of an input-source path; 0 when none.
  XrPath getTopLevelPathFromSource(XrPath source) const;

 protected:
  mutable std::mutex pathMutex_;
  std::atomic<std::int32_t> nextPath_{4096};
  std::unordered_map<TopLevelPathID, XrPath> topLevelPaths_;
  std::unordered_map<std::string, XrPath> stringToPath_;
  std::unordered_map<XrPath, std::string> pathToString_;
  std::unordered_map<XrPath, XrPath> sourceToTopLevel_;
  mutable std::mutex sourceMutex_;
};

class PathService : public PathManager, public IService {
 public:
  static PathManager* instance();

 protected:
  PathService() = default;
};

}  // namespace tessaly
