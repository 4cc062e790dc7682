/*
 * Collects records from recordables and writes them to a file in order, either directly or through
 * a background writer thread with optional compression threads. Batches collected per stream are
 * merged into one sorted queue, compressed, written, added to the index and recycled. In
 * asynchronous use, createFileAsync() starts the writer thread, writeRecordsAsync() or the
 * automatic timer feeds it, closeFileAsync() asks it to finish and waitForFileClosed() joins it.
 * The first write error is kept in the status: records after it are recycled unwritten, but the
 * pipeline keeps running until closed. Batches pass between threads under the writer data's mutex,
 * and the index's stream list has a mutex of its own.
 */
#include "ktq/RecordFileWriter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <queue>

#include "ktq/DescriptionRecord.h"
#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileHandlerFactory.h"
#include "ktq/FileSpec.h"
#include "ktq/Recordable.h"
#include "ktq/TagsRecord.h"
#include "ktq/os/EventChannel.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "RecordFileWriter");

namespace ktq {

// A queue of jobs between threads, with time-outs.
template <class T>
class JobQueue {
 public:
  void sendJob(T job) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(job);
    condition.notify_one();
  }
  // Takes all queued jobs at once if there are some. Otherwise it waits for up to timeoutSec and
  // returns the single job that arrived first. A timeout of 0 or less just polls. outJobs is
  // emptied first, so the swap leaves an empty queue behind.
  bool waitForJobs(std::deque<T>& outJobs, double timeoutSec) {
    outJobs.clear();
    const double deadline = timeoutSec > 0 ? os::getTimestampSec() + timeoutSec : 0;
    std::unique_lock<std::mutex> lock(mutex);
    if (!queue.empty()) {
      queue.swap(outJobs);
      return true;
    }
    if (timeoutSec <= 0) {
      return false;
    }
    // Makes a slot for the waiting call to fill. It is removed again if the wait ends without a
    // job.
    outJobs.resize(1);
    if (waitForJobLocked(outJobs.front(), lock, deadline)) {
      return true;
    }
    outJobs.clear();
    return false;
  }
  // The caller must hold the lock, which is released while waiting. The deadline is an absolute
  // time, so being woken for nothing doesn't extend the wait. Once the queue is ended, this
  // returns false even if jobs are left in it.
  bool waitForJobLocked(T& outJob, std::unique_lock<std::mutex>& lock, double deadline) {
    while (!ended && queue.empty()) {
      const double remaining = deadline - os::getTimestampSec();
      if (remaining < 0) {
        break;
      }
      condition.wait_for(lock, std::chrono::duration<double>(remaining));
    }
    if (ended || queue.empty()) {
      return false;
    }
    outJob = queue.front();
    queue.pop_front();
    return true;
  }
  void endQueue() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so a waiter can't check the flag, miss this notification and then sleep
    // until its deadline.
    ended = true;
    condition.notify_all();
  }

  std::deque<T> queue;
  std::mutex mutex;
  std::condition_variable condition;
  // Atomic because the workers also test it without holding the mutex.
  std::atomic<bool> ended{false};
};

namespace RecordFileWriter_ {

// One record on its way through a compression thread. The compressor keeps the compressed bytes
// until they are written, so a job can't be reused before then. A compressedSize of 0 means that
// the record is stored uncompressed. The record is not owned.
struct CompressionJob {
  Compressor compressor;
  Record* record = nullptr;
  StreamId streamId;
  uint32_t compressedSize = 0;
};

// A thread that takes jobs from one queue, compresses them and posts them to the other. The
// destructor doesn't stop or join the thread: CompressionThreadsData does that before it drops the
// worker.
struct CompressionWorker {
  CompressionWorker(JobQueue<CompressionJob*>& jobs, JobQueue<CompressionJob*>& results, int threadIndex,
                    RecordFileWriter::ThreadCreationCallback callback)
      : jobs(&jobs), results(&results), threadIndex(threadIndex), threadCreationCallback(std::move(callback)) {
    // Started in the constructor's body, once the queues, the index and the callback have been set
    // for the thread to use.
    thread = std::thread(&CompressionWorker::threadActivity, this);
  }
  void threadActivity() {
    threadCreationCallback(thread, ThreadRole::Compression, threadIndex);
    while (true) {
      if (jobs->ended) {
        return;
      }
      CompressionJob* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(jobs->mutex);
        // The time-out of 5 seconds merely leads back to the test for the end of the queue. Ending
        // the queue wakes the worker at once.
        if (!jobs->waitForJobLocked(job, lock, os::getTimestampSec() + 5)) {
          continue;
        }
      }
      // The lock was released at the end of the block above, so that workers can compress at the
      // same time. After sendJob() the job belongs to the receiving thread and must not be touched
      // here.
      job->compressedSize = job->record->compressRecord(job->compressor);
      results->sendJob(job);
    }
  }

  JobQueue<CompressionJob*>* jobs;
  JobQueue<CompressionJob*>* results;
  int threadIndex;
  RecordFileWriter::ThreadCreationCallback threadCreationCallback;
  std::thread thread;
};

