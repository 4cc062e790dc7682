// Bit streams of the format: written forwards (least significant bit first)
// and read backwards from the last byte, whose highest set bit is the end
// mark. The writer serves the FSE, Huffman and sequence encoders; the reader
// serves the Huffman and sequence decoders.
#pragma once

#include "error_private.h"
#include "mem.h"

namespace zstd_bits {

using namespace zstd_mem;

inline constexpr U32 BIT_mask[32] = {
    0,         1,         3,         7,         0xF,       0x1F,       0x3F,       0x7F,
    0xFF,      0x1FF,     0x3FF,     0x7FF,     0xFFF,     0x1FFF,     0x3FFF,     0x7FFF,
    0xFFFF,    0x1FFFF,   0x3FFFF,   0x7FFFF,   0xFFFFF,   0x1FFFFF,   0x3FFFFF,   0x7FFFFF,
    0xFFFFFF,  0x1FFFFFF, 0x3FFFFFF, 0x7FFFFFF, 0xFFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF};

// ---- writer -----------------------------------------------------------------

struct BIT_CStream_t {
    U64 bitContainer;
    unsigned bitPos;
    BYTE* startPtr;
    BYTE* ptr;
    BYTE* endPtr; // start + capacity - 8: the last place an 8-byte store fits
};

// Returns 0 on success, or an error when the capacity cannot hold a stream.
inline size_t BIT_initCStream(BIT_CStream_t* bc, void* dst, size_t capacity)
{
    bc->bitContainer = 0;
    bc->bitPos = 0;
    bc->startPtr = static_cast<BYTE*>(dst);
    bc->ptr = bc->startPtr;
    if (capacity <= sizeof(bc->bitContainer)) {
        bc->endPtr = bc->startPtr;
        return ZSTD_ERROR(dstSizeTooSmall);
    }
    bc->endPtr = bc->startPtr + capacity - sizeof(bc->bitContainer);
    return 0;
}

// Appends the low nbBits (at most 32) of value above the bits already held.
inline void BIT_addBits(BIT_CStream_t* bc, size_t value, unsigned nbBits)
{
    const U64 mask = (U64(1) << nbBits) - 1;
    bc->bitContainer |= (U64(value) & mask) << bc->bitPos;
    bc->bitPos += nbBits;
}

// Same, for a value known to have no bits above nbBits.
inline void BIT_addBitsFast(BIT_CStream_t* bc, size_t value, unsigned nbBits)
{
    bc->bitContainer |= U64(value) << bc->bitPos;
    bc->bitPos += nbBits;
}

// Unguarded flush: the caller has proven that the output fits.
inline void BIT_flushBitsFast(BIT_CStream_t* bc)
{
    const size_t nbBytes = bc->bitPos >> 3;
    writeLE64(bc->ptr, bc->bitContainer);
    bc->ptr += nbBytes;
    bc->bitPos &= 7;
    bc->bitContainer = nbBytes == 8 ? 0 : bc->bitContainer >> (nbBytes * 8);
}

// Guarded flush: the write position never passes endPtr (overflow is then
// reported by BIT_closeCStream).
inline void BIT_flushBits(BIT_CStream_t* bc)
{
    const size_t nbBytes = bc->bitPos >> 3;
    writeLE64(bc->ptr, bc->bitContainer);
    bc->ptr += nbBytes;
    if (bc->ptr > bc->endPtr) bc->ptr = bc->endPtr;
    bc->bitPos &= 7;
    bc->bitContainer = nbBytes == 8 ? 0 : bc->bitContainer >> (nbBytes * 8);
}

// Appends the end mark and flushes. Returns the stream size, or 0 when the
// output did not fit.
inline size_t BIT_closeCStream(BIT_CStream_t* bc)
{
    BIT_addBitsFast(bc, 1, 1);
    BIT_flushBits(bc);
    if (bc->ptr >= bc->endPtr) return 0;
    return size_t(bc->ptr - bc->startPtr) + (bc->bitPos > 0);
}

// ---- reader -----------------------------------------------------------------

struct BIT_DStream_t {
    U64 bitContainer;
    unsigned bitsConsumed;
    const BYTE* ptr;
    const BYTE* start;
    const BYTE* limitPtr;
};

enum BIT_DStream_status {
    BIT_DStream_unfinished = 0,
    BIT_DStream_endOfBuffer = 1,
    BIT_DStream_completed = 2,
    BIT_DStream_overflow = 3,
};

// Opens a backward stream over src. Returns srcSize or an error.
inline size_t BIT_initDStream(BIT_DStream_t* bd, const void* src, size_t srcSize)
{
    if (srcSize < 1) {
        *bd = BIT_DStream_t{};
        return ZSTD_ERROR(srcSizeWrong);
    }
    const BYTE* const s = static_cast<const BYTE*>(src);
    bd->start = s;
    bd->limitPtr = s + sizeof(bd->bitContainer);
    const BYTE lastByte = s[srcSize - 1];
    if (srcSize >= sizeof(bd->bitContainer)) {
        bd->ptr = s + srcSize - sizeof(bd->bitContainer);
        bd->bitContainer = readLE64(bd->ptr);
        bd->bitsConsumed = lastByte ? 8 - highbit32(lastByte) : 0;
        if (lastByte == 0) return ZSTD_ERROR(generic);
    } else {
        bd->ptr = s;
        U64 c = 0;
        for (size_t i = 0; i < srcSize; i++) c |= U64(s[i]) << (8 * i);
        bd->bitContainer = c;
        if (lastByte == 0) return ZSTD_ERROR(corruptionDetected);
        bd->bitsConsumed = 8 - highbit32(lastByte);
        bd->bitsConsumed += unsigned(sizeof(bd->bitContainer) - srcSize) * 8;
    }
    return srcSize;
}

// The next nbBits (0 to 56) without consuming them.
inline size_t BIT_lookBits(const BIT_DStream_t* bd, unsigned nbBits)
{
    return size_t(((bd->bitContainer << (bd->bitsConsumed & 63)) >> 1) >> ((63 - nbBits) & 63));
}

// Same for nbBits >= 1.
inline size_t BIT_lookBitsFast(const BIT_DStream_t* bd, unsigned nbBits)
{
    return size_t((bd->bitContainer << (bd->bitsConsumed & 63)) >> (((64 - nbBits)) & 63));
}

inline void BIT_skipBits(BIT_DStream_t* bd, unsigned nbBits) { bd->bitsConsumed += nbBits; }

inline size_t BIT_readBits(BIT_DStream_t* bd, unsigned nbBits)
{
    const size_t v = BIT_lookBits(bd, nbBits);
    BIT_skipBits(bd, nbBits);
    return v;
}

inline size_t BIT_readBitsFast(BIT_DStream_t* bd, unsigned nbBits)
{
    const size_t v = BIT_lookBitsFast(bd, nbBits);
    BIT_skipBits(bd, nbBits);
    return v;
}

inline BIT_DStream_status BIT_reloadDStream_internal(BIT_DStream_t* bd)
{
    bd->ptr -= bd->bitsConsumed >> 3;
    bd->bitsConsumed &= 7;
    bd->bitContainer = readLE64(bd->ptr);
    return BIT_DStream_unfinished;
}

inline BIT_DStream_status BIT_reloadDStream(BIT_DStream_t* bd)
{
    if (bd->bitsConsumed > sizeof(bd->bitContainer) * 8) return BIT_DStream_overflow;
    if (bd->ptr >= bd->limitPtr) return BIT_reloadDStream_internal(bd);
    if (bd->ptr == bd->start) {
        return bd->bitsConsumed < sizeof(bd->bitContainer) * 8 ? BIT_DStream_endOfBuffer : BIT_DStream_completed;
    }
    U32 nbBytes = bd->bitsConsumed >> 3;
    BIT_DStream_status result = BIT_DStream_unfinished;
    if (bd->ptr - nbBytes < bd->start) {
        nbBytes = U32(bd->ptr - bd->start);
        result = BIT_DStream_endOfBuffer;
    }
    bd->ptr -= nbBytes;
    bd->bitsConsumed -= nbBytes * 8;
    bd->bitContainer = readLE64(bd->ptr);
    return result;
}

// Reload for bulk loops: reports overflow once fewer than 8 bytes are left.
inline BIT_DStream_status BIT_reloadDStreamFast(BIT_DStream_t* bd)
{
    if (bd->ptr < bd->limitPtr) return BIT_DStream_overflow;
    return BIT_reloadDStream_internal(bd);
}

inline bool BIT_endOfDStream(const BIT_DStream_t* bd)
{
    return bd->ptr == bd->start && bd->bitsConsumed == sizeof(bd->bitContainer) * 8;
}

} // namespace zstd_bits
