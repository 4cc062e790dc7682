// The input cases through Debian's OpenXR loader: our client application runs
// its tables against the built runtime (XR_RUNTIME_JSON names our manifest),
// in batch mode with a temporary home: one process per headset model chosen
// by "device_profile", and one per Vulkan session brought to FOCUSED on the
// software device, for the cases that need a session.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

class InputThroughLoader : public ::testing::Test {
 protected:
  InputThroughLoader() { EXPECT_FALSE(home_.path().empty()); }

  // Runs the client with a configuration naming the headset model (none when empty).
  tessaly::test::ChildResult runClient(const std::string& mode, const std::string& deviceProfile = "") {
    const fs::path config = home_.path() / "sim_core_configuration.json";
    std::ofstream out(config);
    out << "{\"use_batch_mode\": true, \"log_level\": \"warning\"";
    if (!deviceProfile.empty()) {
      out << ", \"device_profile\": \"" << deviceProfile << "\"";
    }
    out << "}\n";
    out.close();
    return tessaly::test::runChild(INPUT_CLIENT_PATH, {mode},
                                   tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config.string()));
  }

  // The runtime's error lines (its console format), message text only.
  static std::vector<std::string> errorMessages(const std::string& log) {
    static const std::regex errorLine(R"(\]\[E\]\[[^\]]*\] (.*))");
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, errorLine)) {
        messages.push_back(match[1]);
      }
    }
    return messages;
  }

  // The value the client printed after `label` ("stale action 0x1000c").
  static std::string printed(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label + " ");
    return at == std::string::npos ? "?" : out.substr(at + label.size() + 1, out.find('\n', at) - at - label.size() - 1);
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  tessaly::test::TempHome home_{"tessaly_input_loader"};
};

TEST_F(InputThroughLoader, ActionSetsActionsAndSuggestedBindings) {
  const auto child = runClient("actions");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  EXPECT_EQ(count(child.out, " FAILED"), 0) << child.out;
  EXPECT_EQ(count(child.out, " ok\n"), 46) << child.out;
  // Profiles the runtime does not simulate are accepted with a warning and bind nothing.
  for (const char* profile : {"/interaction_profiles/oculus/touch_controller", "/interaction_profiles/htc/vive_controller",
                              "/interaction_profiles/valve/index_controller",
                              "/interaction_profiles/microsoft/motion_controller",
                              "/interaction_profiles/acme/widget_controller"}) {
    EXPECT_EQ(count(child.err, std::string("Interaction profile ") + profile + " is not supported and will be ignored."), 1)
        << profile << "\n" << child.err;
  }
  // Argument checks log the runtime's messages at error level.
  for (const char* message : {"][E][", "createInfo should not be nullptr", "binding.action should not be XR_NULL_HANDLE",
                              "suggestedBindings should not be nullptr",
                              "Interaction profile /interaction_profiles/khr/another_controller is not defined"}) {
    EXPECT_NE(child.err.find(message), std::string::npos) << message << "\n" << child.err;
  }
  EXPECT_NE(child.err.find("XrActionSetImpl::~XrActionSetImpl(): 3 actions not destroyed"), std::string::npos)
      << child.err;
}

