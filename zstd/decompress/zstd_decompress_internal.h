// Records of the decompression side: sequence decoding tables, the frame
// header record and the decompression context (which is also the
// decompression stream), shared by the frame, block and streaming layers.
#pragma once

#include "zstd.h"

#include "../common/error_private.h"
#include "../common/huf.h"
#include "../common/zstd_internal.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zstd_decompress {

using namespace zstd_mem;
using namespace zstd_internal;

// One cell of a sequence decoding table: the FSE step joined with the
// code-to-value mapping.
struct ZSTD_seqSymbol {
    U16 nextState;
    BYTE nbAdditionalBits;
    BYTE nbBits;
    U32 baseValue;
};
static_assert(sizeof(ZSTD_seqSymbol) == 8);

// Cell 0 of a sequence decoding table.
struct ZSTD_seqSymbol_header {
    U32 fastMode;
    U32 tableLog;
};

constexpr size_t SEQSYMBOL_TABLE_SIZE(unsigned log) { return 1 + (size_t(1) << log); }

inline constexpr size_t ZSTD_BUILD_FSE_TABLE_WKSP_SIZE = sizeof(S16) * (MaxSeq + 1) + (size_t(1) << MaxFSELog) + 8;
inline constexpr size_t ZSTD_LITBUFFEREXTRASIZE = size_t(1) << 16; // the literal extra buffer
inline constexpr U32 ZSTD_HUFFDTABLE_CAPACITY_LOG = 12;

struct ZSTD_entropyDTables_t {
    ZSTD_seqSymbol LLTable[SEQSYMBOL_TABLE_SIZE(LLFSELog)];
    ZSTD_seqSymbol OFTable[SEQSYMBOL_TABLE_SIZE(OffFSELog)];
    ZSTD_seqSymbol MLTable[SEQSYMBOL_TABLE_SIZE(MLFSELog)];
    zstd_huf::HUF_DTable hufTable[zstd_huf::HUF_DTABLE_SIZE(ZSTD_HUFFDTABLE_CAPACITY_LOG)];
    U32 rep[ZSTD_REP_NUM];
    U32 workspace[157]; // table-building area of dictionary loading
};

enum ZSTD_frameType_e { ZSTD_frame = 0, ZSTD_skippableFrame = 1 };

// What a frame header says.
struct ZSTD_frameHeader {
    unsigned long long frameContentSize; // ZSTD_CONTENTSIZE_UNKNOWN when absent; payload size of a skippable frame
    unsigned long long windowSize;
    unsigned blockSizeMax;
    ZSTD_frameType_e frameType;
    unsigned headerSize;
    unsigned dictID;
    unsigned checksumFlag;
    unsigned reserved1;
    unsigned reserved2;
};

// Stages of the block-by-block step machine.
enum ZSTD_dStage {
    ZSTDds_getFrameHeaderSize = 0,
    ZSTDds_decodeFrameHeader = 1,
    ZSTDds_decodeBlockHeader = 2,
    ZSTDds_decompressBlock = 3,
    ZSTDds_decompressLastBlock = 4,
    ZSTDds_checkChecksum = 5,
    ZSTDds_decodeSkippableHeader = 6,
    ZSTDds_skipFrame = 7,
};

// Stages of streaming decompression.
enum ZSTD_dStreamStage { zdss_init = 0, zdss_loadHeader = 1, zdss_read = 2, zdss_load = 3, zdss_flush = 4 };

// Where the literals of the current block are kept.
enum ZSTD_litLocation_e { ZSTD_not_in_dst = 0, ZSTD_in_dst = 1, ZSTD_split = 2 };

} // namespace zstd_decompress

struct ZSTD_DCtx_s {
    // ---- block decoding -------------------------------------------------------------
    const zstd_decompress::ZSTD_seqSymbol* LLTptr; // tables in use
    const zstd_decompress::ZSTD_seqSymbol* MLTptr;
    const zstd_decompress::ZSTD_seqSymbol* OFTptr;
    const zstd_huf::HUF_DTable* HUFptr;
    zstd_decompress::ZSTD_entropyDTables_t entropy;
    zstd_mem::U32 workspace[zstd_huf::HUF_DECOMPRESS_WORKSPACE_SIZE / sizeof(zstd_mem::U32)];
    const void* previousDstEnd; // history: where the last output ended
    const void* prefixStart;    // start of the current contiguous output segment
    const void* virtualStart;   // where the older segment would begin if it lay just before the prefix
    const void* dictEnd;        // end of the older segment
    zstd_mem::U32 litEntropy;   // a Huffman table is held for repeat literals
    zstd_mem::U32 fseEntropy;   // sequence tables are held for repeat modes
    const zstd_mem::BYTE* litPtr;
    size_t litSize;
    int ddictIsCold;

