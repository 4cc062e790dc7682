// Session capture in process: capture streams written with the recording
// library's writer and read back through the stream readers; the parsing of
// the "session_capture" configuration; the interactive capturer's states on a
// session record, with real files in a temporary folder.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "runtime_test_support.h"
#include "session_capture/ktq_session_capture_readers.h"
#include "session_capture/ktq_session_capture_streams.h"
#include "session_capture/sim_session_capture_player.h"
#include "session_capture/sim_session_capture_recorder.h"
#include "session_capture/sim_session_capture_service.h"
#include "session_capture/sim_session_capturer.h"
#include "session_capture/sim_session_capture_window.h"
#include "platform/sim_file_dialog_service.h"
#include "platform/sim_platform_utils.h"
#include "time/sim_time.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace ktq::session_capture;
using State = ISessionCapturer::State;

// Constructed before any test body runs and kept until the program exits, so the folder that
// tempDir() builds under its path can be used by each test below.
const QuietTestHome environment("tessaly_capture");

// Can be called again and again: create_directories makes missing parents and is no error when the
// folder exists. The folder is shared by the tests and not emptied here, so give each test its own
// file names, and remove a file first where its absence matters.
fs::path tempDir() {
  const fs::path dir = environment.path() / "files";
  fs::create_directories(dir);
  return dir;
}

// The orientation is the identity quaternion, in the order x, y, z, w. The position follows from
// the one argument, so that samples can be told apart by it: pose(2) lies at (2, 1.5, -2).
XrPosef pose(float x) { return XrPosef{{0, 0, 0, 1}, {x, 1.5f, -x}}; }

// The expected payload is one type byte, then four 32-bit entries, then the texts without
// terminators. The entries form two pairs of offset and length, counted from the start of the
// texts: "hello" has 0 and 5, "/ab" has 5 and 3. Together that is 1 + 16 + 5 + 3 = 25 bytes.
TEST(CaptureLayouts, ActionConfigPayloadHoldsTypeIndexAndTexts) {
  struct Case {
    std::string name, path;
    size_t size;
  };
  // Two empty texts leave only the fixed part of 17 bytes, and the text comparison below then runs
  // over an empty range.
  for (const Case& c : {Case{"", "", 17}, Case{"hello", "/ab", 25}}) {
    ActionStreamConfig config;
    config.name.stage(c.name);
    config.subactionPath.stage(c.path);
    config.type.set(ActionStreamConfig::Type::Float);
    ktq::DataSource source(config);
    // copyTo() is handed a bare pointer, so the buffer must already have the full size.
    std::vector<uint8_t> bytes(source.getDataSize());
    source.copyTo(bytes.data());
    // Fatal on purpose: the reads below index up to byte 16 and build an iterator at 17, which a
    // shorter buffer would not have.
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[0], 1);
    uint32_t entries[4];
    // The entries start at byte 1, which is not aligned for uint32_t, so they are copied out
    // instead of read through a cast pointer.
    std::memcpy(entries, bytes.data() + 1, sizeof(entries));
    EXPECT_EQ(entries[0], 0u);
    EXPECT_EQ(entries[1], c.name.size());
    EXPECT_EQ(entries[2], c.name.size());
    EXPECT_EQ(entries[3], c.path.size());
    EXPECT_EQ(std::string(bytes.begin() + 17, bytes.end()), c.name + c.path);
  }
  PosefActionStreamData poseData;
  setPose(poseData, pose(2));
  // Seven floats of 4 bytes each, four for the orientation and three for the position, with no
  // padding between or after them.
  EXPECT_EQ(ktq::DataSource(poseData).getDataSize(), 28u);
}

// Colour records carry whole images and are compressed; every other record is
// a few bytes, written as it is.
TEST(CaptureStreams, EachKindHasItsCompressionPreset) {
  // No file is involved here: the preset is already known to a stream's record manager once the
  // stream is constructed.
  ColorStream color(0.0);
  SnapshotStream snapshots(0.0);
  BoolActionStream boolean("b", "/user/hand/left", 0.0);
  FloatActionStream floating("f", "/user/hand/left", 0.0);
  Vector2fActionStream vector("v", "/user/hand/left", 0.0);
  PosefActionStream posef("p", "/user/hand/left", 0.0);
  ReferenceSpaceStream stage(XR_REFERENCE_SPACE_TYPE_STAGE, 1, 0.0);
  ViewStream view(0, 0.0);
  struct Case {
    ktq::Recordable* stream;
    const char* preset;
  };
  // The table holds pointers to the base class, so streams of different types go through one loop.
  // The streams are locals of the test and outlive it.
  for (const Case& c : {Case{&color, "zstd-medium"}, Case{&snapshots, "none"}, Case{&boolean, "none"},
                        Case{&floating, "none"}, Case{&vector, "none"}, Case{&posef, "none"}, Case{&stage, "none"},
                        Case{&view, "none"}}) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(ktq::toString(c.stream->getRecordManager().getCompression()), c.preset)
        << c.stream->getStreamId().getNumericName();
  }
}

