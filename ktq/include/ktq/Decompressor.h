// Decompression of record payloads (LZ4 or Zstandard frames fed piece by piece)
// and of whole Zstandard frames read from a file within a byte budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ktq/FileFormat.h"

namespace ktq {

class FileHandler;

class Decompressor {
 public:
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  void setCompressionType(CompressionType compressionType) { compressionType_ = compressionType; }
  // The decoder's last hint, clamped to 4 KiB .. 2 MiB.
  size_t getRecommendedInputBufferSize() const;
  // Room for `size` more input bytes, which the caller must fill.
  uint8_t* allocateCompressedDataBuffer(size_t size);
  int decompress(void* dest, uint32_t destSize, uint32_t& outDecodedSize);
  void reset();

  // Buffers enough of a Zstandard frame to learn its content size.
  int initFrame(FileHandler& file, size_t& outFrameSize, size_t& inOutMaxReadSize);
  // Decompresses one whole Zstandard frame into `dest`.
  int readFrame(FileHandler& file, void* dest, size_t destSize, size_t& inOutMaxReadSize);

  // For inspection by tests.
  size_t getReadSize() const { return readSize_; }
  size_t getDecodedSize() const { return decodedSize_; }
  size_t getBufferSize() const { return buffer_.size(); }
  const uint8_t* getBufferStart() const { return buffer_.data(); }

 private:
  class Lz4Decompressor;
  class ZstdDecompressor;
  int readInput(FileHandler& file, size_t size, size_t& inOutMaxReadSize, int line);

  std::unique_ptr<Lz4Decompressor> lz4Context_;
  std::unique_ptr<ZstdDecompressor> zstdContext_;
  std::vector<uint8_t> buffer_;
  CompressionType compressionType_ = CompressionType::None;
  size_t readSize_ = 0;
  size_t decodedSize_ = 0;
  size_t lastResult_ = 0;
};

}  // namespace ktq
