/*
 * Presents a list of files on disk, the chunks, as one continuous run of bytes that can be read,
 * written, sought and cut short. A chunk owns one C stream and knows its offset in the whole; the
 * template above it keeps the chunks in order and points currentChunk_ at the one in use. Reads,
 * overwrites and seeks that pass a chunk's end go through openChunk(), which switches chunks and
 * limits how many stay open. Results are left in lastError_ and lastRWSize_, so an object holds
 * one position and one status at a time. The atomic variant writes to a temporary path and renames
 * it over the destination in close(), which therefore decides whether new content appears at all.
 */
#include "ktq/DiskFile.h"

#include <cerrno>
#include <limits>

#include "ktq/Compressor.h"
#include "ktq/Decompressor.h"
#include "ktq/ErrorCode.h"
#include "ktq/helpers/Strings.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "DiskFile");

namespace ktq {

namespace {

constexpr const char* kIoBufferSizeOption = "io_buffer_size";

void logFailure(const char* callText, int status) {
  PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", callText, status, errorCodeToMessage(status));
}

// Falls back to MISC_ERROR when errno is 0, so a failed call cannot be reported as status 0.
int errnoStatus() { return errno != 0 ? errno : MISC_ERROR; }

}  // namespace

// ---- DiskFileChunk ----------------------------------------------------------

DiskFileChunk::DiskFileChunk(DiskFileChunk&& other) noexcept
    : file_(other.file_), path_(std::move(other.path_)), offset_(other.offset_), size_(other.size_) {
  // The stream has one owner: without this reset, both destructors would close the same handle
  // when the chunk vector grows and moves its elements.
  other.file_ = nullptr;
}

DiskFileChunk& DiskFileChunk::operator=(DiskFileChunk&& other) noexcept {
  if (this != &other) {
    // The stream held so far is closed first, since its only handle is about to be overwritten.
    if (file_ != nullptr) {
      os::fileClose(file_);
    }
    file_ = other.file_;
    other.file_ = nullptr;
    path_ = std::move(other.path_);
    offset_ = other.offset_;
    size_ = other.size_;
  }
  return *this;
}

DiskFileChunk::~DiskFileChunk() {
  if (file_ != nullptr) {
    os::fileClose(file_);
  }
}

// Mode "wb" empties a file that already exists at the path. If the buffer setup fails, an error is
// returned with the stream still open, so the caller has to close the chunk, as addChunk() does.
int DiskFileChunk::create(const std::string& path, const std::map<std::string, std::string>& options) {
  if (file_ != nullptr) {
    os::fileClose(file_);
    file_ = nullptr;
  }
  file_ = os::fileOpen(path, "wb");
  if (file_ == nullptr) {
    return errnoStatus();
  }
  path_ = path;
  offset_ = 0;
  size_ = 0;
  uint64_t bufferSize = 0;
  // The buffer must be set before the first read or write on the stream, which is why it happens
  // right after opening. An option value of 0 turns buffering off; 65536 asks for full buffering
  // with a 65536-byte buffer.
  if (helpers::getUInt64(options, kIoBufferSizeOption, bufferSize)) {
    const int result = bufferSize == 0 ? std::setvbuf(file_, nullptr, _IONBF, 0)
                                       : std::setvbuf(file_, nullptr, _IOFBF, static_cast<size_t>(bufferSize));
    if (result != 0) {
      return errnoStatus();
    }
  }
  return SUCCESS;
}

// Expects a closed chunk, because file_ is replaced without closing what it held. Mode "rb+"
// allows changes but keeps existing content and fails if the file does not exist.
int DiskFileChunk::open(bool readOnly) {
  file_ = os::fileOpen(path_, readOnly ? "rb" : "rb+");
  return file_ != nullptr ? SUCCESS : errnoStatus();
}

int DiskFileChunk::close() {
  if (file_ == nullptr) {
    return SUCCESS;
  }
  const int result = os::fileClose(file_);
  // Cleared even when closing reports an error, so that the destructor does not close the handle a
  // second time. Closing a closed chunk succeeds.
  file_ = nullptr;
  return result == 0 ? SUCCESS : errnoStatus();
}

// ---- DiskFileT ----------------------------------------------------------------

template <class FileChunk>
DiskFileT<FileChunk>::DiskFileT() : chunks_(std::make_unique<std::vector<FileChunk>>()) {}

template <class FileChunk>
DiskFileT<FileChunk>::~DiskFileT() {
  // By the time this runs, the derived part of an object is gone, so only the plain close can
  // happen here; AtomicDiskFile does its rename from its own destructor.
  DiskFileT::close();
}

template <class FileChunk>
const std::string& DiskFileT<FileChunk>::staticName() {
  static const std::string kName = "diskfile";
  return kName;
}

template <class FileChunk>
std::unique_ptr<FileHandler> DiskFileT<FileChunk>::makeNew() const {
  return std::make_unique<DiskFileT<FileChunk>>();
}

template <class FileChunk>
int DiskFileT<FileChunk>::parseUri(FileSpec& inOutFileSpec, size_t /*colonIndex*/) const {
  std::string scheme, path;
  std::map<std::string, std::string> queryParams;
  const int status = FileSpec::parseUri(inOutFileSpec.uri, scheme, path, queryParams);
  if (status != SUCCESS) {
    return status;
  }
  // A path without a scheme is accepted as belonging to this handler; only a different, explicit
  // scheme is refused. The spec's handler name, chunks and extras are assigned after both checks,
  // so a failure leaves them as they were.
  if (!scheme.empty() && scheme != getFileHandlerName()) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "scheme == getFileHandlerName()");
    return FILE_HANDLER_MISMATCH;
  }
  inOutFileSpec.fileHandlerName = scheme.empty() ? getFileHandlerName() : scheme;
  inOutFileSpec.chunks = {path};
  inOutFileSpec.extras = std::move(queryParams);
  return SUCCESS;
}

