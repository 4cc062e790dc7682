/*
 * Moves a request body from its source to a receiver in chunks of bytes. A provider gets a stream
 * in beginStream, pushes buffers into it and finishes with writeEOM or reportError, or just stops
 * once a write returns non-zero. Buffers are either shared with the stream or handed over to it.
 * The file provider works on an executor through a replaceable reader, and wraps the target in the
 * limiting stream so that a slow receiver slows the reading down.
 */
#pragma once
// Request bodies: immutable buffers, the stream a provider pushes them into,
// the buffer and file providers, and a stream decorator that holds a producer
// back while too many of its bytes are still queued downstream.
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <veloxa/io/IOBuf.h>

#include <veloxa/Executor.h>

#include "Sarvo/SarvoError.h"
#include "Sarvo/SarvoRequest.h"

namespace orsolo::sarvo {

// A view of bytes whose storage belongs to the subclass, which sets data and size in its
// constructor. The bytes stay valid as long as the buffer object lives. data can be null when size
// is 0.
class SarvoBuffer {
 public:
  // Virtual because the factories return subclasses through pointers to this base.
  virtual ~SarvoBuffer() = default;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;

  static std::unique_ptr<const SarvoBuffer> fromVector(std::vector<std::uint8_t>&& v, std::uint64_t size);
  static std::unique_ptr<const SarvoBuffer> fromString(std::string&& s);
  static std::unique_ptr<const SarvoBuffer> fromString(const std::string& s);
  static std::unique_ptr<const SarvoBuffer> copyFromBuffer(const void* p, std::uint64_t len);
};

// data points into v_, so objects are created in place and passed by pointer; a copy's data would
// still point at the source's bytes.
class VectorSarvoBuffer : public SarvoBuffer {
 public:
  VectorSarvoBuffer(std::vector<std::uint8_t>&& v, std::uint64_t n);
 private:
  std::vector<std::uint8_t> v_;
};

class StringSarvoBuffer : public SarvoBuffer {
 public:
  // Taken by value so that one constructor serves both fromString overloads: the rvalue one moves
  // the text in, the const one copies it.
  explicit StringSarvoBuffer(std::string s);
 private:
  std::string s_;
};

// Has no storage member: the copied array hangs on the inherited data pointer, and the destructor
// frees it from there.
class BufferSarvoBuffer : public SarvoBuffer {
 public:
  BufferSarvoBuffer(const void* p, std::uint64_t len);
  ~BufferSarvoBuffer() override;
};

class SarvoBodyStream {
 public:
  virtual ~SarvoBodyStream() = default;
  // 0: accepted; anything else: the stream has finished, stop producing.
  virtual std::int32_t writeBytes(const std::shared_ptr<const SarvoBuffer>& buffer) = 0;
  // Gives the stream sole ownership, so the producer cannot touch the buffer afterwards;
  // writeBytes lets both sides keep a reference.
  virtual std::int32_t transferBytes(std::unique_ptr<const SarvoBuffer> buffer) = 0;
  virtual void writeEOM() = 0;
  virtual void reportError(const SarvoError& error) = 0;
  virtual void reportBodyLength(std::uint64_t length) = 0;
};

class SarvoBodyProvider {
 public:
  class Info : public SarvoLayeredInformation {};

  // Created in the base constructor so that a subclass constructor can already add entries to it,
  // as the file provider does.
  SarvoBodyProvider() : info(std::make_shared<Info>()) {}
  virtual ~SarvoBodyProvider() = default;
  virtual void beginStream(const std::shared_ptr<SarvoBodyStream>& stream) = 0;
  virtual std::string getName() const = 0;
  virtual std::shared_ptr<Info> layeredInformation() const { return info; }

  static std::unique_ptr<SarvoBodyProvider> fromString(std::string&& s);

 protected:
  std::shared_ptr<Info> info;
};

class SarvoBufferBodyProvider : public SarvoBodyProvider {
 public:
  explicit SarvoBufferBodyProvider(const std::shared_ptr<const SarvoBuffer>& buffer) : buffer_(buffer) {}
  // Passes on a shared reference and keeps its own, so the same body can be streamed again.
  void beginStream(const std::shared_ptr<SarvoBodyStream>& stream) override;
  std::string getName() const override { return "Buffer"; }

 private:
  std::shared_ptr<const SarvoBuffer> buffer_;
};

// A multipart form body. The transport builds the form from the parts itself
// (it does not read the parts through a body stream); a body stream handed to
// beginStream only gets the end mark.
class SarvoMultipartBodyProvider : public SarvoBodyProvider {
 public:
  struct Part {
    std::string name;
    // Text and byte vectors are copied by the transport; a buffer chain is
    // copied when it is a single buffer and read in place otherwise.
    std::variant<std::string, std::vector<std::uint8_t>, std::shared_ptr<const veloxa::IOBuf>> data;
    std::optional<std::string> fileName;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit SarvoMultipartBodyProvider(std::vector<Part> parts) : parts_(std::move(parts)) {}
  void beginStream(const std::shared_ptr<SarvoBodyStream>& stream) override { stream->writeEOM(); }
  std::string getName() const override { return "Multipart"; }
  // The reference is valid only while the provider lives.
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

struct SarvoFileBodyProviderInfo {
  static constexpr const char* kKey = "orsolo::sarvo::SarvoFileBodyProviderInfo";
  std::string path;
  std::uint64_t offset = 0;
};

namespace detail {
// Reads a byte range of a file in a fixed order: openReader, transferBytes, closeReader.
// transferBytes returns the stream's status, or 0 at the end of the range; a read error also gives
// 0 but sets failed.
class SarvoFileBodyProviderReader {
 public:
  SarvoFileBodyProviderReader(std::int64_t offset, std::uint64_t length) : offset(offset), length(length) {}
  virtual std::int32_t transferBytes(const std::shared_ptr<SarvoBodyStream>& stream, bool& failed) = 0;
  virtual ~SarvoFileBodyProviderReader() = default;
  virtual bool openReader(const std::string& path);
  virtual void closeReader();

