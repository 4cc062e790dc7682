// The valid call of every extension command the runtime offers: arguments by
// type (handles, system id, time, structures with their type), the structures
// whose zero value is not a valid one, and the commands that need particular
// objects or values.

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "extension_table.h"

namespace tessaly::wrong_calls {

namespace {

// A zeroed XrPosef has a zero quaternion, which is no valid orientation, so poses are given this
// one with w = 1.
constexpr XrPosef kIdentity{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

// A messenger needs a callback that is not null. XR_FALSE is what the extension requires an
// application's callback to return.
XrBool32 XRAPI_CALL quietCallback(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                  const XrDebugUtilsMessengerCallbackDataEXT*, void*) {
  return XR_FALSE;
}

// A valid structure of a type whose zero value is not valid: filled in place
// (the storage is the structure's size, zeroed, with its type set), or made
// anew when the parameter's type is a base header.
using StructFill = std::function<void*(const Fixture&, Storage&, void* zeroed)>;

// Turns a body that takes a T into a StructFill: the zeroed memory is cast to T, filled in place
// and returned. The cast is unchecked, so T has to be the structure the map key names.
template <class T, class Fill>
StructFill fill(Fill body) {
  return [body](const Fixture& f, Storage& s, void* zeroed) -> void* {
    body(f, s, *static_cast<T*>(zeroed));
    return zeroed;
  };
}

// Keyed by a parameter's base type. baseline runs the fill after it has zeroed the memory and set
// the type, so a fill sets just the members for which zero will not do. The fixture is passed with
// the call and not captured, so one map serves any fixture.
const std::map<std::string, StructFill>& structFills() {
  static const std::map<std::string, StructFill> fills = {
      {"XrVulkanInstanceCreateInfoKHR", fill<XrVulkanInstanceCreateInfoKHR>([](const Fixture& f, Storage& s, auto& v) {
         // Made in the call's storage and not on the stack, because the structure still points to
         // it after this lambda has returned.
         auto* app = s.make<VkApplicationInfo>();
         app->sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
         // The arguments are variant, major, minor and patch, so this asks for Vulkan 1.1.0.
         app->apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
         auto* info = s.make<VkInstanceCreateInfo>();
         info->sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
         info->pApplicationInfo = app;
         v.systemId = f.system;
         v.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
         v.vulkanCreateInfo = info;
       })},
      {"XrVulkanDeviceCreateInfoKHR", fill<XrVulkanDeviceCreateInfoKHR>([](const Fixture& f, Storage& s, auto& v) {
         // The chain is built from its end: the priority, the queue that points to it, then the
         // device info that points to the queue. All three live in the call's storage.
         auto* priority = s.make<float>();
         *priority = 1.0f;
         auto* queue = s.make<VkDeviceQueueCreateInfo>();
         queue->sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
         // One queue needs one priority, so this count and the single float above belong together.
         // The family index is not set here.
         queue->queueCount = 1;
         queue->pQueuePriorities = priority;
         auto* info = s.make<VkDeviceCreateInfo>();
         info->sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
         info->queueCreateInfoCount = 1;
         info->pQueueCreateInfos = queue;
         v.systemId = f.system;
         v.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
         // The device comes from the fixture, so f.physicalDevice has to be set before a baseline
         // with this structure is made.
         v.vulkanPhysicalDevice = f.physicalDevice;
         v.vulkanCreateInfo = info;
       })},
      {"XrVulkanGraphicsDeviceGetInfoKHR", fill<XrVulkanGraphicsDeviceGetInfoKHR>([](const Fixture& f, Storage&, auto& v) {
         v.systemId = f.system;
         v.vulkanInstance = f.vkInstance;
       })},
      {"timespec", fill<struct timespec>([](const Fixture&, Storage&, auto& v) { clock_gettime(CLOCK_MONOTONIC, &v); })},
      {"XrDebugUtilsObjectNameInfoEXT", fill<XrDebugUtilsObjectNameInfoEXT>([](const Fixture& f, Storage&, auto& v) {
         v.objectType = XR_OBJECT_TYPE_SESSION;
         // The handle has to be of the kind objectType tells, here the fixture's session.
         v.objectHandle = reinterpret_cast<std::uint64_t>(f.session);
         v.objectName = "the session";
       })},
      {"XrDebugUtilsMessengerCreateInfoEXT",
       fill<XrDebugUtilsMessengerCreateInfoEXT>([](const Fixture&, Storage&, auto& v) {
         // Severities and types must each have a bit set: a zero mask is not valid for either.
         v.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
         v.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
         v.userCallback = &quietCallback;
       })},
      {"XrDebugUtilsMessengerCallbackDataEXT",
       fill<XrDebugUtilsMessengerCallbackDataEXT>([](const Fixture&, Storage&, auto& v) {
         v.messageId = "wrong-calls";
         v.functionName = "generalRows";
         v.message = "a message of the wrong-call table";
       })},
      {"XrDebugUtilsLabelEXT", fill<XrDebugUtilsLabelEXT>([](const Fixture&, Storage&, auto& v) { v.labelName = "label"; })},
      {"XrHandTrackerCreateInfoEXT", fill<XrHandTrackerCreateInfoEXT>([](const Fixture&, Storage&, auto& v) {
         // The OpenXR enumeration of hands starts at 1, so a zeroed structure names no hand.
         v.hand = XR_HAND_LEFT_EXT;
         v.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
       })},
      {"XrHandJointsLocateInfoEXT", fill<XrHandJointsLocateInfoEXT>([](const Fixture& f, Storage&, auto& v) {
         v.baseSpace = f.local;
         v.time = f.time;
       })},
      {"XrHandJointLocationsEXT", fill<XrHandJointLocationsEXT>([](const Fixture&, Storage& s, auto& v) {
         // The default joint set requires exactly this count, and the array has to have room for
         // as many elements.
         v.jointCount = XR_HAND_JOINT_COUNT_EXT;
         v.jointLocations = s.make<XrHandJointLocationEXT>(XR_HAND_JOINT_COUNT_EXT);
       })},
      {"XrBodyJointsLocateInfoQV", fill<XrBodyJointsLocateInfoQV>([](const Fixture& f, Storage&, auto& v) {
         v.baseSpace = f.local;
         v.time = f.time;
       })},
      {"XrBodyJointLocationsQV", fill<XrBodyJointLocationsQV>([](const Fixture&, Storage& s, auto& v) {
         // Count and array size come from the same constant; change them together, or the command
         // could write past the array.
         v.jointCount = XR_BODY_JOINT_COUNT_QV;
         v.jointLocations = s.make<XrBodyJointLocationQV>(XR_BODY_JOINT_COUNT_QV);
       })},
      {"XrBodySkeletonQV", fill<XrBodySkeletonQV>([](const Fixture&, Storage& s, auto& v) {
         v.jointCount = XR_BODY_JOINT_COUNT_QV;
         v.joints = s.make<XrBodySkeletonJointQV>(XR_BODY_JOINT_COUNT_QV);
       })},
      {"XrSpatialAnchorCreateInfoQV", fill<XrSpatialAnchorCreateInfoQV>([](const Fixture& f, Storage&, auto& v) {
         v.space = f.local;
         v.poseInSpace = kIdentity;
         v.time = f.time;
       })},
      {"XrSpaceComponentStatusSetInfoQV", fill<XrSpaceComponentStatusSetInfoQV>([](const Fixture&, Storage&, auto& v) {
         // The same component that the fill of xrGetSpaceComponentStatusQV asks about.
         v.componentType = XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV;
         v.enabled = XR_TRUE;
       })},
      {"XrTriangleMeshCreateInfoQV", fill<XrTriangleMeshCreateInfoQV>([](const Fixture&, Storage& s, auto& v) {
         // One triangle with corners (0,0,0), (1,0,0) and (0,1,0) and indices 0, 1, 2. Element 0
         // of both arrays is not assigned, so this relies on make handing out zeroed memory.
         auto* vertices = s.make<XrVector3f>(3);
         vertices[1] = {1.0f, 0.0f, 0.0f};
         vertices[2] = {0.0f, 1.0f, 0.0f};
         auto* indices = s.make<std::uint32_t>(3);
         indices[1] = 1;
         indices[2] = 2;
         v.windingOrder = XR_WINDING_ORDER_CW_QV;
         // These counts are repeated in the fill of xrTriangleMeshEndUpdateQV, which ends an
         // update of a mesh of this size.
         v.vertexCount = 3;
         v.vertexBuffer = vertices;
         v.triangleCount = 1;
         v.indexBuffer = indices;
       })},
      {"XrPassthroughLayerCreateInfoQV", fill<XrPassthroughLayerCreateInfoQV>([](const Fixture& f, Storage&, auto& v) {
         // at throws std::out_of_range when no passthrough is live, so that object has to be in
         // f.live before a call with this structure is built.
         v.passthrough = reinterpret_cast<XrPassthroughQV>(f.live.at("XrPassthroughQV"));
         v.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV;
       })},
      {"XrPassthroughStyleQV", fill<XrPassthroughStyleQV>([](const Fixture&, Storage&, auto& v) {
         v.textureOpacityFactor = 1.0f;
       })},
      {"XrGeometryInstanceCreateInfoQV", fill<XrGeometryInstanceCreateInfoQV>([](const Fixture& f, Storage&, auto& v) {
         // Needs a live layer and a live mesh, or at throws. As the layer itself needs a
         // passthrough, the objects have to be made in the order passthrough, layer and mesh,
         // geometry instance.
         v.layer = reinterpret_cast<XrPassthroughLayerQV>(f.live.at("XrPassthroughLayerQV"));
         v.mesh = reinterpret_cast<XrTriangleMeshQV>(f.live.at("XrTriangleMeshQV"));
         v.baseSpace = f.local;
         v.pose = kIdentity;
         // A zero scale would shrink the mesh to a point.
         v.scale = {1.0f, 1.0f, 1.0f};
       })},
      {"XrGeometryInstanceTransformQV", fill<XrGeometryInstanceTransformQV>([](const Fixture& f, Storage&, auto& v) {
         v.baseSpace = f.local;
         v.time = f.time;
         v.pose = kIdentity;
         v.scale = {1.0f, 1.0f, 1.0f};
       })},
      {"XrRenderModelLoadInfoQV", fill<XrRenderModelLoadInfoQV>([](const Fixture&, Storage&, auto& v) {
         v.modelKey = 0x100000007;  // the virtual keyboard's model
       })},
      {"XrSpaceQueryInfoBaseHeaderQV", [](const Fixture&, Storage& s, void*) -> void* {
         // The parameter is a base header, with no type of its own for baseline to set and no room
         // for the full structure. The memory passed in is therefore ignored, and a complete query
         // with its type is returned in its place.
         auto* info = s.make<XrSpaceQueryInfoQV>();
         info->type = XR_TYPE_SPACE_QUERY_INFO_QV;
         info->queryAction = XR_SPACE_QUERY_ACTION_LOAD_QV;
         return info;
       }},
      {"XrSpaceSaveInfoQV", fill<XrSpaceSaveInfoQV>([](const Fixture& f, Storage&, auto& v) {
         // Saving takes the fixture's anchor and not f.local, which is a reference space.
         v.space = f.anchor;
         v.location = XR_SPACE_STORAGE_LOCATION_LOCAL_QV;
         v.persistenceMode = XR_SPACE_PERSISTENCE_MODE_INDEFINITE_QV;
       })},
      {"XrSpaceEraseInfoQV", fill<XrSpaceEraseInfoQV>([](const Fixture& f, Storage&, auto& v) {
         v.space = f.anchor;
         v.location = XR_SPACE_STORAGE_LOCATION_LOCAL_QV;
       })},
      {"XrSpaceShareInfoQV", fill<XrSpaceShareInfoQV>([](const Fixture& f, Storage& s, auto& v) {
         auto* spaces = s.make<XrSpace>();
         *spaces = f.anchor;
         // An array of one live user. at throws if the fixture has none.
         auto* users = s.make<XrSpaceUserQV>();
         *users = reinterpret_cast<XrSpaceUserQV>(f.live.at("XrSpaceUserQV"));
         v.spaceCount = 1;
         v.spaces = spaces;
         v.userCount = 1;
         v.users = users;
       })},
      {"XrSpaceListSaveInfoQV", fill<XrSpaceListSaveInfoQV>([](const Fixture& f, Storage& s, auto& v) {
         auto* spaces = s.make<XrSpace>();
         *spaces = f.anchor;
         v.spaceCount = 1;
         v.spaces = spaces;
         v.location = XR_SPACE_STORAGE_LOCATION_LOCAL_QV;
       })},
      // A user id of its own for every space user: a second one of the same id replaces the first.
      {"XrSpaceUserCreateInfoQV", fill<XrSpaceUserCreateInfoQV>([](const Fixture&, Storage&, auto& v) {
         // The counter is static, so ids run on over all calls in the process: 42 for the first
         // structure filled, 43 for the next. It is not guarded against use from several threads.
         static XrSpaceUserIdQV next = 42;
         v.userId = next++;
       })},
      {"XrFaceExpressionInfoQV", fill<XrFaceExpressionInfoQV>([](const Fixture& f, Storage&, auto& v) { v.time = f.time; })},
      {"XrFaceExpressionWeightsQV", fill<XrFaceExpressionWeightsQV>([](const Fixture&, Storage& s, auto& v) {
         // Weights and confidences are two arrays with a count each; both counts match the room
         // made for them.
         v.weightCount = XR_FACE_EXPRESSION_COUNT_QV;
         v.weights = s.make<float>(XR_FACE_EXPRESSION_COUNT_QV);
         v.confidenceCount = XR_FACE_CONFIDENCE_COUNT_QV;
         v.confidences = s.make<float>(XR_FACE_CONFIDENCE_COUNT_QV);
       })},
      {"XrFaceExpressionInfo2QV", fill<XrFaceExpressionInfo2QV>([](const Fixture& f, Storage&, auto& v) { v.time = f.time; })},
      {"XrFaceExpressionWeights2QV", fill<XrFaceExpressionWeights2QV>([](const Fixture&, Storage& s, auto& v) {
         // This structure has its own number of expressions, while the number of confidences is
         // the same as in the first version.
         v.weightCount = XR_FACE_EXPRESSION2_COUNT_QV;
         v.weights = s.make<float>(XR_FACE_EXPRESSION2_COUNT_QV);
         v.confidenceCount = XR_FACE_CONFIDENCE_COUNT_QV;
         v.confidences = s.make<float>(XR_FACE_CONFIDENCE_COUNT_QV);
       })},
      {"XrVirtualKeyboardSpaceCreateInfoVEXA",
       fill<XrVirtualKeyboardSpaceCreateInfoVEXA>([](const Fixture& f, Storage&, auto& v) {
         v.locationType = XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_CUSTOM_VEXA;
         v.space = f.local;
         v.poseInSpace = kIdentity;
       })},
      {"XrVirtualKeyboardLocationInfoVEXA", fill<XrVirtualKeyboardLocationInfoVEXA>([](const Fixture& f, Storage&, auto& v) {
         v.locationType = XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_CUSTOM_VEXA;
         v.space = f.local;
         v.poseInSpace = kIdentity;
         v.scale = 1.0f;
       })},
      {"XrVirtualKeyboardInputInfoVEXA", fill<XrVirtualKeyboardInputInfoVEXA>([](const Fixture& f, Storage&, auto& v) {
         v.inputSource = XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_RAY_LEFT_VEXA;
         v.inputSpace = f.local;
         v.inputPoseInSpace = kIdentity;
       })},
      {"XrVirtualKeyboardTextContextChangeInfoVEXA",
       fill<XrVirtualKeyboardTextContextChangeInfoVEXA>([](const Fixture&, Storage&, auto& v) { v.textContext = "abc"; })},
      {"XrPosef", fill<XrPosef>([](const Fixture&, Storage&, auto& v) { v = kIdentity; })},
      {"XrPassthroughColorLutCreateInfoVEXA",
       fill<XrPassthroughColorLutCreateInfoVEXA>([](const Fixture&, Storage& s, auto& v) {
         constexpr std::uint32_t kResolution = 2;
         // A cube of 2 x 2 x 2 entries with three one-byte channels: 8 * 3 = 24 bytes. bufferSize
         // has to agree with resolution and channels.
         constexpr std::uint32_t kSize = kResolution * kResolution * kResolution * 3;
         v.channels = XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGB_VEXA;
         v.resolution = kResolution;
         v.data.bufferSize = kSize;
         v.data.buffer = s.make<std::uint8_t>(kSize);
       })},
      {"XrPassthroughColorLutUpdateInfoVEXA",
       fill<XrPassthroughColorLutUpdateInfoVEXA>([](const Fixture&, Storage& s, auto& v) {
         // The same 24 bytes as in the create info above. An update carries no resolution or
         // channels, so its size has to fit the table that was created.
         constexpr std::uint32_t kSize = 2 * 2 * 2 * 3;
         v.data.bufferSize = kSize;
         v.data.buffer = s.make<std::uint8_t>(kSize);
       })},
      {"XrBodyTrackingCalibrationInfoVEXA",
       fill<XrBodyTrackingCalibrationInfoVEXA>([](const Fixture&, Storage&, auto& v) { v.bodyHeight = 1.7f; })},
      {"XrEnvironmentDepthImageAcquireInfoVEXA",
       fill<XrEnvironmentDepthImageAcquireInfoVEXA>([](const Fixture& f, Storage&, auto& v) {
         v.space = f.local;
         v.displayTime = f.time;
       })},
      {"XrEnvironmentDepthImageVEXA", fill<XrEnvironmentDepthImageVEXA>([](const Fixture&, Storage&, auto& v) {
         // baseline sets the type of the outer structure alone; the views nested in it need theirs
         // set here.
         for (auto& view : v.views) {
           view.type = XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA;
         }
       })},
      {"XrColocationAdvertisementStartInfoVEXA",
       fill<XrColocationAdvertisementStartInfoVEXA>([](const Fixture&, Storage& s, auto& v) {
         // Four bytes of payload, with bufferSize equal to the room made.
         v.bufferSize = 4;
         v.buffer = s.make<std::uint8_t>(4);
       })},
      {"XrShareSpacesInfoVEXA", fill<XrShareSpacesInfoVEXA>([](const Fixture& f, Storage& s, auto& v) {
         auto* spaces = s.make<XrSpace>();
         *spaces = f.anchor;
         auto* groups = s.make<XrUuid>();
         // One byte other than zero keeps the group's id from being the all-zero UUID.
         groups->data[0] = 7;
         auto* recipient = s.make<XrShareSpacesRecipientGroupsVEXA>();
         // The recipient is reached through a base header pointer, so its type is what tells the
         // runtime which structure it is.
         recipient->type = XR_TYPE_SHARE_SPACES_RECIPIENT_GROUPS_VEXA;
         recipient->groupCount = 1;
         recipient->groups = groups;
         v.spaceCount = 1;
         v.spaces = spaces;
         v.recipientInfo = reinterpret_cast<const XrShareSpacesRecipientBaseHeaderVEXA*>(recipient);
       })},
      {"XrSpacesSaveInfoVEXA", fill<XrSpacesSaveInfoVEXA>([](const Fixture& f, Storage& s, auto& v) {
         auto* spaces = s.make<XrSpace>();
         *spaces = f.anchor;
         v.spaceCount = 1;
         v.spaces = spaces;
       })},
      {"XrSpacesEraseInfoVEXA", fill<XrSpacesEraseInfoVEXA>([](const Fixture& f, Storage& s, auto& v) {
         auto* spaces = s.make<XrSpace>();
         *spaces = f.anchor;
         v.spaceCount = 1;
         v.spaces = spaces;
       })},
      {"XrDynamicObjectTrackedClassesSetInfoVEXA",
       fill<XrDynamicObjectTrackedClassesSetInfoVEXA>([](const Fixture&, Storage& s, auto& v) {
         // One class, with the count below matching this single element.
         auto* classes = s.make<XrDynamicObjectClassVEXA>();
         *classes = XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA;
         v.trackedClassCount = 1;
         v.trackedClasses = classes;
       })},
  };
  return fills;
}

// What a command's valid call needs beyond its arguments' types.
using CommandFill = std::function<void(const Fixture&, Call&)>;

// A scene space that has the component, or f.local when the fixture found none. The fallback is a
// space handle without that component, so the command may then answer with an error.
XrSpace sceneSpace(const Fixture& f, const char* component) {
  auto it = f.sceneSpaces.find(component);
  return it == f.sceneSpaces.end() ? f.local : it->second;
}

// Keyed by command. baseline runs the fill after the arguments have their defaults by type, so
// what is set here replaces them. Parameters are named as the headers name them.
const std::map<std::string, CommandFill>& commandFills() {
  static const std::map<std::string, CommandFill> fills = {
      {"xrSubmitDebugUtilsMessageEXT",
       [](const Fixture&, Call& c) {
         // Flags default to 0 in numberOf, and an empty severity or type mask is not valid for
         // this command.
         c.set("messageSeverity", XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT);
         c.set("messageTypes", XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT);
       }},
      // The left hand's current interaction profile is the Palmo controller's (the set-up binds it).
      {"xrSetInputDeviceActiveEXT",
       [](const Fixture& f, Call& c) {
         // Paths are atoms that belong to an instance, so they are looked up through the fixture
         // for the call and not stored in the map.
         c.set("interactionProfile", f.path(kPalmoProfile));
         c.set("topLevelPath", f.path("/user/hand/left"));
         c.set("isActive", XR_TRUE);
       }},
      {"xrSetInputDeviceStateBoolEXT",
       [](const Fixture& f, Call& c) {
         // The state is not set here: numberOf gives an XrBool32 the value XR_TRUE.
         c.set("topLevelPath", f.path("/user/hand/left"));
         c.set("inputSourcePath", f.path("/user/hand/left/input/x/click"));
       }},
      {"xrSetInputDeviceStateFloatEXT",
       [](const Fixture& f, Call& c) {
         // The state keeps the 0.0 that baseline gives a float.
         c.set("topLevelPath", f.path("/user/hand/left"));
         c.set("inputSourcePath", f.path("/user/hand/left/input/trigger/value"));
       }},
      {"xrSetInputDeviceStateVector2fEXT",
       [](const Fixture& f, Call& c) {
         // The vector is a structure by value, so it stays the zeroed memory baseline made: the
         // centre position.
         c.set("topLevelPath", f.path("/user/hand/left"));
         c.set("inputSourcePath", f.path("/user/hand/left/input/thumbstick"));
       }},
      {"xrSetInputDeviceLocationEXT",
       [](const Fixture& f, Call& c) {
         // The pose comes from the XrPosef entry of structFills, which makes it the identity.
         c.set("topLevelPath", f.path("/user/hand/left"));
         c.set("inputSourcePath", f.path("/user/hand/left/input/grip/pose"));
       }},
      {"xrRequestDisplayRefreshRateQV", [](const Fixture& f, Call& c) { c.at("displayRefreshRate").real = f.refreshRate; }},
      {"xrGetSpaceUuidQV", [](const Fixture& f, Call& c) { c.setPointer("space", f.anchor); }},
      {"xrEnumerateSpaceSupportedComponentsQV", [](const Fixture& f, Call& c) { c.setPointer("space", f.anchor); }},
      {"xrSetSpaceComponentStatusQV", [](const Fixture& f, Call& c) { c.setPointer("space", f.anchor); }},
      {"xrGetSpaceComponentStatusQV",
       [](const Fixture& f, Call& c) {
         // Replaces the default, the XrSpace in f.live, with the fixture's anchor.
         c.setPointer("space", f.anchor);
         c.set("componentType", XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
       }},
      {"xrTriangleMeshEndUpdateQV",
       [](const Fixture&, Call& c) {
         // The counts match the one-triangle mesh of XrTriangleMeshCreateInfoQV above.
         c.set("vertexCount", 3);
         c.set("triangleCount", 1);
       }},
      {"xrGetRenderModelPropertiesQV", [](const Fixture& f, Call& c) { c.set("path", f.path("/model_vexa/keyboard/virtual")); }},
      {"xrRetrieveSpaceQueryResultsQV", [](const Fixture& f, Call& c) { c.set("requestId", f.queryRequest); }},
      {"xrRetrieveSpaceDiscoveryResultsVEXA", [](const Fixture& f, Call& c) { c.set("requestId", f.discoveryRequest); }},
      {"xrGetSpaceBoundingBox2DQV", [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "Bounded2D")); }},
      {"xrGetSpaceBoundingBox3DQV", [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "Bounded3D")); }},
      {"xrGetSpaceSemanticLabelsQV",
       [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "SemanticLabels")); }},
      {"xrGetSpaceBoundary2DQV", [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "Boundary2D")); }},
      {"xrGetSpaceRoomLayoutQV", [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "RoomLayout")); }},
      {"xrGetSpaceContainerQV", [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "SpaceContainer")); }},
      {"xrGetSpaceTriangleMeshVEXA", [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "TriangleMesh")); }},
      {"xrGetSpaceDynamicObjectDataVEXA",
       [](const Fixture& f, Call& c) { c.setPointer("space", sceneSpace(f, "DynamicObject")); }},
      {"xrRequestBodyTrackingFidelityVEXA", [](const Fixture&, Call& c) { c.set("fidelity", XR_BODY_TRACKING_FIDELITY_LOW_VEXA); }},
      {"xrGetVirtualKeyboardTextureDataVEXA", [](const Fixture&, Call& c) { c.set("textureId", 1); }},
  };
  return fills;
}

