// An OpenXR application of ours that runs tables of passthrough and
// environment-depth cases through the OpenXR loader against whatever runtime
// XR_RUNTIME_JSON names, in batch mode. Each case prints
// "case <name>: <result> ok" or "... FAILED (...)"; the exit status is the
// number of failed cases. Values the test compares are printed as
// "value <name> <numbers>".
//
//   tessaly_passthrough_client system     support flags, neither extension enabled
//   tessaly_passthrough_client server     with an environment server running
//   tessaly_passthrough_client noserver   with none
#include <openxr/tessaly_openxr.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

const char kApplicationName[] = "tessaly-passthrough-client";

namespace {

const std::vector<const char*> kBoth = {"XR_QV_passthrough", "XR_VEXA_environment_depth"};

struct Commands {
  PFN_xrCreatePassthroughQV createPassthrough = nullptr;
  PFN_xrPassthroughStartQV start = nullptr;
  PFN_xrPassthroughPauseQV pause = nullptr;
  PFN_xrCreatePassthroughLayerQV createLayer = nullptr;
  PFN_xrCreateEnvironmentDepthProviderVEXA createProvider = nullptr;
  PFN_xrStartEnvironmentDepthProviderVEXA startProvider = nullptr;
  PFN_xrStopEnvironmentDepthProviderVEXA stopProvider = nullptr;
  PFN_xrAcquireEnvironmentDepthImageVEXA acquire = nullptr;
  PFN_xrCreateEnvironmentDepthSwapchainVEXA createSwapchain = nullptr;
  PFN_xrGetEnvironmentDepthSwapchainStateVEXA state = nullptr;
  PFN_xrSetEnvironmentDepthHandRemovalVEXA handRemoval = nullptr;
  explicit Commands(XrInstance instance) {
    createPassthrough = proc<PFN_xrCreatePassthroughQV>(instance, "xrCreatePassthroughQV");
    start = proc<PFN_xrPassthroughStartQV>(instance, "xrPassthroughStartQV");
    pause = proc<PFN_xrPassthroughPauseQV>(instance, "xrPassthroughPauseQV");
    createLayer = proc<PFN_xrCreatePassthroughLayerQV>(instance, "xrCreatePassthroughLayerQV");
    createProvider = proc<PFN_xrCreateEnvironmentDepthProviderVEXA>(instance, "xrCreateEnvironmentDepthProviderVEXA");
    startProvider = proc<PFN_xrStartEnvironmentDepthProviderVEXA>(instance, "xrStartEnvironmentDepthProviderVEXA");
    stopProvider = proc<PFN_xrStopEnvironmentDepthProviderVEXA>(instance, "xrStopEnvironmentDepthProviderVEXA");
    acquire = proc<PFN_xrAcquireEnvironmentDepthImageVEXA>(instance, "xrAcquireEnvironmentDepthImageVEXA");
    createSwapchain =
        proc<PFN_xrCreateEnvironmentDepthSwapchainVEXA>(instance, "xrCreateEnvironmentDepthSwapchainVEXA");
    state = proc<PFN_xrGetEnvironmentDepthSwapchainStateVEXA>(instance, "xrGetEnvironmentDepthSwapchainStateVEXA");
    handRemoval = proc<PFN_xrSetEnvironmentDepthHandRemovalVEXA>(instance, "xrSetEnvironmentDepthHandRemovalVEXA");
  }
  bool complete() const {
    return createPassthrough && start && pause && createLayer && createProvider && startProvider && stopProvider &&
           acquire && createSwapchain && state && handRemoval;
  }
};

int runSystem() {
  VulkanSessionApp app;
  if (!app.start({})) {
    return failures + 1;
  }
  XrSystemEnvironmentDepthPropertiesVEXA depth{XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_VEXA};
  XrSystemPassthroughPropertiesQV passthrough{XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV, &depth};
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES, &passthrough};
  check("system properties", xrGetSystemProperties(app.instance_, app.system_, &properties), XR_SUCCESS);
  std::printf("value flags %u %u %u\n", passthrough.supportsPassthrough, depth.supportsEnvironmentDepth,
              depth.supportsHandRemoval);
  app.stop();
  return failures;
}

// One frame with the passthrough layer, as an application showing the room would.
XrResult layerFrame(VulkanSessionApp& app, XrPassthroughLayerQV layer) {
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  XrResult result = xrWaitFrame(app.session_, nullptr, &frameState);
  if (XR_FAILED(result)) return result;
  result = xrBeginFrame(app.session_, nullptr);
  if (XR_FAILED(result)) return result;
  XrCompositionLayerPassthroughQV passthroughLayer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  passthroughLayer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  passthroughLayer.layerHandle = layer;
  const XrCompositionLayerBaseHeader* layers[] = {
      reinterpret_cast<const XrCompositionLayerBaseHeader*>(&passthroughLayer)};
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frameState.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  end.layerCount = 1;
  end.layers = layers;
  return xrEndFrame(app.session_, &end);
}

