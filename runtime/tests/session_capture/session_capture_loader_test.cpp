// hello_xr with a configured session capture, through the real OpenXR loader
// in batch mode: a "record" run writes the recording file until the
// application ends its session, or, asked to, until the quit buffer after the
// recording began; the file is read back with the recording library; a
// "replay" run loads it and ends after its length and the buffer. In the
// window, the Record & Replay window is drawn for the session, and its save
// dialog (the stand-in zenity, held open) lets the application's frames and
// the window go on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "child_process.h"
#include "recorded_images.h"
#include "standin_dialog.h"
#include "../window/display_support.h"
#include "capture_window_layout.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq/DataLayout.h"
#include "ktq/DataSource.h"
#include "ktq/Recordable.h"
#include "session_capture/ktq_session_capture_streams.h"
#include "ktq/StreamId.h"

namespace {

namespace fs = std::filesystem;

struct AppRun {
  int status = -1;
  bool timedOut = false;
  double seconds = 0;
  std::string output;
};

// hello_xr's environment: the built runtime through the loader, the core
// configuration written to a file in `home`.
tessaly::test::Environment helloXrEnvironment(const fs::path& home, const std::string& configuration) {
  fs::create_directories(home);
  const fs::path config = home / "config.json";
  std::ofstream(config) << configuration << "\n";
  return {{"XR_RUNTIME_JSON", RUNTIME_MANIFEST},
          {"VEXA_TESSALY_CONFIG_JSON", config.string()},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", home.string()},
          {"XDG_RUNTIME_DIR", home.string()}};
}

AppRun runHelloXr(const fs::path& home, const std::string& sessionCapture) {
  const tessaly::test::Environment environment = helloXrEnvironment(
      home, R"({ "use_batch_mode": true, "log_level": "info", "session_capture": )" + sessionCapture + " }");
  // The runtime ends the session itself: the application's input stays open
  // until it has ended.
  const auto start = std::chrono::steady_clock::now();
  tessaly::test::HeldOpenRun held =
      tessaly::test::runHeldOpen(HELLO_XR_PATH, {"-g", "Vulkan2"}, environment, 0, std::chrono::seconds(150));
  AppRun run;
  run.status = held.status;
  run.timedOut = held.timedOut;
  run.output = std::move(held.output);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][E][") != std::string::npos || line.find("[Error") != std::string::npos ||
        line.find("Validation Error") != std::string::npos || line.find("Segmentation") != std::string::npos) {
      errors.push_back(line);
    }
  }
  return errors;
}

std::string tail(const std::string& output) {
  return output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
}

// The time of the runtime's first log line that holds `text`, in seconds
// since the runtime was loaded ("[Tessaly][00001.234567][I]..."); -1 when none.
double logSeconds(const std::string& output, const std::string& text) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto stamp = line.find("[Tessaly][");
    if (stamp != std::string::npos && line.find(text) != std::string::npos) {
      return std::stod(line.substr(stamp + 10, line.find(']', stamp + 10) - stamp - 10));
    }
  }
  return -1;
}

// What a recording holds: the data records of its action, view and
// reference-space streams, its start (the configuration records' time) and
// its length as a replay counts it (the longest span between a stream's
// first and last data records).
struct RecordingContent {
  uint32_t actionRecords = 0;
  uint32_t viewRecords = 0;
  uint32_t referenceRecords = 0;
  double start = -1;
  double length = 0;
};

// Every record of a stream as stored: type, time, whether it was compressed,
// and its payload.
class RawRecords : public ktq::StreamPlayer {
 public:
  struct Raw {
    ktq::RecordType type;
    double timestamp;
    bool compressed;
    std::vector<uint8_t> bytes;
  };
  bool processRecordHeader(const ktq::CurrentRecord& record, ktq::DataReference& out) override {
    records.push_back({record.recordType, record.timestamp, record.reader->isCompressed(),
                       std::vector<uint8_t>(record.recordSize)});
    out = ktq::DataReference(records.back().bytes.data(), record.recordSize);
    return true;
  }
  void processRecord(const ktq::CurrentRecord&, uint32_t) override {}
  std::vector<Raw> data() const {
    std::vector<Raw> out;
    for (const Raw& r : records) {
      if (r.type == ktq::RecordType::Data) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<Raw> records;
};

RecordingContent readRecording(const fs::path& file) {
  RecordingContent content;
  ktq::RecordFileReader reader;
  EXPECT_EQ(reader.openFile(file.string()), 0);
  std::map<ktq::StreamId, RawRecords> raw;
  for (const ktq::StreamId& id : reader.getStreams()) {
    reader.setStreamPlayer(id, &raw[id]);
  }
  EXPECT_EQ(reader.readAllRecords(), 0);
  for (const ktq::StreamId& id : reader.getStreams()) {
    const std::string flavor = reader.getFlavor(id);
    const auto& records = raw[id].records;
    if (records.empty()) {
      continue;
    }
    const auto data = raw[id].data();
    if (flavor.find("Input") != std::string::npos) {
      content.actionRecords += static_cast<uint32_t>(data.size());
    } else if (flavor.find("ViewStream") != std::string::npos) {
      content.viewRecords += static_cast<uint32_t>(data.size());
    } else if (flavor.find("Reference") != std::string::npos) {
      content.referenceRecords += static_cast<uint32_t>(data.size());
    }
    content.start = records.front().timestamp;
    if (!data.empty()) {
      content.length = std::max(content.length, data.back().timestamp - data.front().timestamp);
    }
  }
  reader.closeFile();
  return content;
}

// The record-format and data-layout tags of a capture stream: one data-layout
// block for configuration records and one for data records, format version 1.
void expectFormatTags(const ktq::StreamTags& tags, const std::string& flavor, const std::string& dataFormatPart) {
  const std::string config = ktq::toString(ktq::RecordType::Configuration);
  const std::string data = ktq::toString(ktq::RecordType::Data);
  for (const std::string& name : {"RF:" + config + ":1", "DL:" + config + ":1:0", "RF:" + data + ":1",
                                  "DL:" + data + ":1:0"}) {
    EXPECT_EQ(tags.ktq.count(name), 1u) << flavor << " " << name;
  }
  if (tags.ktq.count("RF:" + data + ":1") != 0) {
    EXPECT_NE(tags.ktq.at("RF:" + data + ":1").find(dataFormatPart), std::string::npos)
        << flavor << " " << tags.ktq.at("RF:" + data + ":1");
  }
}

const std::string kPrefix = "tech/openxr_ext_session_capture/";

TEST(SessionCaptureLoader, RecordsHelloXrAndReplaysTheRecording) {
  if (!fs::exists(HELLO_XR_PATH)) {
    GTEST_SKIP() << "hello_xr is not installed";
  }
  const tessaly::test::TempHome home("tessaly_capture_loader");
  ASSERT_FALSE(home.path().empty());
  const fs::path recording = fs::path(home.path()) / "session.ktq";

  // Record, asked to end 5 s after the recording began.
  const AppRun record =
      runHelloXr(fs::path(home.path()) / "record",
                 R"({"exec_state": "record", "record_path": ")" + recording.string() +
                     R"(", "delay_start_ms": 1000, "quit_when_complete": true, "quit_buffer_ms": 5000})");
  ASSERT_FALSE(record.timedOut) << tail(record.output);
  EXPECT_TRUE(WIFEXITED(record.status) && WEXITSTATUS(record.status) == 0) << tail(record.output);
  EXPECT_NE(record.output.find("XR_SESSION_STATE_STOPPING"), std::string::npos) << tail(record.output);
  EXPECT_GE(record.seconds, 5.0);
  EXPECT_EQ(errorLines(record.output), std::vector<std::string>{}) << tail(record.output);
  {
    // The session is asked to exit at the first frame 5 s or more after the
    // recording began (the streams' start); the upper bound leaves room for a
    // slow frame on a loaded machine.
    const double quit = logSeconds(record.output, "Playback is complete! Quitting");
    const RecordingContent content = readRecording(recording);
    ASSERT_GE(quit, 0) << tail(record.output);
    ASSERT_GE(content.start, 1.0);
    EXPECT_GE(quit - content.start, 5.0);
    EXPECT_LT(quit - content.start, 20.0);
    std::cout << "recording began " << content.start << " s after load, exit asked " << quit - content.start
              << " s later\n";
  }