struct CompressionThreadsData {
  // Ends the queue first, or the joins would wait for workers that never leave their loop. Each
  // worker is destroyed after its thread has ended.
  ~CompressionThreadsData() {
    jobsQueue.endQueue();
    while (!workers.empty()) {
      workers.back()->thread.join();
      workers.pop_back();
    }
  }
  // Adds at most one thread per call. It is called for each record to compress, so the pool grows
  // with demand: with a count of 4, the first four such records start threads 0 to 3, and later
  // calls do nothing.
  void addThreadUntil(size_t count, const RecordFileWriter::ThreadCreationCallback& callback) {
    if (workers.size() < count) {
      workers.reserve(count);
      workers.push_back(std::make_unique<CompressionWorker>(jobsQueue, resultsQueue,
                                                            static_cast<int>(workers.size()), callback));
    }
  }

  JobQueue<CompressionJob*> jobsQueue;
  JobQueue<CompressionJob*> resultsQueue;
  std::vector<std::unique_ptr<CompressionWorker>> workers;
};

// State shared by the writer thread and the threads that feed it. It exists from createFileAsync()
// to waitForFileClosed(), and its presence marks the writer as busy. closing must be set and the
// thread joined before it is destroyed.
struct WriterThreadData {
  ~WriterThreadData() {
    if (!closing) {
      PINDLE_LOG_ERROR(kChannel, "Unrequested exit of WriterThreadData");
    }
  }

  // The first error met in the background, or 0. It is not reset while the file is open.
  std::atomic<int> writeStatus{0};
  std::atomic<bool> closing{false};
  os::EventChannel writeEventChannel{"WriterThreadDataWriteEventChannel", os::EventChannel::NotificationMode::Unicast};
  // Guards the batches and the automatic writing settings below.
  std::recursive_mutex mutex;
  RecordBatches recordsReadyToWrite;
  bool hasRecordsReadyToWrite = false;  // read without the lock as a hint, written under it
  // Lets the writer find out without locking that there is nothing to take, which matters as its
  // loop asks after each record.
  std::atomic<bool> hasRecordsHint{false};
  // Gives the newest timestamp to collect, in the time base of the records. The two times below
  // use os::getTimestampSec() instead. A period of 0 turns automatic writing off, and a next time
  // of 0 means that nothing has been scheduled yet.
  std::function<double()> autoWriteClock;
  double autoWritePeriod = 0;
  double nextAutoWriteTime = 0;
  CompressionThreadsData compressionThreadsData;
  std::thread writerThread;

  double getBackgroundThreadWaitTime();
};

// State of the purge thread, which outlives single files. fileOpen tells it whether a file is
// being written: it is set on creation and cleared by the writer thread when it ends.
struct PurgeThreadData {
  ~PurgeThreadData() {
    if (!stop) {
      PINDLE_LOG_ERROR(kChannel, "Unrequested exit of PurgeThreadData");
    }
  }
  std::atomic<bool> stop{false};
  os::EventChannel purgeEventChannel{"PurgeThreadDataEventChannel", os::EventChannel::NotificationMode::Unicast};
  std::recursive_mutex mutex;
  std::function<void()> purgeFunction;
  std::atomic<bool> fileOpen{false};
  std::thread thread;
};

// Progress of one writing pass: the bytes already in the current chunk, and the first error, after
// which nothing more is written.
struct RecordWriterData {
  int64_t chunkPosition = 0;
  int writeStatus = 0;
};

// Seconds the writer thread may sleep, from 0 to 10, or 1 when automatic writing is off. A
// collection due in 0.3 s gives 0.3, one due in 25 s gives 10, and one that is 3 s late gives 0
// after a warning.
double WriterThreadData::getBackgroundThreadWaitTime() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (autoWritePeriod == 0) {
    return 1;
  }
  double wait = nextAutoWriteTime == 0 ? autoWritePeriod : nextAutoWriteTime - os::getTimestampSec();
  if (wait < 0) {
    if (wait < -1 && kChannel.enabled(pindle::logging::kWarning)) {
      // One warning per 5 seconds in the whole process.
      static std::atomic<int64_t> nextWarning{0};
      const int64_t now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      int64_t due = nextWarning.load();
      // The exchange succeeds for a single thread, so writers that are late at the same moment
      // don't all log the warning.
      if (now >= due && nextWarning.compare_exchange_strong(due, now + 5000)) {
        PINDLE_LOG_WARNING(kChannel,
                           "Compressing and saving the recording is {:.3f} seconds behind capturing the data, "
                           "consider changing recording scope, destination, or compression settings.",
                           -wait);
      }
    }
    wait = 0;
  }
  return std::min(wait, 10.0);
}

}  // namespace RecordFileWriter_

using namespace RecordFileWriter_;

// Time first, then stream type and instance, then creation order, which keeps records of one
// stream with equal times in the order they were made. This is also the key order of the map of
// finished records, so two different records must not compare equal.
bool RecordFileWriter::SortRecord::operator<(const SortRecord& rhs) const {
  const double t = record->getTimestamp();
  const double rt = rhs.record->getTimestamp();
  if (t != rt) {
    return t < rt;
  }
  if (streamId.getTypeId() != rhs.streamId.getTypeId()) {
    return streamId.getTypeId() < rhs.streamId.getTypeId();
  }
  if (streamId.getInstanceId() != rhs.streamId.getInstanceId()) {
    return streamId.getInstanceId() < rhs.streamId.getInstanceId();
  }
  return record->getCreationOrder() < rhs.record->getCreationOrder();
}