// The refusal comes from the constructor, so no half-made stream is left behind. The STAGE stream
// afterwards shows that the exception depends on the space type and not on the other arguments.
TEST(CaptureStreams, ReferenceSpaceWithoutFlavorIsRefused) {
  EXPECT_THROW(ReferenceSpaceStream(XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR, 1, 0.0), std::out_of_range);
  EXPECT_THROW(ReferenceSpaceStream(XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT, 1, 0.0), std::out_of_range);
  ReferenceSpaceStream stage(XR_REFERENCE_SPACE_TYPE_STAGE, 7, 0.0);
  EXPECT_EQ(stage.getStreamId().getTypeId(), ktq::RecordableTypeId::InputDataRecordableClass);
}

// Streams of every kind written to a file, then gathered and replayed from memory.
TEST(CaptureStreams, WrittenStreamsReadBackAsTimedSamples) {
  const fs::path file = tempDir() / "streams.ktq";
  {
    // The inner scope keeps writing apart from reading: the streams and the writer are gone before
    // the reader opens the file.
    ktq::RecordFileWriter writer;
    BoolActionStream select("select", "/user/hand/left", 10.0);
    FloatActionStream trigger("trigger", "/user/hand/right", 10.0);
    ViewStream view(1, 10.0);
    ReferenceSpaceStream local(XR_REFERENCE_SPACE_TYPE_LOCAL, 42, 10.0);
    SnapshotStream snapshots(10.0);
    ColorStream color(10.0);
    color.resize(3, 2);
    for (ktq::Recordable* r : std::initializer_list<ktq::Recordable*>{&select, &trigger, &view, &local, &snapshots,
                                                                       &color}) {
      writer.addRecordable(r);
    }
    ASSERT_EQ(writer.createFileAsync(file.string()), 0);
    // Records are created stream after stream, not in order of time across streams: the view's
    // 10.5 follows the trigger's 11.5. Within one stream the times rise.
    select.createDataRecord(11.0, true);
    select.createDataRecord(12.5, false);
    trigger.createDataRecord(11.5, 0.25f);
    view.createDataRecord(10.5, pose(1));
    view.createDataRecord(13.0, pose(2));
    local.createDataRecord(10.0, pose(3));
    snapshots.createDataRecord(12.0, 3);
    // 16 is not a multiple of 3, so the stride cannot be mistaken for a tightly packed row. The
    // buffer holds both rows at the full stride, 32 bytes.
    std::vector<uint8_t> pixels(16 * 2, 7);  // row stride 16 for a 3-pixel row
    color.createDataRecord(5, 12.0, pixels.data(), 16);
    // 100.0 lies beyond the latest timestamp used above, 13.0, so that no record is held back by
    // its time.
    ASSERT_EQ(writer.writeRecordsAsync(100.0), 0);
    // Writing is asynchronous. Without this wait the reader below could open a file that is still
    // being written.
    ASSERT_EQ(writer.waitForFileClosed(), 0);
  }
  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(file.string()), 0);
  ActionConfigReader config(reader);
  config.gatherMetadata();
  ASSERT_EQ(config.streams.size(), 5u);  // the colour stream is not one of them
  // Declared outside the loop because setStreamPlayer() is given raw pointers: the players must
  // stay alive until readAllRecords() has delivered the records to them.
  std::shared_ptr<BoolPlayer> selectPlayer;
  std::shared_ptr<PosefPlayer> viewPlayer;
  std::shared_ptr<BoolPlayer> snapshotPlayer;
  // The checks do not depend on the order of the streams. Each one is recognised by its kind, and
  // an action also by its name.
  for (const auto& [id, info] : config.streams) {
    // The start is the time given to the stream's constructor, not that of its first data record:
    // the select stream starts at 10.0 although its first sample is at 11.0.
    EXPECT_DOUBLE_EQ(info.startTime, 10.0);
    if (info.kind == ActionConfigReader::kAction && info.name == "select") {
      EXPECT_EQ(info.subactionPath, "/user/hand/left");
      EXPECT_EQ(info.numRecords, 2u);
      // Spans the data records only, 12.5 - 11.0 = 1.5, and leaves out the second between the
      // stream's start and its first sample.
      EXPECT_DOUBLE_EQ(info.duration, 1.5);
      selectPlayer = std::make_shared<BoolPlayer>(info, true);
      config.setStreamPlayer(id, selectPlayer.get());
    } else if (info.kind == ActionConfigReader::kAction) {
      // The trigger gets no player, so its values are not replayed here, only its description is
      // checked.
      EXPECT_EQ(info.name, "trigger");
    } else if (info.kind == ActionConfigReader::kReferenceSpace) {
      EXPECT_EQ(info.type, static_cast<uint32_t>(XR_REFERENCE_SPACE_TYPE_LOCAL));
      EXPECT_EQ(info.id, 42u);
    } else if (info.kind == ActionConfigReader::kView) {
      EXPECT_EQ(info.id, 1u);
      viewPlayer = std::make_shared<PosefPlayer>(info, true);
      config.setStreamPlayer(id, viewPlayer.get());
    } else {
      // The last branch takes whatever is left, so the kind is checked explicitly to catch an
      // unexpected one.
      EXPECT_EQ(info.kind, ActionConfigReader::kSnapshot);
      // A BoolPlayer keeps its samples as integers, which lets it carry the snapshot's count of 3
      // as well.
      snapshotPlayer = std::make_shared<BoolPlayer>(info, true);
      config.setStreamPlayer(id, snapshotPlayer.get());
    }
  }
  // A stream that was not found would have skipped its branch in silence. This catches it before
  // the pointers are used.
  ASSERT_TRUE(selectPlayer && viewPlayer && snapshotPlayer);
  // Must come after the players are attached, since this is the pass that fills their samples.
  ASSERT_EQ(reader.readAllRecords(), 0);
  EXPECT_EQ(snapshotPlayer->sampleValues, std::vector<int>{3});
  // Sample times are kept relative to the stream's start: 12.0 - 10.0 = 2.0.
  EXPECT_EQ(snapshotPlayer->sampleTimes, std::vector<double>{2.0});

  // Replay offsets: before the first sample nothing, then the last sample not after d.
  selectPlayer->replayStartTime = 100.0;
  // The offset is counted from the replay's start. The select stream's samples lie at 11.0 - 10.0
  // = 1.0 with value 1 and at 12.5 - 10.0 = 2.5 with value 0.
  struct Query {
    double offset;
    bool answered;
    int value;
    double sampleTime;
  };
  // The order of the queries matters, because one player answers them all and keeps its place.
  // After 50.0, the step back to 1.2 still gets the sample at 2.5. Only 0.1, before the first
  // sample, makes it start over, and then 1.7 finds the sample at 1.0 again.
  for (const Query& q : {Query{0.5, false, 0, 0}, Query{1.0, true, 1, 1.0}, Query{2.0, true, 1, 1.0},
                         Query{2.5, true, 0, 2.5}, Query{50.0, true, 0, 2.5}, Query{1.2, true, 0, 2.5},
                         Query{0.1, false, 0, 0}, Query{1.7, true, 1, 1.0}}) {
    // The time goes in and out: it enters as the time asked for and returns as the time of the
    // sample used. Asking at 102.0 gives back 101.0.
    double t = 100.0 + q.offset;
    int value = -1;
    EXPECT_EQ(selectPlayer->overrideCurrentState(t, value), q.answered) << q.offset;
    if (q.answered) {
      EXPECT_EQ(value, q.value) << q.offset;
      EXPECT_DOUBLE_EQ(t, 100.0 + q.sampleTime) << q.offset;
    }
  }
  viewPlayer->replayStartTime = 0;
  double t = 4.0;
  XrPosef p{};
  // The view's samples lie at 0.5 and 3.0 after its start, so 4.0 picks the second, which was
  // written as pose(2).
  ASSERT_TRUE(viewPlayer->overrideCurrentState(t, p));
  EXPECT_FLOAT_EQ(p.position.x, 2.0f);
  EXPECT_FLOAT_EQ(p.orientation.w, 1.0f);
}

