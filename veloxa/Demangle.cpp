/*
 * Turns a mangled name into readable text by trying three demanglers in turn: Rust, C++, then the
 * runtime's own. The first two pass their text in pieces to a callback that appends to a string,
 * while the last returns a malloc'ed buffer. If none accepts the name, the caller gets it back as
 * it was.
 */
#include <veloxa/Demangle.h>

#include <cstring>

#include <cxxabi.h>
#include <dlfcn.h>

extern "C" {
// libiberty's callback demanglers.
typedef void (*veloxa_demangle_callbackref)(const char*, std::size_t, void*);
int rust_demangle_callback(const char* mangled, int options, veloxa_demangle_callbackref callback,
                           void* opaque);
int cplus_demangle_v3_callback(const char* mangled, int options,
                               veloxa_demangle_callbackref callback, void* opaque);
}

namespace veloxa {

namespace {

// The demanglers run without a recursion limit, so this cap on the input is what bounds their
// depth.
constexpr std::size_t kMaxMangledLength = 1024;
// Parameters, ANSI qualifiers, types, and no recursion limit.
constexpr int kDemangleOptions = 0x40013;

using CxaDemangle = char* (*)(const char*, char*, std::size_t*, int*);

// The runtime support library's demangler, looked up once at start-up.
const CxaDemangle cxaDemangle = [] {
  void* sym = ::dlsym(RTLD_DEFAULT, "__cxa_demangle");
  return sym ? reinterpret_cast<CxaDemangle>(sym) : &abi::__cxa_demangle;
}();

void appendPiece(const char* piece, std::size_t n, void* opaque) {
  static_cast<qvstring*>(opaque)->append(piece, n);
}

}  // namespace

qvstring demangle(const char* name) {
  if (!name) return qvstring();
  std::size_t len = std::strlen(name);
  if (len > kMaxMangledLength) return qvstring(name, len);

  {
    qvstring out;
    if (rust_demangle_callback(name, kDemangleOptions, appendPiece, &out) && !out.empty())
      return out;
  }
  {
    // A fresh string, because a failed attempt may already have appended pieces to the other one.
    qvstring out;
    if (cplus_demangle_v3_callback(name, kDemangleOptions, appendPiece, &out) && !out.empty())
      return out;
  }
  // Null only while static initialization has not reached the pointer yet; the name then comes
  // back as is.
  if (cxaDemangle) {
    int status = 0;
    std::size_t size = 0;
    char* buf = cxaDemangle(name, nullptr, &size, &status);
    if (status != 0 || !buf) {
      std::free(buf);
      return qvstring(name, len);
    }
    std::size_t n = std::strlen(buf);
    if (n == 0) {
      std::free(buf);
      return qvstring();
    }
    return qvstring::fromMallocated(buf, n);
  }
  return qvstring(name, len);
}

}  // namespace veloxa
