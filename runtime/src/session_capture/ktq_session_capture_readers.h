#pragma once

// Stream players that turn a loaded recording into replayable data: the
// configuration reader recognises the capture streams by flavor, and the data
// players keep one stream's data records in memory as timed samples.

#include <openxr/openxr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ktq/RecordFileReader.h"
#include "ktq/RecordFormatStreamPlayer.h"
#include "ktq/StreamId.h"
#include "ktq_session_capture_record.h"

namespace ktq::session_capture {

class ActionConfigReader : public ktq::RecordFormatStreamPlayer {
 public:
  struct StreamInfo {
    uint8_t kind = 0;  // 1 action, 2 reference space, 3 view, 5 snapshot
    std::string name;
    std::string subactionPath;
    uint32_t id = 0;
    uint32_t type = 0;
    double startTime = 0;
    uint32_t numRecords = 0;
    double duration = 0;
    ktq::StreamId streamId;
  };
  static constexpr uint8_t kAction = 1;
  static constexpr uint8_t kReferenceSpace = 2;
  static constexpr uint8_t kView = 3;
  static constexpr uint8_t kSnapshot = 5;

  explicit ActionConfigReader(ktq::RecordFileReader& reader) : reader_(reader) {}
  bool onDataLayoutRead(const ktq::CurrentRecord& record, size_t blockIndex, ktq::DataLayout& layout) override;
  void gatherMetadata();
  void setStreamPlayer(ktq::StreamId id, ktq::StreamPlayer* player) { reader_.setStreamPlayer(id, player); }

  std::map<ktq::StreamId, StreamInfo> streams;

 private:
  ktq::RecordFileReader& reader_;
};

class ActionPlayer : public ktq::RecordFormatStreamPlayer {
 public:
  ActionPlayer(const ActionConfigReader::StreamInfo& info, bool relative) : streamInfo(info), relativeTime(relative) {}
  bool onDataLayoutRead(const ktq::CurrentRecord& record, size_t, ktq::DataLayout&) override;

  ActionConfigReader::StreamInfo streamInfo;
  bool relativeTime;
  double replayStartTime = 0;
  std::vector<double> sampleTimes;
};

template <class T, class D>
class DataActionPlayer : public ActionPlayer {
 public:
  DataActionPlayer(const ActionConfigReader::StreamInfo& info, bool relative) : ActionPlayer(info, relative) {
    sampleTimes.reserve(info.numRecords);
    sampleValues.reserve(info.numRecords);
  }
  bool onDataLayoutRead(const ktq::CurrentRecord& record, size_t blockIndex, ktq::DataLayout& layout) override;
  // The last sample not after `time` - replayStartTime: writes its value and
  // its replay time and answers true; false (nothing written) when none applies.
  bool overrideCurrentState(double& time, T& value);

  std::vector<T> sampleValues;
  uint64_t cursor = 1;

 private:
  std::vector<std::unique_ptr<ktq::DataLayout>>* cache_ = nullptr;
};

using BoolPlayer = DataActionPlayer<int, Int32ActionStreamData>;
using FloatPlayer = DataActionPlayer<float, FloatActionStreamData>;
using Vector2fPlayer = DataActionPlayer<XrVector2f, Vector2fActionStreamData>;
using PosefPlayer = DataActionPlayer<XrPosef, PosefActionStreamData>;

}  // namespace ktq::session_capture
