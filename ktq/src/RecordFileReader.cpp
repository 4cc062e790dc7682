/*
 * Opens a recorded file, loads its tags and index into memory, and plays records back to stream
 * players. An open goes from path to file spec, then to file header, description record and index,
 * with a rebuild when the index is incomplete and a disk cache of the details for remote files.
 * Record reads then seek to an index entry's offset, check the record header against that entry
 * and hand the data to the stream's player. The per-stream lists point into the main index, so
 * that index must not be changed once they are built. A background thread may still be reading the
 * loaded details for the cache, which is why closing joins it before anything is cleared.
 */
#include "ktq/RecordFileReader.h"

#include <algorithm>

#include "ktq/DataLayout.h"
#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileDetailsCache.h"
#include "ktq/FileHandlerFactory.h"
#include "ktq/TagsRecord.h"
#include "ktq/TelemetryLogger.h"
#include "ktq/helpers/Strings.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "RecordFileReader");

namespace ktq {

namespace {

// Tags records carry this timestamp. readFileDetails() compares it for equality to find them at
// the front of the index.
constexpr double kLowestTimestamp = -kMaxTimestamp;

// Full record order: Configuration before State, then the rest by value.
int recordTypeRank(RecordType type) {
  // Types not listed are pushed behind Data by the offset of 4: an unlisted type of value 5 ranks
  // 9, so it can't collide with ranks 0 to 3.
  switch (type) {
    case RecordType::Undefined:
      return 0;
    case RecordType::Configuration:
      return 1;
    case RecordType::State:
      return 2;
    case RecordType::Data:
      return 3;
    default:
      return 4 + static_cast<int>(type);
  }
}

// Strict ordering for std::sort: time, stream type, stream instance, record type rank, then file
// offset. The offset settles ties, so two records of one stream with the same time and type keep
// their order in the file.
bool fullRecordOrder(const IndexRecord::RecordInfo& a, const IndexRecord::RecordInfo& b) {
  if (a.timestamp != b.timestamp) {
    return a.timestamp < b.timestamp;
  }
  if (a.streamId.getTypeId() != b.streamId.getTypeId()) {
    return a.streamId.getTypeId() < b.streamId.getTypeId();
  }
  if (a.streamId.getInstanceId() != b.streamId.getInstanceId()) {
    return a.streamId.getInstanceId() < b.streamId.getInstanceId();
  }
  if (a.recordType != b.recordType) {
    return recordTypeRank(a.recordType) < recordTypeRank(b.recordType);
  }
  return a.fileOffset < b.fileOffset;
}

// Puts a file handler's caching strategy back on scope exit, whichever return is taken. It refers
// to the owning pointer rather than the handler, so if the handler is replaced meanwhile, the
// strategy goes to the new one. The pointer must not be null at construction, but may be at
// destruction.
class CachingStrategyRestorer {
 public:
  explicit CachingStrategyRestorer(std::unique_ptr<FileHandler>& file)
      : file_(file), strategy_(file->getCachingStrategy()) {}
  ~CachingStrategyRestorer() {
    if (file_) {
      file_->setCachingStrategy(strategy_);
    }
  }

