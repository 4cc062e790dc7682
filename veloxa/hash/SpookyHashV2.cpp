/*
 * Computes a seeded 128-bit hash, either in one call for short input or incrementally. Init stores
 * the seeds, Update gathers bytes in a two-block buffer and mixes whole blocks into twelve words,
 * and Final produces the two result words. Until a full buffer has been seen nothing is mixed, and
 * Final hands the buffered message to Short, which uses a lighter four-word state. Longer input is
 * finished with a padded last block. How the input is split between Update calls does not change
 * the result.
 */
#include <veloxa/hash/SpookyHashV2.h>

#include <cstring>

namespace veloxa::hash {

namespace {

using u64 = std::uint64_t;

// k must be 1 to 63, since shifting a 64-bit value by 64 is undefined; the constants used here run
// from 5 to 63.
inline u64 rot64(u64 x, int k) { return (x << k) | (x >> (64 - k)); }

// memcpy allows any alignment. The bytes are taken in the machine's own order, so hashes differ
// between little-endian and big-endian machines.
inline u64 load64(const std::uint8_t* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}
inline u64 load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One 96-byte block into the 12-word state.
inline void mix(const std::uint8_t* block, u64* s) {
  // Each of the twelve steps adds one input word and stirs it into neighbouring words. The steps
  // depend on each other's results, so neither their order nor the rotation counts can change
  // without changing every long hash.
  u64 d[12];
  std::memcpy(d, block, sizeof d);
  s[0] += d[0];   s[2] ^= s[10];  s[11] ^= s[0];  s[0] = rot64(s[0], 11);   s[11] += s[1];
  s[1] += d[1];   s[3] ^= s[11];  s[0] ^= s[1];   s[1] = rot64(s[1], 32);   s[0] += s[2];
  s[2] += d[2];   s[4] ^= s[0];   s[1] ^= s[2];   s[2] = rot64(s[2], 43);   s[1] += s[3];
  s[3] += d[3];   s[5] ^= s[1];   s[2] ^= s[3];   s[3] = rot64(s[3], 31);   s[2] += s[4];
  s[4] += d[4];   s[6] ^= s[2];   s[3] ^= s[4];   s[4] = rot64(s[4], 17);   s[3] += s[5];
  s[5] += d[5];   s[7] ^= s[3];   s[4] ^= s[5];   s[5] = rot64(s[5], 28);   s[4] += s[6];
  s[6] += d[6];   s[8] ^= s[4];   s[5] ^= s[6];   s[6] = rot64(s[6], 39);   s[5] += s[7];
  s[7] += d[7];   s[9] ^= s[5];   s[6] ^= s[7];   s[7] = rot64(s[7], 57);   s[6] += s[8];
  s[8] += d[8];   s[10] ^= s[6];  s[7] ^= s[8];   s[8] = rot64(s[8], 55);   s[7] += s[9];
  s[9] += d[9];   s[11] ^= s[7];  s[8] ^= s[9];   s[9] = rot64(s[9], 54);   s[8] += s[10];
  s[10] += d[10]; s[0] ^= s[8];   s[9] ^= s[10];  s[10] = rot64(s[10], 22); s[9] += s[11];
  s[11] += d[11]; s[1] ^= s[9];   s[10] ^= s[11]; s[11] = rot64(s[11], 46); s[10] += s[0];
}

inline void endPartial(u64* h) {
  h[11] += h[1];  h[2] ^= h[11];  h[1] = rot64(h[1], 44);
  h[0] += h[2];   h[3] ^= h[0];   h[2] = rot64(h[2], 15);
  h[1] += h[3];   h[4] ^= h[1];   h[3] = rot64(h[3], 34);
  h[2] += h[4];   h[5] ^= h[2];   h[4] = rot64(h[4], 21);
  h[3] += h[5];   h[6] ^= h[3];   h[5] = rot64(h[5], 38);
  h[4] += h[6];   h[7] ^= h[4];   h[6] = rot64(h[6], 33);
  h[5] += h[7];   h[8] ^= h[5];   h[7] = rot64(h[7], 10);
  h[6] += h[8];   h[9] ^= h[6];   h[8] = rot64(h[8], 13);
  h[7] += h[9];   h[10] ^= h[7];  h[9] = rot64(h[9], 38);
  h[8] += h[10];  h[11] ^= h[8];  h[10] = rot64(h[10], 53);
  h[9] += h[11];  h[0] ^= h[9];   h[11] = rot64(h[11], 42);
  h[10] += h[0];  h[1] ^= h[10];  h[0] = rot64(h[0], 54);
}

// Adds the final block and then runs three rounds without input, so that its last words also
// spread through the state.
inline void end(const std::uint8_t* block, u64* h) {
  for (std::size_t i = 0; i < 12; ++i) h[i] += load64(block + 8 * i);
  endPartial(h);
  endPartial(h);
  endPartial(h);
}

inline void shortMix(u64& h0, u64& h1, u64& h2, u64& h3) {
  h2 = rot64(h2, 50);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 52);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 30);  h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 41);  h1 += h2;  h3 ^= h1;
  h2 = rot64(h2, 54);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 48);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 38);  h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 37);  h1 += h2;  h3 ^= h1;
  h2 = rot64(h2, 62);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 34);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 5);   h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 36);  h1 += h2;  h3 ^= h1;
}