RecordFileWriter::RecordFileWriter() : file_(std::make_unique<DiskFile>()) {
  indexRecordWriter_.setFileHeader(&fileHeader_);
}

// The file is finished first, because the writer thread uses the purge data as it ends. For the
// purge thread, stop is set before the event, so that it sees the flag when it wakes.
RecordFileWriter::~RecordFileWriter() {
  if (writerThreadData_) {
    waitForFileClosed();
  }
  if (purgeThreadData_) {
    purgeThreadData_->stop = true;
    purgeThreadData_->purgeEventChannel.dispatchEvent();
    if (purgeThreadData_->thread.joinable()) {
      purgeThreadData_->thread.join();
    }
    purgeThreadData_.reset();
  }
}

// Takes the lock because streams can be added on the threads that collect records while the index
// is being written.
void RecordFileWriter::addStreamToIndex(StreamId streamId) {
  std::lock_guard<std::mutex> lock(indexStreamsMutex_);
  indexRecordWriter_.getStreamIds().insert(streamId);
}

void RecordFileWriter::emptyIndexWriter() {
  std::lock_guard<std::mutex> lock(indexStreamsMutex_);
  indexRecordWriter_.reset();
}

// Registers a recordable, which is not owned. A second one with the same stream id is refused with
// a warning, as their records could not be told apart in the file. Adding the same one again has
// no effect on the set.
void RecordFileWriter::addRecordable(Recordable* recordable) {
  {
    std::lock_guard<std::mutex> lock(recordablesMutex_);
    for (Recordable* r : recordables_) {
      if (r != recordable && r->getStreamId() == recordable->getStreamId()) {
        PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "r->getStreamId() != recordable->getStreamId()");
        return;
      }
    }
    recordables_.insert(recordable);
  }
  // The description record with the tags of all streams is already written by now, so the tags of
  // a late stream travel in a record of their own.
  if (file_->isOpened()) {
    TagsRecord tagsRecord;
    const StreamTags& tags = recordable->getStreamTags();
    tagsRecord.ktqTags.stage(tags.ktq);
    tagsRecord.userTags.stage(tags.user);
    // The lowest possible time sorts the tags ahead of the other records in the batch, and the
    // reader looks for them at the front of the index.
    recordable->createRecord(-std::numeric_limits<double>::max(), Record::Type::Tags, TagsRecord::kTagsVersion,
                             DataSource(tagsRecord));
    PINDLE_LOG_INFO(kChannel,
                    "Recordable {} is added after the file creation, so we're creating a TagsRecord for {} KTQ tags "
                    "and {} user tags.",
                    recordable->getStreamId().getName(), tags.ktq.size(), tags.user.size());
    recordable->createConfigurationRecord();
    recordable->createStateRecord();
  }
}

// Returns a copy, so callers can call into the recordables without holding the lock. The
// recordables themselves must stay alive meanwhile.
std::vector<Recordable*> RecordFileWriter::getRecordables() const {
  std::lock_guard<std::mutex> lock(recordablesMutex_);
  return {recordables_.begin(), recordables_.end()};
}

void RecordFileWriter::setTag(const std::string& name, const std::string& value) {
  // File tags go into the description record, which createFile() writes, so a later change
  // couldn't reach the file.
  if (file_->isOpened()) {
    PINDLE_LOG_ERROR(kChannel, "File tag added after file creation: it won't be written!");
    return;
  }
  fileTags_[name] = value;
}

