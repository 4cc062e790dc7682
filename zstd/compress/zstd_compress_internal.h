// Records of the compression side: parameters, block states, the window and
// match state, the compression context, and the helpers every match finder
// uses (position hashes, match counting, storing sequences).
#pragma once

#include "zstd.h"

#include "../common/error_private.h"
#include "../common/fse.h"
#include "../common/huf.h"
#include "../common/zstd_internal.h"
#include "zstd_cwksp.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <vector>

namespace zstd_compress {

using namespace zstd_mem;
using namespace zstd_internal;
using zstd_fse::FSE_CTable;
using zstd_huf::HUF_CElt;
using zstd_huf::HUF_repeat;

// ---- parameters ------------------------------------------------------------------

inline constexpr int ZSTD_CLEVEL_DEFAULT = 3;
inline constexpr int ZSTD_MAX_CLEVEL = 22;
inline constexpr int ZSTD_MIN_CLEVEL = -(1 << 17);
inline constexpr unsigned ZSTD_HASHLOG_MIN = 6;
inline constexpr unsigned ZSTD_LDM_DEFAULT_WINDOW_LOG = 27;
inline constexpr unsigned ZSTD_ROW_HASH_TAG_BITS = 8;
inline constexpr U32 ZSTD_WINDOW_START_INDEX = 2;
inline constexpr U32 ZSTD_CURRENT_MAX = (3u << 29) + (1u << ZSTD_WINDOWLOG_MAX);
inline constexpr U32 ZSTD_INDEXOVERFLOW_MARGIN = 16u << 20;
inline constexpr U32 ZSTD_DUBT_UNSORTED_MARK = 1;
inline constexpr size_t HASH_READ_SIZE = 8;
inline constexpr int ZSTD_WORKSPACETOOLARGE_FACTOR = 3;
inline constexpr int ZSTD_WORKSPACETOOLARGE_MAXDURATION = 128;
inline constexpr size_t ENTROPY_WORKSPACE_SIZE = zstd_huf::HUF_WORKSPACE_SIZE + (MaxSeq + 2) * sizeof(unsigned);
static_assert(ENTROPY_WORKSPACE_SIZE == 8920);

struct ZSTD_compressionParameters {
    unsigned windowLog;
    unsigned chainLog;
    unsigned hashLog;
    unsigned searchLog;
    unsigned minMatch;
    unsigned targetLength;
    ZSTD_strategy strategy;
};

struct ZSTD_frameParameters {
    int contentSizeFlag;
    int checksumFlag;
    int noDictIDFlag;
};

enum ZSTD_paramSwitch_e { ZSTD_ps_auto = 0, ZSTD_ps_enable = 1, ZSTD_ps_disable = 2 };
enum ZSTD_dictAttachPref_e {
    ZSTD_dictDefaultAttach = 0,
    ZSTD_dictForceAttach = 1,
    ZSTD_dictForceCopy = 2,
    ZSTD_dictForceLoad = 3
};

struct LdmParams_t {
    ZSTD_paramSwitch_e enableLdm;
    U32 hashLog;
    U32 bucketSizeLog;
    U32 minMatchLength;
    U32 hashRateLog;
    U32 windowLog;
};

// A parameter set: the desired one of a context, or the one applied to the running frame.
struct ZSTD_CCtx_params {
    ZSTD_format_e format;
    ZSTD_compressionParameters cParams;
    ZSTD_frameParameters fParams;
    int compressionLevel;
    int forceWindow;
    size_t targetCBlockSize;
    int srcSizeHint;
    ZSTD_dictAttachPref_e attachDictPref;
    ZSTD_paramSwitch_e literalCompressionMode;
    int nbWorkers;
    size_t jobSize;
    int overlapLog;
    int rsyncable;
    LdmParams_t ldmParams;
    int enableDedicatedDictSearch;
    ZSTD_bufferMode_e inBufferMode;
    ZSTD_bufferMode_e outBufferMode;
    int blockDelimiters;
    int validateSequences;
    ZSTD_paramSwitch_e useBlockSplitter;
    ZSTD_paramSwitch_e useRowMatchFinder;
    int deterministicRefPrefix;
    ZSTD_customMem customMem;
    ZSTD_paramSwitch_e prefetchCDictTables;
    int enableMatchFinderFallback;
    size_t maxBlockSize;
    ZSTD_paramSwitch_e searchForExternalRepcodes;
};

size_t ZSTD_CCtxParams_setParameter(ZSTD_CCtx_params* params, ZSTD_cParameter param, int value);
size_t ZSTD_checkCParams(ZSTD_compressionParameters cParams);

// Modes of the parameter rules.
enum ZSTD_cParamMode_e {
    ZSTD_cpm_noAttachDict = 0,
    ZSTD_cpm_attachDict = 1,
    ZSTD_cpm_createCDict = 2,
    ZSTD_cpm_unknown = 3
};
ZSTD_compressionParameters ZSTD_getCParams_internal(int compressionLevel, unsigned long long srcSizeHint,
                                                    size_t dictSize, ZSTD_cParamMode_e mode);
ZSTD_compressionParameters ZSTD_getCParamsFromCCtxParams(const ZSTD_CCtx_params* params,
                                                         unsigned long long srcSizeHint, size_t dictSize,
                                                         ZSTD_cParamMode_e mode);
ZSTD_compressionParameters ZSTD_adjustCParams_internal(ZSTD_compressionParameters cPar,
                                                       unsigned long long srcSize, size_t dictSize,
                                                       ZSTD_cParamMode_e mode, ZSTD_paramSwitch_e useRowMatchFinder);
ZSTD_paramSwitch_e ZSTD_resolveRowMatchFinderMode(ZSTD_paramSwitch_e mode, const ZSTD_compressionParameters* cParams);
ZSTD_paramSwitch_e ZSTD_resolveBlockSplitterMode(ZSTD_paramSwitch_e mode, const ZSTD_compressionParameters* cParams);
ZSTD_paramSwitch_e ZSTD_resolveEnableLdm(ZSTD_paramSwitch_e mode, const ZSTD_compressionParameters* cParams);

inline U32 ZSTD_cycleLog(U32 hashLog, ZSTD_strategy strat) { return hashLog - (strat >= ZSTD_btlazy2 ? 1 : 0); }

// ---- block states ------------------------------------------------------------------

enum FSE_repeat { FSE_repeat_none = 0, FSE_repeat_check = 1, FSE_repeat_valid = 2 };

struct ZSTD_hufCTables_t {
    HUF_CElt CTable[zstd_huf::HUF_CTABLE_SIZE_ST(255)];
    HUF_repeat repeatMode;
};

struct ZSTD_fseCTables_t {
    FSE_CTable offcodeCTable[zstd_fse::FSE_CTABLE_SIZE_U32(OffFSELog, MaxOff)];
    FSE_CTable matchlengthCTable[zstd_fse::FSE_CTABLE_SIZE_U32(MLFSELog, MaxML)];
    FSE_CTable litlengthCTable[zstd_fse::FSE_CTABLE_SIZE_U32(LLFSELog, MaxLL)];
    FSE_repeat offcode_repeatMode;
    FSE_repeat matchlength_repeatMode;
    FSE_repeat litlength_repeatMode;
};

struct ZSTD_entropyCTables_t {
    ZSTD_hufCTables_t huf;
    ZSTD_fseCTables_t fse;
};

struct ZSTD_compressedBlockState_t {
    ZSTD_entropyCTables_t entropy;
    U32 rep[ZSTD_REP_NUM];
};
static_assert(sizeof(ZSTD_compressedBlockState_t) == 5632);

void ZSTD_reset_compressedBlockState(ZSTD_compressedBlockState_t* bs);

// ---- window and match state ---------------------------------------------------------

struct ZSTD_window_t {
    const BYTE* nextSrc;  // end of the data seen so far
    const BYTE* base;     // position index 0
    const BYTE* dictBase; // base of the previous segment
    U32 dictLimit;        // first index of the current segment (prefix start)
    U32 lowLimit;         // lowest valid index
    U32 nbOverflowCorrections;
};

struct ZSTD_entropyCTables_t;

// Statistics and arrays of the optimal parser (reserved for its strategies).
enum ZSTD_OptPrice_e { zop_dynamic = 0, zop_predef = 1 };
struct optState_t {
    unsigned* litFreq;
    unsigned* litLengthFreq;
    unsigned* matchLengthFreq;
    unsigned* offCodeFreq;
    void* matchTable;
    void* priceTable;
    U32 litSum;
    U32 litLengthSum;
    U32 matchLengthSum;
    U32 offCodeSum;
    U32 litSumBasePrice;
    U32 litLengthSumBasePrice;
    U32 matchLengthSumBasePrice;
    U32 offCodeSumBasePrice;
    ZSTD_OptPrice_e priceType;
    const ZSTD_entropyCTables_t* symbolCosts;
    ZSTD_paramSwitch_e literalCompressionMode;
};

// Sequences found by the long-distance matcher or given by the caller: an
// offset (0 for none), the literals before the match and the match length.
struct rawSeq {
    U32 offset;
    U32 litLength;
    U32 matchLength;
};

struct RawSeqStore_t {
    rawSeq* seq;
    size_t pos;            // index of the current sequence
    size_t posInSequence;  // bytes of it already consumed
    size_t size;           // number of sequences
    size_t capacity;
};

struct ZSTD_matchState_t {
    ZSTD_window_t window;
    U32 loadedDictEnd;
    U32 nextToUpdate;
    U32 hashLog3;
    U32 rowHashLog;
    BYTE* tagTable;
    U32 hashCache[8];
    U64 hashSalt;
    U32 hashSaltEntropy;
    U32* hashTable;
    U32* hashTable3;
    U32* chainTable;
    int forceNonContiguous;
    int dedicatedDictSearch;
    optState_t opt;
    const ZSTD_matchState_t* dictMatchState;
    const RawSeqStore_t* ldmSeqStore;
    ZSTD_compressionParameters cParams;
    int prefetchCDictTables;
    int lazySkipping;
};

struct ldmState_t;
struct ZSTDMT_CCtx_s;

enum ZSTD_dictMode_e { ZSTD_noDict = 0, ZSTD_extDict = 1, ZSTD_dictMatchState = 2, ZSTD_dedicatedDictSearch = 3 };

struct ZSTD_blockState_t {
    ZSTD_compressedBlockState_t* prevCBlock;
    ZSTD_compressedBlockState_t* nextCBlock;
    ZSTD_matchState_t matchState;
};

inline void ZSTD_window_init(ZSTD_window_t* window)
{
    static const BYTE dummy[] = {0, 0, 0};
    window->base = dummy;
    window->dictBase = dummy;
    window->dictLimit = ZSTD_WINDOW_START_INDEX;
    window->lowLimit = ZSTD_WINDOW_START_INDEX;
    window->nextSrc = window->base + ZSTD_WINDOW_START_INDEX;
    window->nbOverflowCorrections = 0;
}

// Every earlier position becomes invalid.
inline void ZSTD_window_clear(ZSTD_window_t* window)
{
    const U32 end = U32(size_t(window->nextSrc - window->base));
    window->lowLimit = end;
    window->dictLimit = end;
}

inline bool ZSTD_window_hasExtDict(const ZSTD_window_t& window) { return window.lowLimit < window.dictLimit; }

inline ZSTD_dictMode_e ZSTD_matchState_dictMode(const ZSTD_matchState_t* ms)
{
    return ZSTD_window_hasExtDict(ms->window)
               ? ZSTD_extDict
               : ms->dictMatchState != nullptr ? (ms->dictMatchState->dedicatedDictSearch ? ZSTD_dedicatedDictSearch
                                                                                           : ZSTD_dictMatchState)
                                               : ZSTD_noDict;
}

// Adds a chunk of input to the window. Returns 1 when contiguous, 0 when a new segment started.
inline U32 ZSTD_window_update(ZSTD_window_t* window, const void* src, size_t srcSize, int forceNonContiguous)
{
    const BYTE* const ip = static_cast<const BYTE*>(src);
    U32 contiguous = 1;
    if (srcSize == 0) return contiguous;
    if (src != window->nextSrc || forceNonContiguous) {
        const size_t distanceFromBase = size_t(window->nextSrc - window->base);
        window->lowLimit = window->dictLimit;
        window->dictLimit = U32(distanceFromBase);
        window->dictBase = window->base;
        window->base = ip - distanceFromBase;
        if (window->dictLimit - window->lowLimit < HASH_READ_SIZE) window->lowLimit = window->dictLimit;
        contiguous = 0;
    }
    window->nextSrc = ip + srcSize;
    // The new chunk may overwrite the older segment (a ring buffer wrapping).
    if ((ip + srcSize > window->dictBase + window->lowLimit) & (ip < window->dictBase + window->dictLimit)) {
        const size_t highInputIdx = size_t((ip + srcSize) - window->dictBase);
        const U32 lowLimitMax = highInputIdx > size_t(window->dictLimit) ? window->dictLimit : U32(highInputIdx);
        window->lowLimit = lowLimitMax;
    }
    return contiguous;
}

// Lowest index a match may start at for position `curr` (no external segment).
inline U32 ZSTD_getLowestPrefixIndex(const ZSTD_matchState_t* ms, U32 curr, unsigned windowLog)
{
    const U32 maxDistance = 1u << windowLog;
    const U32 lowestValid = ms->window.dictLimit;
    const U32 withinWindow = (curr - lowestValid > maxDistance) ? curr - maxDistance : lowestValid;
    return ms->loadedDictEnd != 0 ? lowestValid : withinWindow;
}

// Lowest index a match may start at, counting the external segment.
inline U32 ZSTD_getLowestMatchIndex(const ZSTD_matchState_t* ms, U32 curr, unsigned windowLog)
{
    const U32 maxDistance = 1u << windowLog;
    const U32 lowestValid = ms->window.lowLimit;
    const U32 withinWindow = (curr - lowestValid > maxDistance) ? curr - maxDistance : lowestValid;
    return ms->loadedDictEnd != 0 ? lowestValid : withinWindow;
}

// ---- helpers shared by every match finder --------------------------------------------

inline constexpr U32 prime4bytes = 2654435761u;
inline constexpr U64 prime5bytes = 0xCF1BBCDCBB000000ULL;
inline constexpr U64 prime6bytes = 0xCF1BBCDCBF9B0000ULL;
inline constexpr U64 prime7bytes = 0xCF1BBCDCBFA56300ULL;
inline constexpr U64 prime8bytes = 0xCF1BBCDCB7A56463ULL;

// Hash of the first `mls` bytes at p, below 2^hBits.
inline size_t ZSTD_hashAt(const void* p, U32 hBits, U32 mls)
{
    switch (mls) {
    default:
    case 4:
        return (readLE32(p) * prime4bytes) >> (32 - hBits);
    case 5:
        return size_t((readLE64(p) * prime5bytes) >> (64 - hBits));
    case 6:
        return size_t((readLE64(p) * prime6bytes) >> (64 - hBits));
    case 7:
        return size_t((readLE64(p) * prime7bytes) >> (64 - hBits));
    case 8:
        return size_t((readLE64(p) * prime8bytes) >> (64 - hBits));
    }
}

template <U32 mls>
inline size_t ZSTD_hashAtT(const void* p, U32 hBits)
{
    if constexpr (mls == 5) return size_t((readLE64(p) * prime5bytes) >> (64 - hBits));
    else if constexpr (mls == 6) return size_t((readLE64(p) * prime6bytes) >> (64 - hBits));
    else if constexpr (mls == 7) return size_t((readLE64(p) * prime7bytes) >> (64 - hBits));
    else if constexpr (mls == 8) return size_t((readLE64(p) * prime8bytes) >> (64 - hBits));
    else return (readLE32(p) * prime4bytes) >> (32 - hBits);
}

// Number of equal leading bytes, never counting at or beyond pInLimit.
inline size_t ZSTD_count(const BYTE* pIn, const BYTE* pMatch, const BYTE* const pInLimit)
{
    const BYTE* const pStart = pIn;
    if (pInLimit - pIn > 7) {
        const BYTE* const pInLoopLimit = pInLimit - 7;
        while (pIn < pInLoopLimit) {
            const U64 diff = read64(pMatch) ^ read64(pIn);
            if (diff) return size_t(pIn - pStart) + (ctz64(diff) >> 3);
            pIn += 8;
            pMatch += 8;
        }
    }
    if (pInLimit - pIn > 3 && read32(pMatch) == read32(pIn)) {
        pIn += 4;
        pMatch += 4;
    }
    if (pInLimit - pIn > 1 && read16(pMatch) == read16(pIn)) {
        pIn += 2;
        pMatch += 2;
    }
    if (pIn < pInLimit && *pMatch == *pIn) pIn++;
    return size_t(pIn - pStart);
}

// Match length when the match source lies in a segment ending at mEnd and
// continues at iStart (the prefix start) after it.
inline size_t ZSTD_count_2segments(const BYTE* ip, const BYTE* match, const BYTE* iEnd, const BYTE* mEnd,
                                   const BYTE* iStart)
{
    const BYTE* const vEnd = (iEnd - ip) < (mEnd - match) ? iEnd : ip + (mEnd - match);
    const size_t matchLength = ZSTD_count(ip, match, vEnd);
    if (match + matchLength != mEnd) return matchLength;
    return matchLength + ZSTD_count(ip + matchLength, iStart, iEnd);
}

// Copies literals that end less than 32 bytes before litLimit without reading past it.
inline void ZSTD_safecopyLiterals(BYTE* op, const BYTE* ip, const BYTE* const iend, const BYTE* litLimit)
{
    const ptrdiff_t strided = (litLimit - ip) - ptrdiff_t(WILDCOPY_OVERLENGTH);
    if (strided > 0) {
        wildcopy16(op, ip, strided);
        op += strided;
        ip += strided;
    }
    while (ip < iend) *op++ = *ip++;
}

// Appends a sequence: literals from `literals`, then the match.
inline void ZSTD_storeSeq(SeqStore_t* seqStore, size_t litLength, const BYTE* literals, const BYTE* litLimit,
                          U32 offBase, size_t matchLength)
{
    const BYTE* const litEnd = literals + litLength;
    if (size_t(litLimit - litEnd) >= WILDCOPY_OVERLENGTH) {
        copy16(seqStore->lit, literals);
        if (litLength > 16) wildcopy16(seqStore->lit + 16, literals + 16, ptrdiff_t(litLength) - 16);
    } else {
        ZSTD_safecopyLiterals(seqStore->lit, literals, litEnd, litLimit);
    }
    seqStore->lit += litLength;
    if (litLength > 0xFFFF) {
        seqStore->longLengthType = ZSTD_llt_literalLength;
        seqStore->longLengthPos = U32(seqStore->sequences - seqStore->sequencesStart);
    }
    seqStore->sequences[0].litLength = U16(litLength);
    seqStore->sequences[0].offBase = offBase;
    const size_t mlBase = matchLength - MINMATCH;
    if (mlBase > 0xFFFF) {
        seqStore->longLengthType = ZSTD_llt_matchLength;
        seqStore->longLengthPos = U32(seqStore->sequences - seqStore->sequencesStart);
    }
    seqStore->sequences[0].mlBase = U16(mlBase);
    seqStore->sequences++;
}

inline void ZSTD_storeLastLiterals(SeqStore_t* seqStore, const BYTE* anchor, size_t lastLLSize)
{
    std::memcpy(seqStore->lit, anchor, lastLLSize);
    seqStore->lit += lastLLSize;
}

void ZSTD_resetSeqStore(SeqStore_t* ssPtr);

// Literal and match length of a sequence, the long-length marker applied.
struct ZSTD_SequenceLength {
    U32 litLength;
    U32 matchLength;
};
inline ZSTD_SequenceLength ZSTD_getSequenceLength(const SeqStore_t* seqStore, const SeqDef* seq)
{
    ZSTD_SequenceLength seqLen;
    seqLen.litLength = seq->litLength;
    seqLen.matchLength = seq->mlBase + MINMATCH;
    if (seqStore->longLengthPos == U32(seq - seqStore->sequencesStart)) {
        if (seqStore->longLengthType == ZSTD_llt_literalLength) seqLen.litLength += 0x10000;
        if (seqStore->longLengthType == ZSTD_llt_matchLength) seqLen.matchLength += 0x10000;
    }
    return seqLen;
}

// What a block's entropy coding would write, decided without writing it:
// the literal type with its tree description, and the three sequence types
// with their table descriptions.
struct ZSTD_hufCTablesMetadata_t {
    symbolEncodingType_e hType;
    BYTE hufDesBuffer[128];
    size_t hufDesSize;
};
struct ZSTD_fseCTablesMetadata_t {
    symbolEncodingType_e llType;
    symbolEncodingType_e ofType;
    symbolEncodingType_e mlType;
    BYTE fseTablesBuffer[133];
    size_t fseTablesSize;
    size_t lastCountSize;
};
struct ZSTD_entropyCTablesMetadata_t {
    ZSTD_hufCTablesMetadata_t hufMetadata;
    ZSTD_fseCTablesMetadata_t fseMetadata;
};

size_t ZSTD_buildBlockEntropyStats(const SeqStore_t* seqStorePtr, const ZSTD_entropyCTables_t* prevEntropy,
                                   ZSTD_entropyCTables_t* nextEntropy, const ZSTD_CCtx_params* cctxParams,
                                   ZSTD_entropyCTablesMetadata_t* entropyMetadata, void* workspace, size_t wkspSize);
void ZSTD_seqToCodes(const SeqStore_t* seqStorePtr);

// Every block compressor: fills the sequence store for one block, updates
// the first two repeat offsets and returns the number of trailing literals.
using ZSTD_blockCompressor = size_t (*)(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                        const void* src, size_t srcSize);
ZSTD_blockCompressor ZSTD_selectBlockCompressor(ZSTD_strategy strat, ZSTD_paramSwitch_e rowMatchfinderMode,
                                                ZSTD_dictMode_e dictMode);

// ---- the compression context -----------------------------------------------------------

// Scratch of the block splitter.
inline constexpr size_t ZSTD_MAX_NB_BLOCK_SPLITS_ = 196;
struct ZSTD_blockSplitCtx {
    SeqStore_t fullSeqStoreChunk;
    SeqStore_t firstHalfSeqStore;
    SeqStore_t secondHalfSeqStore;
    SeqStore_t currSeqStore;
    SeqStore_t nextSeqStore;
    U32 partitions[ZSTD_MAX_NB_BLOCK_SPLITS_ + 1];
    ZSTD_entropyCTablesMetadata_t entropyMetadata;
};

// Sequences handed out instead of a frame.
struct SeqCollector {
    int collectSequences;
    ZSTD_Sequence* seqStart;
    size_t seqIndex;
    size_t maxSequences;
};

enum ZSTD_compressionStage_e { ZSTDcs_created = 0, ZSTDcs_init = 1, ZSTDcs_ongoing = 2, ZSTDcs_ending = 3 };
enum ZSTD_cStreamStage { zcss_init = 0, zcss_load = 1, zcss_flush = 2 };
enum ZSTD_buffered_policy_e { ZSTDb_not_buffered = 0, ZSTDb_buffered = 1 };
enum ZSTD_compResetPolicy_e { ZSTDcrp_makeClean = 0, ZSTDcrp_leaveDirty = 1 };
enum ZSTD_indexResetPolicy_e { ZSTDirp_continue = 0, ZSTDirp_reset = 1 };
enum ZSTD_resetTarget_e { ZSTD_resetTarget_CDict = 0, ZSTD_resetTarget_CCtx = 1 };

} // namespace zstd_compress