// Each case compares the whole list of logged messages, so a missing, additional or reordered
// warning fails it, and an empty list demands silence.
TEST(CaptureConfig, ParsesKeysWithWarningsAndLimits) {
  struct Case {
    const char* json;
    State state;
    // The replay path is emptied when it equals the record path, so that a replay cannot overwrite
    // its source. Two empty paths count as equal too, which is why the second case gets that
    // warning as well.
    std::string record, replay;
    // A missing key gives true in the first two cases, neither of which records. Under "record" a
    // value of the wrong type gives false.
    bool quit;
    // Both are in milliseconds. A missing buffer becomes 1000, while a given one is raised to at
    // least 5000: 100 and -4 both become 5000, 7000 stays. A delay that is not an integer, such as
    // 2.5, falls back to 0.
    int delay, buffer;
    std::vector<std::string> warnings;
  };
  // The second document is a bare string instead of an object: no key can be found in it, and
  // parsing must go on with the defaults instead of throwing. States are compared with their case,
  // so "RECORD" leaves the session idle.
  const std::vector<Case> cases{
      {R"({"exec_state": "replay", "record_path": "/r.ktq"})", State::REPLAY, "/r.ktq", "", true, 0, 1000,
       {"replay_path is not found", "quit_when_complete is not found", "delay_start_ms is not found",
        "quit_buffer_ms is not found"}},
      {R"("record")", State::IDLE, "", "", true, 0, 1000,
       {"exec_state is not found", "record_path is not found", "replay_path is not found",
        "quit_when_complete is not found", "delay_start_ms is not found", "quit_buffer_ms is not found",
        "Disabled saving to replayPath because it is the same as recordPath ()"}},
      {R"({"exec_state": "RECORD", "record_path": "/a.ktq", "replay_path": "/a.ktq", "quit_when_complete": false,
          "delay_start_ms": 2.5, "quit_buffer_ms": 100})",
       State::IDLE, "/a.ktq", "", false, 0, 5000,
       {R"(exec_state "RECORD" is neither "record" nor "replay": the session is not captured)",
        "delay_start_ms is found but its not a integer",
        "Disabled saving to replayPath because it is the same as recordPath (/a.ktq)"}},
      // Whatever "exec_state" holds besides "record" and "replay": one line names the two.
      {R"({"exec_state": 7, "record_path": "/f.ktq", "replay_path": "/g.ktq", "quit_when_complete": true,
          "delay_start_ms": 0, "quit_buffer_ms": 5000})",
       State::IDLE, "/f.ktq", "/g.ktq", true, 0, 5000,
       {R"(exec_state 7 is neither "record" nor "replay": the session is not captured)"}},
      {R"({"exec_state": "recrod", "record_path": "/f.ktq", "replay_path": "/g.ktq", "quit_when_complete": true,
          "delay_start_ms": 0, "quit_buffer_ms": 5000})",
       State::IDLE, "/f.ktq", "/g.ktq", true, 0, 5000,
       {R"(exec_state "recrod" is neither "record" nor "replay": the session is not captured)"}},
      // A recording asked to end only when "quit_when_complete" is given as true.
      {R"({"exec_state": "record", "record_path": 3, "replay_path": "/b.ktq", "quit_when_complete": "yes",
          "delay_start_ms": 1500, "quit_buffer_ms": 7000})",
       State::RECORD, "", "/b.ktq", false, 1500, 7000,
       {"record_path is found but its not a string", "quit_when_complete is found but its not a bool"}},
      {R"({"exec_state": "record", "record_path": "/e.ktq", "replay_path": "", "quit_when_complete": true,
          "delay_start_ms": 0, "quit_buffer_ms": 5000})",
       State::RECORD, "/e.ktq", "", true, 0, 5000, {}},
      {R"({"exec_state": "idle", "record_path": "/c.ktq", "replay_path": "/d.ktq", "quit_when_complete": true,
          "delay_start_ms": 0, "quit_buffer_ms": -4})",
       State::IDLE, "/c.ktq", "/d.ktq", true, 0, 5000,
       {R"(exec_state "idle" is neither "record" nor "replay": the session is not captured)"}},
  };
  for (const Case& c : cases) {
    // Has to exist before parseConfig() runs, since the warnings are logged during parsing. A new
    // one for each case keeps out the messages of the case before.
    LogCapture log;
    const auto config = parseConfig(nlohmann::json::parse(c.json));
    EXPECT_EQ(config.execState, c.state) << c.json;
    EXPECT_EQ(config.recordPath, c.record) << c.json;
    EXPECT_EQ(config.replayPath, c.replay) << c.json;
    EXPECT_EQ(config.quitWhenComplete, c.quit) << c.json;
    EXPECT_EQ(config.delayStartMs, c.delay) << c.json;
    EXPECT_EQ(config.quitBufferMs, c.buffer) << c.json;
    EXPECT_EQ(log.messages(), c.warnings) << c.json;
  }
}