// Outputs a valid call leaves as they were by the runtime's design, and why.
const std::map<std::string, std::map<std::string, const char*>>& leftUnwrittenOutputs() {
  // The inner keys have to be spelled as unwrittenOutputs and capacitiesOf build their names,
  // parameter->member, or leftUnwritten will not find them. An entry for a count also keeps
  // sizeArrays from sizing its array.
  static const std::map<std::string, std::map<std::string, const char*>> left = {
      {"xrLocateBodyJointsQV", {{"locations->time", "the joints' time is not written: the recording carries none"}}},
      {"xrGetFaceExpressionWeightsQV",
       {{"expressionWeights->time", "the weights' time is not written: the recording carries none"}}},
      {"xrGetFaceExpressionWeights2QV",
       {{"expressionWeights->time", "the weights' time is not written: the recording carries none"}}},
      {"xrGetVirtualKeyboardTextureDataVEXA",
       {{"textureData->bufferCountOutput", "the keyboard has no texture to tell of: nothing is written"},
        {"textureData->textureWidth", "the keyboard has no texture to tell of: nothing is written"},
        {"textureData->textureHeight", "the keyboard has no texture to tell of: nothing is written"}}},
  };
  return left;
}

// Parameters the command reads and writes: they keep the value their fill
// gives instead of kUnwrittenByte, and are not looked at afterwards.
const std::set<std::string> kInOut = {"xrSendVirtualKeyboardInputVEXA interactorRootPose"};

