/*
 * Compresses record data with LZ4 or Zstandard in two ways that share one growing buffer and one
 * lazily created Zstandard context. compress() takes a whole block in memory and leaves the result
 * in the buffer, or returns 0 when there is no result worth keeping. The frame path is Zstandard
 * only and writes to the file as it goes: startFrame() first, then addFrameData() for each piece,
 * then endFrame(). Because the context is shared, a compress() call with a Zstandard preset
 * between those calls would discard the open frame.
 */
#include "ktq/Compressor.h"

#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "ktq/ErrorCode.h"
#include "ktq/FileHandler.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQCompressor");

namespace ktq {

namespace {

struct PresetRow {
  const char* name;
  int zstdLevel;  // 0: not a Zstandard preset
};

// Indexed by the enum's numeric value, so the rows must stand in the order of CompressionPreset.
// The assertion below checks the number of rows, not their order.
constexpr PresetRow kPresets[] = {
    {"none", 0},         {"lz4-fast", 0},     {"lz4-tight", 0},   {"zstd-faster", -1},
    {"zstd-fast", 1},    {"zstd-light", 3},   {"zstd-medium", 7}, {"zstd-heavy", 12},
    {"zstd-high", 15},   {"zstd-tight", 18},  {"zstd-max", 20},
};
static_assert(sizeof(kPresets) / sizeof(kPresets[0]) == static_cast<size_t>(CompressionPreset::COUNT));

LZ4F_preferences_t sLz4FastPreset;
LZ4F_preferences_t sLz4TightPreset;
std::once_flag sPresetInitFlag;

// The preferences are filled once, even when several threads get here together, and are only read
// afterwards. All-zero preferences select LZ4's defaults; the tight preset differs only in its
// level.
const LZ4F_preferences_t& getLz4Preferences(CompressionPreset preset) {
  std::call_once(sPresetInitFlag, [] {
    std::memset(&sLz4FastPreset, 0, sizeof(sLz4FastPreset));
    std::memset(&sLz4TightPreset, 0, sizeof(sLz4TightPreset));
    sLz4TightPreset.compressionLevel = 4;
  });
  return preset == CompressionPreset::Lz4Tight ? sLz4TightPreset : sLz4FastPreset;
}

// Relies on the Zstandard presets being contiguous in the enum, from ZstdFaster to ZstdMax.
bool isZstdPreset(CompressionPreset preset) {
  return preset >= CompressionPreset::ZstdFaster && preset <= CompressionPreset::ZstdMax;
}

// These texts go to the log through setupFailed(), to tell which call failed. The two level texts
// separate compress() from startFrame().
constexpr const char* kResetText = "ZSTD_CCtx_reset(zstdContext_, ZSTD_reset_session_only)";
constexpr const char* kLevelText =
    "ZSTD_CCtx_setParameter( zstdContext_, ZSTD_c_compressionLevel, zstdPresetToCompressionLevel(preset))";
constexpr const char* kFrameLevelText =
    "ZSTD_CCtx_setParameter( zstdContext_, ZSTD_c_compressionLevel, zstdPresetToCompressionLevel(zstdPreset))";
constexpr const char* kPledgeText = "ZSTD_CCtx_setPledgedSrcSize(zstdContext_, dataSize)";
constexpr const char* kStreamText =
    "ZSTD_compressStream2( zstdContext_, output, input, endFrame ? ZSTD_e_end : ZSTD_e_continue)";

}  // namespace

const char* toString(CompressionPreset preset) {
  if (preset >= CompressionPreset::None && preset < CompressionPreset::COUNT) {
    return kPresets[static_cast<int>(preset)].name;
  }
  return "undefined";
}

// Presets outside the Zstandard range give level 3. startFrame() does not check its preset, so an
// LZ4 preset passed there yields a Zstandard frame at level 3.
int zstdPresetToCompressionLevel(CompressionPreset preset) {
  return isZstdPreset(preset) ? kPresets[static_cast<int>(preset)].zstdLevel : 3;
}

// Growing does not copy: the old bytes are dropped, so call this before filling the buffer.
// Capacity at least doubles, to spare repeated allocations: from 100, a need of 150 allocates 200
// and a need of 500 allocates 500. The size never goes down here.
void GrowBuffer::ensureSize(size_t needed) {
  if (size_ >= needed) {
    return;
  }
  if (capacity_ < needed) {
    const size_t newCapacity = std::max(2 * capacity_, needed);
    data_.reset(new uint8_t[newCapacity]);
    capacity_ = newCapacity;
  }
  size_ = needed;
}

class Compressor::CompressorImpl {
 public:
  ~CompressorImpl() {
    if (zstdContext_ != nullptr) {
      ZSTD_freeCCtx(zstdContext_);
    }
  }
  // Created on first use, so a compressor that runs only LZ4 never allocates one. The result is
  // null when creation fails; the next call then tries again.
  ZSTD_CCtx* context() {
    if (zstdContext_ == nullptr) {
      zstdContext_ = ZSTD_createCCtx();
    }
    return zstdContext_;
  }
  // Logs a failed setup call and resets the context completely.
  void setupFailed(const char* callText, size_t result) {
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", callText, static_cast<uint64_t>(result), ZSTD_getErrorName(result));
    // The level is lost too; compress() and startFrame() set it anew each time.
    ZSTD_CCtx_reset(zstdContext_, ZSTD_reset_session_and_parameters);
  }