// Gives each test its own instance record, session record and capturer, made without an OpenXR
// loader or a graphics device. GoogleTest constructs a new fixture object per test, so no capture
// state carries over.
class CapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on the
    // members being set.
    ASSERT_EQ(createInstanceRecord(instanceHandle_, "capture", {}, XR_MAKE_VERSION(1, 0, 34)),
              XR_SUCCESS);
    instance_ = ObjectRegistry::getInstance()->getPtr(instanceHandle_);
    session_ = ObjectRegistry::getInstance()->getPtr(createSessionRecord(instance_));
    ASSERT_TRUE(session_);
    // The frame recorder factory is empty, so this capturer records streams but has no frames to
    // capture, which the frame counts in the first test rely on.
    capturer_ = std::make_shared<SessionCapturer>(std::make_shared<SessionCaptureRecorder>(session_),
                                                  std::make_shared<SessionCapturePlayer>(session_),
                                                  std::make_shared<KtqReader>(), std::make_shared<KtqWriter>(),
                                                  FrameRecorderFactory());
  }
  void TearDown() override {
    // The capturer goes first because its recorder and player were built on the session, which is
    // destroyed together with the instance.
    capturer_.reset();
    destroyInstanceRecord(instance_);
  }
  // Asks for `state` and applies it as the next xrPollEvent does.
  bool request(State state) {
    // The result says only that the request was accepted, not that the state was reached: a bad
    // path is accepted here and falls back to IDLE in the poll below.
    const bool accepted = capturer_->setPendingState(state);
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    capturer_->pollEvent(&event);
    return accepted;
  }

  XrInstance instanceHandle_ = XR_NULL_HANDLE;
  std::shared_ptr<XrInstanceData> instance_;
  // A strong reference: the data stays valid for the test even after the session's record has been
  // destroyed, and the last test uses it that way.
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<SessionCapturer> capturer_;
};