    // ---- frames --------------------------------------------------------------------------
    size_t expected;
    zstd_decompress::ZSTD_frameHeader fParams;
    zstd_mem::U64 processedCSize;
    zstd_mem::U64 decodedSize;
    zstd_internal::blockType_e bType;
    zstd_decompress::ZSTD_dStage stage;
    XXH64_state_t xxhState;
    size_t headerSize;
    zstd_internal::ZSTD_format_e format;
    int forceIgnoreChecksum;
    int validateChecksum;
    ZSTD_customMem customMem;
    size_t rleSize;
    zstd_mem::U32 dictID;
    const ZSTD_DDict* ddict;   // the dictionary in use, if any
    ZSTD_DDict* ddictLocal;    // a dictionary loaded into this context (owned)
    int refMultipleDDicts;     // keep every referenced dictionary, chosen per frame by id
    struct ZSTD_DDictHashSet* ddictSet;

    // ---- streaming -----------------------------------------------------------------------
    zstd_decompress::ZSTD_dStreamStage streamStage;
    char* inBuff;
    size_t inBuffSize;
    size_t inPos;
    size_t maxWindowSize;
    char* outBuff;
    size_t outBuffSize;
    size_t outStart;
    size_t outEnd;
    size_t lhSize;
    zstd_mem::U32 hostageByte;
    int noForwardProgress;
    zstd_internal::ZSTD_bufferMode_e outBufferMode;
    zstd_mem::BYTE headerBuffer[zstd_internal::ZSTD_FRAMEHEADERSIZE_MAX];
    size_t oversizedDuration;

    // ---- literal buffer --------------------------------------------------------------------
    zstd_mem::BYTE* litBuffer;
    const zstd_mem::BYTE* litBufferEnd;
    zstd_decompress::ZSTD_litLocation_e litBufferLocation;
    zstd_mem::BYTE litExtraBuffer[zstd_decompress::ZSTD_LITBUFFEREXTRASIZE + zstd_internal::WILDCOPY_OVERLENGTH];
};

namespace zstd_decompress {

// ---- frame layer (zstd_decompress.cpp) ---------------------------------------------------

size_t ZSTD_getFrameHeader_advanced(ZSTD_frameHeader* zfhPtr, const void* src, size_t srcSize,
                                    ZSTD_format_e format);
size_t ZSTD_getFrameHeader(ZSTD_frameHeader* zfhPtr, const void* src, size_t srcSize);
size_t ZSTD_frameHeaderSize_internal(const void* src, size_t srcSize, ZSTD_format_e format);
size_t ZSTD_decompressBegin(ZSTD_DCtx* dctx);
// Begins a frame with the context's dictionary (if any) in front of its output.
size_t ZSTD_decompressBegin_usingDDict(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict);
size_t ZSTD_decodeFrameHeader(ZSTD_DCtx* dctx, const void* src, size_t headerSize);
size_t ZSTD_decompressContinue(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize);
size_t ZSTD_nextSrcSizeToDecompressWithInputSize(ZSTD_DCtx* dctx, size_t inputSize);
enum ZSTD_nextInputType_e {
    ZSTDnit_frameHeader = 0,
    ZSTDnit_blockHeader = 1,
    ZSTDnit_block = 2,
    ZSTDnit_lastBlock = 3,
    ZSTDnit_checksum = 4,
    ZSTDnit_skippableFrame = 5,
};
ZSTD_nextInputType_e ZSTD_nextInputType(const ZSTD_DCtx* dctx);

// ---- block layer (zstd_decompress_block.cpp) ------------------------------------------------

struct blockProperties_t {
    blockType_e blockType;
    U32 lastBlock;
    U32 origSize;
};

enum streaming_operation { not_streaming = 0, is_streaming = 1 };

size_t ZSTD_getcBlockSize(const void* src, size_t srcSize, blockProperties_t* bpPtr);
size_t ZSTD_decodeLiteralsBlock(ZSTD_DCtx* dctx, const void* src, size_t srcSize, void* dst, size_t dstCapacity,
                                streaming_operation streaming);
size_t ZSTD_decodeSeqHeaders(ZSTD_DCtx* dctx, int* nbSeqPtr, const void* src, size_t srcSize);
void ZSTD_buildFSETable(ZSTD_seqSymbol* dt, const S16* normalizedCounter, unsigned maxSymbolValue,
                        const U32* baseValue, const U8* nbAdditionalBits, unsigned tableLog, void* wksp,
                        size_t wkspSize);
size_t ZSTD_decompressBlock_internal(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src,
                                     size_t srcSize, bool frame, streaming_operation streaming);
void ZSTD_checkContinuity(ZSTD_DCtx* dctx, const void* dst, size_t dstSize);

// Offset codes: code c has c extra bits; for c >= 2 the decoded value is the
// offset itself (the format's offset value minus 3).
inline constexpr U32 OF_base[MaxOff + 1] = {
    0,        1,        1,        5,        0xD,       0x1D,      0x3D,      0x7D,      0xFD,     0x1FD,    0x3FD,
    0x7FD,    0xFFD,    0x1FFD,   0x3FFD,   0x7FFD,    0xFFFD,    0x1FFFD,   0x3FFFD,   0x7FFFD,  0xFFFFD,  0x1FFFFD,
    0x3FFFFD, 0x7FFFFD, 0xFFFFFD, 0x1FFFFFD, 0x3FFFFFD, 0x7FFFFFD, 0xFFFFFFD, 0x1FFFFFFD, 0x3FFFFFFD, 0x7FFFFFFD};
inline constexpr U8 OF_bits[MaxOff + 1] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

} // namespace zstd_decompress
