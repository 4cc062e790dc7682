/*
 * Receives device states on a client's listen thread and turns them into the states of two
 * controllers that the application thread reads. Connecting resolves the announced component paths
 * to bindings by position; each incoming state is then decoded through those bindings, calibrated,
 * placed relative to the simulated head and published to the controllers. Action syncing and hand
 * posing read the result from there. The mutex guards what both threads share: bindings, connected
 * session, path map and calibration offsets. It is not recursive, so it is held for short copies
 * or loops and released before calling another method that takes it.
 */
#include "data_forwarding/sim_data_forwarding_service.h"

#include <cmath>

#include "data_forwarding/sim_adb_service.h"
#include "input_device/sim_headset.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "logs/sim_log.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "tracking/hands/sim_hand_data_service.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

namespace {

using State = OmbrixPalmoController::State;

// Turns a pointer to member into a byte offset, so that one table can describe different fields
// and fieldAt can write them without knowing their names.
PathBindingWithSide floatBinding(float State::*field, HandType side) {
  PathBindingWithSide binding;
  binding.fieldType = PathBinding::FieldType::Float;
  binding.stateOffset = stateOffsetOf(field);
  binding.side = side;
  return binding;
}

// The stick is one member with two floats, so no float member pointer reaches its halves. The y
// half is found by adding sizeof(float), which relies on y directly following x: with the stick at
// offset 40, x is at 40 and y at 44.
PathBindingWithSide thumbstickBinding(bool y, HandType side) {
  PathBindingWithSide binding;
  binding.fieldType = PathBinding::FieldType::Float;
  binding.stateOffset = stateOffsetOf(&State::thumbstick) + (y ? sizeof(float) : 0);
  binding.side = side;
  return binding;
}

// Builds the lookup from full path to field for both hands. Left and right names of a row share a
// field but end in different states: /user/hand/left/input/x/click and
// /user/hand/right/input/a/click both drive button1Click, each on its own side. The _qv and _vexa
// spellings of a sensor lead to the same field as well.
std::unordered_map<std::string, PathBindingWithSide> makeBindings() {
  struct Row {
    const char* left;
    const char* right;
    float State::*field;
  };
  const Row rows[] = {
      {"/x/click", "/a/click", &State::button1Click},
      {"/x/touch", "/a/touch", &State::button1Touch},
      {"/y/click", "/b/click", &State::button2Click},
      {"/y/touch", "/b/touch", &State::button2Touch},
      {"/menu/click", "/system/click", &State::menuClick},
      {"/squeeze/value", "/squeeze/value", &State::squeezeValue},
      {"/trigger/value", "/trigger/value", &State::triggerValue},
      {"/trigger/touch", "/trigger/touch", &State::triggerTouch},
      {"/thumbstick/click", "/thumbstick/click", &State::thumbstickClick},
      {"/thumbstick/touch", "/thumbstick/touch", &State::thumbstickTouch},
      {"/thumbrest/touch", "/thumbrest/touch", &State::thumbrestTouch},
      {"/thumbrest/force", "/thumbrest/force", &State::thumbrestForce},
      {"/stylus_qv/force", "/stylus_qv/force", &State::stylusForce},
      {"/trigger/curl_qv", "/trigger/curl_qv", &State::triggerCurl},
      {"/trigger/slide_qv", "/trigger/slide_qv", &State::triggerSlide},
      {"/trigger/proximity_qv", "/trigger/proximity_qv", &State::triggerProximity},
      {"/thumb_qv/proximity_qv", "/thumb_qv/proximity_qv", &State::thumbProximity},
      {"/thumb_vexa/proximity_vexa", "/thumb_vexa/proximity_vexa", &State::thumbProximity},
      {"/trigger/proximity_vexa", "/trigger/proximity_vexa", &State::triggerProximity},
      {"/trigger/curl_vexa", "/trigger/curl_vexa", &State::triggerCurl},
      {"/trigger/slide_vexa", "/trigger/slide_vexa", &State::triggerSlide},
      {"/trigger/force", "/trigger/force", &State::triggerForce},
  };
  std::unordered_map<std::string, PathBindingWithSide> table;
  const std::string prefixes[2] = {"/user/hand/left/input", "/user/hand/right/input"};
  for (int side = 0; side < 2; ++side) {
    // The cast relies on HandType numbering left as 0 and right as 1, the same order as the
    // prefixes.
    const HandType hand = static_cast<HandType>(side);
    for (const Row& row : rows) table[prefixes[side] + (side == 0 ? row.left : row.right)] = floatBinding(row.field, hand);
    table[prefixes[side] + "/thumbstick/x"] = thumbstickBinding(false, hand);
    table[prefixes[side] + "/thumbstick/y"] = thumbstickBinding(true, hand);
    // The pose offset marks the whole location member, not a float, so code that writes through
    // offsets must look at fieldType first.
    PathBindingWithSide pose;
    pose.fieldType = PathBinding::FieldType::Pose;
    pose.stateOffset = stateOffsetOf(&State::location);
    pose.side = hand;
    table[prefixes[side] + "/aim/pose"] = pose;
  }
  return table;
}

// The offset must come from stateOffsetOf and name a float inside State; nothing is checked here,
// and any other value would overwrite unrelated memory.
float* fieldAt(State& state, std::size_t offset) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(&state) + offset);
}

