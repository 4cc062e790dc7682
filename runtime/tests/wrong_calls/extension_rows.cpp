// The wrong calls the extensions' own chapters name, command by command:
// counts and chained structures of the tracking commands, the Vulkan
// instance and physical device of the graphics-binding extensions, time
// conversion out of range, paths of conformance automation, members of
// input structures, the values outside the ranges the chapters give
// (refresh rates, colour look-up table resolutions and sizes, mesh counts),
// and the usage bit no enabled extension defines.

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <limits>

#include "extension_table.h"

namespace tessaly::wrong_calls {

namespace {

// T comes from the caller and is not checked against the parameter's real type here, so each use
// has to name the structure that the command's signature takes under that name. The pointer leads
// into the call's own arguments: what a change writes through it is what the command then
// receives.
template <class T>
T* in(Call& c, const char* param) {
  return c.pointer<T>(param);
}

// Two extensions share one vector: the rows of xrLocateHandJointsEXT come first and the single row
// of xrGetHandMeshQV comes last. The split at the end depends on that order.
void handRows(Fixture& f) {
  std::vector<Row> rows = {
      changedRow(f, "xrLocateHandJointsEXT", "locations->jointCount 25", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrHandJointLocationsEXT>(c, "locations")->jointCount = 25; }),
      changedRow(f, "xrLocateHandJointsEXT", "chained XrHandJointVelocitiesEXT with null jointVelocities",
                 XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) {
                   // The structure comes from the call's storage because the command runs after
                   // this lambda has returned; a local variable would leave next dangling. The
                   // count is the right one and jointVelocities is not assigned, so the missing
                   // array is the only thing to refuse.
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
                   // The array has as many elements as the count claims, 25, one fewer than
                   // XR_HAND_JOINT_COUNT_EXT. Count and array agree with each other, so the
                   // refusal can only come from 25 not being the hand's joint count.
                   velocities->jointVelocities = c.storage.make<XrHandJointVelocityEXT>(25);
                   auto* locations = in<XrHandJointLocationsEXT>(c, "locations");
                   locations->next = velocities;
                   // Marks that a real answer would not leave behind: isActive is an XrBool32, so
                   // 0 or 1 would replace the 7, and a joint's radius is not negative. If the
                   // runtime writes either member before it refuses the velocities, the check
                   // after the call sees it.
                   locations->isActive = 7;
                   locations->jointLocations[0].radius = -1.0f;
                 },
                 [](Call& c, XrResult) {
                   // Looked up again by name after the call; it is the same structure the change
                   // marked, so the comparison is with the 7 and the -1 set there.
                   const auto* locations = in<XrHandJointLocationsEXT>(c, "locations");
                   expect("a refused joint location leaves the locations as they were",
                          locations->isActive == 7 && locations->jointLocations[0].radius == -1.0f);
                 }),
      changedRow(f, "xrLocateHandJointsEXT", "locateInfo->baseSpace XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrHandJointsLocateInfoEXT>(c, "locateInfo")->baseSpace = XR_NULL_HANDLE; }),
      changedRow(f, "xrLocateHandJointsEXT", "locateInfo->baseSpace a destroyed XrSpace", XR_ERROR_HANDLE_INVALID,
                 [&f](Call& c) {
                   // The fixture keeps handles as plain integers, hence the cast. Unlike the null
                   // handle of the row before, this value once named a real space, so a runtime
                   // that only compares with XR_NULL_HANDLE does not pass this row.
                   in<XrHandJointsLocateInfoEXT>(c, "locateInfo")->baseSpace =
                       reinterpret_cast<XrSpace>(f.destroyed.at("XrSpace"));
                 }),
      changedRow(f, "xrGetHandMeshQV", "mesh capacities of 100000 with null arrays", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) {
                   auto* mesh = in<XrHandTrackingMeshQV>(c, "mesh");
                   // A capacity of 0 would make this a size query, in which null arrays are
                   // allowed. With a capacity above 0 the arrays are to be written, so null has to
                   // be refused before anything is copied.
                   mesh->jointCapacityInput = mesh->vertexCapacityInput = mesh->indexCapacityInput = 100000;
                   mesh->jointBindPoses = nullptr;
                   mesh->jointRadii = nullptr;
                   mesh->jointParents = nullptr;
                   mesh->vertexPositions = mesh->vertexNormals = nullptr;
                   mesh->vertexUVs = nullptr;
                   mesh->vertexBlendIndices = nullptr;
                   mesh->vertexBlendWeights = nullptr;
                   mesh->indices = nullptr;
                 }),
  };
  // The last row belongs to the mesh extension and the rest to hand tracking. A new hand tracking
  // row goes before the mesh row; appended after it, it would run under XR_QV_hand_tracking_mesh
  // and push the mesh row into the wrong group.
  runGroup("XR_EXT_hand_tracking", {rows.begin(), rows.end() - 1});
  runGroup("XR_QV_hand_tracking_mesh", {rows.back()});
}

