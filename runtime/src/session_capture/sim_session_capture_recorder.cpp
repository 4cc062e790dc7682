/*
 * Records by observation: each query handler receives an answer that is already filled in,
 * compares it with the last value kept and, on a change, appends a record to the matching stream.
 * The handlers return XR_SUCCESS in every case and leave the answer as it is.
 * configureActionBindings has to run before addStreams, because action streams are created only
 * for the entries it collected. addStreams then creates the streams, registers them with the
 * writer and seeds the last poses that the locate handlers compare against.
 */
#include "sim_session_capture_recorder.h"

#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "ktq/RecordFileWriter.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "sim_action.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_system.h"

namespace tessaly {

using namespace ktq::session_capture;

// Goes from each top-level path to its current profile, then keeps only that profile's bindings
// for the same path. An action bound for both hands is therefore visited separately under each. A
// null instance, a path without a profile or an action without bindings there yields no visit.
void forEachActiveActionBinding(const std::shared_ptr<XrInstanceData>& instance,
                                const std::function<void(XrAction, XrPath, XrPath)>& visitor) {
  if (!instance) {
    return;
  }
  auto* paths = PathService::instance();
  auto* inputs = InputSourceService::instance();
  // The ids are made by casting 0 to 4, so the loop relies on TopLevelPathID numbering its five
  // paths from zero without gaps.
  for (int id = 0; id < 5; ++id) {
    const XrPath topLevel = paths->getTopLevelPath(static_cast<TopLevelPathID>(id));
    const XrPath profilePath = inputs->getCurrentInteractionProfilePathFromUserPath(instance, topLevel);
    if (profilePath == XR_NULL_PATH) {
      continue;
    }
    auto profile = inputs->getInteractionProfile(instance, profilePath);
    if (!profile) {
      continue;
    }
    for (const auto& [weakAction, byTopLevel] : profile->getActionBindings()) {
      auto it = byTopLevel.find(topLevel);
      if (it == byTopLevel.end() || it->second.empty()) {
        continue;
      }
      // The profile refers to its actions weakly; the locked pointer keeps this one alive while
      // the visitor runs.
      auto action = weakAction.lock();
      if (!action) {
        continue;  // destroyed since it was bound
      }
      for (XrPath binding : it->second) {
        visitor(action->getHandle(), binding, topLevel);
      }
    }
  }
}

// Moving 3 mm gives 9e-6 and counts as unchanged, while 4 mm gives 1.6e-5 and counts as changed.
// The test is a negated "both are small", so a NaN component, for which the comparison is false,
// also counts as a change. A quaternion and its negative compare as different although they
// describe the same rotation.
bool poseChanged(const XrPosef& a, const XrPosef& b) {
  const float dx = a.position.x - b.position.x;
  const float dy = a.position.y - b.position.y;
  const float dz = a.position.z - b.position.z;
  const float qx = a.orientation.x - b.orientation.x;
  const float qy = a.orientation.y - b.orientation.y;
  const float qz = a.orientation.z - b.orientation.z;
  const float qw = a.orientation.w - b.orientation.w;
  return !(dx * dx + dy * dy + dz * dz < 1e-5f && qx * qx + qy * qy + qz * qz + qw * qw < 1e-5f);
}

SessionCaptureRecorder::SessionCaptureRecorder(const std::shared_ptr<XrSessionData>& session) : session_(session) {}

SessionCaptureRecorder::~SessionCaptureRecorder() { SIM_LOG(Verbose, "SessionCaptureRecorder destroyed"); }

// Rebuilds the table from nothing, which also sets the last values back to zero. If the session is
// gone, the table stays empty and a following addStreams creates no streams.
void SessionCaptureRecorder::configureActionBindings() {
  actionInfos_.clear();
  auto session = session_.lock();
  if (!session) {
    return;
  }
  forEachActiveActionBinding(session->instanceData(), [this](XrAction action, XrPath binding, XrPath topLevel) {
    ActionInfo info;
    info.binding = binding;
    // Bindings of one action under the same top-level path share this entry, so the last one
    // visited remains.
    actionInfos_[action][topLevel] = info;
  });
}

// The writer is given raw pointers, while the maps here hold the shared ownership. A second call
// drops the earlier streams, so a writer that still uses them has to be finished by then.
void SessionCaptureRecorder::addStreams(ktq::RecordFileWriter& writer, double startTime) {
  actionStreams_.clear();
  auto session = session_.lock();
  if (!session) {
    return;
  }
  auto instance = session->instanceData();
  auto* registry = ObjectRegistry::getInstance();
  auto* paths = PathService::instance();

  for (auto& [action, bySubaction] : actionInfos_) {
    auto actionData = registry->getPtr(action);
    if (!actionData) {
      continue;  // destroyed since the bindings were read
    }
    for (auto& [subactionPath, info] : bySubaction) {
      const std::string pathText = paths->pathToString(subactionPath);
      std::shared_ptr<ActionStream> stream;
      // The action's type selects the stream class. Other types, such as vibration outputs, have
      // no input value to record and get no stream.
      switch (actionData->actionType()) {
        case XR_ACTION_TYPE_BOOLEAN_INPUT:
          stream = std::make_shared<BoolActionStream>(actionData->name(), pathText, startTime);
          break;
        case XR_ACTION_TYPE_FLOAT_INPUT:
          stream = std::make_shared<FloatActionStream>(actionData->name(), pathText, startTime);
          break;
        case XR_ACTION_TYPE_VECTOR2F_INPUT:
          stream = std::make_shared<Vector2fActionStream>(actionData->name(), pathText, startTime);
          break;
        case XR_ACTION_TYPE_POSE_INPUT:
          stream = std::make_shared<PosefActionStream>(actionData->name(), pathText, startTime);
          break;
        default:
          break;
      }
      if (stream) {
        actionStreams_[action][subactionPath] = stream;
        writer.addRecordable(stream.get());
      }
    }
  }

  referenceSpaceStreams_.clear();
  const auto spaces = registry->getXrSpaces();
  for (const auto& [handle, space] : spaces) {
    if (space->spaceKind() != XrSpaceData::SpaceKind::ReferenceSpace) {
      continue;
    }
    const auto type = static_cast<uint32_t>(space->referenceSpaceType());
    if (referenceSpaceFlavors().count(type) == 0) {
      // LOCAL_FLOOR, UNBOUNDED and the like have no stream; the application's
      // answers are not touched, the space is simply not recorded.
      SIM_LOG_ONCE(Warning, "reference space type %u cannot be recorded", type);
      continue;
    }
    auto stream = std::make_shared<ReferenceSpaceStream>(
        type, static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(handle)), startTime);
    referenceSpaceStreams_[handle] = stream;
    writer.addRecordable(stream.get());
  }
  // An all-zero quaternion is not a rotation: a unit quaternion lies at squared distance 1 from
  // it. The first real pose of a space or view therefore counts as changed and is recorded, even
  // at the origin.
  const XrPosef zero{{0, 0, 0, 0}, {0, 0, 0}};
  // Seeds every space the registry returned, action spaces included, because locateSpace ignores a
  // handle without an entry. A space created after this point is not recorded.
  for (const auto& [handle, space] : spaces) {
    lastSpacePoses_[handle] = zero;
  }

