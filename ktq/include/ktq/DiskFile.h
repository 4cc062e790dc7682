// The disk file: one logical file kept as an ordered list of local files (its
// chunks), read across chunk boundaries and written chunk by chunk.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ktq/FileHandler.h"

namespace ktq {

// One physical file of a disk file. It owns its stream.
class DiskFileChunk {
 public:
  DiskFileChunk() = default;
  DiskFileChunk(std::string path, int64_t offset, int64_t size)
      : path_(std::move(path)), offset_(offset), size_(size) {}
  DiskFileChunk(DiskFileChunk&& other) noexcept;
  DiskFileChunk& operator=(DiskFileChunk&& other) noexcept;
  DiskFileChunk(const DiskFileChunk&) = delete;
  DiskFileChunk& operator=(const DiskFileChunk&) = delete;
  ~DiskFileChunk();

  // Creates (empties) the file with "wb" and applies "io_buffer_size".
  int create(const std::string& path, const std::map<std::string, std::string>& options);
  int open(bool readOnly);
  int close();
  bool isOpened() const { return file_ != nullptr; }

  std::FILE* file() const { return file_; }
  const std::string& path() const { return path_; }
  int64_t offset() const { return offset_; }
  int64_t size() const { return size_; }
  void setOffset(int64_t offset) { offset_ = offset; }
  void setSize(int64_t size) { size_ = size; }
  bool contains(int64_t position) const { return position >= offset_ && position < offset_ + size_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  int64_t offset_ = 0;
  int64_t size_ = 0;
};

template <class FileChunk>
class DiskFileT : public WriteFileHandler {
 public:
  DiskFileT();
  ~DiskFileT() override;

  static const std::string& staticName();

  std::unique_ptr<FileHandler> makeNew() const override;
  std::string getFileHandlerName() const override { return staticName(); }
  int parseUri(FileSpec& inOutFileSpec, size_t colonIndex) const override;

  int openSpec(const FileSpec& fileSpec) override;
  bool isOpened() const override { return currentChunk_ != nullptr; }
  int64_t getTotalSize() const override;
  int close() override;
  int skipForward(int64_t offset) override;
  int setPos(int64_t offset) override;
  using FileHandler::read;
  int read(void* buffer, size_t length) override;
  size_t getLastRWSize() const override { return lastRWSize_; }
  bool isReadOnly() const override { return readOnly_; }
  std::vector<std::pair<std::string, int64_t>> getFileChunks() const override;
  void forgetFurtherChunks(int64_t fileSize) override;
  int getLastError() const override { return lastError_; }
  bool isEof() const override;
  int64_t getPos() const override;
  int64_t getChunkPos() const override;
  int getChunkRange(int64_t& outChunkOffset, int64_t& outChunkSize) const override;
  bool isRemoteFileSystem() const override { return false; }

  using WriteFileHandler::create;
  int create(const std::string& newFilePath, const std::map<std::string, std::string>& options = {}) override;
  bool reopenForUpdatesSupported() const override { return true; }
  int reopenForUpdates() override;
  using WriteFileHandler::write;
  int write(const void* buffer, size_t length) override;
  using WriteFileHandler::overwrite;
  int overwrite(const void* buffer, size_t length) override;
  int addChunk() override;
  int truncate() override;
  bool getCurrentChunk(std::string& outChunkPath, size_t& outChunkIndex) const override;

  // A small buffer stored as a file holding exactly one Zstandard frame.
  static int readZstdFile(const std::string& path, void* data, size_t dataSize);
  static int writeZstdFile(const std::string& path, const void* data, size_t dataSize);

 protected:
  int addChunk(const std::string& chunkFilePath);
  int openChunk(FileChunk* chunk);
  int closeChunk(FileChunk* chunk);
  int checkChunks(const std::vector<std::string>& chunks);
  bool isLastChunk() const { return currentChunk_ == &chunks_->back(); }
  size_t chunkIndex(const FileChunk* chunk) const { return static_cast<size_t>(chunk - chunks_->data()); }

  std::map<std::string, std::string> options_;
  std::unique_ptr<std::vector<FileChunk>> chunks_;
  FileChunk* currentChunk_ = nullptr;
  int32_t filesOpenCount_ = 0;
  size_t lastRWSize_ = 0;
  int lastError_ = 0;
  bool readOnly_ = true;
};

using DiskFile = DiskFileT<DiskFileChunk>;

// A disk file written under a temporary name and moved over its destination
// when closed, only after every write and the close succeeded.
class AtomicDiskFile : public DiskFile {
 public:
  AtomicDiskFile() = default;
  ~AtomicDiskFile() override;

  using DiskFile::create;
  int create(const std::string& newFilePath, const std::map<std::string, std::string>& options = {}) override;
  int close() override;
  // Closes and removes the temporary file: the destination keeps its content.
  void abort();

  using DiskFile::write;
  int write(const void* buffer, size_t length) override;
  using DiskFile::overwrite;
  int overwrite(const void* buffer, size_t length) override;
  int addChunk() override;
  int truncate() override;

 private:
  int noteFailure(int status) {
    if (status != 0) {
      failed_ = true;
    }
    return status;
  }

  std::string finalName_;
  bool failed_ = false;
};

}  // namespace ktq
