// Eye, body and face tracking through Debian's OpenXR loader: our client
// application runs its tables against the built runtime (XR_RUNTIME_JSON
// names our manifest) in batch mode on the Lumo Pro headset model, with a
// temporary home and a configuration that names the recording of each run.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "movement_test_support.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the client in a child process for each configuration and judges it by what it leaves
// behind: the exit status, the "value <label> ..." lines on standard output and the error lines on
// standard error. runClient writes the recording and the configuration, then starts the child.
// expectClean comes next in each test, and printed, printedPose and hasError then pick single
// facts out of the captured text. Checks made inside the client reach these tests through its exit
// status and its "FAILED" lines.
class MovementThroughLoader : public ::testing::Test {
 protected:
  // Writes `text` as the recording file `name` in the home and names it (an empty name: no recording).
  test::ChildResult runClient(const std::string& mode, const std::string& name = "", const std::string& text = "") {
    json config = {{"use_batch_mode", true}, {"log_level", "warning"}, {"device_profile", "Vexa Lumo Pro"}};
    if (!name.empty()) {
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the child starts. Binary mode keeps the bytes of the binary form unchanged.
      std::ofstream(home_.path() / name, std::ios::binary) << text;
      // Indexing creates the nested objects, so without a recording the configuration has no
      // "tracking" key. The bare file name is stored, although the file lies in the home.
      config["tracking"]["movement"]["default"] = name;
    }
    const fs::path configFile = home_.path() / "sim_core_configuration.json";
    // Opening the stream truncates the file, so a second run in the same test replaces the
    // configuration of the first.
    std::ofstream(configFile) << config.dump(1);
    return test::runChild(MOVEMENT_CLIENT_PATH, {mode},
                          test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), configFile.string()));
  }

  // The text after the "][E][...] " prefix must equal `message` as a whole, so a longer line that
  // merely contains it does not count, nor does the same text logged at another level.
  static bool hasError(const std::string& log, const std::string& message) {
    static const std::regex errorLine(R"(\]\[E\]\[[^\]]*\] (.*))");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, errorLine) && match[1] == message) {
        return true;
      }
    }
    return false;
  }

  // Returns the rest of the first line that carries the label: "value flags-0 15" gives "15" for
  // "flags-0". The space that ends the key keeps "flags" from matching "flags-0". A label that was
  // not printed gives "?", and a last line without a newline is read to its end.
  static std::string printed(const std::string& out, const std::string& label) {
    const std::string key = "value " + label + " ";
    const std::size_t at = out.find(key);
    return at == std::string::npos ? "?" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  }

  // Expects seven numbers, orientation before position. When the label is missing, the "?" stops
  // the extraction and the pose stays all zero.
  static XrPosef printedPose(const std::string& out, const std::string& label) {
    XrPosef pose{};
    std::istringstream in(printed(out, label));
    in >> pose.orientation.x >> pose.orientation.y >> pose.orientation.z >> pose.orientation.w >> pose.position.x >>
        pose.position.y >> pose.position.z;
    return pose;
  }

  // The exit status has a meaning only after a normal exit, so a child killed by a signal ends
  // this helper at the first check. Both streams go into the message because the client's own
  // account of a failure is in them.
  static void expectClean(const test::ChildResult& child) {
    ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
    EXPECT_EQ(child.out.find("FAILED"), std::string::npos) << child.out;
  }

  // Belongs to the fixture, so the runs of one test share this home and find the files of earlier
  // runs in it.
  test::TempHome home_{"tessaly_movement_loader"};
};

TEST_F(MovementThroughLoader, SystemPropertiesReportEveryMovementExtension) {
  const auto child = runClient("system");
  expectClean(child);
  EXPECT_EQ(printed(child.out, "flags"), "1 1 1 1 1 1") << child.out;
}

// Plays one recording in both forms. Each printed gaze must lie near frame 0, and the two runs
// must then print the same text, digit for digit, which is stricter than the pose tolerance.
TEST_F(MovementThroughLoader, GazesOfBothFormsSitOnTheHead) {
  const json recording = test::movementJson();
  std::string gazes[2];
  const std::pair<const char*, std::string> forms[] = {{"recording.json", recording.dump()},
                                                       {"recording.bin", test::toBinary(recording)}};
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(forms[form].first);
    const auto child = runClient("eye", forms[form].first, forms[form].second);
    expectClean(child);
    for (int eye = 0; eye < 2; ++eye) {
      const std::string label = eye == 0 ? "gaze-left" : "gaze-right";
      EXPECT_TRUE(test::nearPose(printedPose(child.out, label), test::recordedGaze(0, eye)))
          << printed(child.out, label);
      gazes[form] += printed(child.out, label) + "\n";
    }
    EXPECT_EQ(printed(child.out, "confidence-left"), "0.50000 1");
    // A bad tracker handle must have been refused in the log. A null handle and an unregistered
    // one give different messages, and either will do.
    EXPECT_TRUE(hasError(child.err, "eyeTracker should not be XR_NULL_HANDLE") ||
                hasError(child.err, "XrEyeTrackerQV 0xbad not registered"))
        << child.err;
  }
  EXPECT_EQ(gazes[0], gazes[1]);
}