// Creates the file and writes what precedes the user records: file header, description record and,
// depending on the mode, room for the index. With a split head these go into a separate disk file,
// and the user records go to the main one.
int RecordFileWriter::createFile(const std::string& filePath, bool splitHead) {
  emptyIndexWriter();
  FileSpec spec;
  int status = spec.fromPathJsonUri(filePath);
  if (status != 0) {
    PINDLE_LOG_WARNING(kChannel, "Failed to parse path:  {}", filePath);
    return status;
  }
  bool splitMode = splitHead;
  const bool fileIsDiskFile = file_->getFileHandlerName() == DiskFile::staticName();
  const bool specIsDiskFile = spec.fileHandlerName.empty() || spec.fileHandlerName == DiskFile::staticName();
  // A disk file is swapped for the handler that the spec names. In the other cases the current
  // handler is kept, and the spec must give exactly one chunk.
  if (fileIsDiskFile && !specIsDiskFile) {
    std::unique_ptr<FileHandler> handler = FileHandlerFactory::getInstance().getFileHandler(spec.fileHandlerName);
    auto* writeHandler = dynamic_cast<WriteFileHandler*>(handler.get());
    if (writeHandler == nullptr) {
      PINDLE_LOG_ERROR(kChannel, "Found no WriteFileHandler named {}.", spec.fileHandlerName);
      return INVALID_FILE_SPEC;
    }
    // Ownership passes to file_ after the cast has been checked. On a failed cast the unique_ptr
    // still deletes the handler.
    handler.release();
    file_.reset(writeHandler);
    // A handler that can't reopen its file for updates needs a split head, because the header and
    // index are completed after the data.
    splitMode = !file_->reopenForUpdatesSupported() || splitHead;
  } else if (spec.chunks.size() != 1) {
    PINDLE_LOG_ERROR(kChannel, "File creation using {} requires a single file chunk.",
                     spec.fileHandlerName.empty() ? DiskFile::staticName() : spec.fileHandlerName);
    return INVALID_FILE_SPEC;
  }
  // Not owned here: it points to the main file, or to the split head that indexRecordWriter_ owns.
  WriteFileHandler* head = file_.get();
  if (splitMode) {
    auto splitHeadFile = std::make_unique<DiskFile>();
    head = splitHeadFile.get();
    indexRecordWriter_.setSplitHeadFile(std::move(splitHeadFile));
  }
  status = head->create(spec);
  if (status != 0) {
    const std::string chunk = spec.chunks.empty() ? std::string() : spec.chunks.front();
    if (!splitMode && filePath == chunk) {
      PINDLE_LOG_ERROR(kChannel, "Failed to create '{}': {}, {}", filePath, status, errorCodeToMessage(status));
    } else {
      PINDLE_LOG_ERROR(kChannel, "Failed to create {}'{}' at '{}': {}, {}", splitMode ? "the split head for " : "",
                       filePath, chunk, status, errorCodeToMessage(status));
    }
    return status;
  }
  auto failed = [&](const char* call, int code) {
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", call, code, errorCodeToMessage(code));
    head->close();
    return code;
  };
  fileHeader_.init();
  // The description record follows the header directly. Its offset must be set before the header
  // is written in the next step.
  fileHeader_.descriptionRecordOffset.set(sizeof(fileHeader_));
  if ((status = head->write(fileHeader_)) != 0) {
    return failed("head.write(fileHeader_)", status);
  }
  std::map<StreamId, const StreamTags*> streamTags;
  for (Recordable* recordable : getRecordables()) {
    // Stores the address of each recordable's own tags, so the recordables must stay in place
    // until the description record is written.
    streamTags[recordable->getStreamId()] = &recordable->getStreamTags();
    addStreamToIndex(recordable->getStreamId());
  }
  // Each record is written with the size of the one before it, and this variable is then updated
  // to its own size. The file's first record has no predecessor, hence 0.
  lastRecordSize_ = 0;
  if ((status = DescriptionRecord::writeDescriptionRecord(*head, streamTags, fileTags_, lastRecordSize_)) != 0) {
    return failed("DescriptionRecord::writeDescriptionRecord(head, streamTags, fileTags_, lastRecordSize_)", status);
  }
  if (splitMode) {
    if ((status = indexRecordWriter_.createSplitIndexRecord(lastRecordSize_)) != 0) {
      return failed("indexRecordWriter_.createSplitIndexRecord(lastRecordSize_)", status);
    }
    // The main file is created once the head is complete, so an error in the head leaves no data
    // file behind.
    if ((status = file_->createSplitFile(spec, filePath)) != 0) {
      return failed("file_->createSplitFile(spec, filePath)", status);
    }
  } else if (preliminaryIndex_ && !preliminaryIndex_->empty()) {
    // Taken out of the member, so a preliminary index serves a single file. Its entries determine
    // the space reserved ahead of the user records.
    std::unique_ptr<std::deque<IndexRecord::DiskRecordInfo>> index = std::move(preliminaryIndex_);
    const std::vector<IndexRecord::DiskRecordInfo> entries(index->begin(), index->end());
    std::unique_lock<std::mutex> lock(indexStreamsMutex_);
    status = indexRecordWriter_.preallocateClassicIndexRecord(*head, entries, lastRecordSize_);
    lock.unlock();
    if (status != 0) {
      return failed("indexRecordWriter_.preallocateClassicIndexRecord(head, *index, lastRecordSize_)", status);
    }
  }
  preliminaryIndex_.reset();
  // Sorting is on by default here. Turning it off lets records be written as soon as they are
  // compressed.
  sortRecords_ = spec.getExtraAsBool("sort_records", true);
  return 0;
}

// Moves the records up to maxTimestamp out of each active recordable into the batch and returns
// how many there were. Each active stream gets an entry, even an empty one, so callers must test
// the count and not whether the batch is empty.
uint64_t RecordFileWriter::collectOldRecords(RecordBatch& batch, double maxTimestamp) {
  uint64_t count = 0;
  for (Recordable* recordable : getRecordables()) {
    // An inactive recordable has its old records purged instead, so they don't pile up while it
    // isn't recording.
    if (!recordable->isActive()) {
      recordable->getRecordManager().purgeOldRecords(maxTimestamp, true);
      continue;
    }
    // Listed even when there is nothing to collect, so the index also knows streams without
    // records.
    addStreamToIndex(recordable->getStreamId());
    batch.emplace_back(recordable->getStreamId(), std::list<Record*>());
    recordable->getRecordManager().collectOldRecords(maxTimestamp, batch.back().second);
    count += batch.back().second.size();
  }
  return count;
}

