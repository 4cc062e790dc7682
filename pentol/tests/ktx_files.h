#pragma once

// KTX 1.1 texture files written by the tests: a header of chosen fields and
// levels of texels that tell every copied block apart.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pentol_test {

// The fields of a KTX 1.1 file the tests write.
struct KtxSpec {
  std::uint32_t glInternalFormat = 0x8058;
  std::uint32_t bytesPerTexel = 4;
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  std::uint32_t depth = 0;
  std::uint32_t arrayElements = 0;
  std::uint32_t faces = 1;
  std::uint32_t mipLevels = 1;
  std::uint32_t keyValueBytes = 0;
  std::uint32_t extraBytes = 0;  // written after each block's texels, counted in imageSize
  bool bigEndian = false;
};

// A spec of the given shape and format (bytes per texel as the file writes them).
KtxSpec shaped(std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t arrayElements,
               std::uint32_t faces, std::uint32_t mipLevels, std::uint32_t glInternalFormat = 0x8058,
               std::uint32_t bytesPerTexel = 4);

// Texel bytes are a function of (level, layer, byte index), so every copied
// block can be told apart.
std::uint8_t texelByte(std::uint32_t level, std::uint32_t layer, std::size_t index);

// The whole file: header, key/value bytes, then each level's imageSize and
// its texels (cube maps face by face), padded to 4 bytes as the format says.
std::vector<std::uint8_t> writeKtx(const KtxSpec& spec);

}  // namespace pentol_test
