// The application side of bench_capture_overhead: a Vulkan session through
// the OpenXR loader (batch mode; the configuration the launcher wrote says
// whether the runtime records or replays) with a boolean, a float, a 2D-vector
// and a pose action on the left Palmo controller. Every frame it sets the float
// and the stick through conformance automation (so a recording has a change
// to write each frame), syncs, reads the three states, locates the aim space
// and the two views, and ends the frame with no layer. It prints the
// processor time of its thread spent in those runtime calls, per frame:
//
//   cpu_us_per_frame <value> frames <n>
//
//   capture_overhead_client <frames>

#define XR_USE_GRAPHICS_API_VULKAN
#include <time.h>
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vulkan_xr_device.h"

namespace {

// CPU time of the calling thread alone, so sleeping or blocking inside a call adds nothing, and
// neither does work done on other threads. Only differences between two readings are used; 2 s and
// 500000000 ns read as 2.5.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Ends the process at once with status 1, skipping destructors and exit handlers, so no OpenXR or
// Vulkan teardown runs after a failed call. The launcher takes any non-zero status as a failed
// run.
[[noreturn]] void fail(const char* what, long code) {
  std::fprintf(stderr, "capture_overhead_client: %s failed (%ld)\n", what, code);
  std::_Exit(1);
}

// XR_FAILED is true for negative codes only, so qualified successes such as XR_FRAME_DISCARDED or
// XR_SESSION_NOT_FOCUSED pass and the run goes on.
void check(XrResult result, const char* what) {
  if (XR_FAILED(result)) fail(what, result);
}

// Fetches an extension function through the instance, which must have been created with that
// extension enabled. Nothing checks the cast, so Pfn has to be the function type that belongs to
// the name.
template <class Pfn>
Pfn proc(XrInstance instance, const char* name) {
  PFN_xrVoidFunction function = nullptr;
  check(xrGetInstanceProcAddr(instance, name, &function), name);
  return reinterpret_cast<Pfn>(function);
}

XrPath path(XrInstance instance, const char* text) {
  XrPath p = XR_NULL_PATH;
  check(xrStringToPath(instance, text, &p), text);
  return p;
}

// The name serves as both identifier and display name, so it must be a valid lower-case OpenXR
// name and fit the smaller of the two fixed arrays. No subaction paths are given, which is why
// later queries leave theirs at XR_NULL_PATH.
XrAction makeAction(XrActionSet set, const char* name, XrActionType type) {
  XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
  std::strcpy(info.actionName, name);
  std::strcpy(info.localizedActionName, name);
  info.actionType = type;
  XrAction action = XR_NULL_HANDLE;
  check(xrCreateAction(set, &info, &action), "xrCreateAction");
  return action;
}

// Session progress as learned from events: poll() is the only writer of the last three members,
// and main reads them to decide when to submit frames, measure and stop. Once set, running stays
// true.
struct App {
  XrInstance instance = XR_NULL_HANDLE;
  XrSession session = XR_NULL_HANDLE;
  XrSessionState state = XR_SESSION_STATE_UNKNOWN;
  bool running = false;
  int profileChanges = 0;