namespace {

// A read position in one stream's list. It points into the batch, which must stay unchanged during
// the merge. current() is invalid once next has reached the end.
struct RecordList {
  const std::pair<StreamId, std::list<Record*>>* pair;
  std::list<Record*>::const_iterator next;
  RecordFileWriter::SortRecord current() const { return {*next, pair->first}; }
};

// std::priority_queue puts its greatest element on top. Swapping the operands brings up the list
// with the earliest record.
struct RecordListGreater {
  bool operator()(const RecordList& a, const RecordList& b) const { return b.current() < a.current(); }
};

}  // namespace

// Merges the lists of all batches into the sorted queue and returns the total uncompressed size
// added. Each list must be in order already. The queue may hold earlier records that are still
// waiting, and new ones are then placed between them.
uint64_t RecordFileWriter::addRecordBatchesToSortedRecords(const RecordBatches& batches,
                                                          SortedRecords& inOutSortedRecords) {
  std::priority_queue<RecordList, std::vector<RecordList>, RecordListGreater> queue;
  for (const auto& batch : batches) {
    for (const auto& pair : *batch) {
      if (!pair.second.empty()) {
        queue.push(RecordList{&pair, pair.second.begin()});
      }
    }
  }
  uint64_t totalSize = 0;
  while (!queue.empty()) {
    RecordList cursor = queue.top();
    queue.pop();
    while (true) {
      SortRecord record = cursor.current();
      // Appending is the usual case. A record older than the queue's last one, as a later batch
      // may bring, is put in its place by binary search.
      if (inOutSortedRecords.empty() || inOutSortedRecords.back() < record) {
        inOutSortedRecords.push_back(record);
      } else {
        inOutSortedRecords.insert(
            std::lower_bound(inOutSortedRecords.begin(), inOutSortedRecords.end(), record), record);
      }
      totalSize += record.record->getSize();
      if (++cursor.next == cursor.pair->second.end()) {
        break;
      }
      // Stays on the same list while it holds the earliest record, which saves trips through the
      // heap. With lists 1, 2, 5 and 3, it takes 1 and 2, puts the first list back at 5, takes 3
      // from the other, then 5.
      if (queue.empty() || cursor.current() < queue.top().current()) {
        continue;
      }
      queue.push(cursor);
      break;
    }
  }
  return totalSize;
}

// Picks the way to write by the number of compression threads. With a background writer the
// threads are kept for the life of the file. Otherwise they exist for this call and are joined on
// return.
int RecordFileWriter::writeRecords(SortedRecords& records, int writeStatus) {
  if (compressionThreadCount_ == 0) {
    return writeRecordsSingleThread(records, writeStatus);
  }
  if (writerThreadData_) {
    return writeRecordsMultiThread(writerThreadData_->compressionThreadsData, records, writeStatus);
  }
  CompressionThreadsData threads;
  return writeRecordsMultiThread(threads, records, writeStatus);
}

int RecordFileWriter::writeRecordsSingleThread(SortedRecords& records, int writeStatus) {
  RecordWriterData writerData;
  writerData.chunkPosition = file_->getChunkPos();
  writerData.writeStatus = writeStatus;
  Compressor compressor;
  for (SortRecord& sortRecord : records) {
    // After an error, records are still recycled, so their buffers go back to where they came
    // from.
    if (writerData.writeStatus != 0) {
      sortRecord.record->recycle();
      continue;
    }
    const uint32_t compressedSize =
        sortRecord.record->shouldTryToCompress() ? sortRecord.record->compressRecord(compressor) : 0;
    writeOneRecord(writerData, sortRecord.record, sortRecord.streamId, compressor, compressedSize);
  }
  records.clear();
  return writerData.writeStatus;
}

// Writes one record, starting a new chunk first if it wouldn't fit, and adds it to the index. The
// record is recycled in any case, so the caller must not use it afterwards.
void RecordFileWriter::writeOneRecord(RecordWriterData& writerData, Record* record, StreamId streamId,
                                      Compressor& compressor, uint32_t compressedSize) {
  const size_t payloadSize = compressedSize != 0 ? compressedSize : record->getSize();
  // With a limit of 1000 and 900 bytes in the chunk, a record needing 100 with its header already
  // goes to a new chunk. A position of 0 skips the test, so a record larger than the limit is
  // still written, alone at the start of its chunk.
  if (writerData.chunkPosition != 0 &&
      writerData.chunkPosition + static_cast<int64_t>(payloadSize + Record::kHeaderSpace) >= chunkSizeLimit_) {
    std::string chunkPath;
    size_t chunkIndex = 0;
    if (chunkHandler_) {
      // Asked before addChunk(), since the handler is to be told about the chunk just completed,
      // not the new one.
      file_->getCurrentChunk(chunkPath, chunkIndex);
    }
    if (file_->addChunk() != 0) {
      const int error = file_->getLastError();
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Add chunk failed: {}, {}", "file_->addChunk() == 0", error,
                         errorCodeToMessage(error));
    }
    writerData.chunkPosition = 0;
    if (chunkHandler_) {
      chunkHandler_->newChunk(chunkPath, chunkIndex + 1, false);
    }
  }
  // Subtracts the uncompressed size, the same measure that was added when the record was queued.
  // It has to be done before recycle().
  if (queuedByteCount_) {
    *queuedByteCount_ -= record->getSize();
  }
  const int status = record->writeRecord(*file_, streamId, lastRecordSize_, compressor, compressedSize);
  if (status != 0) {
    PINDLE_LOG_ERROR(kChannel, "Write failed: {}, {}", status, errorCodeToMessage(status));
    writerData.writeStatus = status;
  } else {
    // An entry is added after a successful write, so the index doesn't list a record that isn't in
    // the file.
    if (!indexDisabled_) {
      indexRecordWriter_.addRecord(record->getTimestamp(), lastRecordSize_, streamId, record->getRecordType());
    }
    // By now lastRecordSize_ has become the size of the record just written.
    writerData.chunkPosition += lastRecordSize_;
  }
  record->recycle();
}

