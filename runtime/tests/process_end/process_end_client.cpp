// An OpenXR application of ours that ends its process without destroying
// anything, as scripts that raised, engines' quick quits and failed test
// assertions do: through Debian's OpenXR loader (XR_RUNTIME_JSON names the
// runtime) it makes a Vulkan device through XR_KHR_vulkan_enable2, a session
// with an attached action set, a space and a swapchain, renders into the
// swapchain and ends frames (syncing its actions and polling events in each),
// and then
//
//   tessaly_process_end_client return <validation> [anchor]       returns from main after its frames
//   tessaly_process_end_client exit-main <validation> [anchor]    calls exit(0) on the main thread while
//                                                                 a frame thread is in its frame loop
//   tessaly_process_end_client exit-thread <validation> [anchor]  calls exit(0) on a thread of its own
//                                                                 while the frame thread is in its frame
//                                                                 loop (the main thread waits for the
//                                                                 frame thread)
//
// with <validation> "on" (the Vulkan validation layer watches its instance
// and device) or "off". With "anchor" it also makes a spatial anchor, prints
// "anchor <uuid>", asks for it to be saved and ends at once, without waiting
// for the save. The Vulkan instance and device, the OpenXR handles and the
// swapchain stay alive to the end. It prints how many frames it ended and,
// from its last exit handler, the validation layer's errors.
#include "loader_vulkan_session.h"
#include "vulkan_image_uses.h"

#include <vulkan/vulkan.h>

#include <openxr/tessaly_openxr.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessaly::test::ImageUses;
using tessaly::test::VulkanSession;

constexpr std::uint32_t kSize = 128;
constexpr int kFrames = 10;

// Everything the application made; never destroyed, as the application ends
// without destroying it (held here, so that it stays reachable to the end).
struct App {
  VulkanSession session;
  ImageUses uses;
  XrSpace local = XR_NULL_HANDLE;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images;
  XrActionSet actionSet = XR_NULL_HANDLE;
  XrAction select = XR_NULL_HANDLE;
  std::atomic<int> framesWaited{0};
  std::atomic<int> framesEnded{0};
  std::atomic<bool> failed{false};
  // The exiting thread asks the frame thread to stop its own rendering, and
  // the frame thread tells when it has: from then on only the runtime works
  // on the device.
  std::atomic<bool> stopRendering{false};
  std::atomic<bool> renderingStopped{false};
  // The anchor made, once its creation completed (the frame thread polls the events).
  std::atomic<XrSpace> anchor{XR_NULL_HANDLE};
};
App* app = nullptr;

template <class Pfn>
Pfn command(const char* name) {
  PFN_xrVoidFunction function = nullptr;
  xrGetInstanceProcAddr(app->session.instance, name, &function);
  return reinterpret_cast<Pfn>(function);
}

XrPath path(const char* text) {
  XrPath value = XR_NULL_PATH;
  xrStringToPath(app->session.instance, text, &value);
  return value;
}

// An action set with one action bound to the simple controller's select, attached.
bool attachActions() {
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::strcpy(setInfo.actionSetName, "main");
  std::strcpy(setInfo.localizedActionSetName, "Main");
  if (XR_FAILED(xrCreateActionSet(app->session.instance, &setInfo, &app->actionSet))) return false;
  XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
  actionInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::strcpy(actionInfo.actionName, "select");
  std::strcpy(actionInfo.localizedActionName, "Select");
  if (XR_FAILED(xrCreateAction(app->actionSet, &actionInfo, &app->select))) return false;
  const XrActionSuggestedBinding binding{app->select, path("/user/hand/left/input/select/click")};
  XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  suggested.interactionProfile = path("/interaction_profiles/khr/simple_controller");
  suggested.countSuggestedBindings = 1;
  suggested.suggestedBindings = &binding;
  if (XR_FAILED(xrSuggestInteractionProfileBindings(app->session.instance, &suggested))) return false;
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &app->actionSet;
  return XR_SUCCEEDED(xrAttachSessionActionSets(app->session.session, &attach));
}