// Fills the outputs of the call with its marker: handles made, values and
// structures written through plain pointers, and the members a typed output
// structure's command writes. The arrays of the two-call idiom are marked
// when they are made (sizeArrays).
void markOutputs(Call& call) {
  for (std::size_t i = 0; i < call.signature->params.size(); ++i) {
    const ParamSignature& p = call.signature->params[i];
    // For a handle or a number this is no address, but the kinds tested below keep it from being
    // written to.
    auto* memory = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(call.args[i].bits));
    if (memory == nullptr || p.twoCall == TwoCall::Array ||
        kInOut.count(std::string(call.signature->name) + " " + std::string(p.name)) != 0) {
      continue;
    }
    if (p.kind == ParamKind::HandleOut || p.kind == ParamKind::PointerOut) {
      // The marker covers what the parameter points to as a whole, p.size bytes.
      std::memset(memory, call.marker, p.size);
    } else if (p.kind == ParamKind::TypedOut) {
      // Just the members the command writes are marked. The type, next and the members the
      // application gives, such as capacities and array pointers, keep the values the fill set.
      for (const WrittenMember& member : p.written) {
        std::memset(memory + member.offset, call.marker, member.size);
      }
    }
  }
}

// True when all bytes still hold the marker. With a marker of 0xAB, say, a 32-bit value of
// 0xABABABAB that the command really wrote would also look unwritten, while 0xABABAB00 would not.
// A size of 0 gives true.
bool unwritten(const unsigned char* bytes, std::size_t size, unsigned char marker) {
  return std::all_of(bytes, bytes + size, [marker](unsigned char b) { return b == marker; });
}

