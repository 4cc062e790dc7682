#pragma once

// Chooses the current interaction profile per top-level user path and writes
// action values from the simulated devices during xrSyncActions.

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim_service.h"

namespace tessaly {

class XrInstanceData;
class XrActionSetData;
class XrActionData;
class IController;

enum class HandType : std::int32_t {
  Left = 0,
  Right = 1,
};

// The simulated devices by top-level user path, as the input layer hands them to a sync.
using ControllersByPath = std::unordered_map<XrPath, std::vector<std::shared_ptr<IController>>>;

class InputSourceManager {
 public:
  virtual ~InputSourceManager() = default;

  // Applies the scheduled changes of current interaction profiles; true when one changed.
  virtual bool updateCurrentInteractionProfiles(const std::shared_ptr<XrInstanceData>& instance);
  // Writes the values of the set's actions for the subaction path.
  virtual XrResult syncActionSet(const std::shared_ptr<XrInstanceData>& instance,
                                 const std::shared_ptr<XrActionSetData>& actionSet, XrPath subactionPath,
                                 const ControllersByPath& controllers);
  // Adds the input-source paths bound to the action under the current profiles.
  virtual XrResult enumerateBoundSourcesForAction(const std::shared_ptr<XrInstanceData>& instance,
                                                  const std::shared_ptr<XrActionData>& action,
                                                  std::unordered_set<XrPath>& sources);
};

class InputSourceService : public InputSourceManager, public IService {
 public:
  static InputSourceManager* instance();
};

}  // namespace tessaly
