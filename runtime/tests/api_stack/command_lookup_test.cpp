/*
 * Checks how a command name is turned into a function pointer and which extensions the stack
 * offers for each headset model. The lookup tests send names, instances and output pointers
 * through xrGetInstanceProcAddr and compare the result code and whether the pointer is a hook or
 * the layer's own function. The other tests check the tables behind those answers: command to
 * extension, command to API version and extension to headset models. Small layers defined here add
 * commands and extensions that the tables do not list, to reach the paths for unlisted names.
 * Table sizes are compared exactly, so a new row means a new count here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "sim_command_extensions.h"
#include "sim_command_hooks.h"
#include "input_device/sim_device_extensions.h"

namespace tessaly::test {
namespace {

// Only the addresses of these stubs are used; no test here calls them, so the plain void pointer
// in place of the real structure is enough.
XrResult XRAPI_CALL stubMetalRequirements(XrInstance, XrSystemId, void*) { return XR_SUCCESS; }
XrResult XRAPI_CALL stubOutputImage(XrSwapchain) { return XR_SUCCESS; }

// Stands for the graphics layers that are not built yet: commands without a
// row in the command-to-extension table.
class UnlistedCommandsLayer : public XrApiLayerBase {
 public:
  explicit UnlistedCommandsLayer(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::RenderingMetalOnVulkan) {
    registerXrApiFunction("xrGetMetalGraphicsRequirementsKHR", reinterpret_cast<PFN_xrVoidFunction>(&stubMetalRequirements), 2);
    registerXrApiFunction("xrAcquireOutputSwapchainImage", reinterpret_cast<PFN_xrVoidFunction>(&stubOutputImage), 2);
  }
};

// Null and Unregistered need no instance to be created. The two live kinds differ only in whether
// XR_EXT_debug_utils is enabled, which decides the extension rows.
enum class InstanceKind { Null, Unregistered, Plain, WithDebugUtils };

struct LookupCase {
  const char* label;
  const char* name;
  InstanceKind instance;
  // Passes a null function pointer to the lookup; such a row checks the result code only.
  bool nullOutput;
  XrResult expected;
  bool hooked;  // the pointer is a hook rather than the layer function
};

using CommandLookup = ApiTest;

TEST_F(CommandLookup, EveryResultOfXrGetInstanceProcAddr) {
  stack()->setXrApiLayer(std::make_shared<UnlistedCommandsLayer>(stack()));
  const XrInstance unregistered = reinterpret_cast<XrInstance>(std::uintptr_t{0xdead});
  // One instance at a time: the one a row asks for replaces the other.
  XrInstance live = XR_NULL_HANDLE;
  // Null means that no live instance has been made yet.
  InstanceKind liveKind = InstanceKind::Null;
  auto instanceOf = [&](InstanceKind kind) {
    // Makes a new instance only when the kind changes. Rows with a null or unregistered instance
    // do not come here and leave the live one alone. In the table below the live kinds run Plain,
    // WithDebugUtils, Plain, WithDebugUtils, Plain, so five instances are made.
    if (kind != liveKind) {
      live = kind == InstanceKind::WithDebugUtils ? nextInstance({"XR_EXT_debug_utils"}) : nextInstance();
      liveKind = kind;
    }
    return live;
  };

  // The rows also fix the order of the checks. With a null instance, xrGetVisibilityMaskKHR is
  // unsupported because no layer serves it, while the served xrCreateDebugUtilsMessengerEXT gives
  // an invalid handle. So whether a layer serves the name is settled before the instance is looked
  // at. A served command without a table row skips the extension check, which is why the Metal
  // command succeeds on a plain instance.
  const LookupCase cases[] = {
      {"null output pointer", "xrCreateInstance", InstanceKind::Null, true, XR_ERROR_VALIDATION_FAILURE, false},
      {"core command, null instance", "xrCreateInstance", InstanceKind::Null, false, XR_SUCCESS, true},
      {"core command, unregistered instance", "xrGetSystem", InstanceKind::Unregistered, false, XR_SUCCESS, true},
      {"core command of OpenXR 1.1 on a 1.0 instance", "xrLocateSpaces", InstanceKind::Plain, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"core command of OpenXR 1.1, null instance", "xrLocateSpaces", InstanceKind::Null, false,
       XR_ERROR_HANDLE_INVALID, false},
      {"dynamic object tracker not enabled", "xrCreateDynamicObjectTrackerVEXA", InstanceKind::Plain, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"colocation discovery not enabled", "xrStartColocationAdvertisementVEXA", InstanceKind::Plain, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"no layer serves the name", "xrNoSuchCommand", InstanceKind::Plain, false, XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"letter case matters", "xrcreateinstance", InstanceKind::Null, false, XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"extension command, null instance", "xrCreateDebugUtilsMessengerEXT", InstanceKind::Null, false,
       XR_ERROR_HANDLE_INVALID, false},
      {"extension command, unregistered instance", "xrCreateDebugUtilsMessengerEXT", InstanceKind::Unregistered,
       false, XR_ERROR_HANDLE_INVALID, false},
      {"extension not enabled", "xrCreateDebugUtilsMessengerEXT", InstanceKind::Plain, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"extension enabled", "xrCreateDebugUtilsMessengerEXT", InstanceKind::WithDebugUtils, false, XR_SUCCESS, true},
      {"time extension not enabled", "xrConvertTimeToTimespecTimeKHR", InstanceKind::Plain, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"listed command nobody serves", "xrGetVisibilityMaskKHR", InstanceKind::WithDebugUtils, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"listed command nobody serves, null instance", "xrGetVisibilityMaskKHR", InstanceKind::Null, false,
       XR_ERROR_FUNCTION_UNSUPPORTED, false},
      {"served command without a row, extension not enabled", "xrGetMetalGraphicsRequirementsKHR",
       InstanceKind::Plain, false, XR_SUCCESS, false},
      {"served command without a row or hook", "xrAcquireOutputSwapchainImage", InstanceKind::Null, false, XR_SUCCESS,
       false},
  };
  for (const LookupCase& c : cases) {
    XrInstance instance = XR_NULL_HANDLE;
    switch (c.instance) {
      case InstanceKind::Null: break;
      case InstanceKind::Unregistered: instance = unregistered; break;
      case InstanceKind::Plain:
      case InstanceKind::WithDebugUtils: instance = instanceOf(c.instance); break;
    }
    // Starts as a non-null pointer, so that the check below can see the lookup clear it on
    // failure.
    PFN_xrVoidFunction function = reinterpret_cast<PFN_xrVoidFunction>(&stubOutputImage);
    const XrResult result =
        XrApiStack::sim_xrGetInstanceProcAddr(instance, c.name, c.nullOutput ? nullptr : &function);
    EXPECT_EQ(result, c.expected) << c.label;
    if (c.nullOutput) {
      continue;
    }
    if (XR_FAILED(result)) {
      EXPECT_EQ(function, nullptr) << c.label << ": the output is cleared on failure";
      continue;
    }
    // The stack's own entry is the layer function without a hook. An equal pointer means the
    // command was handed out bare, a different one that a hook stands in front of it.
    const PFN_xrVoidFunction served = stack()->getXrApiFunctionEntry(c.name).function;
    EXPECT_EQ(function != served, c.hooked) << c.label;
  }
  // The unhooked commands are handed out bare, with a warning each time.
  EXPECT_EQ(logs_.count("Command xrGetMetalGraphicsRequirementsKHR is not instrumented"), 1);
  EXPECT_EQ(logs_.count("Command xrAcquireOutputSwapchainImage is not instrumented"), 1);
}

TEST_F(CommandLookup, XrGetInstanceProcAddrThroughTheStackIsTheFallbackInItsHook) {
  PFN_xrVoidFunction function = nullptr;
  ASSERT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(XR_NULL_HANDLE, "xrGetInstanceProcAddr", &function), XR_SUCCESS);
  // The name is looked up in the layers like other commands, so the caller receives a hook and not
  // the static entry point used for the query.
  EXPECT_NE(function, reinterpret_cast<PFN_xrVoidFunction>(&XrApiStack::sim_xrGetInstanceProcAddr));
  EXPECT_EQ(function, xr_utils::commandHooks().at("xrGetInstanceProcAddr"));
  PFN_xrVoidFunction inner = nullptr;
  // The function behind the hook refuses even xrPollEvent, which the static entry point does hand
  // out. Further lookups therefore have to go through the static entry point.
  EXPECT_EQ(reinterpret_cast<PFN_xrGetInstanceProcAddr>(function)(XR_NULL_HANDLE, "xrPollEvent", &inner),
            XR_ERROR_FUNCTION_UNSUPPORTED);
  // The expected line contains the fallback's full signature, which tells which function answered.
  EXPECT_TRUE(logs_.contains("static XrResult tessaly::XrApiLayerUnspecified::impl_xrGetInstanceProcAddr(XrInstance, "
                             "const char *, PFN_xrVoidFunction *)"));
}

TEST(CommandExtensionMap, RowsAndGroups) {
  std::size_t count = 0;
  const CommandExtensionRow* rows = commandExtensionRows(count);
  // The loop below indexes by this count, so a wrong count ends the test first.
  ASSERT_EQ(count, 243u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < count; ++i) {
    // insert reports false for a name already present, so a command listed twice fails with its
    // name.
    EXPECT_TRUE(names.insert(rows[i].command).second) << rows[i].command;
  }
  EXPECT_STREQ(commandExtension("xrCreateHandTrackerEXT"), "XR_EXT_hand_tracking");
  EXPECT_STREQ(commandExtension("xrGetVulkanGraphicsRequirements2KHR"), "XR_KHR_vulkan_enable2");
  EXPECT_STREQ(commandExtension("xrEnableUserCalibrationEventsML"), "XR_ML_user_calibration");
  EXPECT_STREQ(commandExtension("xrShareSpacesVEXA"), "XR_VEXA_spatial_entity_sharing");
  EXPECT_STREQ(commandExtension("xrCreateDynamicObjectTrackerVEXA"), "XR_VEXA_dynamic_object_tracker");
  EXPECT_STREQ(commandExtension("xrEraseSpacesVEXA"), "XR_VEXA_spatial_entity_persistence");
  EXPECT_STREQ(commandExtension("xrRetrieveSpaceDiscoveryResultsVEXA"), "XR_VEXA_spatial_entity_discovery");
  EXPECT_STREQ(commandExtension("xrStopColocationDiscoveryVEXA"), "XR_VEXA_colocation_discovery");
  for (const char* core : {"xrLocateSpaces", "xrCreateInstance", "xrAcquireOutputSwapchainImage",
                           "xrGetMetalGraphicsRequirementsKHR"}) {
    // A null result means only that there is no row. Core commands and extension commands missing
    // from the table give the same answer.
    EXPECT_EQ(commandExtension(core), nullptr) << core;
  }
  // Zero stands for a command without a recorded minimum version. The two near misses, one letter
  // shorter and with a KHR suffix, show that the whole name is compared.
  EXPECT_EQ(commandApiVersion("xrLocateSpaces"), XR_MAKE_VERSION(1, 1, 0));
  EXPECT_EQ(commandApiVersion("xrLocateSpace"), 0u);
  EXPECT_EQ(commandApiVersion("xrLocateSpacesKHR"), 0u);
}

// A layer offering extensions, to see the per-model filter.
class OfferingLayer : public XrApiLayerBase {
 public:
  explicit OfferingLayer(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Plugins) {}
  // Version 9 for XR_EXT_debug_utils differs from the 5 of the stack's own layer, so the result
  // shows whose version was taken. The last name has no row in ExtensionsToDevice, to trigger the
  // report about missing rows.
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override {
    return {{"XR_QV_eye_tracking_social", 1}, {"XR_QV_passthrough", 4}, {"XR_VEXA_headset_id", 2},
            {"XR_EXT_debug_utils", 9}, {"XR_NOT_IN_THE_TABLE", 1}};
  }
};

struct ModelCase {
  const char* setting;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  std::vector<std::string> warnings;
};

TEST_F(CommandLookup, SupportedExtensionsFollowTheHeadsetModel) {
  // An empty setting removes the key, and the warning text shows that the model is then Vexa Lumo
  // 3. The year in "Ombrix Tarnel S (2021)" belongs to the setting but not to the model name in
  // the messages. A name that matches no model becomes Unknown. XR_KHR_convert_timespec_time is
  // not offered by the layer above, so it comes from the stack's own layers.
  const ModelCase cases[] = {
      {"",
       {"XR_QV_passthrough", "XR_VEXA_headset_id", "XR_EXT_debug_utils", "XR_KHR_convert_timespec_time"},
       {"XR_QV_eye_tracking_social", "XR_NOT_IN_THE_TABLE"},
       {"Extension XR_QV_eye_tracking_social is not supported for device type Vexa Lumo 3"}},
      {"Vexa Lumo Pro",
       {"XR_QV_eye_tracking_social", "XR_QV_passthrough", "XR_VEXA_headset_id", "XR_EXT_debug_utils",
        "XR_KHR_convert_timespec_time"},
       {"XR_NOT_IN_THE_TABLE"},
       {}},
      {"Ombrix Tarnel S (2021)",
       {"XR_VEXA_headset_id", "XR_EXT_debug_utils", "XR_KHR_convert_timespec_time"},
       {"XR_QV_eye_tracking_social", "XR_QV_passthrough", "XR_NOT_IN_THE_TABLE"},
       {"Extension XR_QV_eye_tracking_social is not supported for device type Ombrix Tarnel S",
        "Extension XR_QV_passthrough is not supported for device type Ombrix Tarnel S"}},
      {"Some Other Headset",
       {},
       {"XR_VEXA_headset_id", "XR_EXT_debug_utils", "XR_KHR_convert_timespec_time", "XR_QV_passthrough"},
       {"Extension XR_VEXA_headset_id is not supported for device type Unknown",
        "Extension XR_KHR_convert_timespec_time is not supported for device type Unknown"}},
  };
  for (const ModelCase& c : cases) {
    // Written before the stack is built, so the model is already in place whenever the stack reads
    // it.
    setSetting("device_profile", c.setting);
    // The list of extensions is cached per stack, so each model needs a new stack; a reused one
    // would repeat the first model's answer.
    auto fresh = std::make_shared<TestStack>();
    fresh->setupXrApiLayers();
    fresh->setXrApiLayer(std::make_shared<OfferingLayer>(fresh.get()));
    // Setup may log as well; from here on the log holds only what building the list writes.
    logs_.clear();
    const auto& supported = fresh->getSupportedExtensions();
    for (const auto& name : c.present) {
      EXPECT_EQ(supported.count(name), 1u) << c.setting << ": " << name;
    }
    for (const auto& name : c.absent) {
      EXPECT_EQ(supported.count(name), 0u) << c.setting << ": " << name;
    }
    // This row has no names in present, so the loop over them checks nothing and the empty result
    // needs its own check.
    if (std::string(c.setting) == "Some Other Headset") {
      EXPECT_TRUE(supported.empty()) << "the generic model offers nothing";
    }
    for (const auto& warning : c.warnings) {
      EXPECT_TRUE(logs_.contains(warning)) << c.setting << ": " << warning;
    }
    // The highest layer that offers an extension decides its version; the lower one is reported.
    if (supported.count("XR_EXT_debug_utils")) {
      EXPECT_EQ(supported.at("XR_EXT_debug_utils"), 9u);
      EXPECT_TRUE(logs_.contains("EXTDebugUtils has duplicated extension XR_EXT_debug_utils (5)"));
    }
    EXPECT_TRUE(logs_.contains("Make sure to add extension XR_NOT_IN_THE_TABLE to ExtensionsToDevice map"));
    EXPECT_TRUE(logs_.contains("Missing extensions were found, see logs. Force quitting to address."));
    // The missing row is logged as a failure, but the call still returns its list and the test
    // goes on.
    EXPECT_TRUE(logs_.contains("Unexpected Failure: false"));

    logs_.clear();
    // Comparing addresses shows that the same map is returned, not an equal copy.
    EXPECT_EQ(&fresh->getSupportedExtensions(), &supported);
    EXPECT_TRUE(logs_.messages().empty()) << "a second call answers the cache without logging";
  }
}

TEST(ExtensionsToDevice, RowsPerModel) {
  const auto& table = ExtensionsToDevice();
  EXPECT_EQ(table.size(), 56u);
  std::map<std::size_t, int> rowsByListSize;
  for (const auto& [name, models] : table) {
    ++rowsByListSize[models.size()];
    // No row names Unknown, which is why the generic model ends up with no extensions at all.
    EXPECT_EQ(std::count(models.begin(), models.end(), DeviceProfileType::Unknown), 0) << name;
  }
  // 21, 27, 3 and 5 add up to the 56 rows, so no other list length occurs. The five empty lists
  // are extensions that the table knows but allows on no model, which avoids the report about
  // missing rows.
  EXPECT_EQ(rowsByListSize[4], 21);
  EXPECT_EQ(rowsByListSize[3], 27);
  EXPECT_EQ(rowsByListSize[1], 3);
  EXPECT_EQ(rowsByListSize[0], 5);
  EXPECT_EQ(table.at("XR_QV_eye_tracking_social"), std::vector<DeviceProfileType>{DeviceProfileType::VexaLumoPro});
  EXPECT_EQ(table.at("XR_VEXA_dynamic_object_tracker"), std::vector<DeviceProfileType>{DeviceProfileType::VexaLumo3});
  // The added model goes to the end, and comparing vectors makes that order count.
  EXPECT_EQ(append({DeviceProfileType::VexaLumo2}, DeviceProfileType::OmbrixTarnelS),
            (std::vector<DeviceProfileType>{DeviceProfileType::VexaLumo2, DeviceProfileType::OmbrixTarnelS}));
}

}  // namespace
}  // namespace tessaly::test
