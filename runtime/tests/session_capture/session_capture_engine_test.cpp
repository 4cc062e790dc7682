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

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../window/display_support.h"
#include "child_process.h"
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

}  // namespace
