// The KTX upload plan on arbitrary bytes: a file is planned or refused, never
// read past its end, and every planned copy lies inside the file, fits the
// staging buffer at an offset the GPU copy accepts and holds every byte the
// copy of its region reads. The image a plan asks for is the one the Vulkan
// interface describes for its layout and the loader's usage, that image keeps
// Vulkan's image-creation rules (block-compressed formats are 2D only), a
// planned file has 1 face or 6, the files of six faces (cube maps and arrays
// of them) and no others make cube-compatible images, and every region lies
// inside its level and layers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pentol/src/rendering/ktx_loader.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"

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

  // The image as the Vulkan interface creates it, judged by the rules.
  const vexa::pentol::rhi::Image::Usage usage = vexa::pentol::gfx::ktxImageUsage(*plan);
  if (!usage.sampled) std::abort();
  const VkImageCreateInfo info = vexa::pentol::rhi::vulkan::describeImage(plan->layout, usage);
  const vexa::pentol::gfx::ImageCreation created = vexa::pentol::rhi::vulkan::imageCreationOf(info);
  if (vexa::pentol::gfx::imageCreationFault(created) != nullptr) std::abort();
  const auto modelled = vexa::pentol::gfx::imageCreationOf(plan->layout, usage.cubeMap);
  if (modelled.type != created.type || modelled.cubeCompatible != created.cubeCompatible ||
      modelled.array2DCompatible != created.array2DCompatible || modelled.width != created.width ||
      modelled.height != created.height || modelled.depth != created.depth ||
      modelled.mipLevels != created.mipLevels || modelled.arrayLayers != created.arrayLayers) {
    std::abort();
  }
  // The header's face count (numberOfFaces, offset 52): 1, or 6 for the
  // only files whose images are cube compatible (so their faces are square).
  // A cube map without array elements is one of them. Block-compressed
  // texels only ever go into 2D images.
  const std::uint32_t faces = static_cast<std::uint32_t>(data[52]) | (static_cast<std::uint32_t>(data[53]) << 8) |
                              (static_cast<std::uint32_t>(data[54]) << 16) |
                              (static_cast<std::uint32_t>(data[55]) << 24);
  if (faces != 1 && faces != 6) std::abort();
  if (created.cubeCompatible != (faces == 6) || plan->cubeCompatible != (faces == 6)) std::abort();
  if (plan->cubeMap && !created.cubeCompatible) std::abort();
  if ((block.width > 1 || block.height > 1) && created.type != vexa::pentol::gfx::ImageCreation::Type::k2D) {
    std::abort();
  }
  for (std::size_t i = 0; i < plan->ranges.size(); ++i) {
    const auto& copy = plan->copies[i];
    const auto& range = plan->ranges[i];
    if (copy.source > size || copy.size > size - copy.source) std::abort();
    if (range.bufferOffset > plan->stagingSize || copy.size > plan->stagingSize - range.bufferOffset) std::abort();
    if (range.bufferOffset % 4 != 0 || range.bufferOffset % block.bytes != 0) std::abort();
    if (range.image.mipLevel >= info.mipLevels) std::abort();
    if (std::uint64_t{range.image.baseArrayLayer} + range.image.layerCount > info.arrayLayers) {
      std::abort();
    }
    // The whole level, and nothing outside it.
    const auto levelExtent = [&](std::uint32_t extent) { return std::max<std::uint32_t>(extent >> range.image.mipLevel, 1); };
    if (range.image.x != 0 || range.image.y != 0 || range.image.z != 0 ||
        range.image.width != levelExtent(info.extent.width) || range.image.height != levelExtent(info.extent.height) ||
        range.image.depth != levelExtent(info.extent.depth)) {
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
