#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

// What a shader samples: an image view paired with a sampler that the device
// shares between textures of equal parameters.
class Texture : public BindableResource {
 public:
  // 0 averages the texels a sample covers; 1 and 2 take their minimum or maximum.
  enum class ReductionMode : std::int32_t { weightedAverage = 0, min = 1, max = 2 };

  struct Parameters {
    std::int32_t magFilter = 0;   // 0 nearest, any other value linear
    std::int32_t minFilter = 0;   // 0 nearest, any other value linear
    std::int32_t mipmapMode = 0;  // 0 nearest, any other value linear
    std::optional<float> maxAnisotropy;  // set: anisotropic filtering up to this
    // 0 clamp to edge, 1 clamp to a transparent black border, 2 repeat, 3 mirrored repeat
    std::int32_t addressModeU = 0;
    std::int32_t addressModeV = 0;
    std::int32_t addressModeW = 0;
    bool unnormalizedCoordinates = false;
    std::optional<float> minLod;  // unset: 0.0
    std::optional<float> maxLod;  // unset: 1000.0
    ReductionMode reductionMode = ReductionMode::weightedAverage;
  };

  // A barrier over the texture's view.
  virtual void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) = 0;
  // The view's layout (sizes reduced by its base mip level).
  virtual ImageLayout layout() const = 0;
  virtual std::shared_ptr<Image> image() const = 0;
  virtual std::shared_ptr<Image::View> imageView() const = 0;
};

}  // namespace vexa::pentol::rhi
