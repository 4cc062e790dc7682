// What the runtime takes from the environment server's wire: JPEG eye images
// (bad data never ends the process, nothing lands outside the eye buffer,
// oversized images are refused) and shared surfaces announced by id (every
// value the peer controls is checked before the mapping is used).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "passthrough/sim_passthrough_impl.h"
#include "sanitizer_build.h"
#include "shared_surface/shared_surface.h"

namespace tessaly::test {
namespace {

// A JPEG of a solid colour, encoded as the server encodes its eye images.
std::string solidJpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = 255;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGBA, &out, &size, TJSAMP_444, 90, 0), 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// Eye buffer of 16 x 8 pixels with guard pixels after it.
struct GuardedBuffer {
  static constexpr std::uint32_t kWidth = 16, kHeight = 8, kGuard = 64;
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kWidth * kHeight + kGuard, 0x12345678u);
  std::uint8_t* rows() { return reinterpret_cast<std::uint8_t*>(pixels.data()); }
  bool guardIntact() const {
    for (std::uint32_t i = kWidth * kHeight; i < pixels.size(); ++i) {
      if (pixels[i] != 0x12345678u) return false;
    }
    return true;
  }
};

TEST(JpegEyeImages, DecodeFitsTheBufferAndRefusesBadData) {
  struct Case {
    const char* name;
    std::string jpeg;
    bool decodes;
  };
  std::string corrupt = solidJpeg(16, 8, 10, 200, 30);
  corrupt.resize(corrupt.size() / 3);
  std::string garbage(300, '\x42');
  // A header that declares 60000 x 60000 pixels: the frame-size fields of SOF0.
  std::string huge = solidJpeg(16, 8, 10, 200, 30);
  for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
    if (static_cast<unsigned char>(huge[i]) == 0xFF && static_cast<unsigned char>(huge[i + 1]) == 0xC0) {
      huge[i + 5] = static_cast<char>(0xEA);
      huge[i + 6] = static_cast<char>(0x60);
      huge[i + 7] = static_cast<char>(0xEA);
      huge[i + 8] = static_cast<char>(0x60);
      break;
    }
  }
  const Case cases[] = {
      {"same size", solidJpeg(16, 8, 10, 200, 30), true},
      {"larger than the buffer", solidJpeg(40, 30, 10, 200, 30), true},
      {"truncated", corrupt, false},
      {"not a JPEG", garbage, false},
      {"empty", std::string(), false},
      {"60000 x 60000 header", huge, false},
      {"5000 x 8 image", solidJpeg(5000, 8, 10, 200, 30), false},
  };
  for (const Case& c : cases) {
    GuardedBuffer buffer;
    std::string error;
    const bool decoded = decodeJpegInto(c.jpeg, buffer.rows(), GuardedBuffer::kWidth, GuardedBuffer::kHeight,
                                        GuardedBuffer::kWidth * 4, error);
    EXPECT_EQ(decoded, c.decodes) << c.name << ": " << error;
    EXPECT_EQ(error.empty(), c.decodes) << c.name;
    EXPECT_TRUE(buffer.guardIntact()) << c.name << ": written beyond the eye buffer";
    if (c.decodes) {
      const auto* px = buffer.rows() + (3 * GuardedBuffer::kWidth + 5) * 4;
      EXPECT_NEAR(px[0], 10, 4) << c.name;
      EXPECT_NEAR(px[1], 200, 4) << c.name;
      EXPECT_NEAR(px[2], 30, 4) << c.name;
      EXPECT_EQ(px[3], 255) << c.name;
    }
  }
}

// Operator new and delete of this program, counted on the thread that asks
// while `countNew` is set: what a call allocates and does not free. A
// sanitizer build keeps the sanitizer's own (its runtime defines them; the
// address sanitizer's leak check covers the same ground there).
thread_local bool countNew = false;
thread_local long liveNew = 0;

}  // namespace
}  // namespace tessaly::test

