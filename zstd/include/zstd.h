// Tessaly's Zstandard codec: compression and decompression of Zstandard frames
// (RFC 8878). A plain interface of opaque contexts that the caller creates and
// frees; every fallible call returns a size with errors folded in (test with
// ZSTD_isError). Nothing throws and nothing logs.
//
// The functions have C++ linkage and hidden visibility: a process that also
// holds a system Zstandard library never binds our calls to it, nor its calls
// to us.
#pragma once

#include <cstddef>

// ---- errors ---------------------------------------------------------------

enum class ZSTD_ErrorCode : int {
    noError = 0,
    generic = 1,
    prefixUnknown = 10,
    versionUnsupported = 12,
    frameParameterUnsupported = 14,
    frameParameterWindowTooLarge = 16,
    corruptionDetected = 20,
    checksumWrong = 22,
    literalsHeaderWrong = 24,
    dictionaryCorrupted = 30,
    dictionaryWrong = 32,
    dictionaryCreationFailed = 34,
    parameterUnsupported = 40,
    parameterCombinationUnsupported = 41,
    parameterOutOfBound = 42,
    tableLogTooLarge = 44,
    maxSymbolValueTooLarge = 46,
    maxSymbolValueTooSmall = 48,
    stabilityConditionNotRespected = 50,
    stageWrong = 60,
    initMissing = 62,
    memoryAllocation = 64,
    workSpaceTooSmall = 66,
    dstSizeTooSmall = 70,
    srcSizeWrong = 72,
    dstBufferNull = 74,
    noForwardProgressDestFull = 80,
    noForwardProgressInputEmpty = 82,
    frameIndexTooLarge = 100,
    seekableIO = 102,
    dstBufferWrong = 104,
    srcBufferWrong = 105,
    sequenceProducerFailed = 106,
    externalSequencesInvalid = 107,
    maxCode = 120, // never returned: results above 2^64 - 120 are errors
};

// 1 when the result is an error, else 0.
unsigned ZSTD_isError(size_t result);
// The error code of an error result, noError otherwise.
ZSTD_ErrorCode ZSTD_getErrorCode(size_t result);
// Constant text describing the result ("No error detected" for a non-error).
const char* ZSTD_getErrorName(size_t result);

// ---- shared records -------------------------------------------------------

struct ZSTD_inBuffer {
    const void* src; // start of the input
    size_t size;     // size of the input
    size_t pos;      // bytes already consumed; the call advances it
};

struct ZSTD_outBuffer {
    void* dst;   // start of the output
    size_t size; // capacity of the output
    size_t pos;  // bytes already written; the call advances it
};

using ZSTD_allocFunction = void* (*)(void* opaque, size_t size);
using ZSTD_freeFunction = void (*)(void* opaque, void* address);
struct ZSTD_customMem {
    ZSTD_allocFunction customAlloc;
    ZSTD_freeFunction customFree;
    void* opaque;
};

inline constexpr unsigned long long ZSTD_CONTENTSIZE_UNKNOWN = 0ULL - 1;
inline constexpr unsigned long long ZSTD_CONTENTSIZE_ERROR = 0ULL - 2;

// ---- compression ----------------------------------------------------------

struct ZSTD_CCtx_s;
using ZSTD_CCtx = ZSTD_CCtx_s;
using ZSTD_CStream = ZSTD_CCtx;

enum ZSTD_strategy {
    ZSTD_fast = 1,
    ZSTD_dfast = 2,
    ZSTD_greedy = 3,
    ZSTD_lazy = 4,
    ZSTD_lazy2 = 5,
    ZSTD_btlazy2 = 6,
    ZSTD_btopt = 7,
    ZSTD_btultra = 8,
    ZSTD_btultra2 = 9,
};

