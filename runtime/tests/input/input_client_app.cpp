/*
 * Takes an OpenXR session on Vulkan from instance to teardown and wraps the action calls made
 * while it runs. start() builds the instance, Vulkan device, session and two reference spaces;
 * runUntil() then polls events, begins the session when it is ready and submits empty frames until
 * a wanted state arrives. The session state comes from pollEvents() alone, so it stands still
 * while nobody polls. frame() records the display time that locate() uses, so a frame has to run
 * before a pose is located. stop() takes everything down, children before parents.
 */
#include "input_client_app.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tessaly::input_client {

namespace {

// Applies to each runUntil() call separately, not to the whole run.
constexpr auto kStateDeadline = std::chrono::seconds(10);

// The states in which a begun session keeps its frame loop going. READY belongs here because the
// runtime moves on to SYNCHRONIZED once frames arrive; in IDLE, LOSS_PENDING and EXITING no frames
// are submitted.
bool isRunningState(XrSessionState state) {
  return state == XR_SESSION_STATE_READY || state == XR_SESSION_STATE_SYNCHRONIZED ||
         state == XR_SESSION_STATE_VISIBLE || state == XR_SESSION_STATE_FOCUSED ||
         state == XR_SESSION_STATE_STOPPING;
}

}  // namespace

std::string stateName(XrSessionState state) {
  switch (state) {
    case XR_SESSION_STATE_IDLE: return "IDLE";
    case XR_SESSION_STATE_READY: return "READY";
    case XR_SESSION_STATE_SYNCHRONIZED: return "SYNCHRONIZED";
    case XR_SESSION_STATE_VISIBLE: return "VISIBLE";
    case XR_SESSION_STATE_FOCUSED: return "FOCUSED";
    case XR_SESSION_STATE_STOPPING: return "STOPPING";
    case XR_SESSION_STATE_LOSS_PENDING: return "LOSS_PENDING";
    case XR_SESSION_STATE_EXITING: return "EXITING";
    // A state without a name here is printed as its number, so the history still shows it.
    default: return std::to_string(static_cast<int>(state));
  }
}

std::string describe(const XrPosef& pose) {
  // Large enough for the longest text: 36 fixed characters and seven floats of at most 12
  // characters each, such as -1.23457e-38, make 120.
  char text[160];
  std::snprintf(text, sizeof(text), "orientation (%.6g, %.6g, %.6g, %.6g) position (%.6g, %.6g, %.6g)",
                pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w, pose.position.x,
                pose.position.y, pose.position.z);
  return text;
}

// An absolute tolerance, the same for quaternion parts and metres: 0.1 mm for a position. A NaN on
// either side compares as not near.
bool near(float a, float b) { return std::fabs(a - b) <= 1e-4f; }

// Compares part by part, so q and -q count as different although they describe the same rotation.
bool near(const XrPosef& a, const XrPosef& b) {
  return near(a.orientation.x, b.orientation.x) && near(a.orientation.y, b.orientation.y) &&
         near(a.orientation.z, b.orientation.z) && near(a.orientation.w, b.orientation.w) &&
         near(a.position.x, b.position.x) && near(a.position.y, b.position.y) && near(a.position.z, b.position.z);
}

// stop() nulls the session and instance handles it destroys, so a stop() made earlier by the
// caller leaves those steps with nothing to do here.
VulkanSessionApp::~VulkanSessionApp() { stop(); }