void bodyRows(Fixture& f) {
  runGroup("XR_QV_body_tracking", {
      changedRow(f, "xrLocateBodyJointsQV", "locateInfo->baseSpace XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
                 [](Call& c) { in<XrBodyJointsLocateInfoQV>(c, "locateInfo")->baseSpace = XR_NULL_HANDLE; }),
  });
}

void vulkanRows(Fixture& f) {
  // A physical device of another Vulkan instance than the one the runtime chose from.
  VkInstance otherInstance = VK_NULL_HANDLE;
  // Stays VK_NULL_HANDLE if no second instance can be made or it lists no device. The row that
  // uses it then passes a null device, for which XR_ERROR_HANDLE_INVALID is expected as well.
  VkPhysicalDevice otherDevice = VK_NULL_HANDLE;
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  if (vkCreateInstance(&instanceInfo, nullptr, &otherInstance) == VK_SUCCESS) {
    // On input the count is the room in the output, here one handle. Where there are more devices
    // Vulkan writes the first and answers VK_INCOMPLETE, which is enough: any device of this
    // instance is foreign to the runtime's.
    std::uint32_t count = 1;
    vkEnumeratePhysicalDevices(otherInstance, &count, &otherDevice);
  }
  // The older command takes the VkInstance as a direct argument, so it is set by parameter name;
  // the newer commands below carry their Vulkan handles inside info structures.
  runGroup("XR_KHR_vulkan_enable", {
      changedRow(f, "xrGetVulkanGraphicsDeviceKHR", "vkInstance VK_NULL_HANDLE", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("vkInstance", 0); }),
  });
  // The expected results differ by member: a null VkInstance in getInfo is a validation failure,
  // while a null or foreign VkPhysicalDevice in createInfo is an invalid handle. A null
  // pfnGetInstanceProcAddr is a validation failure for both create commands.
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
                   // The handle is captured by value, but the device behind it belongs to
                   // otherInstance, so that instance has to live until this row has run.
                   in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->vulkanPhysicalDevice = otherDevice;
                 }),
      changedRow(f, "xrCreateVulkanDeviceKHR", "null createInfo->pfnGetInstanceProcAddr", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanDeviceCreateInfoKHR>(c, "createInfo")->pfnGetInstanceProcAddr = nullptr; }),
      changedRow(f, "xrCreateVulkanInstanceKHR", "null createInfo->pfnGetInstanceProcAddr", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { in<XrVulkanInstanceCreateInfoKHR>(c, "createInfo")->pfnGetInstanceProcAddr = nullptr; }),
  });
  // Only after both groups have run: physical devices go with their instance, and destroying it
  // earlier would leave the foreign-device row with a dangling handle. The null test covers the
  // case where vkCreateInstance failed.
  if (otherInstance != VK_NULL_HANDLE) {
    vkDestroyInstance(otherInstance, nullptr);
  }
}