 private:
  std::unique_ptr<FileHandler>& file_;
  CachingStrategy strategy_;
};

}  // namespace

// Starting with a DiskFile means there is a handler to query before the first open.
RecordFileReader::RecordFileReader() : file_(std::make_unique<DiskFile>()) {}

// closeFile() also joins the cache writing thread, which reads this object's members and so must
// end before they are destroyed.
RecordFileReader::~RecordFileReader() {
  closeFile();
  if (auto& logger = TelemetryLogger::getInstance()) {
    logger->flushEvents();
  }
}

// Turns the path into a file spec and opens it if that worked. Passing false skips the header
// probe, so a local path always goes through link resolution and the chunk search.
int RecordFileReader::openFile(const std::string& filePath, bool autoWriteFixedIndex) {
  FileSpec spec;
  int status = ktqFilePathToFileSpec(filePath, spec, false);
  if (status == 0) {
    status = doOpenFile(spec, autoWriteFixedIndex, false);
  }
  return status;
}

// Specs for other file handlers are returned as parsed. For disk files, an explicit list of chunks
// must exist in full, while a single path is resolved through links and extended with the numbered
// chunks found beside it.
int RecordFileReader::ktqFilePathToFileSpec(const std::string& filePath, FileSpec& outSpec, bool checkLocalFile) {
  int status = outSpec.fromPathJsonUri(filePath);
  if (status != 0) {
    return status;
  }
  if (!outSpec.isDiskFile()) {
    return 0;
  }
  if (outSpec.chunks.empty()) {
    PINDLE_LOG_WARNING(kChannel, "Invalid path spec '{}'", filePath);
    return INVALID_FILE_SPEC;
  }
  // The chunk list may be changed below, and sizes given for the old list would no longer match
  // it.
  outSpec.chunkSizes.clear();
  if (outSpec.chunks.size() > 1) {
    for (const std::string& chunk : outSpec.chunks) {
      if (!pindle::system_utils::os::isFile(chunk)) {
        PINDLE_LOG_WARNING(kChannel, "File '{}' not found", chunk);
        return DISKFILE_FILE_NOT_FOUND;
      }
    }
    return 0;
  }
  const std::string path = outSpec.chunks.front();
  // When asked to check, a readable file whose header isn't a KTQ one is accepted under its own
  // path, with no link resolution or chunk search. If the probe can't open or read the file, the
  // normal path below decides.
  if (checkLocalFile) {
    DiskFile file;
    FileFormat::FileHeader header{};
    if (file.open(path) == 0 && file.getTotalSize() >= static_cast<int64_t>(sizeof(header)) &&
        file.read(header) == 0 && !header.looksLikeAKTQFile()) {
      return 0;
    }
  }
  // Chunks are searched next to the link's target, not next to the link itself.
  std::string target;
  os::getLinkedTarget(path, target);
  if (!pindle::system_utils::os::isFile(target)) {
    if (target == path) {
      PINDLE_LOG_WARNING(kChannel, "File '{}' not found", path);
    } else {
      PINDLE_LOG_WARNING(kChannel, "Linked file '{}' from '{}' not found", target, path);
    }
    return DISKFILE_FILE_NOT_FOUND;
  }
  outSpec.chunks.front() = target;
  std::string stem;
  // A first chunk "rec_0" gives the stem "rec_", so the search tries "rec_1", "rec_2" and so on. A
  // plain "rec" gives the same stem by adding the underscore. The size test keeps size() - 2 from
  // wrapping around on very short names.
  if (target.size() >= 2 && target.compare(target.size() - 2, 2, "_0") == 0) {
    stem = target.substr(0, target.size() - 1);
  } else {
    stem = target + "_";
  }
  // The search ends at the first missing number: with _1, _2 and _4 on disk, _4 is not picked up.
  for (size_t n = 1;; ++n) {
    std::string chunk = stem + std::to_string(n);
    if (!pindle::system_utils::os::isFile(chunk)) {
      break;
    }
    outSpec.chunks.push_back(std::move(chunk));
  }
  return 0;
}

// Announces a step and reports whether the progress logger asked to stop, which it does by
// returning false. On a cancel the file is already closed and the loaded details cleared, so
// callers must return at once.
bool RecordFileReader::cancelled(const std::string& step, size_t progress) {
  if (openProgressLogger_->logNewStep(step, progress, 100)) {
    return false;
  }
  closeFile();
  PINDLE_LOG_WARNING(kChannel, "Open cancelled");
  return true;
}

// Opens the file, validates its header, then gets the details from the cache or from the file
// itself. With checkSignatureOnly it stops after the header checks and closes the file again.
// readFileDetails() can call back into this method to reopen a file whose index it has just
// rebuilt.
int RecordFileReader::doOpenFile(const FileSpec& fileSpec, bool autoWriteFixedIndex, bool checkSignatureOnly) {
  const double startTime = os::getTimestampSec();
  openProgressLogger_->setStepCount(5);
  openProgressLogger_->setDetailedProgress(file_ && file_->showProgress());
  if (cancelled("Opening " + fileSpec.getEasyPath())) {
    return OPERATION_CANCELLED;
  }
  int status = FileHandlerFactory::getInstance().delegateOpen(fileSpec, file_);
  const OperationContext context{"RecordFileReader::doOpenFile", fileSpec.getSourceLocation()};
  if (file_ && file_->isRemoteFileSystem()) {
    if (status != 0) {
      TelemetryLogger::error(context, errorCodeToMessageWithCode(status));
    } else {
      TelemetryLogger::info(context, "success");
    }
  }
  if (status != 0) {
    PINDLE_LOG_ERROR(kChannel, "Could not open the file '{}': {}", fileSpec.getEasyPath(),
                     errorCodeToMessageWithCode(status));
    // A failed open can leave no handler at all. A default one is put back so that later calls
    // still have an object to work with.
    if (!file_) {
      file_ = std::make_unique<DiskFile>();
    }
    return status;
  }
  const int64_t totalSize = file_->getTotalSize();
  // Checked before the header is read, since a full FileHeader has to fit in the file.
  if (totalSize < static_cast<int64_t>(sizeof(FileFormat::FileHeader))) {
    closeFile();
    PINDLE_LOG_ERROR(kChannel, "File '{}' is too small to be a valid KTQ file ({} bytes).", fileSpec.getEasyPath(),
                     totalSize);
    return NOT_A_KTQ_FILE;
  }
  // Created once the open has succeeded, so file_ is not null here. From this point each return
  // restores the strategy that the handler had after opening.
  CachingStrategyRestorer restorer(file_);
  file_->setCachingStrategy(CachingStrategy::Streaming);
  // Asked again because the open may have installed a different handler.
  openProgressLogger_->setDetailedProgress(file_->showProgress());
  if (cancelled("Reading " + helpers::humanReadableFileSize(totalSize) + " " + file_->getFileHandlerName() +
                " file header")) {
    return OPERATION_CANCELLED;
  }
  FileFormat::FileHeader fileHeader{};
  status = readFileHeader(fileSpec, fileHeader);
  if (status != 0) {
    closeFile();
    PINDLE_LOG_ERROR(kChannel, "Couldn't read file header: {}", errorCodeToMessageWithCode(status));
    return status;
  }
  // Must be set before readFileDetails(), which reads tags records through readRecord(), and that
  // method relies on this size.
  recordHeaderSize_ = fileHeader.recordHeaderSize.get();
  if (!fileHeader.looksLikeAKTQFile()) {
    closeFile();
    if (!checkSignatureOnly) {
      PINDLE_LOG_ERROR(kChannel, "File header integrity check failed: this doesn't look like a KTQ file.");
    }
    return NOT_A_KTQ_FILE;
  }
  if (!fileHeader.isFormatSupported()) {
    closeFile();
    PINDLE_LOG_ERROR(kChannel,
                     "The file '{}' was created using a newer version of KTQ, and can not be read.\nPlease update "
                     "your app to use the latest version of KTQ.",
                     fileSpec.getEasyPath());
    return UNSUPPORTED_FILE_FORMAT_VERSION;
  }
  if (checkSignatureOnly) {
    closeFile();
    return 0;
  }
  std::string cachePath;
  bool cacheable = false;
  bool readFromCache = false;
  FileCache* fileCache = FileCache::getFileCache();
  // Details are cached for remote files with a creation id. An id of 0 would not tell files apart.
  // The total size is part of the name, so id 42 with 1000 bytes gives "ktq_details_42_1000", and
  // the same file after growing gets another entry.
  if (file_->isRemoteFileSystem() && fileHeader.creationId.get() != 0 && fileCache != nullptr) {
    cacheable = true;
    const std::string name =
        "ktq_details_" + std::to_string(fileHeader.creationId.get()) + "_" + std::to_string(totalSize);
    // A miss may still leave a path in cachePath, which is where the details are written at the
    // end of the open.
    if (fileCache->getFile(name, cachePath) == 0 &&
        FileDetailsCache::read(cachePath, streamIds_, fileTags_, streamTags_, recordIndex_, fileHasAnIndex_) == 0) {
      openProgressLogger_->logNewStep("Read file details from cache");
      status = 0;
      readFromCache = true;
    }
  }
  if (!readFromCache) {
    status = readFileDetails(fileSpec, autoWriteFixedIndex, fileHeader);
    // cancelled() has already closed the file and reset the state, so nothing below may run. Other
    // errors carry on to the final return, but skip the counting, the sorting and the cache.
    if (status == OPERATION_CANCELLED) {
      return status;
    }
  }
  openProgressLogger_->logDuration("File open", os::getTimestampSec() - startTime, 1);
  endOfUserRecordsOffset_ = fileHeader.getEndOfUserRecordsOffset(totalSize);
  if (status == 0) {
    // The clear matters after a reopen: the nested doOpenFile() has already counted the same
    // index, and adding to its result would double each count.
    streamRecordCounts_.clear();
    for (const auto& entry : recordIndex_) {
      const auto type = static_cast<size_t>(entry.recordType);
      // A damaged index may hold types above Tags: they have no counter.
      if (type < RecordTypeCounter().size()) {
        streamRecordCounts_[entry.streamId][type]++;
      }
    }
    // Off unless the file spec asks for it. Sorting moves the entries, so it has to be done before
    // getIndex() stores pointers to them.
    if (fileSpec.getExtraAsBool("sort_records", false)) {
      std::sort(recordIndex_.begin(), recordIndex_.end(), fullRecordOrder);
    }
  }
  // The details go to the cache only once they are complete and in their
  // final order: never after a failed read, never while being sorted.
  if (!readFromCache && cacheable && !cachePath.empty() && status == 0) {
    startDetailsWriter(cachePath);
  }
  return status;
}

// Writes the details to the cache on a thread of its own, so the open doesn't wait for it. The
// thread reads the members without a lock: they must stay unchanged until joinDetailsWriter()
// returns. The path is captured by value because the caller's string is gone by then.
void RecordFileReader::startDetailsWriter(const std::string& cachePath) {
  // Replacing a std::thread that hasn't been joined would terminate the program.
  joinDetailsWriter();
  detailsSaveThread_ = std::make_unique<std::thread>([this, cachePath] {
    const int status =
        FileDetailsCache::write(cachePath, streamIds_, fileTags_, streamTags_, recordIndex_, fileHasAnIndex_);
    if (status != 0) {
      PINDLE_LOG_ERROR(kChannel, "Failed to write file details to '{}'. Error: {}", cachePath,
                       errorCodeToMessage(status));
    } else {
      PINDLE_LOG_INFO(kChannel, "File details written out to cache as '{}'", cachePath);
    }
  });
}

// Does nothing when no writer was started or it was joined before, so it can be called repeatedly.
void RecordFileReader::joinDetailsWriter() {
  if (detailsSaveThread_) {
    detailsSaveThread_->join();
    detailsSaveThread_.reset();
  }
}

// Gets the file header from the cache for remote files, or reads it at the current position, which
// is the start of a freshly opened file. A cache hit doesn't move the file position, so callers
// must seek before they read on.
int RecordFileReader::readFileHeader(const FileSpec& fileSpec, FileFormat::FileHeader& outFileHeader) {
  std::string cachePath;
  FileCache* fileCache = FileCache::getFileCache();
  if (fileCache != nullptr && file_->isRemoteFileSystem()) {
    const std::string name = "ktq_header_x" + fileSpec.getXXHash() + "_" + std::to_string(file_->getTotalSize());
    // A cached copy has to unpack and carry the KTQ signature. Otherwise the header is read from
    // the file and the cache entry is written again.
    if (fileCache->getFile(name, cachePath) == 0 &&
        DiskFile::readZstdFile(cachePath, &outFileHeader, sizeof(outFileHeader)) == 0 &&
        outFileHeader.looksLikeAKTQFile()) {
      openProgressLogger_->logNewStep("Loaded header from cache");
      return 0;
    }
  }
  const int status = file_->read(outFileHeader);
  if (status != 0) {
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "file_->read(outFileHeader)", status,
                     errorCodeToMessage(status));
    return status;
  }
  // The path is empty for local files and without a cache. The result of the write is not used,
  // since a failed write merely means reading the header from the file next time.
  if (!cachePath.empty()) {
    DiskFile::writeZstdFile(cachePath, &outFileHeader, sizeof(outFileHeader));
  }
  return 0;
}