  // Empties the event queue and returns on the first result other than XR_SUCCESS, which covers
  // both an empty queue and an error.
  void poll() {
    for (;;) {
      // Made anew on each pass because the runtime overwrites the type field, which must hold the
      // buffer type again before the next poll.
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      if (xrPollEvent(instance, &event) != XR_SUCCESS) {
        return;
      }
      if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
        state = reinterpret_cast<XrEventDataSessionStateChanged*>(&event)->state;
        // A session may begin only once it is READY, and the running flag keeps a repeated READY
        // event from beginning it twice.
        if (state == XR_SESSION_STATE_READY && !running) {
          XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
          begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
          check(xrBeginSession(session, &begin), "xrBeginSession");
          running = true;
        }
      } else if (event.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) {
        ++profileChanges;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  const char* extensions[] = {"XR_KHR_vulkan_enable2", "XR_EXT_conformance_automation"};
  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(createInfo.applicationInfo.applicationName, "capture_overhead_client");
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  createInfo.enabledExtensionCount = 2;
  createInfo.enabledExtensionNames = extensions;
  App app;
  check(xrCreateInstance(&createInfo, &app.instance), "xrCreateInstance");
  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
  check(xrGetSystem(app.instance, &systemInfo, &systemId), "xrGetSystem");
  tessaly::test::VulkanXrDevice vulkan;
  // create() returns an error text, and an empty string means success.
  if (const std::string failed = vulkan.create(&xrGetInstanceProcAddr, app.instance, systemId,
                                               {.validation = false, .applicationName = nullptr});
      !failed.empty()) {
    std::fprintf(stderr, "capture_overhead_client: %s\n", failed.c_str());
    return 1;
  }
  const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  // The session creation reads the Vulkan handles through this pointer, so the binding must still
  // be alive at that call.
  sessionInfo.next = &binding;
  sessionInfo.systemId = systemId;
  check(xrCreateSession(app.instance, &sessionInfo, &app.session), "xrCreateSession");

  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::strcpy(setInfo.actionSetName, "bench");
  std::strcpy(setInfo.localizedActionSetName, "bench");
  XrActionSet set = XR_NULL_HANDLE;
  check(xrCreateActionSet(app.instance, &setInfo, &set), "xrCreateActionSet");
  const XrAction press = makeAction(set, "press", XR_ACTION_TYPE_BOOLEAN_INPUT);
  const XrAction squeeze = makeAction(set, "squeeze", XR_ACTION_TYPE_FLOAT_INPUT);
  const XrAction stick = makeAction(set, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
  const XrAction aim = makeAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT);
  const XrActionSuggestedBinding bindings[] = {
      {press, path(app.instance, "/user/hand/left/input/x/click")},
      {squeeze, path(app.instance, "/user/hand/left/input/trigger/value")},
      {stick, path(app.instance, "/user/hand/left/input/thumbstick")},
      {aim, path(app.instance, "/user/hand/left/input/aim/pose")}};
  XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  suggested.interactionProfile = path(app.instance, "/interaction_profiles/ombrix/palmo_controller");
  suggested.countSuggestedBindings = 4;
  suggested.suggestedBindings = bindings;
  // Bindings must be suggested before the action set is attached; after the attach, the runtime
  // refuses new suggestions and new actions in the set.
  check(xrSuggestInteractionProfileBindings(app.instance, &suggested), "xrSuggestInteractionProfileBindings");
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &set;
  check(xrAttachSessionActionSets(app.session, &attach), "xrAttachSessionActionSets");
  XrReferenceSpaceCreateInfo localInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  localInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // A zeroed quaternion is not a valid orientation; w = 1 makes it the identity. The action space
  // below needs the same.
  localInfo.poseInReferenceSpace.orientation.w = 1.0f;
  XrSpace local = XR_NULL_HANDLE;
  check(xrCreateReferenceSpace(app.session, &localInfo, &local), "xrCreateReferenceSpace");
  XrActionSpaceCreateInfo aimInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
  aimInfo.action = aim;
  aimInfo.poseInActionSpace.orientation.w = 1.0f;
  XrSpace aimSpace = XR_NULL_HANDLE;
  check(xrCreateActionSpace(app.session, &aimInfo, &aimSpace), "xrCreateActionSpace");
  const auto setFloat = proc<PFN_xrSetInputDeviceStateFloatEXT>(app.instance, "xrSetInputDeviceStateFloatEXT");
  const auto setVector = proc<PFN_xrSetInputDeviceStateVector2fEXT>(app.instance, "xrSetInputDeviceStateVector2fEXT");
  const XrPath left = path(app.instance, "/user/hand/left");
  // These match the paths bound to squeeze and stick above, so the injected values arrive in those
  // two actions.
  const XrPath trigger = path(app.instance, "/user/hand/left/input/trigger/value");
  const XrPath thumbstick = path(app.instance, "/user/hand/left/input/thumbstick");

  double cpu = 0.0;
  int measured = 0;
  int warmup = 0;
  XrActiveActionSet active{set, XR_NULL_PATH};
  XrActionsSyncInfo syncInfo{XR_TYPE_ACTIONS_SYNC_INFO};
  syncInfo.countActiveActionSets = 1;
  syncInfo.activeActionSets = &active;
  // Until FOCUSED and the profile-changed event has been polled (capture then
  // starts at the next frame), then `frames` measured frames.
  for (int guard = 0; measured < frames && guard < frames + 100000; ++guard) {
    // The short circuit counts warmup only while the first two conditions hold, so ten such
    // iterations pass unmeasured and the eleventh is the first counted. It is decided before
    // poll(), so the iteration that receives the last awaited event does not count.
    const bool measuring = app.state == XR_SESSION_STATE_FOCUSED && app.profileChanges > 0 && ++warmup > 10;
    const double c0 = threadCpuSeconds();
    app.poll();
    if (!app.running) {
      // Frame calls need a running session, so wait 2 ms and poll again. With 600 frames the guard
      // allows 100600 passes, about 201 s of pauses, before giving up.
      struct timespec pause{0, 2000000};
      nanosleep(&pause, nullptr);
      continue;
    }
    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    check(xrWaitFrame(app.session, nullptr, &frameState), "xrWaitFrame");
    check(xrBeginFrame(app.session, nullptr), "xrBeginFrame");
    if (app.state == XR_SESSION_STATE_FOCUSED) {
      // Moves on by 0.05 rad per iteration so that the values keep changing. The trigger stays
      // within 0.1 to 0.9 and the stick on a circle of radius 0.5; at guard 10, t is 0.5, giving
      // about 0.69 and (0.44, 0.24).
      const float t = static_cast<float>(guard) * 0.05f;
      setFloat(app.session, left, trigger, 0.5f + 0.4f * std::sin(t));
      setVector(app.session, left, thumbstick, XrVector2f{0.5f * std::cos(t), 0.5f * std::sin(t)});
      // Injected values reach the action states at a sync, so the setters come before it and the
      // reads after it.
      check(xrSyncActions(app.session, &syncInfo), "xrSyncActions");
      XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
      XrActionStateBoolean b{XR_TYPE_ACTION_STATE_BOOLEAN};
      get.action = press;
      check(xrGetActionStateBoolean(app.session, &get, &b), "xrGetActionStateBoolean");
      XrActionStateFloat f{XR_TYPE_ACTION_STATE_FLOAT};
      get.action = squeeze;
      check(xrGetActionStateFloat(app.session, &get, &f), "xrGetActionStateFloat");
      XrActionStateVector2f v{XR_TYPE_ACTION_STATE_VECTOR2F};
      get.action = stick;
      check(xrGetActionStateVector2f(app.session, &get, &v), "xrGetActionStateVector2f");
      XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
      check(xrLocateSpace(aimSpace, local, frameState.predictedDisplayTime, &location), "xrLocateSpace");
    }
    XrViewLocateInfo viewInfo{XR_TYPE_VIEW_LOCATE_INFO};
    viewInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    viewInfo.displayTime = frameState.predictedDisplayTime;
    viewInfo.space = local;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    uint32_t viewCount = 0;
    check(xrLocateViews(app.session, &viewInfo, &viewState, 2, &viewCount, views), "xrLocateViews");
    // The zeroed layerCount submits no layer, but every begun frame still has to be ended.
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = frameState.predictedDisplayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    check(xrEndFrame(app.session, &end), "xrEndFrame");
    // Covers everything since c0, event polling and input injection included.
    if (measuring) {
      cpu += threadCpuSeconds() - c0;
      ++measured;
    }
  }
  // The guard ran out first. No result line is printed, and status 1 makes the launcher drop the
  // run.
  if (measured < frames) {
    std::fprintf(stderr, "capture_overhead_client: only %d frames measured (state %d)\n", measured, app.state);
    return 1;
  }
  // Seconds to microseconds per frame: 0.03 s over 600 frames prints 50.000. The launcher searches
  // for this exact prefix, so both must change together.
  std::printf("cpu_us_per_frame %.3f frames %d\n", cpu / measured * 1e6, measured);
  // On a pipe stdout is fully buffered, and fail() leaves through _Exit, which need not flush it.
  std::fflush(stdout);

  check(xrRequestExitSession(app.session), "xrRequestExitSession");
  // The runtime reaches STOPPING through further state events, so frames keep being submitted,
  // unmeasured, while polling. The count bounds the wait if that state never comes.
  for (int i = 0; i < 2000 && app.state != XR_SESSION_STATE_STOPPING; ++i) {
    app.poll();
    if (app.state != XR_SESSION_STATE_STOPPING) {
      XrFrameState frameState{XR_TYPE_FRAME_STATE};
      xrWaitFrame(app.session, nullptr, &frameState);
      xrBeginFrame(app.session, nullptr);
      XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
      end.displayTime = frameState.predictedDisplayTime;
      end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      xrEndFrame(app.session, &end);
    }
  }
  xrEndSession(app.session);  // completes a recording
  // Spaces go before their session, and the session before the Vulkan device it was created on;
  // the instance goes last.
  xrDestroySpace(aimSpace);
  xrDestroySpace(local);
  xrDestroySession(app.session);
  vulkan.destroy();
  xrDestroyInstance(app.instance);
  return 0;
}
