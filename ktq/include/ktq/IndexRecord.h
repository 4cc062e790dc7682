// The index of a recording file: its stored forms (classic, written once; split,
// appended in frames while the file grows), the reader, the rebuild that walks
// the record headers, and the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "ktq/Compressor.h"
#include "ktq/FileFormat.h"
#include "ktq/StreamId.h"

namespace ktq {

class FileHandler;
class WriteFileHandler;
class NewChunkHandler;
class ProgressLogger;

namespace IndexRecord {

inline constexpr uint32_t kClassicIndexFormatVersion = 2;
inline constexpr uint32_t kSplitIndexFormatVersion = 3;
inline constexpr uint32_t kMaxRecordCount = 500000000;
inline constexpr size_t kMaxBatchSize = 100000;

// The in-memory entry of one user record.
struct RecordInfo {
  RecordInfo() = default;
  RecordInfo(double timestamp, int64_t fileOffset, StreamId streamId, RecordType recordType)
      : timestamp(timestamp), fileOffset(fileOffset), streamId(streamId), recordType(recordType) {}

  double timestamp = 0;
  int64_t fileOffset = 0;
  StreamId streamId;
  RecordType recordType = RecordType::Undefined;

  // By timestamp, type id, instance id, then file offset. NaN timestamps sort
  // after every number and tie among themselves, so this stays a strict weak
  // ordering whatever the file holds.
  bool operator<(const RecordInfo& rhs) const;
  bool operator==(const RecordInfo& rhs) const = default;
};

#pragma pack(push, 1)

// The stored entry: 19 bytes, no file offset.
struct DiskRecordInfo {
  DiskRecordInfo();
  DiskRecordInfo(double timestamp, uint32_t recordSize, StreamId streamId, RecordType recordType);

  StreamId getStreamId() const;

  FileFormat::LittleEndian<double> timestamp;
  FileFormat::LittleEndian<uint32_t> recordSize;
  uint8_t recordType;
  FileFormat::LittleEndian<int32_t> recordableTypeId;
  FileFormat::LittleEndian<uint16_t> instanceId;
};

struct DiskStreamId {
  DiskStreamId() = default;
  explicit DiskStreamId(StreamId id);
  StreamId getStreamId() const;

  FileFormat::LittleEndian<int32_t> typeId;
  FileFormat::LittleEndian<uint16_t> instanceId;
};

#pragma pack(pop)

static_assert(sizeof(DiskRecordInfo) == 19);
static_assert(sizeof(DiskStreamId) == 6);

// Writes entries raw, or as one Zstandard frame when `preset` is not none.
int writeDiskInfos(WriteFileHandler& file, const std::vector<DiskRecordInfo>& records, uint32_t& outWrittenSize,
                   Compressor& compressor, CompressionPreset preset, uint32_t maxSize = 0);

// Writes a classic index record at the current position. On entry ioRecordSize
// is the previous record's size, on success this record's size. The record's
// header takes `recordHeaderSize` bytes, the size the file's header declares
// for every record header (32, or more with zeros after the 32 known bytes).
int writeClassicIndexRecord(WriteFileHandler& file, const std::set<StreamId>& streamIds,
                            const std::vector<DiskRecordInfo>& records, uint32_t& ioRecordSize,
                            Compressor& compressor, CompressionPreset preset, uint32_t maxSize = 0,
                            uint32_t recordHeaderSize = sizeof(FileFormat::RecordHeader));

class Reader {
 public:
  Reader(FileHandler& file, FileFormat::FileHeader& fileHeader, ProgressLogger* progressLogger,
         std::set<StreamId>& outStreamIds, std::vector<RecordInfo>& outIndex);
  ~Reader();

  int readRecord(int64_t firstUserRecordOffset, int64_t& outUsedFileSize);
  int rebuildIndex(bool writeFixedIndex);

