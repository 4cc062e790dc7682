/*
 * Turns error numbers into text without disturbing errno, and searches bytes from the end.
 */
#include <veloxa/String.h>

#include <cerrno>
#include <cstring>

#include <veloxa/Conv.h>

namespace veloxa {

namespace {
// Both forms of strerror_r: the XSI one answers a code, the GNU one a text.
[[maybe_unused]] const char* strerrorResult(int r, char* buf, int& err) {
  if (r != 0) {
    // A negative result means the failure code was left in errno.
    err = r > 0 ? r : errno;
    return nullptr;
  }
  return buf;
}
[[maybe_unused]] const char* strerrorResult(const char* r, char*, int& err) {
  if (!r) err = errno;
  return r;
}
}  // namespace

std::string errnoStr(int err) {
  int savedErrno = errno;
  char buf[1024];
  buf[0] = '\0';
  int failure = 0;
  // The return type of strerror_r selects the overload at compile time. The GNU text may lie
  // outside buf, so the returned pointer is used.
  const char* text = strerrorResult(strerror_r(err, buf, sizeof buf), buf, failure);
  std::string result;
  if (!text) {
    result = to<std::string>("Unknown error ", err, " (strerror_r failed with error ", failure,
                             ")");
  } else {
    result = text;
  }
  errno = savedErrno;
  return result;
}

void* memrchr(const void* s, int c, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(s);
  auto ch = static_cast<unsigned char>(c);
  // Running i from n down to 1 keeps the unsigned index from wrapping, and n = 0 gives null. For
  // "abca", 'a' and 4, i = 4 matches and the result is s + 3.
  for (std::size_t i = n; i > 0; --i) {
    if (p[i - 1] == ch) return const_cast<unsigned char*>(p + i - 1);
  }
  return nullptr;
}

const void* memrchr(const void* s, int c, std::size_t n, int) { return memrchr(s, c, n); }

}  // namespace veloxa
