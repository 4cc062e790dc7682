// Swapchains and sessions asked for as engines ask for them, through Debian's
// OpenXR loader with the validation layer on (the lavapipe device): our
// client application (tessaly_requests_client) runs one scenario per process
// against the built runtime in batch mode, with a temporary home. What the
// runtime's Vulkan calls made for each request is counted by the client's
// spy; the runtime's log lines are read from its error output.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "usage_rows.h"

namespace {

namespace fs = std::filesystem;

constexpr int kValidation = -1;     // XR_ERROR_VALIDATION_FAILURE
constexpr int kFeature = -8;        // XR_ERROR_FEATURE_UNSUPPORTED
constexpr int kSystem = -18;        // XR_ERROR_SYSTEM_INVALID
constexpr int kFormat = -26;        // XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED
constexpr int kDevice = -38;        // XR_ERROR_GRAPHICS_DEVICE_INVALID

class VulkanRequests : public ::testing::Test {
 protected:
  VulkanRequests() { EXPECT_FALSE(home_.path().empty()); }

  // Runs one scenario; its output lines are in out_, the runtime's in err_.
  void run(const std::vector<std::string>& arguments) {
    const fs::path config = home_.path() / "sim_core_configuration.json";
    std::ofstream(config) << "{\"use_batch_mode\": true, \"log_level\": \"warning\"}\n";
    const tessaly::test::ChildResult child = tessaly::test::runChild(
        REQUESTS_CLIENT_PATH, arguments,
        tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config.string()));
    ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
    ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
    out_.clear();
    std::istringstream input(child.out);
    for (std::string line; std::getline(input, line);) out_.push_back(line);
    all_ = child.out;
    err_ = child.err;
  }

  bool has(const std::string& line) const { return std::find(out_.begin(), out_.end(), line) != out_.end(); }

  // The rest of the first output line that starts with `prefix`, or "".
  std::string fact(const std::string& prefix) const {
    for (const auto& line : out_) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return {};
  }

  // How often the runtime's error output holds `text`.
  std::size_t occurrences(const std::string& text) const {
    std::size_t count = 0;
    for (std::size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + 1)) ++count;
    return count;
  }

  tessaly::test::TempHome home_{"tessaly_requests"};
  std::vector<std::string> out_;
  std::string all_;
  std::string err_;
};

const std::map<std::int64_t, std::string> kFormatNames = {
    {43, "VK_FORMAT_R8G8B8A8_SRGB"},  {50, "VK_FORMAT_B8G8R8A8_SRGB"},     {37, "VK_FORMAT_R8G8B8A8_UNORM"},
    {124, "VK_FORMAT_D16_UNORM"},     {129, "VK_FORMAT_D24_UNORM_S8_UINT"}, {126, "VK_FORMAT_D32_SFLOAT"},
    {130, "VK_FORMAT_D32_SFLOAT_S8_UINT"},
};

