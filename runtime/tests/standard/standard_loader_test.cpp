// Rules every OpenXR runtime keeps, through Debian's OpenXR loader: our client
// application (tessaly_standard_client) runs one scenario per process against
// the built runtime in batch mode, with a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

struct ClientCase {
  const char* label;
  std::vector<std::string> arguments;
  std::vector<std::string> expected;   // lines of the client's output
  std::vector<std::string> forbidden;  // lines that must not appear
};

class StandardThroughLoader : public ::testing::Test {
 protected:
  StandardThroughLoader() { EXPECT_FALSE(home_.path().empty()); }

  tessaly::test::ChildResult run(const std::vector<std::string>& arguments) {
    const fs::path config = home_.path() / "sim_core_configuration.json";
    std::ofstream(config) << "{\"use_batch_mode\": true, \"log_level\": \"warning\"}\n";
    return tessaly::test::runChild(STANDARD_CLIENT_PATH, arguments,
                                   tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config.string()));
  }

  void runCases(const std::vector<ClientCase>& cases) {
    for (const ClientCase& c : cases) {
      const auto child = run(c.arguments);
      ASSERT_TRUE(WIFEXITED(child.status)) << c.label << "\n" << child.out << child.err;
      EXPECT_EQ(WEXITSTATUS(child.status), 0) << c.label << "\n" << child.out << child.err;
      const auto out = lines(child.out);
      for (const auto& line : c.expected) {
        EXPECT_NE(std::find(out.begin(), out.end(), line), out.end())
            << c.label << ": missing '" << line << "'\n" << child.out;
      }
      for (const auto& line : c.forbidden) {
        EXPECT_EQ(std::find(out.begin(), out.end(), line), out.end()) << c.label << ": unexpected '" << line << "'";
      }
    }
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) out.push_back(line);
    return out;
  }

  tessaly::test::TempHome home_{"tessaly_standard"};
};