// Gives up at the first missing piece and returns false. What was built by then stays in the
// members, and stop() or the destructor releases it.
bool VulkanSessionApp::start(const std::vector<const char*>& extensions) {
  // Always enabled, because the session below is created with this extension's graphics binding.
  std::vector<const char*> all = {"XR_KHR_vulkan_enable2"};
  all.insert(all.end(), extensions.begin(), extensions.end());
  instance_ = createInstance(all);
  if (instance_ == XR_NULL_HANDLE) {
    return false;
  }
  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  check("get system", xrGetSystem(instance_, &getInfo, &system_), XR_SUCCESS);

  // Returns a description of what went wrong; an empty string means success.
  const std::string failed = vulkan_.create(&xrGetInstanceProcAddr, instance_, system_);
  expect("Vulkan instance and device through the runtime", failed.empty(), failed);
  if (!failed.empty()) {
    return false;
  }
  const XrGraphicsBindingVulkan2KHR binding = vulkan_.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  // The chain points at the local binding, which therefore has to stay in scope until
  // xrCreateSession returns.
  sessionInfo.next = &binding;
  sessionInfo.systemId = system_;
  check("create Vulkan session", xrCreateSession(instance_, &sessionInfo, &session_), XR_SUCCESS);
  if (session_ == XR_NULL_HANDLE) {
    return false;
  }
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  // The zeroed quaternion is not a valid rotation; w = 1 makes it the identity. The same structure
  // then serves both spaces with just the type changed.
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
  check("create STAGE space", xrCreateReferenceSpace(session_, &spaceInfo, &stage_), XR_SUCCESS);
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  check("create LOCAL space", xrCreateReferenceSpace(session_, &spaceInfo, &local_), XR_SUCCESS);
  return stage_ != XR_NULL_HANDLE && local_ != XR_NULL_HANDLE;
}

// Empties the event queue and returns the types in order of arrival, so a caller can look for
// events other than state changes, which are also recorded here.
std::vector<XrStructureType> VulkanSessionApp::pollEvents() {
  std::vector<XrStructureType> types;
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  // Compared with XR_SUCCESS on purpose: an empty queue answers XR_EVENT_UNAVAILABLE, which also
  // counts as a success code, so XR_SUCCEEDED would never end the loop.
  while (xrPollEvent(instance_, &buffer) == XR_SUCCESS) {
    types.push_back(buffer.type);
    if (buffer.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(buffer);
      if (changed.session == session_) {
        state_ = changed.state;
        states_.push_back(changed.state);
      }
    }
    // The poll overwrote the type with that of the event, and the next call needs the plain buffer
    // type again.
    buffer = {XR_TYPE_EVENT_DATA_BUFFER};
  }
  return types;
}

// Joins the recorded states with blanks, for example "IDLE READY SYNCHRONIZED".
std::string VulkanSessionApp::stateHistory() const {
  std::string history;
  for (XrSessionState state : states_) {
    history += (history.empty() ? "" : " ") + stateName(state);
  }
  return history;
}