 protected:
  std::int32_t transferRemainingBytes(std::uint64_t chunkSize, std::uint64_t skip,
                                      const std::shared_ptr<SarvoBodyStream>& stream, bool& failed);
  // Start of the range in bytes, signed so that it compares directly with tellg results.
  std::int64_t offset;
  // An upper bound: if the file ends sooner, the body is shorter.
  std::uint64_t length;
  // Null until openReader succeeds and again after closeReader, so transfers must happen in
  // between.
  std::unique_ptr<std::ifstream> file;
};
}  // namespace detail

class SarvoFileBodyProvider : public SarvoBodyProvider {
 public:
  // The default reader: seeks to offset and sends the whole range, skipping nothing.
  class ReaderImpl : public detail::SarvoFileBodyProviderReader {
   public:
    ReaderImpl(std::uint64_t chunkSize, std::int64_t offset, std::uint64_t length)
        : SarvoFileBodyProviderReader(offset, length), chunkSize_(chunkSize) {}
    std::int32_t transferBytes(const std::shared_ptr<SarvoBodyStream>& stream, bool& failed) override;

   private:
    std::uint64_t chunkSize_;
  };

  SarvoFileBodyProvider(const std::string& path, const std::shared_ptr<veloxa::Executor>& executor,
                        std::int64_t offset, std::uint64_t length, std::uint64_t chunkSize, std::uint64_t bufferLimit);
  // The reader brings its own range and chunk size. The offset given here just goes into the
  // layered information, so it should match the reader's.
  SarvoFileBodyProvider(const std::string& path, const std::shared_ptr<veloxa::Executor>& executor,
                        std::int64_t offset, std::uint64_t chunkSize, std::uint64_t bufferLimit,
                        std::shared_ptr<detail::SarvoFileBodyProviderReader> reader);

  void beginStream(const std::shared_ptr<SarvoBodyStream>& stream) override;
  std::string getName() const override { return "File"; }
  std::string getFilePath() const;

 private:
  std::shared_ptr<detail::SarvoFileBodyProviderReader> reader_;
  std::shared_ptr<veloxa::Executor> executor_;
  std::uint64_t chunkSize_;
  // Applies per beginStream call, since each one makes its own limiting stream with its own count.
  std::uint64_t bufferLimit_;
};

// Passes a buffer on first and then blocks the calling thread, so the count can rise above the
// limit by the size of the latest write. It must therefore be fed from a thread that may sleep,
// and buffers must be released on another one.
class SarvoLimitingBodyStream : public SarvoBodyStream {
 public:
  // Shared by the stream and its wrappers, so it lives until the last of them is gone. The mutex
  // guards outstanding; limit and onBlocked are set once, in the stream's constructor.
  struct BufferCounter {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t limit = 0;
    std::int64_t outstanding = 0;
    std::function<void()> onBlocked;
  };

  // Stands in for the inner buffer with the same data and size; its lifetime marks how long those
  // bytes count as queued.
  class WrappedSarvoBuffer : public SarvoBuffer {
   public:
    WrappedSarvoBuffer(std::shared_ptr<const SarvoBuffer> inner, std::shared_ptr<BufferCounter> counter);
    ~WrappedSarvoBuffer() override;

   private:
    std::shared_ptr<const SarvoBuffer> inner_;
    std::shared_ptr<BufferCounter> counter_;
  };

  // onBlocked may be empty, as it is for the file provider.
  SarvoLimitingBodyStream(std::shared_ptr<SarvoBodyStream> inner, std::int64_t limit,
                          std::function<void()> onBlocked);

  std::int32_t writeBytes(const std::shared_ptr<const SarvoBuffer>& buffer) override;
  std::int32_t transferBytes(std::unique_ptr<const SarvoBuffer> buffer) override;
  // The end mark, errors and the length carry no counted bytes, so they are forwarded without
  // waiting.
  void writeEOM() override { inner_->writeEOM(); }
  void reportError(const SarvoError& error) override { inner_->reportError(error); }
  void reportBodyLength(std::uint64_t length) override { inner_->reportBodyLength(length); }

  // A snapshot: the value may change as soon as the lock is released.
  std::int64_t outstanding() const;

 private:
  // ownBytes is the size of a buffer the caller still holds, or 0 if it holds none.
  void wait(std::int64_t ownBytes);

  std::shared_ptr<BufferCounter> counter_;
  std::shared_ptr<SarvoBodyStream> inner_;
};

}  // namespace orsolo::sarvo