inline void shortEnd(u64& h0, u64& h1, u64& h2, u64& h3) {
  h3 ^= h2;  h2 = rot64(h2, 15);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 52);  h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 26);  h1 += h0;
  h2 ^= h1;  h1 = rot64(h1, 51);  h2 += h1;
  h3 ^= h2;  h2 = rot64(h2, 28);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 9);   h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 47);  h1 += h0;
  h2 ^= h1;  h1 = rot64(h1, 54);  h2 += h1;
  h3 ^= h2;  h2 = rot64(h2, 32);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 25);  h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 63);  h1 += h0;
}

}  // namespace

// hash1 and hash2 carry the seeds in and the result out. For 70 bytes the loop takes 64, the
// 16-byte step is skipped, and the switch adds the last 6 to c.
void SpookyHashV2::Short(const void* message, std::size_t length, u64* hash1, u64* hash2) {
  auto* p = static_cast<const std::uint8_t*>(message);
  std::size_t remainder = length % 32;
  u64 a = *hash1, b = *hash2, c = kConst, d = kConst;

  if (length > 15) {
    // Rounds down to whole 32-byte groups; for 48 bytes the loop runs once and the step after it
    // takes the other 16.
    const std::uint8_t* endp = p + (length / 32) * 32;
    for (; p < endp; p += 32) {
      c += load64(p);
      d += load64(p + 8);
      shortMix(a, b, c, d);
      a += load64(p + 16);
      b += load64(p + 24);
    }
    if (remainder >= 16) {
      c += load64(p);
      d += load64(p + 8);
      shortMix(a, b, c, d);
      p += 16;
      remainder -= 16;
    }
  }

  // The last 0 to 15 bytes, with the length in the top byte.
  d += u64(length) << 56;
  // Bytes 0 to 7 go into c and 8 to 14 into d. With 15 left, bytes 12 to 14 land in bits 32 to 55
  // of d, just below the length byte.
  switch (remainder) {
    case 15: d += u64(p[14]) << 48; [[fallthrough]];
    case 14: d += u64(p[13]) << 40; [[fallthrough]];
    case 13: d += u64(p[12]) << 32; [[fallthrough]];
    case 12:
      d += load32(p + 8);
      c += load64(p);
      break;
    case 11: d += u64(p[10]) << 16; [[fallthrough]];
    case 10: d += u64(p[9]) << 8; [[fallthrough]];
    case 9: d += u64(p[8]); [[fallthrough]];
    case 8:
      c += load64(p);
      break;
    case 7: c += u64(p[6]) << 48; [[fallthrough]];
    case 6: c += u64(p[5]) << 40; [[fallthrough]];
    case 5: c += u64(p[4]) << 32; [[fallthrough]];
    case 4:
      c += load32(p);
      break;
    case 3: c += u64(p[2]) << 16; [[fallthrough]];
    case 2: c += u64(p[1]) << 8; [[fallthrough]];
    case 1:
      c += u64(p[0]);
      break;
    // Also reached by nonempty input whose length is a multiple of 16.
    case 0:
      c += kConst;
      d += kConst;
      break;
  }
  shortEnd(a, b, c, d);
  *hash1 = a;
  *hash2 = b;
}

