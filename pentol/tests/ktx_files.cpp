/*
 * Builds KTX files in memory as test input, from a description of their shape. The writer emits
 * the header, filler key/value bytes and then the mip levels from the largest down. Texels follow
 * a computable pattern, so a test can work out the byte expected at a given place.
 */
#include "ktx_files.h"

#include <algorithm>

namespace pentol_test {

namespace {
// Shifting makes the output little-endian whatever the host's byte order.
void putWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

// Fields not listed here, such as bigEndian and extraBytes, keep the defaults of KtxSpec.
KtxSpec shaped(std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t arrayElements,
               std::uint32_t faces, std::uint32_t mipLevels, std::uint32_t glInternalFormat,
               std::uint32_t bytesPerTexel) {
  KtxSpec spec;
  spec.width = width;
  spec.height = height;
  spec.depth = depth;
  spec.arrayElements = arrayElements;
  spec.faces = faces;
  spec.mipLevels = mipLevels;
  spec.glInternalFormat = glInternalFormat;
  spec.bytesPerTexel = bytesPerTexel;
  return spec;
}

// The sum wraps at 256. Level 1, layer 2, index 0 gives 37 + 22 + 0 + 1 = 60.
std::uint8_t texelByte(std::uint32_t level, std::uint32_t layer, std::size_t index) {
  return static_cast<std::uint8_t>(level * 37 + layer * 11 + index * 3 + 1);
}

std::vector<std::uint8_t> writeKtx(const KtxSpec& spec) {
  std::vector<std::uint8_t> out = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  // Only this marker depends on bigEndian; the words after it stay little-endian.
  putWord(out, spec.bigEndian ? 0x01020304u : 0x04030201u);  // big-endian: bytes 04 03 02 01
  putWord(out, 0x1401);  // glType
  putWord(out, 1);       // glTypeSize
  putWord(out, 0x1908);  // glFormat
  putWord(out, spec.glInternalFormat);
  putWord(out, 0x1908);  // glBaseInternalFormat
  putWord(out, spec.width);
  putWord(out, spec.height);
  putWord(out, spec.depth);
  putWord(out, spec.arrayElements);
  putWord(out, spec.faces);
  putWord(out, spec.mipLevels);
  putWord(out, spec.keyValueBytes);
  for (std::uint32_t i = 0; i < spec.keyValueBytes; ++i) out.push_back(0xEE);
  const bool cube = spec.faces == 6 && spec.arrayElements == 0;
  const std::uint32_t layers = spec.faces * std::max(spec.arrayElements, 1u);
  // A level count of 0 stays 0 in the header, yet one level is written.
  for (std::uint32_t m = 0; m < std::max(spec.mipLevels, 1u); ++m) {
    const std::uint32_t w = std::max(spec.width >> m, 1u);
    const std::uint32_t h = std::max(spec.height >> m, 1u);
    const std::uint32_t d = std::max(spec.depth >> m, 1u);
    const std::uint32_t face = w * h * d * spec.bytesPerTexel;
    // A cube map that is not an array states the size of one face, other shapes that of the whole
    // level. With 64-byte faces that is 64 for a cube and 768 for an array of two.
    const std::uint32_t imageSize = (cube ? face : face * layers) + spec.extraBytes;
    putWord(out, imageSize);
    auto pad = [&] {
      while (out.size() % 4 != 0) out.push_back(0);
    };
    if (cube) {
      for (std::uint32_t f = 0; f < 6; ++f) {
        for (std::uint32_t i = 0; i < face; ++i) out.push_back(texelByte(m, f, i));
        out.insert(out.end(), spec.extraBytes, 0xEE);
        pad();
      }
    } else {
      for (std::uint32_t l = 0; l < layers; ++l) {
        for (std::uint32_t i = 0; i < face; ++i) out.push_back(texelByte(m, l, i));
      }
      out.insert(out.end(), spec.extraBytes, 0xEE);
      pad();
    }
  }
  return out;
}

}  // namespace pentol_test
