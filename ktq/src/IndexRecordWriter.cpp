/*
 * Writes the index of a record file, a list of each record's time, size, type and stream, in one
 * of two layouts. In the classic layout, Writer reserves a front index from a preliminary list,
 * gathers entries in memory through addRecord(), and finally writes the real index into that room
 * or, if it does not fit, after the last record. In the split layout, createSplitIndexRecord()
 * comes first, addRecord() then appends compressed batches to a head file, and
 * finalizeSplitIndexRecord() fills in the totals. Both layouts share writeDiskInfos() and go back
 * to patch headers once sizes are known.
 */
#include <algorithm>
#include <map>

#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "ktq/IndexRecord.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQIndexRecord");

namespace ktq::IndexRecord {

namespace {

// Ordered from no compression to the tightest: finalizeClassicIndexRecord() moves forward through
// this array when an attempt fails, hoping for a smaller index.
constexpr CompressionPreset kCompressionLevels[] = {CompressionPreset::None, CompressionPreset::ZstdMedium,
                                                    CompressionPreset::ZstdTight};
constexpr CompressionPreset kDefaultCompression = CompressionPreset::ZstdTight;

// Small indexes are first tried uncompressed: 99 records give index 0 (None), 100 give index 1
// (ZstdMedium).
size_t firstCompressionPresetIndex(size_t recordCount) { return recordCount > 99 ? 1 : 0; }

// Per-stream record counts for the debug listing.
struct RecordSignature {
  RecordType recordType;
  StreamId streamId;
  bool operator<(const RecordSignature& rhs) const {
    if (recordType != rhs.recordType) {
      return recordType < rhs.recordType;
    }
    return streamId < rhs.streamId;
  }
};

void logStatus(const char* callText, int status) {
  PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", callText, status, errorCodeToMessage(status));
}

void logWriteError(const FileHandler& file, size_t size, int status) {
  PINDLE_LOG_ERROR(kChannel, "File write error, {} instead of {}, Error: {}, {}", file.getLastRWSize(), size, status,
                   errorCodeToMessage(status));
}

}  // namespace

// Writes the entries raw or as one compressed frame, in batches of at most kMaxBatchSize.
// outWrittenSize restarts at 0 on each call, and a maxSize of 0 means no limit. On failure,
// batches already sent to the file stay there, so callers must reposition or truncate it.
int writeDiskInfos(WriteFileHandler& file, const std::vector<DiskRecordInfo>& records, uint32_t& outWrittenSize,
                   Compressor& compressor, CompressionPreset preset, uint32_t maxSize) {
  const bool compressed = preset != CompressionPreset::None;
  outWrittenSize = 0;
  if (compressed) {
    const int status = compressor.startFrame(records.size() * sizeof(DiskRecordInfo), preset, outWrittenSize);
    if (status != SUCCESS) {
      return status;
    }
  }
  std::map<RecordSignature, uint64_t> counts;
  const bool listCounts = kChannel.enabled(pindle::logging::kDebug);
  for (size_t start = 0; start < records.size(); start += kMaxBatchSize) {
    const size_t count = std::min(kMaxBatchSize, records.size() - start);
    const DiskRecordInfo* batch = records.data() + start;
    const size_t batchBytes = count * sizeof(DiskRecordInfo);
    if (listCounts) {
      for (size_t i = 0; i < count; ++i) {
        counts[{static_cast<RecordType>(batch[i].recordType), batch[i].getStreamId()}]++;
      }
    }
    if (compressed) {
      const int status = compressor.addFrameData(file, batch, batchBytes, outWrittenSize, maxSize);
      if (status != SUCCESS) {
        return status;
      }
    } else {
      // Checked before the write, so a batch that would pass the limit is not started. The second
      // test applies even without a limit, since the 32-bit outWrittenSize would otherwise wrap.
      if ((maxSize != 0 && outWrittenSize + batchBytes > maxSize) ||
          uint64_t{outWrittenSize} + batchBytes > UINT32_MAX) {
        return TOO_MUCH_DATA;
      }
      const int status = file.write(batch, batchBytes);
      if (status != SUCCESS) {
        logWriteError(file, batchBytes, status);
        return status;
      }
      outWrittenSize += static_cast<uint32_t>(batchBytes);
    }
  }
  for (const auto& [signature, count] : counts) {
    PINDLE_LOG_DEBUG(kChannel, "  {}: {} {} {}", signature.streamId.getName(), count,
                     recordTypeName(signature.recordType), count > 1 ? " records." : " record.");
  }
  if (compressed) {
    return compressor.endFrame(file, outWrittenSize, maxSize);
  }
  return SUCCESS;
}

// Writes a whole classic index at the current position: header, optional padding, stream count,
// stream ids, record count, then the entries, which are the only part compressed. ioRecordSize
// enters as the preceding record's size, stored in the header, and becomes this record's size only
// on success. A non-zero maxSize is the room the record has to fit in.
int writeClassicIndexRecord(WriteFileHandler& file, const std::set<StreamId>& streamIds,
                            const std::vector<DiskRecordInfo>& records, uint32_t& ioRecordSize,
                            Compressor& compressor, CompressionPreset preset, uint32_t maxSize,
                            uint32_t recordHeaderSize) {
  const int64_t indexRecordOffset = file.getPos();
  const uint64_t headSize = 8 + sizeof(DiskStreamId) * streamIds.size();
  if (maxSize != 0 && headSize > maxSize) {
    return TOO_MUCH_DATA;
  }
  const uint32_t headerSize = std::max<uint32_t>(recordHeaderSize, sizeof(FileFormat::RecordHeader));
  const uint64_t rawSize = headSize + sizeof(DiskRecordInfo) * records.size();
  // Sizes are stored in 32-bit fields: an index that cannot be described is refused.
  if (rawSize + headerSize > UINT32_MAX) {
    PINDLE_LOG_ERROR(kChannel, "Index of {} records is too large for an index record", records.size());
    return TOO_MUCH_DATA;
  }
  FileFormat::RecordHeader header;
  header.initIndexHeader(kClassicIndexFormatVersion, static_cast<uint32_t>(rawSize), ioRecordSize,
                         CompressionType::None);
  header.recordSize.set(static_cast<uint32_t>(headerSize + rawSize));
  // With a limit, the record claims the whole reserved room: 3200 bytes of index in a room of 5000
  // are declared as 5000, so stepping by record size still lands on the record after the room.
  if (maxSize != 0) {
    header.recordSize.set(maxSize);
  }
  int status = file.write(header);
  if (status != SUCCESS) {
    logWriteError(file, sizeof(header), status);
    return status;
  }
  // Readers take the body from after the declared header size.
  if (headerSize > sizeof(header)) {
    const std::vector<uint8_t> padding(headerSize - sizeof(header), 0);
    if ((status = file.write(padding.data(), padding.size())) != SUCCESS) {
      logWriteError(file, padding.size(), status);
      return status;
    }
  }
  FileFormat::LittleEndian<uint32_t> count(static_cast<uint32_t>(streamIds.size()));
  if ((status = file.write(count)) != SUCCESS) {
    logWriteError(file, sizeof(count), status);
    return status;
  }
  for (StreamId id : streamIds) {
    const DiskStreamId diskId(id);
    if ((status = file.write(diskId)) != SUCCESS) {
      logWriteError(file, sizeof(diskId), status);
      return status;
    }
  }
  count.set(static_cast<uint32_t>(records.size()));
  if ((status = file.write(count)) != SUCCESS) {
    logWriteError(file, sizeof(count), status);
    return status;
  }
  uint32_t writtenBytes = 0;
  // Room left for entries: a maxSize of 1000 with 60 header and 40 head bytes leaves 900. The
  // floor is 1 rather than 0, because writeDiskInfos() reads 0 as unlimited.
  const uint32_t entryLimit =
      maxSize != 0 ? static_cast<uint32_t>(std::max<int64_t>(1, int64_t{maxSize} - int64_t(headSize) - headerSize))
                   : 0;
  status = writeDiskInfos(file, records, writtenBytes, compressor, preset, entryLimit);
  if (status != SUCCESS) {
    // With a limit, TOO_MUCH_DATA is an ordinary outcome that makes the finalizer try its next
    // preset, so it is returned without a log line.
    if (maxSize == 0) {
      logStatus("writeDiskInfos(file, records, writtenBytes, compressor, preset)", status);
    } else if (status != TOO_MUCH_DATA) {
      PINDLE_LOG_ERROR(kChannel, "writeDiskInfos failed: {}, {}", status, errorCodeToMessage(status));
    }
    return status;
  }
  // The compressed size is known only now, so the header is rewritten in place and the position
  // restored to the end of the record. uncompressedSize covers the counts, stream ids and entries,
  // but not the header.
  if (preset != CompressionPreset::None) {
    const int64_t nextRecordOffset = file.getPos();
    header.initIndexHeader(kClassicIndexFormatVersion, static_cast<uint32_t>(headSize + writtenBytes), ioRecordSize,
                           CompressionType::Zstd);
    header.recordSize.set(static_cast<uint32_t>(headerSize + headSize + writtenBytes));
    if (maxSize != 0) {
      header.recordSize.set(maxSize);
    }
    header.uncompressedSize.set(static_cast<uint32_t>(rawSize));
    if ((status = file.setPos(indexRecordOffset)) != SUCCESS) {
      logStatus("file.setPos(indexRecordOffset)", status);
      return status;
    }
    if ((status = file.overwrite(header)) != SUCCESS) {
      logStatus("file.overwrite(indexRecordHeader)", status);
      return status;
    }
    if ((status = file.setPos(nextRecordOffset)) != SUCCESS) {
      logStatus("file.setPos(nextRecordOffset)", status);
      return status;
    }
  }
  ioRecordSize = header.recordSize.get();
  return SUCCESS;
}

// Clears the state kept for one file, so that its entries and totals do not carry over into the
// next; fileHeader_ is left as it is.
void Writer::reset() {
  splitHeadFile_.reset();
  splitIndexRecordHeader_ = FileFormat::RecordHeader();
  preallocatedIndexSize_ = 0;
  streamIds_.clear();
  pendingEntries_.clear();
  writtenBytes_ = 0;
  writtenRecords_ = 0;
}

// Reserves room for the final index by writing a real one from preliminaryIndex at the current
// position. streamIds_ must be filled beforehand. Leaves the file positioned just past that index,
// where the first user record goes.
int Writer::preallocateClassicIndexRecord(WriteFileHandler& file, const std::vector<DiskRecordInfo>& preliminaryIndex,
                                          uint32_t& outLastRecordSize) {
  const int64_t start = file.getPos();
  fileHeader_->enableFrontIndexRecordSupport();
  int status = writeClassicIndexRecord(file, streamIds_, preliminaryIndex, outLastRecordSize, compressor_,
                                       kCompressionLevels[firstCompressionPresetIndex(preliminaryIndex.size())]);
  if (status != SUCCESS) {
    logStatus(
        "writeClassicIndexRecord( file, streamIds_, preliminaryIndex, outLastRecordSize, compressor_, "
        "kCompressionLevels[firstCompressionPresetIndex(preliminaryIndex.size())])",
        status);
    return status;
  }
  // This size becomes maxSize in finalizeClassicIndexRecord(), which keeps the final index from
  // running into user records.
  preallocatedIndexSize_ = outLastRecordSize;
  fileHeader_->firstUserRecordOffset.set(file.getPos());
  if ((status = file.setPos(0)) != SUCCESS) {
    logStatus("file.setPos(0)", status);
    return status;
  }
  if ((status = file.overwrite(*fileHeader_)) != SUCCESS) {
    logStatus("file.overwrite(fileHeader_)", status);
    return status;
  }
  if ((status = file.setPos(fileHeader_->firstUserRecordOffset.get())) != SUCCESS) {
    logStatus("file.setPos(fileHeader_.firstUserRecordOffset.get())", status);
    return status;
  }
  // Only in memory: until completion the file says it has no index, so that an
  // interrupted file is rebuilt rather than read from the preliminary index.
  fileHeader_->indexRecordOffset.set(start);
  return SUCCESS;
}

// Needs all entries still in pendingEntries_, which holds when no split head file took them. Tries
// the reserved room first, then falls back to appending at endOfRecordsOffset.
int Writer::finalizeClassicIndexRecord(WriteFileHandler& file, int64_t endOfRecordsOffset,
                                       uint32_t& outLastRecordSize) {
  // The index is taken to follow the description record directly, so the distance between their
  // offsets is that record's size, needed as the previous record size when the front index is
  // rewritten.
  const int64_t previousSize = fileHeader_->indexRecordOffset.get() - fileHeader_->descriptionRecordOffset.get();
  bool written = false;
  if (preallocatedIndexSize_ != 0 && previousSize > 0) {
    // 50 entries try None, ZstdMedium and ZstdTight in turn; 500 start at ZstdMedium. Each attempt
    // seeks back to the start of the room, as a failed one may have moved the position.
    for (size_t p = firstCompressionPresetIndex(pendingEntries_.size()); p < std::size(kCompressionLevels) && !written;
         ++p) {
      if (file.setPos(fileHeader_->indexRecordOffset.get()) != SUCCESS) {
        continue;
      }
      uint32_t recordSize = static_cast<uint32_t>(previousSize);
      if (writeClassicIndexRecord(file, streamIds_, pendingEntries_, recordSize, compressor_, kCompressionLevels[p],
                                  preallocatedIndexSize_) == SUCCESS) {
        outLastRecordSize = recordSize;
        written = true;
      }
    }
  }
  int status;
  // Nothing fitted, or no room was reserved. outLastRecordSize is still the caller's value here,
  // because the failed attempts worked on recordSize.
  if (!written) {
    if ((status = file.setPos(endOfRecordsOffset)) != SUCCESS) {
      return status;
    }
    fileHeader_->indexRecordOffset.set(endOfRecordsOffset);
    status = writeClassicIndexRecord(file, streamIds_, pendingEntries_, outLastRecordSize, compressor_,
                                     kDefaultCompression);
    if (status != SUCCESS) {
      return status;
    }
  }
  // The file header goes last: the index offset reaches the file only once the index itself has
  // been written.
  if ((status = file.setPos(0)) != SUCCESS) {
    return status;
  }
  return file.overwrite(*fileHeader_);
}

// Starts the index in the head file, which must exist, with a header whose sizes
// completeSplitIndexRecord() fills in later. Here indexRecordOffset is stored in the file at once,
// unlike in the classic layout.
int Writer::createSplitIndexRecord(uint32_t& outPreviousRecordSize) {
  WriteFileHandler& file = *splitHeadFile_;
  const int64_t startOfIndex = file.getPos();
  splitIndexRecordHeader_.initIndexHeader(kSplitIndexFormatVersion, 0, outPreviousRecordSize, CompressionType::Zstd);
  int status = file.write(splitIndexRecordHeader_);
  if (status != SUCCESS) {
    logWriteError(file, sizeof(splitIndexRecordHeader_), status);
    return status;
  }
  outPreviousRecordSize = sizeof(splitIndexRecordHeader_);
  fileHeader_->indexRecordOffset.set(startOfIndex);
  if ((status = file.setPos(0)) != SUCCESS) {
    logStatus("file.setPos(0)", status);
    return status;
  }
  if ((status = file.overwrite(*fileHeader_)) != SUCCESS) {
    logStatus("file.overwrite(fileHeader_)", status);
    return status;
  }
  if ((status = file.setPos(startOfIndex + static_cast<int>(sizeof(splitIndexRecordHeader_)))) != SUCCESS) {
    logStatus("file.setPos(startOfIndex + static_cast<int>(sizeof(splitIndexRecordHeader_)))", status);
    return status;
  }
  return SUCCESS;
}

// Each flush makes its own compressed frame; frames of 400, 350 and 120 bytes add up to 870 in
// writtenBytes_. On failure the entries and totals stay unchanged.
int Writer::flushPendingToSplitIndex() {
  uint32_t frameSize = 0;
  const int status = writeDiskInfos(*splitHeadFile_, pendingEntries_, frameSize, compressor_, kDefaultCompression);
  if (status != SUCCESS) {
    return status;
  }
  writtenBytes_ += frameSize;
  writtenRecords_ += pendingEntries_.size();
  pendingEntries_.clear();
  return SUCCESS;
}

int Writer::addRecord(double timestamp, uint32_t recordSize, StreamId streamId, RecordType recordType) {
  pendingEntries_.emplace_back(timestamp, recordSize, streamId, recordType);
  // Only the split layout flushes early; without a head file the entries pile up for
  // finalizeClassicIndexRecord().
  if (pendingEntries_.size() >= kMaxBatchSize && splitHeadFile_) {
    return flushPendingToSplitIndex();
  }
  return SUCCESS;
}

int Writer::completeSplitIndexRecord() {
  WriteFileHandler& file = *splitHeadFile_;
  const int64_t pos = file.getPos();
  int status;
  if (!pendingEntries_.empty()) {
    status = flushPendingToSplitIndex();
    if (status != SUCCESS) {
      PINDLE_LOG_WARNING(kChannel, "Failed to write index details, error #{}, {}", status,
                         errorCodeToMessage(status));
      // pos was taken before the flush, so truncating there removes a partial frame and keeps the
      // earlier ones. The error is returned either way, with the headers not updated.
      if (pos > 0 && file.setPos(pos) == SUCCESS && file.truncate() == SUCCESS) {
        PINDLE_LOG_WARNING(kChannel,
                           "It looks like we were able to truncate the file head, so the file should be recoverable");
      } else {
        PINDLE_LOG_ERROR(kChannel,
                         "It looks like we were unable to truncate the file head, so the file is likely lost");
      }
      return status;
    }
  }
  // Must be read before seeking back to the header: it marks the end of the index and becomes
  // firstUserRecordOffset.
  const int64_t endOfIndexOffset = file.getPos();
  splitIndexRecordHeader_.recordSize.set(
      static_cast<uint32_t>(sizeof(FileFormat::RecordHeader) + writtenBytes_));
  if (splitIndexRecordHeader_.getCompressionType() != CompressionType::None) {
    // Unlike the classic index, this body has no stream list, so its uncompressed size is just
    // entry count times entry size.
    splitIndexRecordHeader_.uncompressedSize.set(static_cast<uint32_t>(sizeof(DiskRecordInfo) * writtenRecords_));
  }
  if ((status = file.setPos(fileHeader_->indexRecordOffset.get())) != SUCCESS) {
    logStatus("file.setPos(fileHeader_.indexRecordOffset.get())", status);
    return status;
  }
  if ((status = file.write(splitIndexRecordHeader_)) != SUCCESS) {
    logWriteError(file, sizeof(splitIndexRecordHeader_), status);
    return status;
  }
  if (endOfIndexOffset <= 0) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "endOfIndexOffset > 0");
    return INDEX_RECORD_ERROR;
  }
  fileHeader_->firstUserRecordOffset.set(endOfIndexOffset);
  if ((status = file.setPos(0)) != SUCCESS) {
    logStatus("file.setPos(0)", status);
    return status;
  }
  if ((status = file.overwrite(*fileHeader_)) != SUCCESS) {
    logStatus("file.overwrite(fileHeader_)", status);
  }
  return status;
}

// Closes the head file even when completion failed, and returns the completion error ahead of the
// close error. The chunk path is fetched before closing and passed to the handler after the close
// attempt.
int Writer::finalizeSplitIndexRecord(NewChunkHandler* chunkHandler) {
  const int status = completeSplitIndexRecord();
  std::string chunkPath;
  size_t chunkIndex = 0;
  const bool haveChunk = chunkHandler != nullptr && splitHeadFile_->getCurrentChunk(chunkPath, chunkIndex);
  const int closeStatus = splitHeadFile_->close();
  if (closeStatus != SUCCESS) {
    PINDLE_LOG_WARNING(kChannel, "Split head file closed with error #{}, {}", closeStatus,
                       errorCodeToMessage(closeStatus));
  }
  if (haveChunk) {
    chunkHandler->newChunk(chunkPath, chunkIndex, false);
  }
  return status != SUCCESS ? status : closeStatus;
}

}  // namespace ktq::IndexRecord