// Loads tags and index. A missing or unreadable description record is logged and tolerated, and an
// incomplete index is rebuilt, unless the spec asks to fail fast. It returns OPERATION_CANCELLED
// after closing the file if the user stops it.
int RecordFileReader::readFileDetails(const FileSpec& fileSpec, bool autoWriteFixedIndex,
                                      FileFormat::FileHeader& fileHeader) {
  int64_t firstUserRecordOffset = fileHeader.firstUserRecordOffset.get();
  // An offset of 0 means that none was recorded, and the user records are then taken to start
  // right after the file header.
  if (firstUserRecordOffset == 0) {
    firstUserRecordOffset = fileHeader.fileHeaderSize.get();
  }
  const int64_t descriptionRecordOffset = fileHeader.descriptionRecordOffset.get();
  if (descriptionRecordOffset < 1) {
    PINDLE_LOG_WARNING(kChannel, "No description record.");
  } else if (file_->setPos(descriptionRecordOffset) != 0) {
    PINDLE_LOG_WARNING(kChannel, "Error accessing the file description record.");
  } else {
    if (cancelled("Read description record")) {
      return OPERATION_CANCELLED;
    }
    uint32_t descriptionRecordSize = 0;
    const int status = DescriptionRecord::readDescriptionRecord(*file_, fileHeader.recordHeaderSize.get(),
                                                                descriptionRecordSize, streamTags_, fileTags_);
    if (status != 0) {
      PINDLE_LOG_WARNING(kChannel, "Error reading the file description record: {}",
                         errorCodeToMessageWithCode(status));
    }
    // The header may give the description record's own offset as the start of user records, so
    // that record has to be skipped: offset 100 with a description of 40 bytes gives 140.
    if (firstUserRecordOffset == descriptionRecordOffset) {
      firstUserRecordOffset += descriptionRecordSize;
    }
  }
  // No restore is needed here: the CachingStrategyRestorer in doOpenFile() covers this change as
  // well.
  file_->setCachingStrategy(CachingStrategy::StreamingBidirectional);
  IndexRecord::Reader indexReader(*file_, fileHeader, openProgressLogger_, streamIds_, recordIndex_);
  int64_t usedFileSize = 0;
  if (cancelled("Read index record")) {
    return OPERATION_CANCELLED;
  }
  int status = indexReader.readRecord(firstUserRecordOffset, usedFileSize);
  if (status != 0) {
    PINDLE_LOG_WARNING(kChannel, "Could not read index record: {}", errorCodeToMessageWithCode(status));
    fileHasAnIndex_ = false;
  } else {
    // A successful read is not enough: the index may have been read without error and still not
    // cover the whole file.
    fileHasAnIndex_ = indexReader.isIndexComplete();
  }
  if (fileHasAnIndex_) {
    if (usedFileSize > 0) {
      file_->forgetFurtherChunks(usedFileSize);
    }
    if (autoWriteFixedIndex) {
      PINDLE_LOG_INFO(kChannel, "The file's index seems fine, so the file won't be modified.");
    }
  } else {
    if (file_->isRemoteFileSystem()) {
      TelemetryLogger::warning({"RecordFileReader::open", fileSpec.getSourceLocation()}, "Index is incomplete.");
    }
    // Returns before the rebuild, which may have to go through the whole file.
    if (fileSpec.getExtraAsBool("fail_fast_on_incomplete_index", false)) {
      return INDEX_RECORD_ERROR;
    }
    PINDLE_LOG_WARNING(kChannel, "Index incomplete. Rebuilding index of '{}'...", fileSpec.getEasyPath());
    indexReader.rebuildIndex(autoWriteFixedIndex);
    // The rebuild may leave the file open for writing. The nested open passes false for
    // autoWriteFixedIndex, so it won't modify the file, and its status goes back to the outer
    // doOpenFile().
    if (!file_->isReadOnly()) {
      PINDLE_LOG_INFO(kChannel, "Re-opening file in read-only mode.");
      return doOpenFile(fileSpec, false, false);
    }
  }
  std::unique_ptr<TagsRecordPlayer> tagsPlayer;
  // Tags records sit at the front of the index because of their lowest timestamp, so the scan can
  // stop at the first entry with any other time.
  for (size_t i = 0; i < recordIndex_.size() && recordIndex_[i].timestamp == kLowestTimestamp; ++i) {
    const IndexRecord::RecordInfo& entry = recordIndex_[i];
    if (entry.recordType != RecordType::Tags) {
      continue;
    }
    // Created on the first tags record found. Below, a non-null player also serves as the sign
    // that there were tags to read.
    if (!tagsPlayer) {
      tagsPlayer = std::make_unique<TagsRecordPlayer>(this, streamTags_);
    }
    PINDLE_LOG_DEBUG(kChannel, "Reading TagsRecord for {}", entry.streamId.getName());
    // Must come before the read, so that the player knows which stream the tags belong to.
    tagsPlayer->prepareToReadTagsFor(entry.streamId);
    readRecord(entry, tagsPlayer.get(), false);
  }
  if (tagsPlayer) {
    const size_t before = recordIndex_.size();
    // Once read, tags records are dropped from the index, so they are neither counted nor played
    // back as user records. This has to happen before getIndex() takes pointers into the vector.
    recordIndex_.erase(std::remove_if(recordIndex_.begin(), recordIndex_.end(),
                                      [](const auto& entry) { return entry.recordType == RecordType::Tags; }),
                       recordIndex_.end());
    PINDLE_LOG_DEBUG(kChannel, "Deleted {} TagsRecords from the index.", before - recordIndex_.size());
    DescriptionRecord::createStreamSerialNumbers(fileTags_, streamTags_);
    tagsPlayer.reset();
  }
  // Adds the streams known from their tags alone, which have no record in the index.
  for (const auto& [id, tags] : streamTags_) {
    streamIds_.insert(id);
  }
  return 0;
}