int runServer() {
  VulkanSessionApp app;
  if (!app.start(kBoth) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    return failures + 1;
  }
  Commands c(app.instance_);
  if (!c.complete()) {
    expect("commands", false, "a command is missing");
    return failures;
  }
  XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
  XrPassthroughQV passthrough = XR_NULL_HANDLE;
  check("passthrough created running", c.createPassthrough(app.session_, &info, &passthrough), XR_SUCCESS);
  check("start while running", c.start(passthrough), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough;
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  XrPassthroughLayerQV layer = XR_NULL_HANDLE;
  check("reconstruction layer", c.createLayer(app.session_, &layerInfo, &layer), XR_SUCCESS);
  for (int i = 0; i < 10; ++i) check("frame " + std::to_string(i), layerFrame(app, layer), XR_SUCCESS);

  XrEnvironmentDepthProviderCreateInfoVEXA providerInfo{XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA};
  XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
  check("provider", c.createProvider(app.session_, &providerInfo, &provider), XR_SUCCESS);
  XrEnvironmentDepthImageAcquireInfoVEXA acquireInfo{XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA};
  acquireInfo.space = app.local_;
  XrEnvironmentDepthImageVEXA image{XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VEXA};
  for (auto& view : image.views) view.type = XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA;
  check("acquire before start", c.acquire(provider, &acquireInfo, &image), XR_ERROR_CALL_ORDER_INVALID);
  check("start provider", c.startProvider(provider), XR_SUCCESS);
  check("acquire outside a frame", c.acquire(provider, &acquireInfo, &image), XR_ERROR_CALL_ORDER_INVALID);
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  check("wait", xrWaitFrame(app.session_, nullptr, &frameState), XR_SUCCESS);
  check("begin", xrBeginFrame(app.session_, nullptr), XR_SUCCESS);
  acquireInfo.displayTime = frameState.predictedDisplayTime;
  check("acquire in a frame", c.acquire(provider, &acquireInfo, &image), XR_ERROR_INITIALIZATION_FAILED);
  std::printf("value depth-range %.3f %s\n", image.nearZ, std::isinf(image.farZ) && image.farZ > 0 ? "inf" : "finite");
  check("second acquire", c.acquire(provider, &acquireInfo, &image), XR_ERROR_LIMIT_REACHED);
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frameState.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  check("end", xrEndFrame(app.session_, &end), XR_SUCCESS);

  XrEnvironmentDepthSwapchainCreateInfoVEXA swapchainInfo{XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_VEXA};
  XrEnvironmentDepthSwapchainVEXA swapchain = reinterpret_cast<XrEnvironmentDepthSwapchainVEXA>(9);
  check("depth swapchain", c.createSwapchain(provider, &swapchainInfo, &swapchain), XR_ERROR_RUNTIME_FAILURE);
  expect("depth swapchain handle", swapchain == XR_NULL_HANDLE, "not null");
  XrEnvironmentDepthSwapchainStateVEXA size{XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA};
  check("depth state", c.state(reinterpret_cast<XrEnvironmentDepthSwapchainVEXA>(9), &size), XR_SUCCESS);
  std::printf("value depth-size %u %u\n", size.width, size.height);
  XrEnvironmentDepthHandRemovalSetInfoVEXA removal{XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_VEXA};
  check("hand removal", c.handRemoval(provider, &removal), XR_SUCCESS);
  check("hand removal again", c.handRemoval(provider, &removal), XR_SUCCESS);

  // Depth holds the connection: pausing the passthrough keeps the stream.
  check("pause", c.pause(passthrough), XR_SUCCESS);
  for (int i = 0; i < 5; ++i) check("frame after pause " + std::to_string(i), layerFrame(app, layer), XR_SUCCESS);
  check("stop provider", c.stopProvider(provider), XR_SUCCESS);
  // The session's end cleans up layer, provider and passthrough.
  app.stop();
  return failures;
}

int runNoServer() {
  VulkanSessionApp app;
  if (!app.start(kBoth) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    return failures + 1;
  }
  Commands c(app.instance_);
  if (!c.complete()) {
    expect("commands", false, "a command is missing");
    return failures;
  }
  XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
  XrPassthroughQV passthrough = XR_NULL_HANDLE;
  check("passthrough created running", c.createPassthrough(app.session_, &info, &passthrough),
        XR_ERROR_RUNTIME_FAILURE);
  expect("passthrough handle written", passthrough != XR_NULL_HANDLE, "null");
  check("pause while off", c.pause(passthrough), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
  check("start", c.start(passthrough), XR_ERROR_RUNTIME_FAILURE);
  XrEnvironmentDepthProviderCreateInfoVEXA providerInfo{XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA};
  XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
  // The session's passthrough exists (off): the provider rides on it, and
  // starting it needs the server.
  check("provider", c.createProvider(app.session_, &providerInfo, &provider), XR_SUCCESS);
  check("start provider", c.startProvider(provider), XR_ERROR_RUNTIME_FAILURE);
  for (int i = 0; i < 3; ++i) check("frame " + std::to_string(i), app.frame(), XR_SUCCESS);
  app.stop();
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  using namespace tessaly::input_client;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "system") return runSystem();
  if (mode == "server") return runServer();
  if (mode == "noserver") return runNoServer();
  std::fprintf(stderr, "usage: %s system|server|noserver\n", argv[0]);
  return 100;
}
