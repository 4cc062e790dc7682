// Constants and records of the Zstandard format shared by the compressor and
// the decompressor: magic numbers, block limits, the literal-length,
// match-length and offset code tables, the predefined distributions, and the
// repeat-offset rule; also allocation through a caller-given allocator.
#pragma once

#include "mem.h"
#include "zstd.h"

#include <cstdlib>

namespace zstd_internal {

using namespace zstd_mem;

inline constexpr U32 ZSTD_MAGICNUMBER = 0xFD2FB528;
inline constexpr U32 ZSTD_MAGIC_DICTIONARY = 0xEC30A437;
inline constexpr U32 ZSTD_MAGIC_SKIPPABLE_START = 0x184D2A50;
inline constexpr U32 ZSTD_MAGIC_SKIPPABLE_MASK = 0xFFFFFFF0;
inline constexpr size_t ZSTD_SKIPPABLEHEADERSIZE = 8;
inline constexpr size_t ZSTD_FRAMEIDSIZE = 4;
inline constexpr size_t ZSTD_FRAMEHEADERSIZE_PREFIX_STANDARD = 5;
inline constexpr size_t ZSTD_FRAMEHEADERSIZE_PREFIX_MAGICLESS = 1;
inline constexpr size_t ZSTD_FRAMEHEADERSIZE_MIN = 6;
inline constexpr size_t ZSTD_FRAMEHEADERSIZE_MAX = 18;
inline constexpr size_t ZSTD_BLOCKHEADERSIZE = 3;
inline constexpr size_t ZSTD_BLOCKSIZELOG_MAX = 17;
inline constexpr size_t ZSTD_BLOCKSIZE_MAX = size_t(1) << ZSTD_BLOCKSIZELOG_MAX;
inline constexpr size_t ZSTD_CHECKSUMSIZE = 4;
inline constexpr unsigned ZSTD_WINDOWLOG_ABSOLUTEMIN = 10;
inline constexpr unsigned ZSTD_WINDOWLOG_MAX = 31;
inline constexpr size_t MIN_CBLOCK_SIZE = 1 /*litCSize*/ + 1 /* RLE or RAW */;
inline constexpr size_t MIN_LITERALS_FOR_4_STREAMS = 6;
inline constexpr size_t WILDCOPY_OVERLENGTH = 32;
inline constexpr size_t WILDCOPY_VECLEN = 16;
inline constexpr unsigned MINMATCH = 3;
inline constexpr unsigned LONGNBSEQ = 0x7F00;
inline constexpr unsigned ZSTD_REP_NUM = 3;
inline constexpr U32 repStartValue[ZSTD_REP_NUM] = {1, 4, 8};

inline constexpr size_t ZSTD_did_fieldSize[4] = {0, 1, 2, 4};
inline constexpr size_t ZSTD_fcs_fieldSize[4] = {0, 2, 4, 8};

// A standard frame, or one without the 4-byte magic number.
enum ZSTD_format_e { ZSTD_f_zstd1 = 0, ZSTD_f_zstd1_magicless = 1 };
// The smallest frame header: a magic-less frame lacks the 4-byte magic number.
constexpr size_t frameHeaderSizeMin(ZSTD_format_e format)
{
    return format == ZSTD_f_zstd1 ? ZSTD_FRAMEHEADERSIZE_MIN : ZSTD_FRAMEHEADERSIZE_MIN - ZSTD_FRAMEIDSIZE;
}

// Whether a stream keeps its own copy of the caller's buffer or relies on the
// caller keeping it in place between calls.
enum ZSTD_bufferMode_e { ZSTD_bm_buffered = 0, ZSTD_bm_stable = 1 };
enum blockType_e { bt_raw = 0, bt_rle = 1, bt_compressed = 2, bt_reserved = 3 };
enum symbolEncodingType_e { set_basic = 0, set_rle = 1, set_compressed = 2, set_repeat = 3 };

inline constexpr unsigned MaxLL = 35;
inline constexpr unsigned MaxML = 52;
inline constexpr unsigned MaxOff = 31;
inline constexpr unsigned DefaultMaxOff = 28;
inline constexpr unsigned MaxSeq = MaxML; // largest of the three
inline constexpr unsigned MaxLit = 255;
inline constexpr unsigned LLFSELog = 9;
inline constexpr unsigned MLFSELog = 9;
inline constexpr unsigned OffFSELog = 8;
inline constexpr unsigned MaxFSELog = 9;
inline constexpr unsigned LL_DEFAULTNORMLOG = 6;
inline constexpr unsigned ML_DEFAULTNORMLOG = 6;
inline constexpr unsigned OF_DEFAULTNORMLOG = 5;

// Extra bits of each literal-length and match-length code.
inline constexpr U8 LL_bits[MaxLL + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                          1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr U8 ML_bits[MaxML + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                          2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Baselines: literal lengths as they are, match lengths including the minimum of 3.
inline constexpr U32 LL_base[MaxLL + 1] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,    10,   11,
                                           12, 13, 14, 15, 16, 18, 20,  22,  24,  28,   32,   40,
                                           48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
inline constexpr U32 ML_base[MaxML + 1] = {3,   4,   5,    6,    7,    8,    9,     10,    11,    12,   13,
                                           14,  15,  16,   17,   18,   19,   20,    21,    22,    23,   24,
                                           25,  26,  27,   28,   29,   30,   31,    32,    33,    34,   35,
                                           37,  39,  41,   43,   47,   51,   59,    67,    83,    99,   131,
                                           259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};

// Predefined distributions.
inline constexpr S16 LL_defaultNorm[MaxLL + 1] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                                  2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
inline constexpr S16 ML_defaultNorm[MaxML + 1] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
inline constexpr S16 OF_defaultNorm[DefaultMaxOff + 1] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                                          1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

// Code of a literal length / of a match length minus 3 (both as in the format's tables).
namespace detail {
constexpr auto makeLLCodeTable()
{
    struct T {
        BYTE v[64];
    } t{};
    for (unsigned len = 0; len < 64; len++) {
        unsigned code = 0;
        while (code < MaxLL && LL_base[code + 1] <= len) code++;
        t.v[len] = BYTE(code);
    }
    return t;
}
constexpr auto makeMLCodeTable()
{
    struct T {
        BYTE v[128];
    } t{};
    for (unsigned mlBase = 0; mlBase < 128; mlBase++) {
        unsigned code = 0;
        while (code < MaxML && ML_base[code + 1] <= mlBase + MINMATCH) code++;
        t.v[mlBase] = BYTE(code);
    }
    return t;
}
inline constexpr auto LL_Code = makeLLCodeTable();
inline constexpr auto ML_Code = makeMLCodeTable();
} // namespace detail

inline U32 ZSTD_LLcode(U32 litLength)
{
    return litLength > 63 ? highbit32(litLength) + 19 : detail::LL_Code.v[litLength];
}
inline U32 ZSTD_MLcode(U32 mlBase)
{
    return mlBase > 127 ? highbit32(mlBase) + 36 : detail::ML_Code.v[mlBase];
}

// ---- sequences as the compressor stores them ------------------------------------

// Offset values follow the format's Offset_Value: 1 to 3 name a repeat
// offset, a new distance d is stored as d + 3.
inline constexpr U32 REPCODE1_TO_OFFBASE = 1;
inline constexpr U32 OFFSET_TO_OFFBASE(U32 o) { return o + ZSTD_REP_NUM; }
inline constexpr U32 REPCODE_TO_OFFBASE(U32 r) { return r; }
inline constexpr bool OFFBASE_IS_OFFSET(U32 o) { return o > ZSTD_REP_NUM; }
inline constexpr bool OFFBASE_IS_REPCODE(U32 o) { return o >= 1 && o <= ZSTD_REP_NUM; }
inline constexpr U32 OFFBASE_TO_OFFSET(U32 o) { return o - ZSTD_REP_NUM; }
inline constexpr U32 OFFBASE_TO_REPCODE(U32 o) { return o; }

struct SeqDef {
    U32 offBase;
    U16 litLength;
    U16 mlBase; // match length - MINMATCH
};

enum ZSTD_longLengthType_e { ZSTD_llt_none = 0, ZSTD_llt_literalLength = 1, ZSTD_llt_matchLength = 2 };

struct SeqStore_t {
    SeqDef* sequencesStart;
    SeqDef* sequences; // next free slot
    BYTE* litStart;
    BYTE* lit; // next free literal byte
    BYTE* llCode;
    BYTE* mlCode;
    BYTE* ofCode;
    size_t maxNbSeq;
    size_t maxNbLit;
    ZSTD_longLengthType_e longLengthType;
    U32 longLengthPos;
};

struct Repcodes_t {
    U32 rep[ZSTD_REP_NUM];
};

// Repeat-offset history after a sequence with the given offset value.
inline void ZSTD_updateRep(U32 rep[ZSTD_REP_NUM], U32 offBase, U32 ll0)
{
    if (OFFBASE_IS_OFFSET(offBase)) {
        rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = OFFBASE_TO_OFFSET(offBase);
    } else {
        const U32 repCode = OFFBASE_TO_REPCODE(offBase) - 1 + ll0;
        if (repCode > 0) {
            const U32 currentOffset = repCode == ZSTD_REP_NUM ? rep[0] - 1 : rep[repCode];
            rep[2] = repCode >= 2 ? rep[1] : rep[2];
            rep[1] = rep[0];
            rep[0] = currentOffset;
        }
        // repCode 0: the first offset is reused, nothing moves.
    }
}

// Allocation through the caller's allocator when one is given, else malloc/free.
inline void* customMalloc(size_t size, ZSTD_customMem customMem)
{
    if (customMem.customAlloc) return customMem.customAlloc(customMem.opaque, size);
    return std::malloc(size);
}

inline void customFree(void* ptr, ZSTD_customMem customMem)
{
    if (ptr == nullptr) return;
    if (customMem.customFree) customMem.customFree(customMem.opaque, ptr);
    else std::free(ptr);
}

} // namespace zstd_internal
