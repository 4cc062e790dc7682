// A record: a payload copied from a data source into a buffer that keeps 32
// bytes in front for the record header, so that it is written in one write.
#pragma once

#include <cstdint>
#include <list>
#include <vector>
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
  size_t getBufferCapacity() const { return buffer_.capacity(); }
  RecordManager& getRecordManager() const { return recordManager_; }

 private:
  double timestamp_ = 0;
  Type recordType_ = Type::Undefined;
  uint32_t formatVersion_ = 0;
  GrowBuffer buffer_;
  size_t dataSize_ = 0;
  uint64_t creationOrder_ = 0;
  RecordManager& recordManager_;
  // True while the record sits in its manager's queue; guarded by the manager's mutex.
  bool queued_ = false;
  friend class RecordManager;
};

// A stream's record queue and buffer pool: records are created into a queue
// kept in timestamp order, collected by the writer, and recycled into a small
// cache whose buffers later records reuse.
class RecordManager {
 public:
  static constexpr size_t kDefaultMaxCacheSize = 50;

  RecordManager() = default;
  ~RecordManager();
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  void setCompression(CompressionPreset preset) { compression_ = preset; }
  CompressionPreset getCompression() const { return compression_; }
  void setMaxCacheSize(size_t maxCacheSize) { maxCacheSize_ = maxCacheSize; }

  // A new record, queued in timestamp order (equal timestamps in creation order).
  Record* createRecord(double timestamp, Record::Type type, uint32_t formatVersion, const DataSource& data);
  // Takes a written record back into the cache (or deletes it when full).
  void recycle(Record* record);
  // Drops queued records older than `oldestTimestamp`, except tags records and
  // the newest configuration and state records. Returns the count dropped.
  uint32_t purgeOldRecords(double oldestTimestamp, bool recycleBuffers = true);
  // Moves every queued record older than `maxTimestamp` into `outRecords`.
  void collectOldRecords(double maxTimestamp, std::list<Record*>& outRecords);
  // Deletes every cached record.
  void purgeCache();

  // For inspection.
  size_t getActiveRecordCount();
  size_t getCacheSize();

 private:
  void insertActive(Record* record);
  void dropRecord(Record* record, bool recycleBuffers, std::vector<Record*>& toDelete);

  std::mutex mutex_;
  std::list<Record*> activeRecords_;
  std::list<Record*> cache_;
  CompressionPreset compression_ = CompressionPreset::ZstdFaster;
  size_t maxCacheSize_ = kDefaultMaxCacheSize;
  uint64_t creationOrder_ = 0;
};

}  // namespace ktq