bool start(bool validation, bool anchors) {
  app->session.applicationName = "tessaly-process-end-client";
  app->session.deviceOptions.validation = validation;
  std::vector<const char*> extensions;
  if (anchors) {
    extensions = {XR_QV_SPATIAL_ENTITY_EXTENSION_NAME, XR_QV_SPATIAL_ENTITY_STORAGE_EXTENSION_NAME};
  }
  if (!app->session.start(extensions) || !attachActions() || !app->session.begin()) return false;
  if (const std::string failed = app->uses.create(app->session.vulkan.device); !failed.empty()) {
    std::printf("uses: %s\n", failed.c_str());
    return false;
  }
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  if (XR_FAILED(xrCreateReferenceSpace(app->session.session, &spaceInfo, &app->local))) return false;
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  info.format = VK_FORMAT_R8G8B8A8_SRGB;
  info.sampleCount = 1;
  info.width = kSize;
  info.height = kSize;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  if (XR_FAILED(xrCreateSwapchain(app->session.session, &info, &app->swapchain))) return false;
  std::uint32_t count = 0;
  xrEnumerateSwapchainImages(app->swapchain, 0, &count, nullptr);
  app->images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  return XR_SUCCEEDED(xrEnumerateSwapchainImages(app->swapchain, count, &count,
                                                 reinterpret_cast<XrSwapchainImageBaseHeader*>(app->images.data())));
}

// Clears the acquired image on the application's queue, as its renderer would.
void render(std::uint32_t index, float shade) {
  tessaly::test::VulkanXrDevice& vulkan = app->session.vulkan;
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = vulkan.commandPool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(vulkan.device, &allocate, &commands);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(commands, &begin);
  ImageUses::Kept kept;
  app->uses.clearAsAttachment(commands, {app->images[index].image, VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize}, 0,
                              VK_FORMAT_R8G8B8A8_SRGB, {shade, 0.5f, 1.0f - shade, 1.0f}, kept);
  vkEndCommandBuffer(commands);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  vkQueueSubmit(vulkan.queue, 1, &submit, VK_NULL_HANDLE);
  vkQueueWaitIdle(vulkan.queue);
  vkFreeCommandBuffers(vulkan.device, vulkan.commandPool, 1, &commands);
  app->uses.release(kept);
}

// A frame call's result; a failure is printed with the call's name.
bool succeeded(const char* call, XrResult result) {
  if (XR_FAILED(result)) std::printf("%s failed: %d\n", call, static_cast<int>(result));
  return XR_SUCCEEDED(result);
}

// The events of the frame: the anchor's creation is noted, the rest passes.
void pollEvents() {
  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  while (xrPollEvent(app->session.instance, &event) == XR_SUCCESS) {
    if (event.type == XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV) {
      const auto& created = reinterpret_cast<const XrEventDataSpatialAnchorCreateCompleteQV&>(event);
      if (XR_SUCCEEDED(created.result)) app->anchor = created.space;
    }
    event = {XR_TYPE_EVENT_DATA_BUFFER};
  }
}

// One frame: events, wait, begin, actions, render into an image, end with a
// projection layer of it.
bool frame() {
  pollEvents();
  XrFrameState state{XR_TYPE_FRAME_STATE};
  if (!succeeded("xrWaitFrame", xrWaitFrame(app->session.session, nullptr, &state))) return false;
  ++app->framesWaited;
  if (!succeeded("xrBeginFrame", xrBeginFrame(app->session.session, nullptr))) return false;
  const XrActiveActionSet active{app->actionSet, XR_NULL_PATH};
  XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
  sync.countActiveActionSets = 1;
  sync.activeActionSets = &active;
  if (!succeeded("xrSyncActions", xrSyncActions(app->session.session, &sync))) return false;
  std::uint32_t index = 0;
  if (!succeeded("xrAcquireSwapchainImage", xrAcquireSwapchainImage(app->swapchain, nullptr, &index))) return false;
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = XR_INFINITE_DURATION;
  if (!succeeded("xrWaitSwapchainImage", xrWaitSwapchainImage(app->swapchain, &waitInfo))) return false;
  if (!app->stopRendering.load()) {
    render(index, static_cast<float>(app->framesEnded.load() % 10) / 10.0f);
  } else {
    app->renderingStopped = true;
  }
  if (!succeeded("xrReleaseSwapchainImage", xrReleaseSwapchainImage(app->swapchain, nullptr))) return false;

  std::array<XrView, 2> views{{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}}};
  XrViewLocateInfo locate{XR_TYPE_VIEW_LOCATE_INFO};
  locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locate.displayTime = state.predictedDisplayTime;
  locate.space = app->local;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  std::uint32_t viewCount = 0;
  if (!succeeded("xrLocateViews", xrLocateViews(app->session.session, &locate, &viewState, 2, &viewCount, views.data()))) return false;
  std::array<XrCompositionLayerProjectionView, 2> projected{};
  for (std::size_t eye = 0; eye < projected.size(); ++eye) {
    projected[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    projected[eye].pose = views[eye].pose;
    projected[eye].fov = views[eye].fov;
    projected[eye].subImage = {app->swapchain, {{0, 0}, {static_cast<std::int32_t>(kSize), static_cast<std::int32_t>(kSize)}}, 0};
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = app->local;
  layer.viewCount = 2;
  layer.views = projected.data();
  const auto* layers = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer);
  XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
  endInfo.displayTime = state.predictedDisplayTime;
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  endInfo.layerCount = 1;
  endInfo.layers = &layers;
  if (!succeeded("xrEndFrame", xrEndFrame(app->session.session, &endInfo))) return false;
  ++app->framesEnded;
  return true;
}

