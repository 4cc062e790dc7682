// The API-layer cases through Debian's OpenXR loader: our client application
// (tessaly_api_client) runs one scenario per process against the built
// runtime, which the loader finds through XR_RUNTIME_JSON.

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

// Selects the one file that names the headset. With None neither file does, and deviceProfile is
// ignored.
enum class Setting { None, ConfigFile, PersistentData };

// One run of the client and what to look for. Expected and forbidden entries are compared with
// whole lines in any order, and further lines are allowed; logged entries need only occur
// somewhere in standard error.
struct ClientCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string deviceProfile;  // "device_profile", written where `setting` says
  Setting setting;
  std::vector<std::string> expected;   // lines of the client's output
  std::vector<std::string> forbidden;  // lines that must not appear
  std::vector<std::string> logged;     // runtime log lines (standard error) containing these texts
};

// Gives each test its own home directory. All cases of Scenarios share one such directory, so
// run() has to put the setting files back into a known state every time.
class ApiThroughLoader : public ::testing::Test {
 protected:
  // A constructor cannot use googletest's ASSERT macros, which return from the function, so a
  // missing directory is recorded as a plain failure.
  ApiThroughLoader() { EXPECT_FALSE(home_.path().empty()); }

  // Writes the settings the case asks for, then starts the client with an environment pointing at
  // the manifest, the home directory and the configuration file. The files must be complete before
  // the child starts, since it is a separate process that reads them from disk.
  tessaly::test::ChildResult run(const ClientCase& c) {
    const fs::path config = home_.path() / "sim_core_configuration.json";
    const fs::path persistent = home_.persistDir() / "persistent_data.json";
    std::error_code ec;
    // Without this, a case using PersistentData would leave its headset behind for the cases after
    // it. The error_code form reports a problem without throwing.
    fs::remove(persistent, ec);
    {
      // The inner block closes the stream, and so flushes the file, before the child runs. Opening
      // it also empties the previous case's configuration.
      std::ofstream out(config);
      // With a profile the file reads {"log_level": "error", "device_profile": "Ombrix Tarnel S"}.
      // The name is inserted as it stands, so it must not contain a quote or backslash.
      out << "{\"log_level\": \"error\"";
      if (c.setting == Setting::ConfigFile) out << ", \"device_profile\": \"" << c.deviceProfile << "\"";
      out << "}\n";
    }
    if (c.setting == Setting::PersistentData) {
      // The stream on the next line does not create directories, so the parent has to exist first.
      fs::create_directories(persistent.parent_path());
      // The unnamed stream is destroyed at the end of this statement, which closes the file in
      // time for the child.
      std::ofstream(persistent) << "{\"device_profile\": \"" << c.deviceProfile << "\"}\n";
    }
    return tessaly::test::runChild(API_CLIENT_PATH, c.arguments,
                                   tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config.string()));
  }

  // Splits on newlines and drops them. A final line without a newline is kept, a trailing newline
  // adds no empty entry, and empty text gives an empty list.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) out.push_back(line);
    return out;
  }

  // Members are constructed before the constructor's body, so the path can already be checked
  // there.
  tessaly::test::TempHome home_{"tessaly_api_loader"};
};

