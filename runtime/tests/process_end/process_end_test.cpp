// Applications that end their process without destroying the runtime's
// handles (OpenXR does not ask them to): our client ends frames on a Vulkan
// session through the OpenXR loader, asks for an anchor to be saved, then
// ends its process in one of the ways OpenXR and POSIX allow (see the rows
// below and process_end_client.cpp); with the Vulkan validation layer on and
// off, in batch mode and in the desktop window (on an X server of the test's
// own), each a few times, as an ending that goes wrong one time in several is
// a wrong ending. The session is recorded all along. Each process must end
// with status 0, without an error line of the runtime, without a report of
// the validation layer, and leave behind what the end of its session and
// instance would have written: the recording complete (with its index), the
// anchor in the anchor file, the window's layout files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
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

// The frames a forked child with an instance of its own ends at least
// (process_end_client.cpp).
constexpr long long kOwnChildFrames = 10;

// An anchor saved by an earlier run, in the anchor file before each run.
constexpr const char* kEarlierAnchor = "0e1d2c3b-4a59-4687-9a5b-6c7d8e9f0a1b";

// One way of ending and what it leaves.
struct Row {
  const char* way;  // the client's first argument
  // The client saves an anchor just before its end. Not where the timing of
  // the end is the point: the anchor's work makes the runtime's static
  // objects that the exit handlers destroy, and those decide the end when
  // their turn comes.
  bool anchor = true;
  // The client ends frames (and the session is recorded from its first frame).
  bool frames = true;
  // The runtime warns of the instance left alive; false: it may (an instance
  // whose destruction was under way when the process ended).
  bool leftoverWarning = true;
};

// The ways of ending, each a test of its own.
const Row kRows[] = {
    {"return"},
    {"exit-main"},
    {"exit-thread"},
    // exit() from another thread after the first instance was destroyed and a second made.
    {"remade", false},
    // exit() from another thread while a frame call waits for the runtime's GPU work.
    {"exit-composing", false},
    // exit() once the session began, before the first frame.
    {"exit-early", false, false},
    // A forked child calls exit(); the parent then ends as exit-thread does.
    {"fork"},
    // The parent destroys everything and forks; the child makes an instance of its own and
    // ends as exit-thread does.
    {"fork-own"},
    // A forked child with the parent's handles alive (and its anchor save in flight) makes an
    // instance of its own and calls exit(); the parent then ends as exit-thread does.
    {"fork-inherit"},
    // exit() from another thread while the main thread is inside xrDestroyInstance.
    {"exit-destroying", true, true, false},
    // The application's debug-utils callback throws on the runtime's warning at the end.
    {"throwing-callback"},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.way; }

struct Case {
  Row row;
  bool validation;
  bool windowed;
  int run;
};

std::string describe(const Case& c) {
  return std::string(c.row.way) + (c.validation ? " with" : " without") + " the validation layer" +
         (c.windowed ? " in the window" : " in batch mode") + ", run " + std::to_string(c.run + 1);
}

