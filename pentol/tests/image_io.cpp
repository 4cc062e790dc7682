/*
 * Moves texels between host memory and GPU images for the tests, and converts between float and
 * half precision. Both transfers go through a host-visible buffer: they record a copy between two
 * image barriers, flush, and block until the GPU is done. Because of that wait, the local buffers
 * can be released on return and the caller sees finished results.
 */
#include "image_io.h"

#include <cmath>
#include <cstring>

namespace pentol_test {

using namespace vexa::pentol::rhi;

std::uint16_t toHalf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  // Moves the exponent from bias 127 to bias 15: 1.0f has 127, which becomes 15 and encodes as
  // 0x3C00.
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (value == 0.0f) return static_cast<std::uint16_t>(sign);
  // Too large for a half, so it becomes infinity. Float infinities and NaN also end here, as their
  // exponent field of 255 gives 143.
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // Magnitudes below 2^-14 become a signed zero; no subnormal halves are produced.
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  // Round to nearest.
  mantissa += 0x1000u;
  // Rounding carried out of the mantissa, which is now zero, so the exponent goes up by one. 65520
  // has exponent 30 and carries to 31, which is infinity.
  if (mantissa & 0x800000u) {
    return static_cast<std::uint16_t>(sign | ((exponent + 1) << 10));
  }
  return static_cast<std::uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

float fromHalf(std::uint16_t bits) {
  const float sign = (bits & 0x8000u) ? -1.0f : 1.0f;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  // Zero and subnormals have no implicit leading 1. Although toHalf makes no subnormals, texels
  // written by the GPU may hold them.
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  // The mantissa is ignored here, so a NaN also reads as infinity.
  if (exponent == 31) return sign * INFINITY;
  return sign * std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
}

void upload(Rhi& rhi, const std::shared_ptr<Image>& image, const std::vector<std::uint8_t>& bytes,
            std::uint32_t width, std::uint32_t height, std::uint32_t level, std::uint32_t layer,
            std::uint32_t layerCount) {
  Buffer::Usage host;
  host.hostAccess = true;
  auto staging = rhi.createBuffer(bytes.size(), host);
  {
    auto mapping = staging->map({0, Buffer::Region::kEnd});
    std::memcpy(mapping->address, bytes.data(), bytes.size());
    // Makes the host's writes visible to the device before the copy is submitted.
    mapping->flush({0, Buffer::Region::kEnd});
  }
  rhi.recordCommands(
      [&](Commands* commands) {
        image->insertMemoryBarrier(commands, {nullptr, nullptr, GpuMemoryBarrier::Usage::undefined,
                                              GpuMemoryBarrier::Usage::transferDst, true});
        BufferImageCopyRange range;
        range.image.width = width;
        range.image.height = height;
        range.image.mipLevel = level;
        range.image.baseArrayLayer = layer;
        range.image.layerCount = layerCount;
        staging->copyToImage(commands, image, &range, 1);
        image->insertMemoryBarrier(commands, {nullptr, nullptr, GpuMemoryBarrier::Usage::transferDst,
                                              GpuMemoryBarrier::Usage::graphics, true});
      },
      nullptr, 0);
  rhi.flush()->wait();
}

std::vector<std::uint8_t> readBack(Rhi& rhi, const std::shared_ptr<Image>& image,
                                   std::uint32_t width, std::uint32_t height,
                                   std::uint32_t bytesPerTexel, std::uint32_t level,
                                   std::uint32_t layer, GpuMemoryBarrier::Usage state) {
  Buffer::Usage host;
  host.hostAccess = true;
  // Widened before multiplying, so the product is not limited to 32 bits.
  const std::size_t size = static_cast<std::size_t>(width) * height * bytesPerTexel;
  auto buffer = rhi.createBuffer(size, host);
  rhi.recordCommands(
      [&](Commands* commands) {
        image->insertMemoryBarrier(commands, {nullptr, nullptr, state,
                                              GpuMemoryBarrier::Usage::transferSrc,
                                              state == GpuMemoryBarrier::Usage::attachment});
        BufferImageCopyRange range;
        range.image.width = width;
        range.image.height = height;
        range.image.mipLevel = level;
        range.image.baseArrayLayer = layer;
        image->copyToBuffer(commands, buffer, &range, 1);
        image->insertMemoryBarrier(commands, {nullptr, nullptr, GpuMemoryBarrier::Usage::transferSrc,
                                              state, true});
      },
      nullptr, 0);
  rhi.flush()->wait();
  auto mapping = buffer->map({0, Buffer::Region::kEnd});
  // Has to follow the wait: it makes the finished copy visible to the host before the bytes are
  // read.
  mapping->invalidate({0, Buffer::Region::kEnd});
  const auto* first = static_cast<const std::uint8_t*>(mapping->address);
  return std::vector<std::uint8_t>(first, first + size);
}

std::vector<float> halfTexels(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 2 * i, 2);
    values[i] = fromHalf(bits);
  }
  return values;
}

}  // namespace pentol_test
