#pragma once

// Decoding of the JPEG eye images the environment server streams.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaly {

// Largest JPEG side taken from the server.
inline constexpr std::uint32_t kMaxJpegSide = 4096;

// Decodes a JPEG image into RGBA rows of `stride` bytes, at most `width`
// pixels of at most `height` rows. Never ends the process: bad data gives
// false with the reason in `error` (the rows may then be partly written).
bool decodeJpegInto(const std::string& jpeg, std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                    std::size_t stride, std::string& error);

}  // namespace tessaly