// The buffer and the other ten state words need no clearing: with both counts at zero they are not
// read before being written.
void SpookyHashV2::Init(u64 seed1, u64 seed2) {
  length_ = 0;
  remainder_ = 0;
  state_[0] = seed1;
  state_[1] = seed2;
}

void SpookyHashV2::Update(const void* message, std::size_t length) {
  // Nothing to add (the message may then be null, which memcpy must not see).
  if (length == 0) return;
  auto* in = static_cast<const std::uint8_t*>(message);
  auto* buf = reinterpret_cast<std::uint8_t*>(data_);
  std::size_t newLength = length + remainder_;

  // Not enough for two blocks yet: keep it for later.
  if (newLength < kBufSize) {
    std::memcpy(buf + remainder_, in, length);
    length_ += length;
    // Fits a byte because the buffer holds fewer than 192 bytes here.
    remainder_ = std::uint8_t(newLength);
    return;
  }

  u64 h[kNumVars];
  // length_ still excludes this message, so a small value means no block was mixed and state_
  // holds just the seeds. They are then spread over all twelve words.
  if (length_ < kBufSize) {
    h[0] = h[3] = h[6] = h[9] = state_[0];
    h[1] = h[4] = h[7] = h[10] = state_[1];
    h[2] = h[5] = h[8] = h[11] = kConst;
  } else {
    std::memcpy(h, state_, sizeof h);
  }
  length_ += length;

  // Complete and mix the buffered bytes first.
  if (remainder_) {
    // With 100 bytes buffered and 150 arriving, 92 complete the two blocks and the remaining 58
    // are kept. The early return above guarantees that the message covers the prefix.
    std::size_t prefix = kBufSize - remainder_;
    std::memcpy(buf + remainder_, in, prefix);
    mix(buf, h);
    mix(buf + kBlockSize, h);
    in += prefix;
    length -= prefix;
  }

  const std::uint8_t* endp = in + (length / kBlockSize) * kBlockSize;
  std::size_t rest = length - std::size_t(endp - in);
  for (; in < endp; in += kBlockSize) mix(in, h);

  remainder_ = std::uint8_t(rest);
  // Less than one block is left here, though later small updates can grow the buffer past one
  // block again.
  std::memcpy(buf, endp, rest);
  std::memcpy(state_, h, sizeof h);
}

// Works on copies of the state and the buffer, so more data can be added afterwards and Final
// called again.
void SpookyHashV2::Final(u64* hash1, u64* hash2) const {
  if (length_ < kBufSize) {
    *hash1 = state_[0];
    *hash2 = state_[1];
    // Nothing has been mixed yet, so data_ holds the whole message.
    Short(data_, length_, hash1, hash2);
    return;
  }

  std::uint8_t buf[kBufSize];
  std::memcpy(buf, data_, sizeof buf);
  const std::uint8_t* block = buf;
  std::size_t remainder = remainder_;

  u64 h[kNumVars];
  std::memcpy(h, state_, sizeof h);

  // The buffer may hold up to 191 bytes. With 120, one block is mixed here and 24 bytes go into
  // the last one.
  if (remainder >= kBlockSize) {
    mix(block, h);
    block += kBlockSize;
    remainder -= kBlockSize;
  }

  // The last block is padded with zeros and ends with the count of its bytes.
  std::uint8_t last[kBlockSize];
  std::memcpy(last, block, remainder);
  std::memset(last + remainder, 0, kBlockSize - remainder);
  // At most 95 bytes remain, so the last position is free for the count. It tells a message ending
  // in zeros from a shorter one with the same padding.
  last[kBlockSize - 1] = std::uint8_t(remainder);
  end(last, h);
  *hash1 = h[0];
  *hash2 = h[1];
}

}  // namespace veloxa::hash
