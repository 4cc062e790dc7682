#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pentol/src/common/asset.h"
#include "pentol/src/rendering/loader.h"
#include "pentol/src/rhi/rhi.h"

namespace vexa::pentol::rhi {

// The interface's format for an OpenGL internal format of a texture file
// (8-bit RGB/RGBA, sRGB, half-float RGBA and the ASTC block sizes Vulkan
// has); none for every other value.
std::optional<ImageFormat> openGlFormatToImageFormat(std::uint32_t glInternalFormat);

}  // namespace vexa::pentol::rhi

namespace vexa::pentol::gfx {

// The image the interface creates for a layout, and the rule of Vulkan's
// image creation it breaks (see rhi::imageCreationOf, rhi::imageCreationFault).
using rhi::ImageCreation;
using rhi::imageCreationFault;
using rhi::imageCreationOf;

// What a KTX 1.1 file asks for: the image's shape and, per copied block,
// where its bytes lie in the file and where they go in the staging buffer.
struct KtxUpload {
  struct Copy {
    std::uint64_t source = 0;  // file offset
    std::uint64_t size = 0;    // bytes
  };
  std::uint32_t glInternalFormat = 0;
  rhi::ImageLayout layout;
  // Six faces and no array elements: each level holds its faces one after
  // another, each with its own imageSize bytes.
  bool cubeMap = false;
  // Six faces, with or without array elements (a cube map or an array of
  // them): the image is made cube compatible. No other file's image is.
  bool cubeCompatible = false;
  std::vector<Copy> copies;                     // one per range, same order
  std::vector<rhi::BufferImageCopyRange> ranges;
  // Bytes of the staging buffer: each block starts at a multiple of 4 and of
  // the format's texel-block size, as Vulkan's buffer-to-image copy needs.
  std::uint64_t stagingSize = 0;
};

// Reads the header and the level table of a KTX 1.1 file of `size` bytes.
// Empty, after one "ERROR: " line, for a wrong identifier, a big-endian
// file, a format without an interface format, a face count other than 1 or 6
// (the only ones the format has), an image Vulkan cannot create (see
// imageCreationFault, a cube map or cube-map array judged as one; also a
// depth without a height, and a block-compressed format on a 1D or 3D
// image), counts, sizes or a key/value block that run past the end of the
// file, or a level whose imageSize is smaller than the region its copy
// reads; no byte past `size`
// is read, every copy fits a staging buffer of `stagingSize` bytes and every
// region lies inside its copy and inside its image level.
std::optional<KtxUpload> planKtxUpload(const std::uint8_t* data, std::uint64_t size);

// The usage the loader makes a planned file's image with: sampled, and cube
// compatible for six faces.
rhi::Image::Usage ktxImageUsage(const KtxUpload& plan);

// Loads "<name>.ktx" from `assetLoader` on the loader queue into a sampled
// image with all its levels, layers and faces. The loader's `get` answers
// the image once its upload has executed, or empty when the file is missing
// (no message) or refused (one "ERROR: " line: from the plan, or from the
// interface when the device has no image of the file's format and shape).
Loader<rhi::Image> loadKtxFile(std::shared_ptr<rhi::Rhi> rhi,
                               std::shared_ptr<IAssetLoader> assetLoader, std::string name);

}  // namespace vexa::pentol::gfx