enum ZSTD_cParameter {
    ZSTD_c_format = 10,
    ZSTD_c_compressionLevel = 100,
    ZSTD_c_windowLog = 101,
    ZSTD_c_hashLog = 102,
    ZSTD_c_chainLog = 103,
    ZSTD_c_searchLog = 104,
    ZSTD_c_minMatch = 105,
    ZSTD_c_targetLength = 106,
    ZSTD_c_strategy = 107,
    ZSTD_c_enableLongDistanceMatching = 160,
    ZSTD_c_ldmHashLog = 161,
    ZSTD_c_ldmMinMatch = 162,
    ZSTD_c_ldmBucketSizeLog = 163,
    ZSTD_c_ldmHashRateLog = 164,
    ZSTD_c_contentSizeFlag = 200,
    ZSTD_c_checksumFlag = 201,
    ZSTD_c_dictIDFlag = 202,
    ZSTD_c_nbWorkers = 400,
    ZSTD_c_jobSize = 401,
    ZSTD_c_overlapLog = 402,
    ZSTD_c_rsyncable = 500,
    ZSTD_c_forceMaxWindow = 1000,
    ZSTD_c_forceAttachDict = 1001,
    ZSTD_c_literalCompressionMode = 1002,
    ZSTD_c_targetCBlockSize = 1003,
    ZSTD_c_srcSizeHint = 1004,
    ZSTD_c_enableDedicatedDictSearch = 1005,
    ZSTD_c_stableInBuffer = 1006,
    ZSTD_c_stableOutBuffer = 1007,
    ZSTD_c_blockDelimiters = 1008,
    ZSTD_c_validateSequences = 1009,
    ZSTD_c_useBlockSplitter = 1010,
    ZSTD_c_useRowMatchFinder = 1011,
    ZSTD_c_deterministicRefPrefix = 1012,
    ZSTD_c_prefetchCDictTables = 1013,
    ZSTD_c_enableSeqProducerFallback = 1014,
    ZSTD_c_maxBlockSize = 1015,
    ZSTD_c_searchForExternalRepcodes = 1016,
};

struct ZSTD_bounds {
    size_t error; // 0, or an error result for an unknown parameter
    int lowerBound;
    int upperBound;
};

enum ZSTD_ResetDirective {
    ZSTD_reset_session_only = 1,
    ZSTD_reset_parameters = 2,
    ZSTD_reset_session_and_parameters = 3,
};

enum ZSTD_EndDirective {
    ZSTD_e_continue = 0, // take input, emit whatever is ready
    ZSTD_e_flush = 1,    // compress and flush everything given so far; the frame stays open
    ZSTD_e_end = 2,      // compress everything and close the frame
};

// Worst-case compressed size of a single frame of srcSize bytes.
size_t ZSTD_compressBound(size_t srcSize);
// Recommended output buffer size for streaming: a full block always fits.
size_t ZSTD_CStreamOutSize();

ZSTD_CCtx* ZSTD_createCCtx();
ZSTD_CCtx* ZSTD_createCCtx_advanced(ZSTD_customMem customMem);
size_t ZSTD_freeCCtx(ZSTD_CCtx* cctx);

size_t ZSTD_CCtx_reset(ZSTD_CCtx* cctx, ZSTD_ResetDirective reset);
// Returns the value stored (see the parameter table) or an error.
size_t ZSTD_CCtx_setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter param, int value);
ZSTD_bounds ZSTD_cParam_getBounds(ZSTD_cParameter param);
// Size of the next frame; ZSTD_CONTENTSIZE_UNKNOWN forgets a pledge.
size_t ZSTD_CCtx_setPledgedSrcSize(ZSTD_CCtx* cctx, unsigned long long pledgedSrcSize);

// One frame holding all of src. Returns the frame size or an error.
size_t ZSTD_compress2(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize);

// Streaming compression. Returns the bytes still held in the internal output
// buffer (0 after ZSTD_e_end: the frame is complete and flushed), or an error.
size_t ZSTD_compressStream2(ZSTD_CCtx* cctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input, ZSTD_EndDirective endOp);
size_t ZSTD_compressStream2_simpleArgs(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, size_t* dstPos,
                                       const void* src, size_t srcSize, size_t* srcPos, ZSTD_EndDirective endOp);

// A sequence as callers see it: literals, then a match of matchLength bytes
// at distance offset. rep is 1 to 3 when the match repeats one of the recent
// offsets (0 otherwise). A sequence with offset 0 and matchLength 0 ends a
// block and carries its last literals.
struct ZSTD_Sequence {
    unsigned int offset;
    unsigned int litLength;
    unsigned int matchLength;
    unsigned int rep;
};

// The sequences our match finders would produce for src, block by block,
// each block ending with a delimiter; no frame is written. Returns the number
// of sequences written to outSeqs or an error.
size_t ZSTD_generateSequences(ZSTD_CCtx* zc, ZSTD_Sequence* outSeqs, size_t outSeqsSize, const void* src,
                              size_t srcSize);
// One frame from caller-given sequences with explicit block delimiters
// (ZSTD_c_blockDelimiters 1); ZSTD_c_validateSequences checks each offset
// and match length. Sequences that do not cover their block exactly give
// externalSequencesInvalid. Returns the frame size or an error.
size_t ZSTD_compressSequences(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const ZSTD_Sequence* inSeqs,
                              size_t inSeqsSize, const void* src, size_t srcSize);

