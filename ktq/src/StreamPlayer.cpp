/*
 * Routes records to the state, configuration or data handlers, and fills memory from uncompressed
 * or compressed record data. Both readers track how many disk bytes and uncompressed bytes remain,
 * refuse a request larger than the uncompressed rest, and lower the counts as data arrives. A
 * DataReference can describe two memory areas, which are filled one after the other.
 */
#include "ktq/StreamPlayer.h"

#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "ktq/helpers/Throttler.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQRecordReaders");

namespace ktq {

namespace {

utils::Throttler& throttler() {
  // Shared by both readers to limit repeated size errors in the log. It affects only the message:
  // the read is refused either way.
  static utils::Throttler sThrottler(20, 10);
  return sThrottler;
}

}  // namespace

bool StreamPlayer::processRecordHeader(const CurrentRecord& record, DataReference& outDataReference) {
  switch (record.recordType) {
    case RecordType::State:
      return processStateHeader(record, outDataReference);
    case RecordType::Configuration:
      return processConfigurationHeader(record, outDataReference);
    case RecordType::Data:
      return processDataHeader(record, outDataReference);
    default:
      return false;
  }
}

void StreamPlayer::processRecord(const CurrentRecord& record, uint32_t readSize) {
  switch (record.recordType) {
    case RecordType::State:
      processState(record, readSize);
      break;
    case RecordType::Configuration:
      processConfiguration(record, readSize);
      break;
    case RecordType::Data:
      processData(record, readSize);
      break;
    default:
      break;
  }
}

// Fills the first area, then the second, skipping empty ones. If the first read fails the second
// is not started, and outReadSize still reports the bytes that did arrive.
int DataReference::readFrom(FileHandler& file, uint32_t& outReadSize) {
  outReadSize = 0;
  if (dataSize1_ != 0) {
    const int status = file.read(dataPtr1_, dataSize1_);
    outReadSize = static_cast<uint32_t>(file.getLastRWSize());
    if (status != 0) {
      return status;
    }
  }
  if (dataSize2_ == 0) {
    return 0;
  }
  const int status = file.read(dataPtr2_, dataSize2_);
  outReadSize += static_cast<uint32_t>(file.getLastRWSize());
  return status;
}

int UncompressedRecordReader::read(DataReference& destination, uint32_t& outReadSize) {
  outReadSize = 0;
  // Checked before the file is touched, so a refused request leaves the position and the counts as
  // they were.
  if (remainingUncompressedSize_ < destination.getSize()) {
    if (throttler().report(__LINE__, file_)) {
      PINDLE_LOG_ERROR(kChannel, "Tried to read {} bytes when at most {} are available.", destination.getSize(),
                       remainingUncompressedSize_);
    }
    return NOT_ENOUGH_DATA;
  }
  const int status = destination.readFrom(*file_, outReadSize);
  // Updated before the status is returned, so bytes taken by a failed read are counted too. The
  // min keeps these unsigned counts from wrapping below zero.
  remainingDiskBytes_ -= std::min(outReadSize, remainingDiskBytes_);
  remainingUncompressedSize_ -= std::min(outReadSize, remainingUncompressedSize_);
  return status;
}

int CompressedRecordReader::read(DataReference& destination, uint32_t& outReadSize) {
  outReadSize = 0;
  if (remainingUncompressedSize_ < destination.getSize()) {
    if (throttler().report(__LINE__, file_)) {
      PINDLE_LOG_ERROR(kChannel, "Tried to read {} bytes when at most {} are available.", destination.getSize(),
                       remainingUncompressedSize_);
    }
    return NOT_ENOUGH_DATA;
  }
  if (destination.getDataSize1() > 0 && destination.getDataPtr1() != nullptr) {
    const int status =
        read(destination.getDataPtr1(), destination.getDataSize1(), destination.getSize(), outReadSize);
    // The total of both areas is passed along, so the first disk read can be sized for the whole
    // request rather than for this area alone.
    if (status != 0) {
      PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}",
                       "read( destination.getDataPtr1(), destination.getDataSize1(), destination.getSize(), "
                       "outReadSize)",
                       status, errorCodeToMessage(status));
      return status;
    }
  }
  if (destination.getDataPtr2() != nullptr && destination.getDataSize2() > 0) {
    uint32_t outReadSize2 = 0;
    const int status = read(destination.getDataPtr2(), destination.getDataSize2(), 0, outReadSize2);
    if (status != 0) {
      PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}",
                       "read(destination.getDataPtr2(), destination.getDataSize2(), outReadSize2, outReadSize2)",
                       status, errorCodeToMessage(status));
      return status;
    }
    outReadSize += outReadSize2;
  }
  return 0;
}

// Alternates between fetching compressed bytes and decompressing them until size bytes are
// produced. The body runs at least once, and callers pass only sizes above zero.
int CompressedRecordReader::read(void* destination, uint32_t size, uint32_t overallSize, uint32_t& outReadSize) {
  outReadSize = 0;
  uint32_t done = 0;
  do {
    bool fetched = false;
    // More input is fetched only once the decompressor's two counters agree, and only while the
    // record has bytes left on disk.
    if (decompressor_.getDecodedSize() == decompressor_.getReadSize() && remainingDiskBytes_ > 0) {
      const uint32_t wish =
          static_cast<uint32_t>(overallSize - done) < remainingUncompressedSize_ ? overallSize : remainingDiskBytes_;
      size_t chunk = std::max<size_t>(wish, decompressor_.getRecommendedInputBufferSize());
      // Keeps the read inside this record. With a wish of 1000, a recommended size of 4096 and
      // 3000 bytes left on disk, the chunk grows to 4096 and is then cut to 3000.
      chunk = std::min<size_t>(chunk, remainingDiskBytes_);
      const int status = file_->read(decompressor_.allocateCompressedDataBuffer(chunk), chunk);
      remainingDiskBytes_ -= std::min<uint32_t>(static_cast<uint32_t>(file_->getLastRWSize()), remainingDiskBytes_);
      if (status != 0) {
        return status;
      }
      fetched = true;
    }
    uint32_t produced = 0;
    // Output continues where the last pass ended. For size 100, a pass that yields 60 bytes is
    // followed by one asking for 40 at offset 60.
    const int status = decompressor_.decompress(static_cast<uint8_t*>(destination) + done, size - done, produced);
    outReadSize += produced;
    remainingUncompressedSize_ -= std::min(produced, remainingUncompressedSize_);
    if (status != 0) {
      return status;
    }
    // A pass that fetched input may yield nothing yet, so the loop goes on. With no output and no
    // new input, another pass would change nothing and the loop could run forever.
    if (produced == 0 && !fetched) {
      return NOT_ENOUGH_DATA;
    }
    done = outReadSize;
  } while (done < size);
  return 0;
}

}  // namespace ktq