// How many times each way runs in each setting: a fault that shows one time
// in five must not slip through. TESSALY_PROCESS_END_RUNS asks for more.
int runsPerSetting() {
  const char* runs = std::getenv("TESSALY_PROCESS_END_RUNS");
  const int asked = runs != nullptr ? std::atoi(runs) : 0;
  return asked > 0 ? asked : 3;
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

// The number after `prefix` in the first line that starts with it, or -1.
long long number(const std::vector<std::string>& lines, const std::string& prefix) {
  const std::string text = fact(lines, prefix);
  return text.empty() ? -1 : std::atoll(text.c_str());
}

// What a forked child left: it ended with status 0, changed none of the
// runtime's files (they are the parent's) and printed nothing but the
// client's own report from its last exit handler (so every exit handler
// before it returned, and none of the runtime's wrote or warned). Ending "at
// once" is told from waiting for a thread of the parent's (for ever) or for
// the runtime's GPU work (seconds): the child's own end, the exit handlers of
// the graphics libraries freeing their tables in pages copied from the
// parent, takes a quarter of a second on a quiet machine and over one on a
// loaded one (more with the validation layer's tables), so the bound is not
// a measure of speed.
void judgeChild(const Case& c, const std::vector<std::string>& lines, const std::string& output) {
  const std::string ended = fact(lines, "child ended: ");
  ASSERT_FALSE(ended.empty()) << output;
  int status = -1;
  long long milliseconds = -1;
  ASSERT_EQ(std::sscanf(ended.c_str(), "%d after %lld ms", &status, &milliseconds), 2) << ended;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  EXPECT_LT(milliseconds, (c.validation ? 20000LL : 4000LL) * kSanitizerSlowdown) << output;
  const std::vector<std::string> report = {"frames ended: ", "validation errors: 0", "callback threw: 0", "ended"};
  bool reported = false;
  for (const std::string& line : lines) {
    if (line.rfind("child: ", 0) != 0) continue;
    const std::string said = line.substr(7);
    EXPECT_TRUE(std::any_of(report.begin(), report.end(),
                            [&said](const std::string& prefix) { return said.rfind(prefix, 0) == 0; }))
        << line << "\n" << output;
    reported = reported || said == "ended";
  }
  EXPECT_TRUE(reported) << output;
  EXPECT_EQ(fact(lines, "child changed: "), "none") << output;
}

// What a forked child that made an instance of its own left: it ended with
// status 0 after its frames, warned of its instance left alive, and its end
// completed the recording and saved its anchor (judged with the files
// below). Its window, when the parent had opened one, stays the parent's.
// Returns the child's anchor.
std::string judgeOwnChild(const Case& c, const std::vector<std::string>& lines, const std::string& output) {
  const std::string ended = fact(lines, "child ended: ");
  int status = -1;
  long long milliseconds = -1;
  EXPECT_EQ(std::sscanf(ended.c_str(), "%d after %lld ms", &status, &milliseconds), 2) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  EXPECT_GE(number(lines, "child: frames ended: "), kOwnChildFrames) << output;
  EXPECT_EQ(fact(lines, "child: validation errors: "), "0") << output;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "child: ended"), lines.end()) << output;
  // Its own instance left alive (the parent had destroyed everything before the fork).
  const std::string leftover = "XrInstance(s) still registered";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&leftover](const std::string& line) {
    return line.rfind("child: ", 0) == 0 && line.find(leftover) != std::string::npos;
  })) << output;
  if (c.windowed) {
    EXPECT_NE(output.find("its sessions run without it"), std::string::npos) << output;
  }
  return fact(lines, "child: anchor ");
}

// What a forked child that inherited the parent's handles alive and made an
// instance of its own left: it made the instance beside the copies, ended
// with status 0, warned of its own instance left and of nothing of the
// parent's (whose instance, session, spaces and swapchains the child's
// registry holds as copies), waited for none of the parent's anchor
// requests (one is in flight at the fork; waiting would time out with an
// error line) and wrote none of the runtime's files (the recording, anchors
// and layout of the copies are the parent's, and its own instance had none).
void judgeInheritingChild(const std::vector<std::string>& lines, const std::string& output) {
  EXPECT_EQ(fact(lines, "child: own xrCreateInstance: "), "0") << output;
  const std::string ended = fact(lines, "child ended: ");
  int status = -1;
  long long milliseconds = -1;
  EXPECT_EQ(std::sscanf(ended.c_str(), "%d after %lld ms", &status, &milliseconds), 2) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  std::vector<std::string> leftovers;
  for (const std::string& line : lines) {
    const auto at = line.find("ObjectRegistry has ");
    if (line.rfind("child: ", 0) == 0 && at != std::string::npos) {
      leftovers.push_back(line.substr(at));
    }
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{"ObjectRegistry has 1 XrInstance(s) still registered"}) << output;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "child: ended"), lines.end()) << output;
  EXPECT_EQ(fact(lines, "child changed: "), "none") << output;
}

// A recording completed: it reads back with its index and holds views; with
// `from` (a predicted display time), none recorded before it.
void judgeRecording(const fs::path& file, long long from, const std::string& output) {
  SCOPED_TRACE(file.string());
  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(file.string()), 0) << output;
  EXPECT_TRUE(reader.hasIndex());
  std::uint32_t viewRecords = 0;
  double earliest = -1;
  for (const auto& record : reader.getIndex()) {
    if (record.recordType == ktq::RecordType::Data &&
        reader.getFlavor(record.streamId).find("ViewStream") != std::string::npos) {
      ++viewRecords;
      if (earliest < 0 || record.timestamp < earliest) earliest = record.timestamp;
    }
  }
  EXPECT_GE(viewRecords, 1u);
  if (from > 0) {
    EXPECT_GE(earliest, static_cast<double>(from) * 1e-9 - 1e-6) << output;
  }
  reader.closeFile();
}

