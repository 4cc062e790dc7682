/*
 * Records one command list in a single call, and turns an image layout into creation parameters
 * that can be tested against Vulkan's rules for images. recordCommands is built from the virtual
 * beginRecording, record and endRecording, so an implementation that supplies those gets it by
 * inheritance. imageCreationOf refuses nothing; imageCreationFault names the first broken rule or
 * returns null, so the order of its tests decides which message a doubly wrong image gets.
 */
#include "pentol/src/rhi/rhi.h"

#include <algorithm>

namespace vexa::pentol::rhi {

namespace {
// Stands for no submission at all.
class NoSubmission final : public SyncPoint {
 public:
  void wait() override {}
};
}  // namespace

std::unique_ptr<SyncPoint> Rhi::recordCommands(std::function<void(Commands*)>&& callback,
                                               void* const* nativeCommandBuffers,
                                               std::size_t count) {
  CommandRecorder* recorder = beginRecording(nativeCommandBuffers, count);
  if (recorder == nullptr) {
    return std::make_unique<NoSubmission>();
  }
  // The recorder goes back only after record has returned, because endRecording may make it
  // available to another thread at once.
  std::unique_ptr<SyncPoint> point = recorder->record(std::move(callback));
  endRecording(recorder);
  return point;
}

// Sizes below 1 choose the type: 64x0x0 becomes 1D, 64x64x0 becomes 2D, and 64x64x1 is already 3D
// with a depth of 1. A height below 1 gives 1D even when a depth is set.
ImageCreation imageCreationOf(const ImageLayout& layout, bool cubeMap) {
  ImageCreation image;
  image.cubeCompatible = cubeMap;
  // Clamping turns -1 into 0, which imageCreationFault refuses; a bare cast would give 4294967295.
  image.width = static_cast<std::uint32_t>(std::max<std::int32_t>(layout.width, 0));
  image.height = 1;
  image.depth = 1;
  if (layout.height < 1) {
    image.type = ImageCreation::Type::k1D;
  } else if (layout.depth < 1) {
    image.type = ImageCreation::Type::k2D;
    image.height = static_cast<std::uint32_t>(layout.height);
  } else {
    image.type = ImageCreation::Type::k3D;
    image.height = static_cast<std::uint32_t>(layout.height);
    image.depth = static_cast<std::uint32_t>(layout.depth);
    image.array2DCompatible = true;
  }
  image.mipLevels = static_cast<std::uint32_t>(std::max<std::int32_t>(layout.mipLevels, 0));
  image.arrayLayers = static_cast<std::uint32_t>(std::max<std::int32_t>(layout.layers, 0));
  image.samples = static_cast<std::uint32_t>(layout.samples);
  return image;
}

const char* imageCreationFault(const ImageCreation& image) {
  using Type = ImageCreation::Type;
  if (image.width == 0 || image.height == 0 || image.depth == 0) {
    return "an extent of 0";
  }
  if (image.type == Type::k1D && (image.height != 1 || image.depth != 1)) {
    return "a 1D image higher or deeper than 1";
  }
  if (image.type == Type::k2D && image.depth != 1) {
    return "a 2D image deeper than 1";
  }
  if (image.mipLevels == 0) {
    return "no mip level";
  }
  const std::uint32_t largest = std::max({image.width, image.height, image.depth});
  std::uint32_t fullChain = 1;  // floor(log2(largest)) + 1
  // For 300, 300 >> 8 is 1 and 300 >> 9 is 0, so the loop stops at 9 levels. The bound of 32
  // prevents a shift by the full width of the type, which is undefined in C++.
  while (fullChain < 32 && (largest >> fullChain) != 0) {
    ++fullChain;
  }
  if (image.mipLevels > fullChain) {
    return "more mip levels than log2 of the largest extent plus one";
  }
  if (image.arrayLayers == 0) {
    return "no array layer";
  }
  if (image.type == Type::k3D && image.arrayLayers != 1) {
    return "a 3D image with array layers";
  }
  if (image.cubeCompatible &&
      (image.type != Type::k2D || image.width != image.height || image.arrayLayers < 6)) {
    return "a cube map that is not a square 2D image of 6 layers or more";
  }
  if (image.array2DCompatible && image.type != Type::k3D) {
    return "2D-array compatibility on an image that is not 3D";
  }
  // Vulkan's sample counts are the single bits 1 to 64; a sum of them (3) is
  // no sample count, whatever the device's sample-count mask holds.
  if (image.samples == 0 || image.samples > 64 || (image.samples & (image.samples - 1)) != 0) {
    // Zero is tested by itself, since 0 & (0 - 1) is 0 and would pass as a single bit.
    return "a sample count that is not 1, 2, 4, 8, 16, 32 or 64";
  }
  if (image.samples > 1 && (image.type != Type::k2D || image.cubeCompatible || image.mipLevels != 1)) {
    return "more than one sample on an image that is not a single-level 2D image without cube compatibility";
  }
  return nullptr;
}

}  // namespace vexa::pentol::rhi
