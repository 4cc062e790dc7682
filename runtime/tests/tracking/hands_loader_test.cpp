// The hand-tracking, hand-interaction, hand-mesh and virtual-keyboard cases
// through Debian's OpenXR loader: our client application runs its tables
// against the built runtime (XR_RUNTIME_JSON names our manifest) in batch mode
// with a standalone headset model, a temporary home and a configuration that
// names the gesture and mesh files of each run.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "tracking_test_support.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts a client process through the OpenXR loader for each run and judges it from outside: by
// its exit status, by the "case" and "value" lines it prints, and by the runtime's error lines. A
// test hands runClient the tracking section as JSON, lets expectClean rule out a failed run, and
// then looks for particular lines with count, printed or hasMessage. Runs within one test share
// the temporary home, so gesture and mesh files must be written there before the client starts.
class HandsThroughLoader : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
  // used in a constructor.
  HandsThroughLoader() { EXPECT_FALSE(home_.path().empty()); }

  // The run's configuration: batch mode, a standalone headset, the given tracking keys.
  test::ChildResult runClient(const std::vector<std::string>& arguments, const json& tracking,
                              const json& persistent = json()) {
    json config = {{"use_batch_mode", true}, {"log_level", "warning"}, {"device_profile", "Vexa Lumo 3"}};
    // A null value leaves the "tracking" key out altogether instead of writing it as null.
    if (!tracking.is_null()) {
      config["tracking"] = tracking;
    }
    const fs::path configFile = home_.path() / "sim_core_configuration.json";
    test::writeJson(configFile, config);
    // The file is written only on request and stays in the home, so a later run in the same test
    // would still find it.
    if (!persistent.is_null()) {
      test::writeJson(home_.persistDir() / "persistent_data.json", persistent);
    }
    return test::runChild(HAND_CLIENT_PATH, arguments,
                          test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), configFile.string()));
  }

  // The runtime's error lines (its console format), message text only.
  static std::vector<std::string> errorMessages(const std::string& log) {
    // Takes what follows the "][E][tag] " part of a line: "[0][E][Hands] mesh should not be
    // nullptr" gives "mesh should not be nullptr". Lines of other levels do not match and are
    // dropped.
    static const std::regex errorLine(R"(\]\[E\]\[[^\]]*\] (.*))");
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, errorLine)) {
        // The match points into line, which the next getline overwrites, so the text is stored as
        // a string of its own.
        messages.push_back(match[1]);
      }
    }
    return messages;
  }

  // Compares whole messages, so a longer message that merely contains the text does not count.
  static bool hasMessage(const std::string& log, const std::string& message) {
    for (const auto& line : errorMessages(log)) {
      if (line == message) {
        return true;
      }
    }
    return false;
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  // The value the client printed after "value <label> ".
  static std::string printed(const std::string& out, const std::string& label) {
    // The space after the label keeps a short label from matching a longer one: "left-joint-3 " is
    // not found in "left-joint-30 ".
    const std::string key = "value " + label + " ";
    const std::size_t at = out.find(key);
    // A missing label gives "?", which makes the caller's comparison fail with a readable value.
    // For "value right-tracker 0x5\n" the key is 20 characters long and the newline is at 23, so
    // the 3 characters "0x5" are returned. Without a newline the rest of the output is taken.
    return at == std::string::npos ? "?" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  }

  static void expectClean(const test::ChildResult& child) {
    // WEXITSTATUS means something only for a child that exited by itself, so a child ended by a
    // signal stops the helper here. The ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
    EXPECT_EQ(count(child.out, "FAILED"), 0) << child.out;
  }

  // The test gesture (test::gestureJson) as the only configured gesture.
  json testGesture() {
    test::writeJson(home_.path() / "gestures" / "test.json", test::gestureJson());
    // Each double pair of braces makes an object with one key. With a single pair, nlohmann::json
    // would build an array of two strings from the name and the path.
    return {{"hand", {{"joints_path", {{"test", "gestures/test.json"}}}}}};
  }

  // GoogleTest builds a new fixture for each test, so no configuration or persistent file carries
  // over from one test to the next.
  test::TempHome home_{"tessaly_hands_loader"};
};

TEST_F(HandsThroughLoader, SupportFlagsAndCommandsOfEnabledExtensionsOnly) {
  const auto child = runClient({"system"}, json());
  expectClean(child);
  // The exact count also catches a case the client left out, which expectClean cannot see because
  // nothing is then reported as FAILED.
  EXPECT_EQ(count(child.out, " ok\n"), 16) << child.out;
}

