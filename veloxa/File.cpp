/*
 * Manages a descriptor together with a flag that says whether this object must close it. Moving
 * hands over both and leaves the source at -1 and unowned, so two Files never own the descriptor
 * through a move. Borrowed descriptors are forgotten, not closed.
 */
#include <veloxa/File.h>

#include <unistd.h>

#include <cerrno>
#include <glog/logging.h>

#include <veloxa/Format.h>

namespace veloxa {

File::File(int fd, bool ownsFd) noexcept : fd_(fd), ownsFd_(ownsFd) {
  CHECK_GE(fd, -1) << "fd must be -1 or non-negative";
  CHECK(fd != -1 || !ownsFd) << "cannot own -1";
}

File::File(const char* name, int flags, mode_t mode)
    : fd_(::open(name, flags, mode)), ownsFd_(false) {
  if (fd_ == -1) {
    // Saved first, because building the message may change errno.
    int err = errno;
    throw std::system_error(err, std::generic_category(),
                            sformat("open(\"{}\", {:#o}, 0{:#o}) failed", name, flags,
                                    static_cast<unsigned>(mode)));
  }
  ownsFd_ = true;
}

File::File(File&& other) noexcept : fd_(other.fd_), ownsFd_(other.ownsFd_) {
  other.fd_ = -1;
  other.ownsFd_ = false;
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    closeNoThrow();
    fd_ = other.fd_;
    ownsFd_ = other.ownsFd_;
    other.fd_ = -1;
    other.ownsFd_ = false;
  }
  return *this;
}

File::~File() { closeNoThrow(); }

int File::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  ownsFd_ = false;
  return fd;
}

void File::closeNoThrow() noexcept {
  if (ownsFd_ && fd_ != -1) (void)::close(fd_);
  fd_ = -1;
  ownsFd_ = false;
}

}  // namespace veloxa