  // The recording reads back without a rebuild of its index.
  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(recording.string()), 0);
  EXPECT_TRUE(reader.hasIndex());
  EXPECT_EQ(reader.getTag("device_id"), "Tessaly");
  EXPECT_FALSE(reader.getTag("capture_time_epoch").empty());
  EXPECT_FALSE(reader.getTag("os_fingerprint").empty());
  std::map<std::string, int> flavors;
  std::set<uint16_t> typeIds;
  uint32_t viewRecords = 0;
  uint32_t referenceRecords = 0;
  for (const ktq::StreamId& id : reader.getStreams()) {
    const std::string& flavor = reader.getFlavor(id);
    EXPECT_EQ(flavor.rfind(kPrefix, 0), 0u) << flavor;
    ++flavors[flavor.substr(kPrefix.size())];
    typeIds.insert(static_cast<uint16_t>(id.getTypeId()));
    EXPECT_EQ(reader.getRecordCount(id, ktq::RecordType::Configuration), 1u) << flavor;
    if (flavor == kPrefix + "ViewStream") {
      viewRecords += reader.getRecordCount(id, ktq::RecordType::Data);
      EXPECT_GE(reader.getRecordCount(id, ktq::RecordType::Data), 1u);
    }
    if (flavor.find("Reference") != std::string::npos) {
      referenceRecords += reader.getRecordCount(id, ktq::RecordType::Data);
    }
  }
  EXPECT_EQ(typeIds, (std::set<uint16_t>{300, 400, 8003}));

  // Format tags, presets ("none" for every stream but colour, whose records
  // here are all small) and the 28-byte pose records: the first locate of a
  // space or view, then only changes.
  std::map<ktq::StreamId, RawRecords> raw;
  for (const ktq::StreamId& id : reader.getStreams()) {
    reader.setStreamPlayer(id, &raw[id]);
  }
  ASSERT_EQ(reader.readAllRecords(), 0);
  uint32_t spacesLocated = 0;
  for (const ktq::StreamId& id : reader.getStreams()) {
    const std::string flavor = reader.getFlavor(id).substr(kPrefix.size());
    const bool poses = flavor == "ViewStream" || flavor.find("Reference") != std::string::npos;
    if (id.getTypeId() == ktq::RecordableTypeId::DeviceIndependentRgbImages) {
      expectFormatTags(reader.getTags(id), flavor, "+image/raw");
    } else if (id.getTypeId() == ktq::RecordableTypeId::AnnotationRecordableClass) {
      expectFormatTags(reader.getTags(id), flavor, "size=4");
    } else if (poses) {
      expectFormatTags(reader.getTags(id), flavor, "size=28");
    }
    const auto& records = raw[id].records;
    ASSERT_FALSE(records.empty()) << flavor;
    const double start = records.front().timestamp;  // the configuration record
    for (const auto& record : records) {
      EXPECT_FALSE(record.compressed) << flavor;
    }
    const auto data = raw[id].data();
    if (!poses) {
      continue;
    }
    spacesLocated += data.empty() ? 0 : 1;
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(data[i].bytes.size(), 28u) << flavor;
      EXPECT_GE(data[i].timestamp, start) << flavor;
      if (i > 0) {
        EXPECT_NE(data[i].bytes, data[i - 1].bytes) << flavor << " record " << i << " repeats the one before";
        EXPECT_GE(data[i].timestamp, data[i - 1].timestamp) << flavor;
      }
    }
  }
  EXPECT_GE(spacesLocated, 3u);  // both views and at least one reference space
  EXPECT_EQ(flavors["ViewStream"], 2);
  EXPECT_EQ(flavors["color"], 1);
  EXPECT_EQ(flavors["snapshot"], 1);
  EXPECT_GE(flavors["StageReference"] + flavors["LocalReference"] + flavors["ViewReference"], 1);
  EXPECT_GE(viewRecords, 2u);
  EXPECT_GE(referenceRecords, 1u);
  reader.closeFile();

  // Replay ("quit_when_complete" absent: true).
  const AppRun replay =
      runHelloXr(fs::path(home.path()) / "replay",
                 R"({"exec_state": "replay", "record_path": ")" + recording.string() + R"(", "quit_buffer_ms": 5000})");
  ASSERT_FALSE(replay.timedOut) << tail(replay.output);
  EXPECT_TRUE(WIFEXITED(replay.status) && WEXITSTATUS(replay.status) == 0) << tail(replay.output);
  EXPECT_NE(replay.output.find("Opened '" + recording.string() + "'"), std::string::npos) << tail(replay.output);
  EXPECT_NE(replay.output.find("View Stream "), std::string::npos);
  EXPECT_NE(replay.output.find("Snapshot Stream "), std::string::npos);
  EXPECT_NE(replay.output.find("Playback is complete! Quitting"), std::string::npos);
  EXPECT_NE(replay.output.find("XR_SESSION_STATE_STOPPING"), std::string::npos);
  EXPECT_EQ(errorLines(replay.output), std::vector<std::string>{}) << tail(replay.output);
}

