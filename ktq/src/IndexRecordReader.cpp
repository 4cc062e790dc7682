/*
 * Loads the index of a KTQ file into memory, and rebuilds it from the records themselves when
 * asked. Reading starts at the offset stored in the file header, and the format version found
 * there selects the classic or the split parser; both turn a list of record sizes into file
 * offsets by adding the sizes up from the first user record. Entries are appended in file order,
 * and a sort by time follows if one is out of place. Rebuilding walks the record headers from
 * front to back, and can then write a new index into the file, which a second Reader loads to
 * confirm it. The walk starts from the head chunk state that an earlier readRecord left behind, so
 * a split file must go through readRecord first.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ktq/Decompressor.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "ktq/IndexRecord.h"
#include "ktq/ProgressLogger.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQIndexRecord");

namespace ktq::IndexRecord {

namespace {

// Upper bound for one read in readDiskInfo, which reports progress and can be cancelled between
// pieces.
constexpr size_t kMaxReadPieceSize = 8 * 1024 * 1024;
// Room reserved up front by rebuildIndex, which can't know the number of records before its walk.
constexpr size_t kMinReservedEntries = 10000;
// A Zstandard block of at most 128 KiB can be written in 4 bytes (an RLE
// block), so no frame expands by more than this ratio.
constexpr uint64_t kMaxZstdExpansion = 32768;

bool isNan(double value) { return std::isnan(value); }

void logStatus(const char* callText, int status) {
  PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", callText, status, errorCodeToMessage(status));
}

}  // namespace

// Orders by timestamp, then type id, instance id and file offset. NaN needs its own branch because
// it compares false with every number, which would break the strict weak ordering std::sort
// requires. The file offset as last key gives records with equal time and stream a fixed order, so
// two sorts of the same entries agree.
bool RecordInfo::operator<(const RecordInfo& rhs) const {
  const bool nan = isNan(timestamp);
  const bool rhsNan = isNan(rhs.timestamp);
  if (nan != rhsNan) {
    // Here exactly one side is NaN. For 5.0 against NaN rhsNan is true, so the number sorts first;
    // with the sides swapped it is false.
    return rhsNan;  // numbers before NaN
  }
  // Two NaN timestamps skip this test and are ordered by stream and offset like equal timestamps.
  if (!nan && timestamp != rhs.timestamp) {
    return timestamp < rhs.timestamp;
  }
  if (streamId.getTypeId() != rhs.streamId.getTypeId()) {
    return streamId.getTypeId() < rhs.streamId.getTypeId();
  }
  if (streamId.getInstanceId() != rhs.streamId.getInstanceId()) {
    return streamId.getInstanceId() < rhs.streamId.getInstanceId();
  }
  return fileOffset < rhs.fileOffset;
}

DiskRecordInfo::DiskRecordInfo() : recordType(0) {
  timestamp.set(0);
  recordSize.set(0);
  recordableTypeId.set(65535);
  instanceId.set(0);
}

// The type id goes through uint16_t before it is widened to 32 bits, so the upper half of the
// stored field is zero whatever the signedness of the enum.
DiskRecordInfo::DiskRecordInfo(double time, uint32_t size, StreamId streamId, RecordType type)
    : recordType(static_cast<uint8_t>(type)) {
  timestamp.set(time);
  recordSize.set(size);
  recordableTypeId.set(static_cast<int32_t>(static_cast<uint16_t>(streamId.getTypeId())));
  instanceId.set(streamId.getInstanceId());
}

StreamId DiskRecordInfo::getStreamId() const {
  return {FileFormat::readRecordableTypeId(recordableTypeId), instanceId.get()};
}

DiskStreamId::DiskStreamId(StreamId id) {
  typeId.set(static_cast<int32_t>(static_cast<uint16_t>(id.getTypeId())));
  instanceId.set(id.getInstanceId());
}

StreamId DiskStreamId::getStreamId() const { return {FileFormat::readRecordableTypeId(typeId), instanceId.get()}; }

// The caller's set and vector are filled in place, so they must outlive the reader. The total file
// size is taken once, here: a reader built before the file is changed keeps the old size, which is
// why patchReadsBack creates a new one.
Reader::Reader(FileHandler& file, FileFormat::FileHeader& fileHeader, ProgressLogger* progressLogger,
               std::set<StreamId>& outStreamIds, std::vector<RecordInfo>& outIndex)
    : file_(file),
      totalFileSize_(file.getTotalSize()),
      fileHeader_(fileHeader),
      progressLogger_(progressLogger),
      streamIds_(outStreamIds),
      index_(outIndex) {
  if (progressLogger_ == nullptr) {
    defaultProgressLogger_ = std::make_unique<ProgressLogger>();
    progressLogger_ = defaultProgressLogger_.get();
  }
}

Reader::~Reader() = default;

// Takes the larger of the size the file declares and the size of the struct known here. A buffer
// of this size can be copied into a RecordHeader without reading past its end, even when the file
// declares a smaller header. rebuildIndex uses the declared size instead and refuses a smaller
// one.
uint32_t Reader::recordHeaderSize() const {
  return std::max<uint32_t>(fileHeader_.recordHeaderSize.get(), sizeof(FileFormat::RecordHeader));
}

// Bounds a record count read from the file before memory is reserved for it. With a 100-byte
// record header, a file of 10,000 bytes gives 100. A negative total size counts as zero, so the
// cast to unsigned can't turn it into a huge limit.
uint64_t Reader::maxPlausibleRecordCount() const {
  // Every record takes at least a record header's worth of the file.
  return static_cast<uint64_t>(std::max<int64_t>(totalFileSize_, 0)) / recordHeaderSize();
}

// Appends without reordering, so that index_ stays in file order while offsets are being worked
// out. The comparison is with the previous entry alone: timestamps 1, 5, 2, 3 count one error, at
// 2. One error is enough to tell readRecord that a sort is needed.
bool Reader::appendEntry(const RecordInfo& entry) {
  const bool outOfOrder = !index_.empty() && entry < index_.back();
  if (outOfOrder) {
    sortErrors_++;
  }
  index_.push_back(entry);
  return outOfOrder;
}

// Entry point for loading: clears what an earlier load or rebuild left, then parses the index at
// the offset in the file header. On failure it returns before the sort, and the outputs may hold
// part of the index. Dropped records don't make it fail; they are reported through the dropped
// record count.
int Reader::readRecord(int64_t firstUserRecordOffset, int64_t& outUsedFileSize) {
  streamIds_.clear();
  index_.clear();
  diskIndex_.reset();
  indexComplete_ = false;
  hasSplitHeadChunk_ = false;
  sortErrors_ = 0;
  droppedRecordCount_ = 0;
  const int status = readRecord(fileHeader_.indexRecordOffset.get(), firstUserRecordOffset, outUsedFileSize);
  if (status != SUCCESS) {
    return status;
  }
  // Sorting is left to the end because the parsers derive each offset from the record before it in
  // the file. By now every entry carries its own offset, so moving entries is harmless.
  if (sortErrors_ > 0) {
    PINDLE_LOG_WARNING(kChannel, "{} record(s) not sorted properly. Sorting index.", sortErrors_);
    std::sort(index_.begin(), index_.end());
  }
  if (droppedRecordCount_ > 0) {
    PINDLE_LOG_WARNING(kChannel, "{} records are beyond the end of the file. Dropping them.", droppedRecordCount_);
  }
  return SUCCESS;
}

// Reads the index record's header and picks the parser. The parsers rely on the file position
// being just after that header when they are called.
int Reader::readRecord(int64_t indexRecordOffset, int64_t firstUserRecordOffset, int64_t& outUsedFileSize) {
  if (indexRecordOffset == 0) {
    PINDLE_LOG_WARNING(kChannel,
                       "KTQ file has no index. Was the recording interrupted by a crash or lack of disk space?");
    return INDEX_RECORD_ERROR;
  }
  int status = file_.setPos(indexRecordOffset);
  if (status != SUCCESS) {
    PINDLE_LOG_WARNING(kChannel, "Seek to index record failed: {}", errorCodeToMessage(status));
    return INDEX_RECORD_ERROR;
  }
  // The header in the file may be longer than the struct. The full length is read, so that the
  // position lands on the record's body, and the leading part that the struct covers is copied
  // out.
  const uint32_t headerSize = recordHeaderSize();
  std::vector<uint8_t> headerBytes(headerSize, 0);
  if (file_.read(headerBytes.data(), headerSize) != SUCCESS) {
    if (file_.getLastRWSize() == 0 && file_.isEof()) {
      PINDLE_LOG_WARNING(kChannel, "Reading index failed: End of file.");
      return INDEX_RECORD_ERROR;
    }
    PINDLE_LOG_WARNING(kChannel, "Can't read index header. Read {} bytes, expected {} bytes.", file_.getLastRWSize(),
                       headerSize);
    return file_.getLastError();
  }
  FileFormat::RecordHeader header;
  std::memcpy(&header, headerBytes.data(), sizeof(header));
  const uint32_t recordSize = header.recordSize.get();
  // The stored size includes the header. Without this check the subtraction below would wrap
  // around to a size near 4 GiB.
  if (recordSize < headerSize) {
    PINDLE_LOG_ERROR(kChannel, "Record size too small. Corrupt?");
    return INDEX_RECORD_ERROR;
  }
  const uint32_t indexSize = recordSize - headerSize;
  switch (header.formatVersion.get()) {
    // No check against the file size is made for this format, because a split index may be cut
    // short; readSplitIndexRecord trims the size to what its chunk holds.
    case kSplitIndexFormatVersion:
      return readSplitIndexRecord(indexSize, header.uncompressedSize.get(), outUsedFileSize);
    case kClassicIndexFormatVersion:
      // A classic index lies whole inside the file.
      if (indexRecordOffset + int64_t{recordSize} > totalFileSize_) {
        PINDLE_LOG_ERROR(kChannel, "Index record reaches {} bytes beyond the end of the file. Corrupt index?",
                         indexRecordOffset + int64_t{recordSize} - totalFileSize_);
        return INDEX_RECORD_ERROR;
      }
      return readClassicIndexRecord(indexSize, header.uncompressedSize.get(), firstUserRecordOffset,
                                    outUsedFileSize);
    default:
      PINDLE_LOG_WARNING(kChannel, "Unsupported index format.");
      return UNSUPPORTED_INDEX_FORMAT_VERSION;
  }
}

// Fills a vector that the caller has already sized, straight from the bytes in the file. It works
// in pieces, so 20 MiB is read as 8, 8 and 4 MiB with a progress report after each. A progress
// logger that returns false turns into OPERATION_CANCELLED.
int Reader::readDiskInfo(std::vector<DiskRecordInfo>& records) {
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(records.data());
  const size_t total = records.size() * sizeof(DiskRecordInfo);
  size_t done = 0;
  while (done < total) {
    const size_t piece = std::min(kMaxReadPieceSize, total - done);
    if (file_.read(bytes + done, piece) != SUCCESS) {
      PINDLE_LOG_WARNING(kChannel, "Failed to read entire index.");
      // A failed read may leave no error code behind. NOT_ENOUGH_DATA stands in then, so that a
      // half-filled vector is not reported as a success.
      return file_.getLastError() != SUCCESS ? file_.getLastError() : NOT_ENOUGH_DATA;
    }
    done += piece;
    if (!progressLogger_->logProgress("Reading index", done, total)) {
      return OPERATION_CANCELLED;
    }
  }
  return progressLogger_->logStatus("Reading index", SUCCESS) ? SUCCESS : OPERATION_CANCELLED;
}

// Parses, in this order, a stream count, the stream ids, a record count and the record entries,
// which may be compressed. The entries hold sizes, and offsets are added up from
// firstUserRecordOffset. outUsedFileSize is compared with the file position at the end even when
// there are no records, so the caller must pass in an initialized value.
int Reader::readClassicIndexRecord(uint32_t indexSize, uint32_t uncompressedSize, int64_t firstUserRecordOffset,
                                   int64_t& outUsedFileSize) {
  // The two 4-byte counts alone take 8 bytes. This also keeps indexSize - 8 below from wrapping.
  if (indexSize <= 7) {
    PINDLE_LOG_ERROR(kChannel, "Index record way too small. Corrupt file or index?");
    return INDEX_RECORD_ERROR;
  }
  FileFormat::LittleEndian<uint32_t> count;
  if (file_.read(count) != SUCCESS) {
    return file_.getLastError();
  }
  const uint32_t streamCount = count.get();
  if (streamCount > 0) {
    // The product is computed in 64 bits, so a huge corrupt count can't wrap to a small size and
    // pass. The check comes before the vector is allocated.
    if (uint64_t{streamCount} * sizeof(DiskStreamId) > indexSize - 8) {
      PINDLE_LOG_ERROR(kChannel, "Index record too small. Corrupt file or index?");
      return INDEX_RECORD_ERROR;
    }
    std::vector<DiskStreamId> ids(streamCount);
    if (file_.read(ids.data(), ids.size() * sizeof(DiskStreamId)) != SUCCESS) {
      return file_.getLastError();
    }
    for (const DiskStreamId& id : ids) {
      streamIds_.insert(id.getStreamId());
    }
  }
  // The 8 bytes cover both counts, including the record count that is read next. The check on the
  // stream count ensures this is at most indexSize, so bytesLeft can't go below zero.
  const uint64_t usedBytes = 8 + uint64_t{streamCount} * sizeof(DiskStreamId);
  if (file_.read(count) != SUCCESS) {
    return file_.getLastError();
  }
  const uint32_t recordCount = count.get();
  if (recordCount > 0) {
    if (recordCount > kMaxRecordCount) {
      PINDLE_LOG_ERROR(kChannel, "Too many records in index ({} > {}). Corrupt index?", recordCount, kMaxRecordCount);
      return INDEX_RECORD_ERROR;
    }
    if (recordCount > maxPlausibleRecordCount()) {
      PINDLE_LOG_ERROR(kChannel, "Too many records in index ({} > {}). Corrupt index?", recordCount,
                       maxPlausibleRecordCount());
      return INDEX_RECORD_ERROR;
    }
    const uint64_t entriesSize = uint64_t{recordCount} * sizeof(DiskRecordInfo);
    const uint64_t bytesLeft = indexSize - usedBytes;
    std::vector<DiskRecordInfo> records;
    int status = SUCCESS;
    if (uncompressedSize != 0) {
      // Rejects an impossible ratio before anything is allocated for the entries. With 10
      // compressed bytes left, up to 327,680 bytes of entries are accepted.
      if (entriesSize > bytesLeft * kMaxZstdExpansion) {
        PINDLE_LOG_ERROR(kChannel, "Compressed index size unexpected. Corrupt index?");
        return INDEX_RECORD_ERROR;
      }
      Decompressor decompressor;
      size_t maxReadSize = bytesLeft;
      size_t frameSize = 0;
      status = decompressor.initFrame(file_, frameSize, maxReadSize);
      // The whole list must come in a single frame of exactly the expected size, unlike the split
      // index, which may be spread over several frames. Memory is allocated after this match.
      if (status == SUCCESS && frameSize != entriesSize) {
        PINDLE_LOG_ERROR(kChannel, "Compressed index size unexpected. Corrupt index?");
        return INDEX_RECORD_ERROR;
      }
      if (status == SUCCESS) {
        records.resize(recordCount);
        status = decompressor.readFrame(file_, records.data(), entriesSize, maxReadSize);
      }
    } else {
      if (entriesSize > bytesLeft) {
        PINDLE_LOG_ERROR(kChannel, "More records expected than can fit in the index record. Corrupt index?");
        return INDEX_RECORD_ERROR;
      }
      records.resize(recordCount);
      status = readDiskInfo(records);
    }
    // Nothing has been added to index_ at this point, though the stream ids are already in
    // streamIds_.
    if (status != SUCCESS) {
      PINDLE_LOG_WARNING(kChannel, "Failed to read entire index.");
      return status;
    }
    index_.reserve(recordCount);
    int64_t offset = firstUserRecordOffset;
    for (size_t i = 0; i < records.size(); ++i) {
      const int64_t next = offset + records[i].recordSize.get();
      // Stops at the first record that would end past the file. With a first offset of 1000, sizes
      // 200 and 300 and a file of 1400 bytes, the first entry is kept at 1000; the second would
      // end at 1500, so one record is dropped and the used size is 1200.
      if (next > totalFileSize_) {
        droppedRecordCount_ = static_cast<int32_t>(records.size() - i);
        break;
      }
      appendEntry(RecordInfo(records[i].timestamp.get(), offset, records[i].getStreamId(),
                             static_cast<RecordType>(records[i].recordType)));
      offset = next;
    }
    outUsedFileSize = offset;
  }
  // Says that the index record was read whole, even if entries were dropped above. A caller that
  // needs both must also check the dropped record count, as patchReadsBack does.
  indexComplete_ = true;
  // The index record may lie after the user records, so the used part of the file reaches at least
  // to the end of what was just read.
  const int64_t position = file_.getPos();
  if (position > outUsedFileSize) {
    outUsedFileSize = position;
  }
  return SUCCESS;
}

// Parses an index that sits in the file's first chunk, with the user records in the chunks after
// it or following it in the same chunk. The file position must be just after the index record's
// header. An indexSize of 0 means the size was not recorded, and what is left of the chunk is
// taken as index data. Damage often still returns SUCCESS with fewer entries, so callers must look
// at indexComplete_ too.
int Reader::readSplitIndexRecord(uint32_t indexSize, uint32_t uncompressedSize, int64_t& outUsedFileSize) {
  const int64_t currentPos = file_.getPos();
  int64_t chunkStart = 0;
  int64_t chunkSize = 0;
  if (file_.getChunkRange(chunkStart, chunkSize) != SUCCESS) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "file_.getChunkRange(chunkStart, chunkSize) == 0");
    return INDEX_RECORD_ERROR;
  }
  if (chunkSize <= 0) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "chunkSize > 0");
    return INDEX_RECORD_ERROR;
  }
  const int64_t chunkEnd = chunkStart + chunkSize;
  const int64_t firstUserRecordOffset = fileHeader_.firstUserRecordOffset.get();
  // A first user record offset equal to the file size means that the file ends before any user
  // record. An index without entries is then complete.
  const bool noRecords = firstUserRecordOffset == totalFileSize_;
  // The position must lie inside the chunk just reported. The exception is a file that ends right
  // after the index header, where the position equals the file size and no chunk needs to contain
  // it.
  if (!((currentPos >= chunkStart && currentPos < chunkEnd) || (currentPos == totalFileSize_ && noRecords))) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ",
                       "(currentPos >= chunkStart && currentPos < chunkStart + chunkSize) || currentPos == "
                       "totalFileSize_ && noRecords");
    return INDEX_RECORD_ERROR;
  }
  // A starting value that the checks below can turn to false but not back to true. A recorded size
  // and a known first user record offset are both needed, except that a file without records needs
  // no size.
  indexComplete_ = (indexSize > 0 || noRecords) && firstUserRecordOffset > 0;
  int64_t startOffset;
  // The index header is not in the first chunk, so there is no head chunk of entries to parse. The
  // size is zeroed and the records are taken to start at the current position.
  if (chunkStart != 0) {
    indexSize = 0;
    indexComplete_ = false;
    hasSplitHeadChunk_ = chunkStart < totalFileSize_;
    startOffset = currentPos;
  } else {
    const int64_t left = chunkEnd - currentPos;
    // With no recorded size the chunk's end marks the end of the entries. That fails when the
    // chunk is also the whole file and no first user record offset is known, because nothing
    // separates entries from records.
    if (indexSize == 0) {
      if (firstUserRecordOffset == 0 && chunkEnd == totalFileSize_) {
        PINDLE_LOG_ERROR(kChannel, "KTQ file not recoverable: can't determine where the user records are.");
        return INDEX_RECORD_ERROR;
      }
      indexSize = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
    }
    // Trims a size that runs past the chunk. In a chunk ending at 5000 with the position at 200,
    // 4800 bytes are left; a recorded size of 6000 is 1200 too many, so 4800 is used and the index
    // counts as incomplete.
    if (indexSize > left) {
      PINDLE_LOG_WARNING(kChannel, "Index record too short. {} bytes missing...", indexSize - left);
      indexSize = static_cast<uint32_t>(left);
      indexComplete_ = false;
    }
    hasSplitHeadChunk_ = chunkEnd < totalFileSize_;
    // User records start at the end of the head chunk when the header gives no offset, or when it
    // names one beyond that chunk. The second case means part of the head chunk is gone, so the
    // index is incomplete.
    if (firstUserRecordOffset == 0) {
      startOffset = chunkEnd;
    } else if (firstUserRecordOffset > chunkEnd) {
      PINDLE_LOG_WARNING(kChannel, "Index record too short to reach the first user record. {} bytes missing...",
                         firstUserRecordOffset - chunkEnd);
      startOffset = chunkEnd;
      indexComplete_ = false;
    } else {
      startOffset = firstUserRecordOffset;
    }
  }
  // From here on this output doubles as the running offset: it holds where the next record starts,
  // and it moves on by the size of every record kept.
  outUsedFileSize = startOffset;
  // A non-zero uncompressed size marks the entries as compressed and gives the size to decode;
  // otherwise the entries take up the index bytes as they are.
  uint32_t size = uncompressedSize != 0 ? uncompressedSize : indexSize;
  // Entries have a fixed size, so a remainder is a partly stored entry. It is cut off and the
  // whole entries before it are still used.
  if (size % sizeof(DiskRecordInfo) != 0) {
    PINDLE_LOG_WARNING(kChannel, "The index record has {} extra bytes that we will ignore.",
                       size % sizeof(DiskRecordInfo));
    size -= size % sizeof(DiskRecordInfo);
    indexComplete_ = false;
  }
  // An empty index is a success here: the used size is already set to the start of the records,
  // and rebuildIndex can go on from there.
  if (size < sizeof(DiskRecordInfo)) {
    if (!noRecords) {
      PINDLE_LOG_WARNING(kChannel, "No index data to read.");
    }
    return SUCCESS;
  }
  const uint64_t recordCount = size / sizeof(DiskRecordInfo);
  if (recordCount > kMaxRecordCount) {
    PINDLE_LOG_ERROR(kChannel, "Too many records in index ({} > {}). Corrupt index?", recordCount, kMaxRecordCount);
    return INDEX_RECORD_ERROR;
  }
  if (recordCount > maxPlausibleRecordCount()) {
    PINDLE_LOG_ERROR(kChannel, "Too many records in index ({} > {}). Corrupt index?", recordCount,
                     maxPlausibleRecordCount());
    return INDEX_RECORD_ERROR;
  }
  std::vector<DiskRecordInfo> records;
  if (uncompressedSize != 0) {
    // Bounds the allocation by what the compressed bytes could expand to: 100 bytes allow for at
    // most 3,276,800. An indexSize of 0 rejects any compressed index.
    if (uint64_t{size} > uint64_t{indexSize} * kMaxZstdExpansion) {
      PINDLE_LOG_ERROR(kChannel, "Compressed index size unexpected. Corrupt index?");
      return INDEX_RECORD_ERROR;
    }
    records.resize(recordCount);
    // The write position is found by counting back from the end. With 2400 bytes expected, the
    // first frame goes to 2400 - 2400 = 0; if it held 1600 bytes, the next one goes to 2400 - 800
    // = 1600.
    uint8_t* const endBuffer = reinterpret_cast<uint8_t*>(records.data()) + size;
    size_t sizeToRead = size;
    size_t indexByteSize = indexSize;
    size_t decoded = 0;
    Decompressor decompressor;
    while (sizeToRead > 0) {
      size_t frameSize = 0;
      int status = decompressor.initFrame(file_, frameSize, indexByteSize);
      if (status != SUCCESS) {
        logStatus("decompressor.initFrame(file_, frameSize, indexByteSize)", status);
        break;
      }
      // The frame declares its own size, so it is checked against the room left in the buffer
      // before it is decoded there.
      if (frameSize > sizeToRead) {
        PINDLE_LOG_ERROR(kChannel, "{} failed.", "frameSize <= sizeToRead");
        break;
      }
      status = decompressor.readFrame(file_, endBuffer - sizeToRead, frameSize, indexByteSize);
      if (status != SUCCESS) {
        logStatus("decompressor.readFrame(file_, endBuffer - sizeToRead, frameSize, indexByteSize)", status);
        break;
      }
      if (frameSize == 0) {
        break;  // an empty frame makes no progress
      }
      // Counts whole entries and relies on frames not splitting an entry, since the division
      // rounds down.
      decoded += frameSize / sizeof(DiskRecordInfo);
      sizeToRead -= frameSize;
    }
    // Frames decoded before the failure are kept. The vector is cut to them, so that zero-filled
    // entries from the resize don't pass for records.
    if (decoded < recordCount) {
      PINDLE_LOG_WARNING(kChannel, "Failed to read {} out of {} compressed index records.", recordCount - decoded,
                         recordCount);
      indexComplete_ = false;
      records.resize(decoded);
    }
  } else {
    records.resize(recordCount);
    const int status = readDiskInfo(records);
    if (status != SUCCESS) {
      PINDLE_LOG_WARNING(kChannel, "Failed to read uncompressed index.");
      return status;
    }
  }
  const uint32_t headerSize = recordHeaderSize();
  index_.reserve(records.size());
  for (const DiskRecordInfo& record : records) {
    const uint32_t recordSize = record.recordSize.get();
    // A record can't be smaller than its own header, so the sizes can't be relied on from here on.
    // Entries appended before this one stay in index_.
    if (recordSize < headerSize) {
      PINDLE_LOG_ERROR(kChannel, "Unexpected index record entry: Stream Id: {} Type: {} Size: {} Timestamp: {}",
                       record.getStreamId().getName(), recordTypeName(static_cast<RecordType>(record.recordType)),
                       recordSize, record.timestamp.get());
      return INDEX_RECORD_ERROR;
    }
    // After one record is dropped, the rest are dropped too, even those small enough to fit,
    // because their offsets depend on it. At offset 9000 in a file of 10,000 bytes, sizes 800, 500
    // and 100 keep the first record and drop two.
    if (droppedRecordCount_ > 0 || outUsedFileSize + recordSize > totalFileSize_) {
      droppedRecordCount_++;
      continue;
    }
    appendEntry(RecordInfo(record.timestamp.get(), outUsedFileSize, record.getStreamId(),
                           static_cast<RecordType>(record.recordType)));
    // Present while rebuildIndex prepares a patch. It collects the entries with their sizes in
    // file order, which index_ loses when it is sorted.
    if (diskIndex_) {
      diskIndex_->emplace_back(record.timestamp.get(), recordSize, record.getStreamId(),
                               static_cast<RecordType>(record.recordType));
    }
    streamIds_.insert(record.getStreamId());
    outUsedFileSize += recordSize;
  }
  return SUCCESS;
}

// Returns why the rebuilt index must not be written, or nullptr if it may be. The rules follow
// from how the parsers find records: sizes are added up from one starting point, so the records
// must be contiguous and start where a reader would start. It may move the file position.
const char* Reader::patchRefusal(const std::vector<DiskRecordInfo>& diskIndex,
                                 const std::vector<int64_t>& entryOffsets, int64_t firstRecordChunkStart,
                                 int64_t writeStart) const {
  if (diskIndex.size() != entryOffsets.size()) {
    return "its entries are not those found";
  }
  // Everything from where the index goes to the end of its chunk is replaced:
  // the description record, as far as its size says, must end before.
  const int64_t descriptionOffset = fileHeader_.descriptionRecordOffset.get();
  if (descriptionOffset > 0 && descriptionOffset < totalFileSize_) {
    FileFormat::LittleEndian<uint32_t> descriptionSize;
    const bool sized = file_.setPos(descriptionOffset) == SUCCESS && file_.read(descriptionSize) == SUCCESS;
    // If the description's size can't be read, it is taken to reach the end of the file, which
    // refuses a patch that starts before that.
    const int64_t descriptionEnd = sized ? descriptionOffset + descriptionSize.get() : totalFileSize_;
    if (descriptionEnd > writeStart) {
      return "the description record lies where the index would be written";
    }
  }
  // Index and description records met during the walk have no entry, so one lying between user
  // records leaves a gap. With a record of 200 bytes at 1000, the next must be at 1200; a 50-byte
  // index record in between puts it at 1250, and the patch is refused.
  for (size_t i = 1; i < entryOffsets.size(); ++i) {
    if (entryOffsets[i] != entryOffsets[i - 1] + int64_t{diskIndex[i - 1].recordSize.get()}) {
      return "the records found do not follow one another";
    }
  }
  if (entryOffsets.empty()) {
    return nullptr;
  }
  if (hasSplitHeadChunk_) {
    // The split index counts from the end of the head chunk.
    return entryOffsets.front() != firstRecordChunkStart ? "the first record is not at the start of its chunk"
                                                         : nullptr;
  }
  // A reader starts after the description record when the first user record
  // offset names the description record.
  return entryOffsets.front() == fileHeader_.descriptionRecordOffset.get()
             ? "the first record found is where the description record should be"
             : nullptr;
}

// Loads the patched file with a separate reader and compares the result with index_, which
// rebuildIndex has sorted by then. The check works on a copy of the file header and on its own
// outputs, so this reader's state is not touched. offsetShift is how far the patch moved the
// records.
bool Reader::patchReadsBack(FileHandler& file, int64_t firstUserRecordOffset, int64_t offsetShift) {
  FileFormat::FileHeader header = fileHeader_;
  std::set<StreamId> streams;
  std::vector<RecordInfo> entries;
  Reader check(file, header, nullptr, streams, entries);
  int64_t usedFileSize = 0;
  const int status = check.readRecord(firstUserRecordOffset, usedFileSize);
  bool same = status == SUCCESS && check.isIndexComplete() && check.getDroppedRecordCount() == 0 &&
              entries.size() == index_.size();
  for (size_t i = 0; same && i < entries.size(); ++i) {
    const RecordInfo& a = entries[i];
    const RecordInfo& b = index_[i];
    // Timestamps are compared by their bytes, because a NaN would differ from itself under == and
    // a good patch would be rejected.
    same = std::memcmp(&a.timestamp, &b.timestamp, sizeof(double)) == 0 && a.streamId == b.streamId &&
           a.recordType == b.recordType && a.fileOffset == b.fileOffset + offsetShift;
  }
  if (!same) {
    PINDLE_LOG_ERROR(kChannel, "The patched index does not read back as rebuilt: {} of {} records, status {}.",
                     entries.size(), index_.size(), status);
  }
  return same;
}

// Walks the file record by record, collects an entry for each user record, and stops at the end of
// the file or at the first header that doesn't fit. Without a writable file, or if the walk hits a
// read error, the index is rebuilt in memory and the walk's status is returned, which can be an
// error even though index_ holds usable entries. After a successful patch SUCCESS is returned,
// even if the walk ended on a damaged record.
int Reader::rebuildIndex(bool writeFixedIndex) {
  WriteFileHandler* writeFile = nullptr;
  if (writeFixedIndex) {
    writeFile = dynamic_cast<WriteFileHandler*>(&file_);
    if (writeFile == nullptr || !writeFile->reopenForUpdatesSupported()) {
      PINDLE_LOG_WARNING(kChannel, "File modifications not supported by {}.", file_.getFileHandlerName());
      writeFile = nullptr;
    }
  }
  // A handler that can't be updated turns a requested patch into a rebuild in memory rather than
  // an error.
  const bool patching = writeFile != nullptr;
  const double startTime = os::getTimestampSec();
  if (!file_.isOpened()) {
    PINDLE_LOG_ERROR(kChannel, "No file open");
    return NO_FILE_OPEN;
  }
  if (fileHeader_.fileHeaderSize.get() < sizeof(FileFormat::FileHeader)) {
    PINDLE_LOG_ERROR(kChannel, "Reindexing: File header too small");
    return REINDEXING_ERROR;
  }
  const uint32_t headerSize = fileHeader_.recordHeaderSize.get();
  if (headerSize < sizeof(FileFormat::RecordHeader)) {
    PINDLE_LOG_ERROR(kChannel, "Reindexing: Record header too small");
    return REINDEXING_ERROR;
  }
  int64_t absolutePosition = fileHeader_.fileHeaderSize.get();
  if (file_.setPos(absolutePosition) != SUCCESS) {
    PINDLE_LOG_ERROR(kChannel, "Reindexing: Can't jump to offset {}. Error: {}", absolutePosition,
                     errorCodeToMessage(file_.getLastError()));
    return file_.getLastError();
  }
  int64_t firstRecordChunkStart = 0;
  // The first chunk holds the index, so the walk skips it and starts with the records behind it.
  // The position was just set inside that chunk, so its range must start at 0, and its size is
  // then also the offset where the next chunk begins.
  if (hasSplitHeadChunk_) {
    int64_t chunkStart = 0;
    int64_t chunkSize = 0;
    if (file_.getChunkRange(chunkStart, chunkSize) != SUCCESS) {
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "file_.getChunkRange(chunkStart, chunkSize) == 0");
      return REINDEXING_ERROR;
    }
    if (chunkSize <= 0) {
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "chunkSize > 0");
      return REINDEXING_ERROR;
    }
    if (chunkStart != 0) {
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "chunkStart == 0");
      return REINDEXING_ERROR;
    }
    absolutePosition = chunkSize;
    firstRecordChunkStart = chunkSize;
    if (file_.setPos(absolutePosition) != SUCCESS) {
      PINDLE_LOG_ERROR(kChannel, "Reindexing: Can't jump to offset {}. Error: {}", absolutePosition,
                       errorCodeToMessage(file_.getLastError()));
      return file_.getLastError();
    }
  }
  streamIds_.clear();
  index_.clear();
  sortErrors_ = 0;
  if (patching) {
    diskIndex_ = std::make_unique<std::vector<DiskRecordInfo>>();
  } else {
    diskIndex_.reset();
  }
  if (index_.capacity() < kMinReservedEntries) {
    index_.reserve(kMinReservedEntries);
  }
  std::vector<uint8_t> headerBytes(headerSize, 0);
  FileFormat::RecordHeader header;
  // Each header repeats the size of the record before it, which lets the walk confirm that it is
  // still on a record boundary. The first record after the file header must have 0 there.
  uint32_t expectedPreviousSize = 0;
  int status = SUCCESS;
  // Set when a header contradicts the format rather than merely being cut off; the record before
  // it is then discarded as well.
  bool suspicious = false;
  // True when the walk stopped on what the file holds (its end, a cut record or
  // a header that contradicts the one before), not on a failing read or seek:
  // only then is the file's content known well enough to patch it.
  bool walkReachedContentEnd = true;
  // Keeps the dump after the loop from printing a header that was never filled in.
  bool headerRead = false;
  auto entryCount = [this] { return index_.size(); };
  while (true) {
    if (file_.read(headerBytes.data(), headerSize) != SUCCESS) {
      if (file_.getLastRWSize() == 0 && file_.isEof()) {
        PINDLE_LOG_INFO(kChannel, "Reindexing: record #{} End of file.", entryCount());
        status = SUCCESS;
      } else {
        PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{}. Can't read record header. Read {} bytes, expected {} bytes.",
                           entryCount(), file_.getLastRWSize(), headerSize);
        // A header cut by the end of the file is a cut record; anything else is an I/O error.
        walkReachedContentEnd = file_.getLastError() == DISKFILE_NOT_ENOUGH_DATA;
        status = REINDEXING_ERROR;
      }
      break;
    }
    std::memcpy(&header, headerBytes.data(), sizeof(header));
    headerRead = true;
    const uint32_t recordSize = header.recordSize.get();
    // When the walk started behind a split head chunk, the size of the record before the first one
    // isn't known here, so the check is waived until there is an entry.
    if (header.previousRecordSize.get() != expectedPreviousSize && !(hasSplitHeadChunk_ && index_.empty())) {
      PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{}. Previous record size is {}, expected {}.", entryCount(),
                         header.previousRecordSize.get(), expectedPreviousSize);
      status = REINDEXING_ERROR;
      suspicious = true;
      break;
    }
    if (recordSize < headerSize) {
      PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{} too small. {} bytes, expected at least {} bytes.",
                         entryCount(), recordSize, headerSize);
      status = REINDEXING_ERROR;
      suspicious = true;
      break;
    }
    const RecordableTypeId typeId = header.getRecordableTypeId();
    // A split index met during the walk can stand in for walking the records it covers. It is read
    // with size 0, meaning up to the end of the chunk. Its return status is not used: what counts
    // is whether entries reached index_.
    if (typeId == RecordableTypeId::KTQIndex && header.formatVersion.get() == kSplitIndexFormatVersion) {
      int64_t splitEnd = 0;
      readSplitIndexRecord(0, header.uncompressedSize.get(), splitEnd);
      if (!index_.empty()) {
        PINDLE_LOG_WARNING(kChannel, "Found {} records in the split index.", index_.size());
        // The last record's size is the distance from its start to the end of the covered part.
        // With records at 5000, 5100 and 5300 and an end at 5600, it is 300, and the walk resumes
        // at 5600 expecting that as the previous size.
        const int64_t lastSize = splitEnd - index_.back().fileOffset;
        absolutePosition = splitEnd;
        expectedPreviousSize = static_cast<uint32_t>(lastSize);
      } else {
        streamIds_.clear();
        index_.clear();
        // No entries were gained, so the walk goes on at the start of the records if that was
        // worked out, and otherwise just after this record.
        absolutePosition = splitEnd > 0 ? splitEnd : absolutePosition + recordSize;
        expectedPreviousSize = headerSize;
      }
      if ((status = file_.setPos(absolutePosition)) != SUCCESS) {
        logStatus("file_.setPos(absolutePosition)", status);
        walkReachedContentEnd = false;
        break;
      }
      continue;
    }
    // A record that is just a header has no body to skip, and its header was read in full, so it
    // can't be cut off.
    if (recordSize != headerSize) {
      // A truncated record ends the walk without being indexed. It isn't marked suspicious, so the
      // record before it is kept, and the file can still be patched from this offset.
      if (absolutePosition + int64_t{recordSize} > totalFileSize_) {
        PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{} truncated. {} bytes missing out of {} bytes.",
                           entryCount(), absolutePosition + int64_t{recordSize} - totalFileSize_, recordSize);
        status = REINDEXING_ERROR;
        break;
      }
      if (file_.skipForward(recordSize - headerSize) != SUCCESS) {
        status = file_.getLastError();
        PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{}. Can't skip {} bytes of record data: {}", entryCount(),
                           recordSize - headerSize, errorCodeToMessage(status));
        walkReachedContentEnd = status == SUCCESS;
        break;
      }
    }
    // Index and description records get no entry, but they still move the position and set the
    // previous size that the next header must match.
    if (typeId != RecordableTypeId::KTQIndex && typeId != RecordableTypeId::KTQDescription) {
      const uint8_t type = header.recordType;
      if (type < 1 || type > 4) {
        PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{}. Invalid record type: {}", entryCount(), type);
        status = REINDEXING_ERROR;
        suspicious = true;
        break;
      }
      const StreamId streamId = header.getStreamId();
      streamIds_.insert(streamId);
      appendEntry(RecordInfo(header.timestamp.get(), absolutePosition, streamId, static_cast<RecordType>(type)));
      // Appended in step with index_, so that both lists describe the same records in the same
      // order until the sort.
      if (diskIndex_) {
        diskIndex_->emplace_back(header.timestamp.get(), recordSize, streamId, static_cast<RecordType>(type));
      }
    }
    absolutePosition += recordSize;
    // A total below 1 is replaced by a fixed 0 of 100, so that the logger doesn't get a zero
    // total. Cancelling returns at once, with index_ unsorted and nothing written to the file.
    const bool keepGoing = totalFileSize_ >= 1
                               ? progressLogger_->logProgress("Reindexing", static_cast<size_t>(absolutePosition),
                                                              static_cast<size_t>(totalFileSize_))
                               : progressLogger_->logProgress("Reindexing", 0, 100);
    if (!keepGoing) {
      return OPERATION_CANCELLED;
    }
    expectedPreviousSize = recordSize;
  }
  if (status != SUCCESS && headerRead) {
    PINDLE_LOG_INFO(kChannel, "Record #{} Header:", entryCount());
    PINDLE_LOG_INFO(kChannel, "Record Size: {}, expected {}", header.recordSize.get(), expectedPreviousSize);
    PINDLE_LOG_INFO(kChannel, "Previous Record Size: {}", header.previousRecordSize.get());
    PINDLE_LOG_INFO(kChannel, "Compression Type: {}", header.compressionType);
    PINDLE_LOG_INFO(kChannel, "Uncompressed Size: {}", header.uncompressedSize.get());
    PINDLE_LOG_INFO(kChannel, "Timestamp: {}", header.timestamp.get());
    PINDLE_LOG_INFO(kChannel, "StreamId: {}", header.getStreamId().getName());
    PINDLE_LOG_INFO(kChannel, "Record Type: {} ({})", recordTypeName(header.getRecordType()), header.recordType);
    PINDLE_LOG_INFO(kChannel, "Format Version: {}", header.formatVersion.get());
  }
  // A header that doesn't fit casts doubt on the record before it, whose size led the walk there.
  // If that record starts at 1000 and is 300 bytes long, a bad header at 1300 removes its entry
  // and moves the position back to 1000.
  if (suspicious && !index_.empty()) {
    PINDLE_LOG_WARNING(kChannel, "Reindexing: record #{}. Discarding last record, because it's suspicious.",
                       index_.size());
    // The last entry in file order, which may not be the last in time order.
    // Its stream stays only when another record found has it: a split index
    // stores no stream list, and a stream of a discarded header is no stream
    // of the file.
    const StreamId discarded = index_.back().streamId;
    index_.pop_back();
    if (std::none_of(index_.begin(), index_.end(),
                     [discarded](const RecordInfo& entry) { return entry.streamId == discarded; })) {
      streamIds_.erase(discarded);
    }
    if (diskIndex_ && !diskIndex_->empty()) {
      diskIndex_->pop_back();
    }
    absolutePosition -= expectedPreviousSize;
  }
  // The stored entries in file order, with the offsets they were found at.
  std::vector<int64_t> entryOffsets;
  // Must happen before the sort: patchRefusal pairs these offsets one by one with diskIndex_,
  // which stays in file order.
  if (patching && walkReachedContentEnd) {
    entryOffsets.reserve(index_.size());
    for (const RecordInfo& entry : index_) {
      entryOffsets.push_back(entry.fileOffset);
    }
  }
  std::sort(index_.begin(), index_.end());
  PINDLE_LOG_INFO(kChannel, "Indexing complete in {:.3f} sec. Found {} records and {} devices.",
                  os::getTimestampSec() - startTime, index_.size(), streamIds_.size());
  // Without a patch the chunks past the last good position are dropped from the handler, and the
  // walk's own status goes back to the caller.
  if (!patching || !walkReachedContentEnd) {
    file_.forgetFurtherChunks(absolutePosition);
    return status;
  }
  // A stored index holds record sizes, not offsets: a reader adds the sizes up
  // from the first user record. The patch is written only when that gives back
  // every offset the walk found, so that the patched file reads as it does now.
  const int64_t writeStart = hasSplitHeadChunk_ ? fileHeader_.indexRecordOffset.get() : absolutePosition;
  if (const char* refusal = patchRefusal(*diskIndex_, entryOffsets, firstRecordChunkStart, writeStart)) {
    PINDLE_LOG_WARNING(kChannel, "Reindexing: the rebuilt index is not written into the file: {}.", refusal);
    file_.forgetFurtherChunks(absolutePosition);
    return status;
  }
  auto failed = [](int failedStatus) {
    PINDLE_LOG_ERROR(kChannel, "File index reconstruction failed: the file is probably in a bad shape.");
    return failedStatus;
  };
  PINDLE_LOG_WARNING(kChannel, "Attempting to patch the index of a pre-existing KTQ file.");
  if ((status = writeFile->reopenForUpdates()) != SUCCESS) {
    logStatus("writeFile->reopenForUpdates()", status);
    return failed(status);
  }
  Compressor compressor;
  const std::vector<DiskRecordInfo>& diskIndex = *diskIndex_;
  // Split patch: the entries are rewritten behind the old header in the head chunk, which changes
  // that chunk's length and so the offsets of the records behind it. The index header can be
  // finished only at the end, when the size of the written entries is known.
  if (hasSplitHeadChunk_) {
    const int64_t indexRecordOffset = fileHeader_.indexRecordOffset.get();
    constexpr const char* kSetPosText = "writeFile->setPos(fileHeader_.indexRecordOffset.get())";
    if ((status = writeFile->setPos(indexRecordOffset)) != SUCCESS) {
      logStatus(kSetPosText, status);
      return failed(status);
    }
    if ((status = writeFile->read(headerBytes.data(), headerSize)) != SUCCESS) {
      logStatus("writeFile->read(recordHeader, recordHeaderSize)", status);
      return failed(status);
    }
    FileFormat::RecordHeader indexHeader;
    std::memcpy(&indexHeader, headerBytes.data(), sizeof(indexHeader));
    // Checked before the first write, so that a wrong offset in the file header doesn't overwrite
    // some other record.
    if (indexHeader.getRecordableTypeId() != RecordableTypeId::KTQIndex) {
      PINDLE_LOG_ERROR(kChannel, "{} failed.", "recordHeader->getRecordableTypeId() == RecordableTypeId::KTQIndex");
      // Nothing was patched: the file still needs its index rebuilt.
      return failed(INDEX_RECORD_ERROR);
    }
    if ((status = writeFile->setPos(indexRecordOffset)) != SUCCESS) {
      logStatus(kSetPosText, status);
      return failed(status);
    }
    // The old header goes back unchanged to hold the place; the one with the new sizes replaces it
    // further down.
    if ((status = writeFile->write(headerBytes.data(), headerSize)) != SUCCESS) {
      logStatus("writeFile->write(recordHeader, recordHeaderSize)", status);
      return failed(status);
    }
    uint32_t writtenIndexSize = 0;
    if ((status = writeDiskInfos(*writeFile, diskIndex, writtenIndexSize, compressor, CompressionPreset::ZstdTight)) !=
        SUCCESS) {
      logStatus("writeDiskInfos( *writeFile, *diskIndex_, writtenIndexSize, compressor, kDefaultCompression)", status);
      return failed(status);
    }
    if ((status = writeFile->truncate()) != SUCCESS) {
      logStatus("writeFile->truncate()", status);
      return failed(status);
    }
    // The position is now the end of the new index, which is where the user records begin. It must
    // be taken before the seek to 0.
    fileHeader_.firstUserRecordOffset.set(writeFile->getPos());
    if ((status = writeFile->setPos(0)) != SUCCESS) {
      logStatus("writeFile->setPos(0)", status);
      return failed(status);
    }
    if ((status = writeFile->write(fileHeader_)) != SUCCESS) {
      logStatus("writeFile->write(fileHeader_)", status);
      return failed(status);
    }
    indexHeader.compressionType = static_cast<uint8_t>(CompressionType::Zstd);
    indexHeader.recordSize.set(headerSize + writtenIndexSize);
    // This is the decoded size. A non-zero value is what makes readSplitIndexRecord decompress the
    // entries; with no entries it is 0.
    indexHeader.uncompressedSize.set(static_cast<uint32_t>(sizeof(DiskRecordInfo) * diskIndex.size()));
    std::memcpy(headerBytes.data(), &indexHeader, sizeof(indexHeader));
    if ((status = writeFile->setPos(indexRecordOffset)) != SUCCESS) {
      logStatus(kSetPosText, status);
      return failed(status);
    }
    if ((status = writeFile->write(headerBytes.data(), headerSize)) != SUCCESS) {
      logStatus("writeFile->write(recordHeader, recordHeaderSize)", status);
      return failed(status);
    }
    // Offsets now count from the head chunk's new end.
    const int64_t shift = fileHeader_.firstUserRecordOffset.get() - firstRecordChunkStart;
    if (!patchReadsBack(*writeFile, fileHeader_.firstUserRecordOffset.get(), shift)) {
      // Without a first user record offset the split index counts as
      // incomplete: the file is rebuilt when opened, as before the patch.
      fileHeader_.firstUserRecordOffset.set(0);
      if (writeFile->setPos(0) == SUCCESS) {
        writeFile->write(fileHeader_);
      }
      return failed(INDEX_RECORD_ERROR);
    }
    PINDLE_LOG_INFO(kChannel, "Successfully updated the split index with {} records.", diskIndex.size());
    return SUCCESS;
  }
  // Classic patch: the index record replaces what follows the last good record, the file is cut
  // behind it, and the file header is changed last. The header thus doesn't point to the new index
  // before it has been written.
  if ((status = writeFile->setPos(absolutePosition)) != SUCCESS) {
    logStatus("writeFile->setPos(absolutePosition)", status);
    return failed(status);
  }
  uint32_t indexSize = expectedPreviousSize;
  if ((status = writeClassicIndexRecord(*writeFile, streamIds_, diskIndex, indexSize, compressor,
                                        CompressionPreset::ZstdTight, 0, headerSize)) != SUCCESS) {
    logStatus("writeClassicIndexRecord( *writeFile, streamIds_, *diskIndex_, indexSize, compressor, kDefaultCompression)",
              status);
    return failed(status);
  }
  if ((status = writeFile->truncate()) != SUCCESS) {
    logStatus("writeFile->truncate()", status);
    return failed(status);
  }
  if ((status = writeFile->setPos(0)) != SUCCESS) {
    logStatus("writeFile->setPos(0)", status);
    return failed(status);
  }
  // Kept so that the header can be put back if the new index fails to read back.
  const int64_t previousFirstUserRecordOffset = fileHeader_.firstUserRecordOffset.get();
  fileHeader_.indexRecordOffset.set(absolutePosition);
  // The first record in file order, not the earliest in time, because readers add the sizes up
  // from here. With no entries the stored offset is left alone.
  if (!entryOffsets.empty()) {
    fileHeader_.firstUserRecordOffset.set(entryOffsets.front());
  }
  // The header up to the first user record offset: the magic words, the
  // creation id, the two sizes and the three record offsets.
  constexpr size_t kMinUpdateSize = offsetof(FileFormat::FileHeader, firstUserRecordOffset) + sizeof(int64_t);
  // Only the leading part of the header is written, which includes the two changed offsets; the
  // fields after it stay as they are in the file.
  if ((status = writeFile->overwrite(&fileHeader_, kMinUpdateSize)) != SUCCESS) {
    logStatus("writeFile->overwrite(&fileHeader_, minUpdateSize)", status);
    return failed(status);
  }
  // The records didn't move, so the offsets must match exactly, with a shift of 0.
  if (!patchReadsBack(*writeFile, fileHeader_.firstUserRecordOffset.get(), 0)) {
    // Without an index record the file is rebuilt when opened, as before the patch.
    fileHeader_.indexRecordOffset.set(0);
    fileHeader_.firstUserRecordOffset.set(previousFirstUserRecordOffset);
    if (writeFile->setPos(0) == SUCCESS) {
      writeFile->overwrite(&fileHeader_, kMinUpdateSize);
    }
    return failed(INDEX_RECORD_ERROR);
  }
  PINDLE_LOG_INFO(kChannel, "Successfully created an index for {} records.", diskIndex.size());
  return SUCCESS;
}

}  // namespace ktq::IndexRecord
