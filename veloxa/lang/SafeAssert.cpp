/*
 * Writes an assertion report straight to standard error and aborts. safe_assert_terminate opens
 * the variable arguments and terminateImpl prints expression, message, place and, if asked, errno,
 * using the type list in the argument record to read each message piece. Text goes through write
 * and numbers through a stack buffer.
 */
#include <veloxa/lang/SafeAssert.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <veloxa/Conv.h>

namespace veloxa::detail {

namespace {

struct ErrnoName {
  const char* name;
  int number;
};

// The POSIX error names in alphabetical order with this system's numbers;
// where two names share a number the first one is printed.
#define VELOXA_E(name) {#name, name}
constexpr ErrnoName kErrnoNames[] = {
    VELOXA_E(E2BIG),        VELOXA_E(EACCES),        VELOXA_E(EADDRINUSE),
    VELOXA_E(EADDRNOTAVAIL), VELOXA_E(EAFNOSUPPORT), VELOXA_E(EAGAIN),
    VELOXA_E(EALREADY),     VELOXA_E(EBADF),         VELOXA_E(EBADMSG),
    VELOXA_E(EBUSY),        VELOXA_E(ECANCELED),     VELOXA_E(ECHILD),
    VELOXA_E(ECONNABORTED), VELOXA_E(ECONNREFUSED),  VELOXA_E(ECONNRESET),
    VELOXA_E(EDEADLK),      VELOXA_E(EDESTADDRREQ),  VELOXA_E(EDOM),
    VELOXA_E(EDQUOT),       VELOXA_E(EEXIST),        VELOXA_E(EFAULT),
    VELOXA_E(EFBIG),        VELOXA_E(EHOSTUNREACH),  VELOXA_E(EIDRM),
    VELOXA_E(EILSEQ),       VELOXA_E(EINPROGRESS),   VELOXA_E(EINTR),
    VELOXA_E(EINVAL),       VELOXA_E(EIO),           VELOXA_E(EISCONN),
    VELOXA_E(EISDIR),       VELOXA_E(ELOOP),         VELOXA_E(EMFILE),
    VELOXA_E(EMLINK),       VELOXA_E(EMSGSIZE),      VELOXA_E(EMULTIHOP),
    VELOXA_E(ENAMETOOLONG), VELOXA_E(ENETDOWN),      VELOXA_E(ENETRESET),
    VELOXA_E(ENETUNREACH),  VELOXA_E(ENFILE),        VELOXA_E(ENOBUFS),
    VELOXA_E(ENODATA),      VELOXA_E(ENODEV),        VELOXA_E(ENOENT),
    VELOXA_E(ENOEXEC),      VELOXA_E(ENOLCK),        VELOXA_E(ENOLINK),
    VELOXA_E(ENOMEM),       VELOXA_E(ENOMSG),        VELOXA_E(ENOPROTOOPT),
    VELOXA_E(ENOSPC),       VELOXA_E(ENOSR),         VELOXA_E(ENOSTR),
    VELOXA_E(ENOSYS),       VELOXA_E(ENOTCONN),      VELOXA_E(ENOTDIR),
    VELOXA_E(ENOTEMPTY),    VELOXA_E(ENOTRECOVERABLE), VELOXA_E(ENOTSOCK),
    VELOXA_E(ENOTSUP),      VELOXA_E(ENOTTY),        VELOXA_E(ENXIO),
    VELOXA_E(EOPNOTSUPP),   VELOXA_E(EOVERFLOW),     VELOXA_E(EOWNERDEAD),
    VELOXA_E(EPERM),        VELOXA_E(EPIPE),         VELOXA_E(EPROTO),
    VELOXA_E(EPROTONOSUPPORT), VELOXA_E(EPROTOTYPE), VELOXA_E(ERANGE),
    VELOXA_E(EROFS),        VELOXA_E(ESPIPE),        VELOXA_E(ESRCH),
    VELOXA_E(ESTALE),       VELOXA_E(ETIME),         VELOXA_E(ETIMEDOUT),
    VELOXA_E(ETXTBSY),      VELOXA_E(EWOULDBLOCK),   VELOXA_E(EXDEV),
};
#undef VELOXA_E

// Carries on after a short write: if 12 of 20 bytes are taken, the last 8 go next. An interrupted
// call is repeated; any other error, or a zero result, drops the rest silently.
void writeStderr(const char* s, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t r = ::write(STDERR_FILENO, s, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    s += r;
    n -= std::size_t(r);
  }
}

void writeStderr(const char* s) noexcept {
  if (s) writeStderr(s, std::strlen(s));
}

void writeNumber(std::uint64_t v) noexcept {
  // Room for the longest 64-bit value, 18446744073709551615, which has 20 digits; no terminator is
  // needed because the length is passed along.
  char buf[20];
  writeStderr(buf, to_ascii_with<10>(buf, v));
}

template <bool ReportErrno>
[[noreturn]] void terminateImpl(const safe_assert_arg* arg, va_list ap) noexcept {
  // Saved first, as the writes below can change errno.
  int err = errno;
  if (arg->expr) {
    writeStderr("\n\nAssertion failure: ");
    writeStderr(arg->expr);
  }
  if (*arg->msg_types != safe_assert_msg_type::term) {
    writeStderr("\nMessage: ");
    // The list must match the arguments in order and type, or va_arg reads the wrong thing.
    // safe_assert_fail sees to this by widening integers to 64 bits unsigned, so a message value
    // of -1 prints as 18446744073709551615.
    for (auto* t = arg->msg_types; *t != safe_assert_msg_type::term; ++t) {
      if (*t == safe_assert_msg_type::cstr) {
        writeStderr(va_arg(ap, const char*));
      } else {
        writeNumber(va_arg(ap, std::uint64_t));
      }
    }
  }
  writeStderr("\nFile: ");
  writeStderr(arg->file);
  writeStderr("\nLine: ");
  writeNumber(arg->line);
  writeStderr("\nFunction: ");
  writeStderr(arg->function);
  // An errno of 0 leaves the error section out.
  if (ReportErrno && err != 0) {
    writeStderr("\nError: ");
    writeNumber(std::uint64_t(err));
    writeStderr(" (");
    const char* name = errnoName(err);
    writeStderr(name ? name : "<unknown>");
    writeStderr(")");
  }
  writeStderr("\n");
  // Repeats only when interrupted; other failures, such as a terminal that does not support
  // syncing, end the loop so that the abort is still reached.
  while (::fsync(STDERR_FILENO) < 0 && errno == EINTR) {
  }
  std::abort();
}

}  // namespace

// Linear search, first match wins: on Linux EAGAIN and EWOULDBLOCK share a number and EAGAIN is
// returned. The table's strings are literals, so the result stays valid.
const char* errnoName(int err) noexcept {
  for (const auto& e : kErrnoNames) {
    if (e.number == err) return e.name;
  }
  return nullptr;
}

template <bool ReportErrno>
void safe_assert_terminate(const safe_assert_arg* arg, ...) noexcept {
  va_list ap;
  va_start(ap, arg);
  // Does not return, hence no va_end after it.
  terminateImpl<ReportErrno>(arg, ap);
}

// The template body is in this source file, so both forms used by the header's macros are
// instantiated here for other files to link against.
template void safe_assert_terminate<false>(const safe_assert_arg*, ...) noexcept;
template void safe_assert_terminate<true>(const safe_assert_arg*, ...) noexcept;

}  // namespace veloxa::detail
