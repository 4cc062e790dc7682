#include "jpeg_encoder.h"

#include <turbojpeg.h>

#include <limits>

namespace ambrel {

std::string compressRGBAPixelsToJpeg(const std::vector<std::uint8_t>& pixels, int width, int height) {
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 4 ||
      pixels.size() / 4 / static_cast<std::size_t>(width) < static_cast<std::size_t>(height)) {
    return {};
  }
  tjhandle compressor = tjInitCompress();
  if (compressor == nullptr) {
    return {};
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  int status = tjCompress2(compressor, pixels.data(), width, width * 4, height, TJPF_RGBA, &jpeg, &jpegSize,
                           TJSAMP_444, 80, TJFLAG_FASTDCT);
  tjDestroy(compressor);
  std::string result;
  if (status == 0) {
    result.assign(reinterpret_cast<const char*>(jpeg), jpegSize);
  }
  tjFree(jpeg);
  return result;
}

}  // namespace ambrel
