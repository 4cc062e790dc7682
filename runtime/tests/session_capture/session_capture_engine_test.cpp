// Session capture under an engine-style application through the real OpenXR
// loader (our capture engine client): xrWaitFrame on a game thread, the frames
// begun and ended on a render thread, events polled and the session ended on
// a third, with no hand-shake of the application's own. The session ends at
// random points of frames whose composited images the runtime copies into a
// replay file; in the window, while the Record & Replay window asks for its
// states, its snapshots and the session's end beside the polling thread.
// Every call returns, the application sees only results OpenXR allows, and
// the files written are complete.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../window/display_support.h"
#include "capture_window_layout.h"
#include "child_process.h"
#include "standin_dialog.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "session_capture/ktq_session_capture_streams.h"

namespace {

namespace fs = std::filesystem;

int countOf(const std::string& output, const std::string& text) {
  int count = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

std::string tail(const std::string& output) { return output.substr(output.size() > 8000 ? output.size() - 8000 : 0); }

// The error lines of a run but those of a frame call made after the session
// ended (the application's frame threads learn of the end from their calls'
// results: the runtime logs each refusal, and the capture layer the failed
// result it passes on).
std::vector<std::string> unexpectedErrors(const std::string& output) {
  std::vector<std::string> errors;
  for (const std::string& line : tessaly::test::errorLines(output)) {
    if (line.find(" is not running") == std::string::npos &&
        line.find("Failed Expectation: XR_SUCCEEDED(result)") == std::string::npos) {
      errors.push_back(line);
    }
  }
  return errors;
}

// A recording for the client's actions whose one snapshot group, at its
// start, asks for more frames than any session draws: a replay into a replay
// file copies every frame from its first on.
void writeEveryFrameRecording(const fs::path& file) {
  ktq::RecordFileWriter writer;
  ktq::session_capture::SnapshotStream snapshots(1.0);
  ktq::session_capture::BoolActionStream select("select", "/user/hand/left", 1.0);
  ktq::session_capture::PosefActionStream aim("aim", "/user/hand/left", 1.0);
  for (ktq::Recordable* stream : std::initializer_list<ktq::Recordable*>{&snapshots, &select, &aim}) {
    writer.addRecordable(stream);
  }
  ASSERT_EQ(writer.createFileAsync(file.string()), 0);
  snapshots.createDataRecord(1.0, 1000000);
  for (int i = 0; i < 4; ++i) {
    select.createDataRecord(1.0 + 0.05 * i, i % 2 == 0);
    aim.createDataRecord(1.0 + 0.05 * i, XrPosef{{0, 0, 0, 1}, {0.1f * static_cast<float>(i), 1.2f, -0.4f}});
  }
  ASSERT_EQ(writer.writeRecordsAsync(100.0), 0);
  ASSERT_EQ(writer.waitForFileClosed(), 0);
}

// The engine client in batch mode, the runtime replaying a recording into a
// replay file with every frame captured: round after round, a new instance
// and session, ended by the event thread at a random point of the first
// frames the replay copies (the render thread inside xrBeginFrame or
// xrEndFrame, the copy on the GPU, or between frames). Every round's session
// ends, every thread returns, the replay file of the last round is complete.
TEST(SessionCaptureEngine, SessionsEndAtRandomPointsOfCapturedFrames) {
  const tessaly::test::TempHome home("tessaly_capture_engine");
  ASSERT_FALSE(home.path().empty());
  const fs::path recording = home.path() / "every_frame.ktq";
  const fs::path replayFile = home.path() / "replayed.ktq";
  ASSERT_NO_FATAL_FAILURE(writeEveryFrameRecording(recording));
  const fs::path config = home.path() / "config.json";
  std::ofstream(config) << R"({"use_batch_mode": true, "log_level": "info", "session_capture": {"exec_state": )"
                        << R"("replay", "record_path": ")" << recording.string() << R"(", "replay_path": ")"
                        << replayFile.string() << R"(", "quit_when_complete": false}})" << '\n';
  constexpr int kRounds = 6;
  for (const char* seed : {"1", "2"}) {
    SCOPED_TRACE(std::string("seed ") + seed);
    const auto run =
        tessaly::test::runChild(CAPTURE_ENGINE_CLIENT_PATH, {"replay", std::to_string(kRounds), seed},
                                tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string()));
    const std::string log = run.out + run.err;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << tail(log);
    EXPECT_NE(run.out.find("DONE 0"), std::string::npos) << tail(log);
    EXPECT_EQ(countOf(run.out, "ENDED "), kRounds) << tail(log);
    // Each round's replay began and copied frames.
    EXPECT_EQ(countOf(log, "num groups = 1"), kRounds) << tail(log);
    const int captured = countOf(log, ", capturing frameIdx=");
    std::cout << "seed " << seed << ": " << captured << " frames captured in " << kRounds << " rounds\n";
    EXPECT_GE(captured, kRounds);
    EXPECT_EQ(unexpectedErrors(log), std::vector<std::string>{}) << tail(log);
    ktq::RecordFileReader reader;
    EXPECT_EQ(reader.openFile(replayFile.string()), 0) << "the last round's replay file is not complete";
  }
}