// The most the table allocates for one array: a count above it is no count
// a command of these extensions answers.
constexpr std::size_t kMostArrayBytes = 256u << 20;

// Memory for `count` elements (room for one at least, so that it is never
// null) of an array the command fills: every byte the call's marker, typed
// elements with their type and a null next.
void* markedArray(Call& c, std::size_t elementSize, XrStructureType type, std::uint32_t count) {
  // A count of 0 still makes one element. unwrittenOutputs looks at as many elements as were
  // counted, so it does not look at this spare one.
  const std::size_t elements = std::max<std::uint32_t>(count, 1);
  auto* items = static_cast<unsigned char*>(c.storage.bytes(elementSize * elements));
  // Marks first, then sets the types: the other way round the marker would wipe type and next, and
  // next would be a pointer made of marker bytes.
  std::memset(items, c.marker, elementSize * elements);
  // The type test in the condition leaves the whole array marked when its elements have no type.
  for (std::size_t i = 0; type != XR_TYPE_UNKNOWN && i < elements; ++i) {
    auto* element = reinterpret_cast<XrBaseOutStructure*>(items + i * elementSize);
    element->type = type;
    element->next = nullptr;
  }
  return items;
}

// Asks a two-call command its counts (every capacity 0, every array null),
// then gives each capacity the count it answered and an array of that many
// elements, and marks the outputs again for the call itself. A count the
// runtime leaves unwritten by design keeps its capacity 0. Empty on success,
// else what failed; nothing is sized from a count that was not written.
std::string sizeArrays(Call& c) {
  std::vector<Capacity> capacities = capacitiesOf(c);
  const std::string command(c.signature->name);
  // These counts would still hold the marker after the count call and be reported as a failure
  // below, so they are taken out first.
  std::erase_if(capacities, [&](const Capacity& capacity) {
    return leftUnwritten(command, capacity.countName) != nullptr;
  });
  // Without a capacity to size the command is not called at all here.
  if (capacities.empty()) {
    return "";
  }
  for (Capacity& capacity : capacities) {
    // A fill may have set a capacity and an array already, as the one for joint locations could;
    // both are cleared so that the command answers its count and writes no elements.
    capacity.set(0);
    for (Capacity::Array& array : capacity.arrays) {
      array.set(nullptr);
    }
  }
  // This runs the command for real, so the state it needs has to be entered before. baseline sees
  // to that.
  const XrResult result = c.run();
  // No command answers this value, so the result reads as not yet given until the call itself is
  // made.
  c.result = XR_RESULT_MAX_ENUM;
  if (result != XR_SUCCESS) {
    return "its count call answered " + resultName(result);
  }
  for (Capacity& capacity : capacities) {
    const auto* count = reinterpret_cast<const unsigned char*>(capacity.count);
    // Checked byte by byte before it is used as a number: a marker taken for a count would ask for
    // a huge array.
    if (count == nullptr || unwritten(count, sizeof(std::uint32_t), c.marker)) {
      return capacity.countName + " unwritten by its count call";
    }
    // Copied out now, because markOutputs below overwrites the place the command wrote it to.
    const std::uint32_t counted = *capacity.count;
    for (Capacity::Array& array : capacity.arrays) {
      // Widened before the multiplication, so that a large 32-bit count cannot wrap round. The
      // limit is 268435456 bytes: for elements of 64 bytes a count of 4194304 still passes and
      // 4194305 does not.
      if (static_cast<std::size_t>(counted) * array.elementSize > kMostArrayBytes) {
        return capacity.countName + " " + std::to_string(counted) + ": more than the table allocates";
      }
      array.set(markedArray(c, array.elementSize, array.elementType, counted));
    }
    capacity.set(counted);
    // Kept for unwrittenOutputs, which compares the count of the call itself with it and walks
    // this many elements. A count of 5 thus gives a capacity of 5, an array of 5 and 5 elements to
    // check.
    c.counts[capacity.name] = counted;
  }
  // The count call has written its outputs; without new marks those values would pass for the work
  // of the call that follows. The arrays made above were marked as they were made.
  markOutputs(c);
  return "";
}

