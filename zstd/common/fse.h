// Finite-state-entropy coder: normalized distributions, table descriptions,
// compression and decoding tables, and the byte coder used for Huffman weights.
// The encoder-state helpers are inline because the sequence encoder drives
// them symbol by symbol.
#pragma once

#include "bitstream.h"

namespace zstd_fse {

using namespace zstd_mem;
using namespace zstd_bits;

inline constexpr unsigned FSE_MIN_TABLELOG = 5;
inline constexpr unsigned FSE_MAX_TABLELOG = 12;
// The highest log a table description may carry; FSE_readNCount rejects larger ones.
inline constexpr unsigned FSE_TABLELOG_ABSOLUTE_MAX = 15;
inline constexpr unsigned FSE_DEFAULT_TABLELOG = 11;
inline constexpr unsigned FSE_MAX_SYMBOL_VALUE = 255;

using FSE_CTable = U32;
using FSE_DTable = U32;

constexpr size_t FSE_CTABLE_SIZE_U32(unsigned maxTableLog, unsigned maxSymbolValue)
{
    // One header word, 2^maxTableLog 16-bit states packed two to a word, and two words for each
    // symbol. Log 6 with symbols up to 12 gives 1 + 32 + 26 = 59. maxTableLog must be at least 1
    // for the shift.
    return 1 + (size_t(1) << (maxTableLog - 1)) + (size_t(maxSymbolValue) + 1) * 2;
}
// One header word, then one 4-byte cell for each state.
constexpr size_t FSE_DTABLE_SIZE_U32(unsigned maxTableLog) { return 1 + (size_t(1) << maxTableLog); }
constexpr size_t FSE_NCOUNTBOUND = 512;
constexpr size_t FSE_BLOCKBOUND(size_t size) { return size + (size >> 7) + 4; }
constexpr size_t FSE_COMPRESSBOUND(size_t size) { return FSE_NCOUNTBOUND + FSE_BLOCKBOUND(size); }
// Workspace of FSE_buildCTable_wksp, in bytes.
constexpr size_t FSE_BUILD_CTABLE_WORKSPACE_SIZE(unsigned maxSymbolValue, unsigned tableLog)
{
    // Symbol 12 with log 6 gives 4 * 39 + 8 = 164 bytes. The division drops the odd half word,
    // which the trailing 8 bytes more than cover.
    return sizeof(U32) * ((size_t(maxSymbolValue) + 2 + (size_t(1) << tableLog)) / 2) + sizeof(U64);
}
// Workspace of FSE_buildDTable_internal, in bytes.
constexpr size_t FSE_BUILD_DTABLE_WKSP_SIZE(unsigned maxTableLog, unsigned maxSymbolValue)
{
    // A 16-bit entry for each symbol, a byte for each table cell and 8 spare bytes: log 6 with
    // symbol 12 gives 26 + 64 + 8 = 98.
    return sizeof(S16) * (size_t(maxSymbolValue) + 1) + (size_t(1) << maxTableLog) + 8;
}
// Workspace of FSE_decompress_wksp_bmi2, in bytes.
constexpr size_t FSE_DECOMPRESS_WKSP_SIZE(unsigned maxTableLog, unsigned maxSymbolValue)
{
    // Adds room for 256 counters and the decoding table itself to the build workspace: 512 + 98 +
    // 260 = 870 bytes for log 6 and symbol 12.
    return sizeof(S16) * (FSE_MAX_SYMBOL_VALUE + 1) + FSE_BUILD_DTABLE_WKSP_SIZE(maxTableLog, maxSymbolValue) +
           FSE_DTABLE_SIZE_U32(maxTableLog) * sizeof(FSE_DTable);
}

// ---- analysis and description (entropy_common.cpp, fse_compress.cpp) ------

unsigned FSE_optimalTableLog_internal(unsigned maxTableLog, size_t srcSize, unsigned maxSymbolValue, unsigned minus);
unsigned FSE_optimalTableLog(unsigned maxTableLog, size_t srcSize, unsigned maxSymbolValue);
unsigned FSE_minTableLog(size_t srcSize, unsigned maxSymbolValue);
size_t FSE_normalizeCount(S16* normalizedCounter, unsigned tableLog, const unsigned* count, size_t srcSize,
                          unsigned maxSymbolValue, unsigned useLowProbCount);
size_t FSE_NCountWriteBound(unsigned maxSymbolValue, unsigned tableLog);
size_t FSE_writeNCount(void* buffer, size_t bufferSize, const S16* normalizedCounter, unsigned maxSymbolValue,
                       unsigned tableLog);
size_t FSE_readNCount(S16* normalizedCounter, unsigned* maxSymbolValuePtr, unsigned* tableLogPtr, const void* src,
                      size_t srcSize);

// ---- compression tables --------------------------------------------------------

size_t FSE_buildCTable_wksp(FSE_CTable* ct, const S16* normalizedCounter, unsigned maxSymbolValue, unsigned tableLog,
                            void* workSpace, size_t wkspSize);
size_t FSE_buildCTable_rle(FSE_CTable* ct, BYTE symbolValue);
size_t FSE_compress_usingCTable(void* dst, size_t dstCapacity, const void* src, size_t srcSize, const FSE_CTable* ct);

// Precomputed so that encoding needs no branch: state plus deltaNbBits, shifted right by 16, is
// the number of bits to write, and the state shifted by that number plus deltaFindState indexes
// the next state.
struct FSE_symbolCompressionTransform {
    S32 deltaFindState;
    U32 deltaNbBits;
};

// Points into the compression table without owning it, so the table must outlive the state.
struct FSE_CState_t {
    ptrdiff_t value;
    const U16* stateTable;
    const FSE_symbolCompressionTransform* symbolTT;
    unsigned stateLog;
};

inline unsigned FSE_ctableLog(const FSE_CTable* ct) { return reinterpret_cast<const U16*>(ct)[0]; }
inline unsigned FSE_ctableMaxSymbol(const FSE_CTable* ct) { return reinterpret_cast<const U16*>(ct)[1]; }
inline const FSE_symbolCompressionTransform* FSE_ctableSymbolTT(const FSE_CTable* ct)
{
    const unsigned tableLog = FSE_ctableLog(ct);
    // Skips the header word and the states, so log 6 gives ct + 33. A table of log 0 still takes
    // one word for its single state.
    return reinterpret_cast<const FSE_symbolCompressionTransform*>(ct + 1 + (tableLog ? (1u << (tableLog - 1)) : 1));
}

inline void FSE_initCState(FSE_CState_t* st, const FSE_CTable* ct)
{
    const unsigned tableLog = FSE_ctableLog(ct);
    st->value = ptrdiff_t(1) << tableLog;
    st->stateTable = reinterpret_cast<const U16*>(ct + 1);
    st->symbolTT = FSE_ctableSymbolTT(ct);
    st->stateLog = tableLog;
}

// Starts with the state that encodes `symbol` with the fewest bits.
inline void FSE_initCState2(FSE_CState_t* st, const FSE_CTable* ct, unsigned symbol)
{
    FSE_initCState(st, ct);
    const FSE_symbolCompressionTransform tt = st->symbolTT[symbol];
    // Rounds to the larger bit count. A deltaNbBits of 262096 gives 4 here and a value of 262144 -
    // 262096 = 48 below; 48 >> 4 = 3 is then offset by deltaFindState. Nothing is written to the
    // stream.
    const U32 nbBitsOut = (tt.deltaNbBits + (1 << 15)) >> 16;
    st->value = ptrdiff_t((nbBitsOut << 16) - tt.deltaNbBits);
    st->value = st->stateTable[(st->value >> nbBitsOut) + tt.deltaFindState];
}

inline void FSE_encodeSymbol(BIT_CStream_t* bc, FSE_CState_t* st, unsigned symbol)
{
    const FSE_symbolCompressionTransform tt = st->symbolTT[symbol];
    // With deltaNbBits 262096, states below 48 write 3 bits and states from 48 write 4.
    const U32 nbBitsOut = U32((st->value + tt.deltaNbBits) >> 16);
    // Must come before the update: these low bits are what the shift below discards. Nothing is
    // flushed here, so the caller has to flush before the 64-bit container fills up.
    BIT_addBits(bc, size_t(st->value), nbBitsOut);
    st->value = st->stateTable[(st->value >> nbBitsOut) + tt.deltaFindState];
}

inline void FSE_flushCState(BIT_CStream_t* bc, const FSE_CState_t* st)
{
    // BIT_addBits masks the value, so just its position within the table is written, not the table
    // size added in FSE_initCState.
    BIT_addBits(bc, size_t(st->value), st->stateLog);
    BIT_flushBits(bc);
}

// Cost in 1/256 bit of one symbol with a compression table, used by the
// encoding-type choice. Valid for symbols present in the table.
inline U32 FSE_bitCost(const FSE_symbolCompressionTransform* symbolTT, unsigned tableLog, unsigned symbolValue,
                       unsigned accuracyLog)
{
    // Interpolates linearly between the two bit counts a symbol can take. With deltaNbBits 262096,
    // tableLog 5 and accuracyLog 8, the minimum is 3, the distance 16 scales to 128, and the cost
    // is 4 * 256 - 128 = 896, or 3.5 bits.
    const U32 minNbBits = symbolTT[symbolValue].deltaNbBits >> 16;
    const U32 threshold = (minNbBits + 1) << 16;
    const U32 tableSize = 1u << tableLog;
    const U32 deltaFromThreshold = threshold - (symbolTT[symbolValue].deltaNbBits + tableSize);
    const U32 normalizedDeltaFromThreshold = (deltaFromThreshold << accuracyLog) >> tableLog;
    const U32 bitMultiplier = 1u << accuracyLog;
    return (minNbBits + 1) * bitMultiplier - normalizedDeltaFromThreshold;
}

// ---- decoding of byte symbols (Huffman weights) --------------------------------

struct FSE_DTableHeader {
    U16 tableLog;
    U16 fastMode;
};

// Its fields add up to 4 bytes, the size of one FSE_DTable word, which is why the table sizes
// count one word for each state.
struct FSE_decode_t {
    U16 newState;
    BYTE symbol;
    BYTE nbBits;
};

size_t FSE_buildDTable_internal(FSE_DTable* dt, const S16* normalizedCounter, unsigned maxSymbolValue,
                                unsigned tableLog, void* workSpace, size_t wkspSize);
size_t FSE_decompress_wksp_bmi2(void* dst, size_t dstCapacity, const void* cSrc, size_t cSrcSize,
                                unsigned maxLog, void* workSpace, size_t wkspSize, int bmi2);

} // namespace zstd_fse
