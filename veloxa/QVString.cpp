/*
 * Provides the throwing helpers of the string and the routine that grows its heap buffers.
 */
#include <veloxa/QVString.h>

#include <new>

namespace veloxa {

namespace detail {
void throwQvstringNullInit() {
  throw std::logic_error("basic_qvstring: null pointer initializer not valid");
}
void throwBadAlloc() { throw std::bad_alloc(); }
void throwLengthError() { throw std::length_error(""); }
}  // namespace detail

void* smartRealloc(void* p, std::size_t currentSize, std::size_t currentCapacity,
                   std::size_t newCapacity) {
  std::size_t slack = currentCapacity - currentSize;
  // With 31 of 101 bytes used, the slack is 70 and 31 < 140 selects the copy; with 80 used, 80 <
  // 42 fails and realloc runs.
  if (currentSize < 2 * slack) {
    // Mostly empty: copy only what is used.
    void* result = detail::checkedMalloc(newCapacity);
    std::memcpy(result, p, currentSize);
    std::free(p);
    return result;
  }
  void* result = std::realloc(p, newCapacity);
  if (!result) detail::throwBadAlloc();
  return result;
}

}  // namespace veloxa
