#pragma once

#include <cstdint>
#include <cstring>

namespace vexa::pentol::rhi::vulkan {

// The library's hash combination, shared by the sampler and layout caches:
// seed' = mix(seed) XOR rotl(value, 21), modulo 2^64. A sequence starts from
// seed 0 (mix(0) is 0).
constexpr std::uint64_t hashMix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0x5555555555555555ull;
  x ^= x >> 32;
  x *= 0xf04eea4971d605c7ull;
  return x;
}

constexpr std::uint64_t rotateLeft21(std::uint64_t value) { return (value << 21) | (value >> 43); }

constexpr std::uint64_t hashCombine(std::uint64_t seed, std::uint64_t value) {
  return hashMix(seed) ^ rotateLeft21(value);
}

// Field hashes: a signed 32-bit value sign-extends; a float is 0 when it
// equals zero (either sign), else its 32 bits.
constexpr std::uint64_t hashField(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}
inline std::uint64_t hashField(float value) {
  if (value == 0.0f) {
    return 0;
  }
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace vexa::pentol::rhi::vulkan