XrVector3f vec(const dataforwarding::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

// Whether the calibration rule ran once in this process, and when the last
// calibration by the four buttons happened; used on the listen thread only.
bool calibratedOnce = false;
std::chrono::steady_clock::time_point lastGestureCalibration;

// Tells a full press from a partial one despite float rounding: a boolean component arrives as
// exactly 1.0 and passes, while an analog 0.99 does not.
bool isOne(float v) { return std::fabs(v - 1.0f) < 1e-5f; }

}  // namespace

const std::unordered_map<std::string, PathBindingWithSide> kDataForwardingPathBindings = makeBindings();

DataForwardingService* DataForwardingService::instance() {
  // The service's constructor is protected, so std::make_shared cannot call it directly. The
  // derived local type has a public implicit constructor that can. The returned raw pointer
  // carries no ownership.
  struct make_shared_enabler : DataForwardingService {};
  return ServiceManager::getInstance().getService<DataForwardingService, make_shared_enabler>().get();
}

DataForwardingManager::DataForwardingManager()
    : controllers_{std::make_shared<OmbrixPalmoController>(HandType::Left),
                   std::make_shared<OmbrixPalmoController>(HandType::Right)} {}

DataForwardingManager::~DataForwardingManager() {
  // Each client's callback captures this manager, so the streams are disconnected before the
  // members they use are torn down.
  for (auto& [session, client] : connections_) client->disconnect();
  for (auto& [session, observed] : observing_) {
    // Sessions are held weakly here; one that is already gone has no observer list left to leave
    // and is skipped.
    if (auto s = session.lock()) s->removeDestroyObserver(this);
  }
}

void DataForwardingManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) { destroyConnection(session); }

// Does nothing for a null argument or a session whose connection is still live, while an entry
// whose connection has died is replaced. A failed connect returns before any member changes, so
// bindings and controllers of an earlier stream stay as they were.
void DataForwardingManager::establishConnection(const std::shared_ptr<data_forwarding::Client>& client,
                                                const std::shared_ptr<XrSessionData>& session) {
  if (!client || !session || hasConnection(session)) return;
  data_forwarding::DeviceDescription description;
  if (!client->connect(&description)) {
    SIM_LOG(Warning, "Data Forwarding: Cannot connect to the data forwarding server");
    return;
  }
  SIM_LOG(Info, "Data Forwarding: Server connected! Interaction profile = %s",
          description.interactionProfilePath.c_str());
  std::vector<std::optional<PathBindingWithSide>> bindings;
  for (const std::string& path : description.inputComponentPaths) {
    auto found = kDataForwardingPathBindings.find(path);
    if (found != kDataForwardingPathBindings.end()) {
      SIM_LOG(Info, "Forwarded component path: %s", path.c_str());
      bindings.emplace_back(found->second);
    } else {
      SIM_LOG(Warning, "Received unsupported component path: %s", path.c_str());
      // Unsupported paths keep an empty slot, because states are matched to bindings by index
      // alone. If the second of three paths is unknown, dropping it would make the third state
      // land on the wrong binding.
      bindings.emplace_back(std::nullopt);
    }
  }
  {
    std::lock_guard lock(streamMutex_);
    bindings_ = std::move(bindings);
    connectedSession_ = session;
    PathManager* paths = PathService::instance();
    controllersByPath_.clear();
    controllersByPath_[paths->getTopLevelPath(TopLevelPathID::HandLeft)] = {controllers_[0]};
    controllersByPath_[paths->getTopLevelPath(TopLevelPathID::HandRight)] = {controllers_[1]};
  }
  // The callback can run as soon as the stream starts, so bindings and session have to be in place
  // before this call.
  client->start([this](const data_forwarding::DeviceState& state) { processIncomingData(state); });
  // The record prevents a second registration when a session reconnects after its earlier
  // connection died without destroyConnection being called.
  if (isObserving(session)) {
    SIM_LOG(Warning, "Already added observer");
  } else {
    session->addDestroyObserver(this);
    observing_[OrderedWeakPtr<XrSessionData>(session)] = true;
  }
  connections_[OrderedWeakPtr<XrSessionData>(session)] = client;
}