// Closes the file and clears all that was loaded from it, returning the status of the close.
// Stream players are kept, so they remain attached for the next file opened.
int RecordFileReader::closeFile() {
  const int status = file_ ? file_->close() : 0;
  // Must precede the clearing below, since the thread reads these same containers.
  joinDetailsWriter();
  streamIds_.clear();
  streamTags_.clear();
  fileTags_.clear();
  recordIndex_.clear();
  // These lists point into recordIndex_, and lastRecordLookup_ holds positions in them, so the
  // three are cleared together.
  streamIndex_.clear();
  streamRecordCounts_.clear();
  lastRecordLookup_.clear();
  openProgressLogger_ = &defaultProgressLogger_;
  fileHasAnIndex_ = false;
  return status;
}

// A stream without tags gets a shared empty object. Otherwise the reference points into
// streamTags_, so it doesn't outlive closeFile().
const StreamTags& RecordFileReader::getTags(StreamId streamId) const {
  static const StreamTags kEmptyTags;
  auto found = streamTags_.find(streamId);
  return found != streamTags_.end() ? found->second : kEmptyTags;
}

// The result refers into the map passed in, or to a shared empty string, so the map must outlive
// its use. A missing tag can't be told from an empty one.
const std::string& RecordFileReader::getTag(const std::map<std::string, std::string>& tags,
                                            const std::string& name) {
  static const std::string kEmpty;
  auto found = tags.find(name);
  return found != tags.end() ? found->second : kEmpty;
}