// An external sequence producer: fills outSeqs (capacity outSeqsCapacity)
// for one block and returns their count, or ZSTD_SEQUENCE_PRODUCER_ERROR.
// Its failure fails the frame with sequenceProducerFailed, unless
// ZSTD_c_enableSeqProducerFallback lets our own match finder take the block.
inline constexpr size_t ZSTD_SEQUENCE_PRODUCER_ERROR = size_t(-1);
using ZSTD_sequenceProducer_F = size_t (*)(void* sequenceProducerState, ZSTD_Sequence* outSeqs,
                                           size_t outSeqsCapacity, const void* src, size_t srcSize, const void* dict,
                                           size_t dictSize, int compressionLevel, size_t windowSize);
// A null producer removes it.
void ZSTD_registerSequenceProducer(ZSTD_CCtx* cctx, void* sequenceProducerState,
                                   ZSTD_sequenceProducer_F sequenceProducer);

// Prepared dictionaries. A dictionary is raw content, or a formatted one
// (magic number 0xEC30A437, id, entropy tables, repeat offsets, content).
// ZSTD_CCtx_loadDictionary keeps a copy for every following frame (null or
// size 0 forgets it); ZSTD_CCtx_refCDict references a prepared one, whose
// tables are attached or copied (ZSTD_c_forceAttachDict) or whose content is
// loaded again. Both return 0 or an error.
struct ZSTD_CDict_s;
using ZSTD_CDict = ZSTD_CDict_s;
ZSTD_CDict* ZSTD_createCDict(const void* dict, size_t dictSize, int compressionLevel);
size_t ZSTD_freeCDict(ZSTD_CDict* cdict);
unsigned ZSTD_getDictID_fromCDict(const ZSTD_CDict* cdict);
size_t ZSTD_CCtx_loadDictionary(ZSTD_CCtx* cctx, const void* dict, size_t dictSize);
size_t ZSTD_CCtx_refCDict(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict);

// ---- decompression --------------------------------------------------------

struct ZSTD_DCtx_s;
using ZSTD_DCtx = ZSTD_DCtx_s;
using ZSTD_DStream = ZSTD_DCtx;

ZSTD_DCtx* ZSTD_createDCtx();
size_t ZSTD_freeDCtx(ZSTD_DCtx* dctx);
ZSTD_DStream* ZSTD_createDStream();
size_t ZSTD_freeDStream(ZSTD_DStream* zds);

// The decompressed size written in a frame header: 0 for a skippable frame,
// ZSTD_CONTENTSIZE_UNKNOWN when the header does not give it,
// ZSTD_CONTENTSIZE_ERROR when the header is invalid or incomplete.
unsigned long long ZSTD_getFrameContentSize(const void* src, size_t srcSize);
// Compressed size of the first frame (Zstandard or skippable) in src, or an error.
size_t ZSTD_findFrameCompressedSize(const void* src, size_t srcSize);

// One-shot decoding of every frame in src into dst. Returns the bytes written.
size_t ZSTD_decompressDCtx(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize);

// Streaming decompression. ZSTD_initDStream starts a new frame (returns the
// minimum header input). ZSTD_decompressStream returns 0 once a frame is fully
// decoded and flushed, otherwise a hint of the input it wants next, or an error.
size_t ZSTD_initDStream(ZSTD_DStream* zds);
size_t ZSTD_decompressStream(ZSTD_DStream* zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input);

// Decoding dictionaries. ZSTD_createDDict returns null for a formatted
// dictionary whose tables are damaged. ZSTD_DCtx_loadDictionary keeps a copy
// for every following frame (null or size 0 forgets it; dictionaryCorrupted
// for damaged tables); ZSTD_DCtx_refDDict references a prepared one. A frame
// that names a dictionary id other than the one held fails with
// dictionaryWrong.
struct ZSTD_DDict_s;
using ZSTD_DDict = ZSTD_DDict_s;
ZSTD_DDict* ZSTD_createDDict(const void* dict, size_t dictSize);
size_t ZSTD_freeDDict(ZSTD_DDict* ddict);
unsigned ZSTD_getDictID_fromDDict(const ZSTD_DDict* ddict);
size_t ZSTD_DCtx_loadDictionary(ZSTD_DCtx* dctx, const void* dict, size_t dictSize);
size_t ZSTD_DCtx_refDDict(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict);

// Decompression parameters. With ZSTD_d_refMultipleDDicts 1, every
// dictionary referenced with ZSTD_DCtx_refDDict is kept (by id), and each
// frame uses the one its header names.
enum ZSTD_dParameter {
    ZSTD_d_refMultipleDDicts = 1003,
};
size_t ZSTD_DCtx_setParameter(ZSTD_DCtx* dctx, ZSTD_dParameter param, int value);