// Lines of a client's output that report a failed case.
std::vector<std::string> failedCases(const std::string& out) {
  std::vector<std::string> failed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("case ", 0) == 0 && line.find("FAILED") != std::string::npos) {
      failed.push_back(line);
    }
  }
  return failed;
}

// The README's record configuration, as a new user writes it: our client's
// session is recorded while it moves its left controller through 20 aim poses
// 0.5 s apart (about 10 s), and then the client ends its session; the runtime
// does not end it first. The file holds those 20 moves over about 9.5 s.
// Replayed with the README's replay configuration and "quit_when_complete",
// the client sees the moves again (each at most once, in their order, none
// before its time, the last included), and the session is asked to exit only
// after the whole recording and the buffer have played.
TEST(SessionCaptureLoader, ReadmeRecordConfigurationRecordsUntilTheApplicationEnds) {
  const tessaly::test::TempHome home("tessaly_capture_readme");
  ASSERT_FALSE(home.path().empty());
  const fs::path recording = home.path() / "rec.ktq";
  const fs::path moves = home.path() / "moves.txt";
  auto run = [&](const std::string& mode, const std::string& sessionCapture) {
    const fs::path config = home.path() / (mode + ".json");
    std::ofstream(config) << R"({"use_batch_mode": true, "log_level": "info", "session_capture": )" << sessionCapture
                          << "}\n";
    return tessaly::test::runChild(CAPTURE_CLIENT_PATH, {mode, moves.string()},
                                   tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string()));
  };

  const auto record = run("move", R"({"exec_state": "record", "record_path": ")" + recording.string() + R"("})");
  EXPECT_TRUE(WIFEXITED(record.status) && WEXITSTATUS(record.status) == 0) << record.out << tail(record.err);
  EXPECT_EQ(failedCases(record.out), std::vector<std::string>{});
  EXPECT_EQ((record.out + record.err).find("Playback is complete! Quitting"), std::string::npos) << tail(record.err);
  EXPECT_EQ(errorLines(record.out + record.err), std::vector<std::string>{}) << tail(record.err);
  const RecordingContent content = readRecording(recording);
  std::cout << "recorded: " << content.actionRecords << " action, " << content.viewRecords << " view, "
            << content.referenceRecords << " reference-space records; length " << content.length << " s\n";
  // The aim stream's 20 poses and the first values of the other three actions.
  EXPECT_GE(content.actionRecords, 20u + 3u);
  EXPECT_GE(content.length, 9.0);
  EXPECT_LT(content.length, 30.0);

  const auto replay = run("watch", R"({"exec_state": "replay", "record_path": ")" + recording.string() +
                                       R"(", "quit_when_complete": true, "quit_buffer_ms": 5000})");
  EXPECT_TRUE(WIFEXITED(replay.status) && WEXITSTATUS(replay.status) == 0) << replay.out << tail(replay.err);
  EXPECT_EQ(failedCases(replay.out), std::vector<std::string>{});
  const auto movesLine = replay.out.find("replayed moves:");
  if (movesLine != std::string::npos) {
    std::cout << replay.out.substr(movesLine, replay.out.find('\n', movesLine) - movesLine) << "\n";
  }
  // The replay begins in the frame in which the recording is opened and read
  // (the time is taken just before); the exit is asked no sooner than its
  // length and the buffer later.
  const std::string log = replay.out + replay.err;
  const double opened = logSeconds(log, "Opened '" + recording.string() + "'");
  const double quit = logSeconds(log, "Playback is complete! Quitting");
  ASSERT_GE(opened, 0) << tail(replay.err);
  ASSERT_GE(quit, 0) << tail(replay.err);
  EXPECT_GE(quit - opened, content.length + 5.0 - 0.5);
  EXPECT_LT(quit - opened, content.length + 5.0 + 20.0);
  std::cout << "replay asked the session to exit " << quit - opened << " s after it began\n";
}

// A stream beside the capture streams whose configuration layout tags its
// double with a text, written as "\"number_comes_here_later___\"".
class NoteStream : public ktq::Recordable {
 public:
  NoteStream()
      : ktq::Recordable(ktq::RecordableTypeId::InputDataRecordableClass, "test/note"),
        layout_(R"({"data_layout":[{"name":"x","type":"DataPieceValue<double>","tags":{"note":"number_comes_here_later___"}}]})") {
    addRecordFormat(ktq::RecordType::Configuration, 1, layout_.getContentBlock(), {&layout_});
    layout_.getFixedData().resize(layout_.getFixedDataSizeNeeded());  // made from JSON: no buffer yet
  }
  const ktq::Record* createConfigurationRecord() override {
    return createRecord(1.0, ktq::RecordType::Configuration, 1, ktq::DataSource(layout_));
  }
  const ktq::Record* createStateRecord() override { return nullptr; }

 private:
  ktq::ManualDataLayout layout_;
};

