// Device set-up from settings values: capabilities, kept settings, messages.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using vexa::pentol::rhi::Rhi;
using vexa::pentol::rhi::vulkan::VulkanRhi;
using Extension = VulkanRhi::Extension;

// Both warnings are searched for in the captured output, and the tests check their absence as well
// as their presence. A change of wording in the library has to be repeated here, or the checks for
// absence would pass without testing anything.
const char* const kEmulationWarning =
    "WARNING: timeline semaphore creation failed. using emulation fallback\n";
const char* const kNoTimestampsWarning = "WARNING: Device does not support timestamp queries.\n";

// Gathers the names of the flags that are on, so a mismatch prints capability names instead of a
// row of booleans. A capability without a row here goes unchecked.
std::set<std::string> capabilitiesOf(const Rhi& rhi) {
  const std::pair<const char*, bool> fields[] = {
      {"vertexInputDynamicState", rhi.vertexInputDynamicState},
      {"extendedDynamicState", rhi.extendedDynamicState},
      {"layeredRendering", rhi.layeredRendering},
      {"shaderBufferInt64Atomics", rhi.shaderBufferInt64Atomics},
      {"shaderSharedInt64Atomics", rhi.shaderSharedInt64Atomics},
      {"indexTypeUint8", rhi.indexTypeUint8},
      {"textureCompressionAstcHdr", rhi.textureCompressionAstcHdr},
      {"filterMinmaxSingleComponentFormats", rhi.filterMinmaxSingleComponentFormats},
      {"cooperativeMatrix", rhi.cooperativeMatrix},
      {"dynamicRendering", rhi.dynamicRendering},
      {"externalMemoryFd", rhi.externalMemoryFd},
  };
  std::set<std::string> on;
  for (const auto& [name, value] : fields) {
    if (value) on.insert(name);
  }
  return on;
}

// One row of the settings test: options shape the test device, settings is the JSON text handed to
// the Rhi, and the remaining fields are what must come out of that pair.
struct SettingsCase {
  const char* name;
  DeviceOptions options;
  const char* settings;
  std::set<std::string> capabilities;
  // A null pointer means that the row does not compare the kept settings.
  const char* kept;  // json() after creation
  std::set<Extension> extensions;
  // Expected state of the first queue's time base, which must agree with the emulation warning.
  bool emulated;
  bool timestamps;
};

// Reading a missing key leaves a null entry in the kept settings, so "null" comes back with null
// features and null enabled extensions. A device without timeline semaphores adds
// emulatedTimelineSemaphores under workarounds; where workarounds was the string "x", the value
// true replaces it. A feature counts only as JSON true, so 1 and "true" leave it off, and
// extendedDynamicState also needs extendedDynamicState2. Extension names are matched exactly,
// including case, and may come as a plain array or under "enabled".
const SettingsCase kSettingsCases[] = {
    {"empty settings", {}, "null", {"layeredRendering"},
     R"({"device": {"features": null}, "extensions": {"enabled": null},
         "workarounds": {"emulatedTimelineSemaphores": true}})",
     {}, true, false},
    {"timeline semaphores", {.timelineSemaphore = true},
     R"({"device": {"features": {"timelineSemaphore": true}}})", {"layeredRendering"},
     R"({"device": {"features": {"timelineSemaphore": true}}, "extensions": {"enabled": null}})",
     {}, false, false},
    {"host query reset turns GPU timing on", {.hostQueryReset = true},
     R"({"extensions": {"enabled": ["VK_EXT_host_query_reset"]}})", {"layeredRendering"},
     R"({"device": {"features": null}, "extensions": {"enabled": ["VK_EXT_host_query_reset"]},
         "workarounds": {"emulatedTimelineSemaphores": true}})",
     {Extension::HostQueryReset}, true, true},
    {"every feature", {.timelineSemaphore = true},
     R"({"device": {"features": {"timelineSemaphore": true, "vertexInputDynamicState": true,
         "extendedDynamicState": true, "extendedDynamicState2": true,
         "shaderBufferInt64Atomics": true, "shaderSharedInt64Atomics": true,
         "indexTypeUint8": true, "textureCompressionASTC_HDR": true,
         "filterMinmaxSingleComponentFormats": true, "cooperativeMatrix": true,
         "dynamicRendering": true}}})",
     {"vertexInputDynamicState", "extendedDynamicState", "layeredRendering",
      "shaderBufferInt64Atomics", "shaderSharedInt64Atomics", "indexTypeUint8",
      "textureCompressionAstcHdr", "filterMinmaxSingleComponentFormats", "cooperativeMatrix",
      "dynamicRendering"},
     nullptr, {}, false, false},
    {"extended dynamic state needs both keys", {},
     R"({"device": {"features": {"extendedDynamicState": true}}})", {"layeredRendering"},
     nullptr, {}, true, false},
    {"a feature given as 1 counts as false", {},
     R"({"device": {"features": {"indexTypeUint8": 1, "dynamicRendering": "true",
         "cooperativeMatrix": true}}})",
     {"layeredRendering", "cooperativeMatrix"}, nullptr, {}, true, false},
    {"features that are not an object", {}, R"({"device": {"features": [true]}})",
     {"layeredRendering"}, nullptr, {}, true, false},
    {"wrong types everywhere", {},
     R"({"device": 5, "extensions": {"enabled": "VK_EXT_host_query_reset"}, "workarounds": "x"})",
     {"layeredRendering"},
     R"({"device": 5, "extensions": {"enabled": "VK_EXT_host_query_reset"}, "workarounds": true})",
     {}, true, false},
    {"extensions as a plain array", {.hostQueryReset = true},
     R"({"extensions": ["VK_EXT_host_query_reset"]})", {"layeredRendering"},
     R"({"device": {"features": null}, "extensions": ["VK_EXT_host_query_reset"],
         "workarounds": {"emulatedTimelineSemaphores": true}})",
     {Extension::HostQueryReset}, true, true},
    {"unknown names and non-strings are ignored", {},
     R"({"extensions": {"enabled": ["VK_KHR_not_a_thing", 7, null, {"a": 1},
         "vk_ext_host_query_reset", "VK_QCOM_multiview_per_view_viewports",
         "VK_QCOM_multiview_per_view_render_areas", "VK_EXT_subpass_merge_feedback"]}})",
     {"layeredRendering"}, nullptr,
     {Extension::MultiviewPerViewViewports, Extension::SubpassMergeFeedback}, true, false},
    {"tile properties need the feature", {},
     R"({"extensions": {"enabled": ["VK_QCOM_tile_properties"]}})", {"layeredRendering"},
     nullptr, {}, true, false},
    {"external memory from file descriptors", {.externalMemoryFd = true},
     R"({"extensions": {"enabled": ["VK_KHR_external_memory_fd"]}})",
     {"layeredRendering", "externalMemoryFd"}, nullptr, {}, true, false},
};

