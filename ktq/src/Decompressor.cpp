/*
 * Turns LZ4 or Zstd frames into decoded bytes, drawing compressed input from one buffer. In
 * buffer_, bytes before decodedSize_ are consumed and those from there up to readSize_ are
 * pending. A caller can fill space from allocateCompressedDataBuffer and then call decompress,
 * which picks the decoder by compressionType_. Or it can call initFrame to learn a Zstd frame's
 * decoded size and then readFrame to decode that frame into one destination; both fetch through
 * readInput, which charges a byte budget held by the caller. reset drops pending input before the
 * next use.
 */
#include "ktq/Decompressor.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "ktq/helpers/Throttler.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQDecompressor");

namespace ktq {

namespace {

constexpr size_t kMinBufferSize = 4096;
constexpr size_t kMaxReadSize = 2 * 1024 * 1024;
// Well above the longest header a Zstd frame can have, so one peek is enough to find the content
// size.
constexpr size_t kFrameHeaderPeek = 256;

// Error values of their own for frames whose header gives no usable content
// size: outside the range of any decoder result.
constexpr int64_t kBadContentSizeValue = -1001;
constexpr int64_t kUnknownFrameSizeValue = -1002;

// One instance shared by all decompressors, built on first use.
utils::Throttler& throttler() {
  static utils::Throttler instance(20, 10);
  return instance;
}

// Uses `this` as part of the throttling key, so it works only inside member functions. The
// throttler is asked before the level test, so a message counts as reported even when its level is
// disabled.
#define THROTTLED_LOG(level, ...)                                                        \
  do {                                                                                   \
    if (throttler().report(__LINE__, this) && kChannel.enabled(level)) {                 \
      ::pindle::logging::detail::logMessage(kChannel, level, __VA_ARGS__);               \
    }                                                                                    \
  } while (0)

}  // namespace

class Decompressor::Lz4Decompressor {
 public:
  Lz4Decompressor() { LZ4F_createDecompressionContext(&context_, LZ4F_VERSION); }
  ~Lz4Decompressor() { LZ4F_freeDecompressionContext(context_); }
  LZ4F_dctx* context_ = nullptr;
  LZ4F_decompressOptions_t options_{};
};

class Decompressor::ZstdDecompressor {
 public:
  ZstdDecompressor() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecompressor() { ZSTD_freeDStream(stream_); }
  ZSTD_DStream* getContext() const { return stream_; }