// Builds the chunk list from file sizes without opening anything. Offsets are running sums: files
// of 100, 50 and 30 bytes get offsets 0, 100 and 150. A missing file stops the loop with the
// earlier chunks still listed, and openSpec() clears them.
template <class FileChunk>
int DiskFileT<FileChunk>::checkChunks(const std::vector<std::string>& chunks) {
  int64_t total = 0;
  for (const std::string& path : chunks) {
    const int64_t size = pindle::system_utils::os::getFileSize(path);
    if (size < 0) {
      lastError_ = DISKFILE_FILE_NOT_FOUND;
      return lastError_;
    }
    chunks_->emplace_back(path, total, size);
    total += size;
  }
  return lastError_;
}

template <class FileChunk>
int DiskFileT<FileChunk>::openSpec(const FileSpec& fileSpec) {
  close();
  readOnly_ = true;
  if (!fileSpec.fileHandlerName.empty() && fileSpec.fileHandlerName != staticName()) {
    return FILE_HANDLER_MISMATCH;
  }
  if (fileSpec.chunks.empty()) {
    lastError_ = INVALID_FILE_SPEC;
    return lastError_;
  }
  options_ = fileSpec.extras;
  checkChunks(fileSpec.chunks);
  if (lastError_ == SUCCESS) {
    // Only the first chunk is opened now; the others are opened when a read or seek reaches them.
    // The pointer is taken once the list is complete, because adding elements may move the chunks
    // in memory.
    openChunk(&chunks_->front());
  }
  if (lastError_ != SUCCESS) {
    const int status = lastError_;
    for (FileChunk& chunk : *chunks_) {
      chunk.close();
    }
    chunks_->clear();
    options_.clear();
    currentChunk_ = nullptr;
    filesOpenCount_ = 0;
    lastError_ = status;
    return status;
  }
  return SUCCESS;
}

