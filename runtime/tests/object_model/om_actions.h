/*
 * Replaces the input-source service in action tests with one that answers from values set by the
 * test and records what it was asked. A test calls install() and keeps the returned pointer, which
 * is the object the service manager now holds, to set answers before a sync and read the records
 * after it.
 */
#pragma once

#include <cstring>
#include <utility>

#include "om_test_support.h"
#include "sim_action.h"
#include "sim_service_manager.h"

namespace tessaly::test {

// An input-source manager that records what a sync asks of it and writes a
// fixed pose into every pose action it syncs.
struct RecordingInputSources : InputSourceService {
  bool updateCurrentInteractionProfiles(const std::shared_ptr<XrInstanceData>&) override {
    // Reports a change once: the flag is cleared as it is returned.
    return std::exchange(profileChange, false);
  }
  XrResult syncActionSet(const std::shared_ptr<XrInstanceData>& instance, const std::shared_ptr<XrActionSetData>& set,
                         XrPath subactionPath, const ControllersByPath&) override {
    syncedSets.push_back(set->name());
    // Entry i belongs to syncedSets[i] and is taken before poses are written.
    queuedEventsAtSync.push_back(instance->queuedEventCount());
    for (const auto& action : set->getActions()) {
      if (action->actionType() == XR_ACTION_TYPE_POSE_INPUT) {
        action->setPoseValue(subactionPath, 1, 0xF, pose, 0x1, {1, 0, 0}, {0, 0, 0});
      }
    }
    return syncResult;
  }
  XrResult enumerateBoundSourcesForAction(const std::shared_ptr<XrInstanceData>&, const std::shared_ptr<XrActionData>&,
                                          std::unordered_set<XrPath>& sources) override {
    sources.insert(4242);
    return XR_SUCCESS;
  }

  static std::shared_ptr<RecordingInputSources> install() {
    auto fake = std::make_shared<RecordingInputSources>();
    ServiceManager::getInstance().setService<InputSourceService>(fake);
    return fake;
  }

  bool profileChange = false;
  XrResult syncResult = XR_SUCCESS;
  XrPosef pose{{0, 0, 0, 1}, {0.2f, 1.0f, -0.3f}};
  std::vector<std::string> syncedSets;
  std::vector<std::size_t> queuedEventsAtSync;
};

}  // namespace tessaly::test