 private:
  ZSTD_DStream* stream_;
};

Decompressor::Decompressor()
    : lz4Context_(std::make_unique<Lz4Decompressor>()), zstdContext_(std::make_unique<ZstdDecompressor>()) {}

// Defaulted here, where the two nested context classes are complete, because unique_ptr needs the
// full type to delete them.
Decompressor::~Decompressor() = default;

// lastResult_ holds the decoder's hint for its next input. A hint of 100 gives 4096, one of 5 MiB
// gives 2 MiB, and the 0 left by reset or a finished frame gives 4096.
size_t Decompressor::getRecommendedInputBufferSize() const {
  return std::clamp(lastResult_, kMinBufferSize, kMaxReadSize);
}

// Returns room for size more bytes and counts them in readSize_ at once, so the caller must fill
// them all or take the shortfall back, as readInput does. Pending bytes are kept and directly
// precede the returned space. The pointer, like earlier ones, is good only until a later call
// moves or reallocates the buffer.
uint8_t* Decompressor::allocateCompressedDataBuffer(size_t size) {
  PINDLE_CHECK(decodedSize_ <= readSize_, "decodedSize_ <= readSize_\n  decodedSize_: {}\n  readSize_: {}",
               decodedSize_, readSize_);
  // Nothing is pending, so old contents may be overwritten from the start without a copy.
  if (decodedSize_ == readSize_) {
    if (buffer_.size() < size) {
      const size_t newSize = std::max(size, kMinBufferSize);
      buffer_.reserve(std::max(2 * buffer_.capacity(), newSize));
      buffer_.resize(newSize);
    }
    readSize_ = size;
    decodedSize_ = 0;
    return buffer_.data();
  }
  if (readSize_ + size <= buffer_.size()) {
    uint8_t* start = buffer_.data() + readSize_;
    readSize_ += size;
    return start;
  }
  // The tail is too short, so pending bytes move to the front. With a 4096-byte buffer, readSize_
  // 4000, decodedSize_ 3900 and size 256, the 100 pending bytes move, readSize_ becomes 356 and
  // the result points at offset 100.
  const size_t remaining = readSize_ - decodedSize_;
  const size_t needed = remaining + size;
  if (buffer_.size() < needed) {
    std::vector<uint8_t> bigger(needed, 0);
    std::memcpy(bigger.data(), buffer_.data() + decodedSize_, remaining);
    buffer_.swap(bigger);
  } else {
    // Source and target can overlap within the same buffer, hence memmove and not memcpy.
    std::memmove(buffer_.data(), buffer_.data() + decodedSize_, remaining);
  }
  readSize_ = needed;
  decodedSize_ = 0;
  return buffer_.data() + remaining;
}

int Decompressor::decompress(void* dest, uint32_t destSize, uint32_t& outDecodedSize) {
  if (compressionType_ == CompressionType::Zstd) {
    // The input spans the whole buffer with decodedSize_ as its position, so input.pos can be
    // stored back directly as the new decodedSize_.
    ZSTD_inBuffer input{buffer_.data(), readSize_, decodedSize_};
    ZSTD_outBuffer output{dest, destSize, 0};
    lastResult_ = ZSTD_decompressStream(zstdContext_->getContext(), &output, &input);
    outDecodedSize = static_cast<uint32_t>(output.pos);
    decodedSize_ = input.pos;
    if (ZSTD_isError(lastResult_)) {
      THROTTLED_LOG(pindle::logging::kWarning, "Decompression error {}", ZSTD_getErrorName(lastResult_));
      return domainErrorCode(ErrorDomain::ZstdDecompression, static_cast<int64_t>(lastResult_),
                             ZSTD_getErrorName(lastResult_));
    }
    return SUCCESS;
  }
  if (compressionType_ == CompressionType::Lz4) {
    // LZ4F takes both sizes as in-out values: room available going in, bytes consumed and produced
    // coming out.
    size_t sourceSize = readSize_ - decodedSize_;
    size_t destinationSize = destSize;
    lastResult_ = LZ4F_decompress(lz4Context_->context_, dest, &destinationSize, buffer_.data() + decodedSize_,
                                  &sourceSize, &lz4Context_->options_);
    if (LZ4F_isError(lastResult_)) {
      THROTTLED_LOG(pindle::logging::kWarning, "Decompression error {}", LZ4F_getErrorName(lastResult_));
      return domainErrorCode(ErrorDomain::Lz4Decompression, static_cast<int64_t>(lastResult_),
                             LZ4F_getErrorName(lastResult_));
    }
    decodedSize_ += sourceSize;
    outDecodedSize = static_cast<uint32_t>(destinationSize);
    return SUCCESS;
  }
  return SUCCESS;
}

// A Zstd stream is restarted in every case. An LZ4 context is reset only when the last result was
// not 0, since after 0 the frame is complete and the context is ready for another.
void Decompressor::reset() {
  if (compressionType_ == CompressionType::Zstd) {
    ZSTD_initDStream(zstdContext_->getContext());
  } else if (compressionType_ == CompressionType::Lz4 && lastResult_ != 0) {
    LZ4F_resetDecompressionContext(lz4Context_->context_);
  }
  compressionType_ = CompressionType::None;
  readSize_ = 0;
  decodedSize_ = 0;
  lastResult_ = 0;
}

// The caller passes its own line so that throttling tells the call sites apart. The budget shrinks
// only on success; callers must keep size within it, or the subtraction would wrap.
int Decompressor::readInput(FileHandler& file, size_t size, size_t& inOutMaxReadSize, int line) {
  uint8_t* destination = allocateCompressedDataBuffer(size);
  const int status = file.read(destination, size);
  if (status != SUCCESS) {
    // The bytes asked for did not all arrive: only those read count as input.
    readSize_ -= size - std::min(size, file.getLastRWSize());
    if (throttler().report(line, this)) {
      PINDLE_LOG_WARNING(kChannel, "file.read() failed: {}, {}", status, errorCodeToMessage(status));
    }
    return status;
  }
  inOutMaxReadSize -= size;
  return SUCCESS;
}

int Decompressor::initFrame(FileHandler& file, size_t& outFrameSize, size_t& inOutMaxReadSize) {
  const size_t available = readSize_ - decodedSize_;
  if (available < kFrameHeaderPeek) {
    // With 100 bytes pending this asks for 156 more, or fewer if the budget is smaller. With no
    // budget left, the header is parsed from what is already buffered.
    const size_t n = std::min({inOutMaxReadSize, kFrameHeaderPeek - available, kMaxReadSize});
    if (n > 0) {
      const int status = readInput(file, n, inOutMaxReadSize, __LINE__);
      if (status != SUCCESS) {
        return status;
      }
    }
  }
  // Only peeks: decodedSize_ stays put, so readFrame then decodes the frame from its first byte.
  const unsigned long long size = ZSTD_getFrameContentSize(buffer_.data() + decodedSize_, readSize_ - decodedSize_);
  if (size == ZSTD_CONTENTSIZE_ERROR) {
    return domainErrorCode(ErrorDomain::ZstdDecompression, kBadContentSizeValue, "Bad content size");
  }
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return domainErrorCode(ErrorDomain::ZstdDecompression, kUnknownFrameSizeValue, "Unknown frame size");
  }
  outFrameSize = static_cast<size_t>(size);
  return SUCCESS;
}

