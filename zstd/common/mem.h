// Byte-order helpers, unaligned loads and stores, bit scans and copy helpers
// shared by every layer of the codec. All multi-byte values of the format are
// little-endian; this file is the only place that knows how to read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zstd_mem {

using BYTE = uint8_t;
using U8 = uint8_t;
using U16 = uint16_t;
using U32 = uint32_t;
using U64 = uint64_t;
using S16 = int16_t;
using S32 = int32_t;

inline U16 read16(const void* p) { U16 v; std::memcpy(&v, p, 2); return v; }
inline U32 read32(const void* p) { U32 v; std::memcpy(&v, p, 4); return v; }
inline U64 read64(const void* p) { U64 v; std::memcpy(&v, p, 8); return v; }
inline size_t readST(const void* p) { size_t v; std::memcpy(&v, p, sizeof(v)); return v; }

inline void write16(void* p, U16 v) { std::memcpy(p, &v, 2); }
inline void write32(void* p, U32 v) { std::memcpy(p, &v, 4); }
inline void write64(void* p, U64 v) { std::memcpy(p, &v, 8); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the codec is built for little-endian machines");

inline U16 readLE16(const void* p) { return read16(p); }
inline U32 readLE24(const void* p) { return U32(read16(p)) + (U32(static_cast<const BYTE*>(p)[2]) << 16); }
inline U32 readLE32(const void* p) { return read32(p); }
inline U64 readLE64(const void* p) { return read64(p); }
inline size_t readLEST(const void* p) { return readST(p); }
inline void writeLE16(void* p, U16 v) { write16(p, v); }
inline void writeLE24(void* p, U32 v) { write16(p, U16(v)); static_cast<BYTE*>(p)[2] = BYTE(v >> 16); }
inline void writeLE32(void* p, U32 v) { write32(p, v); }
inline void writeLE64(void* p, U64 v) { write64(p, v); }

// Index of the highest set bit; the argument must not be 0.
constexpr unsigned highbit32(U32 v) { return 31u - unsigned(__builtin_clz(v)); }
inline unsigned highbit64(U64 v) { return 63u - unsigned(__builtin_clzll(v)); }
inline unsigned ctz64(U64 v) { return unsigned(__builtin_ctzll(v)); }

inline U64 rotr64(U64 v, unsigned r) { return (v >> r) | (v << ((64 - r) & 63)); }

inline void copy8(void* dst, const void* src) { std::memcpy(dst, src, 8); }
inline void copy16(void* dst, const void* src) { std::memcpy(dst, src, 16); }

// Copies `length` bytes in 16-byte strides: may write up to 16 bytes more than
// asked (callers keep that much room after dst). Source and destination must
// not overlap within one stride.
inline void wildcopy16(void* dst, const void* src, ptrdiff_t length)
{
    BYTE* d = static_cast<BYTE*>(dst);
    const BYTE* s = static_cast<const BYTE*>(src);
    BYTE* const e = d + length;
    do {
        copy16(d, s);
        d += 16;
        s += 16;
    } while (d < e);
}

// Copies as much of src as dst can take; returns the bytes copied.
inline size_t limitCopy(void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    const size_t length = dstCapacity < srcSize ? dstCapacity : srcSize;
    if (length > 0) std::memcpy(dst, src, length);
    return length;
}

inline void prefetchL1(const void* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetchL2(const void* p) { __builtin_prefetch(p, 0, 2); }

} // namespace zstd_mem
