#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

class Buffer;

// Pixel formats of the interface; each stands for exactly one Vulkan format
// (formatToInt). Also the format of vertex attributes.
enum class ImageFormat : std::int32_t {
  R8G8B8_SRGB = 0,
  R8G8B8A8_SRGB = 1,
  B8G8R8A8_SRGB = 2,
  R8G8B8_UNORM = 3,
  R8G8B8A8_UNORM = 4,
  A2R10G10B10_UNORM_PACK32 = 5,
  B10G11R11_UFLOAT_PACK32 = 6,
  R16G16B16A16_SFLOAT = 7,
  R16G16B16_SFLOAT = 8,
  R16_SFLOAT = 9,
  R16_UNORM = 10,
  R8_UNORM = 11,
  R8_UINT = 12,
  R32G32B32A32_SFLOAT = 13,
  R32G32B32_SFLOAT = 14,
  R32G32_SFLOAT = 15,
  R16G16_SFLOAT = 16,
  R16G16_UINT = 17,
  R16G16_UNORM = 18,
  R32_SFLOAT = 19,
  R32_UINT = 20,
  R8G8_UNORM = 21,
  D16_UNORM = 22,
  D24_UNORM_S8_UINT = 23,
  D32_SFLOAT = 24,
  D32_SFLOAT_S8_UINT = 25,
  ASTC_4x4_SRGB = 26,
  ASTC_4x4_UNORM = 27,
  ASTC_5x4_SRGB = 28,
  ASTC_5x4_UNORM = 29,
  ASTC_5x5_SRGB = 30,
  ASTC_5x5_UNORM = 31,
  ASTC_6x5_SRGB = 32,
  ASTC_6x5_UNORM = 33,
  ASTC_6x6_SRGB = 34,
  ASTC_6x6_UNORM = 35,
  ASTC_8x5_SRGB = 36,
  ASTC_8x5_UNORM = 37,
  ASTC_8x6_SRGB = 38,
  ASTC_8x6_UNORM = 39,
  ASTC_8x8_SRGB = 40,
  ASTC_8x8_UNORM = 41,
  ASTC_10x5_SRGB = 42,
  ASTC_10x5_UNORM = 43,
  ASTC_10x10_SRGB = 44,
  ASTC_10x10_UNORM = 45,
  ASTC_12x10_SRGB = 46,
  ASTC_12x10_UNORM = 47,
  ASTC_12x12_SRGB = 48,
  ASTC_12x12_UNORM = 49,
};

// The shape of an image. A height below 1 makes it one-dimensional, else a
// depth below 1 two-dimensional, else three-dimensional.
struct ImageLayout {
  ImageFormat format = ImageFormat::R8G8B8A8_UNORM;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t depth = 0;
  std::int32_t layers = 1;
  std::int32_t mipLevels = 1;
  std::int32_t samples = 1;  // Vulkan sample-count bit value
};

// The image the interface creates for a layout: its type (from the layout's
// height and depth: 0 height makes a 1D image, 0 depth a 2D one), the
// cube-compatible flag and the 2D-array-compatible flag (3D images) it sets,
// its extent (1 for the dimensions the type lacks), level, layer and sample
// counts. Only an image wanted as a cube map (`cubeMap`, the usage option of
// that name) is cube compatible, whatever its shape: a shape Vulkan cannot
// make a cube of then breaks the cube rule of imageCreationFault instead of
// quietly becoming a plain array, and a plain array of six square layers
// never passes for a cube map.
struct ImageCreation {
  enum class Type { k1D, k2D, k3D };
  Type type = Type::k2D;
  bool cubeCompatible = false;
  bool array2DCompatible = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;
  std::uint32_t mipLevels = 0;
  std::uint32_t arrayLayers = 0;
  std::uint32_t samples = 1;  // Vulkan sample-count bit value
};
ImageCreation imageCreationOf(const ImageLayout& layout, bool cubeMap = false);