// Serves both the disconnect button and session destruction. The steps that concern the session
// are skipped when there is no entry for it, but movement by the physical controllers and the
// headset wake-up are stopped in either case.
void DataForwardingManager::destroyConnection(const std::shared_ptr<XrSessionData>& session) {
  InputSimulationService::instance()->setPhysicalLumoControllerActive(false);
  auto found = connections_.find(OrderedWeakPtr<XrSessionData>(session));
  if (found != connections_.end()) {
    found->second->disconnect();
    connections_.erase(found);
  }
  if (session && isObserving(session)) {
    session->removeDestroyObserver(this);
    observing_.erase(OrderedWeakPtr<XrSessionData>(session));
  }
  ADBService::instance()->stopWakingUpHeadset();
}

bool DataForwardingManager::hasConnection(const std::shared_ptr<XrSessionData>& session) const {
  if (!session) return false;
  auto found = connections_.find(OrderedWeakPtr<XrSessionData>(session));
  return found != connections_.end() && found->second->hasConnection();
}

bool DataForwardingManager::hasConnection() const {
  std::shared_ptr<XrSessionData> session;
  {
    // The lock covers only the copy of the weak pointer. A session that has been destroyed locks
    // to null, which the overload below reports as not connected.
    std::lock_guard lock(streamMutex_);
    session = connectedSession_.lock();
  }
  return hasConnection(session);
}

bool DataForwardingManager::isConnectionPaused(const std::shared_ptr<XrSessionData>& session) const {
  if (!hasConnection(session)) return false;
  return connections_.find(OrderedWeakPtr<XrSessionData>(session))->second->isConnectionPaused();
}

XrResult DataForwardingManager::syncActions(const std::shared_ptr<XrSessionData>& session,
                                            const XrActionsSyncInfo* syncInfo) {
  ControllersByPath controllers;
  {
    // The map is copied so that the session's sync runs without the mutex; holding it throughout
    // would stall the listen thread for as long as the sync takes.
    std::lock_guard lock(streamMutex_);
    controllers = controllersByPath_;
  }
  return session->syncActions(syncInfo, controllers);
}

void DataForwardingManager::updateHandPose(const std::shared_ptr<XrHandTrackerEXTData>& tracker) {
  if (!tracker) return;
  const XrHandEXT hand = tracker->getHand();
  // One copy supplies both pose and buttons, so wrist and gesture come from the same state even if
  // the listen thread publishes a new one meanwhile. The cast holds because both controllers are
  // created as OmbrixPalmoController.
  std::unique_ptr<IController::IState> copy = controllers_[hand == XR_HAND_LEFT_EXT ? 0 : 1]->copyCurrentState();
  const State& s = static_cast<const State&>(*copy);
  HandDataService* hands = HandDataService::instance();
  hands->setWristPose(hand, s.location.pose);
  // The gesture choice below only asks whether the thumb is Free; Down and OnStick have the same
  // effect.
  enum class Thumb { Down, OnStick, Free };
  Thumb thumb = Thumb::Free;
  if (s.thumbrestTouch > 0.0f || isOne(s.menuClick) || isOne(s.button1Click) || isOne(s.button1Touch) ||
      isOne(s.button2Click) || isOne(s.button2Touch)) {
    thumb = Thumb::Down;
  } else if (isOne(s.thumbstickTouch) || isOne(s.thumbstickClick)) {
    thumb = Thumb::OnStick;
  }
  std::string gesture = "default";
  // A free thumb leaves the default gesture whatever the fingers do. Otherwise the last matching
  // test wins: squeeze 0.95 with curl 0.3 gives poke, squeeze 0.2 with trigger 0.95 gives pinch,
  // and squeeze 0.95 with curl 1.0 gives grab. A curl a hair below 1 can pass both the first and
  // the last test and ends as grab.
  if (thumb != Thumb::Free) {
    if (s.squeezeValue > 0.9f && s.triggerCurl < 1.0f) gesture = "poke";
    if (s.triggerValue > 0.9f && s.squeezeValue <= 0.9f) gesture = "pinch";
    if (isOne(s.triggerCurl) && s.squeezeValue > 0.9f) gesture = "grab";
  }
  hands->setHandGesture(hand, gesture, false);
}