// hello_xr replays a recording one of whose layouts holds, in place of that
// text, a number with a long mantissa and an exponent far below the smallest
// denormal (which the JSON reader once turned into a crash), or one too large
// for a double. The first reads (a tag that is no text is left out) and the
// replay plays; the second is refused with one clear line and the replay
// plays the capture streams. hello_xr ends normally in both.
TEST(SessionCaptureLoader, ReplayOfARecordingWithExtremeNumbersInItsLayout) {
  if (!fs::exists(HELLO_XR_PATH)) {
    GTEST_SKIP() << "hello_xr is not installed";
  }
  struct Case {
    const char* name;
    std::string number;  // as long as the quoted text it replaces
    bool refused;
  };
  const std::vector<Case> cases{
      {"tiny", "-0.11111111111111111111e-330", false},
      {"too_large", "-1.000000000000000000000e309", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tessaly::test::TempHome home(std::string("tessaly_capture_numbers_") + c.name);
    ASSERT_FALSE(home.path().empty());
    const fs::path recording = home.path() / "numbers.ktq";
    {
      ktq::RecordFileWriter writer;
      ktq::session_capture::SnapshotStream snapshots(1.0);
      NoteStream note;
      writer.addRecordable(&snapshots);
      writer.addRecordable(&note);
      ASSERT_EQ(writer.createFileAsync(recording.string()), 0);
      snapshots.createDataRecord(1.5, 0);
      snapshots.createDataRecord(3.5, 0);
      ASSERT_EQ(writer.writeRecordsAsync(100.0), 0);
      ASSERT_EQ(writer.waitForFileClosed(), 0);
    }
    {
      std::ifstream in(recording, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string written = R"("number_comes_here_later___")";
      ASSERT_EQ(c.number.size(), written.size());
      const auto at = bytes.find(written);
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at, written.size(), c.number);
      std::ofstream(recording, std::ios::binary | std::ios::trunc) << bytes;
    }
    const AppRun replay = runHelloXr(home.path() / "replay", R"({"exec_state": "replay", "record_path": ")" +
                                                                 recording.string() + R"(", "quit_buffer_ms": 5000})");
    ASSERT_FALSE(replay.timedOut) << tail(replay.output);
    EXPECT_TRUE(WIFEXITED(replay.status) && WEXITSTATUS(replay.status) == 0)
        << "status " << replay.status << "\n" << tail(replay.output);
    EXPECT_NE(replay.output.find("Opened '" + recording.string() + "'"), std::string::npos) << tail(replay.output);
    EXPECT_NE(replay.output.find("Snapshot Stream "), std::string::npos) << tail(replay.output);
    EXPECT_NE(replay.output.find("Playback is complete! Quitting"), std::string::npos) << tail(replay.output);
    std::istringstream lines(replay.output);
    int refusals = 0;
    for (std::string line; std::getline(lines, line);) {
      refusals += line.find("Not a valid datalayout") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refusals, c.refused ? 1 : 0) << tail(replay.output);
  }
}

// "exec_state" with a value the configuration does not know ("Record" in
// another case): hello_xr runs until it ends its session itself (a key on its
// input), long after the quit buffer; nothing is recorded, and one warning
// line names the values that are accepted.
TEST(SessionCaptureLoader, UnknownExecStateNeitherRecordsNorEndsTheSession) {
  if (!fs::exists(HELLO_XR_PATH)) {
    GTEST_SKIP() << "hello_xr is not installed";
  }
  using namespace std::chrono_literals;
  const tessaly::test::TempHome home("tessaly_capture_unknown_state");
  ASSERT_FALSE(home.path().empty());
  const fs::path recording = home.path() / "never.ktq";
  tessaly::test::Process hello(
      HELLO_XR_PATH, {"-g", "Vulkan2"},
      helloXrEnvironment(home.path() / "run",
                         R"({"use_batch_mode": true, "log_level": "info", "session_capture": {"exec_state": "Record", "record_path": ")" +
                             recording.string() + R"(", "quit_when_complete": true}})"));
  ASSERT_TRUE(hello.started());
  ASSERT_TRUE(hello.waitForText("to XR_SESSION_STATE_FOCUSED", 120s)) << tail(hello.output());
  std::this_thread::sleep_for(8s);  // the quit buffer is 1 s
  const std::string during = hello.output();
  EXPECT_EQ(during.find("Playback is complete! Quitting"), std::string::npos) << tail(during);
  EXPECT_EQ(during.find("XR_SESSION_STATE_STOPPING"), std::string::npos) << tail(during);
  hello.closeInput();
  const int status = hello.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tail(hello.output());
  std::vector<std::string> warnings;
  std::istringstream lines(hello.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("exec_state") != std::string::npos) {
      warnings.push_back(line);
    }
  }
  ASSERT_EQ(warnings.size(), 1u) << tail(hello.output());
  EXPECT_NE(warnings[0].find(R"(exec_state "Record" is neither "record" nor "replay")"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("][W]["), std::string::npos) << warnings[0];
  EXPECT_FALSE(fs::exists(recording));
  EXPECT_EQ(errorLines(hello.output()), std::vector<std::string>{}) << tail(hello.output());
}