// The default of a number of a type.
std::uint64_t numberOf(const Fixture& f, std::string_view type) {
  // Serves enumerations as well as numbers, by the parameter's base type.
  if (type == "XrSystemId") return f.system;
  // XrTime is signed; the cast keeps its bits, and Arg::as turns them back into the signed type.
  if (type == "XrTime") return static_cast<std::uint64_t>(f.time);
  if (type == "VkInstance") return reinterpret_cast<std::uintptr_t>(f.vkInstance);
  if (type == "XrBool32") return XR_TRUE;
  // Counts, capacities, flags and enumerations start from 0. Where that is not valid for a
  // command, commandFills sets the value.
  return 0;
}

}  // namespace

// The reason an output may stay unwritten, or null when the command has to write it. The text is a
// literal in a static map, so the pointer stays valid.
const char* leftUnwritten(const std::string& command, const std::string& output) {
  auto it = leftUnwrittenOutputs().find(command);
  if (it == leftUnwrittenOutputs().end()) {
    return nullptr;
  }
  auto why = it->second.find(output);
  return why == it->second.end() ? nullptr : why->second;
}

// Looks up on the fixture's own instance. Null tells that the runtime gave no function, which
// baseline and destroyHandle test for.
PFN_xrVoidFunction Fixture::proc(const char* name) const {
  PFN_xrVoidFunction function = nullptr;
  getProcAddr(instance, name, &function);
  return function;
}