// Test listings name a case by its text rather than by its bytes.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

// Each row of kSettingsCases becomes a test of its own, so one failing combination does not hide
// the others.
class DeviceSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(DeviceSettings, CapabilitiesAndKeptSettingsFollowTheSettings) {
  const SettingsCase& c = GetParam();
  // The warnings are printed while the Rhi is being created, so the capture has to begin before
  // makeGpu and end right after it.
  testing::internal::CaptureStdout();
  auto gpu = makeGpu(c.options, nlohmann::json::parse(c.settings));
  const std::string out = testing::internal::GetCapturedStdout();
  // A missing Vulkan device and a refused Rhi are reported apart: the first is a matter of the
  // machine, the second shows the messages of the creation.
  ASSERT_TRUE(gpu->device) << "no Vulkan device";
  ASSERT_TRUE(gpu->rhi) << out;
  VulkanRhi& rhi = *gpu->rhi;

  EXPECT_EQ(capabilitiesOf(rhi), c.capabilities);
  if (c.kept != nullptr) {
    // Both sides are compared as parsed JSON, so whitespace and key order in the table's text
    // don't matter.
    EXPECT_EQ(toJson(rhi.json()), nlohmann::json::parse(c.kept));
  }
  // Extensions outside the row's set are checked too, so one that is switched on without being
  // asked for also fails. The number shown on failure is the enumerator's value.
  for (Extension e : {Extension::MultiviewPerViewViewports, Extension::MultiviewPerViewRenderAreas,
                      Extension::SubpassMergeFeedback, Extension::TileProperties,
                      Extension::MetalSurface, Extension::HostQueryReset}) {
    EXPECT_EQ(rhi.hasExtension(e), c.extensions.count(e) != 0) << static_cast<int>(e);
  }
  EXPECT_EQ(rhi.queues().front()->timeBase().emulated(), c.emulated);
  // The warning must appear exactly when emulation is in use; a silent fallback and a needless
  // warning both fail.
  EXPECT_EQ(out.find(kEmulationWarning) != std::string::npos, c.emulated) << out;
  EXPECT_EQ(rhi.timestamps(), c.timestamps);
  EXPECT_EQ(out.find(kNoTimestampsWarning) != std::string::npos, !c.timestamps) << out;
  // The workarounds key may exist for two reasons: emulation wrote it, or the settings already had
  // it. With timeline semaphores and no such key in the settings it must be absent, so a device
  // that needs no workaround keeps its settings free of it.
  EXPECT_EQ(toJson(rhi.json()).contains("workarounds"), c.emulated ||
                                                           nlohmann::json::parse(c.settings).contains("workarounds"));
}