void DataForwardingManager::setMoveByThumbsticks(bool enabled) {
  // Atomic because the application thread sets it while the listen thread reads it for each
  // incoming state.
  moveByThumbsticks_.store(enabled);
  InputSimulationService::instance()->setPhysicalLumoControllerActive(enabled);
}

bool DataForwardingManager::getMoveByThumbsticks() const { return moveByThumbsticks_.load(); }

// Decodes one message into fresh left and right states, so nothing carries over from the message
// before. The orientation stays all zero unless a pose component arrives. The mutex is held for
// the whole loop because establishConnection may replace the bindings from another thread.
std::pair<State, State> DataForwardingManager::populateControllerState(const data_forwarding::DeviceState& state) {
  std::pair<State, State> states;
  states.first.location = LocatableState{};
  states.second.location = LocatableState{};
  states.first.location.pose.orientation = {0, 0, 0, 0};
  states.second.location.pose.orientation = {0, 0, 0, 0};
  std::lock_guard lock(streamMutex_);
  // States beyond the declared components have no binding and are ignored.
  const std::size_t count = std::min(state.componentStates.size(), bindings_.size());
  // A message may also be shorter than the binding list: with 5 states and 8 bindings, the fields
  // of the last three keep their initial values.
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<PathBindingWithSide>& binding = bindings_[i];
    if (!binding) continue;
    State& target = binding->side == HandType::Left ? states.first : states.second;
    const dataforwarding::DeviceComponentState& component = state.componentStates[i];
    switch (component.StateCases_case()) {
      case dataforwarding::DeviceComponentState::kBooleanState:
        // A Pose binding points at the location member, so a scalar written there would corrupt
        // part of the pose. Such a mismatch is dropped here and in the two cases below.
        if (binding->fieldType != PathBinding::FieldType::Pose)
          *fieldAt(target, binding->stateOffset) = component.booleanstate() ? 1.0f : 0.0f;
        break;
      case dataforwarding::DeviceComponentState::kFloatState:
        if (binding->fieldType != PathBinding::FieldType::Pose)
          *fieldAt(target, binding->stateOffset) = component.floatstate();
        break;
      case dataforwarding::DeviceComponentState::kVector2FState: {
        if (binding->fieldType == PathBinding::FieldType::Pose) break;
        const std::size_t xOffset = stateOffsetOf(&State::thumbstick);
        // y goes into the field after x only where that field is thumbstick y.
        *fieldAt(target, binding->stateOffset) = component.vector2fstate().x();
        if (binding->stateOffset == xOffset) *fieldAt(target, xOffset + sizeof(float)) = component.vector2fstate().y();
        break;
      }
      // Only the hand is taken from the binding; the location is filled by name rather than by
      // offset. Parts the sender left out read as protobuf defaults.
      case dataforwarding::DeviceComponentState::kSpaceLocationState: {
        const dataforwarding::SpaceLocation& location = component.spacelocationstate();
        const dataforwarding::Quaternion& q = location.pose().orientation();
        target.location.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
        target.location.pose.position = vec(location.pose().position());
        target.location.linearVelocity = vec(location.linearvelocity());
        target.location.angularVelocity = vec(location.angularvelocity());
        break;
      }
      // Also reached when the component carries no value at all. The field keeps its initial value
      // and the loop goes on.
      default:
        SIM_LOG(Error, "Data Forwarding: Unknown data type");
        break;
    }
  }
  return states;
}

// Checks three triggers in turn: a request from the window, the first state in the process, and
// the four-button press. A request is consumed here and returns early, without touching the
// first-run flag or the time of the last gesture.
bool DataForwardingManager::shouldCalibrate() {
  if (calibrationRequested.load()) {
    calibrationRequested.store(false);
    return true;
  }
  // The controllers still hold the previous message, since processIncomingData publishes the new
  // one later. A button press therefore takes effect one message after it arrives.
  auto left = controllers_[0]->copyCurrentState();
  auto right = controllers_[1]->copyCurrentState();
  const State& l = static_cast<const State&>(*left);
  const State& r = static_cast<const State&>(*right);
  const bool pressed = l.button1Click > 0.5f && l.button2Click > 0.5f && r.button1Click > 0.5f && r.button2Click > 0.5f;
  const auto now = std::chrono::steady_clock::now();
  if (!calibratedOnce) {
    calibratedOnce = true;
    lastGestureCalibration = now;
    return true;
  }
  // The pause stops held buttons from calibrating on every message; keeping all four down repeats
  // the calibration roughly once a second.
  if (pressed && now - lastGestureCalibration > std::chrono::seconds(1)) {
    lastGestureCalibration = now;
    return true;
  }
  return false;
}