TEST_F(InputThroughLoader, ExtensionsAndSystemNamePerHeadsetModel) {
  struct Case {
    std::string deviceProfile;
    std::string systemName;
    std::set<std::string> offered;
    std::set<std::string> notOffered;
  };
  const std::set<std::string> input = {"XR_QV_palmo_controller_pro 1", "XR_VEXA_palmo_controller_plus 1",
                                       "XR_EXT_conformance_automation 3", "XR_VEXAX1_simulator_head_pose 1"};
  auto with = [](std::set<std::string> set, const std::string& extra) {
    set.insert(extra);
    return set;
  };
  const std::vector<Case> cases = {
      {"", "Ombrix Headset2", with(input, "XR_QV_render_model 4"), {}},
      {"Vexa Lumo 3", "Ombrix Headset2", with(input, "XR_QV_render_model 4"), {}},
      {"Vexa Lumo 2", "Ombrix Lumo2", with(input, "XR_QV_render_model 4"), {}},
      {"Vexa Lumo Pro (renamed)", "Vexa Lumo Pro", with(input, "XR_QV_render_model 4"), {}},
      {"Ombrix Tarnel S", "Ombrix Tarnel S", input, {"XR_QV_render_model 4"}},
      {"Vexa Lumo", "UnknownVendor UnknownDevice", {}, with(input, "XR_QV_render_model 4")},
      {"vexa lumo 3", "UnknownVendor UnknownDevice", {}, with(input, "XR_QV_render_model 4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceProfile.empty() ? "no device_profile" : c.deviceProfile);
    const auto child = runClient("system", c.deviceProfile);
    ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
    std::set<std::string> listed;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("extension ", 0) == 0) {
        listed.insert(line.substr(10));
      }
    }
    for (const auto& extension : c.offered) {
      EXPECT_EQ(listed.count(extension), 1u) << extension << "\n" << child.out;
    }
    for (const auto& extension : c.notOffered) {
      EXPECT_EQ(listed.count(extension), 0u) << extension;
    }
    if (c.offered.empty()) {
      // The unknown device offers no extension; the loader adds its own debug utils.
      for (const auto& extension : listed) {
        EXPECT_EQ(extension.rfind("XR_EXT_debug_utils ", 0), 0u) << extension;
      }
    }
    EXPECT_EQ(count(child.out, "system name " + c.systemName + "\n"), 2) << "both instances\n" << child.out;
    EXPECT_NE(child.out.find("render model loading 1\n"), std::string::npos) << child.out;
    // A value that names no headset is told once in the process, as a
    // warning that names it and the device simulated in its place; a listed
    // name (or one a listed name begins) is not.
    const bool unknown = c.systemName == "UnknownVendor UnknownDevice";
    const std::string told = "][W][runtime/src/input_device/sim_device_profile.cpp:";
    EXPECT_EQ(count(child.err, "names no headset"), unknown ? 1 : 0) << child.err;
    if (unknown) {
      const std::string line = "device_profile \"" + c.deviceProfile +
                               "\" names no headset: the unknown device (\"Unknown OpenXR Device\") is simulated "
                               "instead; the names are \"Vexa Lumo 2\", \"Vexa Lumo Pro\", \"Ombrix Tarnel S\" and "
                               "\"Vexa Lumo 3\", in this letter case\n";
      const std::size_t at = child.err.find(line);
      ASSERT_NE(at, std::string::npos) << child.err;
      const std::size_t start = child.err.rfind('\n', at) + 1;  // 0 when it is the first line
      EXPECT_NE(child.err.substr(start, at - start).find(told), std::string::npos) << "a warning line\n" << child.err;
    }
  }
}

// A Vulkan session through the loader, focused by a frame loop, both Palmo
// controllers current: the whole table of session cases. Each refusal that
// the runtime logs is one of the argument checks' messages, and nothing else
// is logged at error level.
TEST_F(InputThroughLoader, PalmoControllerSessionCases) {
  const auto child = runClient("palmo");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  EXPECT_EQ(count(child.out, " FAILED"), 0) << child.out;
  EXPECT_EQ(count(child.out, " ok\n"), 200) << child.out;
  const std::vector<std::string> expected = {
      "info should not be nullptr",
      "XrAction " + printed(child.out, "stale action") + " not registered",
      "getInfo->action should not be XR_NULL_HANDLE",
      "session should not be XR_NULL_HANDLE",
      "state should not be nullptr",
      "state should have type 'XR_TYPE_ACTION_STATE_BOOLEAN'",
      "syncInfo should not be nullptr",
      "interactionProfile should not be nullptr",
      "hapticFeedback should have type 'XR_TYPE_HAPTIC_VIBRATION'",
      "XrSession 0x5151 not registered",
      "XrActionSet " + printed(child.out, "destroyed action set") + " not registered",
      "XrSession " + printed(child.out, "stale session") + " not registered",
  };
  const std::vector<std::string> logged = errorMessages(child.err);
  for (const std::string& message : expected) {
    EXPECT_EQ(std::count(logged.begin(), logged.end(), message), 1) << message << "\n" << child.err;
  }
  for (const std::string& message : logged) {
    EXPECT_NE(std::find(expected.begin(), expected.end(), message), expected.end()) << "unexpected error: " << message;
  }
}

// The same through the Khronos simple controller: default grip and aim poses,
// buttons pressed through conformance automation, names and haptics.
TEST_F(InputThroughLoader, SimpleControllerSessionCases) {
  const auto child = runClient("simple");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  EXPECT_EQ(count(child.out, " FAILED"), 0) << child.out;
  EXPECT_EQ(count(child.out, " ok\n"), 56) << child.out;
  EXPECT_EQ(errorMessages(child.err), std::vector<std::string>{}) << child.err;
}

}  // namespace
