// The extension table through the OpenXR loader: one instance with every
// extension the runtime offers, its Vulkan session brought to FOCUSED, an
// instance with none, the objects every handle type names (one live, one
// destroyed), an anchor of the application's, the room the environment
// server serves, the anchor of the scene anchor file (a triangle mesh and a
// dynamic object, which the room lacks) and an action bound on the left
// controller (so that it has an interaction profile to set input of).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "extension_table.h"

namespace tessaly::wrong_calls {

namespace {

using Clock = std::chrono::steady_clock;

std::set<std::string> offeredExtensions() {
  std::uint32_t count = 0;
  xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
  xrEnumerateInstanceExtensionProperties(nullptr, count, &count, properties.data());
  std::set<std::string> names;
  for (const auto& p : properties) {
    names.insert(p.extensionName);
  }
  return names;
}

// Waits for the event of `type` whose request id (the 64 bits after type and
// next) is `id`; false after a few seconds.
bool awaitEvent(const Fixture& f, XrStructureType type, XrAsyncRequestIdQV id, XrEventDataBuffer& found) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  const auto poll = f.get<PFN_xrPollEvent>("xrPollEvent");
  while (Clock::now() < deadline) {
    XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
    while (poll(f.instance, &buffer) == XR_SUCCESS) {
      XrAsyncRequestIdQV eventId = 0;
      std::memcpy(&eventId, reinterpret_cast<const unsigned char*>(&buffer) + 16, sizeof(eventId));
      if (buffer.type == type && eventId == id) {
        found = buffer;
        return true;
      }
      buffer = {XR_TYPE_EVENT_DATA_BUFFER};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

bool awaitEvents(const Fixture& f, std::vector<std::pair<XrStructureType, std::uint64_t>> events) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  const auto poll = f.get<PFN_xrPollEvent>("xrPollEvent");
  while (!events.empty() && Clock::now() < deadline) {
    XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
    while (!events.empty() && poll(f.instance, &buffer) == XR_SUCCESS) {
      std::uint64_t id = 0;
      std::memcpy(&id, reinterpret_cast<const unsigned char*>(&buffer) + 16, sizeof(id));
      auto it = std::find(events.begin(), events.end(), std::make_pair(buffer.type, id));
      if (it != events.end()) {
        events.erase(it);
      }
      buffer = {XR_TYPE_EVENT_DATA_BUFFER};
    }
    if (!events.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return events.empty();
}

namespace {

// The session is made anew so that the first one's handle is a destroyed session.
bool replaceSession(App& app, Fixture& f) {
  xrDestroySwapchain(app.swapchain);
  xrDestroySpace(app.view);
  app.swapchain = XR_NULL_HANDLE;
  app.view = XR_NULL_HANDLE;
  const XrSession first = app.session_;
  app.destroySession();
  f.destroyed["XrSession"] = reinterpret_cast<std::uint64_t>(first);
  const XrGraphicsBindingVulkan2KHR binding = app.vulkan_.binding();
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.next = &binding;
  info.systemId = app.system_;
  input_client::check("second session", xrCreateSession(app.instance_, &info, &app.session_), XR_SUCCESS);
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
  xrCreateReferenceSpace(app.session_, &spaceInfo, &app.stage_);
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  xrCreateReferenceSpace(app.session_, &spaceInfo, &app.local_);
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  xrCreateReferenceSpace(app.session_, &spaceInfo, &app.view);
  XrSpace gone = XR_NULL_HANDLE;
  xrCreateReferenceSpace(app.session_, &spaceInfo, &gone);
  xrDestroySpace(gone);
  f.destroyed["XrSpace"] = reinterpret_cast<std::uint64_t>(gone);
  app.swapchain = app.createSwapchain(app.swapchainWidth, app.swapchainHeight);
  return app.session_ != XR_NULL_HANDLE && app.local_ != XR_NULL_HANDLE;
}

// An anchor of the application's own, made at LOCAL's origin.
void makeAnchor(Fixture& f) {
  auto call = baseline(f, "xrCreateSpatialAnchorQV", false);
  if (!call || call->run() != XR_SUCCESS) {
    expect("anchor request", false);
    return;
  }
  XrEventDataBuffer event{};
  const XrAsyncRequestIdQV id = *call->pointer<XrAsyncRequestIdQV>("requestId");
  if (awaitEvent(f, XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV, id, event)) {
    f.anchor = reinterpret_cast<const XrEventDataSpatialAnchorCreateCompleteQV&>(event).space;
  }
  expect("anchor made", f.anchor != XR_NULL_HANDLE);
}

// One space per component, found by a query: the served room, or (with
// `component`) the anchors with that component, which the environment server
// does not serve and the scene anchor file holds. Keeps the query's request.
void findSpaces(Fixture& f, const char* what, const XrSpaceComponentFilterInfoQV* component = nullptr) {
  auto call = baseline(f, "xrQuerySpacesQV", false);
  if (call && component != nullptr) {
    call->pointer<XrSpaceQueryInfoQV>("info")->filter =
        reinterpret_cast<const XrSpaceFilterInfoBaseHeaderQV*>(component);
  }
  if (!call || call->run() != XR_SUCCESS) {
    expect(std::string(what) + " query", false);
    return;
  }
  XrEventDataBuffer event{};
  f.queryRequest = *call->pointer<XrAsyncRequestIdQV>("requestId");
  expect(std::string(what) + " query completes",
         awaitEvent(f, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV, f.queryRequest, event));
  const auto retrieve = f.get<PFN_xrRetrieveSpaceQueryResultsQV>("xrRetrieveSpaceQueryResultsQV");
  const auto components = f.get<PFN_xrEnumerateSpaceSupportedComponentsQV>("xrEnumerateSpaceSupportedComponentsQV");
  XrSpaceQueryResultsQV results{XR_TYPE_SPACE_QUERY_RESULTS_QV};
  retrieve(f.session, f.queryRequest, &results);
  std::vector<XrSpaceQueryResultQV> found(results.resultCountOutput);
  results.resultCapacityInput = static_cast<std::uint32_t>(found.size());
  results.results = found.data();
  retrieve(f.session, f.queryRequest, &results);
  const std::pair<XrSpaceComponentTypeQV, const char*> names[] = {
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV, "Bounded2D"},
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV, "Boundary2D"},
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV, "Bounded3D"},
      {XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV, "SemanticLabels"},
      {XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV, "RoomLayout"},
      {XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV, "SpaceContainer"},
      {XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA, "TriangleMesh"},
      {XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA, "DynamicObject"},
  };
  for (const XrSpaceQueryResultQV& result : found) {
    std::uint32_t count = 0;
    components(result.space, 0, &count, nullptr);
    std::vector<XrSpaceComponentTypeQV> types(count);
    components(result.space, count, &count, types.data());
    for (const auto& [type, name] : names) {
      if (std::find(types.begin(), types.end(), type) != types.end() && f.sceneSpaces.count(name) == 0) {
        f.sceneSpaces[name] = result.space;
      }
    }
  }
}

void findRoom(Fixture& f) {
  findSpaces(f, "room");
  expect("the room has a 2D bound, a 3D bound, labels and a room layout",
         f.sceneSpaces.count("Bounded2D") && f.sceneSpaces.count("Bounded3D") &&
             f.sceneSpaces.count("SemanticLabels") && f.sceneSpaces.count("RoomLayout"));
  // The room query is the finished query the retrieve rows use.
  const XrAsyncRequestIdQV room = f.queryRequest;
  XrSpaceComponentFilterInfoQV mesh{XR_TYPE_SPACE_COMPONENT_FILTER_INFO_QV};
  mesh.componentType = XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA;
  findSpaces(f, "triangle mesh", &mesh);
  f.queryRequest = room;
  expect("the scene anchor file has a triangle mesh and a dynamic object",
         f.sceneSpaces.count("TriangleMesh") && f.sceneSpaces.count("DynamicObject"));
}

// A boolean action bound on the left controller's X button of the Palmo
// controller, attached and synchronised: the left hand's current interaction
// profile is then the Palmo controller's.
void bindLeftController(App& app) {
  const XrActionSet set = app.createActionSet("wrong_calls");
  const XrAction x = app.createAction(set, "x", XR_ACTION_TYPE_BOOLEAN_INPUT);
  input_client::check("bindings", app.suggest(kPalmoProfile, {{x, "/user/hand/left/input/x/click"}}), XR_SUCCESS);
  input_client::check("attach", app.attach({set}), XR_SUCCESS);
  input_client::check("sync", app.sync(set), XR_SUCCESS);
  expect("the left hand's profile is the Palmo controller's", app.currentProfile("/user/hand/left") == kPalmoProfile,
         app.currentProfile("/user/hand/left"));
}

void startDiscovery(Fixture& f) {
  auto call = baseline(f, "xrDiscoverSpacesVEXA", false);
  if (call && call->run() == XR_SUCCESS) {
    f.discoveryRequest = *call->pointer<XrAsyncRequestIdQV>("requestId");
    XrEventDataBuffer event{};
    awaitEvent(f, XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_COMPLETE_VEXA, f.discoveryRequest, event);
  }
}

XrTime frameTime(App& app) {
  XrFrameState state{XR_TYPE_FRAME_STATE};
  xrWaitFrame(app.session_, nullptr, &state);
  xrBeginFrame(app.session_, nullptr);
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = state.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  xrEndFrame(app.session_, &end);
  return state.predictedDisplayTime;
}

}  // namespace

int runExtensionTable() {
  Fixture f;
  f.getProcAddr = &xrGetInstanceProcAddr;
  f.offered = offeredExtensions();
  // The loader keeps one instance at a time: the lookups on an instance
  // without extensions come first.
  const XrInstance goneInstance = input_client::createInstance({});
  xrDestroyInstance(goneInstance);
  f.destroyed["XrInstance"] = reinterpret_cast<std::uint64_t>(goneInstance);
  f.bare = input_client::createInstance({});
  f.instance = f.bare;
  lookupRows(f, {});
  xrDestroyInstance(f.bare);

  App app;
  std::vector<const char*> extensions;
  for (const std::string& name : f.offered) {
    if (name != "XR_KHR_vulkan_enable2") {
      extensions.push_back(name.c_str());
    }
  }
  if (!app.start(extensions) || !replaceSession(app, f) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    expect("a focused session with every offered extension", false);
    return failures + 1;
  }
  f.instance = app.instance_;
  f.system = app.system_;
  f.session = app.session_;
  f.local = app.local_;
  f.time = frameTime(app);
  f.vkInstance = app.vulkan_.instance;
  f.physicalDevice = app.vulkan_.physicalDevice;
  f.live["XrInstance"] = reinterpret_cast<std::uint64_t>(f.instance);
  f.live["XrSession"] = reinterpret_cast<std::uint64_t>(f.session);
  f.live["XrSpace"] = reinterpret_cast<std::uint64_t>(f.local);
  if (const auto rate = f.get<PFN_xrGetDisplayRefreshRateQV>("xrGetDisplayRefreshRateQV")) {
    rate(f.session, &f.refreshRate);
  }
  makeObjects(f);
  makeAnchor(f);
  findRoom(f);
  startDiscovery(f);
  bindLeftController(app);
  f.drainEvents();

  // Debian's loader reads some arguments of the debug-utils commands itself
  // before it passes the call on (the instance or messenger it dispatches on,
  // the name info it keeps names from, the label names it keeps), and crashes
  // on wrong ones or answers them itself: their rows are asked of the runtime
  // directly (debug-utils mode) only.
  const std::set<std::string> loaderReads = {
      "xrSetDebugUtilsObjectNameEXT instance", "xrSetDebugUtilsObjectNameEXT nameInfo",
      "xrCreateDebugUtilsMessengerEXT instance", "xrSubmitDebugUtilsMessageEXT instance",
      "xrDestroyDebugUtilsMessengerEXT messenger", "xrSessionBeginDebugUtilsLabelRegionEXT labelInfo->labelName",
      "xrSessionInsertDebugUtilsLabelEXT labelInfo->labelName"};
  generalRows(f, {}, loaderReads);
  namedRows(f, app);
  debugUtilsRows(f);

  // Everything made is destroyed before the session goes, newest first.
  for (auto it = f.live.rbegin(); it != f.live.rend(); ++it) {
    if (it->first != "XrInstance" && it->first != "XrSession" && it->first != "XrSpace") {
      destroyHandle(f, it->first, it->second);
    }
  }
  f.drainEvents();
  app.stop();
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());
  return failures;
}

}  // namespace tessaly::wrong_calls
