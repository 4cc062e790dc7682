// The wrong-call table and the three instances through Debian's OpenXR
// loader: our client application runs against the built runtime
// (XR_RUNTIME_JSON names our manifest) in batch mode with a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ambrel_child.h"
#include "child_process.h"

namespace {

namespace fs = std::filesystem;

class WrongCallsThroughLoader : public ::testing::Test {
 protected:
  WrongCallsThroughLoader() { EXPECT_FALSE(home_.path().empty()); }

  // `settings`: more members of the core configuration. The rows the client
  // leaves out are named by `skip` alone, never by the environment the suite
  // runs in.
  tessaly::test::ChildResult runClient(const std::string& mode, const std::string& settings = "",
                                       const std::string& skip = "") {
    const fs::path config = home_.path() / "sim_core_configuration.json";
    std::ofstream(config) << "{\"use_batch_mode\": true, \"log_level\": \"warning\"" << settings << "}\n";
    auto environment = tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config.string());
    environment.emplace_back("TESSALY_WRONG_CALLS_SKIP", skip);
    return tessaly::test::runChild(WRONG_CALLS_CLIENT_PATH, {mode}, environment);
  }

  // The rows per group of the client's output.
  static std::map<std::string, int> rowsPerGroup(const std::string& output) {
    std::map<std::string, int> rows;
    const std::regex row(R"(^row (\w+) \| )");
    for (const std::string& line : linesMatching(output, row)) {
      std::smatch match;
      std::regex_search(line, match, row);
      ++rows[match[1]];
    }
    return rows;
  }

  static std::string failedRows(const std::string& output) {
    std::string failed;
    for (const std::string& line : linesMatching(output, std::regex(R"(\bFAILED\b)"))) {
      failed += line + "\n";
    }
    return failed;
  }

  static std::vector<std::string> linesMatching(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, pattern)) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  tessaly::test::TempHome home_{"tessaly_wrong_calls"};
};

// Every row gives the result it names; the failed ones are listed whole.
TEST_F(WrongCallsThroughLoader, EveryCommandAnswersItsWrongCallsWithTheResultOpenXrNames) {
  const auto child = runClient("table");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(failedRows(child.out), "");
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;

  // Rows per group: a row that silently went missing shows here.
  const std::map<std::string, int> rows = rowsPerGroup(child.out);
  const std::map<std::string, int> expected = {
      {"instance", 24}, {"system", 10},     {"views", 38},    {"paths", 22},  {"graphics", 18},
      {"sessions", 37}, {"frames", 60},     {"swapchains", 49}, {"spaces", 51}, {"actions", 45},
      {"bindings", 16}, {"attach", 21},     {"sync", 11},     {"states", 54}, {"haptics", 20},
  };
  EXPECT_EQ(rows, expected) << child.out;
}

// The hand gestures and the movement recording the trackers play, as the
// shipped configuration names them, and the scene anchor file with the
// triangle mesh and the dynamic object the served room lacks.
const std::string kTrackingSettings = std::string(R"(, "tracking": {"hand": {"joints_path": {"default": ")") +
                                      HAND_ASSET_DIR + R"(/default.json"}, "mesh_path": ")" + HAND_ASSET_DIR +
                                      R"(/hand_mesh.json"}, "movement": {"default": ")" + MOVEMENT_ASSET_DIR +
                                      R"(/recording.json"}}, "scene_anchor_data": ")" + WRONG_CALLS_ANCHOR_FILE + "\"";