// Feeds records to the compression threads and writes the results on the calling thread, the only
// one here to touch the file. Each round hands out jobs, writes at most one record, gathers
// finished jobs and, with a background writer, takes in newly collected records. It ends when
// nothing is queued, in process or ready.
int RecordFileWriter::writeRecordsMultiThread(CompressionThreadsData& threads, SortedRecords& records,
                                              int writeStatus) {
  // Limits how many compressed records are held at once: 4 threads give 80 jobs.
  const size_t jobCount = compressionThreadCount_ * 20;
  std::vector<std::unique_ptr<CompressionJob>> jobs;
  std::vector<CompressionJob*> freeJobs;
  for (size_t i = 0; i < jobCount; ++i) {
    jobs.push_back(std::make_unique<CompressionJob>());
    freeJobs.push_back(jobs.back().get());
  }
  // Marks records that skip compression. They all share this one job, which must therefore never
  // enter freeJobs.
  CompressionJob noCompressionJob;
  RecordWriterData writerData;
  writerData.chunkPosition = file_->getChunkPos();
  writerData.writeStatus = writeStatus;
  // Records handed out and not yet written, in the order of the queue. ready holds those of them
  // that can be written now.
  std::deque<SortRecord> inProcess;
  std::map<SortRecord, CompressionJob*> ready;
  std::deque<CompressionJob*> results;
  while (true) {
    double wait = 0;
    if (records.empty()) {
      if (inProcess.empty() && ready.empty()) {
        break;
      }
      // Nothing can be handed out in this round, so the wait for results may take a moment instead
      // of spinning.
      wait = 0.05;
    } else if (freeJobs.empty()) {
      wait = 0.05;
    } else {
      while (!records.empty() && !freeJobs.empty()) {
        SortRecord sortRecord = records.front();
        records.pop_front();
        inProcess.push_back(sortRecord);
        // After an error there is no point in compressing. The record goes straight to ready, to
        // be recycled in its turn.
        if (writerData.writeStatus == 0 && sortRecord.record->shouldTryToCompress()) {
          threads.addThreadUntil(compressionThreadCount_, threadCreationCallback_);
          CompressionJob* job = freeJobs.back();
          freeJobs.pop_back();
          job->record = sortRecord.record;
          job->streamId = sortRecord.streamId;
          job->compressedSize = 0;
          threads.jobsQueue.sendJob(job);
        } else {
          ready.emplace(sortRecord, &noCompressionJob);
        }
      }
    }
    if (!inProcess.empty()) {
      auto chosen = ready.end();
      if (sortRecords_) {
        // With sorting on, the oldest record still out has to go first. If A and B are being
        // compressed and B is done first, nothing is written until A is ready too.
        chosen = ready.find(inProcess.front());
      } else if (!ready.empty()) {
        chosen = ready.begin();
      }
      if (chosen != ready.end()) {
        // Copied, because the map entry is erased before the last use.
        const SortRecord sortRecord = chosen->first;
        CompressionJob* job = chosen->second;
        if (writerData.writeStatus == 0) {
          writeOneRecord(writerData, sortRecord.record, sortRecord.streamId, job->compressor,
                         job == &noCompressionJob ? 0 : job->compressedSize);
        } else {
          sortRecord.record->recycle();
        }
        if (job != &noCompressionJob) {
          // The job is free again after the write and not before, since its compressor held the
          // bytes being written.
          job->record = nullptr;
          freeJobs.push_back(job);
        }
        ready.erase(chosen);
        // With sorting on this is the record written; with it off the order of
        // inProcess only counts the records still out.
        auto it = std::find_if(inProcess.begin(), inProcess.end(), [&](const SortRecord& r) {
          return r.record == sortRecord.record;
        });
        if (it != inProcess.end()) {
          inProcess.erase(it);
        }
        // More records may be ready, so the results are just polled before the next round.
        wait = 0;
      }
    }
    if (threads.resultsQueue.waitForJobs(results, wait)) {
      for (CompressionJob* job : results) {
        ready.emplace(SortRecord(job->record, job->streamId), job);
      }
    }
    // Collection goes on during a long write, so the recordables don't have to hold their records
    // until it is over. The pass can thus go on for as long as new records keep coming in.
    if (writerThreadData_) {
      autoCollectRecords(true);
      addRecordsReadyToWrite(records);
    }
  }
  return writerData.writeStatus;
}

