// The file-handler interface: one logical file with sequential writes,
// random-access reads and positioning, opened from a specification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ktq/FileSpec.h"

namespace ktq {

class FileHandler;

enum class CachingStrategy {
  Passive = 0,
  Streaming = 1,
  StreamingBidirectional = 2,
  StreamingBackward = 3,
  ReleaseAfterRead = 4,
};

// Root of handlers and delegators: something that can open a specification,
// possibly by handing it to another handler.
class FileDelegator {
 public:
  virtual ~FileDelegator() = default;
  virtual int delegateOpen(const FileSpec& fileSpec, std::unique_ptr<FileHandler>& outNewDelegate) = 0;
  virtual int parseUri(FileSpec& inOutFileSpec, size_t colonIndex) const = 0;
};

class FileHandler : public FileDelegator {
 public:
  struct CacheStats {
    double startTime = 0;
    double waitTime = 0;
    double blockReadCount = 0;
    double blockMissingCount = 0;
    double blockReadBytes = 0;
    double sequenceSize = 0;
  };
  using CacheStatsCallbackFunction = std::function<void(const CacheStats&)>;

  int delegateOpen(const FileSpec& fileSpec, std::unique_ptr<FileHandler>& outNewDelegate) override;

  virtual std::unique_ptr<FileHandler> makeNew() const = 0;
  virtual std::string getFileHandlerName() const = 0;
  // Opens a path, JSON or URI text.
  virtual int open(const std::string& filePath);
  virtual int openSpec(const FileSpec& fileSpec) = 0;
  virtual bool isOpened() const = 0;
  virtual int64_t getTotalSize() const = 0;
  virtual int close() = 0;
  virtual int skipForward(int64_t offset) = 0;
  virtual int setPos(int64_t offset) = 0;
  virtual bool isAvailableOrPrefetch(size_t length) { return !isRemoteFileSystem(); }
  virtual int read(void* buffer, size_t length) = 0;
  template <typename T>
  int read(T& object) {
    return read(&object, sizeof(object));
  }
  virtual size_t getLastRWSize() const = 0;
  virtual bool isReadOnly() const = 0;
  virtual std::vector<std::pair<std::string, int64_t>> getFileChunks() const = 0;
  virtual void forgetFurtherChunks(int64_t fileSize) = 0;
  virtual int getLastError() const = 0;
  virtual bool isEof() const = 0;
  virtual int64_t getPos() const = 0;
  virtual int64_t getChunkPos() const = 0;
  virtual int getChunkRange(int64_t& outChunkOffset, int64_t& outChunkSize) const = 0;
  virtual bool setCachingStrategy(CachingStrategy cachingStrategy) { return false; }
  virtual CachingStrategy getCachingStrategy() const { return CachingStrategy::Streaming; }
  virtual bool prefetchReadSequence(const std::vector<std::pair<size_t, size_t>>& sequence,
                                    bool clearSequence = true) {
    return false;
  }
  virtual bool setStatsCallback(const CacheStatsCallbackFunction& callback) { return false; }
  virtual bool purgeCache() { return true; }
  virtual bool isRemoteFileSystem() const = 0;
  virtual bool showProgress() const { return isRemoteFileSystem(); }
};

class WriteFileHandler : public FileHandler {
 public:
  // Creates the first chunk named by the FileSpec, with its extras as options.
  virtual int create(const FileSpec& spec);
  virtual int create(const std::string& newFilePath, const std::map<std::string, std::string>& options = {}) = 0;
  // The records of a split file: the FileSpec's single chunk followed by "_1".
  virtual int createSplitFile(const FileSpec& spec, const std::string& initialFilePath);
  virtual bool reopenForUpdatesSupported() const = 0;
  virtual int reopenForUpdates() = 0;
  virtual int write(const void* buffer, size_t length) = 0;
  template <typename T>
  int write(const T& object) {
    return write(&object, sizeof(object));
  }
  virtual int overwrite(const void* buffer, size_t length) = 0;
  template <typename T>
  int overwrite(const T& object) {
    return overwrite(&object, sizeof(object));
  }
  virtual int addChunk() = 0;
  virtual int truncate() = 0;
  virtual bool getCurrentChunk(std::string& outChunkPath, size_t& outChunkIndex) const = 0;
};

// Told about each finished chunk of a file.
class NewChunkHandler {
 public:
  NewChunkHandler() = default;
  virtual ~NewChunkHandler() = default;
  virtual void newChunk(const std::string& chunkPath, size_t chunkIndex, bool isLastChunk) = 0;
};

}  // namespace ktq