// A recording with one snapshot group of 3 frames, 0.5 s after its start,
// written through the capture streams; a replay into a replay file captures
// 3 composited frames of the first eye at the same offset.
TEST(SessionCaptureLoader, ReplayCapturesTheRecordedSnapshotGroups) {
  if (!fs::exists(HELLO_XR_PATH)) {
    GTEST_SKIP() << "hello_xr is not installed";
  }
  const tessaly::test::TempHome home("tessaly_capture_snapshots");
  ASSERT_FALSE(home.path().empty());
  const fs::path recording = fs::path(home.path()) / "groups.ktq";
  const fs::path replayFile = fs::path(home.path()) / "replayed.ktq";
  {
    ktq::RecordFileWriter writer;
    ktq::session_capture::SnapshotStream snapshots(1.0);
    writer.addRecordable(&snapshots);
    ASSERT_EQ(writer.createFileAsync(recording.string()), 0);
    snapshots.createDataRecord(1.5, 3);
    ASSERT_EQ(writer.writeRecordsAsync(100.0), 0);
    ASSERT_EQ(writer.waitForFileClosed(), 0);
  }
  // The session is asked to exit the recording's 0.5 s and the quit buffer
  // after the replay began, so the group is captured however late hello_xr
  // reaches its first frames.
  const AppRun replay = runHelloXr(fs::path(home.path()) / "replay",
                                   R"({"exec_state": "replay", "record_path": ")" + recording.string() +
                                       R"(", "replay_path": ")" + replayFile.string() + R"(", "quit_buffer_ms": 10000})");
  ASSERT_FALSE(replay.timedOut) << tail(replay.output);
  EXPECT_TRUE(WIFEXITED(replay.status) && WEXITSTATUS(replay.status) == 0) << tail(replay.output);
  EXPECT_NE(replay.output.find("num groups = 1"), std::string::npos) << tail(replay.output);
  EXPECT_NE(replay.output.find("Group 0: timestamp=0.500000, numFrames=3"), std::string::npos);
  EXPECT_NE(replay.output.find("Playback is complete! Quitting"), std::string::npos);
  // The recording holds no action streams: each bound action is reported unmatched.
  std::vector<std::string> errors;
  for (const auto& line : errorLines(replay.output)) {
    if (line.find("Cannot find stream to match action ") == std::string::npos) {
      errors.push_back(line);
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{}) << tail(replay.output);

  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(replayFile.string()), 0);
  tessaly::test::RecordedImages collector;
  uint32_t snapshotRecords = 0;
  for (const ktq::StreamId& id : reader.getStreams()) {
    if (id.getTypeId() == ktq::RecordableTypeId::AnnotationRecordableClass) {
      snapshotRecords += reader.getRecordCount(id, ktq::RecordType::Data);
    }
    if (id.getTypeId() == ktq::RecordableTypeId::DeviceIndependentRgbImages) {
      reader.setStreamPlayer(id, &collector);
    }
  }
  EXPECT_EQ(snapshotRecords, 1u);
  ASSERT_EQ(reader.readAllRecords(), 0);
  ASSERT_EQ(collector.images.size(), 3u);
  // Colour records are written with "zstd-medium": a mostly uniform image compresses.
  RawRecords colourRecords;
  for (const ktq::StreamId& id : reader.getStreams()) {
    reader.setStreamPlayer(id, id.getTypeId() == ktq::RecordableTypeId::DeviceIndependentRgbImages
                                   ? static_cast<ktq::StreamPlayer*>(&colourRecords)
                                   : nullptr);
  }
  ASSERT_EQ(reader.readAllRecords(), 0);
  const auto colourData = colourRecords.data();
  ASSERT_EQ(colourData.size(), 3u);
  for (const auto& record : colourData) {
    EXPECT_TRUE(record.compressed);
  }
  for (const auto& image : collector.images) {
    ASSERT_GT(image.width, 0u);
    ASSERT_GT(image.height, 0u);
    ASSERT_EQ(image.bytes.size(), static_cast<size_t>(image.width) * image.height * 4);
    // hello_xr clears to dark slate grey (sRGB about 119, 151, 151); the
    // top-left corner is background.
    EXPECT_NEAR(image.bytes[0], 119, 3);
    EXPECT_NEAR(image.bytes[1], 151, 3);
    EXPECT_NEAR(image.bytes[2], 151, 3);
    EXPECT_EQ(image.bytes[3], 255);
  }
}

// What a replay file holds: its snapshot records and its colour frames.
struct ReplayFileContent {
  uint32_t snapshotRecords = 0;
  uint32_t colourRecords = 0;
};

ReplayFileContent readReplayFile(const fs::path& file) {
  ReplayFileContent content;
  ktq::RecordFileReader reader;
  EXPECT_EQ(reader.openFile(file.string()), 0) << file;
  for (const ktq::StreamId& id : reader.getStreams()) {
    if (id.getTypeId() == ktq::RecordableTypeId::AnnotationRecordableClass) {
      content.snapshotRecords += reader.getRecordCount(id, ktq::RecordType::Data);
    }
    if (id.getTypeId() == ktq::RecordableTypeId::DeviceIndependentRgbImages) {
      content.colourRecords += reader.getRecordCount(id, ktq::RecordType::Data);
    }
  }
  reader.closeFile();
  return content;
}

// A slow application, which sleeps 300 ms in each frame of its loop (about 3
// frames a second), replays into a replay file a recording of snapshot
// groups written through the capture streams, with the default quit buffer
// (1 s) and "quit_when_complete" on. Its frames take far longer than the
// buffer to bring a group's frames, but the session is asked to exit only
// once every frame of the last group has been captured. When the
// application ends its session first, the group in progress and the one
// not yet begun are reported in the log with the frames they captured.
TEST(SessionCaptureLoader, SlowApplicationsReplayCapturesEverySnapshotFrame) {
  struct Group {
    double offset;  // seconds after the recording's start
    int32_t frames;
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;
    int endsAfterSeconds;  // when the application ends its session itself
    bool runtimeEnds;      // the runtime asks the session to exit first
  };
  const std::vector<Case> cases{
      {"one_group_of_five", {{0.5, 5}}, 120, true},
      // A group no application draws enough frames for while it runs.
      {"the_application_ends_first", {{0.5, 1000}, {100.0, 3}}, 4 * tessaly::test::kSanitizerSlowdown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tessaly::test::TempHome home(std::string("tessaly_capture_slow_") + c.name);
    ASSERT_FALSE(home.path().empty());
    const fs::path recording = home.path() / "groups.ktq";
    const fs::path replayFile = home.path() / "replayed.ktq";
    {
      ktq::RecordFileWriter writer;
      ktq::session_capture::SnapshotStream snapshots(1.0);
      writer.addRecordable(&snapshots);
      ASSERT_EQ(writer.createFileAsync(recording.string()), 0);
      for (const Group& group : c.groups) {
        snapshots.createDataRecord(1.0 + group.offset, group.frames);
      }
      ASSERT_EQ(writer.writeRecordsAsync(1000.0), 0);
      ASSERT_EQ(writer.waitForFileClosed(), 0);
    }
    const fs::path config = home.path() / "config.json";
    std::ofstream(config) << R"({"use_batch_mode": true, "log_level": "info", "session_capture": {"exec_state": "replay", "record_path": ")"
                          << recording.string() << R"(", "replay_path": ")" << replayFile.string() << R"("}})" << '\n';
    const auto run =
        tessaly::test::runChild(CAPTURE_CLIENT_PATH, {"slow", "300", std::to_string(c.endsAfterSeconds)},
                                tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string()));
    const std::string log = run.out + run.err;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << tail(run.err);
    EXPECT_EQ(failedCases(run.out), std::vector<std::string>{});
    EXPECT_NE(run.out.find(std::string("session ended by: ") + (c.runtimeEnds ? "the runtime" : "the application")),
              std::string::npos)
        << run.out << tail(run.err);
    const ReplayFileContent content = readReplayFile(replayFile);
    std::vector<std::string> incomplete;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("Snapshot ");
      if (at != std::string::npos && line.find("is incomplete") != std::string::npos) {
        incomplete.push_back(line.substr(at));
      }
    }
    const auto framesLine = run.out.find("slow frames ended: ");
    std::cout << c.name << ": " << run.out.substr(framesLine, run.out.find('\n', framesLine) - framesLine) << ", "
              << content.colourRecords << " snapshot frames captured in " << content.snapshotRecords
              << " snapshot(s)\n";
    if (c.runtimeEnds) {
      EXPECT_NE(log.find("Playback is complete! Quitting"), std::string::npos) << tail(log);
      EXPECT_EQ(content.snapshotRecords, 1u);
      EXPECT_EQ(content.colourRecords, 5u);
      EXPECT_EQ(incomplete, std::vector<std::string>{}) << tail(log);
    } else {
      // Every frame the first group took is in the file, and the log says how many.
      EXPECT_EQ(log.find("Playback is complete! Quitting"), std::string::npos) << tail(log);
      EXPECT_EQ(content.snapshotRecords, 1u);
      EXPECT_LT(content.colourRecords, 1000u);
      EXPECT_EQ(incomplete,
                (std::vector<std::string>{
                    "Snapshot 0 (1000 frames at 0.500000 s) is incomplete: " + std::to_string(content.colourRecords) +
                        " of its frames captured before the replay ended",
                    "Snapshot 1 (3 frames at 100.000000 s) is incomplete: 0 of its frames captured before the replay "
                    "ended"}))
          << tail(log);
    }
  }
}

