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
  std::unique_ptr<SyncPoint> point = recorder->record(std::move(callback));
  endRecording(recorder);
  return point;
}

ImageCreation imageCreationOf(const ImageLayout& layout, bool cubeMap) {
  ImageCreation image;
  image.cubeCompatible = cubeMap;
  image.width = static_cast<std::uint32_t>(std::max<std::int32_t>(layout.width, 0));
  image.height = 1;
  image.depth = 1;
  if (layout.height < 1) {
    image.type = ImageCreation::Type::k1D;
  } else if (layout.depth < 1) {
    image.type = ImageCreation::Type::k2D;
    image.height = static_cast<std::uint32_t>(layout.height);
    image.cubeCompatible = cubeMap || (layout.width == layout.height && layout.layers % 6 == 0);
  } else {
    image.type = ImageCreation::Type::k3D;
    image.height = static_cast<std::uint32_t>(layout.height);
    image.depth = static_cast<std::uint32_t>(layout.depth);
    image.array2DCompatible = true;
  }
  image.mipLevels = static_cast<std::uint32_t>(std::max<std::int32_t>(layout.mipLevels, 0));
  image.arrayLayers = static_cast<std::uint32_t>(std::max<std::int32_t>(layout.layers, 0));
  return image;
}

}  // namespace vexa::pentol::rhi
