/*
 * Turns the bytes of a KTX 1.1 file into a GPU image in two stages. planKtxUpload needs no device:
 * it checks the header, settles the image's shape and lists, per block, a file offset, a size and
 * a staging region. loadKtxFile runs on the loader queue, fetches the asset, asks for that plan,
 * and only then creates the staging buffer and the image, copies the blocks and records the
 * transfer. The plan's two lists are walked by one index, so they must grow together. A load that
 * gives up returns an empty Result, which Loader::get answers as a null pointer.
 */
#include "pentol/src/rendering/ktx_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pentol/src/common/task_queue.h"

namespace vexa::pentol::rhi {

// The sRGB code of an ASTC block size lies 0x20 above its UNORM code: 0x93B4 and 0x93D4 are both
// 6x6. A format added here also needs a case in texelBlock, or planKtxUpload still refuses the
// file.
std::optional<ImageFormat> openGlFormatToImageFormat(std::uint32_t glInternalFormat) {
  switch (glInternalFormat) {
    case 0x8051: return ImageFormat::R8G8B8_UNORM;
    case 0x8058: return ImageFormat::R8G8B8A8_UNORM;
    case 0x881A: return ImageFormat::R16G16B16A16_SFLOAT;
    case 0x8C41: return ImageFormat::R8G8B8_SRGB;
    case 0x8C43: return ImageFormat::R8G8B8A8_SRGB;
    case 0x93B0: return ImageFormat::ASTC_4x4_UNORM;
    case 0x93B1: return ImageFormat::ASTC_5x4_UNORM;
    case 0x93B2: return ImageFormat::ASTC_5x5_UNORM;
    case 0x93B3: return ImageFormat::ASTC_6x5_UNORM;
    case 0x93B4: return ImageFormat::ASTC_6x6_UNORM;
    case 0x93B5: return ImageFormat::ASTC_8x5_UNORM;
    case 0x93B6: return ImageFormat::ASTC_8x6_UNORM;
    case 0x93B7: return ImageFormat::ASTC_8x8_UNORM;
    case 0x93B8: return ImageFormat::ASTC_10x5_UNORM;
    case 0x93BB: return ImageFormat::ASTC_10x10_UNORM;
    case 0x93BC: return ImageFormat::ASTC_12x10_UNORM;
    case 0x93BD: return ImageFormat::ASTC_12x12_UNORM;
    case 0x93D0: return ImageFormat::ASTC_4x4_SRGB;
    case 0x93D1: return ImageFormat::ASTC_5x4_SRGB;
    case 0x93D2: return ImageFormat::ASTC_5x5_SRGB;
    case 0x93D3: return ImageFormat::ASTC_6x5_SRGB;
    case 0x93D4: return ImageFormat::ASTC_6x6_SRGB;
    case 0x93D5: return ImageFormat::ASTC_8x5_SRGB;
    case 0x93D6: return ImageFormat::ASTC_8x6_SRGB;
    case 0x93D7: return ImageFormat::ASTC_8x8_SRGB;
    case 0x93D8: return ImageFormat::ASTC_10x5_SRGB;
    case 0x93DB: return ImageFormat::ASTC_10x10_SRGB;
    case 0x93DC: return ImageFormat::ASTC_12x10_SRGB;
    case 0x93DD: return ImageFormat::ASTC_12x12_SRGB;
    default: return std::nullopt;
  }
}

}  // namespace vexa::pentol::rhi

