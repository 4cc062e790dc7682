/*
 * Sets and reads thread names through the pthread calls, using zeroed 16-byte buffers; the setters
 * all end in the pthread_t overload.
 */
#include <veloxa/system/ThreadName.h>

#include <algorithm>
#include <cstring>

namespace veloxa {

namespace {
constexpr std::size_t kMaxThreadNameLength = 15;

pthread_t toPthread(std::thread::id id) {
  static_assert(sizeof(id) == sizeof(pthread_t));
  pthread_t t;
  // std::thread::id offers no portable access to the pthread_t inside, so its bytes are copied.
  std::memcpy(&t, &id, sizeof t);
  return t;
}
}  // namespace

bool setThreadName(pthread_t tid, StringPiece name) {
  char buf[kMaxThreadNameLength + 1] = {};
  // Copying at most 15 bytes leaves a terminating zero: a 20-byte name keeps its first 15, where
  // pthread_setname_np would refuse the whole.
  std::memcpy(buf, name.data(), std::min(name.size(), kMaxThreadNameLength));
  if (!::pthread_equal(::pthread_self(), tid)) return false;
  return ::pthread_setname_np(::pthread_self(), buf) == 0;
}

bool setThreadName(std::thread::id tid, StringPiece name) {
  return setThreadName(toPthread(tid), name);
}

bool setThreadName(StringPiece name) { return setThreadName(::pthread_self(), name); }

std::optional<std::string> getPThreadName(pthread_t tid) {
  char buf[kMaxThreadNameLength + 1] = {};
  if (::pthread_getname_np(tid, buf, sizeof buf) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> getCurrentThreadName() { return getPThreadName(::pthread_self()); }

}  // namespace veloxa
