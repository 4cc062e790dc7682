// The runtime's reading of a session-capture recording on arbitrary files, as
// a replay does it: the file is opened, the configuration reader recognises
// the capture streams by flavor and reads each one's first configuration
// record, every recognised stream gets the in-memory player of its kind, and
// every record is read into them. The players are then asked for the sample
// at a sweep of replay times: each answer is one of the stream's samples, the
// latest not after the time, and the answers move forward as time does.
//
// A second pass gives every action stream the player of the next kind, as a
// replay does when a bound action's type differs from the recorded one.
//
// Input: the recording's bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ktq/RecordFileReader.h"
#include "ktq_fuzz_support.h"
#include "session_capture/ktq_session_capture_readers.h"
#include "session_capture/ktq_session_capture_streams.h"

namespace {

using namespace ktq::session_capture;
using ktq_fuzz::check;

bool sameBits(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size) == 0; }

// Sweeps replay times over a player's samples (and before and after them).
template <class Player, class T>
void sweep(Player& player) {
  const auto& times = player.sampleTimes;
  check(player.sampleValues.size() == times.size(), "a player holds values and times of different counts");
  // Records are read in timestamp order, so sample times only grow; a file
  // whose times do not (a NaN) is only read, not checked.
  const bool ordered = std::none_of(times.begin(), times.end(), [](double t) { return std::isnan(t); }) &&
                       std::is_sorted(times.begin(), times.end());
  player.replayStartTime = 100.0;
  std::vector<double> queries{-1e300, -1, 0, 1e300};
  for (double t : times) {
    queries.push_back(t);
    queries.push_back(std::nextafter(t, INFINITY));
  }
  std::sort(queries.begin(), queries.end(), [](double a, double b) { return a < b; });
  size_t lastAnswer = 0;
  for (double query : queries) {
    double time = player.replayStartTime + query;
    const double offset = time - player.replayStartTime;
    T value{};
    if (!player.overrideCurrentState(time, value) || !ordered) {
      continue;
    }
    // The answer is the latest sample not after the offset, with its replay time.
    size_t i = times.size();
    while (i > 0 && times[i - 1] > offset) {
      --i;
    }
    check(i > 0, "a sample was replayed before the first one");
    // Samples of equal times: any of them may be the one answered.
    size_t j = i;
    while (j > 0 && !(player.replayStartTime + times[j - 1] == time &&
                      sameBits(&player.sampleValues[j - 1], &value, sizeof(T)))) {
      if (times[j - 1] != times[i - 1]) {
        j = 0;
        break;
      }
      --j;
    }
    check(j > 0, "a replayed value is not the latest sample not after the replay time");
    check(j >= lastAnswer || times[j - 1] == times[lastAnswer - 1], "a replay went back in time");
    lastAnswer = j;
  }
}

// One replay's players: each recognised stream's kind, with action streams
// shifted by `shift` kinds.
struct Players {
  std::vector<std::unique_ptr<BoolPlayer>> bools;
  std::vector<std::unique_ptr<FloatPlayer>> floats;
  std::vector<std::unique_ptr<Vector2fPlayer>> vectors;
  std::vector<std::unique_ptr<PosefPlayer>> poses;

  void attach(ActionConfigReader& config, int shift) {
    for (const auto& [id, info] : config.streams) {
      int kind = 3;  // poses: reference spaces and views
      if (info.kind == ActionConfigReader::kSnapshot) {
        kind = 0;
      } else if (info.kind == ActionConfigReader::kAction) {
        kind = (static_cast<int>(info.type) + shift) & 3;
      }
      ktq::StreamPlayer* player = nullptr;
      switch (kind) {
        case 0:
          bools.push_back(std::make_unique<BoolPlayer>(info, true));
          player = bools.back().get();
          break;
        case 1:
          floats.push_back(std::make_unique<FloatPlayer>(info, true));
          player = floats.back().get();
          break;
        case 2:
          vectors.push_back(std::make_unique<Vector2fPlayer>(info, true));
          player = vectors.back().get();
          break;
        default:
          poses.push_back(std::make_unique<PosefPlayer>(info, true));
          player = poses.back().get();
          break;
      }
      config.setStreamPlayer(id, player);
    }
  }

  void sweepAll() {
    for (auto& p : bools) sweep<BoolPlayer, int>(*p);
    for (auto& p : floats) sweep<FloatPlayer, float>(*p);
    for (auto& p : vectors) sweep<Vector2fPlayer, XrVector2f>(*p);
    for (auto& p : poses) sweep<PosefPlayer, XrPosef>(*p);
  }
};

// The action kind of a stream by its flavor, as the recorder wrote it.
int actionKind(const std::string& flavor) {
  const auto& flavors = actionFlavors();
  for (size_t i = 0; i < flavors.size(); ++i) {
    if (flavors[i] == flavor) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

void replay(const std::string& path, int shift) {
  ktq::RecordFileReader reader;
  if (reader.openFile(path) != 0) {
    return;
  }
  ActionConfigReader config(reader);
  config.gatherMetadata();
  for (auto& [id, info] : config.streams) {
    check(info.streamId == id, "a stream's description names another stream");
    check(info.numRecords == reader.getRecordCount(id, ktq::RecordType::Data), "a stream's record count is wrong");
    check(!(info.duration < 0), "a stream lasts less than nothing");
    if (info.kind == ActionConfigReader::kAction) {
      info.type = static_cast<uint32_t>(actionKind(reader.getFlavor(id)));
    }
  }
  Players players;
  players.attach(config, shift);
  reader.readAllRecords();
  reader.closeFile();
  players.sweepAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    if (std::getenv("KTQ_FUZZ_LOGS") == nullptr) {
      ktq_fuzz::silenceLogs();  // KTQ_FUZZ_LOGS=1 shows them, to explain a finding
    }
    return ktq_fuzz::scratchFolder("session_capture_replay_fuzz") + "/recording.ktq";
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good(), "write failed");
  }
  replay(path, 0);
  replay(path, 1);
  return 0;
}