// Frames until the process ends (or one fails).
void frameLoop() {
  while (frame()) {
  }
  app->failed = true;
  std::printf("a frame failed after %d frames\n", app->framesEnded.load());
}

// Runs `until` between the frames of the frame thread, or (`ownFrames`)
// ends frames on this thread until it is true; false when a frame failed or
// it never became true.
template <class Until>
bool framesUntil(bool ownFrames, Until&& until) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!until()) {
    if (app->failed.load() || std::chrono::steady_clock::now() > deadline) return false;
    if (ownFrames) {
      if (!frame()) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

// Makes an anchor a metre ahead, prints its uuid and asks for it to be saved
// locally, without waiting for the save.
bool saveAnchor(bool ownFrames) {
  auto create = command<PFN_xrCreateSpatialAnchorQV>("xrCreateSpatialAnchorQV");
  auto uuidOf = command<PFN_xrGetSpaceUuidQV>("xrGetSpaceUuidQV");
  auto save = command<PFN_xrSaveSpaceQV>("xrSaveSpaceQV");
  if (create == nullptr || uuidOf == nullptr || save == nullptr) return false;
  XrSpatialAnchorCreateInfoQV info{XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV};
  info.space = app->local;
  info.poseInSpace = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}};
  info.time = 1;
  XrAsyncRequestIdQV request = 0;
  if (XR_FAILED(create(app->session.session, &info, &request))) return false;
  if (!framesUntil(ownFrames, [] { return app->anchor.load() != XR_NULL_HANDLE; })) return false;
  XrUuidEXT uuid{};
  if (XR_FAILED(uuidOf(app->anchor.load(), &uuid))) return false;
  char text[37];
  const std::uint8_t* b = uuid.data;
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  std::printf("anchor %s\n", text);
  XrSpaceSaveInfoQV saveInfo{XR_TYPE_SPACE_SAVE_INFO_QV};
  saveInfo.space = app->anchor.load();
  saveInfo.location = XR_SPACE_STORAGE_LOCATION_LOCAL_QV;
  saveInfo.persistenceMode = XR_SPACE_PERSISTENCE_MODE_INDEFINITE_QV;
  return XR_SUCCEEDED(save(app->session.session, &saveInfo, &request));
}

// Waits until the frame thread has ended `count` frames, has stopped its own
// rendering (which the validation layer's and the driver's exit handlers
// would pull from under it, as they would from any application's) and has
// just returned from xrWaitFrame again: the rest of that frame (its image,
// xrEndFrame) is still ahead of it. False when it failed.
bool waitForFrames(int count) {
  if (!framesUntil(false, [count] { return app->framesEnded.load() >= count; })) return false;
  app->stopRendering = true;
  if (!framesUntil(false, [] { return app->renderingStopped.load(); })) return false;
  const int waited = app->framesWaited.load();
  while (app->framesWaited.load() == waited) {
    if (app->failed.load()) return false;
  }
  return true;
}

// Registered first, so it runs last of all exit handlers: what the
// validation layer reported, up to the end.
void reportAtExit() {
  std::printf("frames ended: %d\n", app->framesEnded.load());
  tessaly::test::printValidation();
  std::printf("ended\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string way = argc > 1 ? argv[1] : "";
  const bool validation = argc > 2 && std::string(argv[2]) == "on";
  const bool anchor = argc > 3 && std::string(argv[3]) == "anchor";
  if (way != "return" && way != "exit-main" && way != "exit-thread") {
    std::fprintf(stderr, "usage: %s return|exit-main|exit-thread on|off [anchor]\n", argv[0]);
    return 2;
  }
  app = new App;
  std::atexit(&reportAtExit);
  if (!start(validation, anchor)) {
    std::printf("start failed\n");
    return 1;
  }
  std::printf("started\n");
  if (way == "return") {
    for (int i = 0; i < kFrames; ++i) {
      if (!frame()) return 1;
    }
    if (anchor && !saveAnchor(true)) return 1;
    return 0;
  }
  std::thread frames(&frameLoop);
  if (anchor && !saveAnchor(false)) return 1;
  if (way == "exit-main") {
    if (!waitForFrames(kFrames)) return 1;
    std::exit(0);
  }
  std::thread exiting([] {
    if (waitForFrames(kFrames)) std::exit(0);
  });
  frames.join();
  exiting.join();
  return 1;
}