struct ZSTD_CCtx_s {
    zstd_compress::ZSTD_compressionStage_e stage;
    int cParamsChanged;
    zstd_compress::ZSTD_CCtx_params requestedParams;
    zstd_compress::ZSTD_CCtx_params appliedParams;
    zstd_mem::U32 dictID;
    size_t dictContentSize;

    zstd_cwksp::ZSTD_cwksp workspace;
    size_t blockSize;
    unsigned long long pledgedSrcSizePlusOne; // 0 when unknown
    unsigned long long consumedSrcSize;
    unsigned long long producedCSize;
    XXH64_state_t xxhState;
    ZSTD_customMem customMem;
    int isFirstBlock;
    int initialized;

    zstd_internal::SeqStore_t seqStore;
    zstd_compress::ZSTD_blockState_t blockState;
    zstd_compress::ZSTD_blockSplitCtx* blockSplitCtx;
    zstd_compress::SeqCollector seqCollector;

    // External sequence producer and its sequence buffer.
    ZSTD_sequenceProducer_F extSeqProducer;
    void* extSeqProducerState;
    ZSTD_Sequence* extSeqBuf;
    size_t extSeqBufCapacity;
    zstd_compress::ldmState_t* ldmState; // long-distance matcher, when enabled
    zstd_compress::rawSeq* ldmSequences;
    size_t maxNbLdmSequences;
    zstd_mem::U32* entropyWorkspace;