// Values of extensions the instance did not enable keep their names where
// those are the registry's own (as the system's OpenXR headers spell them);
// values whose names the runtime gives its own vendors' suffixes, and values
// newer than those headers, have the generic names unless their extension is
// enabled. Core values keep their names everywhere.
TEST_F(StandardThroughLoader, EnumerantNamesFollowTheEnabledExtensions) {
  const std::vector<std::string> core = {
      "result 0: XR_SUCCESS (0)",
      "result -1: XR_ERROR_VALIDATION_FAILURE (0)",
      "result 2: XR_UNKNOWN_SUCCESS_2 (0)",
      "result -5: XR_UNKNOWN_FAILURE_-5 (0)",
      "result 2147483647: XR_RESULT_MAX_ENUM (0)",
      "structure 0: XR_TYPE_UNKNOWN (0)",
      "structure 1: XR_TYPE_API_LAYER_PROPERTIES (0)",
      "structure 14: XR_UNKNOWN_STRUCTURE_TYPE_14 (0)",
  };
  // No extension enabled.
  const std::vector<std::string> generic = {
      "structure 1000040000: XR_UNKNOWN_STRUCTURE_TYPE_1000040000 (0)",
      "result -1000118000: XR_UNKNOWN_FAILURE_-1000118000 (0)",
      "result -1000101000: XR_UNKNOWN_FAILURE_-1000101000 (0)",
      "structure 1000101000: XR_UNKNOWN_STRUCTURE_TYPE_1000101000 (0)",
      "structure 1000470000: XR_UNKNOWN_STRUCTURE_TYPE_1000470000 (0)",
      "structure 1000471000: XR_UNKNOWN_STRUCTURE_TYPE_1000471000 (0)",
      "structure 1000245000: XR_UNKNOWN_STRUCTURE_TYPE_1000245000 (0)",
  };
  const std::vector<std::string> registry = {
      "structure 1000018000: XR_TYPE_COMPOSITION_LAYER_EQUIRECT_KHR (0)",
      "structure 1000091000: XR_TYPE_COMPOSITION_LAYER_EQUIRECT2_KHR (0)",
      "structure 1000019001: XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT (0)",
      "structure 1000025000: XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR (0)",
      "structure 1000090000: XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR (0)",
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  runCases({
      {"no extension", {"names"}, with(with(core, generic), registry), {}},
      {"image layout enabled",
       {"names", "XR_QV_composition_layer_image_layout"},
       with(core, {"structure 1000040000: XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV (0)",
                   "result -1000118000: XR_UNKNOWN_FAILURE_-1000118000 (0)"}),
       {}},
      {"refresh rate, headset id, user presence and debug utils enabled",
       {"names", "XR_QV_display_refresh_rate", "XR_VEXA_headset_id", "XR_EXT_user_presence", "XR_EXT_debug_utils"},
       with(core, {"result -1000101000: XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV (0)",
                   "structure 1000245000: XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA (0)",
                   "structure 1000470000: XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT (0)",
                   "structure 1000101000: XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV (0)",
                   "structure 1000471000: XR_UNKNOWN_STRUCTURE_TYPE_1000471000 (0)",
                   "structure 1000019001: XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT (0)",
                   "structure 1000040000: XR_UNKNOWN_STRUCTURE_TYPE_1000040000 (0)"}),
       {}},
      // The Vulkan 2 structures share the Vulkan ones' values.
      {"Vulkan 2 enabled",
       {"names", "XR_KHR_vulkan_enable2"},
       with(core, {"structure 1000025000: XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR (0)",
                   "structure 1000090000: XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR (0)",
                   "structure 1000040000: XR_UNKNOWN_STRUCTURE_TYPE_1000040000 (0)"}),
       {}},
  });
}

// A frame loop whose frames end just after a period boundary keeps one frame
// per period: the late xrWaitFrame goes on at once with the next display time
// (the boundary just passed) instead of waiting for a further boundary. A
// call made early still waits. The facts are judged against the time of each
// call, not against the period: a loaded machine (a sanitizer build beside
// other tests) makes the client itself call more than a period late.
TEST_F(StandardThroughLoader, FramePacingKeepsTheCadenceOfLateFrames) {
  runCases({{"late, then early frames",
             {"pacing"},
             {"xrBeginSession: 0", "period: 13888888", "late: most waits took the last boundary before their call: 1",
              "late: most waits returned at once: 1", "display times increase: 1",
              "early: the waits kept one frame per period: 1", "done"},
             {}}});
}

// Names are kept per object type and handle: an instance and a session have
// handle values of their own and keep their own names. A messenger the
// application destroyed, or one of a destroyed instance, hears nothing afterwards.
TEST_F(StandardThroughLoader, DebugUtilsNamesAndMessengersOnAVulkanSession) {
  runCases({{"debug utils",
             {"debug"},
             {"instance and session share a handle value: 0", "name instance: 0", "name session: 0", "submit: 0",
              "object 2 main session", "object 1 main instance", "destroy messenger: 0", "xrDestroySession: 0",
              "live messenger heard the teardown: 1", "new instance's messenger heard: 1", "calls after release: 0"},
             {"object 1 main session", "object 2 main instance"}}});
}

// The application's clearing of a large image still runs on the software
// device when it shows the image in a frame and destroys the swapchain and
// the session at once: the runtime waits for its own composition of that
// frame (which the queue runs after the clearing), not touching the
// application's queue, and lets the images go once it is over.
TEST_F(StandardThroughLoader, TeardownWhileTheGpuRenders) {
  runCases({
      {"swapchain, then session",
       {"teardown"},
       {"xrBeginSession: 0", "xrCreateSwapchain: 0", "vkQueueSubmit: 0", "xrEndFrame: 0", "xrDestroySwapchain: 0",
        "xrDestroySession: 0", "validation errors: 0", "done"},
       {}},
      {"session with its swapchain",
       {"teardown", "implicit"},
       {"xrBeginSession: 0", "xrCreateSwapchain: 0", "vkQueueSubmit: 0", "xrEndFrame: 0", "xrDestroySession: 0",
        "validation errors: 0", "done"},
       {}},
  });
}

// Swapchains of shapes the device cannot make, through the loader with the
// validation layer on: each is refused with the result OpenXR names and one
// runtime line, before any handle or Vulkan object exists, so that the
// validation layer has nothing to report. Invalid values (a sample count that
// is no power of two or above maxSwapchainSampleCount, a size of 0 or above
// the system's maximum, a face count other than 1 or 6, no layer or level,
// more levels than the size has, several samples with several levels, more
// layers than the device has) fail validation; six faces (cube maps, which
// no layer of the runtime shows) are an unsupported feature; a format
// without an image, or a sample count the device's format lacks, is an
// unsupported format. The neighbouring shapes are made and go through an
// image cycle.
TEST_F(StandardThroughLoader, SwapchainShapesTheDeviceCannotMakeAreRefusedWithTheirResultAndLine) {
  const auto child = run({"shapes"});
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  const auto out = lines(child.out);
  auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
  auto fact = [&](const std::string& prefix) {
    for (const auto& line : out) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::string();
  };
  const bool colour2 = fact("format 43 has 2 samples: ") == "1";
  const bool colour4 = fact("format 43 has 4 samples: ") == "1";
  const bool depth4 = fact("format 126 has 4 samples: ") == "1";
  const std::string limit = fact("layer limit: ");
  ASSERT_FALSE(limit.empty()) << child.out;
  const std::string beyond = std::to_string(std::stoul(limit) + 1);

  constexpr int kValidation = -1;  // XR_ERROR_VALIDATION_FAILURE
  constexpr int kFeature = -8;     // XR_ERROR_FEATURE_UNSUPPORTED
  constexpr int kFormat = -26;     // XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED
  const std::string samples = "xrCreateSwapchain: sampleCount ";
  const std::string powers = " is not a power of two from 1 to maxSwapchainSampleCount 4";
  const std::string srgb = "xrCreateSwapchain: no 2D image of format VK_FORMAT_R8G8B8A8_SRGB of 64x64x1, ";
  const std::string lacks = "xrCreateSwapchain: the device has no 2D image of format ";
  struct Row {
    std::string shape;
    int result;
    std::string line;  // the runtime's line, none for a made shape
  };
  const std::vector<Row> rows = {
      {"3 samples", kValidation, samples + "3" + powers},
      {"0 samples", kValidation, samples + "0" + powers},
      {"8 samples", kValidation, samples + "8" + powers},
      {"2 samples", colour2 ? 0 : kFormat,
       colour2 ? "" : lacks + "VK_FORMAT_R8G8B8A8_SRGB of 64x64x1, 1 levels, 1 layers, 2 samples"},
      {"4 samples, 2 mips", kValidation,
       srgb + "2 levels, 1 layers, 4 samples can be made (more than one sample on an image that is not a "
              "single-level 2D image without cube compatibility)"},
      {"depth, 4 samples, 2 mips", kValidation,
       "xrCreateSwapchain: no 2D image of format VK_FORMAT_D32_SFLOAT of 64x64x1, 2 levels, 1 layers, 4 samples "
       "can be made (more than one sample"},
      {"8 mips for 64x64", kValidation,
       srgb + "8 levels, 1 layers, 1 samples can be made (more mip levels than log2 of the largest extent plus one)"},
      {"6 faces", kFeature, "xrCreateSwapchain: faceCount 6 (a cube map) is not supported"},
      {"6 faces of 2 layers", kFeature, ""},  // the same line as the row above, counted there
      {"2 faces", kValidation, "xrCreateSwapchain: faceCount 2 is neither 1 nor 6"},
      {"0 faces", kValidation, "xrCreateSwapchain: faceCount 0 is neither 1 nor 6"},
      {"0 wide", kValidation, "xrCreateSwapchain: a 0x64 image is outside 1x1 to 8192x8192"},
      {"8193 wide", kValidation, "xrCreateSwapchain: a 8193x16 image is outside 1x1 to 8192x8192"},
      {"no layer", kValidation, "xrCreateSwapchain: arraySize 0 and mipCount 1 must both be at least 1"},
      {"no mip", kValidation, "xrCreateSwapchain: arraySize 1 and mipCount 0 must both be at least 1"},
      {"one layer beyond the device's limit", kValidation,
       lacks + "VK_FORMAT_R8G8B8A8_SRGB of 4x4x1, 1 levels, " + beyond + " layers, 1 samples"},
      {"format 44", kFormat, "Invalid format 44"},
      {"4 samples", colour4 ? 0 : kFormat, ""},
      {"depth, 4 samples", depth4 ? 0 : kFormat, ""},
      {"7 mips for 64x64, 3 layers", 0, ""},
      {"the device's layer limit", 0, ""},
      {"8192 wide", 0, ""},
  };
  auto occurrences = [&](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = child.err.find(text); at != std::string::npos; at = child.err.find(text, at + 1)) ++count;
    return count;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    EXPECT_TRUE(has("shape " + row.shape + ": " + std::to_string(row.result))) << child.out;
    if (row.result != 0) {
      EXPECT_TRUE(has("shape " + row.shape + " left a handle: 0"));
    } else {
      EXPECT_TRUE(has("cycle " + row.shape + ": 0")) << child.out;
    }
    if (!row.line.empty()) {
      EXPECT_EQ(occurrences(row.line), row.shape == "6 faces" ? 2u : 1u) << child.err;
    }
  }
  // One line per refusal, and no other error line: no image was attempted.
  EXPECT_EQ(occurrences("[E]"), static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const Row& row) {
              return row.result != 0;
            }))) << child.err;
  EXPECT_TRUE(has("validation errors: 0")) << child.out;
  EXPECT_TRUE(has("done")) << child.out;
}

}  // namespace