int Decompressor::readFrame(FileHandler& file, void* dest, size_t destSize, size_t& inOutMaxReadSize) {
  ZSTD_DStream* stream = zstdContext_->getContext();
  // Restarting discards any half-decoded frame. The result is the suggested size of the first
  // input, not a status, unless it is an error.
  size_t hint = ZSTD_initDStream(stream);
  if (ZSTD_isError(hint)) {
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "ZSTD_initDStream(zstdContext_->getContext())",
                     static_cast<uint64_t>(hint), ZSTD_getErrorName(hint));
    return domainErrorCode(ErrorDomain::ZstdDecompression, static_cast<int64_t>(hint), ZSTD_getErrorName(hint));
  }
  if (hint > readSize_ - decodedSize_) {
    const size_t n = std::min({inOutMaxReadSize, hint - (readSize_ - decodedSize_), kMaxReadSize});
    if (n > 0) {
      const int status = readInput(file, n, inOutMaxReadSize, __LINE__);
      if (status != SUCCESS) {
        return status;
      }
    }
  }
  ZSTD_outBuffer output{dest, destSize, 0};
  do {
    // New input is fetched only once the buffer is drained. The decoder stops at the end of its
    // frame with a hint of 0, so bytes buffered beyond it stay pending for the next frame.
    if (decodedSize_ == readSize_ && hint != 0) {
      if (inOutMaxReadSize == 0) {
        THROTTLED_LOG(pindle::logging::kWarning, "Decompression error: {} more input bytes needed", hint);
        return NOT_ENOUGH_DATA;
      }
      const size_t n = std::min({inOutMaxReadSize, hint, kMaxReadSize});
      const int status = readInput(file, n, inOutMaxReadSize, __LINE__);
      if (status != SUCCESS) {
        return status;
      }
    }
    const size_t outputBefore = output.pos;
    ZSTD_inBuffer input{buffer_.data(), readSize_, decodedSize_};
    const size_t consumedBefore = decodedSize_;
    hint = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(hint)) {
      PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}",
                       "ZSTD_decompressStream(zstdContext_->getContext(), &output, &input)",
                       static_cast<uint64_t>(hint), ZSTD_getErrorName(hint));
      return domainErrorCode(ErrorDomain::ZstdDecompression, static_cast<int64_t>(hint), ZSTD_getErrorName(hint));
    }
    decodedSize_ = input.pos;
    // A destination smaller than the frame: the decoder stops producing while
    // the frame is unfinished. Refuse instead of spinning without progress.
    if (hint != 0 && output.pos == output.size && output.pos == outputBefore && decodedSize_ == consumedBefore) {
      PINDLE_LOG_ERROR(kChannel, "Decompression error: the frame is larger than its {} bytes destination",
                       destSize);
      // Zstd's own error results become negative codes when cast to a signed value, so the code is
      // negated here to follow the same numbering.
      return domainErrorCode(ErrorDomain::ZstdDecompression,
                             -static_cast<int64_t>(ZSTD_ErrorCode::dstSizeTooSmall), "Destination buffer is too small");
    }
  } while (hint != 0);
  return SUCCESS;
}

}  // namespace ktq