// Solves offset * received = default for each hand, so a controller held still lands on its
// default pose. Without rotation, a default x of 0.2 and a received x of 0.5 give an offset of
// -0.3; a later x of 0.6 then becomes 0.3. The arguments must be the poses as streamed, before
// adjustLocatableState.
void DataForwardingManager::calibrate(const XrPosef& left, const XrPosef& right) {
  std::lock_guard lock(streamMutex_);
  calibrationOffsets_[0] = XrPosefImpl(OmbrixPalmoController::kDefaultPoseLeft) * XrPosefImpl(left).getInverted();
  calibrationOffsets_[1] = XrPosefImpl(OmbrixPalmoController::kDefaultPoseRight) * XrPosefImpl(right).getInverted();
}

// The offset acts first and takes the pose into the calibrated frame, then base places that frame
// in the simulated world. Velocities are directions, so they are rotated but not translated.
void DataForwardingManager::adjustLocatableState(State& state, const XrPosefImpl& offset, const XrPosefImpl& base) {
  const XrPosefImpl t = base * offset;
  state.location.pose = t * XrPosefImpl(state.location.pose);
  state.location.linearVelocity = t.rotate(state.location.linearVelocity);
  state.location.angularVelocity = t.rotate(state.location.angularVelocity);
  // The decoder copies no flags from the message, so they are raised here for the adjusted
  // location.
  state.location.orientationValid = true;
  state.location.positionValid = true;
  state.location.orientationTracked = true;
  state.location.positionTracked = true;
  state.location.linearVelocityValid = true;
  state.location.angularVelocityValid = true;
}

// Runs for each received state as the client's callback. The local shared pointers keep session,
// instance and headset alive until the end of the call, even if the application destroys the
// session meanwhile.
void DataForwardingManager::processIncomingData(const data_forwarding::DeviceState& deviceState) {
  auto [left, right] = populateControllerState(deviceState);
  std::shared_ptr<XrSessionData> session;
  {
    std::lock_guard lock(streamMutex_);
    session = connectedSession_.lock();
  }
  std::shared_ptr<XrInstanceData> instance = session ? session->instanceData() : nullptr;
  std::shared_ptr<Headset> headset = instance ? instance->getHeadset() : nullptr;
  // Without the instance or its headset there is no head pose to compose with.
  if (!headset) return;
  // Calibration needs the raw poses, so it comes before the adjustment; its offsets are read back
  // below and already apply to this state.
  if (shouldCalibrate()) calibrate(left.location.pose, right.location.pose);
  std::unique_ptr<IController::IState> head = headset->copyCurrentState();
  // Removing the default view offset makes base the identity while the head rests at that default,
  // so freshly calibrated controllers then sit exactly at their default poses.
  const XrPosefImpl base = XrPosefImpl(head->location.pose) * XrSpaceData::getDefaultViewOffset().getInverted();
  std::array<XrPosefImpl, 2> offsets;
  {
    std::lock_guard lock(streamMutex_);
    offsets = calibrationOffsets_;
  }
  adjustLocatableState(left, offsets[0], base);
  adjustLocatableState(right, offsets[1], base);
  // The sticks are copied out before they are zeroed, otherwise the movement would receive zeros.
  // The application then sees centred sticks, while stick click and touch still go through.
  if (moveByThumbsticks_.load()) {
    PhysicalLumoController::State sticks{left.thumbstick.x, left.thumbstick.y, right.thumbstick.x, right.thumbstick.y};
    InputSimulationService::instance()->setPhysicalLumoControllerState(sticks);
    left.thumbstick = {0.0f, 0.0f};
    right.thumbstick = {0.0f, 0.0f};
  }
  // Published last, once the states are complete, because other threads may read the controllers
  // from here on.
  controllers_[0]->updateState(left);
  controllers_[0]->update();
  controllers_[1]->updateState(right);
  controllers_[1]->update();
}

}  // namespace tessaly