TEST_F(CapturerTest, PendingStatesApplyAtTheNextPollAndRefusalsChangeNothing) {
  const fs::path file = tempDir() / "states.ktq";
  capturer_->setRecordPath(file.string());
  // The capturer is idle already, so there is nothing to change and the request is refused.
  EXPECT_FALSE(capturer_->setPendingState(State::IDLE));
  EXPECT_TRUE(capturer_->setPendingState(State::REPLAY));
  EXPECT_TRUE(capturer_->setPendingState(State::RECORD));  // the later request wins
  EXPECT_EQ(capturer_->getState(), State::IDLE);          // nothing before the poll
  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  EXPECT_EQ(capturer_->pollEvent(&event), XR_SUCCESS);
  EXPECT_EQ(capturer_->getState(), State::RECORD);
  // While recording, both a replay and a second recording are refused. IDLE is the one request
  // accepted, so a recording has to be ended before anything else can begin.
  EXPECT_FALSE(capturer_->setPendingState(State::REPLAY));
  EXPECT_FALSE(capturer_->setPendingState(State::RECORD));
  EXPECT_TRUE(request(State::IDLE));
  EXPECT_EQ(capturer_->getState(), State::IDLE);
  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(file.string()), 0);  // completed and closed
  EXPECT_EQ(reader.getTag("device_id"), "Tessaly");
  EXPECT_EQ(capturer_->getNumFramesToCapture(), 0u);  // no frame recorder: nothing to capture
  EXPECT_EQ(capturer_->getTotalFramesToCapture(), 0u);
}

