// The file details cache (a compact file of a recording's streams, tags and
// index), the optional process-wide file cache folder that holds such files,
// and the registrar of legacy record formats by recordable type.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ktq/DescriptionRecord.h"
#include "ktq/IndexRecord.h"
#include "ktq/RecordFormat.h"

namespace ktq {

namespace FileDetailsCache {

#pragma pack(push, 1)
struct DiskRecordInfo {
  FileFormat::LittleEndian<double> timestamp;
  FileFormat::LittleEndian<int64_t> fileOffset;
  FileFormat::LittleEndian<uint16_t> typeId;
  FileFormat::LittleEndian<uint16_t> instanceId;
  uint8_t recordType = 0;
};
#pragma pack(pop)
static_assert(sizeof(DiskRecordInfo) == 21);

inline constexpr size_t kEntriesPerFrame = 50000;

int write(const std::string& cacheFile, const std::set<StreamId>& streamIds,
          const std::map<std::string, std::string>& fileTags, const std::map<StreamId, StreamTags>& streamTags,
          const std::vector<IndexRecord::RecordInfo>& recordIndex, bool fileHasAnIndex);
int read(const std::string& cacheFile, std::set<StreamId>& outStreamIds, std::map<std::string, std::string>& outFileTags,
         std::map<StreamId, StreamTags>& outStreamTags, std::vector<IndexRecord::RecordInfo>& outRecordIndex,
         bool& outFileHasAnIndex);

}  // namespace FileDetailsCache

// A folder where cache files live. None is installed unless a program asks.
class FileCache {
 public:
  // Installs (or with an empty path, removes) the process's file cache.
  static FileCache* makeFileCache(const std::string& folderPath);
  static void disableFileCache();
  static FileCache* getFileCache();

  // `outFilePath` = folder + filename. 0 when a regular file is there, 200011
  // when something else is, 200007 when nothing is.
  int getFile(const std::string& filename, std::string& outFilePath) const;
  const std::string& getFolder() const { return folder_; }

 private:
  explicit FileCache(std::string folder) : folder_(std::move(folder)) {}
  static std::unique_ptr<FileCache> sFileCache;
  std::string folder_;
};

class RecordFormatRegistrar {
 public:
  // Adds a type id's legacy "RF:" and "DL:" tags to the registrar when asked.
  class LegacyFormatsProvider {
   public:
    virtual ~LegacyFormatsProvider() = default;
    virtual void registerLegacyRecordFormats(RecordableTypeId typeId) = 0;
  };

  static RecordFormatRegistrar& getInstance();

  void registerProvider(std::unique_ptr<LegacyFormatsProvider> provider);
  // Sets a tag of a type id's registry (for providers).
  void addLegacyTag(RecordableTypeId typeId, const std::string& name, const std::string& value);

  void getLegacyRecordFormats(RecordableTypeId typeId,
                              std::map<std::pair<RecordType, uint32_t>, RecordFormat>& inOutFormats);
  std::unique_ptr<DataLayout> getLegacyDataLayout(const ContentBlockId& blockId);

 private:
  RecordFormatRegistrar() = default;
  std::map<std::string, std::string>& getLegacyRegistry(RecordableTypeId typeId);

  std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<LegacyFormatsProvider>> providers_;
  std::map<RecordableTypeId, std::map<std::string, std::string>> legacyRegistries_;
};

}  // namespace ktq