#define TESSALY_COUNTS_NEW (!(TESSALY_THREAD_SANITIZER || TESSALY_ADDRESS_SANITIZER))

#if TESSALY_COUNTS_NEW
// Kept out of line: inlined into a caller, the compiler would pair the
// caller's new-expression with the free inside and call them mismatched.
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (tessaly::test::countNew) ++tessaly::test::liveNew;
  return block;
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  if (block != nullptr && tessaly::test::countNew) --tessaly::test::liveNew;
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
#endif

namespace tessaly::test {
namespace {

// A JPEG whose data goes bad after its scan: a second frame header before the
// end marker, which libjpeg finds only when the decode finishes.
std::string damagedAfterItsScan(int width, int height) {
  std::string jpeg = solidJpeg(width, height, 10, 200, 30);
  std::size_t sof = 0;
  while (sof + 3 < jpeg.size() && !(static_cast<unsigned char>(jpeg[sof]) == 0xFF &&
                                    static_cast<unsigned char>(jpeg[sof + 1]) == 0xC0)) {
    ++sof;
  }
  const std::size_t length = (static_cast<unsigned char>(jpeg[sof + 2]) << 8) | static_cast<unsigned char>(jpeg[sof + 3]);
  const std::string frameHeader = jpeg.substr(sof, 2 + length);
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  jpeg.insert(jpeg.size() - 2, frameHeader);
  return jpeg;
}

// A frame that fails while its rows go through the decoder's own row buffer
// (an image wider than the eye's) leaves nothing allocated behind: libjpeg's
// error handler jumps over no object that owns memory.
TEST(JpegEyeImages, ADamagedFrameLeavesNothingAllocated) {
  struct Case {
    const char* name;
    std::string jpeg;
  };
  const Case cases[] = {
      {"wider than the buffer, damaged after its scan", damagedAfterItsScan(40, 30)},
      {"as wide as the buffer, damaged after its scan", damagedAfterItsScan(16, 8)},
      {"wider than the buffer, truncated in its header", solidJpeg(40, 30, 10, 200, 30).substr(0, 200)},
  };
  for (const Case& c : cases) {
    GuardedBuffer buffer;
    std::string error;
    error.reserve(1024);
    liveNew = 0;
    countNew = true;
    const bool decoded = decodeJpegInto(c.jpeg, buffer.rows(), GuardedBuffer::kWidth, GuardedBuffer::kHeight,
                                        GuardedBuffer::kWidth * 4, error);
    countNew = false;
    EXPECT_FALSE(decoded) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    if (TESSALY_COUNTS_NEW) {
      EXPECT_EQ(liveNew, 0) << c.name << ": " << error;
    }
    EXPECT_TRUE(buffer.guardIntact()) << c.name;
  }
}

TEST(JpegEyeImages, SmallerImageLeavesTheRestOfTheBuffer) {
  GuardedBuffer buffer;
  std::string error;
  ASSERT_TRUE(decodeJpegInto(solidJpeg(8, 4, 0, 0, 250), buffer.rows(), GuardedBuffer::kWidth, GuardedBuffer::kHeight,
                             GuardedBuffer::kWidth * 4, error))
      << error;
  EXPECT_NE(buffer.pixels[0], 0x12345678u);
  EXPECT_EQ(buffer.pixels[GuardedBuffer::kWidth - 1], 0x12345678u) << "right of the image";
  EXPECT_EQ(buffer.pixels[5 * GuardedBuffer::kWidth], 0x12345678u) << "below the image";
  EXPECT_TRUE(buffer.guardIntact());
}

// ---- shared surfaces announced by the server --------------------------------

// A shared-memory object made by hand under a surface's name.
struct HandMadeSurface {
  std::uint32_t id;
  std::string name;
  HandMadeSurface(std::uint32_t surfaceId, mode_t mode, std::size_t size, const shared_surface::Header& header)
      : id(surfaceId), name(shared_surface::objectName(surfaceId)) {
    shm_unlink(name.c_str());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memcpy(base, &header, sizeof header);
    munmap(base, size);
    close(fd);
  }
  ~HandMadeSurface() { shm_unlink(name.c_str()); }
  bool nameExists() const {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
};

shared_surface::Header header(std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerRow,
                              std::uint32_t magic = shared_surface::kMagic,
                              shared_surface::PixelFormat format = shared_surface::PixelFormat::RGBA8) {
  shared_surface::Header h;
  h.magic = magic;
  h.width = width;
  h.height = height;
  h.format = format;
  h.bytesPerRow = bytesPerRow;
  return h;
}

TEST(SharedSurfaceImport, EveryAnnouncedValueIsChecked) {
  constexpr std::uint32_t kW = 32, kH = 16;
  const std::size_t full = shared_surface::kPixelOffset + kW * kH * 4;
  struct Case {
    const char* name;
    std::uint64_t id;  // 0 below means "the hand-made one"
    mode_t mode;
    std::size_t size;
    shared_surface::Header header;
    bool accepted;
  };
  const Case cases[] = {
      {"sound", 0, 0600, full, header(kW, kH, kW * 4), true},
      {"group-readable", 0, 0640, full, header(kW, kH, kW * 4), false},
      {"other-writable", 0, 0602, full, header(kW, kH, kW * 4), false},
      {"short object", 0, 0600, full - 1, header(kW, kH, kW * 4), false},
      {"wrong magic", 0, 0600, full, header(kW, kH, kW * 4, 0x1234), false},
      {"wrong format", 0, 0600, full, header(kW, kH, kW * 4, shared_surface::kMagic, shared_surface::PixelFormat::R16),
       false},
      {"other width", 0, 0600, full, header(kW / 2, kH, kW * 4), false},
      {"other height", 0, 0600, full, header(kW, kH + 1, kW * 4), false},
      {"rows too long", 0, 0600, full, header(kW, kH, kW * 8), false},
      {"id above 32 bits", 0x1'0000'0001ull, 0600, full, header(kW, kH, kW * 4), false},
  };
  std::uint32_t nextId = 0x7e570001u;
  for (const Case& c : cases) {
    HandMadeSurface made(nextId++, c.mode, c.size, c.header);
    const std::uint64_t id = c.id != 0 ? c.id : made.id;
    std::string error;
    auto surface = shared_surface::Surface::import(id, kW, kH, shared_surface::PixelFormat::RGBA8, error);
    EXPECT_EQ(surface != nullptr, c.accepted) << c.name << ": " << error;
    EXPECT_EQ(error.empty(), c.accepted) << c.name;
    if (c.id == 0 && c.mode == 0600 && c.size == full) {
      EXPECT_FALSE(made.nameExists()) << c.name << ": the name is removed once mapped";
    }
  }
  std::string error;
  EXPECT_EQ(shared_surface::Surface::import(0, kW, kH, shared_surface::PixelFormat::RGBA8, error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(shared_surface::Surface::import(0x7e57ffffu, kW, kH, shared_surface::PixelFormat::RGBA8, error), nullptr)
      << "no such surface";
}

TEST(SharedSurfaceImport, ServerSurfaceIsReadableAfterItsNameIsGone) {
  auto made = shared_surface::Surface::create(8, 4, shared_surface::PixelFormat::RGBA8);
  ASSERT_NE(made, nullptr);
  std::memset(made->pixels(), 0xAB, made->pixelBytes());
  std::string error;
  auto imported = shared_surface::Surface::import(made->id(), 8, 4, shared_surface::PixelFormat::RGBA8, error);
  ASSERT_NE(imported, nullptr) << error;
  made.reset();  // the creator goes
  EXPECT_EQ(imported->pixels()[8 * 4 * 4 - 1], 0xAB);
  EXPECT_EQ(shared_surface::Surface::open(imported->id()), nullptr) << "no name is left in /dev/shm";
}

}  // namespace
}  // namespace tessaly::test
