/*
 * Holds data records in memory between their creation and the file, and reuses their buffers.
 * createRecord() fills a new or cached Record and queues it by timestamp; collectOldRecords()
 * hands queued records to the caller, who can write them and then calls recycle(), which caches or
 * deletes them. mutex_ guards both lists, and queued_ tells whether a record is still in
 * activeRecords_. Each buffer keeps kHeaderSpace bytes free in front of the data, so header and
 * data go out in one write.
 */
#include "ktq/Record.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "ktq/os/Utils.h"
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

// Passes kHeaderSpace on because writeRecord() later puts the header at the start of the
// compressor's buffer. A result of 0 makes writeRecord() store the data uncompressed.
uint32_t Record::compressRecord(Compressor& compressor) {
  return compressor.compress(buffer_.data() + kHeaderSpace, dataSize_, recordManager_.getCompression(),
                             kHeaderSpace);
}

// compressedSize must come from compressRecord() on this record with the same compressor, or be 0.
// inOutPreviousRecordSize goes into the header and, only after a successful write, becomes this
// record's full size for the next call.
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

// Frees cached and queued records. Those handed out by collectOldRecords() and not yet recycled
// are in neither list and stay with their holder.
RecordManager::~RecordManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Record* record : cache_) {
    delete record;
  }
  cache_.clear();
  for (Record* record : activeRecords_) {
    delete record;
  }
  activeRecords_.clear();
}

Record* RecordManager::createRecord(double timestamp, Record::Type type, uint32_t formatVersion,
                                    const DataSource& data) {
  const size_t need = data.getDataSize() + Record::kHeaderSpace;
  std::unique_lock<std::mutex> lock(mutex_);
  Record* record = nullptr;
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    const size_t capacity = (*it)->getBufferCapacity();
    // A cached buffer fits if it is large enough and at most 20% too large: a need of 1000 bytes
    // accepts 1000 to 1200.
    if (need <= capacity && capacity <= need + need / 5) {
      record = *it;
      cache_.erase(it);
      break;
    }
  }
  if (record == nullptr && !cache_.empty()) {
    Record* newest = cache_.back();
    // With no fit, the newest cached record is still taken if the cache holds 50 or more, or if
    // its timestamp is over a second old; set() then ensures the buffer size.
    if (cache_.size() >= 50 || newest->timestamp_ + 1 < os::getTimestampSec()) {
      record = newest;
      cache_.pop_back();
    }
  }
  const uint64_t creationOrder = ++creationOrder_;
  // Larger copies run without the lock so that other threads are not held up. The record is in
  // neither list until insertActive(), which needs the lock again.
  const bool unlockWhileFilling = need >= 1024;
  if (unlockWhileFilling) {
    lock.unlock();
  }
  if (record == nullptr) {
    record = new Record(*this);
  }
  record->set(timestamp, type, formatVersion, data, creationOrder);
  if (unlockWhileFilling) {
    lock.lock();
  }
  insertActive(record);
  return record;
}

// Call with mutex_ held. Searches from the end, so records arriving in time order are appended at
// once. Equal timestamps keep insertion order: adding 2 to 1, 2, 3 puts it right before the 3.
// collectOldRecords() relies on time order for its search.
void RecordManager::insertActive(Record* record) {
  record->queued_ = true;
  const double timestamp = record->timestamp_;
  if (activeRecords_.empty() || !(activeRecords_.back()->timestamp_ > timestamp)) {
    activeRecords_.push_back(record);
    return;
  }
  auto it = activeRecords_.end();
  while (it != activeRecords_.begin()) {
    auto before = std::prev(it);
    if (!((*before)->timestamp_ > timestamp)) {
      break;
    }
    it = before;
  }
  activeRecords_.insert(it, record);
}

void RecordManager::recycle(Record* record) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (record->queued_) {
    // Written without being collected first: take it out of the queue so that
    // it is owned once.
    activeRecords_.remove(record);
    record->queued_ = false;
  }
  if (cache_.size() < maxCacheSize_) {
    record->timestamp_ = os::getTimestampSec();
    cache_.push_back(record);
    return;
  }
  lock.unlock();
  delete record;
}

// Call with mutex_ held. Records that do not go to the cache are only listed, for deletion after
// the lock is released.
void RecordManager::dropRecord(Record* record, bool recycleBuffers, std::vector<Record*>& toDelete) {
  record->queued_ = false;
  if (recycleBuffers && cache_.size() < maxCacheSize_) {
    cache_.push_back(record);
  } else {
    toDelete.push_back(record);
  }
}

// Removes queued records older than oldestTimestamp and returns how many, but keeps the tags
// records and the newest configuration and state among them. States at 1, 2 and 3 with a limit of
// 5 leave the one at 3 and return 2.
uint32_t RecordManager::purgeOldRecords(double oldestTimestamp, bool recycleBuffers) {
  std::vector<Record*> toDelete;
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::list<Record*> tags;
    Record* configuration = nullptr;
    Record* state = nullptr;
    while (!activeRecords_.empty() && activeRecords_.front()->timestamp_ < oldestTimestamp) {
      Record* record = activeRecords_.front();
      activeRecords_.pop_front();
      Record** keep = nullptr;
      switch (record->recordType_) {
        case Record::Type::Tags:
          tags.push_back(record);
          continue;
        case Record::Type::Configuration:
          keep = &configuration;
          break;
        case Record::Type::State:
          keep = &state;
          break;
        default:
          break;
      }
      if (keep != nullptr) {
        if (*keep == nullptr) {
          *keep = record;
          continue;
        }
        if (record->timestamp_ > (*keep)->timestamp_) {
          std::swap(*keep, record);
        }
      }
      dropRecord(record, recycleBuffers, toDelete);
      count++;
    }
    // Put back in reverse, so the queue starts with tags, then configuration, then state.
    if (state != nullptr) {
      activeRecords_.push_front(state);
    }
    if (configuration != nullptr) {
      activeRecords_.push_front(configuration);
    }
    activeRecords_.splice(activeRecords_.begin(), tags);
  }
  for (Record* record : toDelete) {
    delete record;
  }
  return count;
}

// Moves out the records strictly older than maxTimestamp. Whatever outRecords held before is
// forgotten, not deleted.
void RecordManager::collectOldRecords(double maxTimestamp, std::list<Record*>& outRecords) {
  outRecords.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  auto end = std::partition_point(activeRecords_.begin(), activeRecords_.end(),
                                  [maxTimestamp](const Record* r) { return r->timestamp_ < maxTimestamp; });
  // Cleared under the lock, so a later recycle() does not search activeRecords_ for a record that
  // has left it.
  for (auto it = activeRecords_.begin(); it != end; ++it) {
    (*it)->queued_ = false;
  }
  outRecords.splice(outRecords.end(), activeRecords_, activeRecords_.begin(), end);
}

// Swaps the list out under the lock and deletes afterwards, so other threads wait only for the
// swap.
void RecordManager::purgeCache() {
  std::list<Record*> cached;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cached.swap(cache_);
  }
  for (Record* record : cached) {
    delete record;
  }
}

size_t RecordManager::getActiveRecordCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeRecords_.size();
}

size_t RecordManager::getCacheSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.size();
}

}  // namespace ktq