// Our client drives a boolean, a float, a 2D-vector and a pose action through
// conformance automation while its session is recorded, then replays the
// recording into a second run with other live values (its cases say what
// they check); the recording holds one action stream per action.
TEST(SessionCaptureLoader, ClientActionsAreRecordedAndReplayedOverLiveValues) {
  const tessaly::test::TempHome home("tessaly_capture_actions");
  ASSERT_FALSE(home.path().empty());
  const fs::path recording = home.path() / "actions.ktq";
  const fs::path seen = home.path() / "seen.txt";
  auto run = [&](const std::string& mode) {
    const fs::path config = home.path() / (mode + ".json");
    std::ofstream(config) << R"({"use_batch_mode": true, "log_level": "info", "session_capture": {"exec_state": ")"
                          << mode << R"(", "record_path": ")" << recording.string()
                          << R"(", "quit_when_complete": false}})" << '\n';
    return tessaly::test::runChild(CAPTURE_CLIENT_PATH, {mode, seen.string()},
                                   tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home.path(), config.string()));
  };
  const auto record = run("record");
  EXPECT_TRUE(WIFEXITED(record.status) && WEXITSTATUS(record.status) == 0) << record.out << tail(record.err);
  EXPECT_EQ(failedCases(record.out), std::vector<std::string>{});
  EXPECT_EQ(errorLines(record.out + record.err), std::vector<std::string>{}) << tail(record.err);

  ktq::RecordFileReader reader;
  ASSERT_EQ(reader.openFile(recording.string()), 0);
  std::map<std::string, uint32_t> actionRecords;
  for (const ktq::StreamId& id : reader.getStreams()) {
    const std::string flavor = reader.getFlavor(id);
    if (flavor.find("Input") != std::string::npos) {
      const std::string kind = flavor.substr(kPrefix.size());
      actionRecords[kind] += reader.getRecordCount(id, ktq::RecordType::Data);
      const std::map<std::string, std::string> dataSizes{
          {"BoolInput", "/size=4"}, {"FloatInput", "/size=4"}, {"Vector2fInput", "/size=8"}, {"PosefInput", "/size=28"}};
      expectFormatTags(reader.getTags(id), flavor, dataSizes.count(kind) ? dataSizes.at(kind) : "?");
    }
  }
  EXPECT_EQ(actionRecords, (std::map<std::string, uint32_t>{
                               {"BoolInput", 2}, {"FloatInput", 2}, {"Vector2fInput", 2}, {"PosefInput", 2}}));
  reader.closeFile();

  const auto replay = run("replay");
  EXPECT_TRUE(WIFEXITED(replay.status) && WEXITSTATUS(replay.status) == 0) << replay.out << tail(replay.err);
  EXPECT_EQ(failedCases(replay.out), std::vector<std::string>{});
  EXPECT_NE((replay.out + replay.err).find("Opened '" + recording.string() + "'"), std::string::npos)
      << tail(replay.err);
  EXPECT_EQ(errorLines(replay.out + replay.err), std::vector<std::string>{}) << tail(replay.err);
}

