#include "stream_test_util.h"

#include <algorithm>

namespace ktq_test {

using namespace ktq;

Bytes sourceBytes(const DataSource& source) {
  Bytes bytes(source.getDataSize());
  source.copyTo(bytes.data());
  return bytes;
}

Bytes imageBytes(uint64_t n) {
  Bytes bytes(640 * 480);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>((i / 640 + n) & 0xF0);
  }
  return bytes;
}

Bytes audioBytes(uint32_t n) {
  Bytes bytes(4800);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>((i % 64) + n % 3);
  }
  return bytes;
}

void TestStream::create(double timestamp, RecordType type, const DataSource& source) {
  Bytes bytes = sourceBytes(source);
  std::lock_guard<std::mutex> lock(mutex_);
  createRecord(timestamp, type, 1, source);
  expected_.push_back({timestamp, static_cast<uint16_t>(getStreamId().getTypeId()), getStreamId().getInstanceId(),
                       ++creations_, type, std::move(bytes)});
}

std::vector<ExpectedRecord> TestStream::expected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expected_;
}

LayoutStream::LayoutStream(const std::string& flavor)
    : TestStream(RecordableTypeId::InputDataRecordableClass, flavor) {
  setCompression(CompressionPreset::ZstdFast);
  addRecordFormat(RecordType::Data, 1, layout_.getContentBlock(), {&layout_});
  addRecordFormat(RecordType::Configuration, 1, layout_.getContentBlock(), {&layout_});
}

const Record* LayoutStream::createConfigurationRecord() {
  layout_.counter.set(-1);
  layout_.value.set(0.5);
  layout_.name.stage("configuration");
  layout_.samples.stage({});
  create(configTimestamp, RecordType::Configuration, DataSource(layout_));
  return nullptr;
}

void LayoutStream::createData(double timestamp, int32_t n) {
  layout_.counter.set(n);
  layout_.value.set(n * 0.25);
  layout_.name.stage("sample #" + std::to_string(n));
  layout_.samples.stage(std::vector<float>(static_cast<size_t>(n % 3 == 0 ? 100 : n % 7), 1.5f));
  create(timestamp, RecordType::Data, DataSource(layout_));
}

ImageStream::ImageStream() : TestStream(RecordableTypeId::DeviceIndependentRgbImages, "") {
  addRecordFormat(RecordType::Configuration, 1, config_.getContentBlock(), {&config_});
  addRecordFormat(RecordType::Data, 1, RecordFormat("data_layout/size=8+image/raw"), {&frame_});
}

const Record* ImageStream::createConfigurationRecord() {
  config_.width.set(640);
  config_.height.set(480);
  config_.pixelFormat.set(PixelFormat::GREY8);
  create(configTimestamp, RecordType::Configuration, DataSource(config_));
  return nullptr;
}

void ImageStream::createData(double timestamp, uint64_t n) {
  frame_.frameNumber.set(n);
  const Bytes pixels = imageBytes(n);
  DataSourceChunk chunk(pixels.data(), pixels.size());
  create(timestamp, RecordType::Data, DataSource(frame_, chunk));
}

AudioStream::AudioStream() : TestStream(RecordableTypeId::AnnotationRecordableClass, "test/audio") {
  addRecordFormat(RecordType::Data, 1, RecordFormat("audio/pcm/int16le/channels=2/rate=48000"), {});
}

void AudioStream::createData(double timestamp, uint32_t n) {
  const Bytes samples = audioBytes(n);
  DataSourceChunk chunk(samples.data(), samples.size());
  create(timestamp, RecordType::Data, DataSource(chunk));
}

bool RecordingPlayer::processRecordHeader(const CurrentRecord& record, DataReference& ref) {
  current.clear();
  return RecordFormatStreamPlayer::processRecordHeader(record, ref);
}

void RecordingPlayer::processRecord(const CurrentRecord& record, uint32_t readSize) {
  RecordFormatStreamPlayer::processRecord(record, readSize);
  if (currentReader_ != nullptr) {
    records.push_back({record.timestamp, static_cast<uint16_t>(record.streamId.getTypeId()),
                       record.streamId.getInstanceId(), records.size(), record.recordType, current});
  }
}

bool RecordingPlayer::onDataLayoutRead(const CurrentRecord&, size_t, DataLayout& layout) {
  blocks.push_back({ContentType::DATA_LAYOUT, layout.getContentBlock()});
  const auto& fixed = layout.getFixedData();
  const auto& var = layout.getVarData();
  current.insert(current.end(), fixed.begin(), fixed.end());
  current.insert(current.end(), var.begin(), var.end());
  return true;
}

bool RecordingPlayer::readBlockBytes(const CurrentRecord& record, const ContentBlock& block) {
  Bytes bytes(block.getBlockSize());
  DataReference ref(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t readSize = 0;
  if (record.reader->read(ref, readSize) != 0) {
    return false;
  }
  current.insert(current.end(), bytes.begin(), bytes.end());
  return true;
}

bool RecordingPlayer::onImageRead(const CurrentRecord& record, size_t, const ContentBlock& block) {
  blocks.push_back({ContentType::IMAGE, block});
  return readImages ? readBlockBytes(record, block) : false;
}

bool RecordingPlayer::onAudioRead(const CurrentRecord& record, size_t, const ContentBlock& block) {
  blocks.push_back({ContentType::AUDIO, block});
  return readBlockBytes(record, block);
}

}  // namespace ktq_test