  ZSTD_CCtx* zstdContext_ = nullptr;
  CompressionType compressionType_ = CompressionType::None;
};

Compressor::Compressor() : impl_(std::make_unique<CompressorImpl>()) {}
Compressor::~Compressor() = default;

bool Compressor::shouldTryToCompress(CompressionPreset preset, size_t size) {
  return preset != CompressionPreset::None && size >= kMinBytesToCompress;
}

CompressionType Compressor::getCompressionType() const { return impl_->compressionType_; }

// Puts the compressed bytes at headerSpace in the buffer, which leaves room for a header in front
// of them. A nonzero return is the compressed size without that space. The early returns for small
// input, None or an unknown preset leave compressionType_ as it was, so it describes this call
// only when the return is nonzero.
uint32_t Compressor::compress(const void* data, size_t size, CompressionPreset preset, size_t headerSpace) {
  if (size < kMinBytesToCompress || preset == CompressionPreset::None) {
    return 0;
  }
  // Results that the 32-bit record size field cannot describe are never kept.
  const size_t maxKept = std::numeric_limits<uint32_t>::max() - headerSpace;
  if (preset == CompressionPreset::Lz4Fast || preset == CompressionPreset::Lz4Tight) {
    const LZ4F_preferences_t& preferences = getLz4Preferences(preset);
    const size_t bound = LZ4F_compressFrameBound(size, &preferences);
    buffer_.ensureSize(headerSpace + bound);
    // The bound is the worst case for this size, so incompressible input still fits and is turned
    // down by the size test below.
    const size_t n = LZ4F_compressFrame(buffer_.data() + headerSpace, bound, data, size, &preferences);
    if (LZ4F_isError(n)) {
      PINDLE_LOG_ERROR(kChannel, "Compression error {}", LZ4F_getErrorName(n));
      impl_->compressionType_ = CompressionType::None;
      return 0;
    }
    // A result as large as the input is not kept: 1000 bytes must shrink to 999 or fewer. With a
    // headerSpace of 32, the largest result kept is 4294967263 bytes.
    if (n < size && n <= maxKept) {
      impl_->compressionType_ = CompressionType::Lz4;
      return static_cast<uint32_t>(n);
    }
    impl_->compressionType_ = CompressionType::None;
    return 0;
  }
  if (!isZstdPreset(preset)) {
    return 0;
  }
  const size_t bound = ZSTD_compressBound(size);
  buffer_.ensureSize(headerSpace + bound);
  ZSTD_CCtx* context = impl_->context();
  if (context == nullptr) {
    impl_->compressionType_ = CompressionType::None;
    return 0;
  }
  // The reset must precede the pledge, because it forgets any pledged size and a pledge is refused
  // in the middle of a frame. Each step runs only if the one before succeeded, so failedCall ends
  // up naming the call that failed.
  size_t result = ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  const char* failedCall = kResetText;
  if (!ZSTD_isError(result)) {
    result = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, zstdPresetToCompressionLevel(preset));
    failedCall = kLevelText;
  }
  if (!ZSTD_isError(result)) {
    result = ZSTD_CCtx_setPledgedSrcSize(context, size);
    failedCall = kPledgeText;
  }
  if (ZSTD_isError(result)) {
    impl_->setupFailed(failedCall, result);
    impl_->compressionType_ = CompressionType::None;
    return 0;
  }
  const size_t n = ZSTD_compress2(context, buffer_.data() + headerSpace, bound, data, size);
  if (ZSTD_isError(n)) {
    PINDLE_LOG_ERROR(kChannel, "Compression error {}", ZSTD_getErrorName(n));
    impl_->compressionType_ = CompressionType::None;
    return 0;
  }
  if (n < size && n <= maxKept) {
    impl_->compressionType_ = CompressionType::Zstd;
    return static_cast<uint32_t>(n);
  }
  impl_->compressionType_ = CompressionType::None;
  return 0;
}

