// An OpenXR application of ours for the desktop-window tests, run through the
// real OpenXR loader: Vulkan through XR_KHR_vulkan_enable2, one swapchain per
// eye cleared to a known colour (left red, right green), a projection layer
// each frame, the head located with xrLocateViews, the left controller's
// grip pose located through a pose action and its squeeze read through a
// float action (suggested for the simple controller and the Palmo controller
// profiles; the squeeze has a binding in the latter only).
//
// Output, one line each, flushed:
//   STATE <session state name>
//   FRAME <n> <predicted display period ns> HEAD <x> <y> <z> LEFT <valid 0|1> <x> <y> <z>
//   INPUT <n> SQUEEZE <left squeeze> TURN <x> <y> <z> <w>   (the left eye's orientation; while focused)
//   LOOP ENDED
// The session ends when the runtime asks it to (EXITING) or, after the
// standard input closed, by the application's own exit request. After the
// frame loop the program keeps its instance (and so the runtime's window)
// until its standard input closes. The line "exit" on its standard input
// makes it print "EXIT" and call exit(0) at once, on its input thread, with
// every handle alive and the frame loop running.
//
//   tessaly_window_client         opaque frames, each eye its colour
//   tessaly_window_client alpha   the alpha-blend environment mode: each eye
//                                 left transparent, and a panel 1 m in front
//                                 of the head (and below it), three
//                                 quarters opaque, in a
//                                 quad layer above it (what shows around and
//                                 through it is the room the runtime streams)
//   tessaly_window_client alpha-depth   the alpha-blend mode's transparent
//                                 eyes submitted with depth of their own
//                                 (XR_KHR_composition_layer_depth, cleared
//                                 to the far plane each frame), as engines
//                                 submit theirs, without the panel
//   tessaly_window_client alpha-views   the same transparent eyes without
//                                 depth and without the panel: what the
//                                 alpha-depth mode costs without its depth

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vulkan_xr_device.h"