// Every extension command, with the environment server serving its room: the
// general rows the runtime's command table gives every command (refused where
// its extension is not enabled; the valid call, in the state it needs, which
// succeeds and writes its outputs, a two-call command's arrays sized by the
// counts it answered first and filled whole; null, destroyed and other-type
// handles; wrong structure types; null pointers, also inside the structures
// handed in; enumeration values naming none, the sentinel, one inside the
// range and 0 below a first value of 1; flags with a bit no flag defines; the
// two-call idiom, by argument and by structure member) and the rows the
// extensions' chapters name, the values outside the ranges they give among
// them. A group per extension; a group that lost or
// gained rows shows in the counts, and so does a command that has no valid
// call here.
TEST_F(WrongCallsThroughLoader, EveryExtensionCommandAnswersItsWrongCallsWithTheResultOpenXrNames) {
  tessaly::test::AmbrelChild ambrel;
  std::string error;
  ASSERT_TRUE(ambrel.start(error)) << error;
  const auto child = runClient("extensions", kTrackingSettings + R"(, "device_profile": "Vexa Lumo 3")");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
  EXPECT_EQ(failedRows(child.out), "");
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  const std::map<std::string, int> expected = {
      {"XR_EXT_conformance_automation", 33},
      {"XR_EXT_debug_utils", 51},
      {"XR_EXT_hand_tracking", 33},
      {"XR_KHR_convert_timespec_time", 18},
      {"XR_KHR_swapchain_usage_input_attachment_bit", 1},
      {"XR_KHR_vulkan_enable", 32},
      {"XR_KHR_vulkan_enable2", 43},
      {"XR_QV_body_tracking", 34},
      {"XR_QV_display_refresh_rate", 24},
      {"XR_QV_face_tracking", 26},
      {"XR_QV_face_tracking2", 26},
      {"XR_QV_hand_tracking_mesh", 21},
      {"XR_QV_passthrough", 77},
      {"XR_QV_render_model", 28},
      {"XR_QV_scene", 57},
      {"XR_QV_spatial_entity", 42},
      {"XR_QV_spatial_entity_container", 13},
      {"XR_QV_spatial_entity_query", 20},
      {"XR_QV_spatial_entity_sharing", 10},
      {"XR_QV_spatial_entity_storage", 22},
      {"XR_QV_spatial_entity_storage_batch", 11},
      {"XR_QV_spatial_entity_user", 19},
      {"XR_QV_triangle_mesh", 55},
      {"XR_VEXA_body_tracking_calibration", 12},
      {"XR_VEXA_body_tracking_fidelity", 8},
      {"XR_VEXA_colocation_discovery", 33},
      {"XR_VEXA_dynamic_object_tracker", 34},
      {"XR_VEXA_environment_depth", 58},
      {"XR_VEXA_passthrough_color_lut", 30},
      {"XR_VEXA_spatial_entity_discovery", 18},
      {"XR_VEXA_spatial_entity_mesh", 14},
      {"XR_VEXA_spatial_entity_persistence", 18},
      {"XR_VEXA_spatial_entity_sharing", 10},
      {"XR_VEXA_virtual_keyboard", 96},
      {"extensions_not_offered", 120},
      {"later_openxr_versions", 1},
  };
  EXPECT_EQ(rowsPerGroup(child.out), expected) << child.out;
  // Only the environment-depth swapchain has no valid call: none is made on a Vulkan session.
  EXPECT_EQ(linesMatching(child.out, std::regex("^baseline ")),
            (std::vector<std::string>{
                "baseline XR_VEXA_environment_depth | xrDestroyEnvironmentDepthSwapchainVEXA: none, no "
                "XrEnvironmentDepthSwapchainVEXA can be made here",
                "baseline XR_VEXA_environment_depth | xrEnumerateEnvironmentDepthSwapchainImagesVEXA: none, no "
                "XrEnvironmentDepthSwapchainVEXA can be made here",
                "baseline XR_VEXA_environment_depth | xrGetEnvironmentDepthSwapchainStateVEXA: none, no "
                "XrEnvironmentDepthSwapchainVEXA can be made here",
            }));
}

// A row left out by TESSALY_WRONG_CALLS_SKIP is not answered, so it fails the
// run: a runtime that crashes on a row cannot pass by naming it there.
TEST_F(WrongCallsThroughLoader, ARowLeftOutByTheSkipVariableFailsTheRun) {
  const auto child = runClient("debug-utils", "", "xrSubmitDebugUtilsMessageEXT | messageTypes 0");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 1) << child.out;
  EXPECT_EQ(failedRows(child.out),
            "row XR_EXT_debug_utils | xrSubmitDebugUtilsMessageEXT | messageTypes 0: skipped "
            "(TESSALY_WRONG_CALLS_SKIP) FAILED\n");
}

// XR_EXT_debug_utils asked of the runtime itself, its library loaded and
// negotiated with as a loader does: the rows Debian's loader answers itself
// (and crashes on) reach the runtime's checks only this way.
TEST_F(WrongCallsThroughLoader, DebugUtilsAskedOfTheRuntimeDirectly) {
  const auto child = runClient("debug-utils");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
  EXPECT_EQ(failedRows(child.out), "");
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  const std::map<std::string, int> expected = {{"XR_EXT_debug_utils", 70}};
  EXPECT_EQ(rowsPerGroup(child.out), expected) << child.out;
}

// Three instances one after another: each registers its devices without an
// error or warning line, and input and the headset's events reach each of
// them, the third included.
TEST_F(WrongCallsThroughLoader, ThreeInstancesOneAfterAnotherGetTheirDevicesQuietly) {
  const auto child = runClient("three-instances");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  EXPECT_EQ(linesMatching(child.out, std::regex("FAILED")), std::vector<std::string>{}) << child.out;
  for (const char* line : {"instance 1: input reached", "instance 2: input reached", "instance 3: input reached"}) {
    EXPECT_NE(child.out.find(line), std::string::npos) << line << "\n" << child.out;
  }
  // The one warning of the stack's set-up names an extension the headset model lacks.
  std::vector<std::string> warnings;
  for (const std::string& line : linesMatching(child.err, std::regex(R"(\]\[[EW]\]\[)"))) {
    if (line.find("is not supported for device type") == std::string::npos) {
      warnings.push_back(line);
    }
  }
  EXPECT_EQ(warnings, std::vector<std::string>{}) << child.err;
  EXPECT_EQ(child.err.find("register a controller"), std::string::npos) << child.err;
}

}  // namespace
