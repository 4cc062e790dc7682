/*
 * Checks how the stack of API layers is built, filtered and searched. Layers sit in 60 numbered
 * slots, and each holds a table from command name to function and kind. Registering fills that
 * table, setXrApiLayer puts the layer in its slot, and filterActiveLayers decides from the enabled
 * extensions which slots count for an instance. Lookups then go from a higher slot to lower ones,
 * and the tests fix which of them honour the active set. Set-up is observed through the log lines
 * it writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "sim_service_manager.h"

namespace tessaly::test {
namespace {

// These two are never called here. The tests only compare their addresses, to see which
// registration a lookup has found.
void XRAPI_CALL fakeCommand() {}
void XRAPI_CALL otherCommand() {}

// A layer for one slot with whatever commands and requirements a test needs.
class ProbeLayer : public XrApiLayerBase {
 public:
  // Without a list the layer requires nothing and stays active for each set of extensions. With a
  // list, one enabled name out of it is enough.
  ProbeLayer(XrApiStack* stack, XrApiLayerType type, std::vector<std::string> required = {})
      : XrApiLayerBase(stack, type), required_(std::move(required)) {}
  std::vector<std::string> getRequiredExtensions() const override { return required_; }

 private:
  std::vector<std::string> required_;
};

// Gives both probe commands the pointer type used in the function tables, so they can be
// registered and compared directly.
PFN_xrVoidFunction f(void (*function)()) { return reinterpret_cast<PFN_xrVoidFunction>(function); }

TEST(XrApiLayerType, PrintedNames) {
  EXPECT_STREQ(toString(XrApiLayerType::Unspecified), "Unspecified");
  EXPECT_STREQ(toString(XrApiLayerType::EXTDebugUtils), "EXTDebugUtils");
  EXPECT_STREQ(toString(XrApiLayerType::VexaSimulatorHeadPose), "VexaSimulatorHeadPose");
  EXPECT_STREQ(toString(XrApiLayerType::Plugins), "Plugins");
  EXPECT_STREQ(toString(static_cast<XrApiLayerType>(12)), "XrApiLayerType(Unknown)");
  // This value is a real slot that simply has no printed name, unlike 60 and -1 below, which lie
  // outside the slots 0 to 59.
  EXPECT_STREQ(toString(XrApiLayerType::QVSpaceWarp), "XrApiLayerType(Unknown)");
  EXPECT_STREQ(toString(static_cast<XrApiLayerType>(60)), "XrApiLayerType(Unknown)");
  EXPECT_STREQ(toString(static_cast<XrApiLayerType>(-1)), "XrApiLayerType(Unknown)");
}

using LayerStack = ApiTest;

TEST_F(LayerStack, SetUpLogsEverySlotOnce) {
  // Set-up does its work once per stack, so the log is taken from a stack of the test's own.
  auto fresh = std::make_shared<TestStack>();
  ServiceManager::getInstance().setService<XrApiStack>(fresh);
  fresh->setupXrApiLayers();
  const auto lines = logs_.messages();
  // Gives the index of the first line equal to the text, or lines.size() when there is none. That
  // is why the position of the set-up line is checked against the size before it is used.
  auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  const auto setUp = at("Set up XrApiLayers (Product Flavor Public, Version 1.72.0, Batchmode 0)");
  ASSERT_LT(setUp, static_cast<long>(lines.size()));
  EXPECT_LT(at("Interop is activated. All other graphics API will be supported through the Vulkan compositor"), setUp);
  const auto layers = at("Layers:");
  ASSERT_GT(layers, setUp);
  // One line per slot after "Layers:", extension lines under their layer.
  std::vector<std::string> slotLines;
  for (auto i = static_cast<std::size_t>(layers) + 1; i < lines.size(); ++i) {
    // Matches only at the start of the line. Extension lines are indented by six spaces and fall
    // out, so an index in slotLines is also the slot number.
    if (lines[i].rfind("  [", 0) == 0) slotLines.push_back(lines[i]);
  }
  ASSERT_EQ(slotLines.size(), 60u);
  EXPECT_EQ(slotLines[0], "  [+] Unspecified");
  EXPECT_EQ(slotLines[1], "  [+] Core");
  EXPECT_EQ(slotLines[3], "  [+] Time");
  EXPECT_EQ(slotLines[12], "  [-] XrApiLayerType(Unknown)");
  EXPECT_EQ(slotLines[21], "  [+] EXTDebugUtils");
  // Printed name and presence are separate: slot 48 is occupied although its name is unknown,
  // while slot 12 above is empty.
  EXPECT_EQ(slotLines[48], "  [+] XrApiLayerType(Unknown)") << "the space-warp slot has no printed name";
  EXPECT_EQ(slotLines[58], "  [+] Template");
  EXPECT_EQ(slotLines[59], "  [-] Plugins");
  // The Metal path is not offered yet: its slots are listed as absent.
  EXPECT_EQ(slotLines[10], "  [-] RenderingMetal");
  EXPECT_EQ(slotLines[11], "  [-] RenderingMetalOnVulkan");
  EXPECT_EQ(slotLines[18], "  [-] DebugWindowMetal");
  // The extension line must come directly after the line of the layer that offers it.
  EXPECT_EQ(lines[static_cast<std::size_t>(at("  [+] Time")) + 1], "      extension XR_KHR_convert_timespec_time (1)");
  EXPECT_EQ(lines[static_cast<std::size_t>(at("  [+] EXTDebugUtils")) + 1], "      extension XR_EXT_debug_utils (5)");

  logs_.clear();
  fresh->setupXrApiLayers();
  EXPECT_TRUE(logs_.messages().empty()) << "a second set-up changes and logs nothing";
}

TEST_F(LayerStack, BatchModeIsReadAsABoolean) {
  struct Case {
    bool boolean;
    std::string text;
    const char* expected;
  };
  // The third case stores the text "true" in place of a boolean and still expects 0, so text is
  // not converted.
  for (const Case& c : {Case{true, "", "Batchmode 1"}, Case{false, "", "Batchmode 0"}, Case{false, "true", "Batchmode 0"}}) {
    if (c.text.empty()) {
      setBoolSetting("use_batch_mode", c.boolean);
    } else {
      setSetting("use_batch_mode", c.text);
    }
    logs_.clear();
    // Each case needs its own stack, because a second set-up of the same one does nothing. The
    // setting has to be written before set-up reads it.
    auto fresh = std::make_shared<TestStack>();
    fresh->setupXrApiLayers();
    EXPECT_TRUE(logs_.contains(std::string("Set up XrApiLayers (Product Flavor Public, Version 1.72.0, ") + c.expected + ")"))
        << c.text;
  }
}

TEST_F(LayerStack, ActivationFollowsRequiredExtensions) {
  // A layer that needs one of two extensions, in the Vulkan rendering slot.
  auto vulkan = std::make_shared<ProbeLayer>(stack(), XrApiLayerType::RenderingVulkan,
                                             std::vector<std::string>{"XR_KHR_vulkan_enable", "XR_KHR_vulkan_enable2"});
  vulkan->registerXrApiFunction("xrProbe", f(&fakeCommand), 2);
  stack()->setXrApiLayer(vulkan);
  // This layer has no commands and no requirements. It only occupies the slot above the Vulkan
  // one, to give the lookups below a starting point.
  auto metalOnVulkan = std::make_shared<ProbeLayer>(stack(), XrApiLayerType::RenderingMetalOnVulkan);
  stack()->setXrApiLayer(metalOnVulkan);

  // Until a filter has run, all slots count as active, even the empty ones.
  for (std::int32_t slot = 0; slot < kXrApiLayerTypeCount; ++slot) {
    EXPECT_TRUE(stack()->isApiLayerActivated(static_cast<XrApiLayerType>(slot))) << "before any instance: " << slot;
  }
  EXPECT_EQ(stack()->getXrApiFunctionEntry("xrProbe").function, f(&fakeCommand));

  // Neither of the two Vulkan extensions is enabled, so the probe layer drops out while layers
  // without requirements stay.
  stack()->filterActiveLayers({});
  EXPECT_FALSE(stack()->isApiLayerActivated(XrApiLayerType::RenderingVulkan));
  EXPECT_FALSE(stack()->isApiLayerActivated(XrApiLayerType::Plugins)) << "empty slots become inactive";
  EXPECT_TRUE(stack()->isApiLayerActivated(XrApiLayerType::Core));
  EXPECT_TRUE(stack()->isApiLayerActivated(XrApiLayerType::RenderingMetalOnVulkan));
  // The topmost lookup passes over the inactive slot ...
  EXPECT_EQ(stack()->getXrApiFunctionEntry("xrProbe").function, nullptr);
  // ... but the nearest occupied slot below a layer is searched, active or not.
  EXPECT_EQ(stack()->getPrevLayerXrApiFunctionEntry(XrApiLayerType::RenderingMetalOnVulkan, "xrProbe").function,
            f(&fakeCommand));
  // From here the nearest occupied slot is not the Vulkan one, since RenderingMetalOnVulkan lies
  // between. The inactive Vulkan slot is therefore passed over and nothing is found.
  EXPECT_EQ(stack()->getPrevLayerXrApiFunctionEntry(XrApiLayerType::EXTDebugUtils, "xrProbe").function, nullptr);

  logs_.clear();
  // Only the second of the two required names is enabled, and that is enough to bring the layer
  // back.
  stack()->filterActiveLayers({{"XR_KHR_vulkan_enable2", 2}});
  EXPECT_TRUE(stack()->isApiLayerActivated(XrApiLayerType::RenderingVulkan));
  EXPECT_EQ(stack()->getXrApiFunctionEntry("xrProbe").function, f(&fakeCommand));
  const auto lines = logs_.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Activated XrApi Layers for this XrInstance:");
  EXPECT_TRUE(logs_.contains("    ... RenderingVulkan"));
  EXPECT_FALSE(logs_.contains("    ... Plugins"));

  // xrCreateInstance recomputes the set for the new instance.
  instance();
  // The instance was made without a Vulkan extension, so the activation left by the filter call
  // above does not survive it.
  EXPECT_FALSE(stack()->isApiLayerActivated(XrApiLayerType::RenderingVulkan));
}

TEST_F(LayerStack, SlotValuesAreBounded) {
  try {
    // 60 is one past the last slot. The expected message is the one libc++ gives from
    // std::bitset::test, so the check depends on that library.
    stack()->isApiLayerActivated(static_cast<XrApiLayerType>(60));
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "bitset test argument out of range");
  }
  EXPECT_THROW(stack()->getXrApiLayer(static_cast<XrApiLayerType>(60)), std::out_of_range);
  for (const char* name : {"xrCreateInstance", "xrPollEvent", "xrNoSuchCommand"}) {
    // There is nothing below slot 0, so even commands that the stack does serve come back null.
    EXPECT_EQ(stack()->getPrevLayerXrApiFunctionEntry(XrApiLayerType::Unspecified, name).function, nullptr) << name;
  }
}

TEST_F(LayerStack, CombinedLookupRules) {
  // Never handed to setXrApiLayer. The combined lookup still works, because it begins with the
  // layer's own table and uses the slot type only to know where to go on below.
  ProbeLayer layer(stack(), XrApiLayerType::Plugins);
  layer.registerXrApiFunction("xrFake", f(&fakeCommand), 0);
  layer.registerXrApiFunction("xrFake", f(&otherCommand), 2);
  XrApiLayerFunctionEntry entry = layer.getXrApiFunctionEntryCombined("xrFake");
  EXPECT_EQ(entry.function, f(&otherCommand));
  EXPECT_EQ(entry.kind, 2u) << "the second registration replaces the kind too";

  // A null function counts as absent: the lookup continues below.
  layer.registerXrApiFunction("xrPollEvent", nullptr, 2);
  // The highest layer below that serves it is the session-capture layer, which wraps (0).
  EXPECT_EQ(layer.getXrApiFunctionEntryCombined("xrPollEvent").function,
            stack()->getXrApiLayer(XrApiLayerType::EXTSessionCapture)->getOwnXrApiFunctionEntry("xrPollEvent").function);
  // The kind comes from the layer that was found, not from the null registration, which had kind
  // 2.
  EXPECT_EQ(layer.getXrApiFunctionEntryCombined("xrPollEvent").kind, 0u);
  // Kinds are handed back unchanged: the template layer wraps (0), the core implements (2).
  EXPECT_EQ(stack()->getXrApiFunctionEntry("xrEnumerateInstanceExtensionProperties").kind, 0u);
  EXPECT_EQ(layer.getXrApiFunctionEntryCombined("xrLocateSpaces").kind, 0u) << "the fallback layer's stub";

  // A starting layer answers from its own table even when inactive.
  stack()->filterActiveLayers({});
  // The Plugins slot is empty in the stack and so inactive, yet the local layer still finds its
  // own command.
  EXPECT_FALSE(stack()->isApiLayerActivated(XrApiLayerType::Plugins));
  EXPECT_EQ(layer.getXrApiFunctionEntryCombined("xrFake").function, f(&otherCommand));
  // From slot 0 only slot 0's own table is consulted.
  EXPECT_EQ(stack()->getXrApiLayer(XrApiLayerType::Unspecified)->getXrApiFunctionEntryCombined("xrPollEvent").kind, 0u);
  // xrFake is registered only in the local layer, which sits in no slot, so the stack's own layers
  // do not know it.
  EXPECT_EQ(stack()->getXrApiLayer(XrApiLayerType::Unspecified)->getXrApiFunctionEntryCombined("xrFake").function,
            nullptr);
  EXPECT_TRUE(layer.getSupportedExtensions().empty());
  EXPECT_TRUE(XrApiLayerBase(stack(), XrApiLayerType::Plugins).getRequiredExtensions().empty());
}

}  // namespace
}  // namespace tessaly::test
