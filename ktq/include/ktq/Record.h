// A record: a payload copied from a data source into a buffer that keeps 32
// bytes in front for the record header, so that it is written in one write.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "ktq/Compressor.h"
#include "ktq/DataSource.h"
#include "ktq/FileFormat.h"

namespace ktq {

class RecordManager;
class WriteFileHandler;

class Record {
 public:
  using Type = RecordType;
  static constexpr double kMaxTimestamp = ktq::kMaxTimestamp;
  static constexpr size_t kHeaderSpace = sizeof(FileFormat::RecordHeader);

  explicit Record(RecordManager& recordManager) : recordManager_(recordManager) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  static const char* typeName(Type type) { return recordTypeName(type); }

  void set(double timestamp, Type type, uint32_t formatVersion, const DataSource& data, uint64_t creationOrder);
  bool shouldTryToCompress() const;
  uint32_t compressRecord(Compressor& compressor);
  // Writes header and payload (compressed when compressedSize is not 0) in one write.
  int writeRecord(WriteFileHandler& file, StreamId streamId, uint32_t& inOutPreviousRecordSize,
                  Compressor& compressor, uint32_t compressedSize);
  void recycle();

  double getTimestamp() const { return timestamp_; }
  Type getRecordType() const { return recordType_; }
  uint32_t getFormatVersion() const { return formatVersion_; }
  size_t getSize() const { return dataSize_; }
  uint64_t getCreationOrder() const { return creationOrder_; }
  const uint8_t* getData() const { return buffer_.data() + kHeaderSpace; }

 private:
  double timestamp_ = 0;
  Type recordType_ = Type::Undefined;
  uint32_t formatVersion_ = 0;
  GrowBuffer buffer_;
  size_t dataSize_ = 0;
  uint64_t creationOrder_ = 0;
  RecordManager& recordManager_;
};

// The least of a stream's record manager that records need: the stream's
// compression preset and a pool of recycled records.
class RecordManager {
 public:
  static constexpr size_t kMaxRecycledRecords = 16;

  RecordManager() = default;
  ~RecordManager();
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  void setCompression(CompressionPreset preset) { compression_ = preset; }
  CompressionPreset getCompression() const { return compression_; }

  // Takes a recycled record or makes one, numbered in creation order.
  Record* createRecord(double timestamp, Record::Type type, uint32_t formatVersion, const DataSource& data);
  void recycle(Record* record);

 private:
  std::mutex mutex_;
  CompressionPreset compression_ = CompressionPreset::None;
  uint64_t creationOrder_ = 0;
  std::deque<Record*> spares_;
};

}  // namespace ktq
