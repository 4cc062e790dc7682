#pragma once

// Thin holders of the recording library's file writer and file reader, so a
// capturer can make a fresh one for every recording and replay.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"

namespace tessaly {

// The writer's file is opened and closed under a lock: the frame thread's
// capturer and the end of the process may both close it.
class KtqWriter {
 public:
  virtual ~KtqWriter() = default;
  virtual bool isValid() const { return writer_ != nullptr; }
  virtual void init() {
    std::lock_guard lock(mutex_);
    writer_ = std::make_unique<ktq::RecordFileWriter>();
  }
  virtual void reset() {
    std::lock_guard lock(mutex_);
    writer_.reset();
  }
  virtual ktq::RecordFileWriter* get() const { return writer_.get(); }
  virtual int createFileAsync(const std::string& path) {
    std::lock_guard lock(mutex_);
    return writer_->createFileAsync(path);
  }
  virtual int autoWriteRecordsAsync(const std::function<double()>& clock, double period) {
    std::lock_guard lock(mutex_);
    return writer_->autoWriteRecordsAsync(clock, period);
  }
  // Writes what is left and the index, and closes the file; 0 when no file is open.
  virtual int waitForFileClosed() {
    std::lock_guard lock(mutex_);
    return writer_ ? writer_->waitForFileClosed() : 0;
  }
  // Closes the file as waitForFileClosed does and drops the file writer, in
  // one step; 0 when there is none.
  virtual int close() {
    std::lock_guard lock(mutex_);
    const int status = writer_ ? writer_->waitForFileClosed() : 0;
    writer_.reset();
    return status;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<ktq::RecordFileWriter> writer_;
};

class KtqReader {
 public:
  virtual ~KtqReader() = default;
  virtual bool isValid() const { return reader_ != nullptr; }
  virtual void init() { reader_ = std::make_unique<ktq::RecordFileReader>(); }
  virtual void reset() { reader_.reset(); }
  virtual ktq::RecordFileReader* get() const { return reader_.get(); }
  virtual int openFile(const std::string& path) { return reader_->openFile(path, false); }
  virtual int readAllRecords() { return reader_->readAllRecords(); }
  virtual int closeFile() { return reader_->closeFile(); }
  virtual int clearStreamPlayers() {
    reader_->clearStreamPlayers();
    return 0;
  }

 private:
  std::unique_ptr<ktq::RecordFileReader> reader_;
};

// Resets the reader when the scope ends, so no file reader outlives a read.
class KtqReaderRAII {
 public:
  explicit KtqReaderRAII(std::shared_ptr<KtqReader> reader) : reader_(std::move(reader)) {}
  ~KtqReaderRAII() {
    if (reader_) {
      reader_->reset();
    }
  }
  KtqReaderRAII(const KtqReaderRAII&) = delete;
  KtqReaderRAII& operator=(const KtqReaderRAII&) = delete;

 private:
  std::shared_ptr<KtqReader> reader_;
};

}  // namespace tessaly