void timeRows(Fixture& f) {
  // Makes a change that sets the whole timespec. The nanoseconds are cleared so that the seconds
  // alone decide the result. The value is captured by copy because the returned lambda outlives
  // this call's parameter.
  auto seconds = [](std::int64_t value) {
    return [value](Call& c) {
      auto* time = in<struct timespec>(c, "timespecTime");
      time->tv_sec = static_cast<time_t>(value);
      time->tv_nsec = 0;
    };
  };
  // XrTime counts nanoseconds in a signed 64-bit integer, so it ends near 9223372036 seconds;
  // INT64_MAX/2 is about 4.6e18 seconds, and multiplying that by 1e9 overflows. The runtime
  // therefore has to check the range before it multiplies. In the other direction, -5 is cast to
  // unsigned only to fit the argument slot; its bits are kept and the command reads them as -5
  // again.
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
  // Here 1 means "leave this argument as the valid call has it". XR_NULL_PATH is 0 and is itself
  // one of the values tried, so it could not serve as that mark. For example paths(XR_NULL_PATH,
  // 1) sets interactionProfile to 0 and does not touch topLevelPath. It follows that 1 cannot be
  // passed as a path to try.
  auto paths = [](XrPath profile, XrPath topLevel) {
    return [profile, topLevel](Call& c) {
      if (profile != 1) c.set("interactionProfile", profile);
      if (topLevel != 1) c.set("topLevelPath", topLevel);
    };
  };
  // Each row spoils one path and keeps the other, so the refusal can be put down to a single
  // argument. Null and never-made paths are tried apart because a plain comparison with
  // XR_NULL_PATH finds only the first.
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
  // The first three rows put a null space inside an otherwise unchanged input structure, where the
  // member has to be answered as a handle argument would be. The last one spoils the structure's
  // type and also looks at the event queue afterwards.
  runGroup("XR_VEXA_virtual_keyboard", {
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
                   // Empties the queue first; a keyboard-shown event left over from an earlier
                   // call would otherwise be counted against this one.
                   f.drainEvents();
                   in<XrVirtualKeyboardModelVisibilitySetInfoVEXA>(c, "modelVisibility")->type =
                       XR_TYPE_SYSTEM_GET_INFO;
                   // Asks for the keyboard to be shown, so that a runtime which acted on the
                   // structure in spite of its type would have a reason to queue the event the
                   // check looks for.
                   in<XrVirtualKeyboardModelVisibilitySetInfoVEXA>(c, "modelVisibility")->visible = XR_TRUE;
                 },
                 [&f](Call&, XrResult) {
                   std::vector<XrEventDataBuffer> shown;
                   f.drainEvents(&shown, XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA);
                   expect("a refused visibility change queues no keyboard-shown event", shown.empty());
                 }),
  });
}

// The valid call sets one class; these set two, the first a class and the
// second one that names none, which is refused as the same value in the
// first element is, and sets nothing.
void dynamicObjectRows(Fixture& f) {
  // Makes the change for one value in the second element. The fixture is captured by reference,
  // which holds because the rows run before this function returns.
  auto second = [&f](std::uint32_t value) {
    return [&f, value](Call& c) {
      f.drainEvents();
      // Taken from the call's storage because setInfo keeps only a pointer to the array, and the
      // command reads it after the lambda is done.
      auto* classes = c.storage.make<XrDynamicObjectClassVEXA>(2);
      classes[0] = XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA;
      classes[1] = static_cast<XrDynamicObjectClassVEXA>(value);
      auto* setInfo = in<XrDynamicObjectTrackedClassesSetInfoVEXA>(c, "setInfo");
      // Count and array are replaced together. With the count still at 1, the second element would
      // not be read and the call would be a valid one.
      setInfo->trackedClassCount = 2;
      setInfo->trackedClasses = classes;
    };
  };
  // Shared by all the rows of the group. The change drained the queue just before the call, so a
  // result event found here comes from the refused call.
  auto nothingSet = [&f](Call&, XrResult) {
    std::vector<XrEventDataBuffer> set;
    f.drainEvents(&set, XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_SET_TRACKED_CLASSES_RESULT_VEXA);
    expect("a refused class list queues no classes-set event", set.empty());
  };
  std::vector<Row> rows;
  // The row's title shows the value in decimal: 0x7FFFFFFF appears as 2147483647. Each value gets
  // its own row, so a failure tells which one was let through.
  for (const std::uint32_t value : {0x7FFFFFFFu, 0u, 1000587001u}) {
    rows.push_back(changedRow(f, "xrSetDynamicObjectTrackedClassesVEXA",
                              "setInfo->trackedClasses[1] of 2 " + std::to_string(value) + ", naming none",
                              XR_ERROR_VALIDATION_FAILURE, second(value), nothingSet));
  }
  runGroup("XR_VEXA_dynamic_object_tracker", rows);
}

