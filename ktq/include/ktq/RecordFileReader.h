// Reads recording files: opens and checks them, reads or rebuilds their index,
// folds tags records into the stream tags, and hands records to stream players.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ktq/DescriptionRecord.h"
#include "ktq/FileFormat.h"
#include "ktq/FileHandler.h"
#include "ktq/FileSpec.h"
#include "ktq/IndexRecord.h"
#include "ktq/ProgressLogger.h"
#include "ktq/RecordFormat.h"
#include "ktq/StreamPlayer.h"

namespace ktq {

// Holds the state of one recording at a time: its file handler, tags, record index and the player
// registered for each stream. A caller opens a file, looks up streams and index entries, registers
// players, then reads single records or all of them before closing. Index lookups return pointers
// to entries, and those same entries are what readRecord() takes to find a record.
class DataLayout;

class RecordFileReader {
 public:
  // Index entries per record type (Undefined, State, Configuration, Data, Tags).
  struct RecordTypeCounter : std::array<uint32_t, 5> {
    // std::array leaves its integers uninitialized by default, so counting has to start from this
    // explicit fill.
    RecordTypeCounter() { fill(0); }
    // Sums State, Configuration and Data, leaving out Undefined at 0 and Tags at 4. Counts of {0,
    // 2, 1, 50, 3} give 53, not 56.
    uint32_t totalCount() const { return at(1) + at(2) + at(3); }
  };

  RecordFileReader();
  virtual ~RecordFileReader();
  // Copying is ruled out because openProgressLogger_ may point at this object's own default
  // logger, and a memberwise copy would go on reporting through the source object.
  RecordFileReader(const RecordFileReader&) = delete;
  RecordFileReader& operator=(const RecordFileReader&) = delete;

  int openFile(const std::string& filePath, bool autoWriteFixedIndex = false);
  static int ktqFilePathToFileSpec(const std::string& filePath, FileSpec& outSpec, bool checkLocalFile = false);
  int doOpenFile(const FileSpec& fileSpec, bool autoWriteFixedIndex = false, bool checkSignatureOnly = false);
  int closeFile();
  // The pointer is tested first, so this answers false when there is no handler at all.
  bool isOpened() const { return file_ && file_->isOpened(); }

  const std::set<StreamId>& getStreams() const { return streamIds_; }
  const StreamTags& getTags(StreamId streamId) const;
  const std::map<std::string, std::string>& getTags() const { return fileTags_; }
  const std::string& getTag(const std::string& name) const { return getTag(fileTags_, name); }
  static const std::string& getTag(const std::map<std::string, std::string>& tags, const std::string& name);
  const std::string& getFlavor(StreamId streamId) const;
  bool hasIndex() const { return fileHasAnIndex_; }
  const std::vector<IndexRecord::RecordInfo>& getIndex() const { return recordIndex_; }

  void setStreamPlayer(StreamId streamId, StreamPlayer* player);
  // Forgets the registrations without deleting or notifying the players.
  void clearStreamPlayers() { streamPlayers_.clear(); }
  int readRecord(const IndexRecord::RecordInfo& recordInfo, StreamPlayer* player, bool setupPlayer = false);
  int readRecord(const IndexRecord::RecordInfo& recordInfo);
  int readAllRecords();
  bool readFirstConfigurationRecord(StreamId streamId, StreamPlayer* player = nullptr);
  bool readConfigRecords(const std::set<const IndexRecord::RecordInfo*>& configRecords, StreamPlayer* player);

  const std::vector<const IndexRecord::RecordInfo*>& getIndex(StreamId streamId);
  const IndexRecord::RecordInfo* getRecord(StreamId streamId, RecordType recordType, uint32_t indexNumber);
  const IndexRecord::RecordInfo* getLastRecord(StreamId streamId, RecordType recordType);
  uint32_t getRecordCount(StreamId streamId);
  uint32_t getRecordCount(StreamId streamId, RecordType recordType);

  uint32_t getRecordFormats(StreamId streamId,
                            std::map<std::pair<RecordType, uint32_t>, RecordFormat>& outFormats) const;
  // DataLayout is just forward-declared in this header, so code that destroys the returned pointer
  // must include the full class definition.
  std::unique_ptr<DataLayout> getDataLayout(StreamId streamId, const ContentBlockId& blockId) const;

  // Passing null restores the built-in logger, which keeps the pointer usable without a null
  // check. A caller's logger isn't owned here and must outlive its use by the reader.
  void setOpenProgressLogger(ProgressLogger* logger) {
    openProgressLogger_ = logger != nullptr ? logger : &defaultProgressLogger_;
  }
  // Dereferences the handler without a test, so file_ must be set when this is called.
  FileHandler& getFileHandler() { return *file_; }

 protected:
  int readFileHeader(const FileSpec& fileSpec, FileFormat::FileHeader& outFileHeader);
  int readFileDetails(const FileSpec& fileSpec, bool autoWriteFixedIndex, FileFormat::FileHeader& fileHeader);

 private:
  friend class TagsRecordPlayer;
  bool cancelled(const std::string& step, size_t progress = 0);
  void startDetailsWriter(const std::string& cachePath);
  void joinDetailsWriter();
  int indexPosition(const IndexRecord::RecordInfo& recordInfo) const;

  std::unique_ptr<FileHandler> file_;
  UncompressedRecordReader uncompressedRecordReader_;
  CompressedRecordReader compressedRecordReader_;
  std::set<StreamId> streamIds_;
  std::map<StreamId, StreamTags> streamTags_;
  std::map<std::string, std::string> fileTags_;
  std::vector<IndexRecord::RecordInfo> recordIndex_;
  std::map<StreamId, RecordTypeCounter> streamRecordCounts_;
  // Raw pointers that the map doesn't delete: a player must stay alive for as long as it is
  // registered.
  std::map<StreamId, StreamPlayer*> streamPlayers_;
  ProgressLogger defaultProgressLogger_{false, 2};
  ProgressLogger* openProgressLogger_ = &defaultProgressLogger_;
  // Join the thread before this pointer is reset or destroyed: destroying a std::thread that is
  // still joinable terminates the process.
  std::unique_ptr<std::thread> detailsSaveThread_;
  // Holds pointers, not copies. A pointer into recordIndex_ becomes invalid when that vector
  // reallocates or is cleared, so such views must be rebuilt after the index changes.
  std::map<StreamId, std::vector<const IndexRecord::RecordInfo*>> streamIndex_;
  // Keyed by stream and type together, so lookups of different record types in one stream don't
  // overwrite each other's entry.
  std::map<std::pair<StreamId, RecordType>, std::pair<uint32_t, size_t>> lastRecordLookup_;
  int64_t endOfUserRecordsOffset_ = 0;
  uint32_t recordHeaderSize_ = 0;
  bool fileHasAnIndex_ = false;
};

}  // namespace ktq