// The result of the call is not looked at: if it writes nothing the path stays XR_NULL_PATH.
XrPath Fixture::path(const char* text) const {
  XrPath path = XR_NULL_PATH;
  get<PFN_xrStringToPath>("xrStringToPath")(instance, text, &path);
  return path;
}

// Empties the event queue. Events of the given type are copied to kept; the others are lost, and
// so are all of them when kept is null.
void Fixture::drainEvents(std::vector<XrEventDataBuffer>* kept, XrStructureType type) const {
  const auto poll = get<PFN_xrPollEvent>("xrPollEvent");
  XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
  // Ends on an empty queue, which answers XR_EVENT_UNAVAILABLE, and also on an error, as neither
  // is XR_SUCCESS.
  while (poll(instance, &buffer) == XR_SUCCESS) {
    if (kept != nullptr && buffer.type == type) {
      kept->push_back(buffer);
    }
    // The poll has replaced the type with that of the event, and the next poll requires the event
    // buffer type again.
    buffer = {XR_TYPE_EVENT_DATA_BUFFER};
  }
}

std::size_t Call::index(std::string_view param) const {
  for (std::size_t i = 0; i < signature->params.size(); ++i) {
    if (signature->params[i].name == param) {
      return i;
    }
  }
  // A name the signature does not have throws, so a misspelled parameter in a fill cannot change
  // another argument unnoticed.
  throw std::out_of_range("no parameter " + std::string(param) + " in " + std::string(signature->name));
}