  lastViewPoses_.clear();
  viewStreams_.clear();
  auto system = instance ? instance->getDefaultXrSystem() : nullptr;
  // Without an instance or a system there are no views to record. The loop below fills
  // lastViewPoses_ and viewStreams_ in step, so one index serves both in locateViews.
  const size_t viewCount = system ? system->getViewConfigurationViews().size() : 0;
  for (size_t i = 0; i < viewCount; ++i) {
    lastViewPoses_.push_back(zero);
    auto stream = std::make_shared<ViewStream>(static_cast<uint32_t>(i), startTime);
    viewStreams_.push_back(stream);
    writer.addRecordable(stream.get());
  }
}

SessionCaptureRecorder::ActionInfo* SessionCaptureRecorder::getActionInfoRef(XrAction action, XrPath subactionPath) {
  auto it = actionInfos_.find(action);
  if (it == actionInfos_.end() || it->second.empty()) {
    return nullptr;
  }
  // begin() is valid here because an empty inner map has already returned null.
  if (subactionPath == XR_NULL_PATH) {
    return &it->second.begin()->second;
  }
  auto entry = it->second.find(subactionPath);
  return entry == it->second.end() ? nullptr : &entry->second;
}

namespace {

std::string actionName(XrAction action) {
  auto data = ObjectRegistry::getInstance()->getPtr(action);
  return data ? data->name() : std::string("<destroyed>");
}

// Each stream kind logs its own "cannot be found" line once per process.
template <class T>
void logMissingStream(XrAction action) {
  SIM_LOG_ONCE(Error, "action %s cannot be found!", actionName(action).c_str());
}

}  // namespace

