// The wrong calls the extensions' own chapters name, command by command:
// arrays inside output structures, the Vulkan instance and physical device
// of the graphics-binding extensions, time conversion out of range, paths of
// conformance automation, members of input structures, and the usage bit no
// enabled extension defines.

#include <cstdio>
#include <cstring>
#include <limits>

#include "extension_table.h"

namespace tessaly::wrong_calls {

namespace {

template <class T>
T* in(Call& c, const char* param) {
  return c.pointer<T>(param);
}

void handRows(Fixture& f) {
  std::vector<Row> rows = {
      changedRow(f, "xrLocateHandJointsEXT", "null locations->jointLocations", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrHandJointLocationsEXT>(c, "locations")->jointLocations = nullptr; }),
      changedRow(f, "xrLocateHandJointsEXT", "locations->jointCount 25", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrHandJointLocationsEXT>(c, "locations")->jointCount = 25; }),
      changedRow(f, "xrLocateHandJointsEXT", "chained XrHandJointVelocitiesEXT with null jointVelocities",
                 XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) {
                   auto* velocities = c.storage.make<XrHandJointVelocitiesEXT>();
                   velocities->type = XR_TYPE_HAND_JOINT_VELOCITIES_EXT;
                   velocities->jointCount = XR_HAND_JOINT_COUNT_EXT;
                   in<XrHandJointLocationsEXT>(c, "locations")->next = velocities;
                 }),
      // A refused call changes nothing: the joints are not written before the velocities are refused.
      changedRow(f, "xrLocateHandJointsEXT", "chained XrHandJointVelocitiesEXT with jointCount 25",
                 XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) {
                   auto* velocities = c.storage.make<XrHandJointVelocitiesEXT>();
                   velocities->type = XR_TYPE_HAND_JOINT_VELOCITIES_EXT;
                   velocities->jointCount = 25;
                   velocities->jointVelocities = c.storage.make<XrHandJointVelocityEXT>(25);
                   auto* locations = in<XrHandJointLocationsEXT>(c, "locations");
                   locations->next = velocities;
                   locations->isActive = 7;
                   locations->jointLocations[0].radius = -1.0f;
                 },
                 [](Call& c, XrResult) {
                   const auto* locations = in<XrHandJointLocationsEXT>(c, "locations");
                   expect("a refused joint location leaves the locations as they were",
                          locations->isActive == 7 && locations->jointLocations[0].radius == -1.0f);
                 }),
      changedRow(f, "xrLocateHandJointsEXT", "locateInfo->baseSpace XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrHandJointsLocateInfoEXT>(c, "locateInfo")->baseSpace = XR_NULL_HANDLE; }),
      changedRow(f, "xrLocateHandJointsEXT", "locateInfo->baseSpace a destroyed XrSpace", XR_ERROR_HANDLE_INVALID,
                 [&f](Call& c) {
                   in<XrHandJointsLocateInfoEXT>(c, "locateInfo")->baseSpace =
                       reinterpret_cast<XrSpace>(f.destroyed.at("XrSpace"));
                 }),
      changedRow(f, "xrGetHandMeshQV", "mesh capacities of 100000 with null arrays", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) {
                   auto* mesh = in<XrHandTrackingMeshQV>(c, "mesh");
                   mesh->jointCapacityInput = mesh->vertexCapacityInput = mesh->indexCapacityInput = 100000;
                 }),
  };
  runGroup("XR_EXT_hand_tracking", {rows.begin(), rows.end() - 1});
  runGroup("XR_QV_hand_tracking_mesh", {rows.back()});
}

void bodyAndFaceRows(Fixture& f) {
  runGroup("XR_QV_body_tracking", {
      changedRow(f, "xrLocateBodyJointsQV", "null locations->jointLocations", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrBodyJointLocationsQV>(c, "locations")->jointLocations = nullptr; }),
      changedRow(f, "xrGetBodySkeletonQV", "null skeleton->joints", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrBodySkeletonQV>(c, "skeleton")->joints = nullptr; }),
      changedRow(f, "xrLocateBodyJointsQV", "locateInfo->baseSpace XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrBodyJointsLocateInfoQV>(c, "locateInfo")->baseSpace = XR_NULL_HANDLE; }),
  });
  runGroup("XR_QV_face_tracking", {
      changedRow(f, "xrGetFaceExpressionWeightsQV", "null expressionWeights->weights", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrFaceExpressionWeightsQV>(c, "expressionWeights")->weights = nullptr; }),
      changedRow(f, "xrGetFaceExpressionWeightsQV", "null expressionWeights->confidences", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrFaceExpressionWeightsQV>(c, "expressionWeights")->confidences = nullptr; }),
  });
  runGroup("XR_QV_face_tracking2", {
      changedRow(f, "xrGetFaceExpressionWeights2QV", "null expressionWeights->weights", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrFaceExpressionWeights2QV>(c, "expressionWeights")->weights = nullptr; }),
  });
}

