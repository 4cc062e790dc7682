/*
 * Carries body bytes from memory or a file to a stream. For a file, beginStream queues a task that
 * opens it, puts a limiting stream in front of the target and pushes chunks until the range ends
 * or the target returns non-zero. The limiter counts a buffer before passing it on and uncounts it
 * when its wrapper is destroyed, which wakes a waiting producer. A target that has returned
 * non-zero gets no end mark.
 */
#include "Sarvo/SarvoBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Zalfe/RequestContexts.h"

namespace orsolo::sarvo {

// n is the number of valid bytes and may be below the vector's length after a short read, but must
// not exceed it. The pointer is taken from v_ because v has been moved from.
VectorSarvoBuffer::VectorSarvoBuffer(std::vector<std::uint8_t>&& v, std::uint64_t n) : v_(std::move(v)) {
  data = v_.empty() ? nullptr : v_.data();
  size = n;
}

StringSarvoBuffer::StringSarvoBuffer(std::string s) : s_(std::move(s)) {
  // Must point into the member: a short string can keep its characters inside the string object
  // itself, so a pointer taken before the move could dangle.
  data = s_.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(s_.data());
  size = s_.size();
}

BufferSarvoBuffer::BufferSarvoBuffer(const void* p, std::uint64_t len) {
  auto* copy = new std::uint8_t[len];
  // With len 0 nothing is read, so p may then be null; the zero-length array still needs its
  // delete[].
  if (len) std::memcpy(copy, p, len);
  data = copy;
  size = len;
}

BufferSarvoBuffer::~BufferSarvoBuffer() { delete[] data; }

std::unique_ptr<const SarvoBuffer> SarvoBuffer::fromVector(std::vector<std::uint8_t>&& v, std::uint64_t n) {
  return std::make_unique<VectorSarvoBuffer>(std::move(v), n);
}
std::unique_ptr<const SarvoBuffer> SarvoBuffer::fromString(std::string&& s) {
  return std::make_unique<StringSarvoBuffer>(std::move(s));
}
std::unique_ptr<const SarvoBuffer> SarvoBuffer::fromString(const std::string& s) {
  return std::make_unique<StringSarvoBuffer>(s);
}
std::unique_ptr<const SarvoBuffer> SarvoBuffer::copyFromBuffer(const void* p, std::uint64_t len) {
  return std::make_unique<BufferSarvoBuffer>(p, len);
}

std::unique_ptr<SarvoBodyProvider> SarvoBodyProvider::fromString(std::string&& s) {
  return std::make_unique<SarvoBufferBodyProvider>(std::shared_ptr<const SarvoBuffer>(SarvoBuffer::fromString(std::move(s))));
}

void SarvoBufferBodyProvider::beginStream(const std::shared_ptr<SarvoBodyStream>& stream) {
  // A null buffer means an empty body, so just the end mark is sent.
  if (buffer_ && stream->writeBytes(buffer_) != 0) return;
  stream->writeEOM();
}

namespace detail {

bool SarvoFileBodyProviderReader::openReader(const std::string& path) {
  auto f = std::make_unique<std::ifstream>(path, std::ios::binary | std::ios::in);
  if (!f->is_open()) return false;
  // The member is replaced after a successful open, so a failed one leaves it as it was.
  file = std::move(f);
  return true;
}

void SarvoFileBodyProviderReader::closeReader() {
  // A second call finds no file and does nothing.
  if (file) {
    file->close();
    file.reset();
  }
}

// Sends from the file's current position, leaving out the last skip bytes of the range. With
// offset and position 100, length 50, skip 0, a 120-byte file and chunkSize 8, span is 20 and stop
// is 120, giving chunks of 8, 8 and 4 before n reaches 0.
std::int32_t SarvoFileBodyProviderReader::transferRemainingBytes(std::uint64_t chunkSize, std::uint64_t skip,
                                                                 const std::shared_ptr<SarvoBodyStream>& stream,
                                                                 bool& failed) {
  auto readError = [&] {
    stream->reportError(SarvoError(SarvoErrorCode::InvalidRequest, "SarvoBodyProviderErrorDomain", 2001,
                                   "Can't read file"));
    failed = true;
    // A read error also returns 0, so callers must look at failed before they trust the status.
    return 0;
  };
  std::int64_t start = file->tellg();
  file->seekg(0, std::ios::end);
  std::int64_t fileEnd = file->tellg();
  // A start position past the end of the file is a read error, not a huge
  // unsigned span.
  if (start < 0 || fileEnd < 0 || offset > fileEnd || start > fileEnd) return readError();
  std::uint64_t span = std::min<std::uint64_t>(length, std::uint64_t(fileEnd - start));
  // Measured from offset rather than start, so a reader that begins further in still reports the
  // whole range.
  stream->reportBodyLength(std::min<std::uint64_t>(length, std::uint64_t(fileEnd - offset)));
  file->seekg(start);
  std::int64_t stop = start + std::int64_t(span) - std::int64_t(skip);
  while (true) {
    // Must come before tellg: a short read sets the fail bit too, tellg then returns -1, and stop
    // - pos would look like bytes still to read.
    if (file->eof()) return 0;
    std::int64_t pos = file->tellg();
    std::int64_t n = std::min<std::int64_t>(stop - pos, std::int64_t(chunkSize));
    // Covers the end of the range, and also a skip larger than span, where stop lies before start.
    if (n < 1) return 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    file->read(reinterpret_cast<char*>(bytes.data()), n);
    if (file->bad()) return readError();
    auto got = static_cast<std::uint64_t>(file->gcount());
    if (got == 0) return 0;
    // The vector keeps its full length n, so got is passed as the real size. Ownership moves to
    // the stream, which is why each round allocates a new vector.
    auto status = stream->transferBytes(SarvoBuffer::fromVector(std::move(bytes), got));
    if (status != 0) return status;
  }
}

}  // namespace detail

std::int32_t SarvoFileBodyProvider::ReaderImpl::transferBytes(const std::shared_ptr<SarvoBodyStream>& stream,
                                                              bool& failed) {
  // Sets the position that transferRemainingBytes picks up with tellg. If the seek fails, as with
  // a negative offset, tellg returns -1 there and a read error is reported.
  file->seekg(offset, std::ios::beg);
  return transferRemainingBytes(chunkSize_, 0, stream, failed);
}

SarvoFileBodyProvider::SarvoFileBodyProvider(const std::string& path, const std::shared_ptr<veloxa::Executor>& executor,
                                             std::int64_t offset, std::uint64_t length, std::uint64_t chunkSize,
                                             std::uint64_t bufferLimit)
    : SarvoFileBodyProvider(path, executor, offset, chunkSize, bufferLimit,
                            std::make_shared<ReaderImpl>(chunkSize, offset, length)) {}

SarvoFileBodyProvider::SarvoFileBodyProvider(const std::string& path, const std::shared_ptr<veloxa::Executor>& executor,
                                             std::int64_t offset, std::uint64_t chunkSize, std::uint64_t bufferLimit,
                                             std::shared_ptr<detail::SarvoFileBodyProviderReader> reader)
    : reader_(std::move(reader)), executor_(executor), chunkSize_(chunkSize), bufferLimit_(bufferLimit) {
  // The provider has no path member; getFilePath reads it back from this entry.
  info->addLayeredInfo(SarvoFileBodyProviderInfo{path, std::uint64_t(offset)});
}

std::string SarvoFileBodyProvider::getFilePath() const {
  auto i = info->getLayeredInfo<SarvoFileBodyProviderInfo>();
  return i ? i->path : std::string();
}

void SarvoFileBodyProvider::beginStream(const std::shared_ptr<SarvoBodyStream>& stream) {
  std::string path = getFilePath();
  auto typeId = Zalfe::RequestContextTypeResolver::resolveName("sarvo_native");
  auto context = Zalfe::RequestContexts::capturePoint("SarvoFileBodyProvider_read", typeId);
  // The task captures copies and shared pointers but not this, so the provider may be destroyed
  // before the task runs.
  executor_->add([path, bufferLimit = bufferLimit_, reader = reader_, stream, typeId, context]() {
    Zalfe::Scope scope(context, typeId, true);
    if (!reader->openReader(path)) {
      stream->reportError(SarvoError(SarvoErrorCode::InvalidRequest, "SarvoBodyProviderErrorDomain", 2000,
                                     "Can't open file for reading"));
      return;
    }
    auto limited = std::make_shared<SarvoLimitingBodyStream>(stream, std::int64_t(bufferLimit), nullptr);
    bool failed = false;
    auto status = reader->transferBytes(limited, failed);
    // The error has already been reported to the stream, so no end mark may follow it.
    if (failed) return;
    reader->closeReader();
    if (status == 0) limited->writeEOM();
  });
}

// Does not touch the count: the writer adds the size after building the wrapper, and the
// destructor subtracts it.
SarvoLimitingBodyStream::WrappedSarvoBuffer::WrappedSarvoBuffer(std::shared_ptr<const SarvoBuffer> inner,
                                                                std::shared_ptr<BufferCounter> counter)
    : inner_(std::move(inner)), counter_(std::move(counter)) {
  data = inner_->data;
  size = inner_->size;
}

// Runs on whichever thread drops the last reference, possibly after the limiting stream is gone;
// the shared counter_ keeps the mutex alive. The lock is released at the end of this body, before
// the members are destroyed.
SarvoLimitingBodyStream::WrappedSarvoBuffer::~WrappedSarvoBuffer() {
  std::lock_guard<std::mutex> lock(counter_->mutex);
  counter_->outstanding -= std::int64_t(size);
  // Every waiter re-checks: one below the limit resumes, and a writer whose
  // own oversized buffer is now the only one alive resumes as well.
  counter_->cv.notify_all();
}

SarvoLimitingBodyStream::SarvoLimitingBodyStream(std::shared_ptr<SarvoBodyStream> inner, std::int64_t limit,
                                                 std::function<void()> onBlocked)
    : counter_(std::make_shared<BufferCounter>()), inner_(std::move(inner)) {
  counter_->limit = limit;
  counter_->onBlocked = std::move(onBlocked);
}

std::int64_t SarvoLimitingBodyStream::outstanding() const {
  std::lock_guard<std::mutex> lock(counter_->mutex);
  return counter_->outstanding;
}

std::int32_t SarvoLimitingBodyStream::writeBytes(const std::shared_ptr<const SarvoBuffer>& buffer) {
  std::shared_ptr<const SarvoBuffer> wrapped;
  std::int64_t own = 0;
  if (buffer) {
    wrapped = std::make_shared<WrappedSarvoBuffer>(buffer, counter_);
    own = std::int64_t(buffer->size);
    std::lock_guard<std::mutex> lock(counter_->mutex);
    // Counted before the buffer is passed on, since the inner stream may let go of it at once or
    // on another thread, and the subtraction must come second.
    counter_->outstanding += own;
  }
  auto status = inner_->writeBytes(wrapped);
  // wrapped is held until the wait ends, so this buffer stays in the count and wait must be told
  // its size.
  wait(own);
  wrapped.reset();
  return status;
}

std::int32_t SarvoLimitingBodyStream::transferBytes(std::unique_ptr<const SarvoBuffer> buffer) {
  std::unique_ptr<const SarvoBuffer> wrapped;
  if (buffer) {
    // Read now, because the next statement moves the buffer away.
    auto size = std::int64_t(buffer->size);
    wrapped = std::make_unique<WrappedSarvoBuffer>(std::shared_ptr<const SarvoBuffer>(std::move(buffer)), counter_);
    std::lock_guard<std::mutex> lock(counter_->mutex);
    counter_->outstanding += size;
  }
  auto status = inner_->transferBytes(std::move(wrapped));
  // No reference is kept here, so there are no own bytes to allow for. With limit 100, a 150-byte
  // buffer blocks until the receiver releases it, while writeBytes would return with that buffer
  // alone alive.
  wait(0);
  return status;
}

// Blocks the producer while too much is queued. With limit 100, ownBytes 150 and 250 outstanding
// it sleeps; when the other 100 bytes are released, 150 is left and it returns although that is
// above the limit.
void SarvoLimitingBodyStream::wait(std::int64_t ownBytes) {
  std::unique_lock<std::mutex> lock(counter_->mutex);
  bool first = true;
  // The writer's own reference keeps its buffer counted; once only that buffer
  // is alive there is nothing left to wait for, whatever its size.
  while (counter_->outstanding > counter_->limit && !(ownBytes > 0 && counter_->outstanding <= ownBytes)) {
    // Called at most once per wait and with the mutex held, so the callback must not call
    // outstanding() or drop the last reference to a counted buffer, which would lock the same
    // mutex again.
    if (first && counter_->onBlocked) counter_->onBlocked();
    first = false;
    // Releases the mutex while asleep, which lets the wrapper destructors lower the count.
    counter_->cv.wait(lock);
  }
}

}  // namespace orsolo::sarvo
