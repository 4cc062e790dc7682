// Writes recording files: merges the queued records of every stream, sorted by
// time, into one file on a background thread, with a description record of
// stream and file tags and an index.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ktq/FileFormat.h"
#include "ktq/FileHandler.h"
#include "ktq/IndexRecord.h"
#include "ktq/Record.h"
#include "ktq/StreamId.h"

namespace ktq {

// Drives writing from the caller's side through an asynchronous sequence: add recordables and
// tags, create the file, request writes by timestamp or automatically by clock and period, then
// close and wait. Records are first collected into batches per stream, then merged into one sorted
// queue and written from it, with or without compression threads. Recordables, the stream index
// and the queue byte count are shared between threads, so they are guarded by mutexes or held in
// an atomic.
class Recordable;

enum class ThreadRole : int {
  Writer = 0,
  Compression = 2,
};

using RecordBatch = std::vector<std::pair<StreamId, std::list<Record*>>>;
using RecordBatches = std::vector<std::unique_ptr<RecordBatch>>;

namespace RecordFileWriter_ {
// Declared by name alone to keep the thread machinery out of this header; the members hold these
// types through pointers.
struct WriterThreadData;
struct PurgeThreadData;
struct RecordWriterData;
struct CompressionThreadsData;
}  // namespace RecordFileWriter_

class RecordFileWriter {
 public:
  using ThreadCreationCallback = std::function<void(std::thread&, ThreadRole, int)>;

  // Pairs each record with its stream because Record itself stores no stream id, and that link
  // would be lost once batches are merged into one queue.
  struct SortRecord {
    SortRecord(Record* record, StreamId streamId) : record(record), streamId(streamId) {}
    bool operator<(const SortRecord& rhs) const;
    Record* record;
    StreamId streamId;
  };
  using SortedRecords = std::deque<SortRecord>;

  RecordFileWriter();
  // Must be defined where the thread data structs are complete, since destroying the unique_ptr
  // members deletes them.
  virtual ~RecordFileWriter();
  RecordFileWriter(const RecordFileWriter&) = delete;
  RecordFileWriter& operator=(const RecordFileWriter&) = delete;

  void addRecordable(Recordable* recordable);
  // Returns a separate vector, so the caller can iterate while the set changes; the recordables
  // themselves are still shared.
  std::vector<Recordable*> getRecordables() const;
  void setTag(const std::string& name, const std::string& value);
  const std::map<std::string, std::string>& getTags() const { return fileTags_; }

  // Asynchronous use: the only way this system writes a file.
  virtual int createFileAsync(const std::string& filePath) { return createFileAsync(filePath, false); }
  // A subclass that overrides the one-argument form hides this overload from calls through the
  // subclass, unless it adds a using declaration.
  int createFileAsync(const std::string& filePath, bool splitHead);
  int writeRecordsAsync(double maxTimestamp);
  int autoWriteRecordsAsync(const std::function<double()>& clock, double period);
  int closeFileAsync();
  virtual int waitForFileClosed();

  // Settings nothing in this system changes.
  void setCompressionThreadPoolSize(size_t threadCount) { compressionThreadCount_ = threadCount; }
  void setThreadCreationCallback(const ThreadCreationCallback& callback) { threadCreationCallback_ = callback; }
  // Zero means no limit. Otherwise the shift multiplies by 1,048,576, so 4 becomes 4,194,304
  // bytes. The cast comes before the shift so that 4096 gives 4,294,967,296 even where size_t has
  // 32 bits.
  void setMaxChunkSizeMB(size_t sizeMB) {
    chunkSizeLimit_ = sizeMB == 0 ? INT64_MAX : static_cast<int64_t>(sizeMB) << 20;
  }
  // Sets the same field as setMaxChunkSizeMB(), so the last call wins. Zero and negative values
  // both mean no limit.
  void setChunkSizeLimit(int64_t bytes) { chunkSizeLimit_ = bytes > 0 ? bytes : INT64_MAX; }
  void setNewChunkHandler(std::unique_ptr<NewChunkHandler>&& handler) { chunkHandler_ = std::move(handler); }
  void setIndexDisabled(bool disabled) { indexDisabled_ = disabled; }
  void preallocateIndex(std::unique_ptr<std::deque<IndexRecord::DiskRecordInfo>> preliminaryIndex) {
    preliminaryIndex_ = std::move(preliminaryIndex);
  }
  // Call this before writing starts: each call installs a new counter at 0 and destroys the
  // previous one.
  void trackQueueByteCount() { queuedByteCount_ = std::make_unique<std::atomic<uint64_t>>(0); }
  // A result of 0 can mean an empty queue or that tracking was not turned on.
  uint64_t getQueueByteCount() const { return queuedByteCount_ ? queuedByteCount_->load() : 0; }
  bool getSortRecords() const { return sortRecords_; }

  // Steps of the writing, public for their tests.
  int createFile(const std::string& filePath, bool splitHead);
  uint64_t collectOldRecords(RecordBatch& batch, double maxTimestamp);
  // The batches are const and keep their lists, so afterwards the same Record pointers can be
  // reached from both the batches and the sorted queue.
  static uint64_t addRecordBatchesToSortedRecords(const RecordBatches& batches, SortedRecords& inOutSortedRecords);
  int writeRecords(SortedRecords& records, int writeStatus);
  int writeRecordsSingleThread(SortedRecords& records, int writeStatus);
  int completeAndCloseFile();

 private:
  void writeOneRecord(RecordFileWriter_::RecordWriterData& writerData, Record* record, StreamId streamId,
                      Compressor& compressor, uint32_t compressedSize);
  int writeRecordsMultiThread(RecordFileWriter_::CompressionThreadsData& threads, SortedRecords& records,
                              int writeStatus);
  void backgroundWriterThreadActivity();
  bool autoCollectRecords(bool checkTime);
  void backgroundWriteCollectedRecord();
  bool addRecordsReadyToWrite(SortedRecords& inOutSortedRecords);
  void addStreamToIndex(StreamId streamId);
  void emptyIndexWriter();

  // A set of unowned pointers: adding the same recordable twice keeps one entry, and the writer's
  // destruction doesn't delete it.
  std::set<Recordable*> recordables_;
  // Mutable so that the const getRecordables() can lock it.
  mutable std::mutex recordablesMutex_;
  std::unique_ptr<WriteFileHandler> file_;
  // The largest value stands for no limit, so a size comparison needs no special case.
  int64_t chunkSizeLimit_ = INT64_MAX;
  std::unique_ptr<NewChunkHandler> chunkHandler_;
  FileFormat::FileHeader fileHeader_{};
  uint32_t lastRecordSize_ = 0;
  bool sortRecords_ = true;
  bool indexDisabled_ = false;
  std::unique_ptr<std::deque<IndexRecord::DiskRecordInfo>> preliminaryIndex_;
  IndexRecord::Writer indexRecordWriter_;
  // Collection adds stream ids from the caller's and the writer's threads at once.
  std::mutex indexStreamsMutex_;
  std::map<std::string, std::string> fileTags_;
  size_t compressionThreadCount_ = 0;
  std::unique_ptr<RecordFileWriter_::WriterThreadData> writerThreadData_;
  // Null until trackQueueByteCount() is called, so test it before each use.
  std::unique_ptr<std::atomic<uint64_t>> queuedByteCount_;
  std::unique_ptr<RecordFileWriter_::PurgeThreadData> purgeThreadData_;
  // Defaults to a callback that does nothing, because invoking an empty std::function would throw.
  ThreadCreationCallback threadCreationCallback_ = [](std::thread&, ThreadRole, int) {};
};

}  // namespace ktq