// Finishes the index, closes the file, tells the chunk handler about the last chunk and clears the
// index writer. An index error is reported in preference to a close error, but the file is closed
// either way.
int RecordFileWriter::completeAndCloseFile() {
  if (!file_->isOpened()) {
    return NO_FILE_OPEN;
  }
  int indexStatus = 0;
  if (!indexDisabled_) {
    // The index lists the streams that collection may still be adding.
    std::lock_guard<std::mutex> lock(indexStreamsMutex_);
    if (indexRecordWriter_.getSplitHeadFile() != nullptr) {
      indexStatus = indexRecordWriter_.finalizeSplitIndexRecord(chunkHandler_.get());
    } else {
      // Without a split head, the index is completed in the main file, with the current position
      // marking the end of the user records.
      const int64_t position = file_->getPos();
      if (position < 0) {
        indexStatus = os::getLastFileError();
        PINDLE_LOG_ERROR(kChannel, "Unable to get a file position to write an index!");
      } else {
        indexStatus = indexRecordWriter_.finalizeClassicIndexRecord(*file_, position, lastRecordSize_);
      }
    }
  }
  std::string chunkPath;
  size_t chunkIndex = 0;
  if (chunkHandler_) {
    // Has to be asked while the file is still open.
    file_->getCurrentChunk(chunkPath, chunkIndex);
  }
  const int closeStatus = file_->close();
  const int result = indexStatus != 0 ? indexStatus : closeStatus;
  if (result != 0) {
    PINDLE_LOG_WARNING(kChannel, "File closed with error #{}, {}", result, errorCodeToMessage(result));
  }
  if (chunkHandler_) {
    chunkHandler_->newChunk(chunkPath, chunkIndex + 1, true);
  }
  // Takes indexStreamsMutex_ itself, and a std::mutex can't be locked twice by one thread, so this
  // must stay outside the locked block above.
  emptyIndexWriter();
  return result;
}

// Creates the file and starts the writer thread. It is refused while writerThreadData_ exists,
// which is until waitForFileClosed() has returned, even if closeFileAsync() was called.
int RecordFileWriter::createFileAsync(const std::string& filePath, bool splitHead) {
  if (writerThreadData_) {
    return FILE_ALREADY_OPEN;
  }
  const int status = createFile(filePath, splitHead);
  if (status != 0) {
    emptyIndexWriter();
    file_->close();
    return status;
  }
  if (purgeThreadData_) {
    purgeThreadData_->fileOpen = true;
  }
  if (queuedByteCount_) {
    *queuedByteCount_ = 0;
  }
  for (Recordable* recordable : getRecordables()) {
    // Each file needs the configuration and state of all its streams to be readable by itself, so
    // new records of both are made here.
    recordable->createConfigurationRecord();
    recordable->createStateRecord();
  }
  writerThreadData_ = std::make_unique<WriterThreadData>();
  // The thread uses writerThreadData_ from its first line, so the object must be in place before
  // it starts.
  writerThreadData_->writerThread = std::thread(&RecordFileWriter::backgroundWriterThreadActivity, this);
  return 0;
}

// Collects on the calling thread and leaves the writing to the background. The status returned is
// that of earlier background writes, as this batch has not been written yet.
int RecordFileWriter::writeRecordsAsync(double maxTimestamp) {
  WriterThreadData* data = writerThreadData_.get();
  if (data == nullptr || data->closing) {
    return INVALID_REQUEST;
  }
  auto batch = std::make_unique<RecordBatch>();
  if (collectOldRecords(*batch, maxTimestamp) > 0) {
    {
      std::lock_guard<std::recursive_mutex> lock(data->mutex);
      data->recordsReadyToWrite.push_back(std::move(batch));
      data->hasRecordsReadyToWrite = true;
      data->hasRecordsHint = true;
    }
    // Sent after the lock is released, so that the woken thread doesn't have to wait for it.
    data->writeEventChannel.dispatchEvent();
  }
  return data->writeStatus;
}

// Sets up periodic collection and does a first one right away. The clock is called on the writer
// thread too, so it must be usable from there until the file is closed.
int RecordFileWriter::autoWriteRecordsAsync(const std::function<double()>& clock, double period) {
  WriterThreadData* data = writerThreadData_.get();
  if (data == nullptr || data->closing) {
    return INVALID_REQUEST;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(data->mutex);
    data->autoWriteClock = clock;
    data->autoWritePeriod = period;
  }
  writeRecordsAsync(clock());
  return 0;
}

// Collects a batch if automatic writing is on. The write loop passes true to keep to the schedule,
// while the idle thread passes false after its wait has run out. No event is sent, because the
// writer thread itself is the caller and takes the batch next.
bool RecordFileWriter::autoCollectRecords(bool checkTime) {
  WriterThreadData& data = *writerThreadData_;
  const double now = os::getTimestampSec();
  std::lock_guard<std::recursive_mutex> lock(data.mutex);
  if ((checkTime && now < data.nextAutoWriteTime) || data.closing || data.autoWritePeriod == 0 ||
      !data.autoWriteClock) {
    return false;
  }
  // Counted from now and not from the missed time, so a late writer doesn't run several
  // collections in a row to catch up.
  data.nextAutoWriteTime = now + data.autoWritePeriod;
  auto batch = std::make_unique<RecordBatch>();
  if (collectOldRecords(*batch, data.autoWriteClock()) == 0) {
    return false;
  }
  data.recordsReadyToWrite.push_back(std::move(batch));
  data.hasRecordsReadyToWrite = true;
  data.hasRecordsHint = true;
  return true;
}