// Builds the call in a fixed order: arguments by type, the command's own values, marks on the
// outputs, the state, then the sizes of the arrays. Null means the command has no signature or the
// runtime gives no function for it. A state that cannot be entered or arrays that cannot be sized
// still give a call, with the reason in unready or unsized.
std::unique_ptr<Call> baseline(const Fixture& f, const std::string& command, bool inState, unsigned char marker) {
  const CommandSignature* signature = findSignature(command);
  if (signature == nullptr) {
    return nullptr;
  }
  auto call = std::make_unique<Call>();
  call->signature = signature;
  call->marker = marker;
  call->function = f.proc(command.c_str());
  if (call->function == nullptr) {
    return nullptr;
  }
  // Sized once, before addresses are taken: capacitiesOf hands out pointers to these slots, which
  // a later resize would leave dangling.
  call->args.resize(signature->params.size());
  for (std::size_t i = 0; i < signature->params.size(); ++i) {
    const ParamSignature& p = signature->params[i];
    Arg& arg = call->args[i];
    switch (p.kind) {
      case ParamKind::Handle: {
        auto it = f.live.find(std::string(p.base));
        // A type without a live object gives a null handle. handlesLive below then keeps the
        // command from being called for its counts.
        arg.bits = it == f.live.end() ? 0 : it->second;
        break;
      }
      case ParamKind::Enum:
      case ParamKind::Integer:
        arg.bits = numberOf(f, p.base);
        break;
      case ParamKind::Float:
        arg.real = 0.0;
        break;
      case ParamKind::Value:
      case ParamKind::TypedIn:
      case ParamKind::TypedOut:
      case ParamKind::PointerIn:
      case ParamKind::PointerOut:
      case ParamKind::HandleOut: {
        if (p.twoCall == TwoCall::Array) {
          arg.bits = 0;  // capacity 0: the array may be null
          break;
        }
        // A pointer to something of unknown size still gets one byte, so that the argument is not
        // null.
        void* memory = call->storage.bytes(p.size == 0 ? 1 : p.size);
        // A base header has XR_TYPE_UNKNOWN here; its type is left to the fill that makes the real
        // structure.
        if ((p.kind == ParamKind::TypedIn || p.kind == ParamKind::TypedOut) && p.type != XR_TYPE_UNKNOWN) {
          static_cast<XrBaseOutStructure*>(memory)->type = p.type;
        }
        auto fillIt = structFills().find(std::string(p.base));
        if (fillIt != structFills().end()) {
          // The fill may return other memory than it was given, so the argument is taken from its
          // result and not from the first allocation.
          memory = fillIt->second(f, call->storage, memory);
        }
        arg.bits = reinterpret_cast<std::uintptr_t>(memory);
        break;
      }
    }
  }
  // Runs after the loop, since it replaces defaults the loop has just set.
  auto commandIt = commandFills().find(command);
  if (commandIt != commandFills().end()) {
    commandIt->second(f, *call);
  }
  // Has to follow the fills: a fill that ran later would overwrite the marks, and it may also have
  // changed which memory the argument points to.
  markOutputs(*call);
  call->state = inState ? commandState(command) : nullptr;
  if (call->state != nullptr) {
    // An empty text means the state was entered; otherwise it says why not, and the arrays are not
    // sized.
    call->unready = call->state->enter(f, *call);
  }
  // Without a live object of each handle it takes the command has no valid
  // call to size: only its handle rows are made.
  const bool handlesLive = std::all_of(signature->params.begin(), signature->params.end(), [&](const ParamSignature& p) {
    // Looks at handles passed as arguments; handles inside structures are up to the fills.
    return p.kind != ParamKind::Handle || f.live.count(std::string(p.base)) != 0;
  });
  // With inState false the command is not called for its counts here, and the arrays of two-call
  // parameters stay null.
  if (inState && call->unready.empty() && handlesLive) {
    call->unsized = sizeArrays(*call);
  }
  return call;
}

// To be asked after the call has run. Names the outputs that still hold the marker, and also
// counts and element types that changed in a way they should not have.
std::vector<std::string> unwrittenOutputs(const Call& call) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < call.signature->params.size(); ++i) {
    const ParamSignature& p = call.signature->params[i];
    const auto* memory = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(call.args[i].bits));
    if (memory == nullptr || p.twoCall == TwoCall::Array ||
        kInOut.count(std::string(call.signature->name) + " " + std::string(p.name)) != 0) {
      continue;
    }
    // One changed byte is enough for the output to count as written: this finds what was left
    // alone, not what was written in part.
    if ((p.kind == ParamKind::HandleOut || p.kind == ParamKind::PointerOut) && unwritten(memory, p.size, call.marker)) {
      names.emplace_back(p.name);
    } else if (p.kind == ParamKind::TypedOut) {
      for (const WrittenMember& member : p.written) {
        if (unwritten(memory + member.offset, member.size, call.marker)) {
          // The same spelling as the keys of leftUnwrittenOutputs, so that a caller can ask
          // leftUnwritten about it.
          names.push_back(std::string(p.name) + "->" + std::string(member.name));
        }
      }
    }
  }
  // Every element of every array a capacity sized, with its type kept.
  for (const Capacity& capacity : capacitiesOf(const_cast<Call&>(call))) {
    // No entry means sizeArrays did not size this capacity, so there are no elements of known
    // number to check.
    auto counted = call.counts.find(capacity.name);
    if (counted == call.counts.end()) {
      continue;
    }
    // A count that was written has to equal the one the array was sized from. If 5 were counted
    // and the call then answers 4, the name ends in "4 after 5".
    if (capacity.count != nullptr && !unwritten(reinterpret_cast<const unsigned char*>(capacity.count),
                                                sizeof(std::uint32_t), call.marker) &&
        *capacity.count != counted->second) {
      names.push_back(capacity.countName + " " + std::to_string(*capacity.count) + " after " +
                      std::to_string(counted->second));
    }
    for (const Capacity::Array& array : capacity.arrays) {
      const auto* items = static_cast<const unsigned char*>(array.get());
      // Goes by the count the array was allocated for and not by the one the call wrote last, so
      // it stays inside the memory.
      for (std::uint32_t e = 0; items != nullptr && e < counted->second; ++e) {
        const unsigned char* element = items + e * array.elementSize;
        const std::string at = array.name + "[" + std::to_string(e) + "]";
        if (array.elementType != XR_TYPE_UNKNOWN &&
            reinterpret_cast<const XrBaseOutStructure*>(element)->type != array.elementType) {
          names.push_back(at + ".type changed");
        }
        // Without a list of members the element is checked as one block.
        if (array.written == nullptr || array.written->empty()) {
          if (unwritten(element, array.elementSize, call.marker)) {
            names.push_back(at);
          }
          continue;
        }
        for (const WrittenMember& member : *array.written) {
          // The member's offset is from the start of the element, and the name takes the form
          // array[2].member.
          if (unwritten(element + member.offset, member.size, call.marker)) {
            names.push_back(at + "." + std::string(member.name));
          }
        }
      }
    }
  }
  return names;
}

