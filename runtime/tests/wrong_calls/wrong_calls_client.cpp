// The wrong-call table's runner, the application it works on, and main:
//
//   tessaly_wrong_calls_client table            every group in turn on one Vulkan session
//   tessaly_wrong_calls_client three-instances  three instances one after another

#include "wrong_calls_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <openxr/openxr_reflection.h>

namespace tessaly::wrong_calls {

int failures = 0;

namespace {

constexpr auto kStateDeadline = std::chrono::seconds(10);

bool isRunningState(XrSessionState state) {
  return state == XR_SESSION_STATE_READY || state == XR_SESSION_STATE_SYNCHRONIZED ||
         state == XR_SESSION_STATE_VISIBLE || state == XR_SESSION_STATE_FOCUSED ||
         state == XR_SESSION_STATE_STOPPING;
}

}  // namespace

std::string resultName(XrResult result) {
  switch (result) {
#define TESSALY_RESULT_NAME(name, value) \
  case name:                             \
    return #name;
    XR_LIST_ENUM_XrResult(TESSALY_RESULT_NAME)
#undef TESSALY_RESULT_NAME
    default:
      return std::to_string(static_cast<int>(result));
  }
}

void runGroup(const char* group, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const XrResult result = row.run();
    const bool ok = result == row.expected;
    failures += ok ? 0 : 1;
    std::printf("row %s | %s | %s: want %s, got %s %s", group, row.command, row.call.c_str(),
                resultName(row.expected).c_str(), resultName(result).c_str(), ok ? "ok" : "FAILED");
    if (row.choice != nullptr) {
      std::printf(" (runtime's choice: %s)", row.choice);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

void expect(const std::string& what, bool ok, const std::string& detail) {
  failures += ok ? 0 : 1;
  std::printf("check %s: %s\n", what.c_str(), ok ? "ok" : ("FAILED (" + detail + ")").c_str());
  std::fflush(stdout);
}

XrInstance createInstance(const std::vector<const char*>& extensions) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strncpy(info.applicationInfo.applicationName, "tessaly-wrong-calls", XR_MAX_APPLICATION_NAME_SIZE - 1);
  std::strncpy(info.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.data();
  XrInstance instance = XR_NULL_HANDLE;
  const XrResult result = xrCreateInstance(&info, &instance);
  expect("create instance", result == XR_SUCCESS, resultName(result));
  return instance;
}

XrPath toPath(XrInstance instance, const char* text) {
  XrPath path = XR_NULL_PATH;
  xrStringToPath(instance, text, &path);
  return path;
}

void copyName(char* field, std::size_t size, const std::string& name) {
  std::memset(field, 0, size);
  std::memcpy(field, name.data(), std::min(size, name.size()));
}

bool App::start(const std::vector<const char*>& extensions) {
  std::vector<const char*> all = {"XR_KHR_vulkan_enable2"};
  all.insert(all.end(), extensions.begin(), extensions.end());
  instance = createInstance(all);
  if (instance == XR_NULL_HANDLE) {
    return false;
  }
  XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrResult result = xrGetSystem(instance, &getInfo, &system);
  expect("get system", result == XR_SUCCESS, resultName(result));

  const std::string failed = vulkan.create(&xrGetInstanceProcAddr, instance, system);
  expect("Vulkan instance and device through the runtime", failed.empty(), failed);
  if (!failed.empty()) {
    return false;
  }
  const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.next = &binding;
  sessionInfo.systemId = system;
  result = xrCreateSession(instance, &sessionInfo, &session);
  expect("create Vulkan session", result == XR_SUCCESS, resultName(result));
  if (session == XR_NULL_HANDLE) {
    return false;
  }
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  xrCreateReferenceSpace(session, &spaceInfo, &local);
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  xrCreateReferenceSpace(session, &spaceInfo, &view);
  swapchain = createSwapchain(swapchainWidth, swapchainHeight);
  expect("spaces and swapchain", local != XR_NULL_HANDLE && view != XR_NULL_HANDLE && swapchain != XR_NULL_HANDLE);
  return local != XR_NULL_HANDLE && view != XR_NULL_HANDLE && swapchain != XR_NULL_HANDLE;
}

XrSwapchain App::createSwapchain(std::uint32_t width, std::uint32_t height) {
  std::uint32_t count = 0;
  xrEnumerateSwapchainFormats(session, 0, &count, nullptr);
  std::vector<std::int64_t> formats(count);
  xrEnumerateSwapchainFormats(session, count, &count, formats.data());
  if (formats.empty()) {
    return XR_NULL_HANDLE;
  }
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  info.format = formats.front();
  info.sampleCount = 1;
  info.width = width;
  info.height = height;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  XrSwapchain made = XR_NULL_HANDLE;
  const XrResult result = xrCreateSwapchain(session, &info, &made);
  expect("create swapchain", result == XR_SUCCESS, resultName(result));
  return made;
}

void App::pollEvents() {
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  while (xrPollEvent(instance, &buffer) == XR_SUCCESS) {
    if (buffer.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(buffer);
      if (changed.session == session) {
        state = changed.state;
      }
    }
    buffer = {XR_TYPE_EVENT_DATA_BUFFER};
  }
}

bool App::runUntil(XrSessionState wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kStateDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollEvents();
    if (state == wanted) {
      return true;
    }
    if (state == XR_SESSION_STATE_READY && !running) {
      XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
      beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      const XrResult result = xrBeginSession(session, &beginInfo);
      expect("begin session", result == XR_SUCCESS, resultName(result));
      running = true;
    }
    if (running && isRunningState(state)) {
      if (XR_FAILED(frame())) {
        return false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return false;
}

XrResult App::waitAndBegin() {
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  XrResult result = xrWaitFrame(session, nullptr, &frameState);
  if (XR_SUCCEEDED(result)) {
    displayTime = frameState.predictedDisplayTime;
    result = xrBeginFrame(session, nullptr);
  }
  return result;
}

XrResult App::frame() {
  XrResult result = waitAndBegin();
  if (XR_SUCCEEDED(result)) {
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = displayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    result = xrEndFrame(session, &endInfo);
  }
  if (XR_FAILED(result)) {
    expect("frame", false, resultName(result));
  }
  return result;
}

XrResult App::cycleImage(XrSwapchain chain) {
  std::uint32_t index = 0;
  XrResult result = xrAcquireSwapchainImage(chain, nullptr, &index);
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = XR_INFINITE_DURATION;
  if (XR_SUCCEEDED(result)) {
    result = xrWaitSwapchainImage(chain, &waitInfo);
  }
  if (XR_SUCCEEDED(result)) {
    result = xrReleaseSwapchainImage(chain, nullptr);
  }
  return result;
}

XrActionSet App::createActionSet(const char* name) {
  XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
  copyName(info.actionSetName, sizeof(info.actionSetName), name);
  copyName(info.localizedActionSetName, sizeof(info.localizedActionSetName), name);
  XrActionSet set = XR_NULL_HANDLE;
  const XrResult result = xrCreateActionSet(instance, &info, &set);
  expect(std::string("create action set ") + name, result == XR_SUCCESS, resultName(result));
  if (set != XR_NULL_HANDLE) {
    actionSets_.push_back(set);
  }
  return set;
}

XrAction App::createAction(XrActionSet set, const char* name, XrActionType type,
                           const std::vector<XrPath>& subactionPaths) {
  XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
  copyName(info.actionName, sizeof(info.actionName), name);
  copyName(info.localizedActionName, sizeof(info.localizedActionName), name);
  info.actionType = type;
  info.countSubactionPaths = static_cast<std::uint32_t>(subactionPaths.size());
  info.subactionPaths = subactionPaths.data();
  XrAction action = XR_NULL_HANDLE;
  const XrResult result = xrCreateAction(set, &info, &action);
  expect(std::string("create action ") + name, result == XR_SUCCESS, resultName(result));
  if (action != XR_NULL_HANDLE) {
    actions_.push_back(action);
  }
  return action;
}

void App::stop() {
  if (session != XR_NULL_HANDLE) {
    if (running) {
      xrRequestExitSession(session);
      if (runUntil(XR_SESSION_STATE_STOPPING)) {
        xrEndSession(session);
      }
      running = false;
    }
    for (XrSpace* space : {&local, &view}) {
      if (*space != XR_NULL_HANDLE) {
        xrDestroySpace(*space);
        *space = XR_NULL_HANDLE;
      }
    }
    if (swapchain != XR_NULL_HANDLE) {
      xrDestroySwapchain(swapchain);
      swapchain = XR_NULL_HANDLE;
    }
    xrDestroySession(session);
    session = XR_NULL_HANDLE;
  }
  vulkan.destroy();
  if (instance != XR_NULL_HANDLE) {
    // An application that tidies up: the actions first, then their sets.
    for (XrAction action : actions_) {
      if (action != actions.destroyed) {
        xrDestroyAction(action);
      }
    }
    for (XrActionSet set : actionSets_) {
      if (set != actions.destroyedSet) {
        xrDestroyActionSet(set);
      }
    }
    actions_.clear();
    actionSets_.clear();
    xrDestroyInstance(instance);
    instance = XR_NULL_HANDLE;
  }
}

namespace {

int runTable() {
  instanceRows();
  App app;
  if (!app.start({})) {
    return failures + 1;
  }
  systemRows(app);
  viewRows(app);
  pathRows(app);
  sessionRowsBeforeBegin(app);
  sessionRowsRunning(app);
  actionRows(app);
  expect("session reaches FOCUSED", app.runUntil(XR_SESSION_STATE_FOCUSED));
  frameRows(app);
  swapchainRows(app);
  viewLocateRows(app);
  spaceRows(app);
  actionStateRows(app);
  destroyRows(app);
  app.stop();
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());
  return failures;
}

}  // namespace

}  // namespace tessaly::wrong_calls

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "table") {
    return tessaly::wrong_calls::runTable();
  }
  if (mode == "three-instances") {
    return tessaly::wrong_calls::runThreeInstances();
  }
  std::fprintf(stderr, "usage: %s table|three-instances\n", argv[0]);
  return 2;
}