// Compares the whole line, so "extension XR_EXT_debug_utils 5" is not satisfied by version 4 of
// the same extension.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every case starts a new client process, so no runtime state passes from one to the next except
// through the files in the shared home.
TEST_F(ApiThroughLoader, Scenarios) {
  // Expected lines repeat the client's printf formats character for character, with results as raw
  // numbers: 0 is XR_SUCCESS and -1 is XR_ERROR_VALIDATION_FAILURE. A change to a format in the
  // client therefore needs the same change here. The system id 35068 is also written into the
  // client's debug scenario.
  const ClientCase cases[] = {
      {"extensions of the default headset (Lumo 3)", {"extensions"}, "", Setting::None,
       {"extension XR_EXT_debug_utils 5", "extension XR_KHR_convert_timespec_time 1", "extension XR_QV_space_warp 2",
        "extension XR_QV_common_events 2", "extension XR_QV_display_refresh_rate 1", "extension XR_VEXA_headset_id 2",
        "extension XR_EXT_user_presence 1"},
       {"extension XR_QV_eye_tracking_social 1"},
       {}},
      {"extensions of the Tarnel S, from the configuration file", {"extensions"}, "Ombrix Tarnel S",
       Setting::ConfigFile,
       {"extension XR_EXT_debug_utils 5", "extension XR_KHR_convert_timespec_time 1",
        "extension XR_QV_display_refresh_rate 1", "extension XR_VEXA_headset_id 2", "extension XR_EXT_user_presence 1"},
       {"extension XR_QV_space_warp 2", "extension XR_QV_common_events 2"},
       {}},
      {"extensions of the Lumo Pro, from the persistent data", {"extensions"}, "Vexa Lumo Pro",
       Setting::PersistentData,
       {"extension XR_QV_space_warp 2", "extension XR_QV_common_events 2", "extension XR_EXT_debug_utils 5"},
       {},
       {}},
      // The loader lists its own XR_EXT_debug_utils (version 4) beside what the runtime offers.
      {"no runtime extension for a headset that is not in the list", {"extensions"}, "Acme Visor",
       Setting::PersistentData, {"extension count: 0 1", "extension XR_EXT_debug_utils 4"}, {}, {}},
      {"API 1.0.x is accepted", {"create", "1.0.99"}, "", Setting::None, {"xrCreateInstance: 0"}, {}, {}},
      // Debian's loader itself refuses these two before the runtime sees them, with
      // the runtime's codes; the runtime's own refusals are shown in process.
      {"API 1.1 is refused", {"create", "1.1.0"}, "", Setting::None, {"xrCreateInstance: -4"}, {}, {}},
      {"an unsupported extension is refused", {"create", "1.0.0", "XR_KHR_no_such_extension"}, "", Setting::None,
       {"xrCreateInstance: -9"}, {}, {}},
      {"a supported extension is accepted", {"create", "1.0.0", "XR_EXT_debug_utils", "XR_QV_space_warp"}, "",
       Setting::None, {"xrCreateInstance: 0"}, {}, {}},
      {"an extension the headset does not offer is refused", {"create", "1.0.0", "XR_QV_space_warp"},
       "Ombrix Tarnel S", Setting::ConfigFile, {"xrCreateInstance: -9"}, {}, {}},
      {"instance, system, views and blend modes", {"system"}, "", Setting::None,
       {"xrGetInstanceProperties: 0 Tessaly 1.72.0", "xrGetSystem handheld: -34 0",
        "xrGetSystem head-mounted: 0 35068",
        "xrGetSystemProperties: 0 vendor 8279457 name 'Ombrix Headset2' max 8192x8192 layers 32 tracking 1 1",
        "view configurations: 0 2", "view configuration properties: 0 fovMutable 1", "mono properties: -41",
        "xrEnumerateViewConfigurationViews capacity 1: -11", "views: 0 2",
        "view 1680x1760 max 8192x8192 samples 1/4", "blend modes: 0 1", "mono blend modes: -41"},
       {}, {}},
      {"the system of another headset", {"system"}, "Vexa Lumo 2", Setting::PersistentData,
       {"xrGetSystemProperties: 0 vendor 8279457 name 'Ombrix Lumo2' max 8192x8192 layers 32 tracking 1 1",
        "view 1440x1584 max 8192x8192 samples 1/4"},
       {}, {}},
      {"paths", {"paths"}, "", Setting::None,
       {"path /user/head: 0 0 '/user/head' count 11",
        "path /user/hand/left/input/trigger/value: 0 0 '/user/hand/left/input/trigger/value' count 36",
        "path /interaction_profiles/a-b.c_d: 0 0 '/interaction_profiles/a-b.c_d' count 30",
        "format /user/hand/left/: -21", "format user: -21", "format /a//b: -21", "format /A: -21",
        "format /a/../b: -21", "format 255: 0", "format 256: -21", "null path: -19"},
       {}, {}},
      {"events", {"events"}, "", Setting::None,
       {"xrPollEvent: 4 type 16", "xrPollEvent wrong type: -1", "xrPollEvent null buffer: -1",
        "xrCreateSession without a graphics binding: -38"},
       {}, {"eventData should have type 'XR_TYPE_EVENT_DATA_BUFFER'", "eventData should not be nullptr"}},
      {"timespec conversion", {"timespec"}, "", Setting::None,
       {"not enabled: -7", "timespec to time: 0 positive 1", "round trip: 0 same 1 time same 1", "time 0: -30"},
       {}, {}},
      {"commands of extensions not enabled are refused", {"refused"}, "", Setting::None,
       {"xrGetInstanceProcAddr xrCreateDebugUtilsMessengerEXT: -7 null 1",
        "xrGetInstanceProcAddr xrGetDisplayRefreshRateQV: -7 null 1",
        "xrGetInstanceProcAddr xrGetVisibilityMaskKHR: -7 null 1",
        "xrGetInstanceProcAddr xrNoSuchCommandAtAll: -7 null 1", "xrGetInstanceProcAddr xrLocateSpace: 0 null 0"},
       {}, {}},
      {"debug-utils messengers hear the runtime, by severity", {"debug"}, "", Setting::None,
       {"xrGetSystemProperties wrong type: -1",
        "errors 0x1111 [xrGetSystemProperties] properties should have type 'XR_TYPE_SYSTEM_PROPERTIES'",
        "info+warning 0x1111 [xrGetSystemProperties] properties should have type 'XR_TYPE_SYSTEM_PROPERTIES'",
        "info+warning 0x11 [xrDestroyInstance] === BEGIN: XrApiLayerCore::impl_xrDestroyInstance() ===",
        "verbose 0x1111 [xrGetSystemProperties] properties should have type 'XR_TYPE_SYSTEM_PROPERTIES'",
        "verbose 0x11 [xrDestroyInstance] === BEGIN: XrApiLayerCore::impl_xrDestroyInstance() ==="},
       {"errors 0x11 [xrDestroyInstance] === BEGIN: XrApiLayerCore::impl_xrDestroyInstance() ==="}, {}},
      {"result and structure-type names", {"names"}, "", Setting::None,
       {"result 0: XR_SUCCESS", "result -1: XR_ERROR_VALIDATION_FAILURE", "result 2: XR_UNKNOWN_SUCCESS_2",
        "result -5: XR_UNKNOWN_FAILURE_-5", "structure 0: XR_TYPE_UNKNOWN", "structure 14: XR_UNKNOWN_STRUCTURE_TYPE_14",
        // Values of extensions this instance did not enable.
        "result -1000101000: XR_UNKNOWN_FAILURE_-1000101000",
        "structure 1000471000: XR_UNKNOWN_STRUCTURE_TYPE_1000471000",
        "structure 1000245000: XR_UNKNOWN_STRUCTURE_TYPE_1000245000"},
       {}, {}},
      {"bad input", {"badinput"}, "", Setting::None,
       {"null properties: -1", "wrong get info: -1", "null path output: -1", "oversize path: -21"}, {},
       {"] instanceProperties should not be nullptr", "] getInfo should have type 'XR_TYPE_SYSTEM_GET_INFO'",
        "] path should not be nullptr"}},
  };
  for (const ClientCase& c : cases) {
    const auto child = run(c);
    // The exit code has a meaning only if the process ended normally. A client killed by a signal
    // stops the whole test here, and the remaining cases do not run.
    ASSERT_TRUE(WIFEXITED(child.status)) << c.label << "\n" << child.err;
    // Refusals by the runtime also exit with 0, so another code means the scenario itself broke
    // off. The line checks below still run and show how far it got.
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << c.label << "\n" << child.out << child.err;
    const auto out = lines(child.out);
    for (const auto& line : c.expected) {
      EXPECT_TRUE(hasLine(out, line)) << c.label << ": missing '" << line << "'\n" << child.out;
    }
    for (const auto& line : c.forbidden) {
      // An absent line also passes when the client printed nothing, so these checks rely on the
      // exit code and the expected lines to show that the scenario really ran.
      EXPECT_FALSE(hasLine(out, line)) << c.label << ": unexpected '" << line << "'";
    }
    for (const auto& text : c.logged) {
      // Searches for part of a line because the log puts a prefix before the message. Texts
      // beginning with "] " also require the message to follow a closing bracket directly.
      EXPECT_NE(child.err.find(text), std::string::npos) << c.label << ": not logged '" << text << "'\n" << child.err;
    }
  }
}