// In the default windowed mode, hello_xr's session adds its section to the
// Record & Replay window, the only tool window shown: the window's place in
// the default layout changes as its "Current Time" runs, the rest of the tool
// column stays as it was, and no error line is logged.
TEST(SessionCaptureWindowed, RecordAndReplayWindowIsDrawnForTheSession) {
  if (!fs::exists(HELLO_XR_PATH)) {
    GTEST_SKIP() << "hello_xr is not installed";
  }
  using namespace std::chrono_literals;
  tessaly::test::XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  const tessaly::test::TempHome home("tessaly_capture_window");
  ASSERT_FALSE(home.path().empty());
  tessaly::test::writeSettledUserData(home);
  tessaly::test::showOnlyRecordAndReplay(home);
  tessaly::test::Process hello(HELLO_XR_PATH, {"-g", "Vulkan2"},
                               tessaly::test::applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(hello.started());
  const auto window = tessaly::test::waitForWindow(x, 90s);
  ASSERT_TRUE(window) << hello.output();
  ASSERT_TRUE(hello.waitForText("from XR_SESSION_STATE_VISIBLE to XR_SESSION_STATE_FOCUSED", 60s)) << hello.output();

  // The window's rectangle in the default layout, and the tool column above it.
  struct Rect {
    int x0, y0, x1, y1;
  };
  const Rect captureWindow{150, 880, 440, 1190};
  const Rect above{150, 100, 440, 800};
  auto changedPixels = [](const tessaly::test::Screenshot& a, const tessaly::test::Screenshot& b, const Rect& r) {
    int changed = 0;
    for (int py = r.y0; py < r.y1; ++py) {
      for (int px = r.x0; px < r.x1; ++px) {
        const auto p = a.at(px, py);
        const auto q = b.at(px, py);
        changed += (p.r != q.r || p.g != q.g || p.b != q.b) ? 1 : 0;
      }
    }
    return changed;
  };
  // The first frames of the window have settled once the tool column stays
  // the same between two pictures (a loaded machine draws them later).
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(1s);
    const auto first = tessaly::test::screenshot(x.display(), window->id);
    std::this_thread::sleep_for(1s);
    const auto second = tessaly::test::screenshot(x.display(), window->id);
    if (first && second && first->width >= above.x1 && first->height >= above.y1 &&
        changedPixels(*first, *second, above) == 0) {
      break;
    }
  }
  int changed = 0;
  int changedAbove = 0;
  for (int attempt = 0; attempt < 5 && changed == 0; ++attempt) {
    const auto first = tessaly::test::screenshot(x.display(), window->id);
    std::this_thread::sleep_for(1500ms);
    const auto second = tessaly::test::screenshot(x.display(), window->id);
    ASSERT_TRUE(first && second);
    ASSERT_GE(first->width, captureWindow.x1);
    ASSERT_GE(first->height, captureWindow.y1);
    changed = changedPixels(*first, *second, captureWindow);
    changedAbove = changedPixels(*first, *second, above);
  }
  EXPECT_GT(changed, 0) << "the Record & Replay window's time did not run";
  EXPECT_EQ(changedAbove, 0) << "the tool column above it changed as well";

  hello.closeInput();
  const int status = hello.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tail(hello.output());
  EXPECT_EQ(errorLines(hello.output()), std::vector<std::string>{}) << tail(hello.output());
}

// The window client in the window with the Record & Replay window, the only
// tool window shown, and the stand-in zenity first on its PATH.
class CaptureDialogWindowed : public ::testing::Test {
 protected:
  using Screenshot = tessaly::test::Screenshot;

  void SetUp() override {
    ASSERT_TRUE(x_.running()) << "Xvfb did not start";
    ASSERT_FALSE(home_.path().empty());
    tessaly::test::writeSettledUserData(home_);
    tessaly::test::showOnlyRecordAndReplay(home_);
    standin_.hold();
    standin_.answer(recording() + "\n", 0);
    tessaly::test::Environment environment = tessaly::test::applicationEnvironment(x_, home_, RUNTIME_MANIFEST);
    for (const auto& entry : standin_.environment()) environment.push_back(entry);
    client_.emplace(WINDOW_CLIENT_PATH, std::vector<std::string>{}, environment);
    ASSERT_TRUE(client_->started());
    window_ = tessaly::test::waitForWindow(x_, std::chrono::seconds(90));
    ASSERT_TRUE(window_) << client_->output();
    ASSERT_TRUE(client_->waitForText("STATE XR_SESSION_STATE_FOCUSED", std::chrono::seconds(90))) << client_->output();
  }
  void TearDown() override { standin_.release(); }

  std::string recording() const { return (home_.path() / "dialog.ktq").string(); }