// The engine client in the window, its sessions' Record & Replay section the
// only tool window shown, the stand-in zenity answering the save dialog with a
// file. Each round's session is recorded from the section (the dialog's answer
// asks for RECORD on the render thread, inside xrEndFrame, while the event
// thread polls); then a snapshot of five frames is asked for and, once its
// first frame is copied, asked for again, and the session is asked to exit
// at a random point of one of the next frames, while they are copied. Every
// recording is asked for and applied, every round's session ends, every
// thread returns, frames are captured, and the recording file is complete.
TEST(SessionCaptureEngineWindowed, SectionStateChangesRaceThePollAndTheSessionsEnd) {
  using namespace std::chrono_literals;
  const auto slow = tessaly::test::kSanitizerSlowdown;
  tessaly::test::XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  const tessaly::test::TempHome home("tessaly_capture_engine_window");
  ASSERT_FALSE(home.path().empty());
  tessaly::test::writeSettledUserData(home);
  tessaly::test::showOnlyRecordAndReplay(home);
  const fs::path recording = home.path() / "section.ktq";
  tessaly::test::StandinDialog standin;
  standin.answer(recording.string() + "\n", 0);
  tessaly::test::Environment environment = tessaly::test::applicationEnvironment(x, home, RUNTIME_MANIFEST);
  for (const auto& entry : standin.environment()) environment.push_back(entry);
  constexpr int kRounds = 3;
  tessaly::test::Process client(CAPTURE_ENGINE_CLIENT_PATH, {"window", std::to_string(kRounds), "3"}, environment);
  ASSERT_TRUE(client.started());

  // The buttons of the Record & Replay window's left column, in its place in
  // the default layout (x 153 crosses each button left of its label), in the
  // dark theme: "Record" and "Replay" in the idle view, "Stop Recording" and
  // "Take Snapshot(s)" in the record view.
  auto buttons = [&](const tessaly::test::WindowInfo& window) {
    const auto shot = tessaly::test::screenshot(x.display(), window.id);
    if (!shot || shot->width < 440 || shot->height < 1190) return std::vector<tessaly::test::Run>{};
    return tessaly::test::runsInColumn(
        *shot, 153, 890, 1150, [](const tessaly::test::Screenshot::Rgb& p) { return p.r < 40 && p.b > 150; }, 10);
  };
  // The two buttons once drawn, the second one lower than `below` (the
  // record view's is: the window may still show the idle view for a frame
  // after the state changed).
  auto twoButtons = [&](const tessaly::test::WindowInfo& window, std::chrono::seconds limit, int below = 0) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
      if (auto found = buttons(window); found.size() == 2 && found[1].top > below) return std::optional(found);
    }
    return std::optional<std::vector<tessaly::test::Run>>{};
  };
  // A click on a button of that column. Once it has had its effect, the
  // pointer leaves the tool windows, so that no button is drawn hovered in
  // the next screenshot (the window reads the pointer's place each frame:
  // moved at once, it could take the click there).
  auto press = [&](const tessaly::test::WindowInfo& window, const tessaly::test::Run& button) {
    return tessaly::test::click(x, window, 180, button.centre());
  };
  auto moveAway = [&](const tessaly::test::WindowInfo& window) {
    return tessaly::test::xdotool(x, {"mousemove", "--window", tessaly::test::windowIdText(window.id), "520", "300"});
  };
  auto count = [&](const std::string& text) { return countOf(client.output(), text); };
  auto waitFor = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      if (done()) return true;
    }
    return done();
  };

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(client.waitForText("FOCUSED " + std::to_string(round), 120s * slow)) << tail(client.output());
    const auto window = tessaly::test::waitForWindow(x, 60s * slow);
    ASSERT_TRUE(window) << tail(client.output());
    const auto idle = twoButtons(*window, 60s * slow);
    ASSERT_TRUE(idle) << "no Record button in the Record & Replay window";
    ASSERT_TRUE(press(*window, (*idle)[0]));
    ASSERT_TRUE(waitFor([&] { return count("Transitioning from state IDLE to RECORD") == round; }, 60s * slow))
        << tail(client.output());
    ASSERT_TRUE(moveAway(*window));
    const auto recordView = twoButtons(*window, 60s * slow, (*idle)[1].bottom + 10);
    ASSERT_TRUE(recordView) << "no Take Snapshot(s) button in the record view";
    // "Take Snapshot(s)"; once its first frame is captured, pressed again
    // (five frames from then on), and the session's end within the next
    // frames. (A click after the window went with the session would reach
    // the next session's window.)
    const std::size_t from = client.lines().size();
    ASSERT_TRUE(press(*window, (*recordView)[1]));
    ASSERT_TRUE(client.waitForText(", capturing frameIdx=", 60s * slow, from)) << tail(client.output());
    ASSERT_TRUE(press(*window, (*recordView)[1]));
    ASSERT_TRUE(client.writeInput("end\n"));
    ASSERT_TRUE(client.waitForText("ENDED " + std::to_string(round), 60s * slow)) << tail(client.output());
    moveAway(*window);  // the window may be gone
  }
  const int status = client.wait(120s * slow);
  const std::string log = client.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tail(log);
  EXPECT_NE(log.find("DONE 0"), std::string::npos) << tail(log);
  const int captured = count(", capturing frameIdx=");
  std::cout << captured << " frames captured in " << kRounds << " rounds\n";
  EXPECT_GT(captured, 0);
  EXPECT_EQ(unexpectedErrors(log), std::vector<std::string>{}) << tail(log);
  ktq::RecordFileReader reader;
  EXPECT_EQ(reader.openFile(recording.string()), 0) << "the last recording is not complete";
}

}  // namespace