// The cast yields null, without a log line, when the stream is of another kind than T, so callers
// test the result. The pointer is borrowed from actionStreams_ and must not be kept across a call
// to addStreams, which clears that map.
template <class T>
T* SessionCaptureRecorder::getStream(XrAction action, XrPath subactionPath) {
  auto it = actionStreams_.find(action);
  if (it == actionStreams_.end() || it->second.empty()) {
    logMissingStream<T>(action);
    return nullptr;
  }
  std::shared_ptr<ActionStream> stream;
  if (subactionPath == XR_NULL_PATH) {
    stream = it->second.begin()->second;
  } else {
    auto entry = it->second.find(subactionPath);
    if (entry == it->second.end()) {
      logMissingStream<T>(action);
      return nullptr;
    }
    stream = entry->second;
  }
  return dynamic_cast<T*>(stream.get());
}

// The template's body is only in this source file, so these instantiations give other files
// something to link against.
template BoolActionStream* SessionCaptureRecorder::getStream<BoolActionStream>(XrAction, XrPath);
template FloatActionStream* SessionCaptureRecorder::getStream<FloatActionStream>(XrAction, XrPath);
template Vector2fActionStream* SessionCaptureRecorder::getStream<Vector2fActionStream>(XrAction, XrPath);
template PosefActionStream* SessionCaptureRecorder::getStream<PosefActionStream>(XrAction, XrPath);

// An action without a stream (it became active after the recording began) is
// not recorded; the application's answer is never changed by recording.
XrResult SessionCaptureRecorder::getActionStateBoolean(const XrActionStateGetInfo* getInfo,
                                                       XrActionStateBoolean* state) {
  // The value of an inactive action means nothing, so it is neither recorded nor allowed to
  // replace the last value.
  if (!state->isActive) {
    return XR_SUCCESS;
  }
  ActionInfo* info = getActionInfoRef(getInfo->action, getInfo->subactionPath);
  if (!info) {
    logMissingStream<BoolActionStream>(getInfo->action);
    return XR_SUCCESS;
  }
  // The last value starts at zero, so an initial XR_FALSE writes nothing. The readings false,
  // true, true, false give two records: one for the press and one for the release.
  if (info->lastValue.b == state->currentState) {
    return XR_SUCCESS;
  }
  info->lastValue.b = state->currentState;
  if (auto* stream = getStream<BoolActionStream>(getInfo->action, getInfo->subactionPath)) {
    // The record carries the time the value changed, not the time of the query, converted from
    // nanoseconds to seconds: 2500000000 becomes 2.5.
    stream->createDataRecord(static_cast<double>(state->lastChangeTime) * 1e-9, state->currentState != XR_FALSE);
  }
  return XR_SUCCESS;
}

XrResult SessionCaptureRecorder::getActionStateFloat(const XrActionStateGetInfo* getInfo, XrActionStateFloat* state) {
  if (!state->isActive) {
    return XR_SUCCESS;
  }
  ActionInfo* info = getActionInfoRef(getInfo->action, getInfo->subactionPath);
  if (!info) {
    logMissingStream<FloatActionStream>(getInfo->action);
    return XR_SUCCESS;
  }
  // Compared exactly, so even a tiny change is recorded; the vector handler below uses a threshold
  // instead.
  if (info->lastValue.f == state->currentState) {
    return XR_SUCCESS;
  }
  info->lastValue.f = state->currentState;
  if (auto* stream = getStream<FloatActionStream>(getInfo->action, getInfo->subactionPath)) {
    stream->createDataRecord(static_cast<double>(state->lastChangeTime) * 1e-9, state->currentState);
  }
  return XR_SUCCESS;
}