// The query's info is a base header in the signature: its action is changed here.
void spatialRows(Fixture& f) {
  // The cast carries a number that names no enumerator into the enumeration's type, as a C caller
  // could. The two values complement each other: a missing check lets both through, while one that
  // tests only the range can stop 0x7fffffff and still take 1.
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

// A refresh rate the headset model does not list; 0 asks for its default.
void refreshRateRows(Fixture& f) {
  // The usual two calls: capacity 0 asks for the count, the second call fills the array. If the
  // command is not found or the first call fails, rates stays empty and the expectation below
  // reports it.
  const auto enumerate = f.get<PFN_xrEnumerateDisplayRefreshRatesQV>("xrEnumerateDisplayRefreshRatesQV");
  std::uint32_t count = 0;
  std::vector<float> rates;
  if (enumerate != nullptr && enumerate(f.session, 0, &count, nullptr) == XR_SUCCESS && count > 0) {
    rates.resize(count);
    enumerate(f.session, count, &count, rates.data());
  }
  expect("the headset model lists two refresh rates at least", rates.size() >= 2);
  // The rows need two neighbouring rates to find a value between them, and rates[0] and rates[1]
  // are read below without a further test.
  if (rates.size() < 2) {
    return;
  }
  // Sorted, the first two entries are neighbours, so no listed rate lies between them, and back()
  // is the highest. With 72, 90 and 120 listed, the rows would ask for 81, 121 and -120.
  std::sort(rates.begin(), rates.end());
  auto rate = [](float value) {
    // The argument is a float, so it goes into the argument's real member; the integer set() used
    // for handles and counts is not used here.
    return [value](Call& c) { c.at("displayRefreshRate").real = value; };
  };
  // A rate the runtime wrongly took is asked back to the one the table runs at.
  const auto request = f.get<PFN_xrRequestDisplayRefreshRateQV>("xrRequestDisplayRefreshRateQV");
  // Runs after each row but acts only when the request succeeded. Without it an accepted rate
  // would stay in force for the rows and groups that follow.
  auto back = [&f, request](Call&, XrResult result) {
    if (XR_SUCCEEDED(result)) {
      request(f.session, f.refreshRate);
    }
  };
  char between[64];
  std::snprintf(between, sizeof(between), "%g, between the listed %g and %g", (rates[0] + rates[1]) / 2, rates[0],
                rates[1]);
  char above[64];
  std::snprintf(above, sizeof(above), "%g, above the highest listed", rates.back() + 1);
  char below[64];
  // The negative of a listed rate rather than some arbitrary number: a runtime that lost the sign
  // would take it for a rate it supports.
  std::snprintf(below, sizeof(below), "%g, below 0", -rates.back());
  // NaN has a row of its own because each ordered comparison with it is false: a test written as
  // "below the lowest or above the highest" would let it pass.
  runGroup("XR_QV_display_refresh_rate", {
      changedRow(f, "xrRequestDisplayRefreshRateQV", std::string("displayRefreshRate ") + between,
                 XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV, rate((rates[0] + rates[1]) / 2), back),
      changedRow(f, "xrRequestDisplayRefreshRateQV", std::string("displayRefreshRate ") + above,
                 XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV, rate(rates.back() + 1), back),
      changedRow(f, "xrRequestDisplayRefreshRateQV", std::string("displayRefreshRate ") + below,
                 XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV, rate(-rates.back()), back),
      changedRow(f, "xrRequestDisplayRefreshRateQV", "displayRefreshRate NaN, no rate at all",
                 XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV, rate(std::numeric_limits<float>::quiet_NaN()), back),
  });
}

// A table's resolution is a power of two up to the largest the system
// reports, and its buffer holds exactly its entries.
void colorLutRows(Fixture& f) {
  // Chained into the system properties, so the one xrGetSystemProperties call below fills it in.
  // The limit is read from the runtime instead of being written here, and the rows follow whatever
  // the system reports.
  XrSystemPassthroughColorLutPropertiesVEXA lut{XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA};
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES, &lut};
  f.get<PFN_xrGetSystemProperties>("xrGetSystemProperties")(f.instance, f.system, &properties);
  const std::uint32_t largest = lut.maxColorLutResolution;
  expect("the system reports the largest colour look-up table", largest >= 2, std::to_string(largest));
  auto resolution = [](std::uint32_t value) {
    return [value](Call& c) { in<XrPassthroughColorLutCreateInfoVEXA>(c, "createInfo")->resolution = value; };
  };
  // Doubling the largest keeps it a power of two, so only the limit can refuse it: 64 would give
  // 128. 0 is tried apart from 3 because the common bit test v & (v - 1) gives 0 for it and would
  // take it for a power of two. These rows leave the buffer size alone and still expect a
  // validation failure, so the resolution has to be judged before the size is compared. The size
  // rows take one byte from the valid call's own value and expect the mismatch result.
  runGroup("XR_VEXA_passthrough_color_lut", {
      changedRow(f, "xrCreatePassthroughColorLutVEXA",
                 "createInfo->resolution " + std::to_string(largest * 2) + ", a power of two above the largest " +
                     std::to_string(largest),
                 XR_ERROR_VALIDATION_FAILURE, resolution(largest * 2)),
      changedRow(f, "xrCreatePassthroughColorLutVEXA", "createInfo->resolution 0", XR_ERROR_VALIDATION_FAILURE,
                 resolution(0)),
      changedRow(f, "xrCreatePassthroughColorLutVEXA", "createInfo->resolution 3, not a power of two",
                 XR_ERROR_VALIDATION_FAILURE, resolution(3)),
      changedRow(f, "xrCreatePassthroughColorLutVEXA", "createInfo->data.bufferSize one below the table's",
                 XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA,
                 [](Call& c) { in<XrPassthroughColorLutCreateInfoVEXA>(c, "createInfo")->data.bufferSize -= 1; }),
      changedRow(f, "xrUpdatePassthroughColorLutVEXA", "updateInfo->data.bufferSize one below the table's",
                 XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA,
                 [](Call& c) { in<XrPassthroughColorLutUpdateInfoVEXA>(c, "updateInfo")->data.bufferSize -= 1; }),
  });
}