// Returns true once a poll leaves the session in the wanted state, false on a failed frame or at
// the deadline. Just the latest state is compared: if one poll brings SYNCHRONIZED and VISIBLE
// together, a wait for SYNCHRONIZED misses it, though stateHistory() shows both.
bool VulkanSessionApp::runUntil(XrSessionState wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kStateDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollEvents();
    // Tested before the session is begun, so waiting for READY returns with the session not yet
    // begun.
    if (state_ == wanted) {
      return true;
    }
    // READY stays the current state for some rounds, and running_ keeps xrBeginSession from being
    // called again in the meantime.
    if (state_ == XR_SESSION_STATE_READY && !running_) {
      XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
      beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      check("begin session", xrBeginSession(session_, &beginInfo), XR_SUCCESS);
      running_ = true;
    }
    if (running_ && isRunningState(state_)) {
      if (XR_FAILED(frame())) {
        return false;
      }
    } else {
      // Outside the frame loop there is no xrWaitFrame to pace the thread, so a short sleep keeps
      // the polling from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return false;
}

// OpenXR demands this order of wait, begin and end, so each step runs only if the one before it
// succeeded. No layers are set: an empty frame is enough to drive the session states.
XrResult VulkanSessionApp::frame() {
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  XrResult result = xrWaitFrame(session_, nullptr, &frameState);
  if (XR_SUCCEEDED(result)) {
    result = xrBeginFrame(session_, nullptr);
  }
  if (XR_SUCCEEDED(result)) {
    lastDisplayTime_ = frameState.predictedDisplayTime;
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = frameState.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    result = xrEndFrame(session_, &endInfo);
  }
  if (XR_FAILED(result)) {
    // Reported on failure alone; a case for each good frame would flood the output.
    check("frame", result, XR_SUCCESS);
  }
  return result;
}

// Destroys the spaces before the session that owns them and nulls the members, so stop() won't
// touch them again. The result goes back to the caller unjudged.
XrResult VulkanSessionApp::destroySession() {
  for (XrSpace space : actionSpaces_) {
    xrDestroySpace(space);
  }
  actionSpaces_.clear();
  for (XrSpace* space : {&stage_, &local_}) {
    if (*space != XR_NULL_HANDLE) {
      xrDestroySpace(*space);
      *space = XR_NULL_HANDLE;
    }
  }
  const XrResult result = xrDestroySession(session_);
  session_ = XR_NULL_HANDLE;
  return result;
}

// An orderly exit first: the request makes the runtime move towards STOPPING, runUntil() keeps
// submitting frames on the way there, and xrEndSession is legal in that state only. If STOPPING
// doesn't come in time, the session is destroyed without being ended.
void VulkanSessionApp::stop() {
  if (session_ != XR_NULL_HANDLE) {
    if (running_) {
      xrRequestExitSession(session_);
      if (runUntil(XR_SESSION_STATE_STOPPING)) {
        xrEndSession(session_);
      }
      running_ = false;
    }
    destroySession();
  }
  // After the session, which uses the Vulkan device, and before the OpenXR instance it was created
  // through.
  vulkan_.destroy();
  if (instance_ != XR_NULL_HANDLE) {
    xrDestroyInstance(instance_);
    instance_ = XR_NULL_HANDLE;
  }
}

std::string VulkanSessionApp::pathText(XrPath path) const {
  char text[XR_MAX_PATH_LENGTH] = {};
  std::uint32_t count = 0;
  if (XR_FAILED(xrPathToString(instance_, path, sizeof(text), &count, text))) {
    // A path that can't be turned into text is shown by its number, so messages stay readable.
    return "<path " + std::to_string(path) + ">";
  }
  return text;
}

// The one name serves as the localized name too, so it has to keep to the stricter rules for
// names: lower case, no blanks.
XrActionSet VulkanSessionApp::createActionSet(const char* name, std::uint32_t priority) {
  XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
  copyName(info.actionSetName, sizeof(info.actionSetName), name);
  copyName(info.localizedActionSetName, sizeof(info.localizedActionSetName), name);
  info.priority = priority;
  XrActionSet set = XR_NULL_HANDLE;
  check(std::string("create action set ") + name, xrCreateActionSet(instance_, &info, &set), XR_SUCCESS);
  return set;
}

// On failure the case is counted and a null handle returned, so the caller's later calls with it
// fail as well.
XrAction VulkanSessionApp::createAction(XrActionSet set, const char* name, XrActionType type,
                                        const std::vector<const char*>& subactionPaths) {
  std::vector<XrPath> paths;
  for (const char* text : subactionPaths) {
    paths.push_back(path(text));
  }
  XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
  copyName(info.actionName, sizeof(info.actionName), name);
  copyName(info.localizedActionName, sizeof(info.localizedActionName), name);
  info.actionType = type;
  info.countSubactionPaths = static_cast<std::uint32_t>(paths.size());
  info.subactionPaths = paths.data();
  XrAction action = XR_NULL_HANDLE;
  check(std::string("create action ") + name, xrCreateAction(set, &info, &action), XR_SUCCESS);
  return action;
}

// Returns the code without a check, so a caller can also expect a refusal. Has to come before
// attach(), after which OpenXR accepts no more suggestions.
XrResult VulkanSessionApp::suggest(const char* profile, const std::vector<std::pair<XrAction, const char*>>& bindings) {
  std::vector<XrActionSuggestedBinding> list;
  for (const auto& [action, binding] : bindings) {
    list.push_back({action, path(binding)});
  }
  XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  info.interactionProfile = path(profile);
  info.countSuggestedBindings = static_cast<std::uint32_t>(list.size());
  info.suggestedBindings = list.data();
  return xrSuggestInteractionProfileBindings(instance_, &info);
}

// OpenXR allows this once per session, so all sets have to be passed together.
XrResult VulkanSessionApp::attach(const std::vector<XrActionSet>& sets) {
  XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  info.countActionSets = static_cast<std::uint32_t>(sets.size());
  info.actionSets = sets.data();
  return xrAttachSessionActionSets(session_, &info);
}

// Action states change here and not between calls: the getters below read what the latest sync
// took in.
XrResult VulkanSessionApp::sync(const std::vector<XrActiveActionSet>& active) {
  XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
  info.countActiveActionSets = static_cast<std::uint32_t>(active.size());
  info.activeActionSets = active.data();
  return xrSyncActions(session_, &info);
}

// Three kinds of answer: the profile's path, an empty string when none is bound, or "error" with
// the code when the call failed.
std::string VulkanSessionApp::currentProfile(const char* topLevelPath) {
  XrInteractionProfileState state{XR_TYPE_INTERACTION_PROFILE_STATE};
  const XrResult result = xrGetCurrentInteractionProfile(session_, path(topLevelPath), &state);
  if (XR_FAILED(result)) {
    return "error " + std::to_string(result);
  }
  return state.interactionProfile == XR_NULL_PATH ? "" : pathText(state.interactionProfile);
}

namespace {

template <class State, class Getter>
XrResult getState(Getter getter, XrSession session, XrAction action, XrPath subactionPath, State& state,
                  XrStructureType type) {
  XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
  info.action = action;
  info.subactionPath = subactionPath;
  // Clears the caller's record and sets its type, so values from an earlier query can't pass for
  // new ones if the call fails.
  state = {type};
  return getter(session, &info, &state);
}

}  // namespace

XrResult VulkanSessionApp::getBoolean(XrAction action, XrPath subactionPath, XrActionStateBoolean& state) {
  return getState(xrGetActionStateBoolean, session_, action, subactionPath, state, XR_TYPE_ACTION_STATE_BOOLEAN);
}

XrResult VulkanSessionApp::getFloat(XrAction action, XrPath subactionPath, XrActionStateFloat& state) {
  return getState(xrGetActionStateFloat, session_, action, subactionPath, state, XR_TYPE_ACTION_STATE_FLOAT);
}

XrResult VulkanSessionApp::getVector(XrAction action, XrPath subactionPath, XrActionStateVector2f& state) {
  return getState(xrGetActionStateVector2f, session_, action, subactionPath, state, XR_TYPE_ACTION_STATE_VECTOR2F);
}

XrResult VulkanSessionApp::getPose(XrAction action, XrPath subactionPath, XrActionStatePose& state) {
  return getState(xrGetActionStatePose, session_, action, subactionPath, state, XR_TYPE_ACTION_STATE_POSE);
}

// Makes a new action space on each call and keeps it for destroySession() to release. If the space
// can't be created, the location comes back with its flags at 0, meaning that no part of the pose
// is valid.
XrSpaceLocation VulkanSessionApp::locate(XrAction action, XrPath subactionPath, XrSpace base) {
  XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
  info.action = action;
  info.subactionPath = subactionPath;
  info.poseInActionSpace.orientation.w = 1.0f;
  XrSpace space = XR_NULL_HANDLE;
  XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
  if (XR_FAILED(xrCreateActionSpace(session_, &info, &space))) {
    return location;
  }
  actionSpaces_.push_back(space);
  xrLocateSpace(space, base, lastDisplayTime_, &location);
  return location;
}

}  // namespace tessaly::input_client