void vulkanRows(Fixture& f) {
  // A physical device of another Vulkan instance than the one the runtime chose from.
  VkInstance otherInstance = VK_NULL_HANDLE;
  VkPhysicalDevice otherDevice = VK_NULL_HANDLE;
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  if (vkCreateInstance(&instanceInfo, nullptr, &otherInstance) == VK_SUCCESS) {
    std::uint32_t count = 1;
    vkEnumeratePhysicalDevices(otherInstance, &count, &otherDevice);
  }
  runGroup("XR_KHR_vulkan_enable", {
      changedRow(f, "xrGetVulkanGraphicsDeviceKHR", "vkInstance VK_NULL_HANDLE", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("vkInstance", 0); }),
  });
  runGroup("XR_KHR_vulkan_enable2", {
      changedRow(f, "xrGetVulkanGraphicsDevice2KHR", "getInfo->vulkanInstance VK_NULL_HANDLE",
                 XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanGraphicsDeviceGetInfoKHR>(c, "getInfo")->vulkanInstance = VK_NULL_HANDLE; }),
      changedRow(f, "xrGetVulkanGraphicsDevice2KHR", "getInfo->systemId of no system", XR_ERROR_SYSTEM_INVALID,
                 [](Call& c) { in<XrVulkanGraphicsDeviceGetInfoKHR>(c, "getInfo")->systemId = 77; }),
      changedRow(f, "xrCreateVulkanDeviceKHR", "createInfo->vulkanPhysicalDevice VK_NULL_HANDLE",
                 XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->vulkanPhysicalDevice = VK_NULL_HANDLE; }),
      changedRow(f, "xrCreateVulkanDeviceKHR", "createInfo->vulkanPhysicalDevice of another Vulkan instance",
                 XR_ERROR_HANDLE_INVALID,
                 [otherDevice](Call& c) {
                   in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->vulkanPhysicalDevice = otherDevice;
                 }),
      changedRow(f, "xrCreateVulkanDeviceKHR", "createInfo->createFlags 1 (none is defined)", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->createFlags = 1; }),
      changedRow(f, "xrCreateVulkanDeviceKHR", "null createInfo->pfnGetInstanceProcAddr", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->pfnGetInstanceProcAddr = nullptr; }),
      changedRow(f, "xrCreateVulkanDeviceKHR", "null createInfo->vulkanCreateInfo", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->vulkanCreateInfo = nullptr; }),
      changedRow(f, "xrCreateVulkanInstanceKHR", "createInfo->createFlags 1 (none is defined)",
                 XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanInstanceCreateInfoKHR>(c, "createInfo")->createFlags = 1; }),
      changedRow(f, "xrCreateVulkanInstanceKHR", "null createInfo->pfnGetInstanceProcAddr", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanInstanceCreateInfoKHR>(c, "createInfo")->pfnGetInstanceProcAddr = nullptr; }),
      changedRow(f, "xrCreateVulkanInstanceKHR", "null createInfo->vulkanCreateInfo", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanInstanceCreateInfoKHR>(c, "createInfo")->vulkanCreateInfo = nullptr; }),
  });
  if (otherInstance != VK_NULL_HANDLE) {
    vkDestroyInstance(otherInstance, nullptr);
  }
}

void timeRows(Fixture& f) {
  auto seconds = [](std::int64_t value) {
    return [value](Call& c) {
      auto* time = in<struct timespec>(c, "timespecTime");
      time->tv_sec = static_cast<time_t>(value);
      time->tv_nsec = 0;
    };
  };
  runGroup("XR_KHR_convert_timespec_time", {
      changedRow(f, "xrConvertTimespecTimeToTimeKHR", "tv_sec -1, before the clock's start", XR_ERROR_TIME_INVALID,
                 seconds(-1)),
      changedRow(f, "xrConvertTimespecTimeToTimeKHR", "tv_sec INT64_MAX/2: no XrTime holds it", XR_ERROR_TIME_INVALID,
                 seconds(std::numeric_limits<std::int64_t>::max() / 2)),
      changedRow(f, "xrConvertTimespecTimeToTimeKHR", "tv_sec 0, before the runtime's time starts",
                 XR_ERROR_TIME_INVALID, seconds(0),
                 nullptr, "a time before the runtime's clock began has no XrTime"),
      changedRow(f, "xrConvertTimeToTimespecTimeKHR", "time 0", XR_ERROR_TIME_INVALID,
                 [](Call& c) { c.set("time", 0); }),
      changedRow(f, "xrConvertTimeToTimespecTimeKHR", "time -5", XR_ERROR_TIME_INVALID,
                 [](Call& c) { c.set("time", static_cast<std::uint64_t>(-5)); }),
  });
}

