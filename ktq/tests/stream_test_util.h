// Streams and players for the writer and reader tests: recordables whose
// records use data layouts (with strings and vectors), a layout followed by a
// raw image, and PCM audio; a player that records every block it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFormatStreamPlayer.h"
#include "ktq/Recordable.h"

namespace ktq_test {

using Bytes = std::vector<uint8_t>;

// What a producer created, in the form a reader must give it back.
struct ExpectedRecord {
  double timestamp;
  uint16_t typeId;
  uint16_t instanceId;
  uint64_t creation;
  ktq::RecordType recordType;
  Bytes bytes;
  bool operator<(const ExpectedRecord& rhs) const {
    return std::tie(timestamp, typeId, instanceId, creation) <
           std::tie(rhs.timestamp, rhs.typeId, rhs.instanceId, rhs.creation);
  }
};

struct SampleLayout : public ktq::AutoDataLayout {
  ktq::DataPieceValue<int32_t> counter{"counter"};
  ktq::DataPieceValue<double> value{"value"};
  ktq::DataPieceString name{"name"};
  ktq::DataPieceVector<float> samples{"samples"};
  ktq::AutoDataLayoutEnd end;
};

struct FrameLayout : public ktq::AutoDataLayout {
  ktq::DataPieceValue<uint64_t> frameNumber{"frame_number"};
  ktq::AutoDataLayoutEnd end;
};

struct ImageConfigLayout : public ktq::AutoDataLayout {
  ktq::DataPieceValue<uint32_t> width{"image_width"};
  ktq::DataPieceValue<uint32_t> height{"image_height"};
  ktq::DataPieceEnum<ktq::PixelFormat, uint32_t> pixelFormat{"image_pixel_format"};
  ktq::AutoDataLayoutEnd end;
};

// Common part: keeps what was created, guarded, for the checks.
class TestStream : public ktq::Recordable {
 public:
  TestStream(ktq::RecordableTypeId typeId, const std::string& flavor) : Recordable(typeId, flavor) {}
  // Creates a record from `source`, remembering its bytes.
  void create(double timestamp, ktq::RecordType type, const ktq::DataSource& source);
  std::vector<ExpectedRecord> expected() const;
  const ktq::Record* createStateRecord() override { return nullptr; }

 protected:
  mutable std::mutex mutex_;
  std::vector<ExpectedRecord> expected_;
  uint64_t creations_ = 0;
};

// Type 300: data records of SampleLayout; one configuration record.
class LayoutStream : public TestStream {
 public:
  explicit LayoutStream(const std::string& flavor = "test/layout");
  const ktq::Record* createConfigurationRecord() override;
  void createData(double timestamp, int32_t n);
  double configTimestamp = 0;

 private:
  SampleLayout layout_;
};

// Type 8003: configuration 640 x 480 grey8, data "data_layout/size=8+image/raw".
class ImageStream : public TestStream {
 public:
  ImageStream();
  const ktq::Record* createConfigurationRecord() override;
  void createData(double timestamp, uint64_t n);
  double configTimestamp = 0;

 private:
  ImageConfigLayout config_;
  FrameLayout frame_;
};

// Type 400: PCM int16 stereo data records of 4800 bytes, without sample counts.
class AudioStream : public TestStream {
 public:
  AudioStream();
  const ktq::Record* createConfigurationRecord() override { return nullptr; }
  void createData(double timestamp, uint32_t n);
};

// Records every block: layouts (fixed area and variable data), images and audio.
class RecordingPlayer : public ktq::RecordFormatStreamPlayer {
 public:
  struct Block {
    ktq::ContentType type;
    ktq::ContentBlock block;
  };
  bool processRecordHeader(const ktq::CurrentRecord& record, ktq::DataReference& ref) override;
  void processRecord(const ktq::CurrentRecord& record, uint32_t readSize) override;
  bool onDataLayoutRead(const ktq::CurrentRecord& record, size_t blockIndex, ktq::DataLayout& layout) override;
  bool onImageRead(const ktq::CurrentRecord& record, size_t blockIndex, const ktq::ContentBlock& block) override;
  bool onAudioRead(const ktq::CurrentRecord& record, size_t blockIndex, const ktq::ContentBlock& block) override;

  std::vector<ExpectedRecord> records;  // creation is the read order
  std::vector<Block> blocks;
  Bytes current;
  bool readImages = true;

 private:
  bool readBlockBytes(const ktq::CurrentRecord& record, const ktq::ContentBlock& block);
};

// Payload helpers.
Bytes sourceBytes(const ktq::DataSource& source);
Bytes imageBytes(uint64_t n);
Bytes audioBytes(uint32_t n);

}  // namespace ktq_test