const std::string& RecordFileReader::getFlavor(StreamId streamId) const {
  return getTag(getTags(streamId).ktq, "KTQ_Recordable_Flavor");
}

// The player is not owned and must outlive its use here. Passing null detaches the stream:
// readRecord() then skips its records just as if no player had been set.
void RecordFileReader::setStreamPlayer(StreamId streamId, StreamPlayer* player) {
  streamPlayers_[streamId] = player;
  if (player != nullptr) {
    player->onAttachedToFileReader(*this, streamId);
  }
}

// Finds the position by address, for entries that live in recordIndex_ itself. A copy of an entry
// gives the index size instead: 10 for an index of 10 entries, one past the last valid position.
// The result is used for log messages.
int RecordFileReader::indexPosition(const IndexRecord::RecordInfo& recordInfo) const {
  if (!recordIndex_.empty() && &recordInfo >= recordIndex_.data() &&
      &recordInfo < recordIndex_.data() + recordIndex_.size()) {
    return static_cast<int>(&recordInfo - recordIndex_.data());
  }
  return static_cast<int>(recordIndex_.size());
}

int RecordFileReader::readRecord(const IndexRecord::RecordInfo& recordInfo) {
  auto found = streamPlayers_.find(recordInfo.streamId);
  return readRecord(recordInfo, found != streamPlayers_.end() ? found->second : nullptr, false);
}