// Prepares the context but writes nothing to a file. The pledge is binding: the pieces given to
// addFrameData() must add up to dataSize, or Zstandard reports an error before the frame is
// complete.
int Compressor::startFrame(size_t dataSize, CompressionPreset preset, uint32_t& outFrameSize) {
  outFrameSize = 0;
  buffer_.ensureSize(ZSTD_CStreamOutSize());
  ZSTD_CCtx* context = impl_->context();
  if (context == nullptr) {
    // Zstandard returns an error as a negated code in a size_t, so negating the code here gives
    // the same form as the casts of failed results.
    return domainErrorCode(ErrorDomain::ZstdCompression, -static_cast<int64_t>(ZSTD_ErrorCode::memoryAllocation),
                           "Allocation failed");
  }
  // A frame abandoned after a failure (a write error leaves the context mid-frame)
  // must not leak into this one.
  size_t result = ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  const char* failedCall = kResetText;
  if (!ZSTD_isError(result)) {
    result = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, zstdPresetToCompressionLevel(preset));
    failedCall = kFrameLevelText;
  }
  if (!ZSTD_isError(result)) {
    result = ZSTD_CCtx_setPledgedSrcSize(context, dataSize);
    failedCall = kPledgeText;
  }
  if (ZSTD_isError(result)) {
    impl_->setupFailed(failedCall, result);
    return domainErrorCode(ErrorDomain::ZstdCompression, static_cast<int64_t>(result), ZSTD_getErrorName(result));
  }
  return SUCCESS;
}

int Compressor::addFrameData(WriteFileHandler& file, const void* data, size_t dataSize, uint32_t& inOutFrameSize,
                             size_t maxCompressedSize) {
  return streamFrame(file, data, dataSize, inOutFrameSize, maxCompressedSize, false);
}

// Passes no new input: it drains what the context still holds and closes the frame.
int Compressor::endFrame(WriteFileHandler& file, uint32_t& inOutFrameSize, size_t maxCompressedSize) {
  return streamFrame(file, nullptr, 0, inOutFrameSize, maxCompressedSize, true);
}

// Compresses through the buffer, writing each part as it is produced. frameSize grows only after a
// successful write, and a maxFrameSize of 0 leaves just the 32-bit limit. Parts written before an
// error are not taken back, and the frame cannot be continued; startFrame() begins a new one.
int Compressor::streamFrame(WriteFileHandler& file, const void* data, size_t dataSize, uint32_t& frameSize,
                            size_t maxFrameSize, bool endFrame) {
  ZSTD_CCtx* context = impl_->context();
  if (context == nullptr) {
    return domainErrorCode(ErrorDomain::ZstdCompression, -static_cast<int64_t>(ZSTD_ErrorCode::memoryAllocation),
                           "Allocation failed");
  }
  ZSTD_inBuffer input{data, dataSize, 0};
  while (true) {
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    const size_t result = ZSTD_compressStream2(context, &output, &input, endFrame ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(result)) {
      impl_->setupFailed(kStreamText, result);
      return domainErrorCode(ErrorDomain::ZstdCompression, static_cast<int64_t>(result), ZSTD_getErrorName(result));
    }
    // Zstandard may take input and produce nothing yet, so frameSize can lag behind the data given
    // until endFrame().
    if (output.pos > 0) {
      // The frame size is stored in 32-bit fields: a frame growing past them is refused.
      const uint64_t newSize = uint64_t{frameSize} + output.pos;
      // The sum is made in 64 bits and tested before the write: 4294967000 + 1000 is 4294968000
      // and is refused, where a 32-bit sum would wrap to 704.
      if ((maxFrameSize != 0 && newSize > maxFrameSize) || newSize > std::numeric_limits<uint32_t>::max()) {
        ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
        return TOO_MUCH_DATA;
      }
      const int status = file.write(buffer_.data(), output.pos);
      if (status != SUCCESS) {
        PINDLE_LOG_ERROR(kChannel, "File write error, {} instead of {}, Error: {}, {}", file.getLastRWSize(),
                         output.pos, status, errorCodeToMessage(status));
        return status;
      }
      frameSize = static_cast<uint32_t>(newSize);
    }
    if (!endFrame && input.pos == input.size) {
      return SUCCESS;
    }
    // When ending, the result is the number of bytes still to be flushed, so anything but 0 needs
    // another round with the buffer reused.
    if (endFrame && result == 0 && input.pos == input.size) {
      return SUCCESS;
    }
  }
}

}  // namespace ktq