std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// Every offered format with every set of usage flags an engine sets: each is
// made, and then serves every use its flags allow (render-pass clears, also
// through a view of the other sRGB/UNORM format under MUTABLE_FORMAT; a
// transfer clear; a compute shader's stores through a storage view; a copy
// out, which finds what the uses wrote; descriptor writes of sampled images)
// and is composited in two frames, without a validation error; or, where the
// device has no image of the format with that usage (storage of sRGB and
// depth formats on lavapipe), or the usage holds the input-attachment bit,
// which no extension the instance enabled defines, it is refused with
// XR_ERROR_FEATURE_UNSUPPORTED and one line, before the runtime made any
// Vulkan object or handle. The formats offered are exactly those accepted.
TEST_F(VulkanRequests, EveryUsageOfEveryOfferedFormatIsMadeForItsUsesOrRefusedBeforeVulkan) {
  run({"usage"});
  ASSERT_EQ(fact("formats: "), "43 50 37 124 129 126 130") << all_;
  std::size_t refusals = 0;
  for (const auto& [format, name] : kFormatNames) {
    const std::string storage = fact("format " + std::to_string(format) + " storage: ");
    ASSERT_FALSE(storage.empty()) << all_;
    const bool depth = format >= 124;
    for (const tessaly::test::UsageRow& row :
         depth ? tessaly::test::depthUsageRows() : tessaly::test::colourUsageRows()) {
      const std::string what = "row " + std::to_string(format) + " " + row.label;
      SCOPED_TRACE(what);
      // The input-attachment bit is defined by an extension the runtime does
      // not offer: the instance does not know it.
      const bool unknownBit = (row.flags & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR) != 0;
      const bool refused = unknownBit || ((row.flags & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0 && storage == "0");
      if (refused) {
        ++refusals;
        EXPECT_TRUE(has(what + ": " + std::to_string(kFeature) + " vulkan 0")) << all_;
        EXPECT_TRUE(has(what + " handle: 0")) << all_;
        if (unknownBit) {
          EXPECT_GE(occurrences("xrCreateSwapchain: usageFlags " + hex(row.flags) + " hold bits the runtime does not know"),
                    1u)
              << err_;
        } else {
          EXPECT_EQ(occurrences("xrCreateSwapchain: usageFlags " + hex(row.flags) +
                                ": the device has no 2D image of format " + name + " with usage "),
                    1u)
              << err_;
        }
        continue;
      }
      const std::string made = fact(what + ": 0 vulkan ");
      EXPECT_FALSE(made.empty() || made == "0") << "made with Vulkan objects\n" << all_;
      EXPECT_TRUE(has(what + " used: 0 validation 0")) << all_;
      if (!depth && (row.flags & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) != 0) {
        // (0.25, 0.5, 0.75, 1) as the format stores it; B8G8R8A8 holds blue first.
        std::vector<int> expected =
            format == 37 ? std::vector<int>{64, 128, 191, 255} : std::vector<int>{137, 188, 225, 255};
        if (format == 50) std::swap(expected[0], expected[2]);
        std::istringstream pixel(fact(what + " pixel: "));
        for (int i = 0; i < 4; ++i) {
          int value = -1;
          pixel >> value;
          EXPECT_NEAR(value, expected[static_cast<std::size_t>(i)], 1) << "component " << i << "\n" << all_;
        }
      }
    }
  }
  // lavapipe stores into R8G8B8A8_UNORM images, not into sRGB ones.
  EXPECT_EQ(fact("format 37 storage: "), "1");
  EXPECT_EQ(fact("format 43 storage: "), "0");
  // One line per refusal, and no other error line.
  EXPECT_EQ(occurrences("[E]"), refusals) << err_;
  EXPECT_TRUE(has("validation errors: 0")) << all_;
  EXPECT_TRUE(has("done")) << all_;
}

// Creates the runtime refuses whatever the device: a format it does not
// offer (one the compositor would sample wrongly, such as an integer format,
// or one it has no image of), protected content, create and usage bits
// OpenXR does not define, and an attachment usage of the other kind than the
// format's, and multisampled storage on a device not made with the feature
// it needs. Each answers its result with one line, no handle and no Vulkan
// call; a static image beside them is made and shown, and so is the
// multisampled storage image on a device made with the feature.
TEST_F(VulkanRequests, CreatesThatCannotBeHonouredAreRefusedWithTheirResultAndOneLine) {
  run({"refused"});
  struct Row {
    std::string label;
    int result;
    std::string line;
  };
  const std::string protectedLine =
      "xrCreateSwapchain: protected content (XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT) is not supported";
  const std::vector<Row> rows = {
      {"format 44", kFormat, "Invalid format 44"},
      {"format 98", kFormat, "Invalid format 98"},
      {"format 97", kFormat, "Invalid format 97"},
      {"format 158", kFormat, "Invalid format 158"},
      {"format 0", kFormat, "Invalid format 0"},
      {"protected content", kFeature, protectedLine},
      {"protected static image", kFeature, ""},  // the line above, counted there
      {"create bit 0x4", kFeature, "xrCreateSwapchain: createFlags 0x4 hold bits the runtime does not know"},
      {"usage bit 0x100", kFeature, "xrCreateSwapchain: usageFlags 0x121 hold bits the runtime does not know"},
      {"usage bit 0x80000000", kFeature,
       "xrCreateSwapchain: usageFlags 0x80000021 hold bits the runtime does not know"},
      {"colour attachment of format 126", kFeature, "xrCreateSwapchain: a depth format (126) cannot be a colour attachment"},
      {"depth attachment of format 43", kFeature,
       "xrCreateSwapchain: a colour format (43) cannot be a depth-stencil attachment"},
      {"multisampled storage", kFeature,
       "xrCreateSwapchain: 4 samples with UNORDERED_ACCESS need shaderStorageImageMultisample, which the device was "
       "not made with through xrCreateVulkanDeviceKHR"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string what = "refused " + row.label;
    EXPECT_TRUE(has(what + ": " + std::to_string(row.result) + " vulkan 0")) << all_;
    EXPECT_TRUE(has(what + " handle: 0")) << all_;
    if (!row.line.empty()) {
      EXPECT_EQ(occurrences(row.line), row.line == protectedLine ? 2u : 1u) << err_;
    }
  }
  EXPECT_FALSE(fact("refused static image: 0 vulkan ").empty()) << all_;
  EXPECT_TRUE(has("refused static image shown: 0")) << all_;
  EXPECT_EQ(occurrences("[E]"), rows.size()) << err_;
  EXPECT_TRUE(has("validation errors: 0")) << all_;
  EXPECT_TRUE(has("done")) << all_;

  // The feature counts whether the device's create info gives it in
  // pEnabledFeatures or in a VkPhysicalDeviceFeatures2 of its chain.
  for (const char* scenario : {"featured", "featured-in-chain"}) {
    SCOPED_TRACE(scenario);
    run({scenario});
    EXPECT_FALSE(fact("multisampled storage with the feature: 0 vulkan ").empty()) << all_;
    EXPECT_TRUE(has("multisampled storage with the feature shown: 0")) << all_;
    EXPECT_EQ(occurrences("[E]"), 0u) << err_;
    EXPECT_TRUE(has("validation errors: 0")) << all_;
    EXPECT_TRUE(has("done")) << all_;
  }
}

// Devices made one after another at the same handle value, as an application
// whose allocator hands freed blocks back gets them. The runtime's record of
// the first (made through xrCreateVulkanDeviceKHR with
// shaderStorageImageMultisample, its session since destroyed) stands for the
// application's own next device on the same instance and physical device,
// which nothing tells from it: its session is made. A device at that handle on
// another Vulkan instance shows the first is gone: its session is made, and
// its multisampled storage swapchain refused with one line before Vulkan
// sees it; so is that of the application's next device on the first
// instance, since the record went. No validation error.
TEST_F(VulkanRequests, ARecordOfADeviceStandsUntilABindingShowsTheDeviceGone) {
  run({"reused"});
  EXPECT_TRUE(has("first device session: 0")) << all_;
  ASSERT_TRUE(has("own device at the first one's handle: 1")) << all_;
  EXPECT_TRUE(has("own device session: 0")) << all_;
  ASSERT_TRUE(has("device of another instance at the first one's handle: 1")) << all_;
  EXPECT_TRUE(has("device of another instance session: 0")) << all_;
  EXPECT_TRUE(has("device of another instance multisampled storage: " + std::to_string(kFeature) + " vulkan 0"))
      << all_;
  EXPECT_TRUE(has("device of another instance multisampled storage handle: 0")) << all_;
  EXPECT_TRUE(has("device of another instance validation: 0")) << all_;
  ASSERT_TRUE(has("own device again at the first one's handle: 1")) << all_;
  EXPECT_TRUE(has("own device again session: 0")) << all_;
  EXPECT_TRUE(has("own device again multisampled storage: " + std::to_string(kFeature) + " vulkan 0")) << all_;
  EXPECT_TRUE(has("own device again multisampled storage handle: 0")) << all_;
  EXPECT_TRUE(has("own device again validation: 0")) << all_;
  EXPECT_EQ(occurrences("xrCreateSwapchain: 4 samples with UNORDERED_ACCESS need shaderStorageImageMultisample"), 2u)
      << err_;
  EXPECT_EQ(occurrences("[E]"), 2u) << err_;
  EXPECT_TRUE(has("validation errors: 0")) << all_;
  EXPECT_TRUE(has("done")) << all_;
}

// Session create infos whose Vulkan binding names a queue the device does not
// have (a device made through xrCreateVulkanDeviceKHR is held to the queues
// it was made with, another device to its physical device's families), or no
// physical device, instance or device, or a physical device its instance does
// not have (the device's record, which names another, is not taken for it),
// or with create flags or a system the instance never gave: each is refused
// with its result before the runtime made any Vulkan call with it (no queue
// fetched, no object made) and leaves no handle; a binding's fault is told in
// one line. A valid session made after them begins and shows a frame, the
// validation layer silent throughout.
TEST_F(VulkanRequests, WrongSessionBindingsAndCreateInfosAreRefusedBeforeAnyVulkanCall) {
  run({"sessions"});
  // "families: N, queues of family F: Q"
  std::istringstream facts(fact("families: "));
  std::uint32_t families = 0, family = 0, queues = 0;
  std::string word;
  facts >> families >> word >> word >> word >> word >> family >> word >> queues;
  ASSERT_GT(families, 0u) << all_;
  ASSERT_GT(queues, 0u) << all_;
  const std::string f = std::to_string(family);
  const std::string made = "xrCreateSession: the Vulkan binding's queue ";
  const std::string notMadeWith = " is not among the queues its device was made with";
  const std::string notOfDevice = " is not a queue of its physical device (" + std::to_string(families) + " families)";
  struct Row {
    std::string label;
    int result;
    std::string line;  // none where the result says it all
  };
  const std::vector<Row> rows = {
      {"queue family 7", kDevice, made + "0 of family 7" + notMadeWith},
      {"queue family beyond the families", kDevice, made + "0 of family " + std::to_string(families) + notMadeWith},
      {"queue index 3", kDevice, made + "3 of family " + f + notMadeWith},
      {"queue index 1 of a device made with one queue", kDevice, made + "1 of family " + f + notMadeWith},
      {"no physical device", kDevice, "xrCreateSession: the Vulkan binding names no physical device"},
      {"another physical device", kDevice,
       "xrCreateSession: the Vulkan binding's physical device 0x5eed is not a physical device of its instance "},
      {"no instance", kDevice, "xrCreateSession: the Vulkan binding names no instance"},
      {"no device", kDevice, ""},
      {"unseen device, queue index beyond its family", kDevice,
       made + std::to_string(queues) + " of family " + f + notOfDevice},
      {"unseen device, queue family beyond the families", kDevice,
       made + "0 of family " + std::to_string(families) + notOfDevice},
      {"create flags 1", kValidation, ""},
      {"system 7", kSystem, ""},
  };
  std::size_t lines = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_TRUE(has("session " + row.label + ": " + std::to_string(row.result) + " vulkan 0 handle 0")) << all_;
    if (!row.line.empty()) {
      ++lines;
      EXPECT_EQ(occurrences(row.line), 1u) << err_;
    }
  }
  EXPECT_EQ(occurrences("[E]"), lines) << err_;
  // The spy sees the runtime's calls: the valid session's make its queue, pool and images.
  EXPECT_TRUE(has("session valid: 0 vulkan used")) << all_;
  EXPECT_TRUE(has("xrBeginSession: 0")) << all_;
  EXPECT_TRUE(has("session valid frame: 0")) << all_;
  EXPECT_TRUE(has("validation errors: 0")) << all_;
  EXPECT_TRUE(has("done")) << all_;
}

}  // namespace