// Runs the client one way and judges how its process ended and what it left.
void runAndJudge(const Case& c) {
  SCOPED_TRACE(describe(c));
  const Row& row = c.row;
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
  Process client(PROCESS_END_CLIENT_PATH, {row.way, c.validation ? "on" : "off", row.anchor ? "anchor" : ""},
                 environment);
  ASSERT_TRUE(client.started());
  const int status = client.wait(std::chrono::seconds(120 * kSanitizerSlowdown));
  const std::vector<std::string> lines = client.lines();
  const std::string output = joined(lines);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  // The client's last exit handler ran: every exit handler before it returned.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ended"), lines.end()) << output;
  if (row.frames) {
    EXPECT_GE(number(lines, "frames ended: "), 1) << output;
  }
  EXPECT_EQ(fact(lines, "validation errors: "), "0") << output;
  EXPECT_EQ(joined(faultLines(lines)), "") << output;
  // The handles left behind are told about, as at the library's unload.
  const std::string way = row.way;
  if (row.leftoverWarning && way != "fork-own") {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("[Tessaly]", 0) == 0 && line.find("ObjectRegistry has 1 XrInstance(s) still registered") !=
                                                     std::string::npos;
    })) << output;
  }
  if (way == "fork") {
    judgeChild(c, lines, output);
  }
  std::vector<std::string> anchorsSaved;
  long long childFirst = 0;
  if (way == "fork-own") {
    anchorsSaved.push_back(judgeOwnChild(c, lines, output));
    childFirst = number(lines, "child: first frame at: ");
    ASSERT_GT(childFirst, 0) << output;
  }
  if (way == "fork-inherit") {
    judgeInheritingChild(lines, output);
  }
  if (row.anchor && way != "fork-own") {
    anchorsSaved.push_back(fact(lines, "anchor "));
  }
  if (std::string(row.way) == "exit-composing") {
    // The frame call that waited for the runtime's GPU work when the exit
    // came returned before the end: the exit waited for that work.
    EXPECT_EQ(fact(lines, "waiting frame call returned: "), "yes") << output;
  }
  if (std::string(row.way) == "throwing-callback") {
    EXPECT_GE(number(lines, "callback threw: "), 1) << output;
  }

  if (row.frames) {
    // The recording was completed: it reads back with its index and holds
    // the views of the frames (fork-own: the child's, which replaced the
    // parent's; fork-inherit: the parent's, which the child left alone).
    judgeRecording(recording, way == "fork-own" ? childFirst : 0, output);
  }
  if (row.anchor) {
    // The anchors asked to be saved just before the end (the child's and,
    // when it has one, the parent's) are in the anchor file, beside the earlier one.
    const std::string anchors = readFile(persist / "app_anchors.json");
    for (const std::string& anchor : anchorsSaved) {
      ASSERT_EQ(anchor.size(), 36u) << output;
      EXPECT_NE(anchors.find(anchor), std::string::npos) << anchors;
    }
    EXPECT_NE(anchors.find(kEarlierAnchor), std::string::npos) << anchors;
  }

  // The window's layout files hold what the session changed.
  if (c.windowed && row.frames) {
    EXPECT_NE(readFile(persist / "ui.json").find("\"settings\""), std::string::npos) << readFile(persist / "ui.json");
    EXPECT_NE(readFile(persist / "imgui.ini").find("[Window][Debug##Default]"), std::string::npos)
        << readFile(persist / "imgui.ini");
  }
}

class ProcessEnd : public ::testing::TestWithParam<Row> {};

