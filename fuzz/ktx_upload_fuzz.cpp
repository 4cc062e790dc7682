// The KTX upload plan on arbitrary bytes: a file is planned or refused, never
// read past its end, and every planned copy lies inside the file, fits a
// staging buffer of the file's size and holds every byte the GPU copy of its
// region reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pentol/src/rendering/ktx_loader.h"

namespace {

// Bytes per texel block and block size of the formats the loader takes, by
// OpenGL internal format (written here from the formats' definitions, apart
// from the loader's own table).
struct Block {
  std::uint32_t width, height, bytes;
};

Block blockOf(std::uint32_t gl) {
  switch (gl) {
    case 0x8051: case 0x8C41: return {1, 1, 3};
    case 0x8058: case 0x8C43: return {1, 1, 4};
    case 0x881A: return {1, 1, 8};
    default: break;
  }
  // ASTC, in the order of the OpenGL values: 4x4 5x4 5x5 6x5 6x6 8x5 8x6 8x8 10x5 10x6 10x8 10x10 12x10 12x12.
  static const Block astc[] = {{4, 4, 16},  {5, 4, 16},  {5, 5, 16},   {6, 5, 16},   {6, 6, 16},
                               {8, 5, 16},  {8, 6, 16},  {8, 8, 16},   {10, 5, 16},  {10, 6, 16},
                               {10, 8, 16}, {10, 10, 16}, {12, 10, 16}, {12, 12, 16}};
  const std::uint32_t index = (gl & 0xFF) - 0xB0 < 14 ? (gl & 0xFF) - 0xB0 : (gl & 0xFF) - 0xD0;
  if (index >= 14) std::abort();
  return astc[index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap block of exactly the file's size: a read past its end is caught.
  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(file.get(), data, size);
  const auto plan = vexa::pentol::gfx::planKtxUpload(file.get(), size);
  if (!plan) return 0;

  if (plan->copies.size() != plan->ranges.size() || plan->ranges.empty()) std::abort();
  const Block block = blockOf(plan->glInternalFormat);
  for (std::size_t i = 0; i < plan->ranges.size(); ++i) {
    const auto& copy = plan->copies[i];
    const auto& range = plan->ranges[i];
    if (copy.source > size || copy.size > size - copy.source) std::abort();
    if (range.bufferOffset > size || copy.size > size - range.bufferOffset) std::abort();
    if (range.bufferOffset % 4 != 0) std::abort();
    if (range.image.mipLevel >= static_cast<std::uint32_t>(plan->layout.mipLevels)) std::abort();
    if (std::uint64_t{range.image.baseArrayLayer} + range.image.layerCount >
        static_cast<std::uint64_t>(plan->layout.layers)) {
      std::abort();
    }
    // What the copy reads, tightly packed, in 128-bit arithmetic.
    const unsigned __int128 region = static_cast<unsigned __int128>((range.image.width + block.width - 1) / block.width) *
                                     ((range.image.height + block.height - 1) / block.height) * range.image.depth *
                                     range.image.layerCount * block.bytes;
    if (region > copy.size) std::abort();
  }
  return 0;
}
