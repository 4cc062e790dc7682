/*
 * Turns a recording into stream descriptions and timed samples held in memory. gatherMetadata
 * reads each stream's configuration record through ActionConfigReader::onDataLayoutRead, which
 * fills `streams`, and then adds record counts and durations to those entries. A data player built
 * from such an entry appends a value and a time for each data record it can read, and
 * overrideCurrentState looks those samples up by replay time.
 */
#include "ktq_session_capture_readers.h"

#include "ktq_session_capture_streams.h"
#include "logs/sim_log.h"

namespace ktq::session_capture {

namespace {

// Prefers the recorded value, then the piece's default, then 0, so a missing field doesn't fail
// the stream.
uint32_t readU32(const ktq::DataPieceValue<unsigned int>& piece) {
  unsigned int value = 0;
  if (piece.get(value)) {
    return value;
  }
  return piece.getDefault(value) ? value : 0;
}

}  // namespace

bool ActionConfigReader::onDataLayoutRead(const ktq::CurrentRecord& record, size_t blockIndex,
                                          ktq::DataLayout& layout) {
  if (record.recordType != ktq::RecordType::Configuration) {
    return true;
  }
  StreamInfo info;
  info.startTime = record.timestamp;
  info.streamId = record.streamId;
  const std::string& flavor = reader_.getFlavor(record.streamId);
  auto& cache = getCurrentRecordFormatReader()->expectedLayouts;
  bool isAction = false;
  for (const auto& f : actionFlavors()) {
    isAction = isAction || f == flavor;
  }
  bool isReference = false;
  for (const auto& [type, f] : referenceSpaceFlavors()) {
    isReference = isReference || f == flavor;
  }
  if (isAction) {
    info.kind = kAction;
    auto& config = getCachedLayout<ActionStreamConfig>(cache, layout, blockIndex);
    info.name = config.name.get();
    info.subactionPath = config.subactionPath.get();
  } else if (isReference) {
    info.kind = kReferenceSpace;
    auto& config = getCachedLayout<ReferenceStreamConfig>(cache, layout, blockIndex);
    info.type = readU32(config.type);
    info.id = readU32(config.id);
  } else if (flavor == snapshotStreamFlavor()) {
    info.kind = kSnapshot;
  } else if (flavor == viewStreamFlavor()) {
    info.kind = kView;
    auto& config = getCachedLayout<ViewStreamConfig>(cache, layout, blockIndex);
    info.id = readU32(config.id);
  } else {
    // A stream of an unknown flavor gets no entry, so gatherMetadata adds no count or duration for
    // it.
    return true;
  }
  // emplace keeps an existing entry, so reading a stream's configuration again changes nothing.
  streams.emplace(info.streamId, info);
  return true;
}

void ActionConfigReader::gatherMetadata() {
  for (const ktq::StreamId& id : reader_.getStreams()) {
    if (!reader_.readFirstConfigurationRecord(id, this)) {
      // A failure is only logged; the remaining streams are still read.
      SIM_LOG(Error, "Failed to read configuration record for stream %s", id.getName().c_str());
    }
  }
  for (auto& [id, info] : streams) {
    info.numRecords = reader_.getRecordCount(id, ktq::RecordType::Data);
    const auto* first = reader_.getRecord(id, ktq::RecordType::Data, 0);
    if (first) {
      const auto* last = reader_.getLastRecord(id, ktq::RecordType::Data);
      // The span runs between data records, not from startTime; a single record gives 0.
      info.duration = last ? last->timestamp - first->timestamp : 0;
    }
  }
}

bool ActionPlayer::onDataLayoutRead(const ktq::CurrentRecord& record, size_t, ktq::DataLayout&) {
  return record.recordType != ktq::RecordType::Configuration;
}

namespace {

bool readValue(Int32ActionStreamData& d, int& out) { return d.iValue.get(out); }
bool readValue(FloatActionStreamData& d, float& out) { return d.fValue.get(out); }
bool readValue(Vector2fActionStreamData& d, XrVector2f& out) {
  if (!d.value.isAvailable()) {
    return false;
  }
  const auto v = d.value.get();
  out = {v[0], v[1]};
  return true;
}
// Needs both pieces, and leaves `out` untouched when either is missing.
bool readValue(PosefActionStreamData& d, XrPosef& out) {
  if (!d.position.isAvailable() || !d.orientation.isAvailable()) {
    return false;
  }
  const auto p = d.position.get();
  const auto q = d.orientation.get();
  out.position = {p[0], p[1], p[2]};
  out.orientation = {q[0], q[1], q[2], q[3]};
  return true;
}

}  // namespace

template <class T, class D>
bool DataActionPlayer<T, D>::onDataLayoutRead(const ktq::CurrentRecord& record, size_t blockIndex,
                                              ktq::DataLayout& layout) {
  if (record.recordType == ktq::RecordType::Configuration) {
    return false;
  }
  if (record.recordType != ktq::RecordType::Data) {
    return true;
  }
  auto& data = getCachedLayout<D>(getCurrentRecordFormatReader()->expectedLayouts, layout, blockIndex);
  T value{};
  if (!readValue(data, value)) {
    // Returning before both pushes keeps sampleValues and sampleTimes the same length, as the
    // lookup uses one index for both.
    return false;
  }
  sampleValues.push_back(value);
  // With a configuration record at 10.0 and data at 10.5, this stores 0.5 when relative and 10.5
  // otherwise.
  sampleTimes.push_back(relativeTime ? record.timestamp - streamInfo.startTime : record.timestamp);
  return false;
}

template <class T, class D>
bool DataActionPlayer<T, D>::overrideCurrentState(double& time, T& value) {
  const size_t n = sampleTimes.size();
  if (n == 0) {
    return false;
  }
  const double d = time - replayStartTime;
  if (d < sampleTimes.front()) {
    cursor = 1;
    return false;
  }
  // `chosen` and `cursor` are one past the sample's index. With times 0, 1, 2, cursor 1 and d =
  // 1.5, the scan stops at i = 2, so sample 1 is returned with time replayStartTime + 1.
  uint64_t chosen;
  // From the last sample onward its value is held.
  if (d >= sampleTimes.back()) {
    cursor = n;
    chosen = cursor;
  } else {
    uint64_t i = cursor;
    while (i < n && !(sampleTimes[i] > d)) {
      ++i;
    }
    if (i < n) {
      cursor = i;
    }
    chosen = cursor;
  }
  value = sampleValues[chosen - 1];
  time = replayStartTime + sampleTimes[chosen - 1];
  return true;
}

// The member templates are defined in this source file, so each player type used elsewhere needs
// an instantiation here to link.
template class DataActionPlayer<int, Int32ActionStreamData>;
template class DataActionPlayer<float, FloatActionStreamData>;
template class DataActionPlayer<XrVector2f, Vector2fActionStreamData>;
template class DataActionPlayer<XrPosef, PosefActionStreamData>;

}  // namespace ktq::session_capture