// One capturer serves all the cases. That works only because each failure brings it back to IDLE:
// a state left over would make the next request be refused.
TEST_F(CapturerTest, BadPathsAndRecordingsFallBackToIdle) {
  const fs::path dir = tempDir();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for replay.
  std::ofstream(dir / "damaged.ktq") << "not a recording";
  struct Case {
    State asked;
    std::string path;
    std::string logged;  // a message that starts this way, or empty
  };
  // The first two paths fail on their extension, which must be exactly ".ktq" at the very end. The
  // third has a good extension but no folder to be created in. The last two separate a file that
  // is absent from one that is there but cannot be read as a recording.
  const std::vector<Case> cases{
      {State::RECORD, (dir / "upper.KTQ").string(), ""},
      {State::RECORD, (dir / "more.ktq.bak").string(), ""},
      {State::RECORD, (dir / "no_such_dir" / "x.ktq").string(), "failed to open '"},
      {State::REPLAY, (dir / "missing.ktq").string(), ""},
      {State::REPLAY, (dir / "damaged.ktq").string(), "failed to open '"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    capturer_->setRecordPath(c.path);
    EXPECT_TRUE(request(c.asked)) << c.path;
    EXPECT_EQ(capturer_->getState(), State::IDLE) << c.path;
    // The transition is logged once although it fails, so the log shows what was attempted and the
    // state shows what came of it.
    EXPECT_EQ(log.countPrefix(std::string("Transitioning from state IDLE to ") +
                              ISessionCapturer::stateName(c.asked)),
              1)
        << c.path;
    if (!c.logged.empty()) {
      EXPECT_EQ(log.countPrefix(c.logged), 1) << c.path;
    }
    // A failed recording must leave no file behind. The check is limited to RECORD because
    // damaged.ktq, a replay case, does exist.
    EXPECT_FALSE(fs::exists(c.path) && c.asked == State::RECORD) << c.path;
  }
}

// Moves the runtime's load time so that the capture clock reads `seconds`
// now, as if the library had been loaded that long ago; puts it back at the end.
class LoadTimeShift {
 public:
  LoadTimeShift() : saved_(XrTimeImpl::systemStartTime_) {}
  // Restoring in the destructor also covers a test that returns early through a failed ASSERT,
  // which would otherwise leave the shifted clock to the tests after it.
  ~LoadTimeShift() { XrTimeImpl::systemStartTime_ = saved_; }
  void setSecondsSinceLoad(double seconds) {
    // Shifts the origin and does not freeze the clock: 30.0 puts the start 30,000,000,000 ns
    // before now, and time runs on from there.
    XrTimeImpl::systemStartTime_ = XrTimeImpl(XrTimeImpl::now().nanoseconds() - static_cast<int64_t>(seconds * 1e9));
  }

 private:
  XrTimeImpl saved_;
};

// When the configured capturer asks the session to exit, with its first frame
// 30 s after the library was loaded (an application's instance, session and
// swapchains take that long on a slow machine): a recording runs until the
// session ends unless "quit_when_complete" is given as true, and then ends the
// quit buffer after it began; a replay plays its whole length and the buffer
// after it began, however late, and a delay later than the first frame moves
// its start and so its end; a state that is neither record nor replay starts
// nothing and never ends the session.
TEST_F(CapturerTest, ConfiguredCapturerQuitsByItsStateFromWhenItBegan) {
  // OpenXR accepts an exit request only from a running session, so the session is begun before any
  // capturer can ask for one.
  beginSessionRecord(session_);
  const fs::path recording = tempDir() / "two_seconds.ktq";
  {
    // A recording 2 s long: its snapshot stream's records at its start and 2 s later.
    ktq::RecordFileWriter writer;
    SnapshotStream snapshots(1.0);
    writer.addRecordable(&snapshots);
    ASSERT_EQ(writer.createFileAsync(recording.string()), 0);
    // Only the times matter here; the two records hold the same value.
    snapshots.createDataRecord(1.0, 1);
    snapshots.createDataRecord(3.0, 1);
    ASSERT_EQ(writer.writeRecordsAsync(100.0), 0);
    ASSERT_EQ(writer.waitForFileClosed(), 0);
  }
  const fs::path lateRecording = tempDir() / "late_changes.ktq";
  {
    // Its stream begins at 1 s, its changes come at 4 s and 5 s: the last one
    // plays 4 s into the replay, although the changes span only 1 s.
    ktq::RecordFileWriter writer;
    SnapshotStream snapshots(1.0);
    writer.addRecordable(&snapshots);
    ASSERT_EQ(writer.createFileAsync(lateRecording.string()), 0);
    snapshots.createDataRecord(4.0, 1);
    snapshots.createDataRecord(5.0, 1);
    ASSERT_EQ(writer.writeRecordsAsync(100.0), 0);
    ASSERT_EQ(writer.waitForFileClosed(), 0);
  }
  struct Case {
    std::string config;
    // Seconds after the first frame at which a frame comes, and whether the
    // session is asked to exit by then.
    std::vector<std::pair<double, bool>> frames;
    State stateAtFirstFrame;
    State stateAtEnd;
  };
  const std::string written = (tempDir() / "written.ktq").string();
  // An unfinished JSON object: each replay case appends its remaining keys and the closing brace.
  const std::string replay = R"({"exec_state": "replay", "record_path": ")" + recording.string() + R"(", )";
  // Ends in seconds after the first frame: a recording told to quit ends at 0 + 5 = 5, between 3.5
  // and 6.5. The 2 s replay ends at 2 + 5 = 7. A delay of 20 s counts from the load and is over by
  // the first frame at 30 s, so it changes nothing; one of 32 s starts the replay at 2 and ends it
  // at 2 + 2 + 5 = 9. The late changes end at 4 + 5 = 9, where their span alone would give 6.
  // Frames keep at least half a second from these ends.
  const std::vector<Case> cases{
      {R"({"exec_state": "record", "record_path": ")" + written + R"("})",
       {{0, false}, {2, false}, {600, false}}, State::RECORD, State::RECORD},
      {R"({"exec_state": "record", "record_path": ")" + written + R"(", "quit_buffer_ms": 5000})",
       {{0, false}, {600, false}}, State::RECORD, State::RECORD},
      {R"({"exec_state": "record", "record_path": ")" + written + R"(", "quit_when_complete": false})",
       {{0, false}, {600, false}}, State::RECORD, State::RECORD},
      {R"({"exec_state": "record", "record_path": ")" + written +
           R"(", "quit_when_complete": true, "quit_buffer_ms": 5000})",
       {{0, false}, {3.5, false}, {6.5, true}}, State::RECORD, State::IDLE},
      {replay + R"("quit_buffer_ms": 5000})", {{0, false}, {5.5, false}, {8.5, true}}, State::REPLAY, State::IDLE},
      {replay + R"("delay_start_ms": 20000, "quit_buffer_ms": 5000})", {{0, false}, {5.5, false}, {8.5, true}},
       State::REPLAY, State::IDLE},
      // Begins 2 s after the first frame: 2 s of recording and 5 s of buffer from there.
      {replay + R"("delay_start_ms": 32000, "quit_buffer_ms": 5000})",
       {{0, false}, {2, false}, {8.5, false}, {9.5, true}}, State::IDLE, State::IDLE},
      // Its last change plays 4 s in, then 5 s of buffer.
      {R"({"exec_state": "replay", "record_path": ")" + lateRecording.string() + R"(", "quit_buffer_ms": 5000})",
       {{0, false}, {6.5, false}, {8.5, false}, {9.5, true}}, State::REPLAY, State::IDLE},
      {R"({"exec_state": "idle", "quit_buffer_ms": 5000})", {{0, false}, {600, false}}, State::IDLE, State::IDLE},
      {R"({"exec_state": "Record", "record_path": ")" + written + R"(", "quit_when_complete": true})",
       {{0, false}, {600, false}}, State::IDLE, State::IDLE},
  };
  LoadTimeShift clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // No error when the file is absent. Without it, a recording left by an earlier case would
    // spoil the check that the misspelt "Record" state writes nothing.
    fs::remove(written);
    // A new capturer for each case, since its state and the request to quit belong to one run. The
    // session is shared by all of them.
    auto capturer = std::make_shared<AutoSessionCapturer>(
        std::make_shared<SessionCaptureRecorder>(session_), std::make_shared<SessionCapturePlayer>(session_),
        std::make_shared<KtqReader>(), std::make_shared<KtqWriter>(), parseConfig(nlohmann::json::parse(c.config)),
        FrameRecorderFactory());
    capturer->configureActionBindings();
    // Created after the configuration has been parsed, so the warnings about missing keys stay out
    // of it.
    LogCapture log;
    bool asked = false;
    for (const auto& [after, quits] : c.frames) {
      // Moves the clock instead of sleeping, so that a frame 600 s later costs no time: for 8.5
      // the capture clock reads 38.5 s.
      clock.setSecondsSinceLoad(30.0 + after);
      EXPECT_EQ(capturer->beginFrame(session_), XR_SUCCESS);
      // The log covers all frames of the case so far, so once the exit has been asked for, this
      // stays true for the frames after it.
      asked = log.count("Playback is complete! Quitting") > 0;
      EXPECT_EQ(asked, quits) << "frame " << after << " s after the start";
      if (after == 0) {
        EXPECT_EQ(capturer->getState(), c.stateAtFirstFrame);
      }
    }
    EXPECT_EQ(log.count("Playback is complete! Quitting"), asked ? 1 : 0);  // asked once
    EXPECT_EQ(capturer->getState(), c.stateAtEnd);
    // Picks the cases that name the output file, including the misspelt state, for which no file
    // may appear. The recording that has already quit by itself goes through endSession() too and
    // must still leave a readable file.
    if (c.config.find(written) != std::string::npos) {
      capturer->endSession(session_);  // the application ends its session
      const bool recorded = c.stateAtFirstFrame == State::RECORD;
      EXPECT_EQ(fs::exists(written), recorded);
      if (recorded) {
        ktq::RecordFileReader reader;
        EXPECT_EQ(reader.openFile(written), 0);  // completed and closed
      }
    }
  }
}