// Makes the chunk current and leaves it positioned at its first byte, whether it was already open
// or not. If opening fails, currentChunk_ stays on the previous chunk.
template <class FileChunk>
int DiskFileT<FileChunk>::openChunk(FileChunk* chunk) {
  if (chunk->isOpened()) {
    currentChunk_ = chunk;
    lastError_ = os::fileSeek(chunk->file(), 0, 0) == 0 ? SUCCESS : errnoStatus();
    if (lastError_ == SUCCESS) {
      lastError_ = 0;
    }
    return lastError_;
  }
  const int status = chunk->open(readOnly_);
  if (status != SUCCESS) {
    lastError_ = status;
    return status;
  }
  lastError_ = SUCCESS;
  // Limits open handles: with three chunks open, opening a fourth raises the count to 4 and closes
  // the one being left, which brings it back to 3. The test for the same chunk keeps the newly
  // opened one from being closed.
  if (filesOpenCount_++ >= 3 && currentChunk_ != nullptr && currentChunk_ != chunk) {
    closeChunk(currentChunk_);
  }
  currentChunk_ = chunk;
  return SUCCESS;
}

template <class FileChunk>
int DiskFileT<FileChunk>::closeChunk(FileChunk* chunk) {
  if (!chunk->isOpened()) {
    return SUCCESS;
  }
  // The count drops only for a chunk that was really open, so repeated calls do not push it below
  // the true number.
  filesOpenCount_--;
  return chunk->close();
}

template <class FileChunk>
int64_t DiskFileT<FileChunk>::getTotalSize() const {
  if (chunks_->empty()) {
    return 0;
  }
  // Relies on chunk offsets being contiguous, so the last chunk's end is the total. Bytes passed
  // to write() are not included until addChunk() or truncate() records the chunk's size.
  return chunks_->back().offset() + chunks_->back().size();
}

template <class FileChunk>
int DiskFileT<FileChunk>::close() {
  lastError_ = SUCCESS;
  for (FileChunk& chunk : *chunks_) {
    if (chunk.isOpened()) {
      const int status = chunk.close();
      // Keeps the first failure but still goes on to close the remaining chunks.
      if (status != SUCCESS && lastError_ == SUCCESS) {
        lastError_ = status;
      }
    }
  }
  options_.clear();
  chunks_->clear();
  // Points into the vector that was just emptied, so it must be reset along with it.
  currentChunk_ = nullptr;
  filesOpenCount_ = 0;
  lastRWSize_ = 0;
  return lastError_;
}

template <class FileChunk>
int DiskFileT<FileChunk>::create(const std::string& newFilePath, const std::map<std::string, std::string>& options) {
  close();
  readOnly_ = false;
  options_ = options;
  return addChunk(newFilePath);
}

// Starts a new file after the current last chunk, fixing that chunk's size on the way. Refused
// while an earlier chunk is current, since the new offset is computed from the current one. The
// new file is created before the list changes, so a failure to create it leaves the existing
// chunks in place.
template <class FileChunk>
int DiskFileT<FileChunk>::addChunk(const std::string& chunkFilePath) {
  if (!chunks_->empty() && currentChunk_ != nullptr && !isLastChunk()) {
    return DISKFILE_INVALID_STATE;
  }
  FileChunk newChunk;
  lastError_ = newChunk.create(chunkFilePath, options_);
  if (lastError_ != SUCCESS) {
    newChunk.close();
    return lastError_;
  }
  int64_t newOffset = 0;
  if (currentChunk_ != nullptr && currentChunk_->isOpened()) {
    const int64_t position = os::fileTell(currentChunk_->file());
    if (position < 0) {
      lastError_ = errnoStatus();
      newChunk.close();
      return lastError_;
    }
    // The stream position becomes the chunk's final size, so the caller must be at the end of its
    // data here. With 1000 bytes written to a chunk at offset 0, the next one starts at 1000.
    currentChunk_->setSize(position);
    if (std::fflush(currentChunk_->file()) != 0) {
      lastError_ = errnoStatus();
      newChunk.close();
      os::remove(chunkFilePath);
      return lastError_;
    }
    // When writing, the finished chunk is closed right away; in read-only mode it is closed only
    // if the new one would bring the count to three. The buffer was flushed above, so a failure to
    // close is logged and not returned.
    if (!readOnly_ || filesOpenCount_ + 1 >= 3) {
      const int status = closeChunk(currentChunk_);
      if (status != SUCCESS) {
        PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Error closing '{}': {}, {}", "error == 0",
                           currentChunk_->path(), status, errorCodeToMessage(status));
      }
    }
    newOffset = currentChunk_->offset() + currentChunk_->size();
  }
  newChunk.setOffset(newOffset);
  filesOpenCount_++;
  chunks_->push_back(std::move(newChunk));
  // push_back may have moved the chunks to new memory, so the old pointer must not be used after
  // it.
  currentChunk_ = &chunks_->back();
  lastError_ = SUCCESS;
  return SUCCESS;
}