// Runs an independent OpenXR program against the same manifest, which checks the runtime without
// relying on our client. It skips run(), so no setting file is written and the default headset
// should answer.
TEST_F(ApiThroughLoader, RuntimeListPrintsOurRuntime) {
  const auto child = tessaly::test::runChild(OPENXR_RUNTIME_LIST, {},
                                             tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), ""));
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  // Debian's tool prints the system it found and the extensions; the runtime
  // names itself and its version in its set-up line on the console.
  EXPECT_NE(child.out.find("name: 'Ombrix Headset2'"), std::string::npos) << child.out;
  // The tool prints ids in hexadecimal: 0x7e55a1 is the vendor 8279457 and 0x88fc the system 35068
  // that the system scenario expects in decimal.
  EXPECT_NE(child.out.find("vendorId: 0x7e55a1"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("systemId: 0x88fc"), std::string::npos) << child.out;
  // The leading tab is part of the tool's layout for extension lines, and the 5 is the runtime's
  // version of the extension.
  EXPECT_NE(child.out.find("\tXR_EXT_debug_utils 5"), std::string::npos) << child.out;
  EXPECT_NE(child.err.find("[Tessaly]"), std::string::npos) << child.err;
  // Holds the version as text, as does the "1.72.0" line of the system scenario; both need
  // updating when the runtime's version changes.
  EXPECT_NE(child.err.find("Set up XrApiLayers (Product Flavor Public, Version 1.72.0, Batchmode 0)"), std::string::npos)
      << child.err;
}

}  // namespace
