#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/rhi/image.h"

namespace vexa::pentol::gfx {

// The images a renderer draws into: image sets of one colour target (with
// the renderer's view count of layers) and, optionally, a fragment density
// map; depth image sets of the same form (an empty entry: none).
class IRenderSurfaceProvider {
 public:
  using ImageSets = std::vector<std::vector<std::shared_ptr<rhi::Image>>>;

  virtual ~IRenderSurfaceProvider() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t msaaSamples() const = 0;
  virtual std::uint32_t sliceCount() const = 0;
  // True when finished targets must end in the presentation layout.
  virtual bool requiresPresentLayout() const = 0;
  virtual const ImageSets& images() const = 0;
  virtual const ImageSets& imagesDepth() const = 0;
};

// The base of the library's renderers.
class Renderer {
 public:
  virtual ~Renderer() = default;
};

}  // namespace vexa::pentol::gfx