// The first file is spoiled by one extra key at its top level. The second has valid binary content
// and fails through its extension alone. In both cases the client still has to end cleanly, with
// the lack of data showing up at the queries.
TEST_F(MovementThroughLoader, UnreadableRecordingsLeaveTrackersWithoutData) {
  json unknownKey = test::movementJson();
  unknownKey["unknownKey"] = 1;
  const std::pair<const char*, std::string> cases[] = {{"unknown.json", unknownKey.dump()},
                                                       {"recording.pb", test::toBinary(test::movementJson())}};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto child = runClient("nodata", name, text);
    expectClean(child);
    EXPECT_TRUE(hasError(child.err, "Eye Tracking Mock Data does not have a data for getEyeData")) << child.err;
    EXPECT_TRUE(hasError(child.err, "Body Tracking Mock Data does not have a data for getBodyJointsData")) << child.err;
  }
}

TEST_F(MovementThroughLoader, BodySkeletonsJointsFullBodyAndCalibration) {
  const auto child = runClient("body", "recording.json", test::movementJson().dump());
  expectClean(child);
  // This message and the next are logged without stopping the client: it still ends cleanly and
  // gets a pose for joint 83.
  EXPECT_TRUE(hasError(child.err,
                       "Body data loaded into Tessaly doesn't contain information about full body tracking, but the "
                       "application asked for FBT"))
      << child.err;
  EXPECT_TRUE(hasError(child.err, "Body tracker is created with XR_BODY_JOINT_SET_DEFAULT_QV body joint set, but the "
                                  "skeleton is created with 84 joints"))
      << child.err;
  // The last joint and its parent: in the recorded skeleton the last joint hangs on the one before
  // it, so 70 joints end with 69 under 68.
  EXPECT_EQ(printed(child.out, "skeleton 70-last"), "69 68");
  EXPECT_EQ(printed(child.out, "skeleton 84-last"), "83 82");
  // 15 is 1 + 2 + 4 + 8: orientation and position are both valid and both tracked.
  EXPECT_EQ(printed(child.out, "flags-0"), "15");
  for (const auto& [label, joint] : {std::pair<const char*, int>{"joint-0", 0}, {"joint-7", 7}, {"joint-83", 83}}) {
    EXPECT_TRUE(test::nearPose(printedPose(child.out, label), test::recordedJoint(0, joint)))
        << label << " " << printed(child.out, label);
  }
}

// Each result pairs a request with the code it must return, where 0 is success and -1 a validation
// failure. With 70 recorded weights both versions are served and wrongly sized requests are
// refused. With 63, the request for 70 fails because the recording is too short.
TEST_F(MovementThroughLoader, FaceWeightsOfBothVersions) {
  struct Case {
    int weights;
    std::vector<std::pair<std::string, std::string>> results;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {70,
       {{"weights 63", "0"}, {"weights 70", "0"}, {"version 1 with 62", "-1"}, {"version 1 with 3 confidences", "-1"},
        {"version 2 with 63", "-1"}},
       {"Face expression weight data is not correct size", "Face expression confidence data is not correct size"}},
      {63,
       {{"weights 63", "0"}, {"weights 70", "-1"}},
       {"Face Tracking Mock Data does not have the correct data for getFaceData"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weights);
    const auto child =
        runClient("face", "face" + std::to_string(c.weights) + ".json", test::movementJson(3, 84, 84, c.weights).dump());
    expectClean(child);
    for (const auto& [name, result] : c.results) {
      EXPECT_EQ(printed(child.out, "result-" + name), result) << name;
    }
    for (const auto& message : c.messages) {
      EXPECT_TRUE(hasError(child.err, message)) << message << "\n" << child.err;
    }
    EXPECT_EQ(printed(child.out, "valid-weights 63"), "1");
    char expected[96];
    // Has to match the client's output character for character: the first and last of the 63
    // weights, then the two confidences, with five decimals each.
    std::snprintf(expected, sizeof(expected), "%.5f %.5f %.5f %.5f", test::recordedWeight(0, 0),
                  test::recordedWeight(0, 62), 0.5, 0.6);
    EXPECT_EQ(printed(child.out, "weights-weights 63"), expected);
  }
}

// The handle itself is checked inside the client, so a clean run is the whole result here.
TEST_F(MovementThroughLoader, WithoutARecordingTheFirstCreationLeavesNoHandle) {
  const auto child = runClient("nopath");
  expectClean(child);
}

}  // namespace
}  // namespace tessaly
