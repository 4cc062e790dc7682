/*
 * Wraps read, write and writev so that EINTR is retried, and lets the writers carry on after short
 * writes. The writers return the total, which falls short if a call writes nothing, or -1 on an
 * error even when earlier bytes went out.
 */
#include <veloxa/FileUtil.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veloxa {

namespace {
constexpr int kIovMax = 1024;
}

ssize_t readNoInt(int fd, void* buf, std::size_t count) {
  ssize_t r;
  do {
    r = ::read(fd, buf, count);
  } while (r == -1 && errno == EINTR);
  return r;
}

ssize_t writeFull(int fd, const void* buf, std::size_t count) {
  auto* p = static_cast<const char*>(buf);
  std::size_t total = 0;
  while (total < count) {
    ssize_t r = ::write(fd, p + total, count - total);
    if (r == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    total += std::size_t(r);
  }
  return ssize_t(total);
}

ssize_t writevFull(int fd, iovec* iov, int count) {
  ssize_t total = 0;
  while (count > 0) {
    ssize_t r = ::writev(fd, iov, std::min(count, kIovMax));
    if (r == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    total += r;
    // Skip what was written; a partly written buffer is advanced in place.
    auto left = std::size_t(r);
    // With buffers of 3 and 5 bytes and r = 4, the first is dropped and the second moves on by 1
    // byte, leaving 4. The >= also drops empty buffers.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (left > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return total;
}

}  // namespace veloxa