// An update's counts are not 0 and not above those the mesh was made with
// (3 vertices, 1 triangle).
void meshCountRows(Fixture& f) {
  // Both counts are set each time, so a row states the full pair and only one of the two is out of
  // range: counts(4, 1) goes over the 3 vertices while its 1 triangle is still allowed.
  auto counts = [](std::uint32_t vertices, std::uint32_t triangles) {
    return [vertices, triangles](Call& c) {
      c.set("vertexCount", vertices);
      c.set("triangleCount", triangles);
    };
  };
  runGroup("XR_QV_triangle_mesh", {
      changedRow(f, "xrTriangleMeshEndUpdateQV", "vertexCount 0", XR_ERROR_VALIDATION_FAILURE, counts(0, 1)),
      changedRow(f, "xrTriangleMeshEndUpdateQV", "triangleCount 0", XR_ERROR_VALIDATION_FAILURE, counts(3, 0)),
      changedRow(f, "xrTriangleMeshEndUpdateQV", "vertexCount 4, above the 3 the mesh was made with",
                 XR_ERROR_VALIDATION_FAILURE, counts(4, 1)),
      changedRow(f, "xrTriangleMeshEndUpdateQV", "triangleCount 2, above the 1 the mesh was made with",
                 XR_ERROR_VALIDATION_FAILURE, counts(3, 2)),
  });
}

// The input-attachment usage bit is defined by an extension the runtime does
// not offer, so no instance knows it.
void swapchainUsageRows(App& app) {
  // This row is written out instead of being made with changedRow: it builds its own create info
  // and returns the result of its own call.
  runGroup("XR_KHR_swapchain_usage_input_attachment_bit", {
      {"xrCreateSwapchain", "usage XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR, its extension not enabled",
       XR_ERROR_FEATURE_UNSUPPORTED,
       [&app] {
         std::uint32_t count = 0;
         xrEnumerateSwapchainFormats(app.session_, 0, &count, nullptr);
         std::vector<std::int64_t> formats(count);
         xrEnumerateSwapchainFormats(app.session_, count, &count, formats.data());
         XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
         // The MND name has the same value as the KHR name in the row's title. The colour
         // attachment bit is an ordinary usage, so the input attachment bit is the only one to
         // object to.
         info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_MND;
         // A format the runtime itself lists, so the call is not refused for its format. The
         // fallback 0 only avoids reading the front of an empty list.
         info.format = formats.empty() ? 0 : formats.front();
         info.sampleCount = 1;
         info.width = 16;
         info.height = 16;
         info.faceCount = 1;
         info.arraySize = 1;
         info.mipCount = 1;
         XrSwapchain made = XR_NULL_HANDLE;
         const XrResult result = xrCreateSwapchain(app.session_, &info, &made);
         // Reached with a handle only if the runtime took the usage. The swapchain is then
         // destroyed at once, so that a failing row leaves nothing behind in the session the other
         // rows share.
         if (made != XR_NULL_HANDLE) {
           xrDestroySwapchain(made);
         }
         return result;
       },
       "refused as the other usage bits no enabled extension defines are"},
  });
}

}  // namespace

