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
//   tessaly_passthrough_client styles     styles, look-up tables, meshes and
//                                         projected geometry, with a server
//   tessaly_passthrough_client churn N    creates and destroys a passthrough
//                                         N times never started, N times
//                                         started once and N times streaming
//   tessaly_passthrough_client recreate N K  N frames with the passthrough's
//                                         layer; every K frames the
//                                         passthrough is destroyed and made
//                                         again, running
//   tessaly_passthrough_client hold S alpha|running  frames for S seconds,
//                                         alpha-blended (the runtime's own
//                                         passthrough) or with a running
//                                         passthrough's layer; prints the
//                                         frame count and the longest frame
//   tessaly_passthrough_client pipelined N  N frames on the main thread while
//                                         a second thread pauses, starts,
//                                         destroys and creates the
//                                         passthrough and its layer
#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

const char kApplicationName[] = "tessaly-passthrough-client";

namespace {

const std::vector<const char*> kBoth = {"XR_QV_passthrough", "XR_VEXA_environment_depth"};

// The passthrough commands every mode uses.
struct Lifecycle {
  PFN_xrCreatePassthroughQV create = nullptr;
  PFN_xrDestroyPassthroughQV destroy = nullptr;
  PFN_xrPassthroughStartQV start = nullptr;
  PFN_xrPassthroughPauseQV pause = nullptr;
  PFN_xrCreatePassthroughLayerQV createLayer = nullptr;
  PFN_xrDestroyPassthroughLayerQV destroyLayer = nullptr;
  explicit Lifecycle(XrInstance instance) {
    create = proc<PFN_xrCreatePassthroughQV>(instance, "xrCreatePassthroughQV");
    destroy = proc<PFN_xrDestroyPassthroughQV>(instance, "xrDestroyPassthroughQV");
    start = proc<PFN_xrPassthroughStartQV>(instance, "xrPassthroughStartQV");
    pause = proc<PFN_xrPassthroughPauseQV>(instance, "xrPassthroughPauseQV");
    createLayer = proc<PFN_xrCreatePassthroughLayerQV>(instance, "xrCreatePassthroughLayerQV");
    destroyLayer = proc<PFN_xrDestroyPassthroughLayerQV>(instance, "xrDestroyPassthroughLayerQV");
  }
  bool complete() const { return create && destroy && start && pause && createLayer && destroyLayer; }
  XrResult createPassthrough(XrSession session, bool running, XrPassthroughQV& out) const {
    XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    info.flags = running ? XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV : 0;
    return create(session, &info, &out);
  }
  XrResult createReconstruction(XrSession session, XrPassthroughQV passthrough, XrPassthroughLayerQV& out) const {
    XrPassthroughLayerCreateInfoQV info{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
    info.passthrough = passthrough;
    info.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
    return createLayer(session, &info, &out);
  }
};

// With the environment-depth commands.
struct Commands : Lifecycle {
  PFN_xrCreateEnvironmentDepthProviderVEXA createProvider = nullptr;
  PFN_xrDestroyEnvironmentDepthProviderVEXA destroyProvider = nullptr;
  PFN_xrStartEnvironmentDepthProviderVEXA startProvider = nullptr;
  PFN_xrStopEnvironmentDepthProviderVEXA stopProvider = nullptr;
  PFN_xrAcquireEnvironmentDepthImageVEXA acquire = nullptr;
  PFN_xrCreateEnvironmentDepthSwapchainVEXA createSwapchain = nullptr;
  PFN_xrGetEnvironmentDepthSwapchainStateVEXA state = nullptr;
  PFN_xrSetEnvironmentDepthHandRemovalVEXA handRemoval = nullptr;
  explicit Commands(XrInstance instance) : Lifecycle(instance) {
    createProvider = proc<PFN_xrCreateEnvironmentDepthProviderVEXA>(instance, "xrCreateEnvironmentDepthProviderVEXA");
    destroyProvider =
        proc<PFN_xrDestroyEnvironmentDepthProviderVEXA>(instance, "xrDestroyEnvironmentDepthProviderVEXA");
    startProvider = proc<PFN_xrStartEnvironmentDepthProviderVEXA>(instance, "xrStartEnvironmentDepthProviderVEXA");
    stopProvider = proc<PFN_xrStopEnvironmentDepthProviderVEXA>(instance, "xrStopEnvironmentDepthProviderVEXA");
    acquire = proc<PFN_xrAcquireEnvironmentDepthImageVEXA>(instance, "xrAcquireEnvironmentDepthImageVEXA");
    createSwapchain =
        proc<PFN_xrCreateEnvironmentDepthSwapchainVEXA>(instance, "xrCreateEnvironmentDepthSwapchainVEXA");
    state = proc<PFN_xrGetEnvironmentDepthSwapchainStateVEXA>(instance, "xrGetEnvironmentDepthSwapchainStateVEXA");
    handRemoval = proc<PFN_xrSetEnvironmentDepthHandRemovalVEXA>(instance, "xrSetEnvironmentDepthHandRemovalVEXA");
  }
  bool complete() const {
    return Lifecycle::complete() && createProvider && destroyProvider && startProvider && stopProvider && acquire &&
           createSwapchain && state && handRemoval;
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

// One frame with the passthrough layer (none for a null layer), as an
// application showing the room would; the views are located in mid-frame,
// which sends them to the server.
XrResult layerFrame(VulkanSessionApp& app, XrPassthroughLayerQV layer,
                    XrEnvironmentBlendMode blendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE) {
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  XrResult result = xrWaitFrame(app.session_, nullptr, &frameState);
  if (XR_FAILED(result)) return result;
  result = xrBeginFrame(app.session_, nullptr);
  if (XR_FAILED(result)) return result;
  XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
  locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locateInfo.displayTime = frameState.predictedDisplayTime;
  locateInfo.space = app.local_;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
  std::uint32_t viewCount = 0;
  result = xrLocateViews(app.session_, &locateInfo, &viewState, 2, &viewCount, views);
  if (XR_FAILED(result)) return result;
  XrCompositionLayerPassthroughQV passthroughLayer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  passthroughLayer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  passthroughLayer.layerHandle = layer;
  const XrCompositionLayerBaseHeader* layers[] = {
      reinterpret_cast<const XrCompositionLayerBaseHeader*>(&passthroughLayer)};
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frameState.predictedDisplayTime;
  end.environmentBlendMode = blendMode;
  end.layerCount = layer != XR_NULL_HANDLE ? 1 : 0;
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
  check("passthrough created running", c.create(app.session_, &info, &passthrough), XR_SUCCESS);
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
  // No depth swapchain exists on a Vulkan session: a handle that is none is refused.
  check("depth state", c.state(reinterpret_cast<XrEnvironmentDepthSwapchainVEXA>(9), &size), XR_ERROR_HANDLE_INVALID);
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
  check("passthrough created running", c.create(app.session_, &info, &passthrough),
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

int runStyles() {
  VulkanSessionApp app;
  if (!app.start({"XR_QV_passthrough", "XR_VEXA_passthrough_color_lut", "XR_QV_triangle_mesh"}) ||
      !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    return failures + 1;
  }
  Commands c(app.instance_);
  auto setStyle = proc<PFN_xrPassthroughLayerSetStyleQV>(app.instance_, "xrPassthroughLayerSetStyleQV");
  auto createLut = proc<PFN_xrCreatePassthroughColorLutVEXA>(app.instance_, "xrCreatePassthroughColorLutVEXA");
  auto updateLut = proc<PFN_xrUpdatePassthroughColorLutVEXA>(app.instance_, "xrUpdatePassthroughColorLutVEXA");
  auto createMesh = proc<PFN_xrCreateTriangleMeshQV>(app.instance_, "xrCreateTriangleMeshQV");
  auto beginUpdate = proc<PFN_xrTriangleMeshBeginUpdateQV>(app.instance_, "xrTriangleMeshBeginUpdateQV");
  auto endUpdate = proc<PFN_xrTriangleMeshEndUpdateQV>(app.instance_, "xrTriangleMeshEndUpdateQV");
  auto createInstance = proc<PFN_xrCreateGeometryInstanceQV>(app.instance_, "xrCreateGeometryInstanceQV");
  auto destroyInstance = proc<PFN_xrDestroyGeometryInstanceQV>(app.instance_, "xrDestroyGeometryInstanceQV");
  if (!c.create || !c.createLayer || !setStyle || !createLut || !updateLut || !createMesh || !beginUpdate || !endUpdate ||
      !createInstance || !destroyInstance) {
    expect("commands", false, "a command is missing");
    return failures;
  }
  // The largest table resolution, wherever the structure sits.
  for (int position = 0; position < 2; ++position) {
    XrSystemPassthroughColorLutPropertiesVEXA lut{XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA};
    XrSystemPassthroughPropertiesQV passthrough{XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV};
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
    properties.next = position == 0 ? static_cast<void*>(&lut) : static_cast<void*>(&passthrough);
    (position == 0 ? lut.next : passthrough.next) = position == 0 ? static_cast<void*>(&passthrough)
                                                                   : static_cast<void*>(&lut);
    check("system properties", xrGetSystemProperties(app.instance_, app.system_, &properties), XR_SUCCESS);
    expect("max lut resolution " + std::to_string(position), lut.maxColorLutResolution == 128, "not 128");
  }
  XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
  XrPassthroughQV passthrough = XR_NULL_HANDLE;
  check("passthrough created running", c.create(app.session_, &info, &passthrough), XR_SUCCESS);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough;
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  XrPassthroughLayerQV layer = XR_NULL_HANDLE;
  check("reconstruction layer", c.createLayer(app.session_, &layerInfo, &layer), XR_SUCCESS);

  // Look-up tables.
  std::vector<std::uint8_t> table(4 * 2 * 2 * 2, 200);
  XrPassthroughColorLutCreateInfoVEXA lutInfo{XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA};
  lutInfo.channels = XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGBA_VEXA;
  lutInfo.resolution = 3;
  lutInfo.data = {static_cast<std::uint32_t>(table.size()), table.data()};
  XrPassthroughColorLutVEXA lut = XR_NULL_HANDLE;
  check("table of resolution 3", createLut(passthrough, &lutInfo, &lut), XR_ERROR_VALIDATION_FAILURE);
  lutInfo.resolution = 2;
  check("table of resolution 2", createLut(passthrough, &lutInfo, &lut), XR_SUCCESS);
  XrPassthroughColorLutUpdateInfoVEXA update{XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA};
  update.data = {7, table.data()};
  check("update of the wrong size", updateLut(lut, &update), XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA);

  // Styles.
  XrPassthroughStyleQV style{XR_TYPE_PASSTHROUGH_STYLE_QV};
  style.textureOpacityFactor = 0.7f;
  XrPassthroughColorMapLutVEXA lutStyle{XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_VEXA};
  lutStyle.colorLut = lut;
  lutStyle.weight = 0.5f;
  style.next = &lutStyle;
  check("style with a table", setStyle(layer, &style), XR_SUCCESS);
  for (int i = 0; i < 5; ++i) check("styled frame " + std::to_string(i), layerFrame(app, layer), XR_SUCCESS);
  lutStyle.colorLut = reinterpret_cast<XrPassthroughColorLutVEXA>(std::uintptr_t{0x5151});
  check("style with a bad table", setStyle(layer, &style), XR_ERROR_HANDLE_INVALID);
  XrPassthroughCreateInfoQV stranger{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  style.next = &stranger;
  check("style of an unsupported type", setStyle(layer, &style), XR_ERROR_VALIDATION_FAILURE);
  check("null style", setStyle(XR_NULL_HANDLE, nullptr), XR_ERROR_VALIDATION_FAILURE);
  for (int i = 0; i < 3; ++i) check("unstyled frame " + std::to_string(i), layerFrame(app, layer), XR_SUCCESS);

  // Meshes and projected geometry.
  const XrVector3f vertices[4] = {{-0.3f, -0.3f, 0.0f}, {0.3f, -0.3f, 0.0f}, {0.3f, 0.3f, 0.0f}, {-0.3f, 0.3f, 0.0f}};
  const std::uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
  XrTriangleMeshCreateInfoQV meshInfo{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
  meshInfo.flags = XR_TRIANGLE_MESH_MUTABLE_BIT_QV;
  meshInfo.vertexCount = 4;
  meshInfo.triangleCount = 2;
  XrTriangleMeshQV mutableMesh = XR_NULL_HANDLE;
  check("mutable mesh", createMesh(app.session_, &meshInfo, &mutableMesh), XR_SUCCESS);
  check("begin update", beginUpdate(mutableMesh), XR_SUCCESS);
  check("begin update again", beginUpdate(mutableMesh), XR_ERROR_CALL_ORDER_INVALID);
  check("end above capacity", endUpdate(mutableMesh, 5, 2), XR_ERROR_VALIDATION_FAILURE);
  meshInfo.flags = 0;
  meshInfo.vertexBuffer = vertices;
  meshInfo.indexBuffer = indices;
  XrTriangleMeshQV mesh = XR_NULL_HANDLE;
  check("immutable mesh", createMesh(app.session_, &meshInfo, &mesh), XR_SUCCESS);
  XrGeometryInstanceCreateInfoQV instanceInfo{XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV};
  instanceInfo.layer = layer;
  instanceInfo.mesh = mesh;
  instanceInfo.baseSpace = app.local_;
  instanceInfo.pose.orientation.w = 1.0f;
  instanceInfo.pose.position = {0.0f, 0.0f, -1.0f};
  instanceInfo.scale = {1.0f, 1.0f, 1.0f};
  XrGeometryInstanceQV refused = reinterpret_cast<XrGeometryInstanceQV>(std::uintptr_t{3});
  check("instance on a reconstruction layer", createInstance(app.session_, &instanceInfo, &refused),
        XR_ERROR_VALIDATION_FAILURE);
  expect("no handle left behind", refused == XR_NULL_HANDLE, "a handle");
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV;
  XrPassthroughLayerQV projected = XR_NULL_HANDLE;
  check("projected layer", c.createLayer(app.session_, &layerInfo, &projected), XR_SUCCESS);
  instanceInfo.layer = projected;
  XrGeometryInstanceQV geometry = XR_NULL_HANDLE;
  check("instance", createInstance(app.session_, &instanceInfo, &geometry), XR_SUCCESS);
  for (int i = 0; i < 5; ++i) check("projected frame " + std::to_string(i), layerFrame(app, projected), XR_SUCCESS);
  check("destroy instance", destroyInstance(geometry), XR_SUCCESS);
  check("destroy instance again", destroyInstance(geometry), XR_ERROR_HANDLE_INVALID);
  XrGeometryInstanceQV kept = XR_NULL_HANDLE;
  check("instance kept to the end", createInstance(app.session_, &instanceInfo, &kept), XR_SUCCESS);
  // The session's end cleans up layers, meshes and passthrough.
  app.stop();
  return failures;
}

// Cases counted rather than printed one by one, from any thread: only
// failures are printed.
class Tally {
 public:
  void check(const char* name, XrResult result, XrResult expected) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (result != expected) {
      ++failures;
      std::printf("case %s: %d FAILED (expected %d)\n", name, static_cast<int>(result), static_cast<int>(expected));
      std::fflush(stdout);
    }
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
};

// A focused session with the extensions and their commands; none (the
// failure counted) when either cannot be had.
template <class C>
std::optional<C> passthroughSession(VulkanSessionApp& app, const std::vector<const char*>& extensions) {
  if (!app.start(extensions) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    ++failures;
    return std::nullopt;
  }
  C c(app.instance_);
  if (!c.complete()) {
    expect("commands", false, "a command is missing");
    return std::nullopt;
  }
  return c;
}

// A passthrough made and destroyed `count` times in each of three ways:
// never started, started once (the server connected, destroyed before any
// frame streamed it) and streaming (frames with its layer, then destroyed).
// A start the server refuses (it holds too many clients) is counted, not
// failed: the server's side is what the caller checks.
int runChurn(int count) {
  VulkanSessionApp app;
  const std::optional<Lifecycle> lifecycle = passthroughSession<Lifecycle>(app, {"XR_QV_passthrough"});
  if (!lifecycle) {
    return failures;
  }
  const Lifecycle& c = *lifecycle;
  Tally tally;
  int refused = 0;
  auto started = [&](const char* name, XrResult result) {
    if (result == XR_ERROR_RUNTIME_FAILURE) {
      ++refused;
      return false;
    }
    tally.check(name, result, XR_SUCCESS);
    return XR_SUCCEEDED(result);
  };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  for (int i = 0; i < count; ++i) {
    XrPassthroughQV passthrough = XR_NULL_HANDLE;
    tally.check("never started: create", c.createPassthrough(app.session_, false, passthrough), XR_SUCCESS);
    tally.check("never started: destroy", c.destroy(passthrough), XR_SUCCESS);
  }
  const Clock::time_point neverDone = Clock::now();
  for (int i = 0; i < count; ++i) {
    XrPassthroughQV passthrough = XR_NULL_HANDLE;
    started("started once: create", c.createPassthrough(app.session_, true, passthrough));
    tally.check("started once: destroy", c.destroy(passthrough), XR_SUCCESS);
  }
  const Clock::time_point onceDone = Clock::now();
  for (int i = 0; i < count; ++i) {
    XrPassthroughQV passthrough = XR_NULL_HANDLE;
    started("streaming: create", c.createPassthrough(app.session_, true, passthrough));
    XrPassthroughLayerQV layer = XR_NULL_HANDLE;
    tally.check("streaming: layer", c.createReconstruction(app.session_, passthrough, layer), XR_SUCCESS);
    for (int frame = 0; frame < 3; ++frame) tally.check("streaming: frame", layerFrame(app, layer), XR_SUCCESS);
    tally.check("streaming: destroy layer", c.destroyLayer(layer), XR_SUCCESS);
    tally.check("streaming: destroy", c.destroy(passthrough), XR_SUCCESS);
  }
  // What the last streaming passthrough left goes with the next frame.
  tally.check("frame after", app.frame(), XR_SUCCESS);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("value churn %d %d\n", tally.count(), refused);
  std::printf("value churn-seconds %.2f %.2f %.2f\n", seconds(neverDone - begun), seconds(onceDone - neverDone),
              seconds(Clock::now() - onceDone));
  app.stop();
  return failures;
}

// An application that makes its one passthrough anew every `every` frames
// (destroys it with its layer, creates it running, makes its layer) for
// `frames` frames of that layer. It never holds more than one passthrough, so
// no create may be refused; refused creates (XR_ERROR_RUNTIME_FAILURE) are
// counted and printed with the number of creates and the loop's time.
int runRecreate(int frames, int every) {
  VulkanSessionApp app;
  const std::optional<Lifecycle> lifecycle = passthroughSession<Lifecycle>(app, {"XR_QV_passthrough"});
  if (!lifecycle) {
    return failures;
  }
  const Lifecycle& c = *lifecycle;
  Tally tally;
  int creates = 0;
  int refused = 0;
  XrPassthroughQV passthrough = XR_NULL_HANDLE;
  XrPassthroughLayerQV layer = XR_NULL_HANDLE;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    if (i % every == 0) {
      if (layer != XR_NULL_HANDLE) tally.check("destroy layer", c.destroyLayer(layer), XR_SUCCESS);
      if (passthrough != XR_NULL_HANDLE) tally.check("destroy", c.destroy(passthrough), XR_SUCCESS);
      ++creates;
      const XrResult created = c.createPassthrough(app.session_, true, passthrough);
      if (created == XR_ERROR_RUNTIME_FAILURE) {
        ++refused;
      } else {
        tally.check("create", created, XR_SUCCESS);
      }
      tally.check("layer", c.createReconstruction(app.session_, passthrough, layer), XR_SUCCESS);
    }
    tally.check("frame", layerFrame(app, layer), XR_SUCCESS);
  }
  tally.check("destroy layer", c.destroyLayer(layer), XR_SUCCESS);
  tally.check("destroy", c.destroy(passthrough), XR_SUCCESS);
  tally.check("frame after", app.frame(), XR_SUCCESS);
  std::printf("value recreate %d %d %.2f\n", creates, refused,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  app.stop();
  return failures;
}

// Frames for `seconds`, alpha-blended with no passthrough of the
// application's (the runtime keeps its own running), or opaque with the
// layer of a passthrough the application created running. The server may be
// stopped, killed or restarted meanwhile: every frame must still end.
int runHold(double seconds, bool alphaBlend) {
  VulkanSessionApp app;
  const std::optional<Lifecycle> lifecycle = passthroughSession<Lifecycle>(app, {"XR_QV_passthrough"});
  if (!lifecycle) {
    return failures;
  }
  const Lifecycle& c = *lifecycle;
  Tally tally;
  XrPassthroughQV passthrough = XR_NULL_HANDLE;
  XrPassthroughLayerQV layer = XR_NULL_HANDLE;
  if (!alphaBlend) {
    // The server may not answer yet: the application's own call says so.
    const XrResult created = c.createPassthrough(app.session_, true, passthrough);
    std::printf("value hold-create %d\n", static_cast<int>(created));
    tally.check("layer", c.createReconstruction(app.session_, passthrough, layer), XR_SUCCESS);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  int frames = 0;
  Clock::duration longest{};
  while (Clock::now() < end) {
    const Clock::time_point before = Clock::now();
    tally.check("frame",
                layerFrame(app, alphaBlend ? XR_NULL_HANDLE : layer,
                           alphaBlend ? XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND : XR_ENVIRONMENT_BLEND_MODE_OPAQUE),
                XR_SUCCESS);
    longest = std::max(longest, Clock::now() - before);
    ++frames;
  }
  if (layer != XR_NULL_HANDLE) tally.check("destroy layer", c.destroyLayer(layer), XR_SUCCESS);
  if (passthrough != XR_NULL_HANDLE) tally.check("destroy", c.destroy(passthrough), XR_SUCCESS);
  std::printf("value hold %d %.3f\n", frames, std::chrono::duration<double>(longest).count());
  app.stop();
  return failures;
}

// A pipelined application: frames (wait, begin, end) on this thread with
// the passthrough layer, opaque and alpha-blended in turns, while a second
// thread pauses, starts, destroys and creates the passthrough, its layer and
// its environment-depth provider at random 5 to 20 ms intervals, as an engine's main thread does beside its
// render thread. A layer is destroyed only while no frame submits it (the
// handle rules ask that of the application); the passthrough at any time.
// Every command must answer as the application's own calls say, and the
// validation layer (threading checks included) must report nothing.
int runPipelined(int frames) {
  VulkanSessionApp app;
  const std::optional<Commands> commands = passthroughSession<Commands>(app, kBoth);
  if (!commands) {
    return failures;
  }
  const Commands& c = *commands;
  test::VulkanXrDevice::clearValidationErrors();
  Tally tally;
  std::mutex mutex;
  std::condition_variable changed;
  XrPassthroughLayerQV published = XR_NULL_HANDLE;  // the layer frames submit
  XrPassthroughLayerQV submitting = XR_NULL_HANDLE;  // the layer the frame in progress submits
  bool done = false;
  std::atomic<int> actions{0};

  std::thread worker([&] {
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    XrPassthroughQV passthrough = XR_NULL_HANDLE;
    XrPassthroughLayerQV layer = XR_NULL_HANDLE;
    XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
    bool running = false;
    bool depthRunning = false;
    auto withdraw = [&] {
      std::unique_lock lock(mutex);
      published = XR_NULL_HANDLE;
      changed.wait(lock, [&] { return submitting != layer; });
    };
    auto publish = [&] {
      std::lock_guard lock(mutex);
      published = layer;
    };
    // The environment-depth provider rides on the passthrough: made with
    // it, destroyed before it.
    auto makePassthrough = [&](bool runningAtCreation) {
      tally.check("create passthrough", c.createPassthrough(app.session_, runningAtCreation, passthrough), XR_SUCCESS);
      running = runningAtCreation;
      XrEnvironmentDepthProviderCreateInfoVEXA info{XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA};
      tally.check("create provider", c.createProvider(app.session_, &info, &provider), XR_SUCCESS);
      depthRunning = false;
    };
    auto destroyPassthrough = [&] {
      tally.check("destroy provider", c.destroyProvider(provider), XR_SUCCESS);
      tally.check("destroy passthrough", c.destroy(passthrough), XR_SUCCESS);
    };
    auto replaceLayer = [&] {
      if (layer != XR_NULL_HANDLE) {
        withdraw();
        tally.check("destroy layer", c.destroyLayer(layer), XR_SUCCESS);
      }
      tally.check("create layer", c.createReconstruction(app.session_, passthrough, layer), XR_SUCCESS);
      publish();
    };
    makePassthrough(true);
    replaceLayer();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(5 + random() % 16), [&] { return done; })) break;
      }
      ++actions;
      switch (random() % 7) {
        case 0:
        case 1:
          tally.check(running ? "pause" : "start", running ? c.pause(passthrough) : c.start(passthrough), XR_SUCCESS);
          running = !running;
          break;
        case 2: {
          // A start right after a successful pause (and a pause right after
          // a start) answers as the calls before it say, and so does a second one.
          const bool was = running;
          tally.check(was ? "pause" : "start", was ? c.pause(passthrough) : c.start(passthrough), XR_SUCCESS);
          tally.check(was ? "start after pause" : "pause after start", was ? c.start(passthrough) : c.pause(passthrough),
                      XR_SUCCESS);
          tally.check(was ? "start while running" : "pause while paused",
                      was ? c.start(passthrough) : c.pause(passthrough), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
          break;
        }
        case 3:
          replaceLayer();
          break;
        case 4:
          // The passthrough goes while the frames still submit its layer.
          destroyPassthrough();
          makePassthrough(random() % 2 == 0);
          replaceLayer();
          break;
        case 5:
          withdraw();
          tally.check("destroy layer", c.destroyLayer(layer), XR_SUCCESS);
          layer = XR_NULL_HANDLE;
          destroyPassthrough();
          makePassthrough(true);
          replaceLayer();
          break;
        case 6:
          tally.check(depthRunning ? "stop provider" : "start provider",
                      depthRunning ? c.stopProvider(provider) : c.startProvider(provider), XR_SUCCESS);
          depthRunning = !depthRunning;
          break;
      }
    }
    withdraw();
    tally.check("destroy layer", c.destroyLayer(layer), XR_SUCCESS);
    destroyPassthrough();
  });

  for (int i = 0; i < frames; ++i) {
    XrPassthroughLayerQV layer = XR_NULL_HANDLE;
    {
      std::lock_guard lock(mutex);
      layer = submitting = published;
    }
    const XrEnvironmentBlendMode mode =
        (i / 25) % 2 == 0 ? XR_ENVIRONMENT_BLEND_MODE_OPAQUE : XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
    tally.check("frame", layerFrame(app, layer, mode), XR_SUCCESS);
    {
      std::lock_guard lock(mutex);
      submitting = XR_NULL_HANDLE;
    }
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  worker.join();
  const std::vector<std::string> errors = test::VulkanXrDevice::validationErrors();
  for (std::size_t i = 0; i < errors.size() && i < 5; ++i) std::printf("validation: %s\n", errors[i].c_str());
  expect("validation errors", errors.empty(), std::to_string(errors.size()));
  std::printf("value pipelined %d %d\n", tally.count(), actions.load());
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
  if (mode == "styles") return runStyles();
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "churn") return runChurn(count > 0 ? count : 40);
  if (mode == "pipelined") return runPipelined(count > 0 ? count : 400);
  if (mode == "hold" && argc > 3) return runHold(std::atof(argv[2]), std::string(argv[3]) == "alpha");
  if (mode == "recreate") return runRecreate(count > 0 ? count : 300, argc > 3 ? std::max(1, std::atoi(argv[3])) : 2);
  std::fprintf(stderr, "usage: %s system|server|noserver|styles|churn [n]|pipelined [frames]|recreate [frames [every]]|hold seconds alpha|running\n",
               argv[0]);
  return 100;
}