namespace vexa::pentol::gfx {

namespace {

constexpr std::uint8_t kIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31,
                                          0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// The 12 identifier bytes and 13 words of 4 bytes: the last header word starts at offset 60.
// Key/value data follows directly.
constexpr std::uint64_t kHeaderSize = 64;

// Builds the value byte by byte, lowest byte first, so neither the host's byte order nor the
// alignment of the offset matters. It checks no bounds: the caller must know that offset + 3 lies
// inside the data.
std::uint32_t word(const std::uint8_t* data, std::uint64_t offset) {
  return static_cast<std::uint32_t>(data[offset]) | (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(data[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

// Rounds up to a multiple of 4, the step between blocks in the file: 9 gives 12, and 12 stays 12.
std::uint64_t padded(std::uint64_t size) { return (size + 3) & ~std::uint64_t{3}; }

std::optional<KtxUpload> truncated() {
  std::printf("ERROR: KTX file is truncated: its levels run past the end of the file\n");
  return std::nullopt;
}

// The texel block of a format the loader takes: its width and height in
// texels and its size in bytes (one texel for the uncompressed formats).
struct TexelBlock {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bytes;
};

// Gives the numbers that the size check and the staging alignment rest on. A wrong entry would let
// a short level through or misplace its copy. ASTC blocks take 16 bytes whatever their footprint,
// so only width and height differ between those cases.
std::optional<TexelBlock> texelBlock(rhi::ImageFormat format) {
  using F = rhi::ImageFormat;
  switch (format) {
    case F::R8G8B8_UNORM:
    case F::R8G8B8_SRGB: return TexelBlock{1, 1, 3};
    case F::R8G8B8A8_UNORM:
    case F::R8G8B8A8_SRGB: return TexelBlock{1, 1, 4};
    case F::R16G16B16A16_SFLOAT: return TexelBlock{1, 1, 8};
    case F::ASTC_4x4_UNORM:
    case F::ASTC_4x4_SRGB: return TexelBlock{4, 4, 16};
    case F::ASTC_5x4_UNORM:
    case F::ASTC_5x4_SRGB: return TexelBlock{5, 4, 16};
    case F::ASTC_5x5_UNORM:
    case F::ASTC_5x5_SRGB: return TexelBlock{5, 5, 16};
    case F::ASTC_6x5_UNORM:
    case F::ASTC_6x5_SRGB: return TexelBlock{6, 5, 16};
    case F::ASTC_6x6_UNORM:
    case F::ASTC_6x6_SRGB: return TexelBlock{6, 6, 16};
    case F::ASTC_8x5_UNORM:
    case F::ASTC_8x5_SRGB: return TexelBlock{8, 5, 16};
    case F::ASTC_8x6_UNORM:
    case F::ASTC_8x6_SRGB: return TexelBlock{8, 6, 16};
    case F::ASTC_8x8_UNORM:
    case F::ASTC_8x8_SRGB: return TexelBlock{8, 8, 16};
    case F::ASTC_10x5_UNORM:
    case F::ASTC_10x5_SRGB: return TexelBlock{10, 5, 16};
    case F::ASTC_10x10_UNORM:
    case F::ASTC_10x10_SRGB: return TexelBlock{10, 10, 16};
    case F::ASTC_12x10_UNORM:
    case F::ASTC_12x10_SRGB: return TexelBlock{12, 10, 16};
    case F::ASTC_12x12_UNORM:
    case F::ASTC_12x12_SRGB: return TexelBlock{12, 12, 16};
    default: return std::nullopt;  // a format the loader does not know the texels of
  }
}

// Staging offsets are multiples of 4 and of the texel-block size: 12 for the
// 3-byte formats, 8 for half-float RGBA, 16 for ASTC.
std::uint64_t stagingAlignment(const TexelBlock& block) {
  return block.bytes % 4 == 0 ? std::max<std::uint64_t>(block.bytes, 4) : std::uint64_t{block.bytes} * 4;
}

std::uint64_t alignedUp(std::uint64_t value, std::uint64_t alignment) {
  // Divides rather than masks because the alignment need not be a power of two: 49 at alignment 12
  // gives 60 / 12 * 12 = 60. The alignment must not be 0, which holds for the block sizes in
  // texelBlock.
  return (value + alignment - 1) / alignment * alignment;
}

// The bytes the copy of one region reads from the staging buffer: rows and
// images are tightly packed (row length and image height 0). Sizes past
// 2^40, far more than a level's 32-bit size, count as 2^40.
std::uint64_t regionBytes(const TexelBlock& block, const rhi::BufferImageCopyRange& range) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  // Partly covered blocks count as whole ones. A 10x10 level in 4x4 blocks needs (10 + 3) / 4 = 3
  // blocks each way, so 3 * 3 * 16 = 144 bytes per layer, and a 1x1 level still needs 16.
  const std::uint64_t factors[] = {(std::uint64_t{range.image.width} + block.width - 1) / block.width,
                                   (std::uint64_t{range.image.height} + block.height - 1) / block.height,
                                   range.image.depth, range.image.layerCount};
  std::uint64_t bytes = block.bytes;
  for (const std::uint64_t factor : factors) {
    // Tests by division before multiplying, so the product never passes the cap and cannot wrap to
    // a small number that a short level would satisfy.
    if (factor != 0 && bytes > kCap / factor) return kCap;
    bytes *= factor;
  }
  return bytes;
}

}  // namespace

std::optional<KtxUpload> planKtxUpload(const std::uint8_t* data, std::uint64_t size) {
  // The length is tested first, so memcmp never reads past a tiny file. The order also decides the
  // message: 10 bytes are an invalid identifier, while 40 bytes that start correctly are a
  // truncated file. Past the next check, the header words can be read without further tests.
  if (size < sizeof kIdentifier || std::memcmp(data, kIdentifier, sizeof kIdentifier) != 0) {
    std::printf("ERROR: invalid identifier on KTX file\n");
    return std::nullopt;
  }
  if (size < kHeaderSize) {
    return truncated();
  }
  // A little-endian file stores this word as the bytes 01 02 03 04, which word() reads as
  // 0x04030201. Any other value is refused here, before a size is read in the wrong byte order.
  if (word(data, 12) != 0x04030201u) {
    std::printf("ERROR: big-endian KTX files not supported\n");
    return std::nullopt;
  }
  KtxUpload plan;
  plan.glInternalFormat = word(data, 28);
  const std::optional<rhi::ImageFormat> format = rhi::openGlFormatToImageFormat(plan.glInternalFormat);
  const std::optional<TexelBlock> texels = format ? texelBlock(*format) : std::nullopt;
  if (!format || !texels) {
    std::printf("ERROR: unable to find suitable format for %x\n", plan.glInternalFormat);
    return std::nullopt;
  }
  const std::uint32_t width = word(data, 36);
  const std::uint32_t height = word(data, 40);
  const std::uint32_t depth = word(data, 44);
  const std::uint32_t arrayElements = word(data, 48);
  const std::uint32_t faces = word(data, 52);
  // A level count of 0 is loaded as a single level; no further levels are generated here.
  const std::uint32_t mipLevels = std::max<std::uint32_t>(word(data, 56), 1);
  const std::uint64_t keyValueBytes = word(data, 60);
  // numberOfFaces is 1, or 6 for a cube map (and for each cube map of an
  // array): the format has no other count.
  if (faces != 1 && faces != 6) {
    std::printf("ERROR: KTX file has %u faces: a texture has 1, or 6 for a cube map\n", faces);
    return std::nullopt;
  }
  // Computed in 64 bits because six times a large element count can exceed 32 bits and wrap to a
  // plausible layer number. An element count of 0 means no array and counts as one, but
  // arrayElements itself stays 0 for the cube map test below.
  const std::uint64_t layers =
      static_cast<std::uint64_t>(faces) * std::max<std::uint32_t>(arrayElements, 1);
  // Sizes the interface cannot describe are refused before any copy.
  if (layers > 0x7FFFFFFFu || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || depth > 0x7FFFFFFFu ||
      mipLevels > 0x7FFFFFFFu) {
    std::printf("ERROR: KTX file has an unusable size: %ux%ux%u, %llu layers, %u levels\n", width,
                height, depth, static_cast<unsigned long long>(layers), mipLevels);
    return std::nullopt;
  }
  // The two flags differ for arrays. Six faces with 0 elements give 6 layers and six copies per
  // level. Six faces with 2 elements give 12 layers in one copy per level, since imageSize then
  // covers the whole level, yet the image must still be cube compatible.
  plan.cubeMap = faces == 6 && arrayElements == 0;
  plan.cubeCompatible = faces == 6;
  const TexelBlock block = *texels;
  plan.layout = {*format,
                 static_cast<std::int32_t>(width),
                 static_cast<std::int32_t>(height),
                 static_cast<std::int32_t>(depth),
                 static_cast<std::int32_t>(layers),
                 static_cast<std::int32_t>(mipLevels),
                 1};
  // The image must be one Vulkan can create, and its levels must hold the
  // regions the file gives: a depth without a height would make a 1D image
  // that the copies of deeper regions overrun. A cube map, and an array of
  // them, is judged as one (its faces must be square), and block-compressed
  // formats exist only as 2D images.
  const ImageCreation creation = imageCreationOf(plan.layout, plan.cubeCompatible);
  const char* fault = height == 0 && depth != 0 ? "a depth without a height" : imageCreationFault(creation);
  if (fault == nullptr && (block.width > 1 || block.height > 1) && creation.type != ImageCreation::Type::k2D) {
    fault = "a block-compressed format on an image that is not 2D";
  }
  if (fault != nullptr) {
    std::printf("ERROR: KTX file describes an image Vulkan cannot create (%s): %ux%ux%u, %llu layers, %u levels\n",
                fault, width, height, depth, static_cast<unsigned long long>(layers), mipLevels);
    return std::nullopt;
  }

  // Source offset s and staging offset o; every block must lie inside the
  // file, and staging offsets are aligned for the copy.
  std::uint64_t s = kHeaderSize + keyValueBytes;
  std::uint64_t o = 0;
  const std::uint64_t alignment = stagingAlignment(block);
  // The sum is made in 64 bits, so a huge key/value length cannot wrap it back into the file. An
  // offset equal to the size passes here and fails at the first imageSize read.
  if (s > size) {
    return truncated();
  }
  // For an 8x4 RGBA8 file with 4 levels and no key/value data, the imageSize words lie at 64, 196,
  // 232 and 244, and the blocks of 128, 32, 8 and 4 bytes at 68, 200, 236 and 248. Their staging
  // offsets are 0, 128, 160 and 168, and stagingSize ends at 172.
  for (std::uint32_t m = 0; m < mipLevels; ++m) {
    rhi::BufferImageCopyRange range;
    range.image.aspect = 1;
    // Shifting halves the size per level and the floor of 1 keeps small sides alive: width 5 gives
    // 5, 2, 1, 1. It also turns an unused height or depth of 0 into 1.
    range.image.width = std::max<std::uint32_t>(width >> m, 1);
    range.image.height = std::max<std::uint32_t>(height >> m, 1);
    range.image.depth = std::max<std::uint32_t>(depth >> m, 1);
    range.image.mipLevel = m;
    if (s + 4 > size) {
      return truncated();
    }
    const std::uint64_t imageSize = word(data, s);
    s += 4;
    // One imageSize word is read per level. For a single cube map it is the size of one face and
    // is used six times.
    const std::uint64_t blocks = plan.cubeMap ? layers : 1;
    for (std::uint64_t f = 0; f < blocks; ++f) {
      // The padding of the previous face can carry s past the end, so that is tested first;
      // otherwise size - s would wrap to a huge number and accept the block.
      if (s > size || imageSize > size - s) {
        return truncated();
      }
      range.bufferOffset = o;
      range.image.baseArrayLayer = plan.cubeMap ? static_cast<std::uint32_t>(f) : 0;
      range.image.layerCount = plan.cubeMap ? 1 : static_cast<std::uint32_t>(layers);
      // The copy reads the whole region from the staging buffer: a level
      // that holds fewer bytes would make it read past the level's data.
      if (imageSize < regionBytes(block, range)) {
        std::printf("ERROR: KTX level %u holds %llu bytes, fewer than its %ux%ux%u region of %u layers needs\n", m,
                    static_cast<unsigned long long>(imageSize), range.image.width, range.image.height,
                    range.image.depth, range.image.layerCount);
        return std::nullopt;
      }
      // Both lists gain their entry together, because loadKtxFile pairs them by index.
      plan.ranges.push_back(range);
      plan.copies.push_back({s, imageSize});
      // The two offsets advance by different rules: the staging side by the copy's alignment, the
      // file side by 4. A 9-byte RGB block moves o from 0 to 12. Padding missing after the very
      // last block is accepted, as nothing is read there.
      o = alignedUp(o + imageSize, alignment);
      s += padded(imageSize);
    }
  }
  plan.stagingSize = o;
  return plan;
}

rhi::Image::Usage ktxImageUsage(const KtxUpload& plan) {
  rhi::Image::Usage usage;
  usage.sampled = true;
  // Taken from cubeCompatible, not cubeMap, which is false for an array of cube maps.
  usage.cubeMap = plan.cubeCompatible;
  return usage;
}

Loader<rhi::Image> loadKtxFile(std::shared_ptr<rhi::Rhi> rhi,
                               std::shared_ptr<IAssetLoader> assetLoader, std::string name) {
  // The task owns the device, the asset loader and the name, so the caller may drop its own
  // references before the task runs.
  return Loader<rhi::Image>(loaderQueue->enqueue(
      [rhi = std::move(rhi), assetLoader = std::move(assetLoader),
       name = std::move(name)]() -> Loader<rhi::Image>::Result {
        if (!rhi || !assetLoader) {
          return {};
        }
        std::unique_ptr<Asset> asset = assetLoader->loadAsset(name + ".ktx");
        if (!asset || asset->buffer() == nullptr) {
          return {};
        }
        const auto* data = static_cast<const std::uint8_t*>(asset->buffer());
        const std::uint64_t size = asset->length();
        // The plan holds offsets, not bytes, so the asset must stay alive until the copies below
        // are done.
        std::optional<KtxUpload> plan = planKtxUpload(data, size);
        if (!plan) {
          return {};
        }
        rhi::Buffer::Usage stagingUsage;
        stagingUsage.hostAccess = true;
        std::shared_ptr<rhi::Buffer> staging =
            rhi->createBuffer(static_cast<std::size_t>(std::max<std::uint64_t>(plan->stagingSize, 1)), stagingUsage);
        if (!staging) {
          return {};
        }
        staging->setDebugName("Gfx_ktxStagingBuffer");
        std::unique_ptr<rhi::Buffer::Mapping> mapping =
            staging->map({0, rhi::Buffer::Region::kEnd});
        if (!mapping) {
          return {};
        }
        std::shared_ptr<rhi::Image> image = rhi->createImage(plan->layout, ktxImageUsage(*plan), nullptr);
        if (!image) {
          return {};
        }
        image->setDebugName("Texture_" + name);
        auto* target = static_cast<std::uint8_t*>(mapping->address);
        // bufferOffset is both where the bytes are written here and where the GPU copy reads them,
        // so the two sides agree without a second calculation.
        for (std::size_t i = 0; i < plan->copies.size(); ++i) {
          std::memcpy(target + plan->ranges[i].bufferOffset, data + plan->copies[i].source,
                      plan->copies[i].size);
        }
        // The bytes must be written and flushed before the copy that reads them is submitted.
        mapping->flush({0, rhi::Buffer::Region::kEnd});

        rhi::CommandRecorder* recorder = rhi->beginRecording(nullptr, 0);
        if (recorder == nullptr) {
          return {};
        }
        std::unique_ptr<rhi::SyncPoint> sync = recorder->record([&](rhi::Commands* commands) {
          rhi->beginDebugMarker(commands, "Gfx_UploadKtx");
          // The image has no contents yet, so it goes from undefined to a copy target. After the
          // copy, the second barrier makes it usable for graphics work; swapping these steps would
          // copy into an image in the wrong state.
          image->insertMemoryBarrier(commands, {nullptr, nullptr,
                                                rhi::GpuMemoryBarrier::Usage::undefined,
                                                rhi::GpuMemoryBarrier::Usage::transferDst, true});
          staging->copyToImage(commands, image, plan->ranges.data(), plan->ranges.size());
          image->insertMemoryBarrier(commands, {nullptr, nullptr,
                                                rhi::GpuMemoryBarrier::Usage::transferDst,
                                                rhi::GpuMemoryBarrier::Usage::graphics, true});
          rhi->endDebugMarker(commands);
        });
        rhi->endRecording(recorder);
        rhi->flush();
        Loader<rhi::Image>::Result result;
        // The image is returned before its upload has necessarily run. The sync point travels with
        // it so that Loader::get can wait.
        result.syncPoint = std::move(sync);
        result.value = std::move(image);
        return result;
      }));
}

}  // namespace vexa::pentol::gfx