// Stands outside the unnamed namespace and is not called by namedRows, so its caller has to run it
// separately.
void debugUtilsRows(Fixture& f) {
  // Wraps a change to the create info into a change to the call: it finds the structure and hands
  // it over by reference, so each row states only the member it spoils. The parameter is auto
  // because every lambda has a type of its own.
  auto messenger = [](auto change) {
    return [change](Call& c) { change(*in<XrDebugUtilsMessengerCreateInfoEXT>(c, "createInfo")); };
  };
  auto name = [](auto change) {
    return [change](Call& c) { change(*in<XrDebugUtilsObjectNameInfoEXT>(c, "nameInfo")); };
  };
  // Handles are held as 64-bit integers, the form objectHandle takes, and are copied into the rows
  // that need them.
  const std::uint64_t session = f.live.at("XrSession");
  const std::uint64_t goneSession = f.destroyed.at("XrSession");
  const std::uint64_t instance = f.live.at("XrInstance");
  // For the messenger the unknown bit is added to the valid ones with |=, so a runtime that only
  // tests for some known bit would let it pass; the submit row sends 0x100 alone. The objectHandle
  // rows leave objectType as it is, which is why a live instance handle is refused there: it
  // exists, but not as an object of that type.
  runGroup("XR_EXT_debug_utils", {
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageSeverities 0", XR_ERROR_VALIDATION_FAILURE,
                 messenger([](auto& v) { v.messageSeverities = 0; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageTypes 0", XR_ERROR_VALIDATION_FAILURE,
                 messenger([](auto& v) { v.messageTypes = 0; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "createInfo->messageTypes a bit no type has",
                 XR_ERROR_VALIDATION_FAILURE, messenger([](auto& v) { v.messageTypes |= 0x100; })),
      changedRow(f, "xrCreateDebugUtilsMessengerEXT", "null createInfo->userCallback", XR_ERROR_VALIDATION_FAILURE,
                 messenger([](auto& v) { v.userCallback = nullptr; })),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageSeverity 0", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("messageSeverity", 0); }),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageTypes 0", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("messageTypes", 0); }),
      changedRow(f, "xrSubmitDebugUtilsMessageEXT", "messageTypes a bit no type has", XR_ERROR_VALIDATION_FAILURE,
                 [](Call& c) { c.set("messageTypes", 0x100); }),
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
                   // A live session, so the handle gives no reason to refuse and the unknown type
                   // alone decides. This also keeps the expected validation failure apart from the
                   // invalid handle of the rows above.
                   v.objectHandle = session;
                 }),
                 nullptr, "an object of no type cannot be named"),
      {"xrSessionEndDebugUtilsLabelRegionEXT", "no region open", XR_SUCCESS,
       [&f] {
         // The one row of this group that expects success. It changes no argument and calls the
         // command directly on the fixture's session.
         return f.get<PFN_xrSessionEndDebugUtilsLabelRegionEXT>("xrSessionEndDebugUtilsLabelRegionEXT")(f.session);
       },
       "an end without a begin closes nothing and succeeds"},
  });
}

// Runs the groups one after another on the same fixture; only the swapchain row works on the app
// itself. Because state is shared, rows that could alter it if wrongly accepted put it back, as
// the refresh rate and swapchain rows do, and those that look for events drain the queue first.
void namedRows(Fixture& f, App& app) {
  handRows(f);
  bodyRows(f);
  vulkanRows(f);
  timeRows(f);
  automationRows(f);
  keyboardRows(f);
  spatialRows(f);
  dynamicObjectRows(f);
  refreshRateRows(f);
  colorLutRows(f);
  meshCountRows(f);
  swapchainUsageRows(app);
  // Leaves the queue empty, so events these calls caused are not taken for the result of whatever
  // runs next.
  f.drainEvents();
}

}  // namespace tessaly::wrong_calls