void automationRows(Fixture& f) {
  auto paths = [](XrPath profile, XrPath topLevel) {
    return [profile, topLevel](Call& c) {
      if (profile != 1) c.set("interactionProfile", profile);
      if (topLevel != 1) c.set("topLevelPath", topLevel);
    };
  };
  runGroup("XR_EXT_conformance_automation", {
      changedRow(f, "xrSetInputDeviceActiveEXT", "interactionProfile XR_NULL_PATH", XR_ERROR_PATH_INVALID,
                 paths(XR_NULL_PATH, 1)),
      changedRow(f, "xrSetInputDeviceActiveEXT", "interactionProfile a path never made", XR_ERROR_PATH_INVALID,
                 paths(kNeverMadePath, 1)),
      changedRow(f, "xrSetInputDeviceActiveEXT", "topLevelPath XR_NULL_PATH", XR_ERROR_PATH_INVALID,
                 paths(1, XR_NULL_PATH)),
      changedRow(f, "xrSetInputDeviceActiveEXT", "topLevelPath a path never made", XR_ERROR_PATH_INVALID,
                 paths(1, kNeverMadePath)),
      changedRow(f, "xrSetInputDeviceStateBoolEXT", "topLevelPath a path never made", XR_ERROR_PATH_INVALID,
                 [](Call& c) { c.set("topLevelPath", kNeverMadePath); }),
  });
}

void keyboardRows(Fixture& f) {
  runGroup("XR_VEXA_virtual_keyboard", {
      changedRow(f, "xrChangeVirtualKeyboardTextContextVEXA", "null changeInfo->textContext", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVirtualKeyboardTextContextChangeInfoVEXA>(c, "changeInfo")->textContext = nullptr; }),
      changedRow(f, "xrSuggestVirtualKeyboardLocationVEXA", "a custom location in locationInfo->space XR_NULL_HANDLE",
                 XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrVirtualKeyboardLocationInfoVEXA>(c, "locationInfo")->space = XR_NULL_HANDLE; }),
      changedRow(f, "xrCreateVirtualKeyboardSpaceVEXA", "createInfo->space XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrVirtualKeyboardSpaceCreateInfoVEXA>(c, "createInfo")->space = XR_NULL_HANDLE; }),
      changedRow(f, "xrSendVirtualKeyboardInputVEXA", "info->inputSpace XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrVirtualKeyboardInputInfoVEXA>(c, "info")->inputSpace = XR_NULL_HANDLE; }),
      // A refused call changes nothing: no keyboard-shown event follows it.
      changedRow(f, "xrSetVirtualKeyboardModelVisibilityVEXA", "modelVisibility of another type: nothing is shown",
                 XR_ERROR_VALIDATION_FAILURE,
                 [&f](Call& c) {
                   f.drainEvents();
                   in<XrVirtualKeyboardModelVisibilitySetInfoVEXA>(c, "modelVisibility")->type =
                       XR_TYPE_SYSTEM_GET_INFO;
                   in<XrVirtualKeyboardModelVisibilitySetInfoVEXA>(c, "modelVisibility")->visible = XR_TRUE;
                 },
                 [&f](Call&, XrResult) {
                   std::vector<XrEventDataBuffer> shown;
                   f.drainEvents(&shown, XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA);
                   expect("a refused visibility change queues no keyboard-shown event", shown.empty());
                 }),
  });
}

// The query's info is a base header in the signature: its action is changed here.
void spatialRows(Fixture& f) {
  auto action = [](std::uint32_t value) {
    return [value](Call& c) {
      const_cast<XrSpaceQueryInfoQV*>(in<XrSpaceQueryInfoQV>(c, "info"))->queryAction =
          static_cast<XrSpaceQueryActionQV>(value);
    };
  };
  runGroup("XR_QV_spatial_entity_query", {
      changedRow(f, "xrQuerySpacesQV", "info->queryAction 0x7fffffff, naming none", XR_ERROR_VALIDATION_FAILURE,
                 action(0x7FFFFFFF)),
      // XR_SPACE_QUERY_ACTION_LOAD_QV (0) is the enumeration's only value.
      changedRow(f, "xrQuerySpacesQV", "info->queryAction 1, inside its range, naming nothing",
                 XR_ERROR_VALIDATION_FAILURE, action(1)),
  });
}