// Names the pointer members this call gives a value, as parameter->member. Members that are null
// in the valid call are left out.
std::set<std::string> givenPointers(const Call& call) {
  std::set<std::string> given;
  for (std::size_t i = 0; i < call.signature->params.size(); ++i) {
    const ParamSignature& p = call.signature->params[i];
    // A number or a handle gives no address here either; it is read just for parameters that have
    // pointer members.
    const auto* memory = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(call.args[i].bits));
    for (const PointerMember& member : p.pointerMembers) {
      const void* pointer = nullptr;
      if (memory != nullptr) {
        // Copied out as bytes, because the structure's type is known here just as an offset.
        std::memcpy(&pointer, memory + member.offset, sizeof(pointer));
      }
      if (pointer != nullptr) {
        given.insert(std::string(p.name) + "->" + std::string(member.name));
      }
    }
  }
  return given;
}

// The result refers to the call's own argument slots and structures, so setting a capacity changes
// the call. It must not outlive the call. Capacities come from two places: parameters of a
// two-call triple, and members of structures.
std::vector<Capacity> capacitiesOf(Call& call) {
  std::vector<Capacity> found;
  const auto& params = call.signature->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamSignature& p = params[i];
    // Relies on the count and the array following the capacity directly, at i + 1 and i + 2. With
    // five parameters a capacity at index 2 still fits, as 4 < 5.
    if (p.twoCall == TwoCall::Capacity && i + 2 < params.size()) {
      const ParamSignature& element = params[i + 2];
      // The declared element is just a base header, too small to be the stride. The elements are
      // Vulkan images here, so their size and type are used.
      const bool images = element.base == "XrSwapchainImageBaseHeader";
      Capacity capacity;
      capacity.name = std::string(p.name);
      capacity.countName = std::string(params[i + 1].name);
      // A capacity passed as a parameter is reached through arg; one inside a structure uses
      // member instead.
      capacity.arg = &call.args[i];
      capacity.count = call.pointer<std::uint32_t>(params[i + 1].name);
      // The type is given for typed output elements alone; XR_TYPE_UNKNOWN makes markedArray leave
      // the other elements without one. A size of 0 is raised to 1.
      capacity.arrays.push_back(
          {std::string(element.name), &call.args[i + 2], nullptr,
           images ? sizeof(XrSwapchainImageVulkanKHR) : std::max<std::size_t>(element.size, 1),
           images ? XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR
                  : (element.kind == ParamKind::TypedOut ? element.type : XR_TYPE_UNKNOWN),
           images ? nullptr : &element.written});
      found.push_back(std::move(capacity));
    }
    // Read as an address just when the parameter has capacity members, which structures have.
    auto* structure = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(call.args[i].bits));
    for (const CapacityMember& member : p.capacities) {
      if (structure == nullptr) {
        break;
      }
      Capacity capacity;
      capacity.name = std::string(p.name) + "->" + std::string(member.name);
      capacity.countName = std::string(p.name) + "->" + std::string(member.count);
      // Points into the structure the command gets, at the offsets taken from the headers.
      capacity.member = reinterpret_cast<std::uint32_t*>(structure + member.offset);
      capacity.count = reinterpret_cast<std::uint32_t*>(structure + member.countOffset);
      for (const ArrayMember& array : member.arrays) {
        // The third value is the address of the structure's pointer member, so that setting the
        // array replaces that pointer. The list of written members is referred to in the
        // signature, not copied.
        capacity.arrays.push_back({std::string(p.name) + "->" + std::string(array.name), nullptr,
                                   reinterpret_cast<void**>(structure + array.offset), array.elementSize,
                                   array.elementType, &array.elementWritten});
      }
      found.push_back(std::move(capacity));
    }
  }
  return found;
}

// The handle from the first HandleOut parameter. 0 stands for a command that makes none, for a
// null output pointer, and for an output that still holds the marker.
std::uint64_t createdHandle(const Call& call) {
  for (std::size_t i = 0; i < call.signature->params.size(); ++i) {
    if (call.signature->params[i].kind == ParamKind::HandleOut) {
      const auto* out = reinterpret_cast<const std::uint64_t*>(static_cast<std::uintptr_t>(call.args[i].bits));
      return out == nullptr || unwritten(reinterpret_cast<const unsigned char*>(out), sizeof(*out), call.marker) ? 0
                                                                                                         : *out;
    }
  }
  return 0;
}

XrResult destroyHandle(const Fixture& f, const std::string& type, std::uint64_t handle) {
  // Drops the "Xr" of the type: "XrPassthroughQV" gives "xrDestroyPassthroughQV". The type has to
  // be at least two characters long, or substr throws.
  const std::string command = "xrDestroy" + type.substr(2);
  const CommandSignature* signature = findSignature(command);
  const PFN_xrVoidFunction function = f.proc(command.c_str());
  // One argument is passed below, so a command with another number of parameters is turned down
  // here; its call would read past it.
  if (signature == nullptr || function == nullptr || signature->params.size() != 1) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  Arg arg;
  // Passed on as it is, 0 included, so the answer to a null handle is the runtime's own.
  arg.bits = handle;
  return signature->call(function, &arg);
}

}  // namespace tessaly::wrong_calls
