// Delivery of records to per-stream consumers: what a player learns about the
// record being read, where the data goes, and the readers that deliver it
// (straight from the file, or through a decompressor).
#pragma once

#include <cstdint>

#include "ktq/Decompressor.h"
#include "ktq/FileFormat.h"
#include "ktq/FileHandler.h"
#include "ktq/IndexRecord.h"
#include "ktq/StreamId.h"

namespace ktq {

class FileHandler;
class RecordFileReader;
class RecordReader;

// Where a read puts record data: up to two memory spans, filled in order.
class DataReference {
 public:
  DataReference() = default;
  DataReference(void* data, uint32_t size) : dataPtr1_(data), dataSize1_(size) {}
  DataReference(void* data1, uint32_t size1, void* data2, uint32_t size2)
      : dataPtr1_(data1), dataSize1_(size1), dataPtr2_(data2), dataSize2_(size2) {}

  void useRawData(void* data, uint32_t size) {
    dataPtr1_ = data;
    dataSize1_ = size;
    dataPtr2_ = nullptr;
    dataSize2_ = 0;
  }
  void* getDataPtr1() const { return dataPtr1_; }
  uint32_t getDataSize1() const { return dataSize1_; }
  void* getDataPtr2() const { return dataPtr2_; }
  uint32_t getDataSize2() const { return dataSize2_; }
  uint32_t getSize() const { return dataSize1_ + dataSize2_; }

  // Reads the first span, then the second, straight from the file.
  int readFrom(FileHandler& file, uint32_t& outReadSize);

 private:
  void* dataPtr1_ = nullptr;
  uint32_t dataSize1_ = 0;
  void* dataPtr2_ = nullptr;
  uint32_t dataSize2_ = 0;
};

// What a player learns about the record being read; lives for one read.
struct CurrentRecord {
  double timestamp = 0;
  StreamId streamId;
  RecordType recordType = RecordType::Undefined;
  uint32_t formatVersion = 0;
  uint32_t recordSize = 0;
  RecordReader* reader = nullptr;
  const IndexRecord::RecordInfo* recordInfo = nullptr;
  RecordFileReader* fileReader = nullptr;
};

// Delivers one record's data.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  RecordReader* init(FileHandler& file, uint32_t diskSize, uint32_t expectedDataSize) {
    file_ = &file;
    remainingDiskBytes_ = diskSize;
    remainingUncompressedSize_ = expectedDataSize;
    return this;
  }
  virtual int read(DataReference& destination, uint32_t& outReadSize) = 0;
  template <typename T>
  int read(T& object) {
    DataReference reference(&object, sizeof(T));
    uint32_t readSize = 0;
    return read(reference, readSize);
  }
  virtual void finish() {}
  virtual bool isCompressed() const = 0;
  uint32_t getUnreadBytes() const { return remainingUncompressedSize_; }

 protected:
  FileHandler* file_ = nullptr;
  uint32_t remainingDiskBytes_ = 0;
  uint32_t remainingUncompressedSize_ = 0;
};

class UncompressedRecordReader : public RecordReader {
 public:
  int read(DataReference& destination, uint32_t& outReadSize) override;
  bool isCompressed() const override { return false; }
};

class CompressedRecordReader : public RecordReader {
 public:
  void initCompressionType(CompressionType compressionType) { decompressor_.setCompressionType(compressionType); }
  int read(DataReference& destination, uint32_t& outReadSize) override;
  void finish() override { decompressor_.reset(); }
  bool isCompressed() const override { return true; }

 private:
  int read(void* destination, uint32_t size, uint32_t overallSize, uint32_t& outReadSize);
  Decompressor decompressor_;
};

// A per-stream consumer of records. The per-type pairs answer no and do
// nothing unless a player overrides them.
class StreamPlayer {
 public:
  virtual ~StreamPlayer() = default;
  virtual void onAttachedToFileReader(RecordFileReader& /*fileReader*/, StreamId /*streamId*/) {}
  virtual bool processRecordHeader(const CurrentRecord& record, DataReference& outDataReference);
  virtual void processRecord(const CurrentRecord& record, uint32_t readSize);
  virtual bool processStateHeader(const CurrentRecord&, DataReference&) { return false; }
  virtual void processState(const CurrentRecord&, uint32_t) {}
  virtual bool processConfigurationHeader(const CurrentRecord&, DataReference&) { return false; }
  virtual void processConfiguration(const CurrentRecord&, uint32_t) {}
  virtual bool processDataHeader(const CurrentRecord&, DataReference&) { return false; }
  virtual void processData(const CurrentRecord&, uint32_t) {}
  virtual int recordReadComplete(RecordFileReader& /*fileReader*/, const IndexRecord::RecordInfo& /*recordInfo*/) {
    return 0;
  }
  virtual void flush() {}
};

}  // namespace ktq