// The input-attachment usage bit is defined by an extension the runtime does
// not offer, so no instance knows it.
void swapchainUsageRows(App& app) {
  runGroup("XR_KHR_swapchain_usage_input_attachment_bit", {
      {"xrCreateSwapchain", "usage XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR, its extension not enabled",
       XR_ERROR_FEATURE_UNSUPPORTED,
       [&app] {
         std::uint32_t count = 0;
         xrEnumerateSwapchainFormats(app.session_, 0, &count, nullptr);
         std::vector<std::int64_t> formats(count);
         xrEnumerateSwapchainFormats(app.session_, count, &count, formats.data());
         XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
         info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_MND;
         info.format = formats.empty() ? 0 : formats.front();
         info.sampleCount = 1;
         info.width = 16;
         info.height = 16;
         info.faceCount = 1;
         info.arraySize = 1;
         info.mipCount = 1;
         XrSwapchain made = XR_NULL_HANDLE;
         const XrResult result = xrCreateSwapchain(app.session_, &info, &made);
         if (made != XR_NULL_HANDLE) {
           xrDestroySwapchain(made);
         }
         return result;
       },
       "refused as the other usage bits no enabled extension defines are"},
  });
}

}  // namespace

void debugUtilsRows(Fixture& f) {
  auto messenger = [](auto change) {
    return [change](Call& c) { change(*in<XrDebugUtilsMessengerCreateInfoEXT>(c, "createInfo")); };
  };
  auto name = [](auto change) {
    return [change](Call& c) { change(*in<XrDebugUtilsObjectNameInfoEXT>(c, "nameInfo")); };
  };
  const std::uint64_t session = f.live.at("XrSession");
  const std::uint64_t goneSession = f.destroyed.at("XrSession");
  const std::uint64_t instance = f.live.at("XrInstance");
  runGroup("XR_EXT_debug_utils", {
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageSeverities 0", XR_ERROR_VALIDATION_FAILURE,
                 messenger([](auto& v) { v.messageSeverities = 0; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageSeverities a bit no severity has",
                 XR_ERROR_VALIDATION_FAILURE, messenger([](auto& v) { v.messageSeverities |= 0x2; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageTypes 0", XR_ERROR_VALIDATION_FAILURE,
                 messenger([](auto& v) { v.messageTypes = 0; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageTypes a bit no type has",
                 XR_ERROR_VALIDATION_FAILURE, messenger([](auto& v) { v.messageTypes |= 0x100; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "null createInfo->userCallback", XR_ERROR_VALIDATION_FAILURE,
                 messenger([](auto& v) { v.userCallback = nullptr; })),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageSeverity 0", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("messageSeverity", 0); }),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageSeverity a bit no severity has",
                 XR_ERROR_VALIDATION_FAILURE, [](Call& c) { c.set("messageSeverity", 0x2); }),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageTypes 0", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("messageTypes", 0); }),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageTypes a bit no type has", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("messageTypes", 0x100); }),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "null callbackData->message", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrDebugUtilsMessengerCallbackDataEXT>(c, "callbackData")->message = nullptr; }),
      changedRow(f, "xrSetDebugUtilsObjectNameEXT", "nameInfo->objectHandle no handle has", XR_ERROR_HANDLE_INVALID,
                 name([](auto& v) { v.objectHandle = kNeverMadeHandle; }),
                 nullptr, "the member is a handle: it is answered as a handle argument is"),
      changedRow(f, "xrSetDebugUtilsObjectNameEXT", "nameInfo->objectHandle a destroyed session",
                 XR_ERROR_HANDLE_INVALID, name([goneSession](auto& v) { v.objectHandle = goneSession; })),
      changedRow(f, "xrSetDebugUtilsObjectNameEXT", "nameInfo->objectHandle an instance named as a session",
                 XR_ERROR_HANDLE_INVALID, name([instance](auto& v) { v.objectHandle = instance; })),
      changedRow(f, "xrSetDebugUtilsObjectNameEXT", "nameInfo->objectType XR_OBJECT_TYPE_UNKNOWN",
                 XR_ERROR_VALIDATION_FAILURE, name([session](auto& v) {
                   v.objectType = XR_OBJECT_TYPE_UNKNOWN;
                   v.objectHandle = session;
                 }),
                 nullptr, "an object of no type cannot be named"),
      {"xrSessionEndDebugUtilsLabelRegionEXT", "no region open", XR_SUCCESS,
       [&f] {
         return f.get<PFN_xrSessionEndDebugUtilsLabelRegionEXT>("xrSessionEndDebugUtilsLabelRegionEXT")(f.session);
       },
       "an end without a begin closes nothing and succeeds"},
  });
}

void namedRows(Fixture& f, App& app) {
  handRows(f);
  bodyAndFaceRows(f);
  vulkanRows(f);
  timeRows(f);
  automationRows(f);
  keyboardRows(f);
  spatialRows(f);
  swapchainUsageRows(app);
  f.drainEvents();
}

}  // namespace tessaly::wrong_calls
