// Decode speed of one 1024 x 1024 passthrough eye image: the runtime's
// row-by-row decode into its eye buffer beside TurboJPEG's tjDecompress2 of
// the same JPEG into RGBA, and a memcpy of the decoded bytes (what a fill
// copies into the upload buffer). Prints MB/s of decoded pixels.
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "passthrough/sim_passthrough_impl.h"

namespace {

constexpr int kSide = 1024;

// A room-like image: smooth gradients with a few hard edges.
std::string roomJpeg() {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * kSide + x) * 4];
      const bool box = (x / 128 + y / 160) % 3 == 0;
      p[0] = static_cast<unsigned char>(box ? 180 : 60 + x / 16);
      p[1] = static_cast<unsigned char>(box ? 90 : 70 + y / 16);
      p[2] = static_cast<unsigned char>(box ? 40 : 80);
      p[3] = 255;
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, pixels.data(), kSide, 0, kSide, TJPF_RGBA, &out, &size, TJSAMP_444, 80, TJFLAG_FASTDCT);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

template <class F>
double megabytesPerSecond(F&& run, int rounds) {
  run();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(kSide) * kSide * 4 * rounds / seconds / 1e6;
}

}  // namespace

int main() {
  const std::string jpeg = roomJpeg();
  const int rounds = 40;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(kSide) * kSide * 4);
  std::vector<unsigned char> copy(buffer.size());
  std::string error;
  const double ours = megabytesPerSecond(
      [&] { tessaly::decodeJpegInto(jpeg, buffer.data(), kSide, kSide, kSide * 4, error); }, rounds);
  tjhandle handle = tjInitDecompress();
  const double turbo = megabytesPerSecond(
      [&] {
        tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), buffer.data(), kSide,
                      0, kSide, TJPF_RGBA, TJFLAG_FASTDCT);
      },
      rounds);
  tjDestroy(handle);
  const double memcpyRate = megabytesPerSecond([&] { std::memcpy(copy.data(), buffer.data(), buffer.size()); }, 200);
  std::printf("passthrough JPEG eye image %dx%d, %zu bytes compressed\n", kSide, kSide, jpeg.size());
  std::printf("  runtime decode        %10.1f MB/s\n", ours);
  std::printf("  tjDecompress2 (peer)  %10.1f MB/s\n", turbo);
  std::printf("  ratio                 %10.2f (target at least 0.90)\n", ours / turbo);
  std::printf("  memcpy of eye bytes   %10.1f MB/s (the fill's CPU copy)\n", memcpyRate);
  return 0;
}
