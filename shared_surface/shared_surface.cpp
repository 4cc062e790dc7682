/*
 * Makes and maps shared images and tracks the names this process has to remove. Surface::create
 * sizes and maps a new object and fills in its header; its id is all another process needs for
 * Surface::open, which maps the same object and checks the header against the real size. Beside
 * them runs a table of atomic ids: create adds to it, the creator's destructor clears the entry,
 * and unlinkAllCreated walks it.
 */
#include "shared_surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

namespace tessaly::shared_surface {

namespace {

constexpr std::size_t kPage = 4096;

// Rounds up to whole pages: 24 gives 4096, 4096 stays 4096, and 4097 gives 8192.
std::size_t roundUp(std::size_t value) { return (value + kPage - 1) / kPage * kPage; }

std::uint32_t randomId() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  // The range starts at 1 because 0 marks a free registry slot and is refused by open.
  std::uniform_int_distribution<std::uint32_t> pick(1, 0xFFFFFFFFu);
  return pick(engine);
}

// The ids of the surfaces this process created and holds, for
// unlinkAllCreated; a slot holds 0 when free.
constexpr std::size_t kRegistrySlots = 4096;
std::atomic<std::uint32_t> gCreated[kRegistrySlots];

void remember(std::uint32_t id) {
  for (auto& slot : gCreated) {
    // A failed exchange overwrites expected with the slot's value, so it is set again for each
    // slot.
    std::uint32_t expected = 0;
    if (slot.compare_exchange_strong(expected, id)) {
      return;
    }
  }
}

void forget(std::uint32_t id) {
  for (auto& slot : gCreated) {
    std::uint32_t expected = id;
    if (slot.compare_exchange_strong(expected, 0)) {
      return;
    }
  }
}

}  // namespace

void unlinkAllCreated() {
  static const char kDigits[] = "0123456789abcdef";
  for (auto& slot : gCreated) {
    // Loaded once, so the test for 0 and the name use the same value even if the slot changes
    // meanwhile.
    const std::uint32_t id = slot.load();
    if (id == 0) {
      continue;
    }
    // The name of objectName, built without allocation.
    char name[] = "/tessaly_surface_00000000";
    // sizeof counts the terminator, so stepping back 9 lands on the first of the eight zeros.
    char* digits = name + sizeof name - 9;
    for (int i = 0; i < 8; ++i) {
      // Highest digit first: the shift runs from 28 down to 0, so id 0x2a gives 0000002a, just as
      // %08x does.
      digits[i] = kDigits[(id >> (28 - 4 * i)) & 0xF];
    }
    shm_unlink(name);
  }
}

std::string objectName(std::uint32_t id) {
  char name[40];
  std::snprintf(name, sizeof name, "/tessaly_surface_%08x", id);
  return name;
}

std::uint32_t bytesPerPixel(PixelFormat format) { return format == PixelFormat::R16 ? 2 : 4; }

std::size_t Surface::pixelBytes() const {
  return static_cast<std::size_t>(header().bytesPerRow) * header().height;
}

std::unique_ptr<Surface> Surface::create(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  if (width == 0 || height == 0) {
    return nullptr;
  }
  const std::uint32_t bytesPerRow = width * bytesPerPixel(format);
  // For 3 x 2 RGBA8, a row is 12 bytes and the pixels 24, rounded up to 4096, so the object takes
  // 8192 bytes.
  const std::size_t size = kPixelOffset + roundUp(static_cast<std::size_t>(bytesPerRow) * height);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint32_t id = randomId();
    const std::string name = objectName(id);
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;  // another surface has this id: draw again
      }
      return nullptr;
    }
    // The mode is set again, whatever the process's file-creation mask.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      shm_unlink(name.c_str());
      return nullptr;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the object alive without the descriptor.
    close(fd);
    if (base == MAP_FAILED) {
      shm_unlink(name.c_str());
      return nullptr;
    }
    Header* header = static_cast<Header*>(base);
    header->magic = kMagic;
    header->width = width;
    header->height = height;
    header->format = format;
    header->bytesPerRow = bytesPerRow;
    remember(id);
    return std::unique_ptr<Surface>(new Surface(id, base, size, true));
  }
  return nullptr;
}

std::unique_ptr<Surface> Surface::open(std::uint32_t id) {
  if (id == 0) {
    return nullptr;
  }
  const int fd = shm_open(objectName(id).c_str(), O_RDWR, 0);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info {};
  // The size is checked before mapping, because reading a header beyond the object's end would
  // raise SIGBUS.
  if (fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) < kPixelOffset) {
    close(fd);
    return nullptr;
  }
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) {
    return nullptr;
  }
  const Header* header = static_cast<const Header*>(base);
  // Tested before bytesPerPixel is used below, since that returns 4 for anything but R16.
  const bool formatKnown = header->format == PixelFormat::RGBA8 || header->format == PixelFormat::R16;
  if (header->magic != kMagic || !formatKnown ||
      header->bytesPerRow < static_cast<std::uint64_t>(header->width) * bytesPerPixel(header->format) ||
      kPixelOffset + static_cast<std::uint64_t>(header->bytesPerRow) * header->height > size) {
    munmap(base, size);
    return nullptr;
  }
  return std::unique_ptr<Surface>(new Surface(id, base, size, false));
}

Surface::~Surface() {
  munmap(base_, size_);
  if (owner_) {
    // Only the creator removes the name. The id is forgotten afterwards, so unlinkAllCreated can
    // still find it until the name is gone.
    shm_unlink(objectName(id_).c_str());
    forget(id_);
  }
}

}  // namespace tessaly::shared_surface
