/*
 * Creates hand trackers, keeps them per session and answers joint queries from recorded hand
 * frames. A tracker is validated by create, then initializeHandTracker gives it its data source
 * and enters it in two indexes keyed by session handle: one flat set, and one grouped by hand path
 * for locateSpace. A joint query samples the recording at the requested time and re-expresses it
 * from the recorded wrist to the simulated wrist and then the base space. Destroy observers on
 * sessions and trackers keep both indexes in step with handle lifetimes.
 */
#include "tracking/hands/sim_hand_tracker_service.h"

#include <vector>

#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "time/sim_time.h"
#include "tracking/hands/sim_hand_interaction_profile.h"

namespace tessaly {

namespace {

XrPath handPath(XrHandEXT hand) {
  return PathService::instance()->getTopLevelPath(hand == XR_HAND_LEFT_EXT ? TopLevelPathID::HandLeft
                                                                           : TopLevelPathID::HandRight);
}

XrPosefImpl orientationOnly(const XrQuaternionf& orientation) { return XrPosefImpl(orientation, {0.0f, 0.0f, 0.0f}); }

}  // namespace

// Combines the recorded frame for `time` with the wrist pose the data service gives at the moment
// of the call; that lookup takes no time. The fields are filled whatever the result, so callers
// must test for a negative value before using them.
int XrHandTrackerEXTDataImpl::getHandDataTrackingSpace(XrTime time, TrackedHandData& out) {
  HandDataService* hands = HandDataService::instance();
  HandDataService::HandFrame frame;
  const int result = hands->getHandFrame(hand_, time, frame);
  out.trackingData = frame.trackingData;
  out.isActive = frame.isActive;
  out.time = frame.time;
  out.wristPose = hands->getWristPose(hand_);
  return result;
}

XrResult XrHandTrackerEXTData::create(const std::shared_ptr<XrSessionData>& session,
                                      const XrHandTrackerCreateInfoEXT* createInfo) {
  if (createInfo->handJointSet != XR_HAND_JOINT_SET_DEFAULT_EXT) {
    SIM_LOG(Error, "handJointSet should be XR_HAND_JOINT_SET_DEFAULT_EXT");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (createInfo->hand != XR_HAND_LEFT_EXT && createInfo->hand != XR_HAND_RIGHT_EXT) {
    SIM_LOG(Error, "hand should be either XR_HAND_LEFT_EXT or XR_HAND_RIGHT_EXT");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Stored after both checks, so a refused create leaves the tracker without a session.
  session_ = session;
  hand_ = createInfo->hand;
  return XR_SUCCESS;
}

// Once both references are gone, a joint query on this object returns XR_ERROR_RUNTIME_FAILURE and
// the registration check returns XR_ERROR_HANDLE_INVALID. Dropping the session also ends this
// tracker's share in keeping it alive.
void XrHandTrackerEXTData::onHandleDestroy() {
  implementation_.reset();
  session_.reset();
}

void XrHandTrackerEXTData::setImpl(std::shared_ptr<XrHandTrackerEXTDataImpl> implementation) {
  implementation_ = std::move(implementation);
}

std::shared_ptr<XrHandTrackerEXTDataImpl> XrHandTrackerEXTData::getImpl() const { return implementation_; }

std::shared_ptr<XrSessionData> XrHandTrackerEXTData::getSession() const { return session_; }

XrResult XrHandTrackerEXTData::getJointLocations(XrTime time, const std::shared_ptr<XrSpaceData>& baseSpace,
                                                 XrHandJointLocationsEXT* locations) {
  // Every array the call writes is checked before anything is written: a
  // refused call leaves the application's structures as they were.
  if (locations->jointCount != XR_HAND_JOINT_COUNT_EXT) {
    SIM_LOG(Error, "jointCount must be set to XR_HAND_JOINT_COUNT_EXT");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  SIM_CHECK(checks::notNull(locations->jointLocations, "locations->jointLocations"));
  // Velocities are optional: they are looked for in the next chain and held to the same joint
  // count as the locations.
  auto* velocities = findInChain<XrHandJointVelocitiesEXT>(locations, XR_TYPE_HAND_JOINT_VELOCITIES_EXT);
  if (velocities != nullptr) {
    if (velocities->jointCount != XR_HAND_JOINT_COUNT_EXT) {
      SIM_LOG(Error, "jointCount must be set to XR_HAND_JOINT_COUNT_EXT");
      return XR_ERROR_VALIDATION_FAILURE;
    }
    SIM_CHECK(checks::notNull(velocities->jointVelocities, "velocities->jointVelocities"));
  }
  if (!implementation_) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // OpenXR times are positive, so 0 and negative values are refused.
  if (time < 1) {
    return XR_ERROR_TIME_INVALID;
  }
  XrSpaceData::SpaceLocation base;
  XrResult result = baseSpace->getLocationInStage(time, base);
  if (XR_FAILED(result)) {
    return result;
  }
  XrHandTrackerEXTDataImpl::TrackedHandData data;
  const int dataResult = implementation_->getHandDataTrackingSpace(time, data);
  // Negative results are error codes and are passed on as XrResult; zero and positive ones
  // continue.
  if (dataResult < 0) {
    return static_cast<XrResult>(dataResult);
  }

  // The factor applied to the recorded hand, not its absolute size. It stays 1 unless the
  // application chained a scale structure.
  float scale = 1.0f;
  if (auto* handScale = findInChain<XrHandTrackingScaleQV>(locations, XR_TYPE_HAND_TRACKING_SCALE_QV)) {
    const float sensor = data.trackingData.scale.sensorOutput;
    float current = sensor;
    if (handScale->overrideHandScale != XR_FALSE) {
      current = handScale->overrideValueInput;
      // The override is clamped to the supported range, and the clamped value is what the
      // application gets back in currentOutput.
      if (current > kMaxHandScale) {
        current = kMaxHandScale;
      }
      if (current < kMinHandScale) {
        current = kMinHandScale;
      }
    }
    handScale->sensorOutput = sensor;
    // The recording already has the sensor's size, so the factor is a ratio: an override of 1.2
    // within the limits and a sensor scale of 0.8 give 1.5. Without an override the two are equal
    // and the factor is 1.
    handScale->currentOutput = current;
    // A recording without a scale has sensor output 0: its joints keep their size.
    scale = sensor != 0.0f ? current / sensor : 1.0f;
  }

  // Both are needed: the tracker's own flag and a recorded frame that marks the hand as active.
  const bool active = isActive() && data.isActive;
  locations->isActive = active ? XR_TRUE : XR_FALSE;

  // Two transforms move each joint. `reference` takes it from the recording's frame into the
  // recorded wrist's frame, removing the wrist's position and rotation; `carrier` takes it out
  // into the base space.
  const XrPosefImpl recordedWrist = data.trackingData.jointLocations[XR_HAND_JOINT_WRIST_EXT].pose;
  const XrPosefImpl reference = recordedWrist.getInverted();
  // Read from right to left: restore the recorded wrist's orientation, apply the simulated wrist
  // pose, then go from stage to base space. The recorded wrist's position is left out on purpose
  // of placement: the simulated wrist supplies it.
  const XrPosefImpl carrier =
      XrPosefImpl(base.pose).getInverted() * XrPosefImpl(data.wristPose) * orientationOnly(recordedWrist.orientation);
  for (std::uint32_t i = 0; i < XR_HAND_JOINT_COUNT_EXT; ++i) {
    XrHandJointLocationEXT& out = locations->jointLocations[i];
    if (active) {
      const XrHandJointLocationEXT& recorded = data.trackingData.jointLocations[i];
      out.pose = recorded.pose;
      // Works in place, so the recorded pose is copied into the output first. Scaling belongs
      // between the two transforms, where the wrist is the origin, so that the hand grows around
      // its wrist.
      HandDataService::transformConfigPose(out.pose, reference, carrier, scale);
      out.radius = scale * recorded.radius;
      out.locationFlags = recorded.locationFlags;
    } else {
      // Cleared flags mark the pose as not valid; pose and radius keep whatever the application
      // had there.
      out.locationFlags = 0;
    }
  }

  if (velocities != nullptr) {
    // Carried into the base space as the joints are: turned from the
    // recording's frame through the wrist into the base space, the linear
    // velocities also scaled with the hand.
    for (std::uint32_t i = 0; i < XR_HAND_JOINT_COUNT_EXT; ++i) {
      XrHandJointVelocityEXT& out = velocities->jointVelocities[i];
      if (active) {
        const XrHandJointVelocityEXT& recorded = data.trackingData.jointVelocities[i];
        out.velocityFlags = recorded.velocityFlags;
        // Velocities are directions, so they are rotated and not translated. With a factor of 1.5,
        // a recorded speed of 0.2 m/s becomes 0.3 m/s, while angular velocity does not depend on
        // size.
        out.linearVelocity = carrier.rotate(reference.rotate(recorded.linearVelocity) * scale);
        out.angularVelocity = carrier.rotate(reference.rotate(recorded.angularVelocity));
      } else {
        out.velocityFlags = 0;
      }
    }
  }

  if (auto* aim = findInChain<XrHandTrackingAimStateQV>(locations, XR_TYPE_HAND_TRACKING_AIM_STATE_QV)) {
    // The assignment replaces the whole structure, including its header. The application's next
    // pointer is saved and put back, or the rest of its chain would be lost.
    void* next = aim->next;
    *aim = data.trackingData.aimState;
    aim->type = XR_TYPE_HAND_TRACKING_AIM_STATE_QV;
    aim->next = next;
    HandDataService::transformConfigPose(aim->aimPose, reference, carrier, scale);
  }
  return XR_SUCCESS;
}

XrHandTrackerService* XrHandTrackerService::instance() {
  // Gives the service manager a constructible type, as the real constructor is not accessible to
  // it.
  struct make_shared_enabler : XrHandTrackerService {};
  return ServiceManager::getInstance().getService<XrHandTrackerService, make_shared_enabler>().get();
}

// Expects a tracker on which create has succeeded: its session is used without a null test.
XrResult XrHandTrackerService::initializeHandTracker(const std::shared_ptr<XrHandTrackerEXTData>& tracker) {
  const std::shared_ptr<XrSessionData> session = tracker->getSession();
  const XrSession sessionHandle = session->getHandle();
  // Done for a session's first tracker, so the service observes each session once. Both hand paths
  // get a set at once, even if just one hand is tracked, which lets locateSpace recognise either
  // path.
  if (trackersBySession_.count(sessionHandle) == 0) {
    session->addDestroyObserver(this);
    trackersBySession_[sessionHandle];
    auto& byPath = trackersByHandPath_[sessionHandle];
    byPath[handPath(XR_HAND_LEFT_EXT)];
    byPath[handPath(XR_HAND_RIGHT_EXT)];
  }
  tracker->addDestroyObserver(this);
  auto implementation = std::make_shared<XrHandTrackerEXTDataImpl>(tracker->getHand());
  tracker->setImpl(implementation);

  bool active = false;
  XrHandTrackerEXTDataImpl::TrackedHandData data;
  // The initial state is sampled at the current time: the hand starts active when its input source
  // is Hands and the recording shows it active. A failed read leaves it inactive without failing
  // the creation.
  if (implementation->getHandDataTrackingSpace(XrTimeImpl::nowXrTime(), data) >= 0) {
    const HandType side = tracker->getHand() == XR_HAND_LEFT_EXT ? HandType::Left : HandType::Right;
    active = InputSourceService::instance()->getInputSource(side) == InputSource::Hands && data.isActive;
  }
  tracker->setActive(active);

  trackersByHandPath_[sessionHandle][handPath(tracker->getHand())].insert(tracker);
  trackersBySession_[sessionHandle].insert(tracker);
  SIM_LOG(Verbose, "XrHandtracker created a XrHandTrackerEXT");
  return XR_SUCCESS;
}

XrResult XrHandTrackerService::isRegisteredHandTracker(const std::shared_ptr<XrHandTrackerEXTData>& tracker) const {
  // A null tracker and one whose session was released take the same path and give an invalid
  // handle.
  const std::shared_ptr<XrSessionData> session = tracker ? tracker->getSession() : nullptr;
  if (!session) {
    return XR_ERROR_HANDLE_INVALID;
  }
  auto it = trackersBySession_.find(session->getHandle());
  if (it == trackersBySession_.end() || it->second.count(tracker) == 0) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return XR_SUCCESS;
}

bool XrHandTrackerService::tryGetHand(const std::shared_ptr<XrSessionData>& session, XrHandEXT hand,
                                      std::shared_ptr<XrHandTrackerEXTData>& tracker) {
  if (!session) {
    return false;
  }
  auto it = trackersBySession_.find(session->getHandle());
  if (it == trackersBySession_.end()) {
    return false;
  }
  // Any value other than left is treated as right. With several trackers for one hand the first in
  // set order is returned, and `tracker` is untouched when none matches.
  const XrHandEXT wanted = hand == XR_HAND_LEFT_EXT ? XR_HAND_LEFT_EXT : XR_HAND_RIGHT_EXT;
  for (const auto& candidate : it->second) {
    if (candidate->getHand() == wanted) {
      tracker = candidate;
      return true;
    }
  }
  return false;
}

XrResult XrHandTrackerService::locateSpace(const std::shared_ptr<XrSpaceData>& space,
                                           const std::shared_ptr<XrSpaceData>& /*baseSpace*/, XrTime /*time*/,
                                           XrSpaceLocation* location) {
  // Adjusts a location and reports no errors: every early exit returns XR_SUCCESS and leaves the
  // location alone. What remains are pose action spaces of a session that has had a tracker.
  if (!space || space->spaceKind() != XrSpaceData::SpaceKind::ActionSpace) {
    return XR_SUCCESS;
  }
  const std::shared_ptr<XrActionData> action = space->getActionData();
  if (!action || action->actionType() != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_SUCCESS;
  }
  const std::shared_ptr<XrSessionData> session = space->sessionData();
  if (!session) {
    return XR_SUCCESS;
  }
  auto bySession = trackersByHandPath_.find(session->getHandle());
  if (bySession == trackersByHandPath_.end()) {
    return XR_SUCCESS;
  }
  // The inner map has the two hand paths as keys, so a space with another subaction path, or none,
  // is left alone.
  auto byPath = bySession->second.find(space->getSubactionPath());
  if (byPath == bySession->second.end()) {
    return XR_SUCCESS;
  }
  std::shared_ptr<InteractionProfile> profile;
  if (auto instance = session->instanceData()) {
    InputSourceManager* inputs = InputSourceService::instance();
    profile = inputs->getInteractionProfile(
        instance, inputs->getCurrentInteractionProfilePathFromUserPath(instance, space->getSubactionPath()));
  }
  // Profiles that read simulated hands keep their poses while the hand is tracked. A null profile
  // fails this cast and is handled like a controller profile.
  if (std::dynamic_pointer_cast<HandBaseProfile>(profile)) {
    return XR_SUCCESS;
  }
  for (const auto& tracker : byPath->second) {
    // One active tracker on this hand is enough to mark the controller pose as not valid.
    if (tracker->isActive()) {
      location->locationFlags = 0;
      break;
    }
  }
  return XR_SUCCESS;
}

void XrHandTrackerService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  const XrSession handle = session->getHandle();
  auto it = trackersBySession_.find(handle);
  if (it != trackersBySession_.end()) {
    while (!it->second.empty()) {
      // A copy, not a reference: destroying the handle can erase the set element, and the tracker
      // is still needed for the erase below.
      std::shared_ptr<XrHandTrackerEXTData> tracker = *it->second.begin();
      if (ObjectRegistry::getInstance()->isHandleRegistered(tracker->getHandle())) {
        // The tracker's destroy observer takes it out of the sets.
        XrHandleImpl<XrHandTrackerEXT, XrHandTrackerEXTData>::destroyHandle(tracker->getHandle());
      }
      // Covers trackers whose handle was already gone. Erasing one that the observer has removed
      // does nothing, and the set shrinks on every pass, so the loop ends.
      it->second.erase(tracker);
    }
  }
  trackersBySession_.erase(handle);
  trackersByHandPath_.erase(handle);
}

// Removes the tracker from both indexes. Missing entries are skipped, so it can run while the
// session itself is being taken down.
void XrHandTrackerService::onDestroyHandle(const std::shared_ptr<XrHandTrackerEXTData>& tracker) {
  const std::shared_ptr<XrSessionData> session = tracker->getSession();
  if (!session) {
    return;
  }
  const XrSession handle = session->getHandle();
  auto it = trackersBySession_.find(handle);
  if (it != trackersBySession_.end()) {
    it->second.erase(tracker);
  }
  auto byPath = trackersByHandPath_.find(handle);
  if (byPath != trackersByHandPath_.end()) {
    // Uses find instead of operator[] so that a removal does not create empty entries.
    auto set = byPath->second.find(handPath(tracker->getHand()));
    if (set != byPath->second.end()) {
      set->second.erase(tracker);
    }
  }
}

}  // namespace tessaly
