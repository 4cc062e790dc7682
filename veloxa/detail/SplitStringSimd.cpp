#include <veloxa/detail/SplitStringSimd.h>

#include <cstdint>

#include <emmintrin.h>

namespace veloxa::detail {

namespace {
inline void emit(const char* b, const char* e, std::vector<StringPiece>& out) {
  if (b != e) out.emplace_back(b, e);
}
}  // namespace

// Reads whole 16-byte aligned blocks around the input; an aligned block never
// crosses into another page, and the bytes outside the input are masked off.
__attribute__((no_sanitize("address", "thread"))) void SimdSplitByCharImpl::dropEmpty(
    char sep, StringPiece input, std::vector<StringPiece>& out) {
  const char* b = input.begin();
  const char* e = input.end();
  if (b == e) return;
  const __m128i needle = _mm_set1_epi8(sep);
  const char* prev = b;
  auto addr = reinterpret_cast<std::uintptr_t>(b);
  const char* block = reinterpret_cast<const char*>(addr & ~std::uintptr_t(15));
  // Drop the bytes before the start in the first block.
  std::uint32_t ignoreLow = std::uint32_t(b - block);
  for (; block < e; block += 16) {
    __m128i chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    std::uint32_t mask = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle)));
    mask &= 0xffffu << ignoreLow;
    ignoreLow = 0;
    if (e - block < 16) mask &= (1u << (e - block)) - 1;
    while (mask) {
      int i = __builtin_ctz(mask);
      mask &= mask - 1;
      const char* hit = block + i;
      emit(prev, hit, out);
      prev = hit + 1;
    }
  }
  emit(prev, e, out);
}

}  // namespace veloxa::detail