// A file dialog that answers with a preset path, or cancels.
class FakeDialog : public FileDialogService {
 public:
  // Answers within the call, so everything a button press leads to has happened by the time the
  // press returns and can be checked directly.
  void chooseFile(const std::string& title, bool, bool, const std::vector<ExtensionInfo>& extensions,
                  std::shared_ptr<Callback> callback) const override {
    titles.push_back(title);
    EXPECT_EQ(extensions.size(), 1u);
    (*callback)(answer);
  }
  std::optional<std::string> answer;
  // Mutable because chooseFile() is const in the interface, yet the test needs to know which
  // dialogs were opened and in what order.
  mutable std::vector<std::string> titles;
};

TEST_F(CapturerTest, SectionButtonsAskForStatesThroughTheFileDialogs) {
  auto dialog = std::make_shared<FakeDialog>();
  // The template argument names the interface, so the fake is registered as the FileDialogService
  // and not under its own type.
  ServiceManager::getInstance().setService<FileDialogService>(dialog);
  const fs::path existing = tempDir() / "existing.ktq";
  // The content is no recording, which is enough here: the section looks only at whether the file
  // exists, and the replay request is not polled, so the file is not opened.
  std::ofstream(existing) << "x";
  const std::string fresh = (tempDir() / "fresh.ktq").string();
  struct Case {
    const char* button;
    std::string recordPath;
    std::optional<std::string> answer;
    // An empty value means that no state may be pending after the press.
    std::optional<State> pending;  // the state applied at the next poll
    std::string error;
    bool sameFilePopup;
    std::vector<std::string> dialogs;
  };
  // Record asks where to save. Replay first needs a recording: with no path it opens a dialog for
  // one, and a path to a missing file is an error without any dialog. Then it asks where to save
  // the replay. Choosing the recording itself raises the popup instead of an error text, and
  // cancelling is an error. A state is requested only at the end of a complete path.
  const std::vector<Case> cases{
      {"Record", "", fresh, State::RECORD, "", false, {"Save Recording"}},
      {"Record", "", std::nullopt, std::nullopt, SessionCaptureWindowSection::NO_RECORD_FILE_SUPPLIED_TO_RECORD, false,
       {"Save Recording"}},
      {"Replay", "", std::nullopt, std::nullopt, SessionCaptureWindowSection::NO_RECORD_FILE_PICKED_TO_REPLY, false,
       {"Open Recording"}},
      {"Replay", (tempDir() / "gone.ktq").string(), std::nullopt, std::nullopt,
       SessionCaptureWindowSection::RECORD_FILE_DOES_NOT_EXIST, false, {}},
      {"Replay", existing.string(), existing.string(), std::nullopt, "", true, {"Save Replaying"}},
      {"Replay", existing.string(), std::nullopt, std::nullopt,
       SessionCaptureWindowSection::NO_REPLAY_FILE_PICKED_TO_REPLY, false, {"Save Replaying"}},
      {"Replay", existing.string(), fresh, State::REPLAY, "", false, {"Save Replaying"}},
  };
  for (const Case& c : cases) {
    // The error flags stay in the section after a press, so each case starts with a new one.
    auto section = IWindowSection::create<SessionCaptureWindowSection>();
    auto capturer = std::make_shared<SessionCapturer>(
        std::make_shared<SessionCaptureRecorder>(session_), std::make_shared<SessionCapturePlayer>(session_),
        std::make_shared<KtqReader>(), std::make_shared<KtqWriter>(), FrameRecorderFactory());
    capturer->setRecordPath(c.recordPath);
    dialog->answer = c.answer;
    // The dialog is shared by the cases, so its answer and its list of titles are set anew before
    // each press.
    dialog->titles.clear();
    const std::string label = std::string(c.button) + " " + c.recordPath;
    if (std::string(c.button) == "Record") {
      section->pressRecord(capturer);
    } else {
      section->pressReplay(capturer);
    }
    EXPECT_EQ(dialog->titles, c.dialogs) << label;
    EXPECT_EQ(capturer->hasPendingState(), c.pending.has_value()) << label;
    EXPECT_EQ(section->showError, !c.error.empty()) << label;
    if (!c.error.empty()) {
      EXPECT_EQ(section->errorMessage, c.error) << label;
    }
    EXPECT_EQ(section->showFileMatchError, c.sameFilePopup) << label;
    // An empty optional compares unequal to any state, so the cases without a request skip this
    // block.
    if (c.pending == State::RECORD) {
      EXPECT_EQ(capturer->getRecordPath(), fresh);
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      capturer->pollEvent(&event);
      EXPECT_EQ(capturer->getState(), State::RECORD);
      // Ends the recording and completes its file before the next case builds another capturer on
      // the same session.
      capturer->setPendingState(State::IDLE);
      capturer->pollEvent(&event);
    }
  }
}