// Test names can't hold spaces or punctuation, so other characters become underscores: "empty
// settings" turns into "empty_settings". Two rows whose texts differ only in such characters would
// collide, and gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceSettings, testing::ValuesIn(kSettingsCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(DeviceSetUp, AnEntryPointTheLoaderLacksFailsCreation) {
  testing::internal::CaptureStdout();
  // The settings ask for an extension whose entry point can't be resolved here. The test device
  // itself still exists, so the failure belongs to the Rhi alone.
  auto gpu = makeGpu({}, nlohmann::json::parse(R"({"extensions": {"enabled": ["VK_EXT_metal_surface"]}})"));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gpu->device);
  EXPECT_FALSE(gpu->rhi);
  EXPECT_NE(out.find("ERROR: failed to load address for 'vkCreateMetalSurfaceEXT'\n"),
            std::string::npos)
      << out;
}

TEST(DeviceSetUp, NoQueueFamilyIsRefused) {
  auto device = TestDevice::create({});
  ASSERT_TRUE(device);
  testing::internal::CaptureStdout();
  // The fourth argument lists the queue families. With an empty list there is no queue to build,
  // and create must return null instead of an Rhi without queues.
  auto rhi = VulkanRhi::create(device->instance, device->physicalDevice, device->device, {}, {});
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(rhi);
}

TEST(DeviceSetUp, DestructorCallbackRunsOnceAtTheEndOfTeardown) {
  auto gpu = makeGpu({});
  ASSERT_TRUE(gpu->rhi);
  // The callbacks refer to these counters, which go out of scope before gpu does, so the Rhi has
  // to be reset within the test body.
  int first = 0;
  int second = 0;
  gpu->rhi->setDestructorCallback([&first] { ++first; });
  // Setting a second callback replaces the first, which is why the first counter must stay at 0
  // after the reset.
  gpu->rhi->setDestructorCallback([&second] { ++second; });
  gpu->rhi.reset();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(DeviceSetUp, CreationNeedsASharedOwner) {
  auto device = TestDevice::create({});
  ASSERT_TRUE(device);
  testing::internal::CaptureStdout();
  // create returns a unique_ptr, and held like this the object has no shared owner. Creating a
  // buffer needs a shared pointer to the Rhi, so it throws bad_weak_ptr until the Rhi has been
  // moved into a shared_ptr.
  std::unique_ptr<VulkanRhi> unshared =
      VulkanRhi::create(device->instance, device->physicalDevice, device->device,
                        {device->family}, {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unshared);
  vexa::pentol::rhi::Buffer::Usage usage;
  usage.hostAccess = true;
  EXPECT_THROW(unshared->createBuffer(64, usage), std::bad_weak_ptr);
  // Destruction must work without a shared owner too, and has to happen while the underlying
  // device is still alive.
  unshared.reset();
}

// Each device object keeps its own entry points: a second device made with
// other settings neither sees nor disturbs the first one's.
TEST(DeviceSetUp, EntryPointsArePerDevice) {
  testing::internal::CaptureStdout();
  auto named = makeGpu({.debugUtils = true});
  auto plain = makeGpu({.timelineSemaphore = true});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(named->rhi && plain->rhi);
  // Each device has one entry point that the other lacks. A table shared between them would fail
  // at least one of these four checks, whichever device had filled it last.
  EXPECT_NE(named->rhi->vk().vkSetDebugUtilsObjectNameEXT, nullptr);
  EXPECT_EQ(plain->rhi->vk().vkSetDebugUtilsObjectNameEXT, nullptr);
  EXPECT_EQ(named->rhi->vk().vkWaitSemaphoresKHR, nullptr);
  EXPECT_NE(plain->rhi->vk().vkWaitSemaphoresKHR, nullptr);
  EXPECT_EQ(named->rhi->vk().device, named->device->device);
  EXPECT_EQ(plain->rhi->vk().device, plain->device->device);

  // Both keep working, whichever was made last and whichever goes first.
  for (auto* gpu : {named.get(), plain.get()}) {
    vexa::pentol::rhi::Buffer::Usage usage;
    usage.hostAccess = true;
    auto buffer = gpu->rhi->createBuffer(256, usage);
    // The name is set on both devices, although the second has no vkSetDebugUtilsObjectNameEXT;
    // naming must work there without the entry point.
    buffer->setDebugName("per-device");
    gpu->rhi->recordCommands(
        [&](vexa::pentol::rhi::Commands* commands) {
          buffer->fill(commands, 0x01020304u, {0, vexa::pentol::rhi::Buffer::Region::kEnd});
        },
        nullptr, 0);
    // The fill has only been recorded so far. Submitting and waiting has to come before the
    // mapping is read, or the old contents could be seen.
    gpu->rhi->flush()->wait();
    auto mapping = buffer->map({0, vexa::pentol::rhi::Buffer::Region::kEnd});
    ASSERT_TRUE(mapping);
    EXPECT_EQ(*static_cast<std::uint32_t*>(mapping->address), 0x01020304u);
  }
  // With the first device gone, the second must still record and submit, which it could not do
  // through entry points that belonged to the first.
  named.reset();
  plain->rhi->recordCommands([](vexa::pentol::rhi::Commands*) {}, nullptr, 0);
  plain->rhi->flush()->wait();
}

}  // namespace