// Reads one record: seek, check the header against the index entry, set up a decoder, then let the
// player choose where the data goes. It returns 0 both for a record that was played and for one
// that was skipped.
int RecordFileReader::readRecord(const IndexRecord::RecordInfo& recordInfo, StreamPlayer* player,
                                 bool setupPlayer) {
  if (!isOpened()) {
    PINDLE_LOG_ERROR(kChannel, "No file open");
    return NO_FILE_OPEN;
  }
  // Without a player the record is skipped before any file access, which makes passing over
  // unwanted streams cheap.
  if (player == nullptr) {
    return 0;
  }
  // For a player given for this call, which hasn't been attached through setStreamPlayer().
  if (setupPlayer) {
    player->onAttachedToFileReader(*this, recordInfo.streamId);
  }
  int status = file_->setPos(recordInfo.fileOffset);
  if (status != 0) {
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "file_->setPos(recordInfo.fileOffset)", status,
                     errorCodeToMessage(status));
    return status;
  }
  const int position = indexPosition(recordInfo);
  // This size comes from the file header. It can't be less than the structure about to be read.
  if (recordHeaderSize_ < sizeof(FileFormat::RecordHeader)) {
    PINDLE_LOG_ERROR(kChannel, "Record #{} Record header too small", position);
    return INVALID_DATA;
  }
  FileFormat::RecordHeader header;
  status = file_->read(header);
  if (status != 0) {
    // Finding the end of the file with no byte read counts as nothing to read, not as an error. A
    // header cut short is an error.
    if (file_->getLastRWSize() == 0 && file_->isEof()) {
      return 0;
    }
    PINDLE_LOG_ERROR(kChannel, "Record #{} Could not read record header: {}", position,
                     errorCodeToMessageWithCode(status));
    return status;
  }
  const uint32_t recordSize = header.recordSize.get();
  // Keeps the subtraction for diskSize below from wrapping around, as both values are unsigned.
  if (recordSize < recordHeaderSize_) {
    PINDLE_LOG_ERROR(kChannel, "Record #{} Record size too small. Expected: {} Actual: {}", position,
                     recordHeaderSize_, recordSize);
    return INVALID_DATA;
  }
  // The record's bytes must be in the file: sizes read from its header bound
  // every buffer that reading it may reserve.
  const int64_t bytesInFile = file_->getTotalSize() - recordInfo.fileOffset;
  // Compared in 64 bits: in a file of 1000 bytes, a record at offset 950 may be at most 50 bytes
  // long, its header included.
  if (int64_t{recordSize} > bytesInFile) {
    PINDLE_LOG_ERROR(kChannel, "Record #{} Record size too large. Expected at most: {} Actual: {}", position,
                     bytesInFile, recordSize);
    return INVALID_DATA;
  }
  // Collects the mismatches of time and type, so that both are logged before the record is
  // refused.
  bool bad = false;
  if (header.timestamp.get() != recordInfo.timestamp) {
    PINDLE_LOG_ERROR(kChannel, "Record #{} Timestamp does not match. Expected: {} Actual: {}", position,
                     recordInfo.timestamp, header.timestamp.get());
    bad = true;
  }
  if (header.getRecordType() != recordInfo.recordType) {
    PINDLE_LOG_ERROR(kChannel, "Record #{} Record type does not match. Expected: {}/{} Actual: {}/{}", position,
                     toString(recordInfo.recordType), static_cast<int>(recordInfo.recordType),
                     toString(header.getRecordType()), static_cast<int>(header.recordType));
    bad = true;
  }
  const StreamId streamId = header.getStreamId();
  if (streamId != recordInfo.streamId) {
    PINDLE_LOG_ERROR(kChannel, "Record #{} StreamId does not match. Expected: {} Actual: {}", position,
                     recordInfo.streamId.getName(), streamId.getName());
    return INVALID_DATA;
  }
  if (bad) {
    return INVALID_DATA;
  }
  // A header declared larger than the 32 bytes read: the data starts after it.
  if (recordHeaderSize_ > sizeof(FileFormat::RecordHeader)) {
    status = file_->setPos(recordInfo.fileOffset + recordHeaderSize_);
    if (status != 0) {
      PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "file_->setPos(recordInfo.fileOffset + recordHeaderSize_)",
                       status, errorCodeToMessage(status));
      return status;
    }
  }
  // What is left after the header is the payload as stored: a record of 100 bytes with a header of
  // 32 has 68.
  const uint32_t diskSize = recordSize - recordHeaderSize_;
  RecordReader* reader = nullptr;
  uint32_t dataSize = 0;
  // Switches on the raw byte, so that a value unknown to this build reaches the default case.
  switch (header.compressionType) {
    case static_cast<uint8_t>(CompressionType::None):
      reader = uncompressedRecordReader_.init(*file_, diskSize, diskSize);
      dataSize = diskSize;
      break;
    case static_cast<uint8_t>(CompressionType::Lz4):
    case static_cast<uint8_t>(CompressionType::Zstd):
      // For compressed records, dataSize is the size after decompression, while diskSize is what
      // the decoder takes from the file.
      dataSize = header.uncompressedSize.get();
      reader = compressedRecordReader_.init(*file_, diskSize, dataSize);
      compressedRecordReader_.initCompressionType(header.getCompressionType());
      break;
    default:
      PINDLE_LOG_ERROR(kChannel,
                       "Can't read record with unsupported compression in stream {}.\nYou probably need a software "
                       "update to read this file.",
                       streamId.getName());
      return UNSUPPORTED_FILE_FORMAT_VERSION;
  }
  // What the player gets to see. It points to the caller's index entry and to a decoder that the
  // next record will reuse, so the player must not keep it after this call.
  CurrentRecord record;
  record.timestamp = header.timestamp.get();
  record.streamId = streamId;
  record.recordType = header.getRecordType();
  record.formatVersion = header.formatVersion.get();
  record.recordSize = dataSize;
  record.reader = reader;
  record.recordInfo = &recordInfo;
  record.fileReader = this;
  DataReference reference;
  // The player sets reference to the buffers it wants filled. Returning false declines the record,
  // which is not an error.
  if (!player->processRecordHeader(record, reference)) {
    return 0;
  }
  // A player asking for more than the record holds is not given partial data: for a request of 80
  // bytes and a payload of 68, the record is skipped and processRecord() isn't called.
  if (reference.getSize() > dataSize) {
    return 0;
  }
  uint32_t readSize = 0;
  // The player may ask for nothing here. It still gets processRecord(), with a read size of 0.
  if (reference.getSize() > 0) {
    status = reader->read(reference, readSize);
    if (status != 0) {
      reader->finish();
      PINDLE_LOG_ERROR(kChannel, "Reading {} record #{} failed. Stream {} @ {:.3f}: {}",
                       toString(recordInfo.recordType), position, recordInfo.streamId.getNumericName(),
                       recordInfo.timestamp, errorCodeToMessageWithCode(status));
      return status;
    }
  }
  player->processRecord(record, readSize);
  // Comes after processRecord(), because the player can still reach the decoder through the record
  // and read the rest of the data itself.
  reader->finish();
  return player->recordReadComplete(*this, recordInfo);
}

