// Compression of record payloads (one LZ4 or Zstandard frame, kept only when
// smaller) and streamed Zstandard frames written straight to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ktq/FileFormat.h"

namespace ktq {

class WriteFileHandler;

enum class CompressionPreset : int {
  Undefined = -1,
  None = 0,
  Lz4Fast,
  Lz4Tight,
  ZstdFaster,
  ZstdFast,
  ZstdLight,
  ZstdMedium,
  ZstdHeavy,
  ZstdHigh,
  ZstdTight,
  ZstdMax,
  COUNT,
};

const char* toString(CompressionPreset preset);
// The preset's Zstandard level; 3 for presets without one.
int zstdPresetToCompressionLevel(CompressionPreset preset);

// A growable byte buffer whose new bytes are not initialised.
class GrowBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Makes the buffer hold at least `needed` bytes; new storage drops the content.
  void ensureSize(size_t needed);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Compressor {
 public:
  static constexpr size_t kMinBytesToCompress = 250;

  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  static bool shouldTryToCompress(CompressionPreset preset, size_t size);

  // Compresses into the buffer, `headerSpace` bytes after its start. Returns the
  // compressed size, or 0 when the result is not kept or nothing was tried.
  uint32_t compress(const void* data, size_t size, CompressionPreset preset, size_t headerSpace = 0);
  CompressionType getCompressionType() const;
  uint8_t* getData() { return buffer_.data(); }

  // A Zstandard frame of exactly `dataSize` input bytes, written piece by piece.
  int startFrame(size_t dataSize, CompressionPreset preset, uint32_t& outFrameSize);
  int addFrameData(WriteFileHandler& file, const void* data, size_t dataSize, uint32_t& inOutFrameSize,
                   size_t maxCompressedSize = 0);
  int endFrame(WriteFileHandler& file, uint32_t& inOutFrameSize, size_t maxCompressedSize = 0);

 private:
  class CompressorImpl;
  int streamFrame(WriteFileHandler& file, const void* data, size_t dataSize, uint32_t& frameSize,
                  size_t maxFrameSize, bool endFrame);

  std::unique_ptr<CompressorImpl> impl_;
  GrowBuffer buffer_;
};

}  // namespace ktq
