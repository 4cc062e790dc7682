#pragma once

// Images shared between two processes through POSIX shared memory. A surface
// is one shared-memory object named after its random, non-zero 32-bit id,
// created exclusively with mode 0600. It starts with a header (magic, width,
// height, pixel format, bytes per row) and holds the pixels, rows from the
// top, at a page-aligned offset so the pixel area can back GPU memory. The
// creator removes the name when its surface object goes; a process that
// opened it by id keeps its mapping until it lets go.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessaly::shared_surface {

// "TSSF" in memory order.
inline constexpr std::uint32_t kMagic = 0x46535354u;
// Byte offset of the pixels from the start of the object.
inline constexpr std::size_t kPixelOffset = 4096;

enum class PixelFormat : std::uint32_t {
  RGBA8 = 1,  // four bytes a pixel: red, green, blue, alpha
  R16 = 2,    // one unsigned 16-bit value a pixel, native byte order
};

struct Header {
  std::uint32_t magic = kMagic;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::RGBA8;
  std::uint32_t bytesPerRow = 0;
};

// The shared-memory name of the surface with this id ("/tessaly_surface_<id>").
std::string objectName(std::uint32_t id);

std::uint32_t bytesPerPixel(PixelFormat format);

// Removes the names of every surface this process created and still holds,
// for a process that is about to end on a signal; safe in a signal handler.
// The mappings stay valid.
void unlinkAllCreated();

class Surface {
 public:
  // A new surface of a fresh id, header written, pixels zero. Empty when the
  // size is zero or the object cannot be made.
  static std::unique_ptr<Surface> create(std::uint32_t width, std::uint32_t height, PixelFormat format);
  // Maps the surface of another process. Empty for an unknown id, a header
  // without the magic, or an object smaller than its header claims.
  static std::unique_ptr<Surface> open(std::uint32_t id);

  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  std::uint32_t id() const { return id_; }
  const Header& header() const { return *static_cast<const Header*>(base_); }
  std::uint8_t* pixels() const { return static_cast<std::uint8_t*>(base_) + kPixelOffset; }
  // Bytes of the pixel area: bytes per row times height.
  std::size_t pixelBytes() const;
  // Bytes of the whole mapping, a whole number of pages.
  std::size_t mappedBytes() const { return size_; }
  bool owner() const { return owner_; }

 private:
  Surface(std::uint32_t id, void* base, std::size_t size, bool owner) : id_(id), base_(base), size_(size), owner_(owner) {}

  std::uint32_t id_;
  void* base_;
  std::size_t size_;
  bool owner_;
};

}  // namespace tessaly::shared_surface