// Plays the index in order and stops at the first error, including one returned by a player's
// recordReadComplete(). A player must not close the file from a callback, since that clears the
// vector being walked.
int RecordFileReader::readAllRecords() {
  if (!isOpened()) {
    PINDLE_LOG_ERROR(kChannel, "No file open");
    return NO_FILE_OPEN;
  }
  for (const auto& entry : recordIndex_) {
    auto found = streamPlayers_.find(entry.streamId);
    StreamPlayer* player = found != streamPlayers_.end() ? found->second : nullptr;
    const int status = readRecord(entry, player, false);
    if (status != 0) {
      return status;
    }
  }
  return 0;
}

// Reads each record even after a failure, and returns true if there was at least one and all
// succeeded. The set is ordered by address, which for entries of recordIndex_ is index order. A
// given player is attached for each record, otherwise the stream's own player is used.
bool RecordFileReader::readConfigRecords(const std::set<const IndexRecord::RecordInfo*>& configRecords,
                                         StreamPlayer* player) {
  bool readSome = false;
  bool allGood = true;
  for (const IndexRecord::RecordInfo* entry : configRecords) {
    if (entry == nullptr) {
      continue;
    }
    int status;
    if (player != nullptr) {
      status = readRecord(*entry, player, true);
    } else {
      auto found = streamPlayers_.find(entry->streamId);
      status = readRecord(*entry, found != streamPlayers_.end() ? found->second : nullptr, false);
    }
    readSome = true;
    allGood = allGood && status == 0;
  }
  return readSome && allGood;
}

