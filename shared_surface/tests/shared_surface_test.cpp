// Shared surfaces between two processes: creation, lookup by id, header
// checks, permissions and removal of the name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "shared_surface/shared_surface.h"

namespace {

using namespace tessaly::shared_surface;

// Linux shows shared-memory objects as files under /dev/shm, and objectName already begins with
// the slash.
std::filesystem::path devShmPath(std::uint32_t id) { return "/dev/shm" + objectName(id); }

// The inner scope ends the surfaces' lives, so the checks after it see what the destructors left
// behind.
TEST(SharedSurface, CreatedExclusivelyPrivateAndRemovedWithItsCreator) {
  std::set<std::uint32_t> ids;
  std::uint32_t id = 0;
  {
    auto surface = Surface::create(3, 2, PixelFormat::RGBA8);
    ASSERT_TRUE(surface);
    id = surface->id();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(surface->owner());
    EXPECT_EQ(surface->header().magic, kMagic);
    EXPECT_EQ(surface->header().width, 3u);
    EXPECT_EQ(surface->header().height, 2u);
    EXPECT_EQ(surface->header().format, PixelFormat::RGBA8);
    // 3 pixels of 4 bytes make a 12-byte row, and 2 rows make 24 bytes.
    EXPECT_EQ(surface->header().bytesPerRow, 12u);
    EXPECT_EQ(surface->pixelBytes(), 24u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(surface->pixels()) % 4096, 0u);

    struct stat info {};
    ASSERT_EQ(stat(devShmPath(id).c_str(), &info), 0);
    // The mask drops the file-type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, getuid());

    // Writes of the creator are seen through a second mapping by id.
    std::memset(surface->pixels(), 0xAB, surface->pixelBytes());
    auto other = Surface::open(id);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->owner());
    EXPECT_EQ(other->header().bytesPerRow, 12u);
    // Index 23 is the last of the 24 bytes written.
    EXPECT_EQ(other->pixels()[23], 0xAB);

    // Ids are drawn afresh for every surface.
    for (int i = 0; i < 8; ++i) {
      auto more = Surface::create(1, 1, PixelFormat::R16);
      ASSERT_TRUE(more);
      EXPECT_EQ(more->header().bytesPerRow, 2u);
      ids.insert(more->id());
    }
    // Each surface is gone before the next is made, so no name clash forces distinct ids here; a
    // repeated draw would shrink the set.
    EXPECT_EQ(ids.size(), 8u);
  }
  // The second mapping was destroyed first and does not own the name; the creator's destructor
  // removed it.
  EXPECT_FALSE(std::filesystem::exists(devShmPath(id)));
  for (std::uint32_t gone : ids) {
    EXPECT_FALSE(std::filesystem::exists(devShmPath(gone)));
  }
  EXPECT_FALSE(Surface::open(id));
}

TEST(SharedSurface, RefusesEmptySizesUnknownIdsAndForeignObjects) {
  EXPECT_FALSE(Surface::create(0, 4, PixelFormat::RGBA8));
  EXPECT_FALSE(Surface::create(4, 0, PixelFormat::RGBA8));
  EXPECT_FALSE(Surface::open(0));

  // An object of a surface's name that another program wrote: no magic, or a
  // header claiming more pixels than the object holds.
  const std::uint32_t id = 0x7e57c0deu;
  const std::string name = objectName(id);
  // Clears a leftover from an aborted run, which would make the exclusive creation below fail.
  shm_unlink(name.c_str());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // One page for the header and one for pixels. The new bytes read as zero, so the magic does not
  // match.
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  EXPECT_FALSE(Surface::open(id));
  // The defaults supply a valid magic and format, so only the claimed size is wrong: 1024 rows of
  // 4096 bytes need 4 MiB, and one page is there.
  Header lying;
  lying.width = 1024;
  lying.height = 1024;
  lying.bytesPerRow = 4096;
  ASSERT_EQ(pwrite(fd, &lying, sizeof lying, 0), static_cast<ssize_t>(sizeof lying));
  EXPECT_FALSE(Surface::open(id));
  // Now the header fits: 2 pixels need 8 bytes a row, and 4096 + 8 is within 8192.
  lying.width = 2;
  lying.height = 1;
  lying.bytesPerRow = 8;
  ASSERT_EQ(pwrite(fd, &lying, sizeof lying, 0), static_cast<ssize_t>(sizeof lying));
  EXPECT_TRUE(Surface::open(id));
  close(fd);
  // The surface opened above was no owner and left the name in place, so the test removes it.
  shm_unlink(name.c_str());
}

TEST(SharedSurface, UnlinkAllCreatedRemovesOnlyOwnNames) {
  auto first = Surface::create(4, 4, PixelFormat::RGBA8);
  auto second = Surface::create(4, 4, PixelFormat::R16);
  ASSERT_TRUE(first && second);
  auto opened = Surface::open(first->id());
  ASSERT_TRUE(opened);
  // Copied first, because the surface is gone after the reset.
  const std::uint32_t released = second->id();
  second.reset();
  unlinkAllCreated();
  EXPECT_FALSE(std::filesystem::exists(devShmPath(first->id())));
  EXPECT_FALSE(std::filesystem::exists(devShmPath(released)));
  // The mappings stay usable.
  first->pixels()[0] = 7;
  // Both mappings still refer to one object, although its name no longer exists.
  EXPECT_EQ(opened->pixels()[0], 7);
}

TEST(SharedSurface, AnotherProcessReadsTheSurfaceById) {
  auto surface = Surface::create(2, 2, PixelFormat::R16);
  ASSERT_TRUE(surface);
  auto* values = reinterpret_cast<std::uint16_t*>(surface->pixels());
  // The last of the 2 x 2 pixels, at bytes 6 and 7, with the largest 16-bit value.
  values[3] = 65535;
  const pid_t child = fork();
  if (child == 0) {
    // The child looks the surface up by id instead of using the mapping it inherited from the
    // fork.
    auto seen = Surface::open(surface->id());
    const bool ok = seen && reinterpret_cast<std::uint16_t*>(seen->pixels())[3] == 65535;
    // _exit skips destructors; the child's copy of surface is also marked as owner and would
    // otherwise remove the parent's name.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS has meaning only after a normal exit, so a child ended by a signal fails the first
  // test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