  // The newest frame the client ended ("FRAME <n> ..."); -1 before the first.
  long long lastFrame() const {
    const auto lines = client_->lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->rfind("FRAME ", 0) == 0) return std::stoll(line->substr(6));
    }
    return -1;
  }
  // Waits until the client has ended `count` frames after `from`.
  bool framesAfter(long long from, long long count, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lastFrame() < from + count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // A button of the dark theme, and one drawn disabled (dimmed towards the background).
  static bool enabledButton(const Screenshot::Rgb& p) { return p.r < 40 && p.b > 150; }
  // The buttons in the Record & Replay window's left column (x 153 crosses
  // each button left of its label): "Record" and "Replay" in the idle view.
  std::vector<tessaly::test::Run> buttons(const Screenshot& shot) const {
    return tessaly::test::runsInColumn(shot, 153, 890, 1150, enabledButton, 10);
  }
  std::optional<Screenshot> shot() const { return tessaly::test::screenshot(x_.display(), window_->id); }
  // Pixels that differ between two screenshots in the Record & Replay window.
  static int changedInCaptureWindow(const Screenshot& a, const Screenshot& b) {
    int changed = 0;
    for (int py = 880; py < std::min({a.height, b.height, 1190}); ++py) {
      for (int px = 150; px < std::min({a.width, b.width, 440}); ++px) {
        const auto p = a.at(px, py);
        const auto q = b.at(px, py);
        changed += (p.r != q.r || p.g != q.g || p.b != q.b) ? 1 : 0;
      }
    }
    return changed;
  }
  // The "Record" button once the window has settled.
  std::optional<tessaly::test::Run> recordButton() const {
    for (int attempt = 0; attempt < 60; ++attempt) {
      if (const auto s = shot(); s && s->width >= 440 && s->height >= 1190) {
        if (const auto found = buttons(*s); found.size() >= 2) return found[0];
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return std::nullopt;
  }
  int transitionsToRecord() const {
    int count = 0;
    for (const auto& line : client_->lines()) {
      count += line.find("Transitioning from state IDLE to RECORD") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  tessaly::test::XServer x_;
  tessaly::test::TempHome home_{"tessaly_capture_dialog"};
  tessaly::test::StandinDialog standin_;
  std::optional<tessaly::test::Process> client_;
  std::optional<tessaly::test::WindowInfo> window_;
};

// "Record" with no recording named opens the save dialog; it stays open for
// 5 s and more. Meanwhile the application ends frames as it did before the
// dialog (judged against its own count over as long without a dialog), the
// window goes on drawing (its time line runs), the section's buttons are
// shown disabled and a second click opens no second dialog. The answer
// starts one recording, into the chosen file.
TEST_F(CaptureDialogWindowed, AnOpenSaveDialogLetsTheApplicationAndTheWindowGoOn) {
  using namespace std::chrono_literals;
  const auto record = recordButton();
  ASSERT_TRUE(record) << "no Record button in the Record & Replay window";

  // The application's frames over 5 s without a dialog.
  const long long beforeStart = lastFrame();
  std::this_thread::sleep_for(5s);
  const long long withoutDialog = lastFrame() - beforeStart;
  ASSERT_GT(withoutDialog, 0);

  ASSERT_TRUE(tessaly::test::click(x_, *window_, 180, record->centre()));
  ASSERT_TRUE(standin_.waitStarted(1, 60s)) << tail(client_->output());
  const auto opened = std::chrono::steady_clock::now();
  const long long atOpen = lastFrame();

  // The window goes on: its time line changes, and the buttons are dimmed
  // (on a loaded machine a few window frames after the dialog started).
  ASSERT_TRUE(framesAfter(lastFrame(), 2, 60s)) << "no frame ended while the dialog is open";
  const auto first = shot();
  ASSERT_TRUE(first);
  std::optional<Screenshot> later;
  const auto redrawDeadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(500ms);
    later = shot();
  } while (!(later && changedInCaptureWindow(*first, *later) > 0 && buttons(*later).empty()) &&
           std::chrono::steady_clock::now() < redrawDeadline);
  ASSERT_TRUE(later);
  EXPECT_GT(changedInCaptureWindow(*first, *later), 0) << "the window was not redrawn while the dialog is open";
  EXPECT_TRUE(buttons(*later).empty()) << "the buttons are not shown disabled";

  // A second click while the dialog is open.
  ASSERT_TRUE(tessaly::test::click(x_, *window_, 180, record->centre()));
  ASSERT_TRUE(framesAfter(lastFrame(), 3, 60s));

  // The dialog stays open 5 s, then until the application has ended half as
  // many frames as in 5 s without it (at least 3), for at most 90 s: an
  // application held by the dialog ends none.
  const long long enough = std::max<long long>(3, withoutDialog / 2);
  std::this_thread::sleep_until(opened + 5s);
  const long long inFiveSeconds = lastFrame() - atOpen;
  framesAfter(atOpen, enough, 90s);
  const long long whileOpen = lastFrame() - atOpen;
  std::cout << "frames ended: " << withoutDialog << " in 5 s without a dialog, " << inFiveSeconds
            << " in the dialog's first 5 s, " << whileOpen << " while it was open\n";
  EXPECT_GE(whileOpen, enough);
  EXPECT_TRUE(standin_.answered().empty()) << "the dialog answered before the test let it";
  EXPECT_EQ(standin_.started().size(), 1u) << "the second click opened a second dialog";
  EXPECT_EQ(transitionsToRecord(), 0);

  // The answer: one recording, into the chosen file.
  standin_.release();
  ASSERT_TRUE(client_->waitForText("Transitioning from state IDLE to RECORD", 60s)) << tail(client_->output());
  ASSERT_TRUE(framesAfter(lastFrame(), 10, 60s));
  EXPECT_EQ(transitionsToRecord(), 1);
  EXPECT_EQ(standin_.started().size(), 1u);

  client_->closeInput();
  const int status = client_->wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tail(client_->output());
  EXPECT_EQ(errorLines(client_->output()), std::vector<std::string>{}) << tail(client_->output());
  ktq::RecordFileReader reader;
  EXPECT_EQ(reader.openFile(recording()), 0) << "the recording was not completed";
}

// The session ends ("Exit Session") while its save dialog is open: the dialog
// is closed with the session's tool UI, before the application's process
// ends, and nothing is recorded.
TEST_F(CaptureDialogWindowed, ASessionEndingWithItsDialogOpenClosesIt) {
  using namespace std::chrono_literals;
  const auto record = recordButton();
  ASSERT_TRUE(record) << "no Record button in the Record & Replay window";
  ASSERT_TRUE(tessaly::test::click(x_, *window_, 180, record->centre()));
  ASSERT_TRUE(standin_.waitStarted(1, 60s)) << tail(client_->output());
  const pid_t dialog = standin_.started().front();
  ASSERT_TRUE(tessaly::test::processRunning(dialog));

  // "Exit Session", the menu's first entry.
  ASSERT_TRUE(tessaly::test::click(x_, *window_, 60, 14));
  ASSERT_TRUE(client_->waitForText("LOOP ENDED", 90s)) << tail(client_->output());
  bool running = true;
  for (int i = 0; i < 200 && (running = tessaly::test::processRunning(dialog)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(running) << "the dialog outlived its session";

  client_->closeInput();
  const int status = client_->wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tail(client_->output());
  EXPECT_EQ(errorLines(client_->output()), std::vector<std::string>{}) << tail(client_->output());
  EXPECT_EQ(transitionsToRecord(), 0);
  EXPECT_TRUE(standin_.answered().empty());
  EXPECT_FALSE(fs::exists(recording()));
}

// The application calls exit(0) while its save dialog is open, its handles
// alive and its frame loop running: the process ends, as such a process
// does, without destroying its services, and its end closes the dialog.
TEST_F(CaptureDialogWindowed, AProcessExitingWithItsDialogOpenClosesIt) {
  using namespace std::chrono_literals;
  const auto record = recordButton();
  ASSERT_TRUE(record) << "no Record button in the Record & Replay window";
  ASSERT_TRUE(tessaly::test::click(x_, *window_, 180, record->centre()));
  ASSERT_TRUE(standin_.waitStarted(1, 60s)) << tail(client_->output());
  const pid_t dialog = standin_.started().front();

  ASSERT_TRUE(client_->writeInput("exit\n"));
  const int status = client_->wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tail(client_->output());
  EXPECT_NE(client_->output().find("The process ends with OpenXR handles alive"), std::string::npos)
      << tail(client_->output());
  bool running = true;
  for (int i = 0; i < 200 && (running = tessaly::test::processRunning(dialog)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(running) << "the dialog outlived its process";
  EXPECT_EQ(errorLines(client_->output()), std::vector<std::string>{}) << tail(client_->output());
  EXPECT_TRUE(standin_.answered().empty());
}

}  // namespace