bool RecordFileReader::readFirstConfigurationRecord(StreamId streamId, StreamPlayer* player) {
  // A stream with no configuration record yields a null pointer here, which readConfigRecords()
  // skips and then returns false.
  std::set<const IndexRecord::RecordInfo*> records{getRecord(streamId, RecordType::Configuration, 0)};
  return readConfigRecords(records, player);
}

// Builds the lists of all streams at the first request, in one pass over the index. They hold
// pointers to the entries, so recordIndex_ must not grow, shrink or be sorted afterwards. An
// unknown stream gets an empty list.
const std::vector<const IndexRecord::RecordInfo*>& RecordFileReader::getIndex(StreamId streamId) {
  if (streamIndex_.empty() && !streamIds_.empty() && !recordIndex_.empty()) {
    for (StreamId id : streamIds_) {
      streamIndex_[id].reserve(getRecordCount(id));
    }
    for (const auto& entry : recordIndex_) {
      streamIndex_[entry.streamId].push_back(&entry);
    }
  }
  return streamIndex_[streamId];
}

// Finds the n-th record of one type in a stream, counting from 0, or null if there are not that
// many. It remembers where the last search for that stream and type ended, so walking through the
// records in ascending order doesn't start over each time.
const IndexRecord::RecordInfo* RecordFileReader::getRecord(StreamId streamId, RecordType recordType,
                                                           uint32_t indexNumber) {
  const auto& list = getIndex(streamId);
  if (indexNumber >= list.size()) {
    return nullptr;
  }
  uint32_t count = 0;
  size_t position = 0;
  auto found = lastRecordLookup_.find({streamId, recordType});
  // After Data record 5 was found at position 9, a search for 6 starts at position 9 with a count
  // of 5, counts that entry again and moves on to the next. A search for 4 starts from 0.
  if (found != lastRecordLookup_.end() && found->second.first <= indexNumber) {
    count = found->second.first;
    position = found->second.second;
  }
  for (; position < list.size(); ++position) {
    if (list[position]->recordType != recordType) {
      continue;
    }
    if (count == indexNumber) {
      lastRecordLookup_[{streamId, recordType}] = {indexNumber, position};
      return list[position];
    }
    count++;
  }
  return nullptr;
}

// Walks backwards, as the last record of a type is likely to be near the end. Returns null if the
// stream has none.
const IndexRecord::RecordInfo* RecordFileReader::getLastRecord(StreamId streamId, RecordType recordType) {
  const auto& list = getIndex(streamId);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->recordType == recordType) {
      return *it;
    }
  }
  return nullptr;
}

// Indexing the map adds a counter for a stream it doesn't hold, so this can't be const. Entries
// whose type has no counter are left out of the total.
uint32_t RecordFileReader::getRecordCount(StreamId streamId) { return streamRecordCounts_[streamId].totalCount(); }

uint32_t RecordFileReader::getRecordCount(StreamId streamId, RecordType recordType) {
  const auto type = static_cast<size_t>(recordType);
  // The type is used as an index into the counters, so a value beyond them has to be turned away
  // first.
  if (type >= RecordTypeCounter().size()) {
    return 0;
  }
  return streamRecordCounts_[streamId][type];
}

// Gathers the formats described in the stream's tags, then lets the registrar add legacy ones for
// the stream's type to the same map. Earlier content of outFormats is dropped.
uint32_t RecordFileReader::getRecordFormats(StreamId streamId,
                                            std::map<std::pair<RecordType, uint32_t>, RecordFormat>& outFormats) const {
  outFormats.clear();
  RecordFormat::getRecordFormats(getTags(streamId).ktq, outFormats);
  RecordFormatRegistrar::getInstance().getLegacyRecordFormats(streamId.getTypeId(), outFormats);
  return static_cast<uint32_t>(outFormats.size());
}

// The layout stored in the stream's tags comes first. The registrar is asked when the tags have
// none for this block.
std::unique_ptr<DataLayout> RecordFileReader::getDataLayout(StreamId streamId, const ContentBlockId& blockId) const {
  std::unique_ptr<DataLayout> layout = RecordFormat::getDataLayout(getTags(streamId).ktq, blockId);
  if (!layout) {
    layout = RecordFormatRegistrar::getInstance().getLegacyDataLayout(blockId);
  }
  return layout;
}

}  // namespace ktq
