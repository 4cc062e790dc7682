#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/rhi/rhi.h"

namespace pentol_test {

// Half-precision floats, for normal values, zero and infinities.
std::uint16_t toHalf(float value);
float fromHalf(std::uint16_t bits);

// Copies `bytes` into one level and `layerCount` layers of `image` and leaves the image
// ready for shader reads (from any earlier state; its contents are replaced).
void upload(vexa::pentol::rhi::Rhi& rhi, const std::shared_ptr<vexa::pentol::rhi::Image>& image,
            const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height,
            std::uint32_t level, std::uint32_t layer, std::uint32_t layerCount = 1);

// The texels of one level and layer of an image that is ready for shader
// reads; it is left ready for shader reads again.
std::vector<std::uint8_t> readBack(vexa::pentol::rhi::Rhi& rhi,
                                   const std::shared_ptr<vexa::pentol::rhi::Image>& image,
                                   std::uint32_t width, std::uint32_t height,
                                   std::uint32_t bytesPerTexel, std::uint32_t level,
                                   std::uint32_t layer,
                                   vexa::pentol::rhi::GpuMemoryBarrier::Usage state =
                                       vexa::pentol::rhi::GpuMemoryBarrier::Usage::graphics);

// Half-float RGBA texels as floats (four per texel).
std::vector<float> halfTexels(const std::vector<std::uint8_t>& bytes);

}  // namespace pentol_test
