/*
 * Saves what is known about a recording (stream ids, tags, record index) in a side file and loads
 * it back, then provides the process-wide cache folder and the registry of legacy record formats.
 * The side file holds a header, a description record, and an index section whose record entries
 * are compressed in frames. write() and read() mirror each other, so a layout change on one side
 * needs the same change on the other, plus a new kCacheVersion so that existing files are refused.
 * The registry fills itself on the first lookup of a type by calling its providers.
 */
#include "ktq/FileDetailsCache.h"

#include <cstring>

#include "ktq/Compressor.h"
#include "ktq/DataLayout.h"
#include "ktq/Decompressor.h"
#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "FileDetailsCache");

namespace ktq {

namespace {

constexpr uint32_t kCacheMagic1 = FileFormat::fourCharCode('K', 'T', 'Q', 'D');
constexpr uint32_t kCacheMagic2 = FileFormat::fourCharCode('e', 't', 'a', 'i');
constexpr uint32_t kCacheMagic3 = FileFormat::fourCharCode('l', 's', 'C', 'a');
constexpr uint32_t kCacheVersion = FileFormat::fourCharCode('K', 'T', 'Q', 'a');
// Byte offset, inside the file header, of the 64-bit word whose lowest bit says that the recording
// had no index. writeCache sets the bit and read() tests it at the same offset, so the header must
// be at least 72 bytes long.
constexpr size_t kIncompleteIndexWord = 64;

// Returns from the enclosing function, so it fits only functions that return an int status. The
// failed condition is logged as its source text.
#define KTQ_CACHE_VERIFY(cond)                                        \
  do {                                                                \
    if (!(cond)) {                                                    \
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", #cond);     \
      return MISC_ERROR;                                              \
    }                                                                 \
  } while (0)

// Evaluates the call once and keeps its status, since the test, the log line and the return all
// need it. The status reaches the caller unchanged, whereas KTQ_CACHE_VERIFY turns a failure into
// MISC_ERROR.
#define KTQ_CACHE_TRY(call)                                                                         \
  do {                                                                                              \
    const int callStatus = (call);                                                                  \
    if (callStatus != 0) {                                                                          \
      PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", #call, callStatus, errorCodeToMessage(callStatus)); \
      return callStatus;                                                                            \
    }                                                                                               \
  } while (0)

int writeChecked(WriteFileHandler& file, const void* data, size_t size) {
  const int status = file.write(data, size);
  if (status != 0) {
    PINDLE_LOG_ERROR(kChannel, "File write error, {} instead of {}, Error: {}, {}", file.getLastRWSize(), size,
                     status, errorCodeToMessage(status));
  }
  return status;
}

// Splits the index into frames of at most kEntriesPerFrame entries and compresses each one
// separately, so that a reader needs a buffer for one frame at a time. With N entries per frame,
// 2N + 5 entries give three frames, the last holding 5. An empty index writes nothing. Frame sizes
// are added to recordInfoSize, so the caller must start it at 0.
int writeRecordInfo(WriteFileHandler& file, const std::vector<IndexRecord::RecordInfo>& index,
                    uint32_t& recordInfoSize) {
  std::vector<FileDetailsCache::DiskRecordInfo> disk;
  Compressor compressor;
  for (size_t start = 0; start < index.size(); start += FileDetailsCache::kEntriesPerFrame) {
    const size_t count = std::min(FileDetailsCache::kEntriesPerFrame, index.size() - start);
    disk.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const auto& entry = index[start + i];
      disk[i].timestamp.set(entry.timestamp);
      disk[i].fileOffset.set(entry.fileOffset);
      // The type id and record type are narrowed to 16 and 8 bits; readIndexData casts them back
      // to their enums.
      disk[i].typeId.set(static_cast<uint16_t>(entry.streamId.getTypeId()));
      disk[i].instanceId.set(entry.streamId.getInstanceId());
      disk[i].recordType = static_cast<uint8_t>(entry.recordType);
    }
    const size_t bytes = count * sizeof(FileDetailsCache::DiskRecordInfo);
    uint32_t frameSize = 0;
    int status = compressor.startFrame(bytes, CompressionPreset::ZstdMedium, frameSize);
    // Each step runs only if the one before it succeeded. An error returns before frameSize is
    // added, so the total counts finished frames only.
    if (status == 0) {
      status = compressor.addFrameData(file, disk.data(), bytes, frameSize);
    }
    if (status == 0) {
      status = compressor.endFrame(file, frameSize);
    }
    if (status != 0) {
      return status;
    }
    recordInfoSize += frameSize;
  }
  return 0;
}

// Lays out a stream count, the stream ids, an entry count and the compressed frames, in the order
// readIndexData expects. With 3 streams and no records, indexSize becomes 4 + 3 *
// sizeof(DiskStreamId) + 4. It is set only on success.
int writeIndexData(WriteFileHandler& file, const std::set<StreamId>& streamIds,
                   const std::vector<IndexRecord::RecordInfo>& recordIndex, uint32_t& indexSize) {
  FileFormat::LittleEndian<uint32_t> recordableCount(static_cast<uint32_t>(streamIds.size()));
  int status = writeChecked(file, &recordableCount, sizeof(recordableCount));
  if (status != 0) {
    return status;
  }
  // A set is not contiguous in memory, so the ids are copied to a vector that a single write can
  // cover.
  std::vector<IndexRecord::DiskStreamId> diskStreams;
  for (StreamId id : streamIds) {
    diskStreams.emplace_back(id);
  }
  if (!diskStreams.empty()) {
    status = writeChecked(file, diskStreams.data(), sizeof(IndexRecord::DiskStreamId) * diskStreams.size());
    if (status != 0) {
      return status;
    }
  }
  FileFormat::LittleEndian<uint32_t> diskIndexSize(static_cast<uint32_t>(recordIndex.size()));
  status = writeChecked(file, &diskIndexSize, sizeof(diskIndexSize));
  if (status != 0) {
    return status;
  }
  uint32_t recordInfoSize = 0;
  KTQ_CACHE_TRY(writeRecordInfo(file, recordIndex, recordInfoSize));
  indexSize = static_cast<uint32_t>(sizeof(recordableCount) + sizeof(IndexRecord::DiskStreamId) * diskStreams.size() +
                                    sizeof(diskIndexSize) + recordInfoSize);
  return 0;
}

// Writes the header twice: first to reserve its space, then again at offset 0 once the section
// positions are known. The caller owns the file object and has to close it, also after a failure.
int writeCache(AtomicDiskFile& file, const std::string& cacheFile, const std::set<StreamId>& streamIds,
               const std::map<std::string, std::string>& fileTags, const std::map<StreamId, StreamTags>& streamTags,
               const std::vector<IndexRecord::RecordInfo>& recordIndex, bool fileHasAnIndex) {
  KTQ_CACHE_TRY(file.create(cacheFile));
  FileFormat::FileHeader fileHeader{};
  fileHeader.init(kCacheMagic1, kCacheMagic2, kCacheMagic3, kCacheVersion);
  // The flag goes into the header in memory, so the second header write carries it too.
  if (!fileHasAnIndex) {
    FileFormat::LittleEndian<uint64_t> one(1);
    std::memcpy(reinterpret_cast<uint8_t*>(&fileHeader) + kIncompleteIndexWord, &one, sizeof(one));
  }
  int status = writeChecked(file, &fileHeader, sizeof(fileHeader));
  if (status != 0) {
    return status;
  }
  // Right after the first write this position equals the header size, which read() insists on.
  fileHeader.descriptionRecordOffset.set(file.getPos());
  // Holds pointers to the caller's tags rather than copies, so streamTags must stay unchanged
  // until the description record is written.
  std::map<StreamId, const StreamTags*> streamTagsMap;
  for (const auto& [id, tags] : streamTags) {
    streamTagsMap[id] = &tags;
  }
  uint32_t descriptionSize = 0;
  KTQ_CACHE_TRY(DescriptionRecord::writeDescriptionRecord(file, streamTagsMap, fileTags, descriptionSize));
  fileHeader.indexRecordOffset.set(file.getPos());
  // The size reported by the writer must match the distance moved in the file: a description at 80
  // that takes 120 bytes must put the index at 200. read() does the same sum and would refuse the
  // file otherwise.
  KTQ_CACHE_VERIFY(fileHeader.descriptionRecordOffset.get() + descriptionSize == fileHeader.indexRecordOffset.get());
  uint32_t indexSize = 0;
  KTQ_CACHE_TRY(writeIndexData(file, streamIds, recordIndex, indexSize));
  // No user records follow the index here, so this field marks the end of the file. read()
  // compares it with the actual size, which exposes a truncated or extended file.
  fileHeader.firstUserRecordOffset.set(file.getPos());
  KTQ_CACHE_VERIFY(fileHeader.indexRecordOffset.get() + static_cast<int64_t>(indexSize) ==
                   fileHeader.firstUserRecordOffset.get());
  KTQ_CACHE_TRY(file.setPos(0));
  return writeChecked(file, &fileHeader, sizeof(fileHeader));
}

// The file must be positioned at the start of the index section, and indexSize must be the number
// of bytes from there to the end of the file. Stream ids are added to outStreamIds without
// clearing it, while outIndex is cleared first. On failure both may hold partial results.
int readIndexData(DiskFile& file, std::set<StreamId>& outStreamIds, std::vector<IndexRecord::RecordInfo>& outIndex,
                  int64_t indexSize) {
  FileFormat::LittleEndian<uint32_t> recordableCount;
  KTQ_CACHE_VERIFY(indexSize >= static_cast<int64_t>(sizeof(recordableCount)));
  KTQ_CACHE_TRY(file.read(recordableCount));
  // Tests the count against the bytes available before a vector is sized from it. With an
  // indexSize of 100, ids needing more than 92 bytes fail, because the two counts take 4 bytes
  // each.
  KTQ_CACHE_VERIFY(indexSize >= static_cast<int64_t>(sizeof(recordableCount) +
                                                     sizeof(IndexRecord::DiskStreamId) * recordableCount.get() +
                                                     sizeof(uint32_t)));
  std::vector<IndexRecord::DiskStreamId> diskStreams(recordableCount.get());
  if (!diskStreams.empty()) {
    KTQ_CACHE_TRY(file.read(diskStreams.data(), sizeof(IndexRecord::DiskStreamId) * recordableCount.get()));
  }
  for (const auto& disk : diskStreams) {
    outStreamIds.insert(disk.getStreamId());
  }
  FileFormat::LittleEndian<uint32_t> diskIndexSize;
  KTQ_CACHE_TRY(file.read(diskIndexSize));
  outIndex.clear();
  // Room for at most one frame up front: the entry count comes from the file,
  // and memory grows only as frames actually decompress.
  outIndex.reserve(std::min<size_t>(diskIndexSize.get(), FileDetailsCache::kEntriesPerFrame));
  // What remains is the compressed part. The subtraction can't wrap, because the check above
  // proved that the ids and both counts fit. The loop relies on initFrame and readFrame to reduce
  // this value as they consume bytes.
  size_t indexByteSize = static_cast<size_t>(indexSize) - (sizeof(recordableCount) +
                                                            sizeof(IndexRecord::DiskStreamId) * recordableCount.get() +
                                                            sizeof(diskIndexSize));
  Decompressor decompressor;
  std::vector<FileDetailsCache::DiskRecordInfo> diskRecords;
  while (outIndex.size() < diskIndexSize.get() && indexByteSize != 0) {
    size_t frameSize = 0;
    KTQ_CACHE_TRY(decompressor.initFrame(file, frameSize, indexByteSize));
    // The buffer is sized in whole entries while readFrame is asked for frameSize bytes, so a
    // fractional entry must be refused here.
    KTQ_CACHE_VERIFY(frameSize % sizeof(FileDetailsCache::DiskRecordInfo) == 0);
    // A frame never holds more than the entries still expected, nor more than one frame's worth.
    KTQ_CACHE_VERIFY(frameSize / sizeof(FileDetailsCache::DiskRecordInfo) <=
                     std::min<size_t>(diskIndexSize.get() - outIndex.size(), FileDetailsCache::kEntriesPerFrame));
    diskRecords.resize(frameSize / sizeof(FileDetailsCache::DiskRecordInfo));
    KTQ_CACHE_TRY(decompressor.readFrame(file, diskRecords.data(), frameSize, indexByteSize));
    for (const auto& disk : diskRecords) {
      outIndex.emplace_back(disk.timestamp.get(), disk.fileOffset.get(),
                            StreamId(static_cast<RecordableTypeId>(disk.typeId.get()), disk.instanceId.get()),
                            static_cast<RecordType>(disk.recordType));
    }
  }
  // The loop can stop for either reason, so both are tested. With 10 entries announced, frames
  // that run out after 8 fail, and so do bytes left over after the tenth.
  KTQ_CACHE_VERIFY(indexByteSize == 0 && outIndex.size() == diskIndexSize.get());
  return 0;
}

}  // namespace

namespace FileDetailsCache {

// The file is closed even when writeCache failed, and the first error is the one returned. A
// failing close alone also makes the write fail.
int write(const std::string& cacheFile, const std::set<StreamId>& streamIds,
          const std::map<std::string, std::string>& fileTags, const std::map<StreamId, StreamTags>& streamTags,
          const std::vector<IndexRecord::RecordInfo>& recordIndex, bool fileHasAnIndex) {
  AtomicDiskFile file;
  int status = writeCache(file, cacheFile, streamIds, fileTags, streamTags, recordIndex, fileHasAnIndex);
  const int closeStatus = file.close();
  return status != 0 ? status : closeStatus;
}

// Checks the header and the section offsets before reading a section. The sections must follow one
// another without gaps, from the header to the end of the file. On error the output containers may
// be partly filled; outFileHasAnIndex is set only on success.
int read(const std::string& cacheFile, std::set<StreamId>& outStreamIds, std::map<std::string, std::string>& outFileTags,
         std::map<StreamId, StreamTags>& outStreamTags, std::vector<IndexRecord::RecordInfo>& outRecordIndex,
         bool& outFileHasAnIndex) {
  DiskFile file;
  KTQ_CACHE_TRY(file.open(cacheFile));
  const int64_t fileSize = file.getTotalSize();
  FileFormat::FileHeader fileHeader{};
  KTQ_CACHE_TRY(file.read(fileHeader));
  KTQ_CACHE_VERIFY(fileHeader.looksLikeOurFiles(kCacheMagic1, kCacheMagic2, kCacheMagic3));
  // An exact match is needed: a file with another layout version is refused, not converted.
  KTQ_CACHE_VERIFY(fileHeader.fileFormatVersion.get() == kCacheVersion);
  const int64_t descriptionOffset = fileHeader.descriptionRecordOffset.get();
  KTQ_CACHE_VERIFY(descriptionOffset == sizeof(fileHeader) && descriptionOffset < fileSize);
  const int64_t indexRecordOffset = fileHeader.indexRecordOffset.get();
  KTQ_CACHE_VERIFY(indexRecordOffset > descriptionOffset && indexRecordOffset < fileSize);
  const int64_t endOfFileOffset = fileHeader.firstUserRecordOffset.get();
  KTQ_CACHE_VERIFY(endOfFileOffset > indexRecordOffset && endOfFileOffset == fileSize);
  KTQ_CACHE_TRY(file.setPos(descriptionOffset));
  uint32_t descriptionSize = 0;
  KTQ_CACHE_TRY(DescriptionRecord::readDescriptionRecord(file, fileHeader.recordHeaderSize.get(), descriptionSize,
                                                         outStreamTags, outFileTags));
  KTQ_CACHE_VERIFY(descriptionOffset + descriptionSize == indexRecordOffset);
  KTQ_CACHE_TRY(readIndexData(file, outStreamIds, outRecordIndex, fileSize - indexRecordOffset));
  uint64_t word = 0;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&fileHeader) + kIncompleteIndexWord, sizeof(word));
  // The stored bit means "no index", so it is inverted here. A word of zero reads as a recording
  // with an index.
  outFileHasAnIndex = (word & 1) == 0;
  return 0;
}

}  // namespace FileDetailsCache

std::unique_ptr<FileCache> FileCache::sFileCache;

// Replaces the single instance, so pointers handed out earlier by this method or getFileCache
// dangle afterwards. An empty path turns the cache off and returns null. A missing final slash is
// added ("cache" becomes "cache/") because getFile simply joins folder and name.
FileCache* FileCache::makeFileCache(const std::string& folderPath) {
  if (folderPath.empty()) {
    sFileCache.reset();
    return nullptr;
  }
  std::string folder = folderPath;
  if (folder.back() != '/') {
    folder += '/';
  }
  sFileCache.reset(new FileCache(folder));
  return sFileCache.get();
}

void FileCache::disableFileCache() { sFileCache.reset(); }

FileCache* FileCache::getFileCache() { return sFileCache.get(); }

// Sets outFilePath in every case, so a caller that gets FILE_NOT_FOUND still knows the path that
// was tried. INVALID_DATA means that something other than a file, such as a directory, has that
// name.
int FileCache::getFile(const std::string& filename, std::string& outFilePath) const {
  outFilePath = folder_ + filename;
  if (pindle::system_utils::os::isFile(outFilePath)) {
    return 0;
  }
  return pindle::system_utils::os::pathExists(outFilePath) ? INVALID_DATA : FILE_NOT_FOUND;
}

RecordFormatRegistrar& RecordFormatRegistrar::getInstance() {
  static RecordFormatRegistrar sInstance;
  return sInstance;
}

void RecordFormatRegistrar::registerProvider(std::unique_ptr<LegacyFormatsProvider> provider) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  providers_.push_back(std::move(provider));
}

// A later value for the same type and name replaces the earlier one. The mutex is recursive so
// that a provider running inside getLegacyRegistry can call this on the thread that already holds
// the lock.
void RecordFormatRegistrar::addLegacyTag(RecordableTypeId typeId, const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  legacyRegistries_[typeId][name] = value;
}

// The caller must hold mutex_. Providers are asked only while the type has no entry, and the final
// lookup creates one even if no tag was added, so later calls skip them. A provider must not call
// registerProvider from its callback: growing providers_ would invalidate the loop over it.
std::map<std::string, std::string>& RecordFormatRegistrar::getLegacyRegistry(RecordableTypeId typeId) {
  if (legacyRegistries_.find(typeId) == legacyRegistries_.end()) {
    for (auto& provider : providers_) {
      provider->registerLegacyRecordFormats(typeId);
    }
  }
  return legacyRegistries_[typeId];
}

// The lock covers the parsing too, because getLegacyRegistry returns a reference into the shared
// registry.
void RecordFormatRegistrar::getLegacyRecordFormats(
    RecordableTypeId typeId, std::map<std::pair<RecordType, uint32_t>, RecordFormat>& inOutFormats) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RecordFormat::getRecordFormats(getLegacyRegistry(typeId), inOutFormats);
}

std::unique_ptr<DataLayout> RecordFormatRegistrar::getLegacyDataLayout(const ContentBlockId& blockId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return RecordFormat::getDataLayout(getLegacyRegistry(blockId.typeId), blockId);
}

}  // namespace ktq