  bool isIndexComplete() const { return indexComplete_; }
  bool hasSplitHeadChunk() const { return hasSplitHeadChunk_; }
  int32_t getSortErrorCount() const { return sortErrors_; }
  int32_t getDroppedRecordCount() const { return droppedRecordCount_; }

 private:
  int readRecord(int64_t indexRecordOffset, int64_t firstUserRecordOffset, int64_t& outUsedFileSize);
  int readClassicIndexRecord(uint32_t indexSize, uint32_t uncompressedSize, int64_t firstUserRecordOffset,
                             int64_t& outUsedFileSize);
  int readSplitIndexRecord(uint32_t indexSize, uint32_t uncompressedSize, int64_t& outUsedFileSize);
  int readDiskInfo(std::vector<DiskRecordInfo>& records);
  bool appendEntry(const RecordInfo& entry);
  // Why the rebuilt entries, found at `entryOffsets` in file order, cannot be
  // stored from `writeStart` on so that a reader finds them and everything
  // else it reads there again; null when they can.
  const char* patchRefusal(const std::vector<DiskRecordInfo>& diskIndex, const std::vector<int64_t>& entryOffsets,
                           int64_t firstRecordChunkStart, int64_t writeStart) const;
  // Reads the patched index back: true when it gives the rebuilt entries,
  // their offsets moved by `offsetShift`.
  bool patchReadsBack(FileHandler& file, int64_t firstUserRecordOffset, int64_t offsetShift);
  uint32_t recordHeaderSize() const;
  uint64_t maxPlausibleRecordCount() const;

  FileHandler& file_;
  int64_t totalFileSize_;
  FileFormat::FileHeader& fileHeader_;
  ProgressLogger* progressLogger_;
  std::unique_ptr<ProgressLogger> defaultProgressLogger_;
  std::set<StreamId>& streamIds_;
  std::vector<RecordInfo>& index_;
  std::unique_ptr<std::vector<DiskRecordInfo>> diskIndex_;
  bool indexComplete_ = false;
  bool hasSplitHeadChunk_ = false;
  int32_t sortErrors_ = 0;
  int32_t droppedRecordCount_ = 0;
};

class Writer {
 public:
  Writer() = default;

  // Before each new file: forgets entries, totals, streams and the head file.
  void reset();
  void setFileHeader(FileFormat::FileHeader* fileHeader) { fileHeader_ = fileHeader; }
  void setSplitHeadFile(std::unique_ptr<WriteFileHandler> headFile) { splitHeadFile_ = std::move(headFile); }
  WriteFileHandler* getSplitHeadFile() { return splitHeadFile_.get(); }
  std::set<StreamId>& getStreamIds() { return streamIds_; }

  int preallocateClassicIndexRecord(WriteFileHandler& file, const std::vector<DiskRecordInfo>& preliminaryIndex,
                                    uint32_t& outLastRecordSize);
  int finalizeClassicIndexRecord(WriteFileHandler& file, int64_t endOfRecordsOffset, uint32_t& outLastRecordSize);
  int createSplitIndexRecord(uint32_t& outPreviousRecordSize);
  int addRecord(double timestamp, uint32_t recordSize, StreamId streamId, RecordType recordType);
  int completeSplitIndexRecord();
  int finalizeSplitIndexRecord(NewChunkHandler* chunkHandler);

 private:
  int flushPendingToSplitIndex();

  std::unique_ptr<WriteFileHandler> splitHeadFile_;
  FileFormat::FileHeader* fileHeader_ = nullptr;
  FileFormat::RecordHeader splitIndexRecordHeader_;
  uint32_t preallocatedIndexSize_ = 0;
  Compressor compressor_;
  std::set<StreamId> streamIds_;
  std::vector<DiskRecordInfo> pendingEntries_;
  uint64_t writtenBytes_ = 0;
  uint64_t writtenRecords_ = 0;
};

}  // namespace IndexRecord
}  // namespace ktq