XrResult SessionCaptureRecorder::getActionStateVector2f(const XrActionStateGetInfo* getInfo,
                                                        XrActionStateVector2f* state) {
  if (!state->isActive) {
    return XR_SUCCESS;
  }
  ActionInfo* info = getActionInfoRef(getInfo->action, getInfo->subactionPath);
  if (!info) {
    logMissingStream<Vector2fActionStream>(getInfo->action);
    return XR_SUCCESS;
  }
  // The distance is taken from the last value kept, not the last one seen, so slow drift still
  // gets through. With steps of 0.002 in x, the first gives 4e-6 and is skipped; the second gives
  // 1.6e-5 in total and is recorded.
  const float dx = state->currentState.x - info->lastValue.v.x;
  const float dy = state->currentState.y - info->lastValue.v.y;
  if (dx * dx + dy * dy < 1e-5f) {
    return XR_SUCCESS;
  }
  info->lastValue.v = state->currentState;
  if (auto* stream = getStream<Vector2fActionStream>(getInfo->action, getInfo->subactionPath)) {
    stream->createDataRecord(static_cast<double>(state->lastChangeTime) * 1e-9, state->currentState);
  }
  return XR_SUCCESS;
}

XrResult SessionCaptureRecorder::getActionStatePose(const XrActionStateGetInfo*, XrActionStatePose*) {
  return XR_SUCCESS;  // pose actions are recorded through their located action spaces
}

// The kind of space decides where a changed pose goes: an action space leads through its action
// and subaction path to that action's pose stream, any other is looked up by handle among the
// reference space streams. The time is that of the location query.
XrResult SessionCaptureRecorder::locateSpace(XrSpace space, XrSpace, XrTime time, XrSpaceLocation* location) {
  auto last = lastSpacePoses_.find(space);
  if (last == lastSpacePoses_.end() || !poseChanged(location->pose, last->second)) {
    return XR_SUCCESS;
  }
  last->second = location->pose;
  const double timestamp = static_cast<double>(time) * 1e-9;
  auto spaceData = ObjectRegistry::getInstance()->getPtr(space);
  if (!spaceData) {
    return XR_SUCCESS;
  }
  if (spaceData->spaceKind() == XrSpaceData::SpaceKind::ActionSpace) {
    auto action = spaceData->getActionData();
    if (!action) {
      return XR_SUCCESS;
    }
    if (auto* stream = getStream<PosefActionStream>(action->getHandle(), spaceData->getSubactionPath())) {
      stream->createDataRecord(timestamp, location->pose);
    }
    return XR_SUCCESS;
  }
  // A reference space whose type cannot be recorded has a last pose but no stream, so its poses
  // end here.
  auto stream = referenceSpaceStreams_.find(space);
  if (stream != referenceSpaceStreams_.end()) {
    stream->second->createDataRecord(timestamp, location->pose);
  }
  return XR_SUCCESS;
}

XrResult SessionCaptureRecorder::locateViews(const XrViewLocateInfo* info, const XrViewState* viewState,
                                             uint32_t viewCount, const XrView* views) {
  // Both bits are required because the runtime leaves the part of the pose without its bit
  // undefined, and a record holds the whole pose.
  constexpr XrViewStateFlags kValid = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
  if ((viewState->viewStateFlags & kValid) != kValid || views == nullptr) {
    return XR_SUCCESS;
  }
  // The smaller count keeps the index inside both the caller's array and the vectors here: 2
  // seeded views and an array of 4 give 2. Before addStreams has run the count is 0. Each view is
  // compared on its own, so one eye can get a record when the other does not.
  const size_t count = std::min<size_t>(lastViewPoses_.size(), viewCount);
  const double timestamp = static_cast<double>(info->displayTime) * 1e-9;
  for (size_t i = 0; i < count; ++i) {
    if (poseChanged(views[i].pose, lastViewPoses_[i])) {
      lastViewPoses_[i] = views[i].pose;
      viewStreams_[i]->createDataRecord(timestamp, views[i].pose);
    }
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