// The way of ending, with the validation layer on and off, in batch mode and
// in the window, a few times each.
TEST_P(ProcessEnd, EndsCleanlyAndKeepsWhatItsEndWrites) {
  const int runs = runsPerSetting();
  for (int run = 0; run < runs; ++run) {
    for (const bool validation : {true, false}) {
      for (const bool windowed : {false, true}) {
        runAndJudge({GetParam(), validation, windowed, run});
        if (HasFailure()) return;  // one failing run tells; the rest would repeat it
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessEnd, ::testing::ValuesIn(kRows), [](const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.way;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// The runtime's exit handlers in the C library's list after a number of
// rounds, as the client prints them with the counter preloaded; -1 when not printed.
long heldAfter(const std::vector<std::string>& lines, int rounds) {
  const std::string prefix = "runtime exit handlers after " + std::to_string(rounds) + " rounds: ";
  return static_cast<long>(number(lines, prefix));
}

// The position of the first handler of an object whose name contains
// `object` in the printed exit order, or -1.
int positionInExitOrder(const std::string& order, const std::string& object) {
  std::istringstream words(order);
  std::string word;
  for (int position = 0; words >> word; ++position) {
    if (word.find(object) != std::string::npos) return position;
  }
  return -1;
}

// The environment of a client whose HOME's configuration logs warnings, in
// batch mode or, with an X server, in the desktop window on its display.
Environment clientEnvironment(const TempHome& home, const XServer* x) {
  const fs::path config = home.path() / "sim_core_configuration.json";
  std::ofstream(config) << "{\"use_batch_mode\": " << (x == nullptr ? "true" : "false")
                        << ", \"log_level\": \"warning\"}\n";
  Environment environment = loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string());
  environment.emplace_back("DISPLAY", x == nullptr ? "" : x->display());
  return environment;
}

struct RoundsRow {
  const char* way;
  int rounds;
  bool validation;
};

void PrintTo(const RoundsRow& row, std::ostream* out) { *out << row.way; }

class ProcessEndExitHandlers : public ::testing::TestWithParam<RoundsRow> {};

// Hundreds of sessions on one instance, or tens of instances each with its
// Vulkan instance and device (the graphics libraries loaded anew for each),
// leave the runtime with as many exit handlers in the C library's list as
// after three, and the list as long; the process then ends with the last session alive, and the
// runtime's end still runs before the exit handlers of the graphics
// libraries loaded for that session.
TEST_P(ProcessEndExitHandlers, StayAsManyWhateverTheRounds) {
  if (kSanitizerSlowdown > 1) {
    GTEST_SKIP() << "the sanitizer's own __cxa_atexit comes first and hides which library registers";
  }
  const RoundsRow& row = GetParam();
  TempHome home("tessaly_process_end_handlers");
  ASSERT_FALSE(home.path().empty());
  Environment environment = clientEnvironment(home, nullptr);
  environment.emplace_back("LD_PRELOAD", EXIT_HANDLER_COUNTER_PATH);
  Process client(PROCESS_END_CLIENT_PATH, {row.way, row.validation ? "on" : "off", ""}, environment);
  ASSERT_TRUE(client.started());
  const int status = client.wait(std::chrono::seconds(300));
  const std::vector<std::string> lines = client.lines();
  const std::string output = joined(lines);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ended"), lines.end()) << output;
  EXPECT_EQ(fact(lines, "validation errors: "), "0") << output;
  EXPECT_EQ(joined(faultLines(lines)), "") << output;
  EXPECT_NE(output.find("ObjectRegistry has 1 XrInstance(s) still registered"), std::string::npos) << output;

  const long afterThree = heldAfter(lines, 3);
  ASSERT_GT(afterThree, 0) << output;
  EXPECT_EQ(heldAfter(lines, row.rounds), afterThree) << output;
  // Nor does the C library's list grow: the places the graphics libraries
  // left when they were unloaded are taken again, as no handler of the
  // runtime's stays above them.
  const long listAfterThree = number(lines, "exit list after 3 rounds: ");
  ASSERT_GT(listAfterThree, 0) << output;
  EXPECT_EQ(number(lines, "exit list after " + std::to_string(row.rounds) + " rounds: "), listAfterThree) << output;

  const std::string order = fact(lines, "exit order: ");
  const int end = positionInExitOrder(order, "SIMULATOR-end");
  ASSERT_GE(end, 0) << order;
  for (const char* library : {"libvulkan_lvp", "libVkLayer_khronos_validation"}) {
    const int position = positionInExitOrder(order, library);
    if (position >= 0) {
      EXPECT_LT(end, position) << library << " in " << order;
    }
  }
  if (row.validation) {
    EXPECT_GE(positionInExitOrder(order, "libVkLayer_khronos_validation"), 0) << order;
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, ProcessEndExitHandlers,
                         ::testing::Values(RoundsRow{"sessions", 300, false}, RoundsRow{"instances", 30, true}),
                         [](const ::testing::TestParamInfo<RoundsRow>& info) { return std::string(info.param.way); });

// An exit while the desktop window draws its first frames, with the exit
// handler counter preloaded: right after the first frame ended, once a
// thread of the window's device runs, and after ten frames. The window's
// device compiled its drawing code when the session began, so the shader
// compiler's exit handlers (and the driver's) were registered before the
// runtime's, which runs first and stops the window's work while the
// compiler still works; every run ends cleanly.
struct WindowExitRow {
  const char* way;
  const char* frames;
};

void PrintTo(const WindowExitRow& row, std::ostream* out) { *out << row.way; }

class ProcessEndWhileTheWindowDraws : public ::testing::TestWithParam<WindowExitRow> {};

TEST_P(ProcessEndWhileTheWindowDraws, TheRuntimesEndRunsBeforeTheGraphicsLibrariesEnd) {
  if (kSanitizerSlowdown > 1) {
    GTEST_SKIP() << "the sanitizer's own __cxa_atexit comes first and hides which library registers";
  }
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    TempHome home("tessaly_process_end_window");
    ASSERT_FALSE(home.path().empty());
    XServer x;
    ASSERT_TRUE(x.running());
    Environment environment = clientEnvironment(home, &x);
    environment.emplace_back("LD_PRELOAD", EXIT_HANDLER_COUNTER_PATH);
    Process client(PROCESS_END_CLIENT_PATH, {GetParam().way, "off", "", GetParam().frames}, environment);
    ASSERT_TRUE(client.started());
    const int status = client.wait(std::chrono::seconds(120));
    const std::vector<std::string> lines = client.lines();
    const std::string output = joined(lines);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ended"), lines.end()) << output;
    EXPECT_EQ(joined(faultLines(lines)), "") << output;
    const std::string order = fact(lines, "exit order: ");
    const int end = positionInExitOrder(order, "SIMULATOR-end");
    ASSERT_GE(end, 0) << output;
    for (const char* library : {"libLLVM", "libvulkan_lvp"}) {
      const int position = positionInExitOrder(order, library);
      EXPECT_TRUE(position < 0 || end < position) << library << " at " << position << ", the runtime's end at " << end;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessEndWhileTheWindowDraws,
                         ::testing::Values(WindowExitRow{"exit-window-compiling", ""},
                                           WindowExitRow{"exit-window-frames", "10"}),
                         [](const ::testing::TestParamInfo<WindowExitRow>& info) {
                           std::string name = info.param.way;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Hundreds of sessions in the desktop window, one after another on one
// instance: each makes the window's device anew and imports the composited
// eye images into it from file descriptors of their memory. The process
// holds as many open descriptors after 300 sessions as after 3 (after 30 in
// the sanitizer builds, whose sessions take several times as long: a
// descriptor left by each session shows there as well).
TEST(ProcessEndDescriptors, StayAsManyAfterHundredsOfSessionsInTheWindow) {
  constexpr int kRounds = kSanitizerSlowdown > 1 ? 30 : 300;
  TempHome home("tessaly_process_end_descriptors");
  ASSERT_FALSE(home.path().empty());
  XServer x;
  ASSERT_TRUE(x.running());
  Environment environment = clientEnvironment(home, &x);
  Process client(PROCESS_END_CLIENT_PATH, {"sessions", "off", "", std::to_string(kRounds)}, environment);
  ASSERT_TRUE(client.started());
  const int status = client.wait(std::chrono::seconds(600 * kSanitizerSlowdown));
  const std::vector<std::string> lines = client.lines();
  const std::string output = joined(lines);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << statusText(status) << "\n" << output;
  EXPECT_EQ(joined(faultLines(lines)), "") << output;
  const long afterThree = static_cast<long>(number(lines, "descriptors after 3 rounds: "));
  ASSERT_GT(afterThree, 0) << output;
  EXPECT_EQ(static_cast<long>(number(lines, "descriptors after " + std::to_string(kRounds) + " rounds: ")), afterThree)
      << output;
}

}  // namespace
}  // namespace tessaly::test
