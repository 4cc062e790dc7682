// Applications that end their process without destroying the runtime's
// handles (OpenXR does not ask them to): our client ends frames on a Vulkan
// session through the OpenXR loader, asks for an anchor to be saved, then
// returns from main, or calls exit() on the main thread or on a thread of its
// own while its frame thread is in the frame loop; with the Vulkan validation
// layer on and off, in batch mode and in the desktop window (on an X server
// of the test's own). The session is recorded all along. Each process must
// end with status 0, without an error line of the runtime, without a report
// of the validation layer, and leave behind what the end of its session and
// instance would have written: the recording complete (with its index), the
// anchor in the anchor file, the window's layout files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "display_support.h"
#include "ktq/RecordFileReader.h"
#include "ktq/StreamId.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

// An anchor saved by an earlier run, in the anchor file before each run.
constexpr const char* kEarlierAnchor = "0e1d2c3b-4a59-4687-9a5b-6c7d8e9f0a1b";

struct Case {
  const char* way;  // the client's first argument
  bool validation;
  bool windowed;
};

std::string describe(const Case& c) {
  return std::string(c.way) + (c.validation ? " with" : " without") + " the validation layer" +
         (c.windowed ? " in the window" : " in batch mode");
}

// The lines of the output that tell of a fault: the runtime's error lines,
// the validation layer's reports (the client prints them), a frame call that
// failed, sanitizer reports.
std::vector<std::string> faultLines(const std::vector<std::string>& lines) {
  std::vector<std::string> faults;
  for (const std::string& line : lines) {
    if (line.find("][E][") != std::string::npos || line.rfind("validation:", 0) == 0 ||
        line.rfind("a frame failed", 0) == 0 || line.find("Sanitizer") != std::string::npos) {
      faults.push_back(line);
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::ostringstream text;
  for (const std::string& line : lines) text << line << "\n";
  return text.str();
}

// How a wait status reads.
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The rest of the first line that starts with `prefix`, or "".
std::string fact(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// An anchor file as the runtime writes it, holding the earlier anchor.
std::string earlierAnchorFile() {
  const std::string entry = std::string("{\"anchor\": \"") + kEarlierAnchor + "\", \"enabled\": false";
  return std::string("{\"anchors\": [\"") + kEarlierAnchor + "\"], \"components\": {" +
         "\"Locatable\": [" + entry +
         ", \"pose\": {\"orientation\": {\"w\": 1.0, \"x\": 0.0, \"y\": 0.0, \"z\": 0.0}, "
         "\"position\": {\"x\": 0.0, \"y\": 1.0, \"z\": -2.0}}}], " +
         "\"Sharable\": [" + entry + "}], \"Storable\": [" + entry + "}]}}\n";
}

// Runs the client one way and judges how its process ended and what it left.
void runAndJudge(const Case& c) {
  SCOPED_TRACE(describe(c));
  TempHome home("tessaly_process_end");
  ASSERT_FALSE(home.path().empty());
  const fs::path persist = home.persistDir();
  fs::create_directories(persist);
  const fs::path recording = home.path() / "session.ktq";
  const fs::path config = home.path() / "sim_core_configuration.json";
  std::ofstream(config) << "{\"use_batch_mode\": " << (c.windowed ? "false" : "true")
                        << ", \"log_level\": \"warning\", \"app_anchor_data\": \"app_anchors.json\""
                        << ", \"session_capture\": {\"exec_state\": \"record\", \"record_path\": \""
                        << recording.string() << "\"}}\n";
  std::ofstream(persist / "app_anchors.json") << earlierAnchorFile();
  // Layout files that the session changes: no window's visibility is known
  // yet, and ImGui knows the "Composition" window only.
  std::ofstream(persist / "ui.json") << "{\"visible\": {}}\n";
  std::ofstream(persist / "imgui.ini") << "[Window][Composition]\nPos=809,0\nSize=791,1200\nCollapsed=0\n\n";

  Environment environment = loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string());
  std::unique_ptr<XServer> x;
  if (c.windowed) {
    x = std::make_unique<XServer>();
    ASSERT_TRUE(x->running());
    environment.emplace_back("DISPLAY", x->display());
  } else {
    environment.emplace_back("DISPLAY", "");
  }
  Process client(PROCESS_END_CLIENT_PATH, {c.way, c.validation ? "on" : "off", "anchor"}, environment);
  ASSERT_TRUE(client.started());
  const int status = client.wait(std::chrono::seconds(120 * kSanitizerSlowdown));
  const std::vector<std::string> lines = client.lines();
  const std::string output = joined(lines);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  EXPECT_FALSE(fact(lines, "frames ended: ").empty()) << output;
  EXPECT_EQ(fact(lines, "validation errors: "), "0") << output;
  EXPECT_EQ(joined(faultLines(lines)), "") << output;
  // The handles left behind are told about, as at the library's unload.
  EXPECT_NE(output.find("ObjectRegistry has 1 XrInstance(s) still registered"), std::string::npos) << output;

  // The recording was completed: it reads back with its index and holds the views of the frames.
  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(recording.string()), 0) << output;
  EXPECT_TRUE(reader.hasIndex());
  std::uint32_t viewRecords = 0;
  for (const ktq::StreamId& id : reader.getStreams()) {
    if (reader.getFlavor(id).find("ViewStream") != std::string::npos) {
      viewRecords += reader.getRecordCount(id, ktq::RecordType::Data);
    }
  }
  EXPECT_GE(viewRecords, 1u);
  reader.closeFile();

  // The anchor asked to be saved just before the end is in the anchor file, beside the earlier one.
  const std::string anchor = fact(lines, "anchor ");
  ASSERT_EQ(anchor.size(), 36u) << output;
  const std::string anchors = readFile(persist / "app_anchors.json");
  EXPECT_NE(anchors.find(anchor), std::string::npos) << anchors;
  EXPECT_NE(anchors.find(kEarlierAnchor), std::string::npos) << anchors;

  // The window's layout files hold what the session changed.
  if (c.windowed) {
    EXPECT_NE(readFile(persist / "ui.json").find("\"settings\""), std::string::npos) << readFile(persist / "ui.json");
    EXPECT_NE(readFile(persist / "imgui.ini").find("[Window][Debug##Default]"), std::string::npos)
        << readFile(persist / "imgui.ini");
  }
}

// Every way of ending, each with the validation layer on and off, in batch
// mode and in the window.
TEST(ProcessEnd, AProcessEndingWithLiveHandlesEndsCleanlyAndKeepsWhatItsEndWrites) {
  for (const char* way : {"return", "exit-main", "exit-thread"}) {
    for (const bool validation : {true, false}) {
      for (const bool windowed : {false, true}) {
        runAndJudge({way, validation, windowed});
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::test