namespace {

// Stops the program with exit status 2 when an OpenXR call fails, printing the call's own text
// through #expression and its numeric result. XR_FAILED is true for negative results alone, so
// qualified successes such as XR_SESSION_NOT_FOCUSED pass. The do/while (0) makes the macro one
// statement, usable in an unbraced if/else.
#define CHECK_XR(expression)                                                          \
  do {                                                                                \
    const XrResult r_ = (expression);                                                 \
    if (XR_FAILED(r_)) {                                                              \
      std::printf("FAILED %s: %d\n", #expression, static_cast<int>(r_));              \
      std::fflush(stdout);                                                            \
      std::exit(2);                                                                   \
    }                                                                                 \
  } while (0)

// The Vulkan counterpart, with exit status 3 so that the two APIs' failures can be told apart. It
// is stricter than CHECK_XR: a positive status such as VK_INCOMPLETE also ends the program.
#define CHECK_VK(expression)                                                          \
  do {                                                                                \
    const VkResult r_ = (expression);                                                 \
    if (r_ != VK_SUCCESS) {                                                           \
      std::printf("FAILED %s: %d\n", #expression, static_cast<int>(r_));              \
      std::fflush(stdout);                                                            \
      std::exit(3);                                                                   \
    }                                                                                 \
  } while (0)

// Gives the text printed after STATE. XR_SESSION_STATE_UNKNOWN and values without a case of their
// own share the default.
const char* stateName(XrSessionState state) {
  switch (state) {
    case XR_SESSION_STATE_IDLE: return "XR_SESSION_STATE_IDLE";
    case XR_SESSION_STATE_READY: return "XR_SESSION_STATE_READY";
    case XR_SESSION_STATE_SYNCHRONIZED: return "XR_SESSION_STATE_SYNCHRONIZED";
    case XR_SESSION_STATE_VISIBLE: return "XR_SESSION_STATE_VISIBLE";
    case XR_SESSION_STATE_FOCUSED: return "XR_SESSION_STATE_FOCUSED";
    case XR_SESSION_STATE_STOPPING: return "XR_SESSION_STATE_STOPPING";
    case XR_SESSION_STATE_LOSS_PENDING: return "XR_SESSION_STATE_LOSS_PENDING";
    case XR_SESSION_STATE_EXITING: return "XR_SESSION_STATE_EXITING";
    default: return "XR_SESSION_STATE_UNKNOWN";
  }
}

// A swapchain with its enumerated images, used for colour, depth and the panel alike. images is
// indexed by what xrAcquireSwapchainImage returns. The sizes are signed because they go into an
// XrRect2Di extent. There is no destructor, so copies share the handle and main destroys it once
// at the end.
struct EyeSwapchain {
  XrSwapchain handle = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Set once by the input thread when reading ends, and polled by main in the frame loop and in the
// wait after it. It is atomic because the two threads share it without a lock.
std::atomic<bool> inputClosed{false};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering has to be chosen before the first output. A pipe would otherwise be fully
  // buffered, and a reader would see the lines late and in bursts.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The modes nest: "alpha-depth" sets withDepth, viewsAlone and alphaBlend; "alpha-views" sets
  // the last two; "alpha" sets alphaBlend alone, which is the one case that leaves panelShown
  // true. With no argument all four are false.
  const bool withDepth = argc > 1 && std::strcmp(argv[1], "alpha-depth") == 0;
  const bool viewsAlone = withDepth || (argc > 1 && std::strcmp(argv[1], "alpha-views") == 0);
  const bool alphaBlend = viewsAlone || (argc > 1 && std::strcmp(argv[1], "alpha") == 0);
  const bool panelShown = alphaBlend && !viewsAlone;
  // Each accepted argument sets alphaBlend, so an argument without it is an unknown one. Arguments
  // after the first are not looked at.
  if (argc > 1 && !alphaBlend) {
    std::printf("usage: %s [alpha|alpha-depth|alpha-views]\n", argv[0]);
    return 100;
  }
  // Detached because it spends its life blocked in read(), where a join would hang. It captures
  // nothing and touches only inputClosed and stdout, so it does not depend on main's locals.
  std::thread([] {
    char buffer[256];
    std::string line;
    // A read may deliver part of a line or several lines, so line carries over between reads: "ex"
    // followed by "it\n" still matches. End of input (0) and a read error (-1) both end the loop.
    // A last "exit" without its newline is not acted on and counts merely as closed input.
    for (ssize_t n; (n = read(0, buffer, sizeof(buffer))) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
        } else if (line == "exit") {
          std::printf("EXIT\n");
          std::fflush(stdout);
          std::exit(0);
        } else {
          line.clear();
        }
      }
    }
    inputClosed = true;
  }).detach();

  // Instance and system.
  const char* extensions[] = {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_COMPOSITION_LAYER_DEPTH_EXTENSION_NAME};
  XrInstanceCreateInfo instanceInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(instanceInfo.applicationInfo.applicationName, "tessaly-window-client");
  instanceInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  // The depth extension stands second in the array, so a count of 1 leaves it out and a count of 2
  // enables both.
  instanceInfo.enabledExtensionCount = withDepth ? 2 : 1;
  instanceInfo.enabledExtensionNames = extensions;
  XrInstance instance = XR_NULL_HANDLE;
  CHECK_XR(xrCreateInstance(&instanceInfo, &instance));
  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  CHECK_XR(xrGetSystem(instance, &systemInfo, &system));

  // Vulkan through the runtime, without the validation layer (it would slow the frame loop the tests watch).
  tessaly::test::VulkanXrDevice vulkan;
  // create() reports through its string: empty means success, anything else is the text of what
  // failed. The exit status matches CHECK_XR's.
  if (const std::string failed = vulkan.create(&xrGetInstanceProcAddr, instance, system,
                                               {.validation = false, .applicationName = "tessaly-window-client"});
      !failed.empty()) {
    std::printf("FAILED %s\n", failed.c_str());
    std::fflush(stdout);
    std::exit(2);
  }
  const VkDevice device = vulkan.device;
  const VkQueue queue = vulkan.queue;
  // One command buffer serves every clear. clearImage records it anew each time, which Vulkan
  // allows only while the buffer is not pending and when its pool was created with the
  // reset-command-buffer flag.
  VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  commandInfo.commandPool = vulkan.commandPool;
  commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  commandInfo.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  CHECK_VK(vkAllocateCommandBuffers(device, &commandInfo, &commands));

  // Session, spaces and the left controller's pose.
  const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  // The session info holds just a pointer to the binding, so binding has to stay alive until
  // xrCreateSession returns.
  sessionInfo.next = &binding;
  sessionInfo.systemId = system;
  XrSession session = XR_NULL_HANDLE;
  CHECK_XR(xrCreateSession(instance, &sessionInfo, &session));

  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
  // Zero initialisation leaves an all-zero quaternion, which is not a valid rotation. Setting w to
  // 1 makes it the identity, so the space coincides with the stage's own origin.
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  XrSpace stage = XR_NULL_HANDLE;
  CHECK_XR(xrCreateReferenceSpace(session, &spaceInfo, &stage));
  XrSpace view = XR_NULL_HANDLE;  // the panel's, in the alpha mode
  if (panelShown) {
    // Reuses spaceInfo, whose identity pose still holds, so this space sits exactly at the head
    // and moves with it.
    spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    CHECK_XR(xrCreateReferenceSpace(session, &spaceInfo, &view));
  }

  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::strcpy(setInfo.actionSetName, "window_test");
  std::strcpy(setInfo.localizedActionSetName, "Window test");
  XrActionSet actionSet = XR_NULL_HANDLE;
  CHECK_XR(xrCreateActionSet(instance, &setInfo, &actionSet));
  XrPath leftHand = XR_NULL_PATH;
  CHECK_XR(xrStringToPath(instance, "/user/hand/left", &leftHand));
  XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
  actionInfo.actionType = XR_ACTION_TYPE_POSE_INPUT;
  std::strcpy(actionInfo.actionName, "grip");
  std::strcpy(actionInfo.localizedActionName, "Grip");
  // Declaring the left hand as subaction path is what allows the grip's action space and the
  // squeeze query to name it later. The squeeze action is created from the same struct and so
  // inherits it.
  actionInfo.countSubactionPaths = 1;
  actionInfo.subactionPaths = &leftHand;
  XrAction grip = XR_NULL_HANDLE;
  CHECK_XR(xrCreateAction(actionSet, &actionInfo, &grip));
  actionInfo.actionType = XR_ACTION_TYPE_FLOAT_INPUT;
  std::strcpy(actionInfo.actionName, "squeeze");
  std::strcpy(actionInfo.localizedActionName, "Squeeze");
  XrAction squeeze = XR_NULL_HANDLE;
  CHECK_XR(xrCreateAction(actionSet, &actionInfo, &squeeze));
  XrPath profile = XR_NULL_PATH;
  XrPath palmoProfile = XR_NULL_PATH;
  XrPath gripPath = XR_NULL_PATH;
  XrPath squeezePath = XR_NULL_PATH;
  CHECK_XR(xrStringToPath(instance, "/interaction_profiles/khr/simple_controller", &profile));
  CHECK_XR(xrStringToPath(instance, "/interaction_profiles/ombrix/palmo_controller", &palmoProfile));
  CHECK_XR(xrStringToPath(instance, "/user/hand/left/input/grip/pose", &gripPath));
  CHECK_XR(xrStringToPath(instance, "/user/hand/left/input/squeeze/value", &squeezePath));
  // The simple controller profile has no squeeze input, and suggesting a path that a profile lacks
  // is an error, so its suggestion carries the grip alone.
  XrActionSuggestedBinding suggested{grip, gripPath};
  XrInteractionProfileSuggestedBinding suggestion{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  suggestion.interactionProfile = profile;
  suggestion.countSuggestedBindings = 1;
  suggestion.suggestedBindings = &suggested;
  CHECK_XR(xrSuggestInteractionProfileBindings(instance, &suggestion));
  const XrActionSuggestedBinding palmoSuggested[] = {{grip, gripPath}, {squeeze, squeezePath}};
  // Suggestions are kept per interaction profile, so this second call adds to the first instead of
  // replacing it.
  suggestion.interactionProfile = palmoProfile;
  suggestion.countSuggestedBindings = 2;
  suggestion.suggestedBindings = palmoSuggested;
  CHECK_XR(xrSuggestInteractionProfileBindings(instance, &suggestion));
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &actionSet;
  // Attaching freezes the action set: new actions and binding suggestions are refused afterwards.
  // Both suggestions must therefore come before this call, and xrSyncActions needs it to have
  // happened.
  CHECK_XR(xrAttachSessionActionSets(session, &attach));
  XrActionSpaceCreateInfo actionSpaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
  actionSpaceInfo.action = grip;
  actionSpaceInfo.subactionPath = leftHand;
  // An identity offset again, so leftGrip is the grip pose itself.
  actionSpaceInfo.poseInActionSpace.orientation.w = 1.0f;
  XrSpace leftGrip = XR_NULL_HANDLE;
  CHECK_XR(xrCreateActionSpace(session, &actionSpaceInfo, &leftGrip));

  // One swapchain per eye at the recommended size.
  std::uint32_t viewCount = 0;
  // The usual OpenXR two-call pattern: a capacity of 0 asks for the count, and the second call
  // fills the array. Each element must carry its type before that second call. Primary stereo has
  // two views, which the fixed loops over two eyes below rely on.
  CHECK_XR(xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                             &viewCount, nullptr));
  std::vector<XrViewConfigurationView> configViews(viewCount, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  CHECK_XR(xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, viewCount,
                                             &viewCount, configViews.data()));
  // A colour swapchain the client clears (transfer) and the runtime
  // composites, with its images.
  const auto makeSwapchain = [&session](std::uint32_t width, std::uint32_t height, bool depth = false) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    // The transfer destination bit is needed by the vkCmdClear calls, which are the sole writes to
    // these images. The attachment bit goes with the layout in which clearImage leaves them.
    info.usageFlags =
        (depth ? XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) |
        XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
    // The formats are requested without enumerating the supported ones first. A runtime that does
    // not offer them fails xrCreateSwapchain, and the program stops there.
    info.format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_SRGB;
    info.sampleCount = 1;
    info.width = width;
    info.height = height;
    info.faceCount = 1;
    info.arraySize = 1;
    info.mipCount = 1;
    EyeSwapchain made;
    CHECK_XR(xrCreateSwapchain(session, &info, &made.handle));
    made.width = static_cast<std::int32_t>(width);
    made.height = static_cast<std::int32_t>(height);
    std::uint32_t count = 0;
    CHECK_XR(xrEnumerateSwapchainImages(made.handle, 0, &count, nullptr));
    // Each image struct needs its type set before the runtime fills it in. The cast below is the
    // OpenXR convention: the runtime takes a base header pointer and tells the concrete struct by
    // that type.
    made.images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    CHECK_XR(xrEnumerateSwapchainImages(made.handle, count, &count,
                                        reinterpret_cast<XrSwapchainImageBaseHeader*>(made.images.data())));
    return made;
  };
  std::vector<EyeSwapchain> eyes;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    eyes.push_back(
        makeSwapchain(configViews[eye].recommendedImageRectWidth, configViews[eye].recommendedImageRectHeight));
  }
  // The eyes' depth in the alpha-depth mode.
  std::vector<EyeSwapchain> depths;
  // With withDepth false the condition fails at once and depths stays empty. The frame loop
  // indexes it under the same flag.
  for (std::uint32_t eye = 0; eye < 2 && withDepth; ++eye) {
    depths.push_back(
        makeSwapchain(configViews[eye].recommendedImageRectWidth, configViews[eye].recommendedImageRectHeight, true));
  }
  // The panel of the alpha mode: 0.64 m by 0.36 m, its image 640 by 360.
  EyeSwapchain panel;
  if (panelShown) {
    // 640 pixels over 0.64 m and 360 over 0.36 m both give 1000 pixels per metre, so the panel's
    // pixels are square.
    panel = makeSwapchain(640, 360);
  }
  const VkClearColorValue opaqueColours[2] = {{{1.0f, 0.0f, 0.0f, 1.0f}}, {{0.0f, 1.0f, 0.0f, 1.0f}}};
  const VkClearColorValue transparent[2] = {{{0.0f, 0.0f, 0.0f, 0.0f}}, {{0.0f, 0.0f, 0.0f, 0.0f}}};
  // A reference to a whole two-element array, so colours[eye] works the same in both modes. The
  // transparent pair exists to give the alpha modes that same shape.
  const VkClearColorValue(&colours)[2] = alphaBlend ? transparent : opaqueColours;
  // Clear values are linear and the sRGB format encodes them on storing: the red 0.1 is stored as
  // about 0.35. Alpha is not encoded, so 0.75 stays three quarters.
  const VkClearColorValue panelColour{{0.1f, 0.3f, 0.8f, 0.75f}};

  // Clears a colour image, or with `depth` a depth image to 1 (the far plane).
  auto clearImage = [&](VkImage image, const VkClearColorValue& colour, bool depth = false) {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    CHECK_VK(vkBeginCommandBuffer(commands, &begin));
    const VkImageSubresourceRange range{depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // An undefined old layout lets the driver discard the contents, so the image's earlier layout
    // need not be known. Nothing is lost, as the clear overwrites the whole image.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    // Top of pipe as source stage waits for no earlier work. None is needed, since
    // xrWaitSwapchainImage has already returned for this image.
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    if (depth) {
      const VkClearDepthStencilValue far{1.0f, 0};
      vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &far, 1, &range);
    } else {
      vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    }
    // OpenXR expects a released image in its attachment layout: colour attachment for colour,
    // depth-stencil attachment for depth. This barrier moves it there after the clear's write,
    // with stages and access masks chosen to match.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout =
        depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         depth ? VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT
                               : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
    CHECK_VK(vkEndCommandBuffer(commands));
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    CHECK_VK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    // Waiting for the queue to go idle takes the place of a fence. It guarantees that the shared
    // command buffer is free to be recorded again by the next call.
    CHECK_VK(vkQueueWaitIdle(queue));
  };

  // The frame loop.
  bool running = false;
  bool exitRequested = false;
  bool done = false;
  std::uint64_t frameNumber = 0;
  XrSessionState state = XR_SESSION_STATE_UNKNOWN;
  while (!done) {
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    // An empty queue returns XR_EVENT_UNAVAILABLE, which is itself a success code. The comparison
    // is therefore with XR_SUCCESS and not through XR_FAILED. Draining the queue here prints each
    // state change even when several arrive between two frames.
    while (xrPollEvent(instance, &event) == XR_SUCCESS) {
      if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
        state = reinterpret_cast<XrEventDataSessionStateChanged*>(&event)->state;
        std::printf("STATE %s\n", stateName(state));
        if (state == XR_SESSION_STATE_READY) {
          XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
          begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
          // xrBeginSession is valid only in the READY state, and xrEndSession below only in
          // STOPPING, so both calls are tied to the event that announces the state.
          CHECK_XR(xrBeginSession(session, &begin));
          running = true;
        } else if (state == XR_SESSION_STATE_STOPPING) {
          CHECK_XR(xrEndSession(session));
          running = false;
        } else if (state == XR_SESSION_STATE_EXITING || state == XR_SESSION_STATE_LOSS_PENDING) {
          done = true;
        }
      }
      // xrPollEvent has overwritten the buffer, type included. The type must be restored and next
      // cleared before the buffer is passed in again.
      event = {XR_TYPE_EVENT_DATA_BUFFER};
    }
    // xrRequestExitSession fails on a session that is not running, so input that closes early is
    // acted on once READY has been handled. The request is made once; the loop then goes on
    // submitting frames until the runtime sends STOPPING, and it ends with EXITING.
    if (inputClosed && running && !exitRequested) {
      exitRequested = true;
      CHECK_XR(xrRequestExitSession(session));
    }
    // Without a running session there is no xrWaitFrame to pace the loop, so a short sleep keeps
    // the event polling from spinning.
    if (!running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }

    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    // xrWaitFrame blocks until the runtime wants the next frame and predicts its display time.
    // That one time is used for the views, the grip and xrEndFrame, so that they agree with each
    // other.
    CHECK_XR(xrWaitFrame(session, nullptr, &frameState));
    CHECK_XR(xrBeginFrame(session, nullptr));

    XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
    locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locateInfo.displayTime = frameState.predictedDisplayTime;
    locateInfo.space = stage;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::uint32_t located = 0;
    CHECK_XR(xrLocateViews(session, &locateInfo, &viewState, 2, &located, views));

    // Starts zeroed. Without focus it is not filled in, and the FRAME line then prints LEFT 0 with
    // a zero position.
    XrSpaceLocation left{XR_TYPE_SPACE_LOCATION};
    if (state == XR_SESSION_STATE_FOCUSED) {
      XrActiveActionSet active{actionSet, XR_NULL_PATH};
      XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
      sync.countActiveActionSets = 1;
      sync.activeActionSets = &active;
      // Action states and the grip's pose change only through this sync, so it comes before both
      // reads. An unfocused session receives no action input, hence the state check around the
      // block.
      CHECK_XR(xrSyncActions(session, &sync));
      CHECK_XR(xrLocateSpace(leftGrip, stage, frameState.predictedDisplayTime, &left));
      XrActionStateGetInfo getInfo{XR_TYPE_ACTION_STATE_GET_INFO};
      getInfo.action = squeeze;
      getInfo.subactionPath = leftHand;
      XrActionStateFloat squeezeState{XR_TYPE_ACTION_STATE_FLOAT};
      CHECK_XR(xrGetActionStateFloat(session, &getInfo, &squeezeState));
      const XrQuaternionf& turn = views[0].pose.orientation;
      // Uses frameNumber before the FRAME line below increments it, so INPUT n comes directly
      // before FRAME n. An inactive squeeze, as with the simple controller, reads 0.
      std::printf("INPUT %llu SQUEEZE %.3f TURN %.6f %.6f %.6f %.6f\n", static_cast<unsigned long long>(frameNumber),
                  squeezeState.currentState, turn.x, turn.y, turn.z, turn.w);
    }
    const bool leftValid = (left.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0;
    // The head is taken as the midpoint of the two eyes: eyes at x = -0.032 and 0.032 give a head
    // x of 0.
    const XrVector3f head{(views[0].pose.position.x + views[1].pose.position.x) / 2.0f,
                          (views[0].pose.position.y + views[1].pose.position.y) / 2.0f,
                          (views[0].pose.position.z + views[1].pose.position.z) / 2.0f};
    std::printf("FRAME %llu %lld HEAD %.6f %.6f %.6f LEFT %d %.6f %.6f %.6f\n",
                static_cast<unsigned long long>(frameNumber++), static_cast<long long>(frameState.predictedDisplayPeriod),
                head.x, head.y, head.z, leftValid ? 1 : 0, left.pose.position.x, left.pose.position.y,
                left.pose.position.z);

    // These arrays and the layer structs are linked by pointer, not by value, so they must stay in
    // place until xrEndFrame has returned.
    XrCompositionLayerProjectionView projectionViews[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                           {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    XrCompositionLayerDepthInfoKHR depthInfos[2] = {{XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR},
                                                    {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR}};
    // Each image goes through acquire, wait, clear and release in that order. The wait matters
    // because an acquired image may still be being read by the runtime. The images are cleared
    // even in frames whose layers are not submitted.
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      std::uint32_t index = 0;
      XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
      CHECK_XR(xrAcquireSwapchainImage(eyes[eye].handle, &acquire, &index));
      XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      wait.timeout = XR_INFINITE_DURATION;
      CHECK_XR(xrWaitSwapchainImage(eyes[eye].handle, &wait));
      clearImage(eyes[eye].images[index].image, colours[eye]);
      XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
      CHECK_XR(xrReleaseSwapchainImage(eyes[eye].handle, &release));
      // Submits the very pose and field of view located above, which tells the runtime where the
      // image was rendered from and lets it reproject to the head's actual pose.
      projectionViews[eye].pose = views[eye].pose;
      projectionViews[eye].fov = views[eye].fov;
      projectionViews[eye].subImage.swapchain = eyes[eye].handle;
      projectionViews[eye].subImage.imageRect = {{0, 0}, {eyes[eye].width, eyes[eye].height}};
      if (withDepth) {
        // index is overwritten here with the depth swapchain's own index, which need not equal the
        // colour one. The colour image has already been released by this point.
        CHECK_XR(xrAcquireSwapchainImage(depths[eye].handle, &acquire, &index));
        CHECK_XR(xrWaitSwapchainImage(depths[eye].handle, &wait));
        clearImage(depths[eye].images[index].image, colours[eye], true);
        CHECK_XR(xrReleaseSwapchainImage(depths[eye].handle, &release));
        depthInfos[eye].subImage.swapchain = depths[eye].handle;
        depthInfos[eye].subImage.imageRect = {{0, 0}, {depths[eye].width, depths[eye].height}};
        // Depth 0 stands for 0.05 m and depth 1 for 100 m. The cleared value of 1 thus places the
        // whole eye at 100 m. Reversing the depth range would mean swapping nearZ and farZ as well
        // as changing the clear value.
        depthInfos[eye].minDepth = 0.0f;
        depthInfos[eye].maxDepth = 1.0f;
        depthInfos[eye].nearZ = 0.05f;
        depthInfos[eye].farZ = 100.0f;
        projectionViews[eye].next = &depthInfos[eye];
      }
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = stage;
    layer.viewCount = 2;
    layer.views = projectionViews;
    XrCompositionLayerQuad panelLayer{XR_TYPE_COMPOSITION_LAYER_QUAD};
    // Blended by their alpha, which is not premultiplied into the colours.
    const XrCompositionLayerFlags blended =
        XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT | XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
    // Without the source alpha flag the runtime treats a layer as opaque whatever its alpha, and
    // the cleared eyes would show as black.
    if (alphaBlend) {
      layer.layerFlags = blended;
    }
    if (panelShown) {
      std::uint32_t index = 0;
      XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
      CHECK_XR(xrAcquireSwapchainImage(panel.handle, &acquire, &index));
      XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      wait.timeout = XR_INFINITE_DURATION;
      CHECK_XR(xrWaitSwapchainImage(panel.handle, &wait));
      clearImage(panel.images[index].image, panelColour);
      XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
      CHECK_XR(xrReleaseSwapchainImage(panel.handle, &release));
      panelLayer.layerFlags = blended;
      panelLayer.space = view;
      panelLayer.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
      panelLayer.subImage.swapchain = panel.handle;
      panelLayer.subImage.imageRect = {{0, 0}, {panel.width, panel.height}};
      // View space looks along -Z, so the panel's centre is 1 m ahead, 0.4 m down and 0.05 m to
      // the right. With its 0.36 m height it spans y from -0.58 to -0.22, wholly below the line of
      // sight.
      panelLayer.pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.05f, -0.4f, -1.0f}};
      panelLayer.size = {0.64f, 0.36f};
    }
    // Layers are composited in array order, so the panel lands over the eyes. Outside the alpha
    // mode the second entry points at an unfilled struct, which layerCount keeps from being read.
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer),
                                                    reinterpret_cast<XrCompositionLayerBaseHeader*>(&panelLayer)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = frameState.predictedDisplayTime;
    endInfo.environmentBlendMode = alphaBlend ? XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND : XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    // When the runtime says the frame will not be shown, no layers are submitted. xrEndFrame is
    // still called, because each begun frame has to be ended.
    endInfo.layerCount = frameState.shouldRender ? (panelShown ? 2 : 1) : 0;
    endInfo.layers = layers;
    CHECK_XR(xrEndFrame(session, &endInfo));
  }
  std::printf("LOOP ENDED\n");
  while (!inputClosed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Teardown goes from children to parents: swapchains and spaces first, then the session, then
  // the Vulkan device the session was bound to, and the instance last. The action set and its
  // actions go with the instance.
  for (auto& eye : eyes) {
    xrDestroySwapchain(eye.handle);
  }
  for (auto& depth : depths) {
    xrDestroySwapchain(depth.handle);
  }
  // The panel's swapchain exists in the alpha mode alone; in the others its handle is still null.
  if (panel.handle != XR_NULL_HANDLE) {
    xrDestroySwapchain(panel.handle);
  }
  xrDestroySpace(leftGrip);
  if (view != XR_NULL_HANDLE) {
    xrDestroySpace(view);
  }
  xrDestroySpace(stage);
  xrDestroySession(session);
  vulkan.destroy();
  xrDestroyInstance(instance);
  // Printed on the ordinary way out through main. The "exit" command prints EXIT and does not come
  // this way, so a reader can tell the two endings apart.
  std::printf("CLEAN EXIT\n");
  return 0;
}