template <class FileChunk>
int DiskFileT<FileChunk>::addChunk() {
  if (chunks_->empty()) {
    return DISKFILE_NOT_OPEN;
  }
  const std::string& first = chunks_->front().path();
  std::string path;
  // Derives the next name from the first chunk's. With one chunk present, "data_1" leads to
  // "data_2", while plain "data" leads to "data_1"; with two, they lead to "data_3" and "data_2".
  if (first.size() >= 2 && first.compare(first.size() - 2, 2, "_1") == 0) {
    path = first.substr(0, first.size() - 1) + std::to_string(chunks_->size() + 1);
  } else {
    path = first + "_" + std::to_string(chunks_->size());
  }
  return addChunk(path);
}

// Appends at the stream position of the current chunk and does not move on to another chunk;
// starting a new one is up to the caller through addChunk(). After a short write, lastRWSize_
// tells how many bytes were accepted.
template <class FileChunk>
int DiskFileT<FileChunk>::write(const void* buffer, size_t length) {
  lastRWSize_ = 0;
  if (currentChunk_ == nullptr) {
    return DISKFILE_NOT_OPEN;
  }
  if (readOnly_) {
    return DISKFILE_READ_ONLY;
  }
  lastError_ = SUCCESS;
  if (length == 0) {
    return SUCCESS;
  }
  std::FILE* file = currentChunk_->file();
  lastRWSize_ = std::fwrite(buffer, 1, length, file);
  if (lastRWSize_ != length) {
    lastError_ = std::ferror(file) ? errnoStatus() : DISKFILE_PARTIAL_WRITE;
  }
  return lastError_;
}