TEST_F(HandsThroughLoader, ControllersAsInputSourceLeaveTheTrackerInactive) {
  const auto child = runClient({"trackers", "untracked"}, testGesture());
  expectClean(child);
  // The client provokes these errors on purpose and still has to exit with 0. Order and number of
  // the messages are left open; one exact match for each is enough.
  for (const char* message : {"session should not be XR_NULL_HANDLE", "XrSession 0xdead not registered",
                              "createInfo should not be nullptr",
                              "createInfo should have type 'XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT'",
                              "handJointSet should be XR_HAND_JOINT_SET_DEFAULT_EXT",
                              "hand should be either XR_HAND_LEFT_EXT or XR_HAND_RIGHT_EXT",
                              "handTracker should not be nullptr", "jointCount must be set to XR_HAND_JOINT_COUNT_EXT",
                              "locateInfo should not be nullptr", "XrSpace 0xbad not registered"}) {
    EXPECT_TRUE(hasMessage(child.err, message)) << message << "\n" << child.err;
  }
  // The handle's value is known only at run time, so the client prints it and the expected message
  // is put together from that output.
  EXPECT_TRUE(hasMessage(child.err, "XrHandTrackerEXT " + printed(child.out, "right-tracker") + " not registered"))
      << child.out << child.err;
}

TEST_F(HandsThroughLoader, HandTrackingAsInputSourcePlacesTheJointsAtTheWrist) {
  // The input source comes from the persistent data here, not from the configuration: 1 selects
  // hand tracking for the left hand, and the right hand is not mentioned.
  const auto child = runClient({"trackers", "tracked"}, testGesture(), {{"tracking", {{"input", {{"left", 1}}}}}});
  expectClean(child);
  EXPECT_EQ(printed(child.out, "controller-flags"), "0") << child.out;
  // Looks for the case by its full text, so the test also fails if the client never reached it.
  EXPECT_NE(child.out.find("case every joint at pW + qW(s(pP - pJ)) in LOCAL: ok"), std::string::npos) << child.out;
}

TEST_F(HandsThroughLoader, PinchGestureDrivesTheHandInteractionProfile) {
  const json tracking = {{"hand", {{"joints_path", {{"pinch", std::string(HAND_ASSET_DIR) + "/pinch.json"}}}}}};
  const auto child = runClient({"interaction"}, tracking);
  expectClean(child);
  EXPECT_NE(child.out.find("case the pinch value of \"pinch\" is 1: ok"), std::string::npos) << child.out;
  const auto micro = runClient({"microgestures"}, tracking);
  expectClean(micro);
  EXPECT_EQ(count(micro.out, " ok\n"), 8) << micro.out;
}

// The mesh file's entries the client printed, read back from the file.
std::string jointText(const json& hand, int i) {
  const json& pose = hand["joint_bind_poses"][i];
  char text[256];
  // The order (orientation, position, radius, parent) and the six decimals must equal the client's
  // print format, since the texts are compared as strings. Reading the numbers as float rounds
  // them to single precision before they are printed.
  std::snprintf(text, sizeof(text), "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %d", pose["orientation"][0].get<float>(),
                pose["orientation"][1].get<float>(), pose["orientation"][2].get<float>(),
                pose["orientation"][3].get<float>(), pose["position"][0].get<float>(), pose["position"][1].get<float>(),
                pose["position"][2].get<float>(), hand["joint_radii"][i].get<float>(),
                hand["joint_parents"][i].get<int>());
  return text;
}

std::string vertexText(const json& hand, int i) {
  const json& p = hand["vertex_positions"][i];
  const json& n = hand["vertex_normals"][i];
  const json& uv = hand["vertex_uvs"][i];
  const json& b = hand["vertex_blend_indices"][i];
  const json& w = hand["vertex_blend_weights"][i];
  char text[512];
  // Position, normal, texture coordinates, four blend indices and four blend weights, in the order
  // the client prints them; a change on one side needs the same change on the other.
  std::snprintf(text, sizeof(text), "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %d %d %d %d %.6f %.6f %.6f %.6f",
                p[0].get<float>(), p[1].get<float>(), p[2].get<float>(), n[0].get<float>(), n[1].get<float>(),
                n[2].get<float>(), uv[0].get<float>(), uv[1].get<float>(), b[0].get<int>(), b[1].get<int>(),
                b[2].get<int>(), b[3].get<int>(), w[0].get<float>(), w[1].get<float>(), w[2].get<float>(),
                w[3].get<float>());
  return text;
}

