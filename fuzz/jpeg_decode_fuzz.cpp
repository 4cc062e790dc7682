// The passthrough JPEG decoder on arbitrary frames: an image is decoded or
// refused with a reason, nothing is written outside the eye buffer, and a
// refused frame leaves nothing allocated (LeakSanitizer checks every run).
// The first byte picks the eye buffer's size, so images smaller and larger
// than the buffer both take their paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "passthrough/sim_jpeg_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t width = 1 + (data[0] & 0x0F) * 4;
  const std::uint32_t height = 1 + (data[0] >> 4) * 2;
  const std::string jpeg(reinterpret_cast<const char*>(data + 1), size - 1);

  constexpr std::uint32_t kGuard = 0x5A5A5A5Au;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::uint32_t> buffer(pixels + 16, kGuard);
  std::string error;
  const bool decoded = tessaly::decodeJpegInto(jpeg, reinterpret_cast<std::uint8_t*>(buffer.data()), width, height,
                                               static_cast<std::size_t>(width) * 4, error);
  if (decoded != error.empty()) std::abort();
  for (std::size_t i = pixels; i < buffer.size(); ++i) {
    if (buffer[i] != kGuard) std::abort();
  }
  return 0;
}