// Takes all waiting batches and merges them into the sorted queue. The swap keeps the lock short,
// and the merge runs without it, so threads that add batches aren't held up.
bool RecordFileWriter::addRecordsReadyToWrite(SortedRecords& inOutSortedRecords) {
  WriterThreadData& data = *writerThreadData_;
  if (!data.hasRecordsHint) {
    return false;
  }
  RecordBatches batches;
  {
    std::lock_guard<std::recursive_mutex> lock(data.mutex);
    batches.swap(data.recordsReadyToWrite);
    data.hasRecordsReadyToWrite = false;
    data.hasRecordsHint = false;
  }
  const uint64_t size = addRecordBatchesToSortedRecords(batches, inOutSortedRecords);
  if (queuedByteCount_) {
    *queuedByteCount_ += size;
  }
  return true;
}

void RecordFileWriter::backgroundWriteCollectedRecord() {
  WriterThreadData& data = *writerThreadData_;
  SortedRecords records;
  if (addRecordsReadyToWrite(records)) {
    // Passing the earlier status in makes a failed file recycle its records and not write them.
    const int status = writeRecords(records, data.writeStatus);
    if (status != 0 && data.writeStatus == 0) {
      PINDLE_LOG_ERROR(kChannel, "Error writing records: {}, {}", status, errorCodeToMessage(status));
      data.writeStatus = status;
    }
  }
}

// Sleeps until an event or a time-out, then writes what is there. A time-out is the tick for
// automatic collection. Once closing is set, it writes the last batches, completes the file and
// lets the purge thread know.
void RecordFileWriter::backgroundWriterThreadActivity() {
  WriterThreadData& data = *writerThreadData_;
  threadCreationCallback_(data.writerThread, ThreadRole::Writer, 0);
  while (!data.closing) {
    const double wait = data.getBackgroundThreadWaitTime();
    os::EventChannel::Event event;
    const auto status = data.writeEventChannel.waitForEvent(event, wait, 0);
    if (status == os::EventChannel::Status::Timeout) {
      if (autoCollectRecords(false)) {
        backgroundWriteCollectedRecord();
      }
    } else if (status == os::EventChannel::Status::ChannelClosing) {
      PINDLE_LOG_ERROR(kChannel, "Background thread quit on error");
      return;
    } else {
      if (data.closing) {
        break;
      }
      backgroundWriteCollectedRecord();
    }
  }
  // closeFileAsync() queues its last batch before it sets closing, so that batch is certain to be
  // found here.
  backgroundWriteCollectedRecord();
  if (data.writeStatus != 0) {
    PINDLE_LOG_WARNING(kChannel, "Closed file with error #{}, {}", data.writeStatus.load(),
                       errorCodeToMessage(data.writeStatus));
    // After a write error the file is closed as it is, with no attempt to complete the index.
    file_->close();
  } else {
    const int status = completeAndCloseFile();
    if (status != 0 && data.writeStatus == 0) {
      PINDLE_LOG_ERROR(kChannel, "Error writing records: {}, {}", status, errorCodeToMessage(status));
      data.writeStatus = status;
    }
  }
  if (queuedByteCount_) {
    *queuedByteCount_ = 0;
  }
  if (purgeThreadData_) {
    purgeThreadData_->fileOpen = false;
    purgeThreadData_->purgeEventChannel.dispatchEvent();
  }
}

// Asks the writer thread to finish and returns without waiting. Further calls just return the
// status.
int RecordFileWriter::closeFileAsync() {
  WriterThreadData* data = writerThreadData_.get();
  if (data == nullptr) {
    return NO_FILE_OPEN;
  }
  if (!data->closing) {
    for (Recordable* recordable : getRecordables()) {
      recordable->getRecordManager().purgeCache();
    }
    // The highest possible time collects all that is left. It must come before closing is set,
    // since writeRecordsAsync() refuses to work after that.
    writeRecordsAsync(std::numeric_limits<double>::max());
    data->closing = true;
    // Sent even if there was nothing to collect, so the thread wakes up and sees the flag.
    data->writeEventChannel.dispatchEvent();
  }
  return data->writeStatus;
}

// Closes the file if that hasn't been asked for yet, waits for the writer thread and returns its
// final status. It must not be called from the writer thread, for example from a chunk handler, as
// a thread can't join itself.
int RecordFileWriter::waitForFileClosed() {
  if (!writerThreadData_) {
    return NO_FILE_OPEN;
  }
  closeFileAsync();
  if (writerThreadData_->writerThread.joinable()) {
    writerThreadData_->writerThread.join();
  }
  // The writer thread uses the handler up to the last chunk, so it can go once the thread has been
  // joined. A new file needs its handler set again.
  chunkHandler_.reset();
  for (Recordable* recordable : getRecordables()) {
    recordable->getRecordManager().purgeCache();
  }
  // Read before the data is destroyed. After the reset, another file can be created.
  const int status = writerThreadData_->writeStatus;
  writerThreadData_.reset();
  return status;
}

}  // namespace ktq
