#pragma once

#include <cstdint>

namespace vexa::pentol::gfx {

// Fixed-function settings of a drawable's pipeline. Compare and stencil
// operations in Vulkan's numbering.
struct Material {
  struct Properties {
    std::int32_t depthCompareOp = 1;  // less
    // 0 opaque; 1 additive; 2 and 3 under the destination's alpha.
    std::int32_t blendMode = 0;
    // Part of the pipeline key only; the pipeline helpers do not read it.
    std::uint8_t variant = 1;
    std::uint32_t colorWriteMask = 0xFFFFFFFFu;
    bool depthWrite = true;
    bool depthTest = true;
    bool stencilTest = false;
    // Read by nothing and left out of the pipeline key.
    std::uint8_t unused = 0;
    std::int32_t stencilCompareOp = 7;  // always
    std::uint32_t stencilCompareMask = 255;
    std::uint32_t stencilWriteMask = 255;
    std::uint32_t stencilReference = 255;
    std::int32_t stencilFailOp = 0;
    std::int32_t stencilPassOp = 0;
    std::int32_t stencilDepthFailOp = 0;
  };

  // Depth-tested and depth-written, no blending.
  static constexpr Properties opaque{1, 0, 1, 15, true, true, false, 0, 7, 255, 255, 255, 0, 0, 0};
  // Drawn where the depth is less or equal, depth kept.
  static constexpr Properties overwrite{2, 0, 1, 15, false, true, false, 0, 7, 255, 255, 255, 0, 0, 0};
  // No depth test or write.
  static constexpr Properties normalization{1, 0, 1, 15, false, false, false, 0, 7, 255, 255, 255, 0, 0, 0};
};

}  // namespace vexa::pentol::gfx