// The rule of Vulkan's image creation that `image` breaks (every extent at
// least 1, the extent its type allows, at least one and at most
// log2(largest extent) + 1 levels, at least one layer and one only for 3D,
// cube-compatible only for square 2D images of 6 layers or more,
// 2D-array-compatible only for 3D, a sample count of one of Vulkan's values,
// more than one sample only for single-level 2D images that are not cube
// compatible); null when it breaks none. Limits of a particular device and
// format are not judged here.
const char* imageCreationFault(const ImageCreation& image);

// A region of one image. An aspect of -1 means the format's default aspect.
struct ImageRange {
  std::int32_t aspect = -1;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;
  std::uint32_t mipLevel = 0;
  std::uint32_t baseArrayLayer = 0;
  std::uint32_t layerCount = 1;
};

// One buffer-image copy region; buffer row length and image height in texels,
// 0 meaning tightly packed.
struct BufferImageCopyRange {
  std::uint64_t bufferOffset = 0;
  std::uint32_t bufferRowLength = 0;
  std::uint32_t bufferImageHeight = 0;
  ImageRange image;
};

// One 16-byte clear value, laid out like VkClearValue.
union ClearValues {
  float color[4];
  std::int32_t colorInt[4];
  std::uint32_t colorUint[4];
  struct {
    float depth;
    std::uint32_t stencil;
  } depthStencil;
};

// A block of device memory.
class Memory {
 public:
  struct ExternalNativeMemory {
    void* nativeHandle = nullptr;   // not read by the Vulkan implementation
    std::uint32_t handleTypes = 0;  // Vulkan external-memory handle-type bits
  };

  virtual ~Memory() = default;
};

// An image: clear, blit, copies, views, memory binding and barriers.
class Image : public ObjectWithName {
 public:
  struct Usage {
    bool sampled = false;
    bool storage = false;
    bool reserved = false;  // not read by the Vulkan implementation
    bool attachment = false;
    bool inputAttachment = false;
    bool hostAccess = false;
    bool fragmentDensityMap = false;
    bool transient = false;
    bool transfer = false;
    bool exportable = false;
    bool memoryDeferred = false;
    bool memoryAliased = false;
    // Made cube compatible, to be viewed as a cube map (or an array of them):
    // no other image is.
    bool cubeMap = false;
    // Views may have another format of the image's compatibility class (the
    // UNORM form of an sRGB format, say).
    bool mutableFormat = false;
    // One transfer direction each, beside `transfer` (both).
    bool transferSource = false;
    bool transferDestination = false;
    // Sampled and storage colour images are given both transfer directions
    // unless this is false; an image whose every use is named leaves it so.
    bool impliedTransfer = true;
  };

  class View : public BindableResource {
   public:
    // Vulkan's view types in Vulkan's order; any other value makes a 1D view.
    enum Type : std::uint32_t {
      Type1D = 0,
      Type2D = 1,
      Type3D = 2,
      TypeCube = 3,
      Type1DArray = 4,
      Type2DArray = 5,
      TypeCubeArray = 6,
    };
    // A count of 0 means all remaining levels or layers.
    struct Range {
      std::uint32_t base = 0;
      std::uint32_t count = 0;
    };

    virtual std::shared_ptr<Image> image() const = 0;
  };

  // Clears every level and layer and leaves the image ready for shader reads.
  virtual void clear(Commands* commands, const ClearValues& value) = 0;
  // Scaled copy into `destination` (both already in the transfer layouts);
  // filter 1 is linear, any other value nearest.
  virtual void blit(Commands* commands, const std::shared_ptr<Image>& destination,
                    const ImageRange& source, const ImageRange& target, std::uint32_t filter) = 0;
  virtual void copyToBuffer(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                            const BufferImageCopyRange* ranges, std::size_t count) = 0;
  virtual std::shared_ptr<View> createView(View::Type type, const View::Range& mips,
                                           const View::Range& layers) = 0;
  virtual std::uint64_t memorySizeRequired() = 0;
  virtual void bindMemory(const std::shared_ptr<Memory>& memory, std::uint64_t offset) = 0;
  // A barrier over the whole image.
  virtual void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) = 0;
};

}  // namespace vexa::pentol::rhi