TEST_F(HandsThroughLoader, HandMeshFromTheConfiguredFile) {
  const std::string meshFile = std::string(HAND_ASSET_DIR) + "/hand_mesh.json";
  const auto child = runClient({"mesh", "full"}, {{"hand", {{"mesh_path", meshFile}}}});
  expectClean(child);
  const json mesh = json::parse(std::ifstream(meshFile));
  for (const char* hand : {"left", "right"}) {
    SCOPED_TRACE(hand);
    const json& data = mesh["hand_meshes"][hand];
    EXPECT_EQ(printed(child.out, std::string(hand) + "-joint-3"), jointText(data, 3));
    // The mesh has 1360 vertices, so 1359 is the last one and shows that the copy reached the end
    // of the vertex arrays.
    EXPECT_EQ(printed(child.out, std::string(hand) + "-vertex-1359"), vertexText(data, 1359));
    // The total stands for the whole index list, so the client needs to print one number instead
    // of the list.
    long long sum = 0;
    for (const auto& index : data["indices"]) {
      sum += index.get<int>();
    }
    EXPECT_EQ(printed(child.out, std::string(hand) + "-index-sum"), std::to_string(sum));
  }
  EXPECT_TRUE(hasMessage(child.err, "OpenXR_HandTrackingMesh: mesh two call buffer validation failure."));
  EXPECT_TRUE(hasMessage(child.err, "mesh should not be nullptr"));
}

TEST_F(HandsThroughLoader, HandMeshWithoutFileOrWithoutTheHand) {
  expectClean(runClient({"mesh", "none"}, json()));
  // A file with only the left hand.
  json mesh = json::parse(std::ifstream(std::string(HAND_ASSET_DIR) + "/hand_mesh.json"));
  // Only the "right" entry goes; the left hand stays complete, so the client's "leftonly" run can
  // tell the two hands apart.
  mesh["hand_meshes"].erase("right");
  test::writeJson(home_.path() / "left_only.json", mesh);
  const auto child = runClient({"mesh", "leftonly"}, {{"hand", {{"mesh_path", "left_only.json"}}}});
  expectClean(child);
  bool parseMessage = false;
  for (const auto& message : errorMessages(child.err)) {
    // rfind with position 0 tests for a prefix. The text after it is the parser's own and is not
    // compared.
    parseMessage = parseMessage || message.rfind("Failed to parse hand mesh json: ", 0) == 0;
  }
  EXPECT_TRUE(parseMessage) << child.err;
}

// A file whose indices name vertices or joints the mesh lacks gives the
// application what it gets without a mesh file, and one line per call names it.
TEST_F(HandsThroughLoader, HandMeshNamingVerticesOrJointsItLacksIsNoMesh) {
  json mesh = json::parse(std::ifstream(std::string(HAND_ASSET_DIR) + "/hand_mesh.json"));
  // One fault for each hand, of two different kinds, so that each hand has its own message. Vertex
  // indices must be below 1360 and joint parents below 26, which makes 1400 and 26 out of range;
  // 26 is the first value refused.
  mesh["hand_meshes"]["left"]["indices"][0] = 1400;
  mesh["hand_meshes"]["right"]["joint_parents"][3] = 26;
  test::writeJson(home_.path() / "damaged.json", mesh);
  const auto child = runClient({"mesh", "none"}, {{"hand", {{"mesh_path", "damaged.json"}}}});
  expectClean(child);
  int left = 0;
  int right = 0;
  for (const auto& message : errorMessages(child.err)) {
    // Adding the result of the comparison counts the exact matches, so a message repeated too
    // often fails as well as a missing one.
    left += message == "OpenXR_HandTrackingMesh: hand mesh file damaged.json refused: left hand indices[0]: 1400 is "
                       "not below 1360";
    right += message == "OpenXR_HandTrackingMesh: hand mesh file damaged.json refused: right hand joint_parents[3]: "
                        "26 is not below 26";
  }
  // Exact and larger buffers, for each hand.
  EXPECT_EQ(left, 2) << child.err;
  EXPECT_EQ(right, 2) << child.err;
}

TEST_F(HandsThroughLoader, VirtualKeyboardOfASession) {
  const auto child = runClient({"keyboard"}, json());
  expectClean(child);
  // The messages are matched letter by letter, including the first, which spells out a condition
  // as source text.
  for (const char* message : {"Met Expectation: virtualKeyboards_.find(sessionData) != virtualKeyboards_.end()",
                              "session should not be XR_NULL_HANDLE", "XrSession 0xdead not registered",
                              "createInfo should not be nullptr", "keyboard should not be nullptr",
                              "scale should not be nullptr", "modelVisibility should not be nullptr",
                              "keyboardSpace should not be nullptr",
                              "createInfo should have type 'XR_TYPE_VIRTUAL_KEYBOARD_SPACE_CREATE_INFO_VEXA'"}) {
    EXPECT_TRUE(hasMessage(child.err, message)) << message << "\n" << child.err;
  }
}

}  // namespace
}  // namespace tessaly