    // Streaming.
    char* inBuff;
    size_t inBuffSize;
    size_t inToCompress;
    size_t inBuffPos;
    size_t inBuffTarget;
    char* outBuff;
    size_t outBuffSize;
    size_t outBuffContentSize;
    size_t outBuffFlushedSize;
    zstd_compress::ZSTD_cStreamStage streamStage;
    zstd_mem::U32 frameEnded;

    // Dictionaries: a copy loaded into this context (prepared on first use)
    // and the prepared dictionary in use.
    void* dictBuffer;
    size_t dictBufferSize;
    ZSTD_CDict* localDict;
    const ZSTD_CDict* cdict;

    // Worker threads: the multithreaded compressor, made on first use.
    zstd_compress::ZSTDMT_CCtx_s* mtctx;
    // Raw sequences given for the frame (a worker's long-distance matches).
    zstd_compress::RawSeqStore_t externSeqStore;

    // Stable buffer modes.
    ZSTD_inBuffer expectedInBuffer;
    size_t stableIn_notConsumed;
    size_t expectedOutBufferSize;
};

namespace zstd_compress {

// Internal entry points used by the frame layer and by tests.
size_t ZSTD_writeFrameHeader(void* dst, size_t dstCapacity, const ZSTD_CCtx_params* params,
                             U64 pledgedSrcSize, U32 dictID);
size_t ZSTD_writeLastEmptyBlock(void* dst, size_t dstCapacity);
size_t ZSTD_compressBegin_internal(ZSTD_CCtx* cctx, const ZSTD_CCtx_params* params, U64 pledgedSrcSize,
                                   ZSTD_buffered_policy_e zbuff, const ZSTD_CDict* cdict = nullptr);
size_t ZSTD_compressContinue_public(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src,
                                    size_t srcSize);
size_t ZSTD_compressEnd_public(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize);
size_t ZSTD_minGain(size_t srcSize, ZSTD_strategy strat);
// Rewrites, in one partition of a split block, each repeat code that names
// another distance under the decoder's history than under the compressor's
// as the compressor's distance; both histories advance.
void ZSTD_seqStore_resolveOffCodes(Repcodes_t* dRepcodes, Repcodes_t* cRepcodes, const SeqStore_t* seqStore,
                                   U32 nbSeq);
// Sub-blocks of about the target compressed block size (0 = raw block).
size_t ZSTD_compressSuperBlock(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                               unsigned lastBlock);
// Begins a frame with raw content as history (fast table load), no dictionary id.
size_t ZSTD_compressBegin_usingPrefix(ZSTD_CCtx* cctx, const ZSTD_CCtx_params* params, const void* prefix,
                                      size_t prefixSize, U64 pledgedSrcSize);
// The repeat offsets of the next block are unknown to the decoder: none is used until set.
void ZSTD_invalidateRepCodes(ZSTD_CCtx* cctx);
// Raw sequences the blocks of the frame take, in order, instead of searching
// there (only before the first block, and without long-distance matching).
size_t ZSTD_referenceExternalSequences(ZSTD_CCtx* cctx, rawSeq* seq, size_t nbSeq);
int ZSTD_literalsCompressionIsDisabled(const ZSTD_CCtx_params* cctxParams);
bool ZSTD_isRLE(const BYTE* src, size_t length);

} // namespace zstd_compress
