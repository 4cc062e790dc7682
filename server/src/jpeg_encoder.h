#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ambrel {

// One JPEG image (4:4:4, quality 80, fast DCT) of `width` x `height` RGBA
// pixels, rows from the top without gaps; alpha is ignored. Empty when the
// sizes do not fit the pixels or encoding fails.
std::string compressRGBAPixelsToJpeg(const std::vector<std::uint8_t>& pixels, int width, int height);

}  // namespace ambrel
