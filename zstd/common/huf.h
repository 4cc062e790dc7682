// Huffman coding of literals: shared constants, the compression-table layout
// and the encoder and decoder entry points.
#pragma once

#include "fse.h"

namespace zstd_huf {

using namespace zstd_mem;

inline constexpr unsigned HUF_TABLELOG_MAX = 12;
inline constexpr unsigned HUF_TABLELOG_DEFAULT = 11;
inline constexpr unsigned HUF_SYMBOLVALUE_MAX = 255;
inline constexpr size_t HUF_BLOCKSIZE_MAX = 128 * 1024;
inline constexpr unsigned HUF_TABLELOG_ABSOLUTEMAX = 12;

// Flags passed down by the literal layers.
enum HUF_flags : int {
    HUF_flags_bmi2 = 1,
    HUF_flags_optimalDepth = 2,
    HUF_flags_preferRepeat = 4,
    HUF_flags_suspectUncompressible = 8,
    HUF_flags_disableFast = 0x20,
};

// Usability of a stored table for the next block.
enum HUF_repeat { HUF_repeat_none = 0, HUF_repeat_check = 1, HUF_repeat_valid = 2 };

// Compression table: element 0 holds the table log; element s+1 holds the
// code length of symbol s in bits 0..7 and its code left-aligned in the top bits.
using HUF_CElt = U64;
constexpr size_t HUF_CTABLE_SIZE_ST(unsigned maxSymbolValue) { return size_t(maxSymbolValue) + 2; }

inline constexpr size_t HUF_CTABLE_WORKSPACE_SIZE = 4864;      // build workspace
inline constexpr size_t HUF_WRITECTABLE_WKSP_SIZE = 748;       // tree-description workspace
inline constexpr size_t HUF_WORKSPACE_SIZE = 8 * 1024 + 512;   // compression workspace handed by callers
inline constexpr size_t HUF_COMPRESS_WKSP_MIN = 7944;          // minimum accepted by HUF_compress_internal
inline constexpr size_t HUF_READ_STATS_WKSP_SIZE = 876;        // weights decoding workspace

// ---- weights (entropy_common.cpp) ------------------------------------------

size_t HUF_readStats_wksp(BYTE* huffWeight, size_t hwSize, U32* rankStats, U32* nbSymbolsPtr, U32* tableLogPtr,
                          const void* src, size_t srcSize, void* workSpace, size_t wkspSize, int flags);
size_t HUF_readStats(BYTE* huffWeight, size_t hwSize, U32* rankStats, U32* nbSymbolsPtr, U32* tableLogPtr,
                     const void* src, size_t srcSize);

// ---- encoder (huf_compress.cpp) ----------------------------------------------

size_t HUF_buildCTable_wksp(HUF_CElt* tree, const unsigned* count, U32 maxSymbolValue, U32 maxNbBits,
                            void* workSpace, size_t wkspSize);
size_t HUF_writeCTable_wksp(void* dst, size_t maxDstSize, const HUF_CElt* CTable, unsigned maxSymbolValue,
                            unsigned huffLog, void* workspace, size_t workspaceSize);
U32 HUF_getNbBitsFromCTable(const HUF_CElt* CTable, U32 symbolValue);
// Builds a compression table from a tree description (as written by
// HUF_writeCTable_wksp). Sets the largest symbol and whether any symbol up to
// it has weight 0; returns the bytes read or an error.
size_t HUF_readCTable(HUF_CElt* CTable, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize,
                      unsigned* hasZeroWeights);
size_t HUF_estimateCompressedSize(const HUF_CElt* CTable, const unsigned* count, unsigned maxSymbolValue);
int HUF_validateCTable(const HUF_CElt* CTable, const unsigned* count, unsigned maxSymbolValue);
unsigned HUF_cardinality(const unsigned* count, unsigned maxSymbolValue);
unsigned HUF_minTableLog(unsigned symbolCardinality);
unsigned HUF_optimalTableLog(unsigned maxTableLog, size_t srcSize, unsigned maxSymbolValue, void* workSpace,
                             size_t wkspSize, HUF_CElt* table, const unsigned* count, int flags);
size_t HUF_compress1X_usingCTable(void* dst, size_t dstSize, const void* src, size_t srcSize,
                                  const HUF_CElt* CTable, int flags);
size_t HUF_compress4X_usingCTable(void* dst, size_t dstSize, const void* src, size_t srcSize,
                                  const HUF_CElt* CTable, int flags);
size_t HUF_compress1X_repeat(void* dst, size_t dstSize, const void* src, size_t srcSize, unsigned maxSymbolValue,
                             unsigned tableLog, void* workSpace, size_t wkspSize, HUF_CElt* hufTable,
                             HUF_repeat* repeat, int flags);
size_t HUF_compress4X_repeat(void* dst, size_t dstSize, const void* src, size_t srcSize, unsigned maxSymbolValue,
                             unsigned tableLog, void* workSpace, size_t wkspSize, HUF_CElt* hufTable,
                             HUF_repeat* repeat, int flags);

// ---- decoder (huf_decompress.cpp) --------------------------------------------

// Decoding table: cell 0 is the descriptor {capacity log, kind, table log,
// reserved}; the entries follow.
using HUF_DTable = U32;
struct DTableDesc {
    BYTE maxTableLog;
    BYTE tableType;
    BYTE tableLog;
    BYTE reserved;
};
constexpr size_t HUF_DTABLE_SIZE(unsigned maxTableLog) { return 1 + (size_t(1) << maxTableLog); }
inline constexpr U32 HUF_DTABLE_INIT(unsigned maxTableLog) { return U32(maxTableLog) * 0x01000001u; }
inline constexpr size_t HUF_DECOMPRESS_WORKSPACE_SIZE = 2560;
inline constexpr size_t HUF_READ_DTABLEX1_WKSP_SIZE = 1492;
inline constexpr size_t HUF_READ_DTABLEX2_WKSP_SIZE = 2124;

inline DTableDesc HUF_getDTableDesc(const HUF_DTable* table)
{
    DTableDesc d;
    std::memcpy(&d, table, sizeof(d));
    return d;
}

size_t HUF_readDTableX1_wksp(HUF_DTable* DTable, const void* src, size_t srcSize, void* workSpace, size_t wkspSize,
                             int flags);
size_t HUF_readDTableX2_wksp(HUF_DTable* DTable, const void* src, size_t srcSize, void* workSpace, size_t wkspSize,
                             int flags);
size_t HUF_decompress1X1_DCtx_wksp(HUF_DTable* dctx, void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                   void* workSpace, size_t wkspSize, int flags);
size_t HUF_decompress4X_hufOnly_wksp(HUF_DTable* dctx, void* dst, size_t dstSize, const void* cSrc,
                                     size_t cSrcSize, void* workSpace, size_t wkspSize, int flags);
size_t HUF_decompress1X_usingDTable(void* dst, size_t maxDstSize, const void* cSrc, size_t cSrcSize,
                                    const HUF_DTable* DTable, int flags);
size_t HUF_decompress4X_usingDTable(void* dst, size_t maxDstSize, const void* cSrc, size_t cSrcSize,
                                    const HUF_DTable* DTable, int flags);
// Decoders by table kind (the dispatchers above pick one from the descriptor).
size_t HUF_decompress1X1_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int flags);
size_t HUF_decompress1X2_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int flags);
size_t HUF_decompress4X1_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int flags);
size_t HUF_decompress4X2_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int flags);
// Which table kind the four-stream decoder would choose: 0 single, 1 double.
U32 HUF_selectDecoder(size_t dstSize, size_t cSrcSize);

} // namespace zstd_huf
