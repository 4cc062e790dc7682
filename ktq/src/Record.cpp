#include "ktq/Record.h"

#include <cstring>
#include <limits>

#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQRecord");

namespace ktq {

void Record::set(double timestamp, Type type, uint32_t formatVersion, const DataSource& data,
                 uint64_t creationOrder) {
  timestamp_ = timestamp;
  recordType_ = type;
  formatVersion_ = formatVersion;
  dataSize_ = data.getDataSize();
  buffer_.ensureSize(dataSize_ + kHeaderSpace);
  data.copyTo(buffer_.data() + kHeaderSpace);
  creationOrder_ = creationOrder;
}

bool Record::shouldTryToCompress() const {
  return Compressor::shouldTryToCompress(recordManager_.getCompression(), dataSize_);
}

uint32_t Record::compressRecord(Compressor& compressor) {
  return compressor.compress(buffer_.data() + kHeaderSpace, dataSize_, recordManager_.getCompression(),
                             kHeaderSpace);
}

int Record::writeRecord(WriteFileHandler& file, StreamId streamId, uint32_t& inOutPreviousRecordSize,
                        Compressor& compressor, uint32_t compressedSize) {
  // The record size field is 32 bits wide: a record that does not fit is refused.
  if (dataSize_ > std::numeric_limits<uint32_t>::max() - kHeaderSpace) {
    PINDLE_LOG_ERROR(kChannel, "Record of {} bytes is too large for a record header", dataSize_);
    return TOO_MUCH_DATA;
  }
  const CompressionType type = compressor.getCompressionType();
  uint32_t size;
  uint8_t* start;
  FileFormat::RecordHeader header;
  if (compressedSize != 0 && type != CompressionType::None) {
    size = compressedSize + static_cast<uint32_t>(kHeaderSpace);
    header.initHeader(recordType_, streamId, timestamp_, formatVersion_, type, inOutPreviousRecordSize, size,
                      static_cast<uint32_t>(dataSize_));
    start = compressor.getData();
  } else {
    size = static_cast<uint32_t>(dataSize_ + kHeaderSpace);
    header.initHeader(recordType_, streamId, timestamp_, formatVersion_, CompressionType::None,
                      inOutPreviousRecordSize, size, 0);
    start = buffer_.data();
  }
  std::memcpy(start, &header, sizeof(header));
  const int status = file.write(start, size);
  if (status != SUCCESS) {
    PINDLE_LOG_ERROR(kChannel, "File write error, {} instead of {}, Error: {}, {}", file.getLastRWSize(), size,
                     status, errorCodeToMessage(status));
    return status;
  }
  inOutPreviousRecordSize = size;
  return SUCCESS;
}

void Record::recycle() { recordManager_.recycle(this); }

RecordManager::~RecordManager() {
  for (Record* record : spares_) {
    delete record;
  }
}

Record* RecordManager::createRecord(double timestamp, Record::Type type, uint32_t formatVersion,
                                    const DataSource& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record* record;
  if (!spares_.empty()) {
    record = spares_.front();
    spares_.pop_front();
  } else {
    record = new Record(*this);
  }
  record->set(timestamp, type, formatVersion, data, ++creationOrder_);
  return record;
}

void RecordManager::recycle(Record* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.size() < kMaxRecycledRecords) {
    spares_.push_back(record);
  } else {
    delete record;
  }
}

}  // namespace ktq
