#include "jpeg_encoder.h"

#include <turbojpeg.h>

#include <limits>

namespace ambrel {

namespace {

// Each streaming thread keeps one compressor and one output buffer of the
// worst-case size for the largest image it has encoded, so a frame costs no
// set-up and no fresh pages.
struct Compressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  ~Compressor() {
    tjFree(buffer);
    if (handle != nullptr) {
      tjDestroy(handle);
    }
  }
};

}  // namespace

std::string compressRGBAPixelsToJpeg(const std::vector<std::uint8_t>& pixels, int width, int height) {
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 4 ||
      pixels.size() / 4 / static_cast<std::size_t>(width) < static_cast<std::size_t>(height)) {
    return {};
  }
  thread_local Compressor compressor;
  if (compressor.handle == nullptr) {
    compressor.handle = tjInitCompress();
    if (compressor.handle == nullptr) {
      return {};
    }
  }
  const unsigned long needed = tjBufSize(width, height, TJSAMP_444);
  if (needed == static_cast<unsigned long>(-1)) {
    return {};
  }
  if (compressor.capacity < needed) {
    tjFree(compressor.buffer);
    compressor.buffer = tjAlloc(static_cast<int>(needed));
    compressor.capacity = compressor.buffer != nullptr ? needed : 0;
    if (compressor.buffer == nullptr) {
      return {};
    }
  }
  unsigned char* jpeg = compressor.buffer;
  unsigned long jpegSize = compressor.capacity;
  const int status = tjCompress2(compressor.handle, pixels.data(), width, width * 4, height, TJPF_RGBA, &jpeg,
                                 &jpegSize, TJSAMP_444, 80, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (status != 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(jpeg), jpegSize);
}

}  // namespace ambrel