// Without "session_capture" a session gets the interactive capturer and a
// Record & Replay section, which leaves the window with the session.
TEST_F(CapturerTest, InteractiveCapturerAddsItsSectionUntilTheSessionIsDestroyed) {
  auto sections = [] {
    // The list can be null, which counts as no sections.
    auto list = WindowService::instance()->getSectionsByWindowId(SessionCaptureWindow::WINDOW_ID);
    return list ? list->size() : 0u;
  };
  // The checks compare against this count, not against zero, so that sections already in the
  // window do not disturb them.
  const size_t before = sections();
  auto capturer = SessionCaptureService::instance().createCapturer(session_, FrameRecorderFactory());
  ASSERT_TRUE(capturer);
  EXPECT_TRUE(capturer->isUserInteractable());
  EXPECT_EQ(SessionCaptureService::instance().getCapturer(session_), capturer);
  EXPECT_EQ(sections(), before + 1);
  EXPECT_TRUE(WindowService::instance()->getWindowById(SessionCaptureWindow::WINDOW_ID));
  // Drops the test's own reference, which would otherwise keep the capturer alive beyond the
  // session's teardown.
  capturer.reset();
  destroyInstanceRecord(instance_);  // destroys the session with it
  EXPECT_EQ(sections(), before);
  // The fixture still holds the session's data, so asking with it is valid; the service must have
  // forgotten the capturer.
  EXPECT_FALSE(SessionCaptureService::instance().getCapturer(session_));
}

}  // namespace
}  // namespace tessaly::test