// Replaces bytes across chunk borders without changing where the borders lie. With 10 bytes left
// in a chunk and 30 to write, 10 go there and 20 to the start of the next. The last chunk has no
// such limit, so it can grow.
template <class FileChunk>
int DiskFileT<FileChunk>::overwrite(const void* buffer, size_t length) {
  lastRWSize_ = 0;
  if (currentChunk_ == nullptr) {
    return DISKFILE_NOT_OPEN;
  }
  if (readOnly_) {
    lastError_ = DISKFILE_READ_ONLY;
    return lastError_;
  }
  lastError_ = SUCCESS;
  if (length == 0) {
    return SUCCESS;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  while (true) {
    size_t toWrite = length - lastRWSize_;
    if (!isLastChunk()) {
      const int64_t position = os::fileTell(currentChunk_->file());
      if (position < 0) {
        lastError_ = errnoStatus();
        break;
      }
      // Clamped at 0 because a position past the chunk's size would give a negative number, which
      // would turn into a huge size_t.
      const int64_t room = std::max<int64_t>(0, currentChunk_->size() - position);
      toWrite = std::min<size_t>(toWrite, static_cast<size_t>(room));
    }
    if (toWrite > 0) {
      const size_t written = std::fwrite(bytes + lastRWSize_, 1, toWrite, currentChunk_->file());
      lastRWSize_ += written;
      if (written != toWrite) {
        lastError_ = std::ferror(currentChunk_->file()) ? errnoStatus() : DISKFILE_PARTIAL_WRITE;
        break;
      }
    }
    if (lastRWSize_ >= length || isLastChunk()) {
      break;
    }
    // Chunks are adjacent in the vector, so the next one is a pointer step away; the isLastChunk()
    // test above keeps this within bounds.
    if (openChunk(currentChunk_ + 1) != SUCCESS) {
      break;
    }
  }
  return lastError_;
}

// Fills the buffer across chunk borders: asking for 100 bytes with 30 left in the chunk reads 30,
// opens the next chunk and asks for the missing 70. Running out in the last chunk gives
// DISKFILE_NOT_ENOUGH_DATA, with the bytes obtained so far in the buffer and counted in
// lastRWSize_.
template <class FileChunk>
int DiskFileT<FileChunk>::read(void* buffer, size_t length) {
  lastRWSize_ = 0;
  lastError_ = SUCCESS;
  if (length == 0) {
    return SUCCESS;
  }
  if (currentChunk_ == nullptr) {
    lastError_ = DISKFILE_NOT_OPEN;
    return lastError_;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  while (true) {
    std::FILE* file = currentChunk_->file();
    const size_t missing = length - lastRWSize_;
    const size_t got = std::fread(bytes + lastRWSize_, 1, missing, file);
    lastRWSize_ += got;
    if (got == missing) {
      lastError_ = SUCCESS;
      return SUCCESS;
    }
    lastError_ = std::ferror(file) ? errnoStatus() : DISKFILE_NOT_ENOUGH_DATA;
    // Only a plain end of file in a chunk that is not the last leads on to the next chunk; a read
    // error ends the call here.
    if (!std::feof(file) || isLastChunk()) {
      if (lastError_ == SUCCESS) {
        lastError_ = DISKFILE_NOT_ENOUGH_DATA;
      }
      return lastError_;
    }
    if (openChunk(currentChunk_ + 1) != SUCCESS) {
      return lastError_;
    }
    if (os::fileSeek(currentChunk_->file(), 0, 0) != 0) {
      lastError_ = errnoStatus();
      return lastError_;
    }
    // Clears the shortage noted for the previous chunk, since the read continues in the next one.
    lastError_ = SUCCESS;
  }
}

template <class FileChunk>
int DiskFileT<FileChunk>::setPos(int64_t position) {
  if (currentChunk_ == nullptr) {
    lastError_ = DISKFILE_NOT_OPEN;
    return lastError_;
  }
  // The last chunk accepts more than its own bytes: when reading, the position just past its end;
  // when writing, any position from its start on, so data can be added beyond the recorded size.
  auto belongs = [this, position](const FileChunk& chunk) {
    if (chunk.contains(position)) {
      return true;
    }
    if (&chunk == &chunks_->back()) {
      return readOnly_ ? position == chunk.offset() + chunk.size() : position >= chunk.offset();
    }
    return false;
  };
  if (!belongs(*currentChunk_)) {
    // The search runs forward only, so it restarts at the front for a position before the current
    // chunk. With chunks of 100 and 50 bytes, position 120 passes the first and lands in the
    // second, where the seek goes to 20.
    FileChunk* chunk = position < currentChunk_->offset() ? &chunks_->front() : currentChunk_;
    while (chunk != &chunks_->back() && position >= chunk->offset() + chunk->size()) {
      ++chunk;
    }
    // Ending on the current chunk means no other chunk can hold the position, and the current one
    // has already turned it down.
    if (chunk == currentChunk_ || position < 0) {
      lastError_ = DISKFILE_INVALID_OFFSET;
      return lastError_;
    }
    if (openChunk(chunk) != SUCCESS) {
      return lastError_;
    }
    if (!belongs(*currentChunk_)) {
      lastError_ = DISKFILE_INVALID_OFFSET;
      return lastError_;
    }
  }
  lastError_ = os::fileSeek(currentChunk_->file(), position - currentChunk_->offset(), 0) == 0 ? SUCCESS
                                                                                             : errnoStatus();
  return lastError_;
}

template <class FileChunk>
int DiskFileT<FileChunk>::skipForward(int64_t offset) {
  if (currentChunk_ == nullptr) {
    lastError_ = DISKFILE_NOT_OPEN;
    return lastError_;
  }
  const int64_t position = os::fileTell(currentChunk_->file());
  if (position < 0) {
    lastError_ = errnoStatus();
    return lastError_;
  }
  // Reaching the chunk's end is handed to setPos() as an absolute position. In a chunk at offset
  // 100 with 50 bytes, skipping 15 from position 40 gives 55, so setPos() gets 155. Shorter skips
  // are a relative seek in the open stream.
  if (position + offset >= currentChunk_->size()) {
    return setPos(currentChunk_->offset() + position + offset);
  }
  lastError_ = os::fileSeek(currentChunk_->file(), offset, 1) == 0 ? SUCCESS : errnoStatus();
  return lastError_;
}

template <class FileChunk>
int64_t DiskFileT<FileChunk>::getChunkPos() const {
  if (currentChunk_ == nullptr) {
    return -1;
  }
  const int64_t position = os::fileTell(currentChunk_->file());
  if (position < 0) {
    logFailure("currentChunk_->tell(pos)", errnoStatus());
  }
  return position;
}

template <class FileChunk>
int64_t DiskFileT<FileChunk>::getPos() const {
  if (currentChunk_ == nullptr) {
    return -1;
  }
  const int64_t position = os::fileTell(currentChunk_->file());
  if (position < 0) {
    logFailure("currentChunk_->tell(pos)", errnoStatus());
    return currentChunk_->offset() - 1;
  }
  return currentChunk_->offset() + position;
}

template <class FileChunk>
int DiskFileT<FileChunk>::getChunkRange(int64_t& outChunkOffset, int64_t& outChunkSize) const {
  if (currentChunk_ == nullptr) {
    return DISKFILE_NOT_OPEN;
  }
  const FileChunk* chunk = currentChunk_;
  // At the very end of a chunk the next byte to be read lies in the following one, so that chunk's
  // range is reported, although currentChunk_ has not moved yet.
  if (getChunkPos() == chunk->size() && !isLastChunk()) {
    ++chunk;
  }
  outChunkOffset = chunk->offset();
  outChunkSize = chunk->size();
  return SUCCESS;
}

template <class FileChunk>
bool DiskFileT<FileChunk>::isEof() const {
  // The stream's end flag is set by a read that runs into the end, so seeking to the last position
  // is not enough to make this true.
  return currentChunk_ != nullptr && isLastChunk() && std::feof(currentChunk_->file()) != 0;
}

template <class FileChunk>
std::vector<std::pair<std::string, int64_t>> DiskFileT<FileChunk>::getFileChunks() const {
  std::vector<std::pair<std::string, int64_t>> list;
  for (const FileChunk& chunk : *chunks_) {
    list.emplace_back(chunk.path(), chunk.size());
  }
  return list;
}

template <class FileChunk>
void DiskFileT<FileChunk>::forgetFurtherChunks(int64_t fileSize) {
  if (currentChunk_ == nullptr) {
    return;
  }
  // Removes chunks from the back that begin at or after fileSize, but stops at the current chunk.
  // Removing from the back leaves the other elements where they are, so currentChunk_ stays valid.
  while (!isLastChunk() && chunks_->back().offset() >= fileSize) {
    closeChunk(&chunks_->back());
    chunks_->pop_back();
  }
}

template <class FileChunk>
int DiskFileT<FileChunk>::reopenForUpdates() {
  if (currentChunk_ == nullptr) {
    return DISKFILE_NOT_OPEN;
  }
  // Open streams were opened for reading only, so they are all closed; with readOnly_ now false,
  // openChunk() later reopens them as "rb+". The current chunk is reopened at once and starts
  // again at its first byte, so callers must seek afterwards.
  for (FileChunk& chunk : *chunks_) {
    closeChunk(&chunk);
  }
  readOnly_ = false;
  FileChunk* chunk = currentChunk_;
  const int status = chunk->open(false);
  if (status != SUCCESS) {
    readOnly_ = true;
    lastError_ = status;
    return status;
  }
  filesOpenCount_++;
  return SUCCESS;
}

template <class FileChunk>
int DiskFileT<FileChunk>::truncate() {
  if (readOnly_) {
    lastError_ = DISKFILE_READ_ONLY;
    return lastError_;
  }
  if (currentChunk_ == nullptr) {
    lastError_ = DISKFILE_NOT_OPEN;
    return lastError_;
  }
  const int64_t position = os::fileTell(currentChunk_->file());
  if (position < 0) {
    lastError_ = errnoStatus();
    return lastError_;
  }
  if (os::fileSetSize(currentChunk_->file(), position) != 0) {
    lastError_ = errnoStatus();
    return lastError_;
  }
  currentChunk_->setSize(position);
  lastError_ = SUCCESS;
  // Later chunks move down to keep offsets contiguous. With sizes 100, 50 and 30, cutting the
  // second to 20 bytes moves the third from offset 150 to 120.
  for (size_t i = chunkIndex(currentChunk_) + 1; i < chunks_->size(); ++i) {
    (*chunks_)[i].setOffset((*chunks_)[i - 1].offset() + (*chunks_)[i - 1].size());
  }
  return SUCCESS;
}

template <class FileChunk>
bool DiskFileT<FileChunk>::getCurrentChunk(std::string& outChunkPath, size_t& outChunkIndex) const {
  if (currentChunk_ == nullptr) {
    return false;
  }
  outChunkPath = currentChunk_->path();
  outChunkIndex = chunkIndex(currentChunk_);
  return true;
}

// ---- single-frame files -----------------------------------------------------

template <class FileChunk>
int DiskFileT<FileChunk>::readZstdFile(const std::string& path, void* data, size_t dataSize) {
  DiskFileT<FileChunk> file;
  int status = file.open(path);
  if (status != SUCCESS) {
    logFailure("file.open(path)", status);
    return status;
  }
  size_t maxReadSize = static_cast<size_t>(file.getTotalSize());
  if (maxReadSize == 0) {
    // An empty file holds an empty buffer only.
    return dataSize == 0 ? SUCCESS : MISC_ERROR;
  }
  Decompressor decompressor;
  size_t frameSize = 0;
  status = decompressor.initFrame(file, frameSize, maxReadSize);
  if (status != SUCCESS) {
    logFailure("decompressor.initFrame(file, frameSize, maxReadSize)", status);
    return status;
  }
  if (frameSize != dataSize) {
    return MISC_ERROR;
  }
  status = decompressor.readFrame(file, data, frameSize, maxReadSize);
  if (status != SUCCESS) {
    logFailure("decompressor.readFrame(file, data, frameSize, maxReadSize)", status);
    return status;
  }
  // Bytes read ahead but not used by the frame also count as left over.
  const bool consumedAll = maxReadSize == 0 && decompressor.getDecodedSize() == decompressor.getReadSize();
  return consumedAll ? SUCCESS : MISC_ERROR;
}

// Writes data as one frame through a temporary file, so the destination changes only when the
// final close() succeeds. Zero bytes give an empty file without a frame, which readZstdFile()
// accepts for a dataSize of 0.
template <class FileChunk>
int DiskFileT<FileChunk>::writeZstdFile(const std::string& path, const void* data, size_t dataSize) {
  AtomicDiskFile file;
  int status = file.create(path);
  if (status != SUCCESS) {
    logFailure("file.create(path)", status);
    file.abort();
    return status;
  }
  if (dataSize > 0) {
    Compressor compressor;
    uint32_t frameSize = 0;
    status = compressor.startFrame(dataSize, CompressionPreset::ZstdMedium, frameSize);
    if (status != SUCCESS) {
      logFailure("compressor.startFrame(dataSize, CompressionPreset::ZstdMedium, frameSize)", status);
    }
    if (status == SUCCESS) {
      status = compressor.addFrameData(file, data, dataSize, frameSize, 0);
    }
    if (status == SUCCESS) {
      status = compressor.endFrame(file, frameSize, 0);
    }
    if (status != SUCCESS) {
      // The destination keeps its old content rather than a partial frame.
      file.abort();
      return status;
    }
  }
  return file.close();
}

// The member functions are defined in this source file, so the chunk type used by other sources
// has to be instantiated here.
template class DiskFileT<DiskFileChunk>;

// ---- AtomicDiskFile -----------------------------------------------------------

AtomicDiskFile::~AtomicDiskFile() { AtomicDiskFile::close(); }

int AtomicDiskFile::create(const std::string& newFilePath, const std::map<std::string, std::string>& options) {
  // A temporary still open from an earlier create is finished under its own name.
  AtomicDiskFile::close();
  finalName_ = newFilePath;
  failed_ = false;
  // Only the temporary is opened here; the destination is left untouched until close() renames
  // over it.
  const std::string temporaryPath = os::getUniquePath(newFilePath, 10);
  DiskFile::close();
  readOnly_ = false;
  options_ = options;
  return noteFailure(DiskFile::addChunk(temporaryPath));
}

int AtomicDiskFile::write(const void* buffer, size_t length) { return noteFailure(DiskFile::write(buffer, length)); }

int AtomicDiskFile::overwrite(const void* buffer, size_t length) {
  return noteFailure(DiskFile::overwrite(buffer, length));
}

int AtomicDiskFile::addChunk() { return noteFailure(DiskFile::addChunk()); }

int AtomicDiskFile::truncate() { return noteFailure(DiskFile::truncate()); }

void AtomicDiskFile::abort() {
  // Set before closing, so that close() takes the failure path, deletes the temporary and returns
  // an error even if the streams close cleanly.
  failed_ = true;
  close();
}

int AtomicDiskFile::close() {
  // Nothing to rename: no chunk was created, an earlier close() already used up the final name, or
  // the file was written under its final name directly.
  if (chunks_->empty() || finalName_.empty() || chunks_->front().path() == finalName_) {
    return DiskFile::close();
  }
  // Paths are copied first because DiskFile::close() empties the chunk list.
  std::vector<std::string> temporaryPaths;
  for (const DiskFileChunk& chunk : *chunks_) {
    temporaryPaths.push_back(chunk.path());
  }
  const std::string finalName = finalName_;
  finalName_.clear();
  // The stream is closed before the rename, so that buffered data is written out and a late write
  // error still prevents the replacement.
  int status = DiskFile::close();
  if (status == SUCCESS && failed_) {
    status = MISC_ERROR;
  }
  if (status == SUCCESS && temporaryPaths.size() == 1) {
    int result = -1;
    // Tries the rename up to four times, giving up early once the temporary is no longer there to
    // be moved.
    for (int attempt = 0; attempt < 4 && result != 0; ++attempt) {
      if (attempt > 0 && !pindle::system_utils::os::isFile(temporaryPaths[0])) {
        break;
      }
      result = os::rename(temporaryPaths[0], finalName);
    }
    if (result == 0) {
      return SUCCESS;
    }
    status = errno != 0 ? errno : MISC_ERROR;
  } else if (status == SUCCESS) {
    // One rename can replace only one file, so output that was split into several chunks is
    // rejected and its temporaries are removed.
    status = MULTICHUNKS_NOT_SUPPORTED;
  }
  // Nothing replaces the destination: drop what was written.
  for (const std::string& path : temporaryPaths) {
    os::remove(path);
  }
  lastError_ = status;
  return status;
}

}  // namespace ktq
