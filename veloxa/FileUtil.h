#pragma once
// read and write loops that survive interrupted calls and short writes.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace veloxa {

// read(), repeated while interrupted.
ssize_t readNoInt(int fd, void* buf, std::size_t count);
// Writes all bytes unless write() fails (-1) or writes nothing.
ssize_t writeFull(int fd, const void* buf, std::size_t count);
// Writes every buffer, at most 1024 per writev() call. The caller's array is
// advanced in place over what was written.
ssize_t writevFull(int fd, iovec* iov, int count);

}  // namespace veloxa
