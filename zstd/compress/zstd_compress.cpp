// The compression context: creation and parameters, the workspace and match
// state of each frame, the window rules, block compression on the default
// path, and frame and streaming compression.
#include "zstd_compress_internal.h"
#include "zstd_compress_literals.h"
#include "zstd_compress_sequences.h"
#include "zstd_fast.h"
#include "zstd_double_fast.h"
#include "zstd_lazy.h"
#include "zstd_opt.h"
#include "zstd_ldm.h"
#include "zstdmt_compress.h"
#include "hist.h"

#include <algorithm>
#include <new>

// A prepared dictionary: its content, id and entropy tables, and a match
// state whose tables hold the content, in its own workspace.
struct ZSTD_CDict_s {
    void* buffer; // the whole dictionary, copied
    // Points into buffer and owns nothing. In a formatted dictionary it starts after the part
    // loadCEntropy consumed: if 200 of 1000 bytes are eaten, it is buffer + 200 and contentSize is
    // 800.
    const zstd_mem::BYTE* dictContent;
    size_t contentSize;
    // Read from bytes 4 to 7 of a formatted dictionary. Raw content has no id, so the field stays
    // 0 and the frame header then carries none.
    zstd_mem::U32 dictID;
    // Compared with the requested level in initCompressStream2 to decide whether a locally loaded
    // dictionary must be rebuilt. A value of 0 also lets ZSTD_compressBegin_internal use the
    // dictionary's parameters whatever the source size.
    int compressionLevel;
    // The resolved choice, not the requested one. Frames that attach or copy this dictionary take
    // the value over, because row tables and chain tables are laid out differently and cannot be
    // searched with the other method.
    zstd_compress::ZSTD_paramSwitch_e useRowMatchFinder;
    zstd_cwksp::ZSTD_cwksp workspace;
    // Attached frames search these tables through a pointer, without copying them, and the window
    // inside refers to the bytes of buffer. The dictionary must therefore outlive the frames that
    // use it.
    zstd_compress::ZSTD_matchState_t matchState;
    // Copied over the context's prevCBlock when a frame starts, so the first block can already
    // reuse the dictionary's entropy tables and recent offsets.
    zstd_compress::ZSTD_compressedBlockState_t cBlockState;
};

namespace zstd_compress {

using namespace zstd_cwksp;
using zstd_huf::HUF_repeat_none;

namespace {

// ---- memory -----------------------------------------------------------------------

void freeWorkspace(ZSTD_cwksp* ws, ZSTD_customMem customMem)
{
    // The address is saved first because the record is blanked before the memory is released; no
    // pointer into freed memory is left in it.
    void* const ptr = ws->workspace;
    *ws = ZSTD_cwksp{};
    customFree(ptr, customMem);
}

// ---- parameter sets ------------------------------------------------------------------

void initParams(ZSTD_CCtx_params* params, int compressionLevel)
{
    // Callers pass storage that may be uninitialized, such as the local variable in
    // createCDictInternal. Zeroing comes first so that the parameters nobody sets have a defined
    // value.
    std::memset(params, 0, sizeof(*params));
    params->compressionLevel = compressionLevel;
    // Asks for the content size in the frame header. resetCCtxInternal clears the flag again in
    // the applied copy when the size is unknown.
    params->fParams.contentSizeFlag = 1;
}

// Lists the parameters that ZSTD_CCtx_setParameter accepts while a frame is in progress. Anything
// that would change buffers, the header or the frame layout falls into the default branch and is
// refused.
bool isUpdateAuthorized(ZSTD_cParameter param)
{
    switch (param) {
    case ZSTD_c_compressionLevel:
    case ZSTD_c_hashLog:
    case ZSTD_c_chainLog:
    case ZSTD_c_searchLog:
    case ZSTD_c_minMatch:
    case ZSTD_c_targetLength:
    case ZSTD_c_strategy:
        return true;
    default:
        return false;
    }
}

// The mode must already be resolved: ZSTD_ps_auto counts as "not used" here. With ZSTD_lazy and
// ZSTD_ps_enable the answer is true; with ZSTD_btopt it is false whatever the mode. Sizing,
// allocation, index reduction and compressor choice all ask this function, so they stay in
// agreement.
bool rowMatchFinderUsed(ZSTD_strategy strategy, ZSTD_paramSwitch_e mode)
{
    return strategy >= ZSTD_greedy && strategy <= ZSTD_lazy2 && mode == ZSTD_ps_enable;
}

// The chain table is left out for ZSTD_fast and for the row match finder, which work from the hash
// table. A dictionary with the dedicated search layout needs it in any case, hence the separate
// flag, which overrides both exclusions.
bool allocateChainTable(ZSTD_strategy strategy, ZSTD_paramSwitch_e useRowMatchFinder, bool forDDSDict)
{
    return forDDSDict || (strategy != ZSTD_fast && !rowMatchFinderUsed(strategy, useRowMatchFinder));
}

// Zero means that no limit was set and stands for the format's largest block.
size_t resolveMaxBlockSize(size_t maxBlockSize) { return maxBlockSize == 0 ? ZSTD_BLOCKSIZE_MAX : maxBlockSize; }

// An explicit setting wins. Otherwise the level decides: 9 gives disable and 10 gives enable, so
// the extra comparison work is spent at the higher levels.
ZSTD_paramSwitch_e resolveExternalRepcodeSearch(ZSTD_paramSwitch_e value, int cLevel)
{
    if (value != ZSTD_ps_auto) return value;
    return cLevel < 10 ? ZSTD_ps_disable : ZSTD_ps_enable;
}

// ---- workspace sizing -------------------------------------------------------------------

inline constexpr size_t ZSTD_OPT_SIZE = 4097;
// Bytes reserved for one entry of the optimal parser's match table. With ZSTD_OPT_SIZE entries
// that is 4097 * 8 = 32776 bytes, rounded up to 32832 for 64-byte alignment. resetMatchState
// reserves with the same constant.
inline constexpr size_t kMatchCandidateSize = 8;
// Bytes for one entry of the parser's price table: 4097 * 28 = 114716, rounded up to 114752. The
// parser receives this memory untyped, so its entry type must not grow beyond this size.
inline constexpr size_t kParsePositionSize = 28;
// Spare bytes for the padding that aligning the tables and the blocks behind them may cost.
inline constexpr size_t kWorkspaceSlack = 2 * ZSTD_CWKSP_ALIGNMENT_BYTES;

// Adds up the six blocks that resetMatchState reserves for ZSTD_btopt and stronger strategies.
// Every block is rounded to 64 bytes separately, as the reservation does. A block added there must
// be added here too, or the reservation runs out of workspace.
size_t optimalParserSpace()
{
    return alignUp((MaxLit + 1) * sizeof(unsigned), 64) + alignUp((MaxLL + 1) * sizeof(unsigned), 64) +
           alignUp((MaxML + 1) * sizeof(unsigned), 64) + alignUp((MaxOff + 1) * sizeof(unsigned), 64) +
           alignUp(ZSTD_OPT_SIZE * kMatchCandidateSize, 64) + alignUp(ZSTD_OPT_SIZE * kParsePositionSize, 64);
}

// The log of the table for 3-byte matches, where 0 means no such table. It exists in a compression
// context with minMatch 3 and is capped at 17: windowLog 15 gives 15, windowLog 20 gives 17.
// Dictionaries do not get one, which is why copyCDictTables clears it instead of copying.
U32 hashLog3For(const ZSTD_compressionParameters* cParams, ZSTD_resetTarget_e forWho)
{
    return (forWho == ZSTD_resetTarget_CCtx && cParams->minMatch == 3)
               ? (cParams->windowLog < 17 ? cParams->windowLog : 17)
               : 0;
}

// Must count the same memory that resetMatchState later reserves, using the same helpers for the
// same decisions. For example, ZSTD_dfast with hashLog 17 and chainLog 16 needs (65536 + 131072) *
// 4 = 786432 bytes of tables, plus the slack.
size_t sizeofMatchState(const ZSTD_compressionParameters* cParams, ZSTD_paramSwitch_e useRowMatchFinder,
                        bool enableDedicatedDictSearch, ZSTD_resetTarget_e forWho)
{
    const bool forCCtx = forWho == ZSTD_resetTarget_CCtx;
    // The dedicated layout is a property of dictionaries, so the flag is ignored when sizing for a
    // context.
    const size_t chainSize = allocateChainTable(cParams->strategy, useRowMatchFinder,
                                                enableDedicatedDictSearch && !forCCtx)
                                 ? size_t(1) << cParams->chainLog
                                 : 0;
    const size_t hSize = size_t(1) << cParams->hashLog;
    const U32 hashLog3 = hashLog3For(cParams, forWho);
    const size_t h3Size = hashLog3 ? size_t(1) << hashLog3 : 0;
    const size_t tableSpace = (chainSize + hSize + h3Size) * sizeof(U32);
    // The row match finder keeps one tag byte beside each hash table cell.
    const size_t lazyAdditionalSpace =
        rowMatchFinderUsed(cParams->strategy, useRowMatchFinder) ? alignUp(hSize, 64) : 0;
    const size_t optSpace = (forCCtx && cParams->strategy >= ZSTD_btopt) ? optimalParserSpace() : 0;
    return tableSpace + optSpace + kWorkspaceSlack + lazyAdditionalSpace;
}

// Computes the workspace for one frame before anything is reserved. resetCCtxInternal repeats the
// window, block and sequence arithmetic for its own reservations, and the two must match: if this
// sum falls short, one of the later reservations fails with memoryAllocation.
size_t estimateCCtxSize(const ZSTD_CCtx_params* params, size_t buffInSize, size_t buffOutSize, U64 pledgedSrcSize)
{
    const ZSTD_compressionParameters* cParams = &params->cParams;
    // The window need not exceed the source. With windowLog 21, a pledged size of 1000 gives 1000,
    // and an empty source gives 1, which keeps later sizes from becoming zero. An unknown size is
    // the largest U64, so the full 2 MiB window is kept.
    const size_t windowSize =
        size_t(std::max<U64>(1, std::min<U64>(U64(1) << cParams->windowLog, pledgedSrcSize)));
    const size_t blockSize = std::min(resolveMaxBlockSize(params->maxBlockSize), windowSize);
    // The most sequences a block can hold, as each covers at least a minimal match: 131072 / 4 =
    // 32768, or 43690 with minMatch 3.
    const size_t maxNbSeq = blockSize / (cParams->minMatch == 3 ? 3 : 4);
    // Literals with room for copies that overrun the end, the sequences themselves, and three
    // bytes per sequence for the literal length, match length and offset codes.
    const size_t tokenSpace =
        (blockSize + WILDCOPY_OVERLENGTH) + alignUp(maxNbSeq * sizeof(SeqDef), 64) + maxNbSeq * 3 * sizeof(BYTE);
    const size_t entropySpace = ENTROPY_WORKSPACE_SIZE;
    const size_t blockStateSpace = 2 * sizeof(ZSTD_compressedBlockState_t) + alignUp(sizeof(ZSTD_blockSplitCtx), 8);
    const size_t matchStateSize =
        sizeofMatchState(cParams, params->useRowMatchFinder, false, ZSTD_resetTarget_CCtx);
    // Long-distance matching adds its state, its hash table and buckets, and the raw sequences one
    // block may produce. Each part is rounded up, since each is reserved separately.
    const size_t ldmSpace = params->ldmParams.enableLdm == ZSTD_ps_enable
                                ? alignUp(sizeof(ldmState_t), 64) + alignUp(ZSTD_ldm_getTableSize(params->ldmParams), 64) +
                                      alignUp(ZSTD_ldm_getMaxNbSeq(params->ldmParams, blockSize) * sizeof(rawSeq), 64) +
                                      kWorkspaceSlack
                                : 0;
    return entropySpace + blockStateSpace + matchStateSize + tokenSpace + buffInSize + buffOutSize + ldmSpace;
}

// Scrambles a 64-bit value so that small changes of the input spread over the whole result. The
// multiplications wrap modulo 2^64, which is well defined for unsigned types. resetMatchState uses
// it to derive a new hash salt for each frame.
U64 bitmix(U64 val, U64 len)
{
    val ^= rotr64(val, 49) ^ rotr64(val, 24);
    val *= 0x9FB21C651E98DF25ULL;
    val ^= (val >> 35) + len;
    val *= 0x9FB21C651E98DF25ULL;
    return val ^ (val >> 28);
}

// ---- match state ------------------------------------------------------------------------

void invalidateMatchState(ZSTD_matchState_t* ms)
{
    // Clearing the window comes first because nextToUpdate is then set to the new dictLimit. Taken
    // the other way round, insertion would resume at a position that the cleared window no longer
    // covers.
    ZSTD_window_clear(&ms->window);
    ms->nextToUpdate = ms->window.dictLimit;
    ms->loadedDictEnd = 0;
    // A zero sum tells the optimal parser that it has no statistics yet, so it starts them afresh
    // instead of carrying on with those of the previous frame.
    ms->opt.litLengthSum = 0;
    ms->dictMatchState = nullptr;
}

// Prepares the tables for new parameters, for a context or a dictionary. The window is reset or
// invalidated first, then the tables are reserved, then the optional blocks for tags and the
// optimal parser. Reservations are not checked one by one; reserveFailed is asked after the tables
// and again at the end.
size_t resetMatchState(ZSTD_matchState_t* ms, ZSTD_cwksp* ws, const ZSTD_compressionParameters* cParams,
                       ZSTD_paramSwitch_e useRowMatchFinder, ZSTD_compResetPolicy_e crp,
                       ZSTD_indexResetPolicy_e forceResetIndex, ZSTD_resetTarget_e forWho)
{
    const size_t chainSize = allocateChainTable(cParams->strategy, useRowMatchFinder,
                                                ms->dedicatedDictSearch && forWho == ZSTD_resetTarget_CDict)
                                 ? size_t(1) << cParams->chainLog
                                 : 0;
    const size_t hSize = size_t(1) << cParams->hashLog;
    const U32 hashLog3 = hashLog3For(cParams, forWho);
    const size_t h3Size = hashLog3 ? size_t(1) << hashLog3 : 0;

    // With indices restarting, values left in the tables could look like positions of the new
    // frame. Marking the tables dirty makes the later cleaning zero them.
    if (forceResetIndex == ZSTDirp_reset) {
        ZSTD_window_init(&ms->window);
        markTablesDirty(ws);
    }
    ms->hashLog3 = hashLog3;
    ms->lazySkipping = 0;
    invalidateMatchState(ms);

    // Gives back the previous frame's table space before reserving again. The same memory may come
    // back with its old contents, so the tables cannot be assumed to be zero at this point.
    clearTables(ws);
    ms->hashTable = static_cast<U32*>(reserveTable(ws, hSize * sizeof(U32)));
    ms->chainTable = static_cast<U32*>(reserveTable(ws, chainSize * sizeof(U32)));
    ms->hashTable3 = static_cast<U32*>(reserveTable(ws, h3Size * sizeof(U32)));
    RETURN_ERROR_IF(reserveFailed(ws), memoryAllocation);
    // Skipped for ZSTDcrp_leaveDirty, used when the caller overwrites the tables at once, as
    // resetUsingCDict does through copyCDictTables. With any other policy stale cells must be gone
    // before the first search.
    if (crp != ZSTDcrp_leaveDirty) cleanTables(ws);

    if (rowMatchFinderUsed(cParams->strategy, useRowMatchFinder)) {
        if (forWho == ZSTD_resetTarget_CCtx) {
            // A context's tags need not be zeroed for each frame. Old tags may remain, but the
            // salt below is changed for the new frame, so they do not systematically match the new
            // frame's hashes.
            ms->tagTable = static_cast<BYTE*>(reserveAlignedInitOnce(ws, hSize));
            ms->hashSalt = bitmix(ms->hashSalt, 8) ^ bitmix(ms->hashSaltEntropy, 4);
        } else {
            // A dictionary has its tags zeroed and its salt fixed at 0, so its tables come out the
            // same for the same content, and a context that copies them takes the salt along.
            ms->tagTable = static_cast<BYTE*>(reserveAligned64(ws, hSize));
            if (ms->tagTable) std::memset(ms->tagTable, 0, hSize);
            ms->hashSalt = 0;
        }
        // Rows hold 16, 32 or 64 entries, so the log is kept between 4 and 6: searchLog 3 gives 4,
        // 5 gives 5 and 9 gives 6. The remaining hash bits choose the row: hashLog 17 with rowLog
        // 4 leaves 13.
        const U32 rowLog = cParams->searchLog < 4 ? 4 : cParams->searchLog > 6 ? 6 : cParams->searchLog;
        ms->rowHashLog = cParams->hashLog - rowLog;
    }

    // Needed when the optimal parser will run. Dictionaries are only searched, not parsed, so they
    // go without even at these strategies. The sizes must agree with optimalParserSpace.
    if (forWho == ZSTD_resetTarget_CCtx && cParams->strategy >= ZSTD_btopt) {
        ms->opt.litFreq = static_cast<unsigned*>(reserveAligned64(ws, (MaxLit + 1) * sizeof(unsigned)));
        ms->opt.litLengthFreq = static_cast<unsigned*>(reserveAligned64(ws, (MaxLL + 1) * sizeof(unsigned)));
        ms->opt.matchLengthFreq = static_cast<unsigned*>(reserveAligned64(ws, (MaxML + 1) * sizeof(unsigned)));
        ms->opt.offCodeFreq = static_cast<unsigned*>(reserveAligned64(ws, (MaxOff + 1) * sizeof(unsigned)));
        ms->opt.matchTable = reserveAligned64(ws, ZSTD_OPT_SIZE * kMatchCandidateSize);
        ms->opt.priceTable = reserveAligned64(ws, ZSTD_OPT_SIZE * kParsePositionSize);
    }

    ms->cParams = *cParams;
    RETURN_ERROR_IF(reserveFailed(ws), memoryAllocation);
    return 0;
}

// Tells whether the index of the next byte is near the limit where a 32-bit position would need
// correcting. Starting the next frame with fresh indices is cheaper than reducing whole tables in
// the middle of it.
bool indexTooCloseToMax(const ZSTD_window_t& w)
{
    return size_t(w.nextSrc - w.base) > (ZSTD_CURRENT_MAX - ZSTD_INDEXOVERFLOW_MARGIN);
}

// Prepares the context for one frame: copies the parameters, sizes the buffers, replaces the
// workspace if it does not fit, resets the match state and hands out the remaining memory. It
// inserts no dictionary content; callers do that afterwards. A failure leaves the frame unusable
// and the error goes to the caller.
size_t resetCCtxInternal(ZSTD_CCtx* zc, const ZSTD_CCtx_params* paramsIn, U64 pledgedSrcSize, size_t loadedDictSize,
                         ZSTD_compResetPolicy_e crp, ZSTD_buffered_policy_e zbuff)
{
    ZSTD_cwksp* const ws = &zc->workspace;
    zc->isFirstBlock = 1;
    zc->appliedParams = *paramsIn;
    // Works on appliedParams, so the parameters the user requested are not altered and the next
    // frame starts from them again.
    if (zc->appliedParams.ldmParams.enableLdm == ZSTD_ps_enable)
        ZSTD_ldm_adjustParameters(&zc->appliedParams.ldmParams, &zc->appliedParams.cParams);
    const ZSTD_CCtx_params* const params = &zc->appliedParams;

    const size_t windowSize =
        size_t(std::max<U64>(1, std::min<U64>(U64(1) << params->cParams.windowLog, pledgedSrcSize)));
    const size_t blockSize = std::min(resolveMaxBlockSize(params->maxBlockSize), windowSize);
    const size_t maxNbSeq = blockSize / (params->cParams.minMatch == 3 ? 3 : 4);
    // An output buffer is needed only when streaming with a buffered output: otherwise blocks are
    // written straight to the caller's memory.
    const size_t buffOutSize = (zbuff == ZSTDb_buffered && params->outBufferMode == ZSTD_bm_buffered)
                                   ? ZSTD_compressBound(blockSize) + 1
                                   : 0;
    // One window of earlier data plus the block being loaded. compressStreamGeneric relies on this
    // size when it wraps around: the data before the wrap is still there to be matched while the
    // next block is filled in at the front.
    const size_t buffInSize =
        (zbuff == ZSTDb_buffered && params->inBufferMode == ZSTD_bm_buffered) ? windowSize + blockSize : 0;

    // Indices normally continue from frame to frame, which avoids clearing tables. They restart
    // for an uninitialized context, when they are near the limit, or when the dictionary to load
    // has 2^29 bytes or more.
    ZSTD_indexResetPolicy_e needsIndexReset =
        (!zc->initialized || indexTooCloseToMax(zc->blockState.matchState.window) || loadedDictSize > (1u << 29) - 1)
            ? ZSTDirp_reset
            : ZSTDirp_continue;

    const size_t neededSpace = estimateCCtxSize(params, buffInSize, buffOutSize, pledgedSrcSize);
    ws->workspaceOversizedDuration++;
    {
        const bool workspaceTooSmall = sizeOf(ws) < neededSpace;
        // Shrinking needs both a large surplus and many resets counted, so one small frame between
        // large ones does not cause a release and a new allocation.
        const bool workspaceWasteful =
            availableSpace(ws) >= neededSpace * ZSTD_WORKSPACETOOLARGE_FACTOR &&
            ws->workspaceOversizedDuration > ZSTD_WORKSPACETOOLARGE_MAXDURATION;
        if (workspaceTooSmall || workspaceWasteful) {
            // The old block goes before the new one is requested, so the two do not add up in
            // memory. Nothing from the old workspace may be used after this line.
            freeWorkspace(ws, zc->customMem);
            void* const mem = customMalloc(neededSpace, zc->customMem);
            RETURN_ERROR_IF(mem == nullptr, memoryAllocation);
            init(ws, mem, neededSpace);
            // These objects are reserved once per allocation and their pointers stay valid across
            // frames, as clear gives back just what comes after them. They must come before
            // tables, aligned blocks and buffers.
            zc->blockState.prevCBlock =
                static_cast<ZSTD_compressedBlockState_t*>(reserveObject(ws, sizeof(ZSTD_compressedBlockState_t)));
            zc->blockState.nextCBlock =
                static_cast<ZSTD_compressedBlockState_t*>(reserveObject(ws, sizeof(ZSTD_compressedBlockState_t)));
            zc->entropyWorkspace = static_cast<U32*>(reserveObject(ws, ENTROPY_WORKSPACE_SIZE));
            zc->blockSplitCtx = static_cast<ZSTD_blockSplitCtx*>(reserveObject(ws, sizeof(ZSTD_blockSplitCtx)));
            RETURN_ERROR_IF(reserveFailed(ws), memoryAllocation);
            // The new memory contains no positions of ours, and the match state's old table
            // pointers are gone, so the indices must restart.
            needsIndexReset = ZSTDirp_reset;
        }
    }

    // Drops the previous frame's tables and buffers from the workspace before they are reserved
    // anew with this frame's sizes.
    clear(ws);
    zc->blockState.matchState.cParams = params->cParams;
    zc->blockState.matchState.prefetchCDictTables = params->prefetchCDictTables == ZSTD_ps_enable;
    // Stored plus one so that 0 can mean "unknown": ZSTD_CONTENTSIZE_UNKNOWN is the largest U64
    // and wraps to 0 here. An empty source is stored as 1.
    zc->pledgedSrcSizePlusOne = pledgedSrcSize + 1;
    zc->consumedSrcSize = 0;
    zc->producedCSize = 0;
    // An unknown size cannot be written, so the header will omit it even if it was asked for.
    if (pledgedSrcSize == ZSTD_CONTENTSIZE_UNKNOWN) zc->appliedParams.fParams.contentSizeFlag = 0;
    zc->blockSize = blockSize;
    XXH64_reset(&zc->xxhState, 0);
    // Makes the next compressContinueInternal write the frame header before any block.
    zc->stage = ZSTDcs_init;
    zc->dictID = 0;
    zc->dictContentSize = 0;
    ZSTD_reset_compressedBlockState(zc->blockState.prevCBlock);

    FORWARD_IF_ERROR(resetMatchState(&zc->blockState.matchState, ws, &params->cParams, params->useRowMatchFinder, crp,
                                     needsIndexReset, ZSTD_resetTarget_CCtx));

    // Aligned blocks first, buffers of any size after them: every block of
    // the workspace sits at an address its type may be read from.
    zc->seqStore.sequencesStart = static_cast<SeqDef*>(reserveAligned64(ws, maxNbSeq * sizeof(SeqDef)));
    // Sequences referenced for an earlier frame are forgotten. ZSTD_referenceExternalSequences
    // therefore has to be called after the frame has begun.
    zc->externSeqStore = RawSeqStore_t{nullptr, 0, 0, 0, 0};
    zc->ldmState = nullptr;
    zc->ldmSequences = nullptr;
    zc->maxNbLdmSequences = 0;
    const bool ldm = params->ldmParams.enableLdm == ZSTD_ps_enable;
    const size_t ldmHSize = ldm ? size_t(1) << params->ldmParams.hashLog : 0;
    const size_t numBuckets = ldm ? size_t(1) << (params->ldmParams.hashLog - params->ldmParams.bucketSizeLog) : 0;
    if (ldm) {
        zc->ldmState = static_cast<ldmState_t*>(reserveAligned64(ws, sizeof(ldmState_t)));
        const size_t maxNbLdmSeq = ZSTD_ldm_getMaxNbSeq(params->ldmParams, blockSize);
        zc->ldmSequences = static_cast<rawSeq*>(reserveAligned64(ws, maxNbLdmSeq * sizeof(rawSeq)));
        zc->maxNbLdmSequences = maxNbLdmSeq;
        // Checked before the memset, which would otherwise write through a null pointer. The same
        // order is used below for the hash table and the bucket offsets.
        RETURN_ERROR_IF(reserveFailed(ws) || zc->ldmState == nullptr, memoryAllocation);
        std::memset(zc->ldmState, 0, sizeof(ldmState_t));
        zc->ldmState->hashTable = static_cast<ldmEntry_t*>(reserveAligned64(ws, ldmHSize * sizeof(ldmEntry_t)));
        RETURN_ERROR_IF(reserveFailed(ws), memoryAllocation);
        std::memset(zc->ldmState->hashTable, 0, ldmHSize * sizeof(ldmEntry_t));
        ZSTD_window_init(&zc->ldmState->window);
        zc->ldmState->loadedDictEnd = 0;
    }
    if (zc->extSeqProducer != nullptr) {
        // Room for the most sequences a block can have with matches of 3 bytes, plus the
        // delimiter: 131072 / 3 + 1 = 43691. The buffer lives outside the workspace, is kept
        // between frames and is replaced only when it is too small.
        const size_t capacity = blockSize / 3 + 1;
        if (zc->extSeqBufCapacity < capacity) {
            std::free(zc->extSeqBuf);
            zc->extSeqBuf = static_cast<ZSTD_Sequence*>(std::malloc(capacity * sizeof(ZSTD_Sequence)));
            zc->extSeqBufCapacity = zc->extSeqBuf ? capacity : 0;
            RETURN_ERROR_IF(zc->extSeqBuf == nullptr, memoryAllocation);
        }
    }
    // The extra bytes let literal copies write in wide steps beyond the real end without touching
    // the next buffer.
    zc->seqStore.litStart = static_cast<BYTE*>(reserveBuffer(ws, blockSize + WILDCOPY_OVERLENGTH));
    zc->seqStore.maxNbLit = blockSize;
    zc->inBuffSize = buffInSize;
    zc->inBuff = static_cast<char*>(reserveBuffer(ws, buffInSize));
    zc->outBuffSize = buffOutSize;
    zc->outBuff = static_cast<char*>(reserveBuffer(ws, buffOutSize));
    if (ldm) {
        zc->ldmState->bucketOffsets = static_cast<BYTE*>(reserveBuffer(ws, numBuckets));
        RETURN_ERROR_IF(reserveFailed(ws), memoryAllocation);
        std::memset(zc->ldmState->bucketOffsets, 0, numBuckets);
    }
    zc->seqStore.maxNbSeq = maxNbSeq;
    // One byte per sequence and kind; ZSTD_seqToCodes fills these arrays just before entropy
    // coding.
    zc->seqStore.llCode = static_cast<BYTE*>(reserveBuffer(ws, maxNbSeq));
    zc->seqStore.mlCode = static_cast<BYTE*>(reserveBuffer(ws, maxNbSeq));
    zc->seqStore.ofCode = static_cast<BYTE*>(reserveBuffer(ws, maxNbSeq));
    RETURN_ERROR_IF(reserveFailed(ws), memoryAllocation);
    // Set at the end of a successful reset. Until then each attempt restarts the indices.
    zc->initialized = 1;
    return 0;
}

// ---- overflow correction -----------------------------------------------------------------

void reduceTable(U32* table, size_t size, U32 reducerValue, bool preserveMark)
{
    // Entries that would fall below the first valid index become 0, meaning empty. With a reducer
    // of 1000, a cell of 5000 turns into 4000 and a cell of 900 into 0; without the comparison the
    // latter would wrap to a huge index.
    const U32 reducerThreshold = reducerValue + ZSTD_WINDOW_START_INDEX;
    for (size_t cellNb = 0; cellNb < size; cellNb++) {
        // The binary tree finder of btlazy2 stores this mark in place of a position. Subtracting
        // from it would turn it into an ordinary small value and lose the information that the
        // entry is unsorted.
        if (preserveMark && table[cellNb] == ZSTD_DUBT_UNSORTED_MARK) continue;
        table[cellNb] = table[cellNb] < reducerThreshold ? 0 : table[cellNb] - reducerValue;
    }
}

// Applies one correction to each table that stores positions, using the same tests as the
// allocation so that absent tables are not touched. The tag table holds no positions and needs no
// change.
void reduceIndex(ZSTD_matchState_t* ms, const ZSTD_CCtx_params* params, U32 reducerValue)
{
    const size_t hSize = size_t(1) << params->cParams.hashLog;
    reduceTable(ms->hashTable, hSize, reducerValue, false);
    if (allocateChainTable(params->cParams.strategy, params->useRowMatchFinder, ms->dedicatedDictSearch)) {
        const size_t chainSize = size_t(1) << params->cParams.chainLog;
        reduceTable(ms->chainTable, chainSize, reducerValue, params->cParams.strategy == ZSTD_btlazy2);
    }
    if (ms->hashLog3) reduceTable(ms->hashTable3, size_t(1) << ms->hashLog3, reducerValue, false);
}

// Lowers the current index while keeping its low cycleLog bits, because chain and tree cells are
// addressed by those bits. With cycleLog 16, maxDist 0x20000 and a current index of 0xE0000123,
// the new index is 0x20123 and the correction 0xDFFE0000, a multiple of 65536.
U32 windowCorrectOverflow(ZSTD_window_t* window, U32 cycleLog, U32 maxDist, const void* src)
{
    const U32 cycleSize = 1u << cycleLog;
    const U32 cycleMask = cycleSize - 1;
    const U32 curr = U32(static_cast<const BYTE*>(src) - window->base);
    const U32 currentCycle = curr & cycleMask;
    // If the position within the cycle is below the first valid index, a full cycle is added. The
    // index a whole window back then still is a valid one.
    const U32 currentCycleCorrection = currentCycle < ZSTD_WINDOW_START_INDEX ? std::max(cycleSize, ZSTD_WINDOW_START_INDEX) : 0;
    const U32 newCurrent = currentCycle + currentCycleCorrection + std::max(maxDist, cycleSize);
    const U32 correction = curr - newCurrent;
    // Raising both bases by the correction lowers the indices while the bytes stay where they are.
    // Pointers into the source remain good; stored indices do not, and the caller has to reduce
    // them.
    window->base += correction;
    window->dictBase += correction;
    // Clamped, since subtracting the correction from a smaller limit would wrap around.
    window->lowLimit = window->lowLimit < correction + ZSTD_WINDOW_START_INDEX ? ZSTD_WINDOW_START_INDEX
                                                                               : window->lowLimit - correction;
    window->dictLimit = window->dictLimit < correction + ZSTD_WINDOW_START_INDEX ? ZSTD_WINDOW_START_INDEX
                                                                                 : window->dictLimit - correction;
    ++window->nbOverflowCorrections;
    return correction;
}

// Called before each block with the block's bounds. Nothing happens until the block's end would
// pass ZSTD_CURRENT_MAX; then the window, tables and the positions kept beside them move together.
// Missing one of them would mix indices of two numberings.
void overflowCorrectIfNeeded(ZSTD_matchState_t* ms, ZSTD_cwksp* ws, const ZSTD_CCtx_params* params,
                             const void* ip, const void* iend)
{
    const U32 endIndex = U32(static_cast<const BYTE*>(iend) - ms->window.base);
    if (endIndex <= ZSTD_CURRENT_MAX) return;
    const U32 maxDist = 1u << params->cParams.windowLog;
    // The cycle depends on strategy as well as chainLog, because tree strategies lay out the chain
    // table differently from hash chains.
    const U32 cycleLog = ZSTD_cycleLog(params->cParams.chainLog, params->cParams.strategy);
    const U32 correction = windowCorrectOverflow(&ms->window, cycleLog, maxDist, ip);
    markTablesDirty(ws);
    reduceIndex(ms, params, correction);
    markTablesClean(ws);
    // Kept in step with the tables; a position older than the correction is set to 0, and
    // compressFrameChunk then raises it to the window's low limit.
    ms->nextToUpdate = ms->nextToUpdate < correction ? 0 : ms->nextToUpdate - correction;
    // The dictionary's indices are not shifted with the window, so an attached dictionary no
    // longer lines up and is dropped for the rest of the frame.
    ms->loadedDictEnd = 0;
    ms->dictMatchState = nullptr;
}

void checkDictValidity(const ZSTD_window_t* window, const void* blockEnd, U32 maxDist, U32* loadedDictEndPtr,
                       const ZSTD_matchState_t** dictMatchStatePtr)
{
    // The end of the block is tested, as the dictionary must be in reach of its last byte too.
    // With loadedDictEnd 10000 and a window of 65536, a block ending at 75536 keeps the dictionary
    // and one ending at 75537 loses it. It is also dropped when dictLimit has moved, since its
    // content then no longer directly precedes the current segment.
    const U32 blockEndIdx = U32(static_cast<const BYTE*>(blockEnd) - window->base);
    const U32 loadedDictEnd = *loadedDictEndPtr;
    if (blockEndIdx > loadedDictEnd + maxDist || loadedDictEnd != window->dictLimit) {
        *loadedDictEndPtr = 0;
        *dictMatchStatePtr = nullptr;
    }
}

void windowEnforceMaxDist(ZSTD_window_t* window, const void* blockStart, U32 maxDist, U32* loadedDictEndPtr,
                          const ZSTD_matchState_t** dictMatchStatePtr)
{
    // Here the start of the block counts. While a dictionary is valid its end is added to the
    // allowance, so the limit does not move. Otherwise, with a block start of 200000 and a
    // distance of 131072, everything below index 68928 becomes unreachable.
    const U32 blockStartIdx = U32(static_cast<const BYTE*>(blockStart) - window->base);
    const U32 loadedDictEnd = *loadedDictEndPtr;
    if (blockStartIdx > maxDist + loadedDictEnd) {
        const U32 newLowLimit = blockStartIdx - maxDist;
        // The low limit only rises; positions once given up are not brought back.
        if (window->lowLimit < newLowLimit) window->lowLimit = newLowLimit;
        // Keeps lowLimit <= dictLimit, the order on which the split into an external and a current
        // segment rests.
        if (window->dictLimit < window->lowLimit) window->dictLimit = window->lowLimit;
        *loadedDictEndPtr = 0;
        *dictMatchStatePtr = nullptr;
    }
}

// ---- blocks ----------------------------------------------------------------------------------

enum ZSTD_buildSeqStore_e { ZSTDbss_compress = 0, ZSTDbss_noCompress = 1 };

// ---- external sequences ------------------------------------------------------------------------

struct ZSTD_SequencePosition {
    size_t idx;      // next sequence to read
    size_t posInSrc; // bytes of the frame covered so far
};

// The offset value of a distance: a repeat code when it equals one of the recent offsets.
U32 finalizeOffBase(U32 rawOffset, const U32 rep[ZSTD_REP_NUM], U32 ll0)
{
    // The fallback is a full distance; the tests below replace it with a cheaper repeat code where
    // one fits.
    U32 offBase = OFFSET_TO_OFFBASE(rawOffset);
    // Codes shift by one when no literals precede the match. With recent offsets 100, 200, 300, a
    // distance of 200 is code 2 after literals but code 1 without them; a distance of 100 without
    // literals has no code of its own.
    if (!ll0 && rawOffset == rep[0]) {
        offBase = REPCODE1_TO_OFFBASE;
    } else if (rawOffset == rep[1]) {
        offBase = REPCODE_TO_OFFBASE(2 - ll0);
    } else if (rawOffset == rep[2]) {
        offBase = REPCODE_TO_OFFBASE(3 - ll0);
    } else if (ll0 && rawOffset == rep[0] - 1) {
        // Without literals, code 3 stands for the most recent offset minus one: 99 in the example
        // of 100, 200, 300.
        offBase = REPCODE_TO_OFFBASE(3);
    }
    return offBase;
}

// Takes a real distance in offBase form, not a repeat code; the caller converts first. posInSrc
// must be where the match starts. The sequence is rejected if the distance is too long or the
// match is shorter than the minimum.
size_t validateSequence(U32 offBase, U32 matchLength, U32 minMatch, size_t posInSrc, U32 windowLog, size_t dictSize,
                        bool useSequenceProducer)
{
    const U32 windowSize = 1u << windowLog;
    // Within the window, and within the data (and dictionary) before the match.
    const size_t offsetBound = std::min<size_t>(posInSrc + dictSize, windowSize);
    // Three-byte matches are accepted when the parameters search for them, or when a sequence
    // producer made them, since such a producer is not bound to our minMatch.
    const size_t matchLenLowerBound = (minMatch == 3 || useSequenceProducer) ? 3 : 4;
    RETURN_ERROR_IF(offBase > OFFSET_TO_OFFBASE(U32(offsetBound)), externalSequencesInvalid);
    RETURN_ERROR_IF(matchLength < matchLenLowerBound, externalSequencesInvalid);
    return 0;
}

// Stores the sequences of one block, up to and including its delimiter.
size_t copySequencesToSeqStoreExplicitBlockDelim(ZSTD_CCtx* cctx, ZSTD_SequencePosition* seqPos,
                                                 const ZSTD_Sequence* inSeqs, size_t inSeqsSize, const void* src,
                                                 size_t blockSize, ZSTD_paramSwitch_e externalRepSearch)
{
    size_t idx = seqPos->idx;
    const size_t startIdx = idx;
    const BYTE* ip = static_cast<const BYTE*>(src);
    const BYTE* const iend = ip + blockSize;
    U32 rep[ZSTD_REP_NUM];
    const size_t dictSize = cctx->cdict ? cctx->cdict->contentSize : 0;
    const bool useProducer = cctx->extSeqProducer != nullptr;
    // Works on a copy of the last confirmed history. prevCBlock stays intact in case the block
    // ends up raw or RLE.
    std::memcpy(rep, cctx->blockState.prevCBlock->rep, sizeof(rep));

    // A delimiter has both offset and match length 0. Its literal length is the block's trailing
    // literals, handled after the loop.
    for (; idx < inSeqsSize && (inSeqs[idx].matchLength != 0 || inSeqs[idx].offset != 0); ++idx) {
        const U32 litLength = inSeqs[idx].litLength;
        const U32 matchLength = inSeqs[idx].matchLength;
        U32 offBase;
        // Never past the block: the literals are read from it.
        RETURN_ERROR_IF(size_t(iend - ip) < size_t(litLength) + matchLength, externalSequencesInvalid);
        RETURN_ERROR_IF(matchLength < MINMATCH, externalSequencesInvalid);
        if (externalRepSearch == ZSTD_ps_disable) {
            // Without the repeat search each distance is written out in full. That skips the
            // comparisons and the history updates, so the history has to be rebuilt once at the
            // end.
            offBase = OFFSET_TO_OFFBASE(inSeqs[idx].offset);
        } else {
            const U32 ll0 = litLength == 0;
            offBase = finalizeOffBase(inSeqs[idx].offset, rep, ll0);
            ZSTD_updateRep(rep, offBase, ll0);
        }
        if (cctx->appliedParams.validateSequences) {
            // The distance is checked where the match starts: a match may not
            // reach before the data (and dictionary) that precede it.
            const size_t matchStart = seqPos->posInSrc + litLength;
            // The position advances just in this validating branch, since nothing else reads it.
            seqPos->posInSrc += litLength + matchLength;
            // When the offset became a repeat code, the original distance is checked, because the
            // code by itself says nothing about reach.
            const U32 rawOffset = OFFBASE_IS_OFFSET(offBase) ? OFFBASE_TO_OFFSET(offBase) : inSeqs[idx].offset;
            FORWARD_IF_ERROR(validateSequence(OFFSET_TO_OFFBASE(rawOffset), matchLength,
                                              cctx->appliedParams.cParams.minMatch, matchStart,
                                              cctx->appliedParams.cParams.windowLog, dictSize, useProducer));
        }
        // The store was sized from the block size and minMatch. More sequences than that would
        // write past its arrays.
        RETURN_ERROR_IF(idx - seqPos->idx >= cctx->seqStore.maxNbSeq, externalSequencesInvalid);
        ZSTD_storeSeq(&cctx->seqStore, litLength, ip, iend, offBase, matchLength);
        ip += matchLength + litLength;
    }

    if (externalRepSearch == ZSTD_ps_disable && idx != startIdx) {
        // The history is the last three distances stored.
        const size_t lastSeqIdx = idx - 1;
        // Three cases, by how many sequences were stored. Starting from offsets 10, 20, 30, one
        // new distance of 70 gives 70, 10, 20, and two distances 70 then 80 give 80, 70, 10. With
        // three or more the old history is gone entirely. The slots are assigned from the oldest
        // to the newest so that no value is overwritten before it is moved.
        if (lastSeqIdx >= startIdx + 2) {
            rep[2] = inSeqs[lastSeqIdx - 2].offset;
            rep[1] = inSeqs[lastSeqIdx - 1].offset;
            rep[0] = inSeqs[lastSeqIdx].offset;
        } else if (lastSeqIdx == startIdx + 1) {
            rep[2] = rep[0];
            rep[1] = inSeqs[lastSeqIdx - 1].offset;
            rep[0] = inSeqs[lastSeqIdx].offset;
        } else {
            rep[2] = rep[1];
            rep[1] = rep[0];
            rep[0] = inSeqs[lastSeqIdx].offset;
        }
    }
    // The new history goes to nextCBlock and takes effect when the caller confirms the block.
    std::memcpy(cctx->blockState.nextCBlock->rep, rep, sizeof(rep));

    if (idx < inSeqsSize && inSeqs[idx].litLength) {
        const U32 lastLLSize = inSeqs[idx].litLength;
        RETURN_ERROR_IF(size_t(iend - ip) < lastLLSize, externalSequencesInvalid);
        ZSTD_storeLastLiterals(&cctx->seqStore, ip, lastLLSize);
        ip += lastLLSize;
        if (cctx->appliedParams.validateSequences) seqPos->posInSrc += lastLLSize;
    }
    // The sequences must cover the block exactly. Producers that report too few bytes pass
    // checkProducedSequences and are caught here.
    RETURN_ERROR_IF(ip != iend, externalSequencesInvalid);
    // Steps over the delimiter, so the next call starts with the following block.
    seqPos->idx = idx + 1;
    return 0;
}

// Checks a producer's result; appends the block delimiter when missing.
// Returns the number of sequences, or sequenceProducerFailed.
size_t checkProducedSequences(ZSTD_CCtx* zc, size_t nbExternalSeqs, size_t srcSize)
{
    // Error values are very large numbers, so this comparison also catches a producer that reports
    // failure through its return value.
    RETURN_ERROR_IF(nbExternalSeqs > zc->extSeqBufCapacity, sequenceProducerFailed);
    // Must come before the last sequence is read below: with a count of 0 the index would wrap. An
    // empty source does not get here, because buildSeqStore turns tiny blocks away earlier.
    RETURN_ERROR_IF(nbExternalSeqs == 0 && srcSize > 0, sequenceProducerFailed);
    ZSTD_Sequence* const seqs = zc->extSeqBuf;
    const ZSTD_Sequence last = seqs[nbExternalSeqs - 1];
    if (!(last.offset == 0 && last.matchLength == 0)) {
        // A full buffer has no room for the missing delimiter, which counts as a failure of the
        // producer and may still lead to the fallback.
        RETURN_ERROR_IF(nbExternalSeqs == zc->extSeqBufCapacity, sequenceProducerFailed);
        seqs[nbExternalSeqs] = ZSTD_Sequence{0, 0, 0, 0};
        nbExternalSeqs++;
    }
    size_t covered = 0;
    // Summed in size_t, so large 32-bit lengths do not wrap. Covering more than the source is an
    // invalid result, which buildSeqStore returns even when the fallback is enabled.
    for (size_t i = 0; i < nbExternalSeqs; ++i) covered += size_t(seqs[i].litLength) + seqs[i].matchLength;
    RETURN_ERROR_IF(covered > srcSize, externalSequencesInvalid);
    return nbExternalSeqs;
}

// Fills the sequence store for one block from one of four sources, tried in this order: raw
// sequences given for the frame, a registered producer, long-distance matching, or the regular
// match finder. It returns ZSTDbss_compress with the store complete and the new history in
// nextCBlock, ZSTDbss_noCompress for a block too small, or an error.
size_t buildSeqStore(ZSTD_CCtx* zc, const void* src, size_t srcSize)
{
    ZSTD_matchState_t* const ms = &zc->blockState.matchState;
    // Too small for a compressed block to pay; raw sequences given for it are passed over.
    if (srcSize < MIN_CBLOCK_SIZE + ZSTD_BLOCKHEADERSIZE + 1 + 1) {
        // The raw sequences describe the whole frame. Skipping the same number of bytes keeps them
        // aligned with the next block; the optimal parser tracks its position in them differently
        // from the other strategies.
        if (zc->appliedParams.cParams.strategy >= ZSTD_btopt)
            ZSTD_ldm_skipRawSeqStoreBytes(&zc->externSeqStore, srcSize);
        else
            ZSTD_ldm_skipSequences(&zc->externSeqStore, srcSize, zc->appliedParams.cParams.minMatch);
        return ZSTDbss_noCompress;
    }
    // Empties the store left from the previous block before any source appends to it.
    ZSTD_resetSeqStore(&zc->seqStore);
    {
        // Bounds the number of positions inserted after a long match. With nextToUpdate 1000 and a
        // current index of 10000, insertion resumes at 9808; at a current index of 1400 the excess
        // over 384 is 16, so it resumes at 1384.
        const BYTE* const base = ms->window.base;
        const U32 curr = U32(static_cast<const BYTE*>(src) - base);
        // Limited update after a very long match.
        if (curr > ms->nextToUpdate + 384)
            ms->nextToUpdate = curr - std::min<U32>(192, curr - ms->nextToUpdate - 384);
    }
    // The optimal parser prices its first block from the previous block's tables.
    ms->opt.symbolCosts = &zc->blockState.prevCBlock->entropy;
    ms->opt.literalCompressionMode = zc->appliedParams.literalCompressionMode;
    // Chosen after the window checks of compressFrameChunk, which may have dropped the attached
    // dictionary just before this block.
    const ZSTD_dictMode_e dictMode = ZSTD_matchState_dictMode(ms);
    // The finder updates the history in place, so it gets a copy in nextCBlock. prevCBlock keeps
    // the values that are valid if the block is later stored raw.
    for (unsigned i = 0; i < ZSTD_REP_NUM; ++i) zc->blockState.nextCBlock->rep[i] = zc->blockState.prevCBlock->rep[i];
    size_t lastLLSize;
    if (zc->externSeqStore.pos < zc->externSeqStore.size) {
        // Raw sequences given for the frame; the regular finder covers the stretches between them.
        RETURN_ERROR_IF(zc->extSeqProducer != nullptr, parameterCombinationUnsupported);
        lastLLSize = ZSTD_ldm_blockCompress(&zc->externSeqStore, ms, &zc->seqStore, zc->blockState.nextCBlock->rep,
                                            zc->appliedParams.useRowMatchFinder, src, srcSize);
    } else if (zc->extSeqProducer != nullptr) {
        // The producer replaces our match search altogether, so it cannot be combined with
        // long-distance matching.
        RETURN_ERROR_IF(zc->appliedParams.ldmParams.enableLdm == ZSTD_ps_enable, parameterCombinationUnsupported);
        const size_t windowSize = size_t(1) << zc->appliedParams.cParams.windowLog;
        const size_t nbExternalSeqs =
            zc->extSeqProducer(zc->extSeqProducerState, zc->extSeqBuf, zc->extSeqBufCapacity, src, srcSize, nullptr, 0,
                               zc->appliedParams.compressionLevel, windowSize);
        size_t result = checkProducedSequences(zc, nbExternalSeqs, srcSize);
        // Sequences that overrun the block are reported at once. Other producer failures continue
        // below, where the fallback may take over.
        if (result == ZSTD_ERROR(externalSequencesInvalid)) return result;
        if (!ERR_isError(result)) {
            // A fresh position per block: the producer's array describes this block alone and
            // starts at index 0.
            ZSTD_SequencePosition seqPos{0, 0};
            result = copySequencesToSeqStoreExplicitBlockDelim(zc, &seqPos, zc->extSeqBuf, result, src, srcSize,
                                                               zc->appliedParams.searchForExternalRepcodes);
            if (!ERR_isError(result)) return ZSTDbss_compress; // the delimiter carried the last literals
            return result;
        }
        RETURN_ERROR_IF(!zc->appliedParams.enableMatchFinderFallback, sequenceProducerFailed);
        // Our own match finder takes the block.
        ZSTD_resetSeqStore(&zc->seqStore);
        const ZSTD_blockCompressor blockCompressor = ZSTD_selectBlockCompressor(
            zc->appliedParams.cParams.strategy, zc->appliedParams.useRowMatchFinder, dictMode);
        RETURN_ERROR_IF(blockCompressor == nullptr, parameterCombinationUnsupported);
        lastLLSize = blockCompressor(ms, &zc->seqStore, zc->blockState.nextCBlock->rep, src, srcSize);
    } else if (zc->appliedParams.ldmParams.enableLdm == ZSTD_ps_enable) {
        // Long matches first; the regular finder covers the stretches between them.
        RawSeqStore_t ldmSeqStore{zc->ldmSequences, 0, 0, 0, zc->maxNbLdmSequences};
        // Scans the whole block for distant matches before the regular search starts. An error
        // here, such as too little room for the sequences, ends the block.
        FORWARD_IF_ERROR(ZSTD_ldm_generateSequences(zc->ldmState, &ldmSeqStore, &zc->appliedParams.ldmParams, src,
                                                    srcSize));
        lastLLSize = ZSTD_ldm_blockCompress(&ldmSeqStore, ms, &zc->seqStore, zc->blockState.nextCBlock->rep,
                                            zc->appliedParams.useRowMatchFinder, src, srcSize);
    } else {
        const ZSTD_blockCompressor blockCompressor = ZSTD_selectBlockCompressor(
            zc->appliedParams.cParams.strategy, zc->appliedParams.useRowMatchFinder, dictMode);
        // Some combinations have no compressor, such as a dedicated dictionary with a strategy
        // outside greedy to lazy2, where the table holds null.
        RETURN_ERROR_IF(blockCompressor == nullptr, parameterCombinationUnsupported);
        lastLLSize = blockCompressor(ms, &zc->seqStore, zc->blockState.nextCBlock->rep, src, srcSize);
    }
    // The compressors return how many bytes at the end were not covered by a match. Those are
    // appended as literals without a sequence.
    const BYTE* const lastLiterals = static_cast<const BYTE*>(src) + srcSize - lastLLSize;
    ZSTD_storeLastLiterals(&zc->seqStore, lastLiterals, lastLLSize);
    return ZSTDbss_compress;
}

// Result of choosing and writing the three sequence code tables. The types go into the block's
// mode byte, and size is either the bytes written or an error code, so callers test it first.
struct SequencesStatistics {
    U32 LLtype;
    U32 Offtype;
    U32 MLtype;
    size_t size;
    // Size of the last table description written as set_compressed, or 0 if there was none.
    // entropyCompressSeqStoreInternal needs it to detect a stream too short behind such a
    // description.
    size_t lastCountSize;
};

// Chooses an encoding for literal length, offset and match length codes, builds the tables in
// nextEntropy and writes their descriptions to dst. The order of the streams is fixed by the block
// format. Both the real encoder and the size estimate of the block splitter use it.
SequencesStatistics buildSequencesStatistics(const SeqStore_t* seqStorePtr, size_t nbSeq,
                                             const ZSTD_fseCTables_t* prevEntropy, ZSTD_fseCTables_t* nextEntropy,
                                             BYTE* dst, const BYTE* const dstEnd, ZSTD_strategy strategy,
                                             unsigned* countWorkspace, void* entropyWorkspace,
                                             size_t entropyWkspSize)
{
    BYTE* const ostart = dst;
    BYTE* op = ostart;
    const BYTE* const ofCodeTable = seqStorePtr->ofCode;
    const BYTE* const llCodeTable = seqStorePtr->llCode;
    const BYTE* const mlCodeTable = seqStorePtr->mlCode;
    SequencesStatistics stats{};
    stats.lastCountSize = 0;
    // The code arrays must be filled before the histograms below read them.
    ZSTD_seqToCodes(seqStorePtr);

    // The three code streams, in the order their table descriptions are written.
    struct CodeStream {
        // One row per stream gathers what the common loop needs, so the three streams take the
        // same path and differ in data alone.
        const BYTE* codes;
        unsigned maxCode;
        unsigned fseLog;
        const S16* defaultNorm;
        unsigned defaultNormLog;
        // Codes above this cannot be written with the predefined table, and the loop then forbids
        // that choice.
        unsigned defaultMax; // largest code the predefined table covers
        const FSE_CTable* prevCTable;
        size_t prevCTableSize;
        FSE_CTable* nextCTable;
        const FSE_repeat* prevRepeatMode;
        // Receives the previous mode first; the selection may then change it according to the
        // encoding it picks.
        FSE_repeat* nextRepeatMode;
        // Points into the returned statistics, so the loop stores each chosen type in its own
        // field.
        U32* type;
    };
    const CodeStream streams[] = {
        {llCodeTable, MaxLL, LLFSELog, LL_defaultNorm, LL_DEFAULTNORMLOG, MaxLL, prevEntropy->litlengthCTable,
         sizeof(prevEntropy->litlengthCTable), nextEntropy->litlengthCTable, &prevEntropy->litlength_repeatMode,
         &nextEntropy->litlength_repeatMode, &stats.LLtype},
        {ofCodeTable, MaxOff, OffFSELog, OF_defaultNorm, OF_DEFAULTNORMLOG, DefaultMaxOff, prevEntropy->offcodeCTable,
         sizeof(prevEntropy->offcodeCTable), nextEntropy->offcodeCTable, &prevEntropy->offcode_repeatMode,
         &nextEntropy->offcode_repeatMode, &stats.Offtype},
        {mlCodeTable, MaxML, MLFSELog, ML_defaultNorm, ML_DEFAULTNORMLOG, MaxML, prevEntropy->matchlengthCTable,
         sizeof(prevEntropy->matchlengthCTable), nextEntropy->matchlengthCTable, &prevEntropy->matchlength_repeatMode,
         &nextEntropy->matchlength_repeatMode, &stats.MLtype},
    };
    for (const CodeStream& s : streams) {
        unsigned max = s.maxCode;
        // Also lowers max to the largest code that occurs, which the policy test and the table
        // construction rely on.
        const size_t mostFrequent = zstd_hist::HIST_countFast_wksp(countWorkspace, &max, s.codes, nbSeq,
                                                                   entropyWorkspace, entropyWkspSize);
        // Only offsets have codes past the predefined table (which stops at 28).
        const ZSTD_defaultPolicy_e defaultPolicy = max <= s.defaultMax ? ZSTD_defaultAllowed : ZSTD_defaultDisallowed;
        *s.nextRepeatMode = *s.prevRepeatMode;
        *s.type = ZSTD_selectEncodingType(s.nextRepeatMode, countWorkspace, max, mostFrequent, nbSeq, s.fseLog,
                                          s.prevCTable, s.defaultNorm, s.defaultNormLog, defaultPolicy, strategy);
        // Writes nothing for the predefined and repeated tables, one byte for a single-symbol
        // table and a full description for a new one. op moves by that amount, so the descriptions
        // follow each other without gaps.
        const size_t countSize = ZSTD_buildCTable(op, size_t(dstEnd - op), s.nextCTable, s.fseLog,
                                                  symbolEncodingType_e(*s.type), countWorkspace, max, s.codes, nbSeq,
                                                  s.defaultNorm, s.defaultNormLog, s.defaultMax, s.prevCTable,
                                                  s.prevCTableSize, entropyWorkspace, entropyWkspSize);
        // The error travels in size; the types and tables of the remaining streams are then not
        // valid.
        if (ERR_isError(countSize)) {
            stats.size = countSize;
            return stats;
        }
        if (*s.type == set_compressed) stats.lastCountSize = countSize;
        op += countSize;
    }
    stats.size = size_t(op - ostart);
    return stats;
}

// Average literals per sequence from which the literals are suspected to be incompressible: 2000
// literals with 100 sequences reach the ratio of 20. A block without sequences is suspected too,
// and the test avoids dividing by zero.
inline constexpr size_t SUSPECT_UNCOMPRESSIBLE_LITERAL_RATIO = 20;

// Writes a compressed block's body: literals section, sequence count, mode byte, table
// descriptions and bitstream. It returns the size, an error, or 0 when the block should be stored
// raw. The new tables go to nextEntropy and count only once the caller confirms them.
size_t entropyCompressSeqStoreInternal(const SeqStore_t* seqStorePtr, const ZSTD_entropyCTables_t* prevEntropy,
                                       ZSTD_entropyCTables_t* nextEntropy, const ZSTD_CCtx_params* cctxParams,
                                       void* dst, size_t dstCapacity, void* entropyWorkspace, size_t entropyWkspSize)
{
    const ZSTD_strategy strategy = cctxParams->cParams.strategy;
    unsigned* const count = static_cast<unsigned*>(entropyWorkspace);
    // These point into nextEntropy and are read after buildSequencesStatistics has filled them.
    const FSE_CTable* const CTable_LitLength = nextEntropy->fse.litlengthCTable;
    const FSE_CTable* const CTable_OffsetBits = nextEntropy->fse.offcodeCTable;
    const FSE_CTable* const CTable_MatchLength = nextEntropy->fse.matchlengthCTable;
    const SeqDef* const sequences = seqStorePtr->sequencesStart;
    const size_t nbSeq = size_t(seqStorePtr->sequences - seqStorePtr->sequencesStart);
    const BYTE* const ofCodeTable = seqStorePtr->ofCode;
    const BYTE* const llCodeTable = seqStorePtr->llCode;
    const BYTE* const mlCodeTable = seqStorePtr->mlCode;
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstCapacity;
    BYTE* op = ostart;

    // The histogram counters come first, the scratch after them.
    void* const scratch = count + (MaxSeq + 1);
    // The counters take the front of the workspace, MaxSeq + 1 of them, and the scratch size
    // shrinks by the same bytes. Overlapping the two would damage the histogram while the tables
    // are built.
    const size_t scratchSize = entropyWkspSize - (MaxSeq + 1) * sizeof(*count);

    {
        const BYTE* const literals = seqStorePtr->litStart;
        const size_t numSequences = nbSeq;
        const size_t numLiterals = size_t(seqStorePtr->lit - seqStorePtr->litStart);
        const int suspectUncompressible =
            numSequences == 0 || (numLiterals / numSequences >= SUSPECT_UNCOMPRESSIBLE_LITERAL_RATIO);
        const size_t cSize = ZSTD_compressLiterals(op, dstCapacity, literals, numLiterals, scratch, scratchSize,
                                                   &prevEntropy->huf, &nextEntropy->huf, strategy,
                                                   ZSTD_literalsCompressionIsDisabled(cctxParams),
                                                   suspectUncompressible, 0);
        FORWARD_IF_ERROR(cSize);
        op += cSize;
    }

    // Up to three bytes for the sequence count and one for the mode byte, checked once for all
    // forms.
    RETURN_ERROR_IF(oend - op < 3 + 1, dstSizeTooSmall);
    if (nbSeq < 128) {
        *op++ = BYTE(nbSeq);
    } else if (nbSeq < LONGNBSEQ) {
        // The two-byte form has the top bit set and the high part first: 1000 sequences give 0x83
        // 0xE8. The decoder tells the three forms apart by the first byte: below 128, 128 to 254,
        // or 255.
        op[0] = BYTE((nbSeq >> 8) + 0x80);
        op[1] = BYTE(nbSeq);
        op += 2;
    } else {
        op[0] = 0xFF;
        writeLE16(op + 1, U16(nbSeq - LONGNBSEQ));
        op += 3;
    }
    if (nbSeq == 0) {
        // The tables of the previous block stay in force.
        std::memcpy(&nextEntropy->fse, &prevEntropy->fse, sizeof(prevEntropy->fse));
        return size_t(op - ostart);
    }

    // The mode byte comes before the table descriptions, but its value is known only after they
    // are written, so its place is kept free.
    BYTE* const seqHead = op++;
    const SequencesStatistics stats =
        buildSequencesStatistics(seqStorePtr, nbSeq, &prevEntropy->fse, &nextEntropy->fse, op, oend, strategy, count,
                                 scratch, scratchSize);
    FORWARD_IF_ERROR(stats.size);
    *seqHead = BYTE((stats.LLtype << 6) + (stats.Offtype << 4) + (stats.MLtype << 2));
    op += stats.size;

    const size_t bitstreamSize =
        ZSTD_encodeSequences(op, size_t(oend - op), CTable_MatchLength, mlCodeTable, CTable_OffsetBits, ofCodeTable,
                             CTable_LitLength, llCodeTable, sequences, nbSeq);
    FORWARD_IF_ERROR(bitstreamSize);
    op += bitstreamSize;
    // A new table description followed by a stream of under 4 bytes in total
    // is stored raw instead: some decoders read 4 bytes past the description.
    if (stats.lastCountSize && stats.lastCountSize + bitstreamSize < 4) return 0;
    return size_t(op - ostart);
}

// Maps the result to the callers' convention: 0 means store raw, an error code is an error, and
// anything else is a body worth keeping. A block that did not fit counts as raw if the source
// itself fits.
size_t entropyCompressSeqStore(const SeqStore_t* seqStorePtr, const ZSTD_entropyCTables_t* prevEntropy,
                               ZSTD_entropyCTables_t* nextEntropy, const ZSTD_CCtx_params* cctxParams, void* dst,
                               size_t dstCapacity, size_t srcSize, void* entropyWorkspace, size_t entropyWkspSize)
{
    const size_t cSize = entropyCompressSeqStoreInternal(seqStorePtr, prevEntropy, nextEntropy, cctxParams, dst,
                                                         dstCapacity, entropyWorkspace, entropyWkspSize);
    if (cSize == 0) return 0;
    // Not enough room while a raw block still fits: store it raw.
    if (cSize == ZSTD_ERROR(dstSizeTooSmall) && srcSize <= dstCapacity) return 0;
    FORWARD_IF_ERROR(cSize);
    // The body must save a minimum, not merely be smaller. For 131072 bytes at a strategy below
    // ZSTD_btultra the gain is 2048 + 2, so bodies of 129022 bytes or more are discarded in favour
    // of a raw block.
    const size_t maxCSize = srcSize - ZSTD_minGain(srcSize, cctxParams->cParams.strategy);
    if (cSize >= maxCSize) return 0;
    return cSize;
}

// ---- entropy statistics and size estimates ----------------------------------------------------

void confirmRepcodesAndEntropyTables(ZSTD_blockState_t* bs);

// Chooses how the literals would be coded and writes the Huffman table description into the
// metadata, without coding the literals. Returns the description's size, which is 0 for the raw,
// RLE and repeat types, or an error.
size_t buildBlockEntropyStatsLiterals(const BYTE* src, size_t srcSize, const ZSTD_hufCTables_t* prevHuf,
                                      ZSTD_hufCTables_t* nextHuf, ZSTD_hufCTablesMetadata_t* hufMetadata,
                                      bool literalsCompressionIsDisabled, void* workspace, size_t wkspSize,
                                      int hufFlags)
{
    using namespace zstd_huf;
    // The front of the workspace holds the counters and the rest serves for building the table;
    // wkspSize must cover both.
    unsigned* const countWksp = static_cast<unsigned*>(workspace);
    const size_t countWkspSize = (HUF_SYMBOLVALUE_MAX + 1) * sizeof(unsigned);
    BYTE* const nodeWksp = static_cast<BYTE*>(workspace) + countWkspSize;
    const size_t nodeWkspSize = wkspSize - countWkspSize;
    unsigned maxSymbolValue = HUF_SYMBOLVALUE_MAX;
    unsigned huffLog = HUF_TABLELOG_DEFAULT;
    HUF_repeat repeat = prevHuf->repeatMode;

    // Starts from the previous table, so on the early returns nextHuf carries the table that stays
    // in force for later blocks.
    std::memcpy(nextHuf, prevHuf, sizeof(*prevHuf));
    if (literalsCompressionIsDisabled) {
        hufMetadata->hType = set_basic;
        return 0;
    }
    {
        // With a valid previous table no description has to be paid for, so literals of 7 bytes
        // and up are worth a try. Otherwise 64 are needed.
        const size_t minLitSize = prevHuf->repeatMode == HUF_repeat_valid ? 6 : 63;
        if (srcSize <= minLitSize) {
            hufMetadata->hType = set_basic;
            return 0;
        }
    }
    {
        const size_t largest =
            zstd_hist::HIST_count_wksp(countWksp, &maxSymbolValue, src, srcSize, workspace, wkspSize);
        FORWARD_IF_ERROR(largest);
        if (largest == srcSize) {
            hufMetadata->hType = set_rle;
            return 0;
        }
        // A nearly flat distribution will not shrink. With 12800 literals the limit is 100 + 4: if
        // no byte occurs more than 104 times, they are stored raw.
        if (largest <= (srcSize >> 7) + 4) {
            hufMetadata->hType = set_basic;
            return 0;
        }
    }
    // A table marked "check" may lack codes for bytes that occur now. It is tested against the
    // counts and given up if one is missing.
    if (repeat == HUF_repeat_check && !HUF_validateCTable(prevHuf->CTable, countWksp, maxSymbolValue))
        repeat = HUF_repeat_none;

    // Clears entries copied from the previous table above; symbols past the new maximum would
    // otherwise keep codes that are not part of the new one.
    std::memset(nextHuf->CTable, 0, sizeof(nextHuf->CTable));
    huffLog = HUF_optimalTableLog(huffLog, srcSize, maxSymbolValue, nodeWksp, nodeWkspSize, nextHuf->CTable,
                                  countWksp, hufFlags);
    {
        const size_t maxBits =
            HUF_buildCTable_wksp(nextHuf->CTable, countWksp, maxSymbolValue, huffLog, nodeWksp, nodeWkspSize);
        FORWARD_IF_ERROR(maxBits);
        huffLog = U32(maxBits);
    }
    {
        // The estimate covers the coded literals; the description's real size is obtained by
        // writing it. Their sum is what is compared with the old table and with raw storage.
        const size_t newCSize = HUF_estimateCompressedSize(nextHuf->CTable, countWksp, maxSymbolValue);
        const size_t hSize = HUF_writeCTable_wksp(hufMetadata->hufDesBuffer, sizeof(hufMetadata->hufDesBuffer),
                                                  nextHuf->CTable, maxSymbolValue, huffLog, nodeWksp, nodeWkspSize);
        FORWARD_IF_ERROR(hSize);
        if (repeat != HUF_repeat_none) {
            const size_t oldCSize = HUF_estimateCompressedSize(prevHuf->CTable, countWksp, maxSymbolValue);
            // The old table is preferred when it costs no more than a new one with its
            // description, or when the description would take up nearly the whole source.
            if (oldCSize < srcSize && (oldCSize <= hSize + newCSize || hSize + 12 >= srcSize)) {
                std::memcpy(nextHuf, prevHuf, sizeof(*prevHuf));
                hufMetadata->hType = set_repeat;
                return 0;
            }
        }
        // No saving, so the literals go raw and the previous table remains current, as nextHuf is
        // restored.
        if (newCSize + hSize >= srcSize) {
            std::memcpy(nextHuf, prevHuf, sizeof(*prevHuf));
            hufMetadata->hType = set_basic;
            return 0;
        }
        hufMetadata->hType = set_compressed;
        // A new table covers this block's bytes and perhaps no others, so the next user has to
        // validate it first.
        nextHuf->repeatMode = HUF_repeat_check;
        return hSize;
    }
}

// Cross-entropy, previous-table or new-table cost of one code array, in bytes.
size_t estimateBlockSizeSymbolType(symbolEncodingType_e type, const BYTE* codeTable, size_t nbSeq, unsigned maxCode,
                                   const FSE_CTable* fseCTable, const U8* additionalBits, const S16* defaultNorm,
                                   U32 defaultNormLog, U32 defaultMax, void* workspace, size_t wkspSize)
{
    // The counts tell how many bits the chosen table spends on the codes; the extra bits that
    // accompany each code are then added one by one. Nothing is written, so this is far cheaper
    // than encoding.
    unsigned* const countWksp = static_cast<unsigned*>(workspace);
    const BYTE* ctp = codeTable;
    const BYTE* const ctEnd = ctp + nbSeq;
    size_t cSymbolTypeSizeEstimateInBits = 0;
    unsigned max = maxCode;
    zstd_hist::HIST_countFast_wksp(countWksp, &max, codeTable, nbSeq, workspace, wkspSize);
    if (type == set_basic) {
        cSymbolTypeSizeEstimateInBits = ZSTD_crossEntropyCost(defaultNorm, defaultNormLog, countWksp, max);
    } else if (type == set_rle) {
        // One repeated symbol takes no bits in the stream. Its extra bits are still counted below.
        cSymbolTypeSizeEstimateInBits = 0;
    } else {
        cSymbolTypeSizeEstimateInBits = ZSTD_fseBitCost(fseCTable, countWksp, max);
    }
    // The table cannot represent these codes. Ten bytes per sequence is a deliberately high figure
    // that makes the candidate lose the comparison.
    if (ERR_isError(cSymbolTypeSizeEstimateInBits)) return nbSeq * 10;
    (void)defaultMax;
    while (ctp < ctEnd) {
        if (additionalBits) cSymbolTypeSizeEstimateInBits += additionalBits[*ctp];
        else cSymbolTypeSizeEstimateInBits += *ctp; // offset codes are their own bit counts
        ctp++;
    }
    // Bits to whole bytes, rounded down.
    return cSymbolTypeSizeEstimateInBits >> 3;
}

size_t estimateBlockSizeSequences(const BYTE* ofCodeTable, const BYTE* llCodeTable, const BYTE* mlCodeTable,
                                  size_t nbSeq, const ZSTD_fseCTables_t* fseTables,
                                  const ZSTD_fseCTablesMetadata_t* fseMetadata, void* workspace, size_t wkspSize,
                                  bool writeEntropy)
{
    // One byte for the modes and one to three for the count, following the same thresholds as the
    // real writer.
    const size_t sequencesSectionHeaderSize = 1 + 1 + (nbSeq >= 128) + (nbSeq >= LONGNBSEQ);
    size_t cSeqSizeEstimate = 0;
    cSeqSizeEstimate += estimateBlockSizeSymbolType(fseMetadata->ofType, ofCodeTable, nbSeq, MaxOff,
                                                    fseTables->offcodeCTable, nullptr, OF_defaultNorm,
                                                    OF_DEFAULTNORMLOG, DefaultMaxOff, workspace, wkspSize);
    cSeqSizeEstimate += estimateBlockSizeSymbolType(fseMetadata->llType, llCodeTable, nbSeq, MaxLL,
                                                    fseTables->litlengthCTable, LL_bits, LL_defaultNorm,
                                                    LL_DEFAULTNORMLOG, MaxLL, workspace, wkspSize);
    cSeqSizeEstimate += estimateBlockSizeSymbolType(fseMetadata->mlType, mlCodeTable, nbSeq, MaxML,
                                                    fseTables->matchlengthCTable, ML_bits, ML_defaultNorm,
                                                    ML_DEFAULTNORMLOG, MaxML, workspace, wkspSize);
    // The size of the three descriptions is known exactly, because building the statistics wrote
    // them to a buffer.
    if (writeEntropy) cSeqSizeEstimate += fseMetadata->fseTablesSize;
    return cSeqSizeEstimate + sequencesSectionHeaderSize;
}

// Uses the type chosen by buildBlockEntropyStatsLiterals: raw literals cost their own size, a run
// costs one byte, and otherwise the histogram is taken again and priced with the Huffman table.
size_t estimateBlockSizeLiterals(const BYTE* literals, size_t litSize, const ZSTD_hufCTables_t* huf,
                                 const ZSTD_hufCTablesMetadata_t* hufMetadata, void* workspace, size_t wkspSize,
                                 bool writeEntropy)
{
    unsigned* const countWksp = static_cast<unsigned*>(workspace);
    unsigned maxSymbolValue = zstd_huf::HUF_SYMBOLVALUE_MAX;
    const size_t literalSectionHeaderSize = 3 + (litSize >= 1024) + (litSize >= 16384);
    // Fewer than 256 literals go into a single stream, which has no jump table.
    const U32 singleStream = litSize < 256;
    if (hufMetadata->hType == set_basic) return litSize;
    if (hufMetadata->hType == set_rle) return 1;
    const size_t largest = zstd_hist::HIST_count_wksp(countWksp, &maxSymbolValue, literals, litSize, workspace, wkspSize);
    if (ERR_isError(largest)) return litSize;
    size_t cLitSizeEstimate = zstd_huf::HUF_estimateCompressedSize(huf->CTable, countWksp, maxSymbolValue);
    if (writeEntropy) cLitSizeEstimate += hufMetadata->hufDesSize;
    if (!singleStream) cLitSizeEstimate += 6; // the jump table of four streams
    return cLitSizeEstimate + literalSectionHeaderSize;
}

size_t estimateBlockSizeFromMetadata(const BYTE* literals, size_t litSize, const BYTE* ofCodeTable,
                                     const BYTE* llCodeTable, const BYTE* mlCodeTable, size_t nbSeq,
                                     const ZSTD_entropyCTables_t* entropy,
                                     const ZSTD_entropyCTablesMetadata_t* entropyMetadata, void* workspace,
                                     size_t wkspSize, bool writeLitEntropy, bool writeSeqEntropy)
{
    // The two halves use the same workspace one after the other; neither leaves results there that
    // the other needs.
    const size_t literalsSize = estimateBlockSizeLiterals(literals, litSize, &entropy->huf,
                                                          &entropyMetadata->hufMetadata, workspace, wkspSize,
                                                          writeLitEntropy);
    const size_t seqSize = estimateBlockSizeSequences(ofCodeTable, llCodeTable, mlCodeTable, nbSeq, &entropy->fse,
                                                      &entropyMetadata->fseMetadata, workspace, wkspSize,
                                                      writeSeqEntropy);
    return seqSize + literalsSize + ZSTD_BLOCKHEADERSIZE;
}

// Prices a sequence store as if it were a block of its own. It overwrites nextCBlock's tables and
// the shared metadata, so the estimates are scratch work; the tables for the real output are built
// again when the partition is written.
size_t buildEntropyStatisticsAndEstimateSubBlockSize(SeqStore_t* seqStore, ZSTD_CCtx* zc)
{
    ZSTD_entropyCTablesMetadata_t* const entropyMetadata = &zc->blockSplitCtx->entropyMetadata;
    FORWARD_IF_ERROR(ZSTD_buildBlockEntropyStats(seqStore, &zc->blockState.prevCBlock->entropy,
                                                 &zc->blockState.nextCBlock->entropy, &zc->appliedParams,
                                                 entropyMetadata, zc->entropyWorkspace, ENTROPY_WORKSPACE_SIZE));
    return estimateBlockSizeFromMetadata(
        seqStore->litStart, size_t(seqStore->lit - seqStore->litStart), seqStore->ofCode, seqStore->llCode,
        seqStore->mlCode, size_t(seqStore->sequences - seqStore->sequencesStart), &zc->blockState.nextCBlock->entropy,
        entropyMetadata, zc->entropyWorkspace, ENTROPY_WORKSPACE_SIZE,
        entropyMetadata->hufMetadata.hType == set_compressed, true);
}

// ---- block splitter -------------------------------------------------------------------------------

size_t countSeqStoreLiteralsBytes(const SeqStore_t* seqStore)
{
    // Literal lengths are stored in 16 bits. At most one length per store may be longer, and it is
    // marked by position and type, so 0x10000 is added back there: a stored 100 with the mark
    // means 65636.
    size_t literalsBytes = 0;
    const size_t nbSeqs = size_t(seqStore->sequences - seqStore->sequencesStart);
    for (size_t i = 0; i < nbSeqs; ++i) {
        const SeqDef seq = seqStore->sequencesStart[i];
        literalsBytes += seq.litLength;
        if (i == seqStore->longLengthPos && seqStore->longLengthType == ZSTD_llt_literalLength)
            literalsBytes += 0x10000;
    }
    return literalsBytes;
}

size_t countSeqStoreMatchBytes(const SeqStore_t* seqStore)
{
    size_t matchBytes = 0;
    const size_t nbSeqs = size_t(seqStore->sequences - seqStore->sequencesStart);
    for (size_t i = 0; i < nbSeqs; ++i) {
        const SeqDef seq = seqStore->sequencesStart[i];
        // Stored match lengths have MINMATCH subtracted; it is added back for each sequence.
        matchBytes += seq.mlBase + MINMATCH;
        if (i == seqStore->longLengthPos && seqStore->longLengthType == ZSTD_llt_matchLength) matchBytes += 0x10000;
    }
    return matchBytes;
}

// The part of a sequence store holding sequences [startIdx, endIdx); the
// last part also keeps the block's trailing literals.
void deriveSeqStoreChunk(SeqStore_t* resultSeqStore, const SeqStore_t* originalSeqStore, size_t startIdx,
                         size_t endIdx)
{
    *resultSeqStore = *originalSeqStore;
    // The end pointer is set to startIdx for a moment, while the start still is the original one,
    // so the count covers exactly the sequences before this part. litStart then moves past their
    // literals.
    if (startIdx > 0) {
        resultSeqStore->sequences = originalSeqStore->sequencesStart + startIdx;
        resultSeqStore->litStart += countSeqStoreLiteralsBytes(resultSeqStore);
    }
    // The mark for an over-long length is rebased to the part, or dropped if it lies elsewhere.
    // With the mark at 700 and a part starting at 500, it becomes 200.
    if (originalSeqStore->longLengthType != ZSTD_llt_none) {
        if (originalSeqStore->longLengthPos < startIdx || originalSeqStore->longLengthPos > endIdx) {
            resultSeqStore->longLengthType = ZSTD_llt_none;
        } else {
            resultSeqStore->longLengthPos -= U32(startIdx);
        }
    }
    // Comes after litStart was computed, because that step needed the original start of the
    // sequences.
    resultSeqStore->sequencesStart = originalSeqStore->sequencesStart + startIdx;
    resultSeqStore->sequences = originalSeqStore->sequencesStart + endIdx;
    if (endIdx == size_t(originalSeqStore->sequences - originalSeqStore->sequencesStart)) {
        resultSeqStore->lit = originalSeqStore->lit; // the trailing literals go with the last part
    } else {
        // Counts this part's own literals, which requires the new sequence bounds and the rebased
        // mark set above.
        const size_t literalsBytes = countSeqStoreLiteralsBytes(resultSeqStore);
        resultSeqStore->lit = resultSeqStore->litStart + literalsBytes;
    }
    // The code arrays run parallel to the sequences and must be shifted by the same amount.
    resultSeqStore->llCode += startIdx;
    resultSeqStore->mlCode += startIdx;
    resultSeqStore->ofCode += startIdx;
}

// The distance a repeat code stands for under a history.
U32 resolveRepcodeToRawOffset(const U32 rep[ZSTD_REP_NUM], U32 offBase, U32 ll0)
{
    // Codes 1 to 3 map to slots 0 to 2, shifted by one when no literals precede. With 100, 200,
    // 300, code 1 means 100 after literals and 200 without; code 3 without literals reaches past
    // the last slot and means 100 - 1 = 99.
    const U32 adjustedRepCode = OFFBASE_TO_REPCODE(offBase) - 1 + ll0;
    if (adjustedRepCode == ZSTD_REP_NUM) return rep[0] - 1;
    return rep[adjustedRepCode];
}

} // namespace

// A repeat code that means another distance to the decoder than to the match
// finder is written as that distance.
void ZSTD_seqStore_resolveOffCodes(Repcodes_t* dRepcodes, Repcodes_t* cRepcodes, const SeqStore_t* seqStore,
                                   U32 nbSeq)
{
    // Set to nbSeq, which no index reaches, when there is no over-long literal length.
    const U32 longLitLenIdx = seqStore->longLengthType == ZSTD_llt_literalLength ? seqStore->longLengthPos : nbSeq;
    for (U32 idx = 0; idx < nbSeq; ++idx) {
        SeqDef* const seq = seqStore->sequencesStart + idx;
        // A literal length of 65536 is stored as 0 with the mark, so a stored 0 alone does not
        // prove that there are no literals.
        const U32 ll0 = (seq->litLength == 0) && (idx != longLitLenIdx);
        const U32 offBase = seq->offBase;
        if (OFFBASE_IS_REPCODE(offBase)) {
            const U32 dRawOffset = resolveRepcodeToRawOffset(dRepcodes->rep, offBase, ll0);
            const U32 cRawOffset = resolveRepcodeToRawOffset(cRepcodes->rep, offBase, ll0);
            // The finder's distance is the one whose bytes were compared, so it is the right one
            // to write. The sequence is changed in place, in memory shared with the full store.
            if (dRawOffset != cRawOffset) seq->offBase = OFFSET_TO_OFFBASE(cRawOffset);
        }
        // The two histories advance differently: the decoder's with the code as it is now written,
        // the finder's with the code it originally chose.
        ZSTD_updateRep(dRepcodes->rep, seq->offBase, ll0);
        ZSTD_updateRep(cRepcodes->rep, offBase, ll0);
    }
}

namespace {

size_t noCompressBlock(void* dst, size_t dstCapacity, const void* src, size_t srcSize, U32 lastBlock);

// Appends a block's sequences to the collector, each with its distance
// resolved against the running history, then the block's last literals.
size_t copyBlockSequences(SeqCollector* seqCollector, const SeqStore_t* seqStore, const U32 prevRepcodes[ZSTD_REP_NUM])
{
    const SeqDef* const inSeqs = seqStore->sequencesStart;
    const size_t nbInSequences = size_t(seqStore->sequences - inSeqs);
    const size_t nbInLiterals = size_t(seqStore->lit - seqStore->litStart);
    ZSTD_Sequence* const outSeqs = seqCollector->seqStart + seqCollector->seqIndex;
    // One extra entry for the block's last literals, present even when there are none, so blocks
    // remain separated in the output.
    const size_t nbOutSequences = nbInSequences + 1;
    size_t nbOutLiterals = 0;
    U32 rep[ZSTD_REP_NUM];
    std::memcpy(rep, prevRepcodes, sizeof(rep));
    // Tested before anything is written; the collector is left unchanged when it is too full.
    RETURN_ERROR_IF(nbOutSequences > seqCollector->maxSequences - seqCollector->seqIndex, dstSizeTooSmall);
    for (size_t i = 0; i < nbInSequences; ++i) {
        const ZSTD_SequenceLength len = ZSTD_getSequenceLength(seqStore, inSeqs + i);
        const U32 offBase = inSeqs[i].offBase;
        U32 rawOffset;
        outSeqs[i].litLength = len.litLength;
        outSeqs[i].matchLength = len.matchLength;
        outSeqs[i].rep = 0;
        if (OFFBASE_IS_REPCODE(offBase)) {
            const U32 repcode = OFFBASE_TO_REPCODE(offBase);
            outSeqs[i].rep = repcode;
            // With literals, code n is slot n - 1. Without them the codes shift: 1 and 2 mean
            // slots 1 and 2, and 3 means the newest offset minus one.
            if (len.litLength != 0) rawOffset = rep[repcode - 1];
            else rawOffset = repcode == 3 ? rep[0] - 1 : rep[repcode];
        } else {
            rawOffset = OFFBASE_TO_OFFSET(offBase);
        }
        outSeqs[i].offset = rawOffset;
        // Updated with the code rather than the distance, as a decoder would, so later repeat
        // codes in this block resolve correctly.
        ZSTD_updateRep(rep, offBase, len.litLength == 0);
        nbOutLiterals += len.litLength;
    }
    // Offset and match length 0 make this entry a delimiter. Its literals are what the sequences
    // did not use: 500 in the store less 420 used leaves 80.
    outSeqs[nbInSequences] = ZSTD_Sequence{0, U32(nbInLiterals - nbOutLiterals), 0, 0};
    seqCollector->seqIndex += nbOutSequences;
    return 0;
}

// Writes the sequences of one partition (or a whole block) as one block.
size_t compressSeqStoreSingleBlock(ZSTD_CCtx* zc, const SeqStore_t* seqStore, Repcodes_t* dRep, Repcodes_t* cRep,
                                   void* dst, size_t dstCapacity, const void* src, size_t srcSize, U32 lastBlock,
                                   U32 isPartition)
{
    const U32 rleMaxLength = 25;
    BYTE* op = static_cast<BYTE*>(dst);
    const BYTE* ip = static_cast<const BYTE*>(src);
    size_t cSize;
    size_t cSeqsSize;
    // Saved because resolving the codes advances dRep, and a raw or RLE block must put it back:
    // the decoder does not update its history for those.
    const Repcodes_t dRepOriginal = *dRep;
    if (isPartition)
        ZSTD_seqStore_resolveOffCodes(dRep, cRep, seqStore, U32(seqStore->sequences - seqStore->sequencesStart));

    RETURN_ERROR_IF(dstCapacity < ZSTD_BLOCKHEADERSIZE, dstSizeTooSmall);
    // The body goes behind the space kept for the block header, whose size field is known only
    // afterwards.
    cSeqsSize = entropyCompressSeqStore(seqStore, &zc->blockState.prevCBlock->entropy,
                                        &zc->blockState.nextCBlock->entropy, &zc->appliedParams,
                                        op + ZSTD_BLOCKHEADERSIZE, dstCapacity - ZSTD_BLOCKHEADERSIZE, srcSize,
                                        zc->entropyWorkspace, ENTROPY_WORKSPACE_SIZE);
    FORWARD_IF_ERROR(cSeqsSize);

    // Tried for very small bodies only, so the byte scan is rarely paid. The first block of a
    // frame is exempt.
    if (!zc->isFirstBlock && cSeqsSize < rleMaxLength && ZSTD_isRLE(ip, srcSize)) cSeqsSize = 1;

    if (zc->seqCollector.collectSequences) {
        // Uses the history from before the codes were resolved, since the collector resolves the
        // sequences itself. No block is written in this mode.
        FORWARD_IF_ERROR(copyBlockSequences(&zc->seqCollector, seqStore, dRepOriginal.rep));
        confirmRepcodesAndEntropyTables(&zc->blockState);
        return 0;
    }

    if (cSeqsSize == 0) {
        cSize = noCompressBlock(op, dstCapacity, ip, srcSize, lastBlock);
        FORWARD_IF_ERROR(cSize);
        *dRep = dRepOriginal; // the decoder sees a raw block: its history stays
    } else if (cSeqsSize == 1) {
        RETURN_ERROR_IF(dstCapacity < 4, dstSizeTooSmall);
        // For an RLE block the header's size is the number of bytes to produce, while the body is
        // the single byte.
        writeLE24(op, lastBlock + (U32(bt_rle) << 1) + U32(srcSize << 3));
        op[3] = ip[0];
        cSize = 4;
        *dRep = dRepOriginal;
    } else {
        // Makes the tables and offsets just used the "previous" state, as the decoder will have
        // them after this block. Raw and RLE blocks skip it, since they carry no tables.
        confirmRepcodesAndEntropyTables(&zc->blockState);
        writeLE24(op, lastBlock + (U32(bt_compressed) << 1) + U32(cSeqsSize << 3));
        cSize = ZSTD_BLOCKHEADERSIZE + cSeqsSize;
    }
    // A table valid for every offset so far may lack codes for the larger distances of later
    // blocks, so it has to be checked from now on.
    if (zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode == FSE_repeat_valid)
        zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode = FSE_repeat_check;
    return cSize;
}

// Ranges with fewer sequences are not split, as the cost of another header and new tables would
// hardly be recovered.
inline constexpr size_t MIN_SEQUENCES_BLOCK_SPLITTING = 300;
// Upper limit for the recorded cuts; it bounds the recursion and the use of the partitions array.
inline constexpr size_t ZSTD_MAX_NB_BLOCK_SPLITS = 196;

// Shared by all levels of the recursion: the array receives the cuts and idx counts them.
struct SeqStoreSplits {
    U32* splitLocations;
    size_t idx;
};

// Splits a range in the middle when both halves together are estimated smaller than the whole,
// then tries each half again. With 1000 sequences the cut is at 500 and the next ones could be at
// 250 and 750; pieces of 250 are below the minimum and stay whole.
void deriveBlockSplitsHelper(SeqStoreSplits* splits, size_t startIdx, size_t endIdx, ZSTD_CCtx* zc,
                             const SeqStore_t* origSeqStore)
{
    SeqStore_t* const fullSeqStoreChunk = &zc->blockSplitCtx->fullSeqStoreChunk;
    SeqStore_t* const firstHalfSeqStore = &zc->blockSplitCtx->firstHalfSeqStore;
    SeqStore_t* const secondHalfSeqStore = &zc->blockSplitCtx->secondHalfSeqStore;
    const size_t midIdx = (startIdx + endIdx) / 2;
    if (endIdx - startIdx < MIN_SEQUENCES_BLOCK_SPLITTING || splits->idx >= ZSTD_MAX_NB_BLOCK_SPLITS) return;
    // The three chunks live in the context and are overwritten by the recursive calls, so they may
    // not be used after the recursion starts.
    deriveSeqStoreChunk(fullSeqStoreChunk, origSeqStore, startIdx, endIdx);
    deriveSeqStoreChunk(firstHalfSeqStore, origSeqStore, startIdx, midIdx);
    deriveSeqStoreChunk(secondHalfSeqStore, origSeqStore, midIdx, endIdx);
    const size_t estimatedOriginalSize = buildEntropyStatisticsAndEstimateSubBlockSize(fullSeqStoreChunk, zc);
    const size_t estimatedFirstHalfSize = buildEntropyStatisticsAndEstimateSubBlockSize(firstHalfSeqStore, zc);
    const size_t estimatedSecondHalfSize = buildEntropyStatisticsAndEstimateSubBlockSize(secondHalfSeqStore, zc);
    // Splitting is optional, so a failed estimate simply leaves the range in one piece.
    if (ERR_isError(estimatedOriginalSize) || ERR_isError(estimatedFirstHalfSize) ||
        ERR_isError(estimatedSecondHalfSize))
        return;
    if (estimatedFirstHalfSize + estimatedSecondHalfSize < estimatedOriginalSize) {
        // First half, then this cut, then the second half: the positions come out in ascending
        // order, which the loop that writes the partitions needs.
        deriveBlockSplitsHelper(splits, startIdx, midIdx, zc, origSeqStore);
        splits->splitLocations[splits->idx] = U32(midIdx);
        splits->idx++;
        deriveBlockSplitsHelper(splits, midIdx, endIdx, zc, origSeqStore);
    }
}

size_t deriveBlockSplits(ZSTD_CCtx* zc, U32 partitions[], U32 nbSeq)
{
    SeqStoreSplits splits = {partitions, 0};
    // Returns 0 splits without touching partitions, so a caller may read the array only when the
    // result is not 0.
    if (nbSeq <= 4) return 0; // too few sequences to split
    deriveBlockSplitsHelper(&splits, 0, nbSeq, zc, &zc->seqStore);
    // The end of the block closes the list without being counted: three cuts give four partitions
    // and partitions[3] = nbSeq.
    splits.splitLocations[splits.idx] = nbSeq;
    return splits.idx;
}

// Writes the block as one or several format blocks. The return value is their total size, and the
// last-block flag goes only to the final partition.
size_t compressBlockSplitBlockInternal(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, const void* src,
                                       size_t blockSize, U32 lastBlock, U32 nbSeq)
{
    size_t cSize = 0;
    const BYTE* ip = static_cast<const BYTE*>(src);
    BYTE* op = static_cast<BYTE*>(dst);
    U32* const partitions = zc->blockSplitCtx->partitions;
    SeqStore_t* const nextSeqStore = &zc->blockSplitCtx->nextSeqStore;
    SeqStore_t* const currSeqStore = &zc->blockSplitCtx->currSeqStore;
    const size_t numSplits = deriveBlockSplits(zc, partitions, nbSeq);

    // Two histories: what the decoder will hold, and what the finder assumed.
    Repcodes_t dRep, cRep;
    std::memcpy(dRep.rep, zc->blockState.prevCBlock->rep, sizeof(dRep.rep));
    std::memcpy(cRep.rep, zc->blockState.prevCBlock->rep, sizeof(cRep.rep));
    std::memset(nextSeqStore, 0, sizeof(SeqStore_t));

    // Unsplit blocks keep the finder's repeat codes, since both histories agree; the state is then
    // confirmed in the ordinary way.
    if (numSplits == 0) {
        const size_t cSizeSingleBlock = compressSeqStoreSingleBlock(zc, &zc->seqStore, &dRep, &cRep, op, dstCapacity,
                                                                    ip, blockSize, lastBlock, 0);
        FORWARD_IF_ERROR(cSizeSingleBlock);
        return cSizeSingleBlock;
    }

    deriveSeqStoreChunk(currSeqStore, &zc->seqStore, 0, partitions[0]);
    for (size_t i = 0; i <= numSplits; ++i) {
        const U32 lastPartition = (i == numSplits);
        U32 lastBlockEntireSrc = 0;
        // Source bytes covered by this partition's sequences, used to advance through the input
        // and as the size of the piece.
        size_t srcBytes = countSeqStoreLiteralsBytes(currSeqStore) + countSeqStoreMatchBytes(currSeqStore);
        if (lastPartition) {
            // The last partition also covers the block's trailing literals.
            srcBytes += blockSize - (size_t(ip - static_cast<const BYTE*>(src)) + srcBytes);
            lastBlockEntireSrc = lastBlock;
        } else {
            // Partition i + 1 spans the cuts i and i + 1; on the last pass there is nothing to
            // derive.
            deriveSeqStoreChunk(nextSeqStore, &zc->seqStore, partitions[i], partitions[i + 1]);
        }
        // Passes 1 so that repeat codes are checked against the decoder's history. An earlier
        // partition stored raw may have left the decoder with older offsets than the finder
        // assumed.
        const size_t cSizeChunk = compressSeqStoreSingleBlock(zc, currSeqStore, &dRep, &cRep, op, dstCapacity, ip,
                                                              srcBytes, lastBlockEntireSrc, 1);
        FORWARD_IF_ERROR(cSizeChunk);
        ip += srcBytes;
        op += cSizeChunk;
        dstCapacity -= cSizeChunk;
        cSize += cSizeChunk;
        *currSeqStore = *nextSeqStore;
    }
    // The next block starts from what the decoder holds.
    std::memcpy(zc->blockState.prevCBlock->rep, dRep.rep, sizeof(Repcodes_t));
    return cSize;
}

size_t compressBlockSplitBlock(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                               U32 lastBlock)
{
    const size_t bss = buildSeqStore(zc, src, srcSize);
    FORWARD_IF_ERROR(bss);
    if (bss == ZSTDbss_noCompress) {
        // Done on this path too, since the table carries over to the next block even though this
        // one is raw.
        if (zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode == FSE_repeat_valid)
            zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode = FSE_repeat_check;
        return noCompressBlock(dst, dstCapacity, src, srcSize, lastBlock);
    }
    const U32 nbSeq = U32(zc->seqStore.sequences - zc->seqStore.sequencesStart);
    return compressBlockSplitBlockInternal(zc, dst, dstCapacity, src, srcSize, lastBlock, nbSeq);
}

void confirmRepcodesAndEntropyTables(ZSTD_blockState_t* bs)
{
    // Swaps two pointers instead of copying the large tables. The old state becomes the scratch
    // space for the next block, so pointers taken into prevCBlock before the call refer to
    // outdated data afterwards.
    ZSTD_compressedBlockState_t* const tmp = bs->prevCBlock;
    bs->prevCBlock = bs->nextCBlock;
    bs->nextCBlock = tmp;
}

// Returns 0 (store raw), 1 (one RLE byte written) or the compressed body size.
size_t compressBlockInternal(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                             bool frame)
{
    // Bodies of this size or more are taken as proof enough that the block is not a single
    // repeated byte.
    const size_t rleMaxLength = 25;
    size_t cSize;
    const BYTE* const ip = static_cast<const BYTE*>(src);
    BYTE* const op = static_cast<BYTE*>(dst);

    const size_t bss = buildSeqStore(zc, src, srcSize);
    FORWARD_IF_ERROR(bss);
    if (zc->seqCollector.collectSequences) {
        // A block too small to search is all literals.
        if (bss == ZSTDbss_noCompress) {
            // The store still holds the previous block's sequences here, since buildSeqStore
            // returned before resetting it.
            ZSTD_resetSeqStore(&zc->seqStore);
            ZSTD_storeLastLiterals(&zc->seqStore, ip, srcSize);
            return copyBlockSequences(&zc->seqCollector, &zc->seqStore, zc->blockState.prevCBlock->rep);
        }
        FORWARD_IF_ERROR(copyBlockSequences(&zc->seqCollector, &zc->seqStore, zc->blockState.prevCBlock->rep));
        // Advances the history so that the next block's repeat codes resolve, although no block
        // body was produced.
        confirmRepcodesAndEntropyTables(&zc->blockState);
        return 0;
    }
    if (bss == ZSTDbss_noCompress) {
        cSize = 0;
    } else {
        cSize = entropyCompressSeqStore(&zc->seqStore, &zc->blockState.prevCBlock->entropy,
                                        &zc->blockState.nextCBlock->entropy, &zc->appliedParams, dst, dstCapacity,
                                        srcSize, zc->entropyWorkspace, ENTROPY_WORKSPACE_SIZE);
        // A frame's first block is never RLE (some old decoders reject it).
        if (frame && !zc->isFirstBlock && cSize < rleMaxLength && ZSTD_isRLE(ip, srcSize)) {
            // The one byte overwrites the compressed body already written at this place.
            cSize = 1;
            op[0] = ip[0];
        }
    }
    // Sizes 0 and 1 mean raw and RLE: the decoder sees no new tables or offsets then, so the
    // previous state must remain.
    if (!ERR_isError(cSize) && cSize > 1) confirmRepcodesAndEntropyTables(&zc->blockState);
    // The offset table can only be trusted for the symbols it was built for.
    if (zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode == FSE_repeat_valid)
        zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode = FSE_repeat_check;
    return cSize;
}

size_t noCompressBlock(void* dst, size_t dstCapacity, const void* src, size_t srcSize, U32 lastBlock)
{
    // Bit 0 marks the last block, bits 1 and 2 hold the type and the rest the size. A last raw
    // block of 100 bytes gives 1 + 0 + 800 = 801.
    const U32 cBlockHeader24 = lastBlock + (U32(bt_raw) << 1) + U32(srcSize << 3);
    RETURN_ERROR_IF(srcSize + ZSTD_BLOCKHEADERSIZE > dstCapacity, dstSizeTooSmall);
    writeLE24(dst, cBlockHeader24);
    if (srcSize) std::memcpy(static_cast<BYTE*>(dst) + ZSTD_BLOCKHEADERSIZE, src, srcSize);
    return ZSTD_BLOCKHEADERSIZE + srcSize;
}

// The default block path: a block header and a compressed, RLE or raw body.
size_t compressBlockDefault(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t blockSize,
                            U32 lastBlock)
{
    BYTE* const op = static_cast<BYTE*>(dst);
    // The subtraction cannot wrap, because compressFrameChunk has checked the room for a header
    // and a minimal body before.
    size_t cSize = compressBlockInternal(cctx, op + ZSTD_BLOCKHEADERSIZE, dstCapacity - ZSTD_BLOCKHEADERSIZE, src,
                                         blockSize, true);
    FORWARD_IF_ERROR(cSize);
    if (cSize == 0) {
        // Restarts at op, overwriting whatever the attempt left behind the header space.
        cSize = noCompressBlock(op, dstCapacity, src, blockSize, lastBlock);
        FORWARD_IF_ERROR(cSize);
        return cSize;
    }
    // The size field is the number of bytes to regenerate for RLE but the body size for a
    // compressed block.
    const U32 cBlockHeader = cSize == 1 ? lastBlock + (U32(bt_rle) << 1) + U32(blockSize << 3)
                                        : lastBlock + (U32(bt_compressed) << 1) + U32(cSize << 3);
    writeLE24(op, cBlockHeader);
    return cSize + ZSTD_BLOCKHEADERSIZE;
}

// The target-size path: sub-blocks of about the target compressed size.
size_t compressBlockTargetCBlockSize(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                     U32 lastBlock)
{
    const size_t bss = buildSeqStore(zc, src, srcSize);
    FORWARD_IF_ERROR(bss);
    size_t cSize = 0;
    if (bss == ZSTDbss_compress) {
        const BYTE* const ip = static_cast<const BYTE*>(src);
        const size_t nbSeq = size_t(zc->seqStore.sequences - zc->seqStore.sequencesStart);
        const size_t nbLits = size_t(zc->seqStore.lit - zc->seqStore.litStart);
        // A run of one byte leaves few sequences and literals, so this cheap test spares most
        // blocks the scan.
        const bool maybeRLE = nbSeq < 4 && nbLits < 10;
        if (!zc->isFirstBlock && maybeRLE && ZSTD_isRLE(ip, srcSize)) {
            RETURN_ERROR_IF(dstCapacity < 4, dstSizeTooSmall);
            writeLE24(dst, lastBlock + (U32(bt_rle) << 1) + U32(srcSize << 3));
            static_cast<BYTE*>(dst)[3] = ip[0];
            cSize = 4;
        } else {
            const size_t cSuper = ZSTD_compressSuperBlock(zc, dst, dstCapacity, src, srcSize, lastBlock);
            // Running out of room is not final: the raw block below may still fit. Other errors
            // end the call.
            if (cSuper != ZSTD_ERROR(dstSizeTooSmall)) {
                FORWARD_IF_ERROR(cSuper);
                // The usual minimum gain applies to the sum of the sub-blocks, with one block
                // header allowed for.
                const size_t maxCSize = srcSize - ZSTD_minGain(srcSize, zc->appliedParams.cParams.strategy);
                if (cSuper != 0 && cSuper < maxCSize + ZSTD_BLOCKHEADERSIZE) {
                    confirmRepcodesAndEntropyTables(&zc->blockState);
                    cSize = cSuper;
                }
            }
        }
    }
    // Reached by blocks too small to search, by results that saved too little and by those that
    // did not fit.
    if (cSize == 0) {
        cSize = noCompressBlock(dst, dstCapacity, src, srcSize, lastBlock);
        FORWARD_IF_ERROR(cSize);
    }
    if (zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode == FSE_repeat_valid)
        zc->blockState.prevCBlock->entropy.fse.offcode_repeatMode = FSE_repeat_check;
    return cSize;
}

// Cuts the input into blocks and writes each along one of the three paths. The window has to be
// brought up to date before each block, because block compression trusts its limits. The frame
// header and the epilogue are not written here.
size_t compressFrameChunk(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                          U32 lastFrameChunk)
{
    size_t blockSizeMax = cctx->blockSize;
    size_t remaining = srcSize;
    const BYTE* ip = static_cast<const BYTE*>(src);
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* op = ostart;
    const U32 maxDist = 1u << cctx->appliedParams.cParams.windowLog;

    // Taken over the whole chunk at once and over the original bytes, since the checksum verifies
    // the decoded content.
    if (cctx->appliedParams.fParams.checksumFlag && srcSize) XXH64_update(&cctx->xxhState, src, srcSize);

    while (remaining) {
        ZSTD_matchState_t* const ms = &cctx->blockState.matchState;
        const size_t blockSize = std::min(remaining, blockSizeMax);
        // Both must hold: the caller has declared this chunk the last, and this block uses up what
        // remains of it.
        const U32 lastBlock = lastFrameChunk & (blockSize == remaining);
        RETURN_ERROR_IF(dstCapacity < ZSTD_BLOCKHEADERSIZE + MIN_CBLOCK_SIZE + 1, dstSizeTooSmall);

        // The order matters. Correcting an overflow changes the indices, so it comes first; then
        // the dictionary is tested against the block's end; then the window is trimmed for the
        // block's start, taking the dictionary's state into account.
        overflowCorrectIfNeeded(ms, &cctx->workspace, &cctx->appliedParams, ip, ip + blockSize);
        checkDictValidity(&ms->window, ip + blockSize, maxDist, &ms->loadedDictEnd, &ms->dictMatchState);
        windowEnforceMaxDist(&ms->window, ip, maxDist, &ms->loadedDictEnd, &ms->dictMatchState);
        // Positions below the low limit are no longer in the window, so inserting them into the
        // tables would be useless.
        if (ms->nextToUpdate < ms->window.lowLimit) ms->nextToUpdate = ms->window.lowLimit;

        size_t cSize;
        // A target size takes precedence over the block splitter, and the default path serves the
        // rest.
        if (cctx->appliedParams.targetCBlockSize != 0) {
            cSize = compressBlockTargetCBlockSize(cctx, op, dstCapacity, ip, blockSize, lastBlock);
        } else if (cctx->appliedParams.useBlockSplitter == ZSTD_ps_enable) {
            cSize = compressBlockSplitBlock(cctx, op, dstCapacity, ip, blockSize, lastBlock);
        } else {
            cSize = compressBlockDefault(cctx, op, dstCapacity, ip, blockSize, lastBlock);
        }
        FORWARD_IF_ERROR(cSize);

        ip += blockSize;
        remaining -= blockSize;
        op += cSize;
        dstCapacity -= cSize;
        // Cleared after a block has been written; from then on RLE blocks are allowed.
        cctx->isFirstBlock = 0;
    }
    // Records that the last-block flag has been written. With an empty last chunk the stage stays
    // as it is, and writeEpilogue adds an empty last block.
    if (lastFrameChunk && op > ostart) cctx->stage = ZSTDcs_ending;
    return size_t(op - ostart);
}

// Common core of the "continue" and "end" calls: writes the header once, registers the input with
// the window, compresses it and keeps the totals. The return value includes the header.
size_t compressContinueInternal(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                U32 lastFrameChunk)
{
    ZSTD_matchState_t* const ms = &cctx->blockState.matchState;
    size_t fhSize = 0;
    // A context without a frame begun, or whose frame has been finished, has no valid parameters
    // to work with.
    RETURN_ERROR_IF(cctx->stage == ZSTDcs_created, stageWrong);

    if (cctx->stage == ZSTDcs_init) {
        fhSize = ZSTD_writeFrameHeader(dst, dstCapacity, &cctx->appliedParams, cctx->pledgedSrcSizePlusOne - 1,
                                       cctx->dictID);
        FORWARD_IF_ERROR(fhSize);
        dstCapacity -= fhSize;
        dst = static_cast<char*>(dst) + fhSize;
        cctx->stage = ZSTDcs_ongoing;
    }
    if (!srcSize) return fhSize; // no empty block is made

    // Returns 0 when the new input does not directly follow the previous one. The old data is then
    // an external segment, and insertion starts at the beginning of the new one.
    if (!ZSTD_window_update(&ms->window, src, srcSize, ms->forceNonContiguous)) {
        ms->forceNonContiguous = 0;
        ms->nextToUpdate = ms->window.dictLimit;
    }
    // The long-distance matcher keeps its own window over the same input, so each chunk must be
    // registered there as well.
    if (cctx->appliedParams.ldmParams.enableLdm == ZSTD_ps_enable && cctx->ldmState != nullptr)
        ZSTD_window_update(&cctx->ldmState->window, src, srcSize, 0);

    const size_t cSize = compressFrameChunk(cctx, dst, dstCapacity, src, srcSize, lastFrameChunk);
    FORWARD_IF_ERROR(cSize);
    cctx->consumedSrcSize += srcSize;
    cctx->producedCSize += cSize + fhSize;
    if (cctx->pledgedSrcSizePlusOne != 0) {
        // Catches too much input as soon as it appears. Too little can be noticed only at the end,
        // in ZSTD_compressEnd_public.
        RETURN_ERROR_IF(cctx->consumedSrcSize + 1 > cctx->pledgedSrcSizePlusOne, srcSizeWrong);
    }
    return cSize + fhSize;
}

// Closes a frame: the header if none was written, a last block if none was marked, and the
// checksum if requested. Afterwards the stage refuses further input until a new frame is begun.
size_t writeEpilogue(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* op = ostart;
    RETURN_ERROR_IF(cctx->stage == ZSTDcs_created, stageWrong);

    if (cctx->stage == ZSTDcs_init) {
        const size_t fhSize = ZSTD_writeFrameHeader(dst, dstCapacity, &cctx->appliedParams, 0, 0);
        FORWARD_IF_ERROR(fhSize);
        dstCapacity -= fhSize;
        op += fhSize;
        cctx->stage = ZSTDcs_ongoing;
    }
    if (cctx->stage != ZSTDcs_ending) {
        // The last chunk produced no block: close with an empty raw one.
        const U32 cBlockHeader24 = 1 /* last block */ + (U32(bt_raw) << 1) + 0;
        RETURN_ERROR_IF(dstCapacity < 4, dstSizeTooSmall);
        writeLE24(op, cBlockHeader24);
        op += ZSTD_BLOCKHEADERSIZE;
        dstCapacity -= ZSTD_BLOCKHEADERSIZE;
    }
    if (cctx->appliedParams.fParams.checksumFlag) {
        // The format stores only the low 32 bits of the 64-bit hash.
        const U32 checksum = U32(XXH64_digest(&cctx->xxhState));
        RETURN_ERROR_IF(dstCapacity < 4, dstSizeTooSmall);
        writeLE32(op, checksum);
        op += 4;
    }
    cctx->stage = ZSTDcs_created;
    return size_t(op - ostart);
}

// ---- streaming -------------------------------------------------------------------------------

ZSTD_CDict* createCDictInternal(const void* dict, size_t dictSize, int level, int dedicatedDictSearch,
                                size_t* error = nullptr);
void freeCDict(ZSTD_CDict* cdict);

bool shouldAttachDict(const ZSTD_CDict* cdict, const ZSTD_CCtx_params* params, U64 pledgedSrcSize);

// Worker threads: the multithreaded compressor takes the frame. The call
// returns once some input was taken or output given (continue), or once the
// flush is complete or the output full (flush, end).
size_t compressStreamWorkers(ZSTD_CCtx* cctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input, ZSTD_EndDirective endOp)
{
    if (cctx->cParamsChanged) {
        // A change of level or search parameters made during the frame is handed to the running
        // compressor, and the flag is cleared so that it is passed on once.
        ZSTDMT_updateCParams_whileCompressing(cctx->mtctx, &cctx->requestedParams);
        cctx->cParamsChanged = 0;
    }
    if (cctx->stableIn_notConsumed) {
        // Input held back before the frame started goes first.
        input->pos -= cctx->stableIn_notConsumed;
        cctx->stableIn_notConsumed = 0;
    }
    if (cctx->pledgedSrcSizePlusOne != 0) {
        // A frame stating its size holds exactly that many bytes.
        const U64 pledged = cctx->pledgedSrcSizePlusOne - 1;
        // Tested before any input is taken. With 1000 pledged, 600 consumed and 500 offered the
        // frame would exceed its size; with 300 offered at the end it would fall short.
        const U64 total = cctx->consumedSrcSize + (input->size - input->pos);
        if (total > pledged || (endOp == ZSTD_e_end && total != pledged)) {
            ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
            return ZSTD_ERROR(srcSizeWrong);
        }
    }
    size_t flushMin;
    for (;;) {
        // The positions before the call are kept to add to the totals what this round took and
        // gave, and to tell whether it made progress.
        const size_t ipos = input->pos;
        const size_t opos = output->pos;
        flushMin = ZSTDMT_compressStream_generic(cctx->mtctx, output, input, endOp);
        cctx->consumedSrcSize += input->pos - ipos;
        cctx->producedCSize += output->pos - opos;
        // Both an error and a finished frame return the context to its initial stage, so the next
        // call begins a new frame.
        if (ERR_isError(flushMin) || (endOp == ZSTD_e_end && flushMin == 0))
            ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
        if (ERR_isError(flushMin)) {
            ZSTDMT_waitForJobsReadingInput(cctx->mtctx);
            return flushMin;
        }
        // For "continue" any progress is enough, and so is having nothing left to read or no room
        // to write; otherwise the loop tries again. Flush and end keep going until nothing is
        // pending or the output is full.
        if (endOp == ZSTD_e_continue) {
            if (input->pos != ipos || output->pos != opos || input->pos == input->size || output->pos == output->size)
                break;
        } else {
            if (flushMin == 0 || output->pos == output->size) break;
        }
    }
    // A frame left unfinished may be abandoned, and its input with it: no
    // job reads input in place once the call has returned.
    if (flushMin != 0) ZSTDMT_waitForJobsReadingInput(cctx->mtctx);
    return flushMin;
}

// Turns the requested parameters into those of one frame and starts it, with workers or in this
// context. It runs at the first call of each frame that does not merely hold input back. The
// choices that depend on source size and dictionary are made here.
size_t initCompressStream2(ZSTD_CCtx* cctx, ZSTD_EndDirective endOp, size_t inSize)
{
    // A copy, so the resolved values do not overwrite what the user asked for and later frames
    // resolve them anew.
    ZSTD_CCtx_params params = cctx->requestedParams;
    // When the first call already ends the frame, the given input is the whole source. The exact
    // size replaces any size pledged before.
    if (endOp == ZSTD_e_end) cctx->pledgedSrcSizePlusOne = inSize + 1;
    // A loaded dictionary is prepared on first use, with the level of the moment.
    if (cctx->localDict != nullptr && (cctx->localDict->compressionLevel != params.compressionLevel ||
                                       cctx->localDict->matchState.dedicatedDictSearch !=
                                           params.enableDedicatedDictSearch)) {
        // A dictionary built for another level or layout has unsuitable tables. It is rebuilt
        // below from the retained copy of its bytes.
        freeCDict(cctx->localDict);
        cctx->localDict = nullptr;
    }
    if (cctx->dictBuffer != nullptr && cctx->localDict == nullptr) {
        // Why the dictionary could not be prepared (damaged tables or no memory) is what the caller sees.
        size_t error = 0;
        cctx->localDict = createCDictInternal(cctx->dictBuffer, cctx->dictBufferSize, params.compressionLevel,
                                              params.enableDedicatedDictSearch, &error);
        if (cctx->localDict == nullptr) return error;
        cctx->cdict = cctx->localDict;
    }
    const ZSTD_CDict* const cdict = cctx->cdict;
    // The mode influences the parameters: an attached dictionary stays in its own tables, so the
    // context's tables need not be sized for it.
    const bool attach = cdict != nullptr && shouldAttachDict(cdict, &params, cctx->pledgedSrcSizePlusOne - 1);
    params.cParams = ZSTD_getCParamsFromCCtxParams(&cctx->requestedParams, cctx->pledgedSrcSizePlusOne - 1,
                                                   cdict ? cdict->contentSize : 0,
                                                   attach ? ZSTD_cpm_attachDict : ZSTD_cpm_noAttachDict);

    // These automatic choices depend on the final compression parameters, so they must follow the
    // line that computes them. Later code treats anything but ZSTD_ps_enable as off.
    params.useBlockSplitter = ZSTD_resolveBlockSplitterMode(params.useBlockSplitter, &params.cParams);
    params.ldmParams.enableLdm = ZSTD_resolveEnableLdm(params.ldmParams.enableLdm, &params.cParams);
    params.useRowMatchFinder = ZSTD_resolveRowMatchFinderMode(params.useRowMatchFinder, &params.cParams);
    params.maxBlockSize = resolveMaxBlockSize(params.maxBlockSize);
    params.searchForExternalRepcodes =
        resolveExternalRepcodeSearch(params.searchForExternalRepcodes, params.compressionLevel);

    const U64 pledgedSrcSize = cctx->pledgedSrcSizePlusOne - 1;
    // A producer is called in this context for one block at a time, which does not combine with
    // jobs on several threads.
    RETURN_ERROR_IF(params.nbWorkers > 0 && cctx->extSeqProducer != nullptr, parameterCombinationUnsupported);
    // Worker threads only for frames above 512 KiB (an unknown size counts as larger).
    if (pledgedSrcSize != ZSTD_CONTENTSIZE_UNKNOWN && pledgedSrcSize <= 524288) params.nbWorkers = 0;
    if (params.nbWorkers > 0) {
        // Created on first use and kept for later frames; ZSTD_freeCCtx releases it.
        if (cctx->mtctx == nullptr) {
            cctx->mtctx = ZSTDMT_createCCtx_advanced(unsigned(params.nbWorkers), cctx->customMem, nullptr);
            RETURN_ERROR_IF(cctx->mtctx == nullptr, memoryAllocation);
        }
        // Stable input ended at once is all there and stays put until the
        // frame ends: the jobs read it in place.
        ZSTDMT_setInputInPlace(cctx->mtctx, params.inBufferMode == ZSTD_bm_stable && endOp == ZSTD_e_end);
        FORWARD_IF_ERROR(ZSTDMT_initCStream_internal(cctx->mtctx, nullptr, 0, ZSTD_dct_auto, cdict, params,
                                                     pledgedSrcSize));
        cctx->dictID = cdict ? cdict->dictID : 0;
        cctx->dictContentSize = cdict ? cdict->contentSize : 0;
        cctx->consumedSrcSize = 0;
        cctx->producedCSize = 0;
        cctx->streamStage = zcss_load;
        // Set here since the worker path does not go through resetCCtxInternal. compressStream2
        // reads the worker count and buffer modes from it.
        cctx->appliedParams = params;
        return 0;
    }
    // Single-threaded start. ZSTDb_buffered lets the reset reserve stream buffers, which it still
    // omits for a side declared stable.
    FORWARD_IF_ERROR(ZSTD_compressBegin_internal(cctx, &params, pledgedSrcSize, ZSTDb_buffered, cdict));
    cctx->inToCompress = 0;
    cctx->inBuffPos = 0;
    if (cctx->appliedParams.inBufferMode == ZSTD_bm_buffered) {
        // Exactly one block of input must not trigger a block before the end arrives.
        cctx->inBuffTarget = cctx->blockSize + (cctx->blockSize == pledgedSrcSize);
    } else {
        cctx->inBuffTarget = 0;
    }
    // Nothing is waiting in the output buffer yet; compressStream2 returns the difference of these
    // two.
    cctx->outBuffContentSize = cctx->outBuffFlushedSize = 0;
    cctx->streamStage = zcss_load;
    cctx->frameEnded = 0;
    return 0;
}

size_t compressStreamGeneric(ZSTD_CCtx* zcs, ZSTD_outBuffer* output, ZSTD_inBuffer* input,
                             ZSTD_EndDirective flushMode)
{
    // Null buffers are allowed for empty input or output, so no offset is added to a null pointer.
    const char* const istart = static_cast<const char*>(input->src);
    const char* const iend = istart ? istart + input->size : istart;
    const char* ip = istart ? istart + input->pos : istart;
    char* const ostart = static_cast<char*>(output->dst);
    char* const oend = ostart ? ostart + output->size : ostart;
    char* op = ostart ? ostart + output->pos : ostart;
    bool someMoreWork = true;

    if (zcs->appliedParams.inBufferMode == ZSTD_bm_stable) {
        // Input reported as consumed earlier but held back comes first.
        ip -= zcs->stableIn_notConsumed;
        zcs->stableIn_notConsumed = 0;
    }

    // Each pass loads input, compresses a block or flushes. The loop ends when input is lacking,
    // the output is full or the frame is complete. The stage is kept in the context, so the next
    // call resumes where this one stopped.
    while (someMoreWork) {
        switch (zcs->streamStage) {
        case zcss_init:
            return ZSTD_ERROR(initMissing);

        case zcss_load:
            if (flushMode == ZSTD_e_end &&
                (size_t(oend - op) >= ZSTD_compressBound(size_t(iend - ip)) ||
                 zcs->appliedParams.outBufferMode == ZSTD_bm_stable) &&
                zcs->inBuffPos == 0) {
                // Everything at once, straight into the output.
                const size_t cSize = ZSTD_compressEnd_public(zcs, op, size_t(oend - op), ip, size_t(iend - ip));
                FORWARD_IF_ERROR(cSize);
                ip = iend;
                op += cSize;
                zcs->frameEnded = 1;
                // The frame is done: the session goes back to its initial stage, and the next call
                // starts a new frame.
                ZSTD_CCtx_reset(zcs, ZSTD_reset_session_only);
                someMoreWork = false;
                break;
            }
            if (zcs->appliedParams.inBufferMode == ZSTD_bm_buffered) {
                // Loads up to the target, not the whole buffer, since a block is compressed as
                // soon as one block's worth has come in.
                const size_t toLoad = zcs->inBuffTarget - zcs->inBuffPos;
                const size_t loaded = limitCopy(zcs->inBuff + zcs->inBuffPos, toLoad, ip, size_t(iend - ip));
                zcs->inBuffPos += loaded;
                if (ip) ip += loaded;
                // An incomplete block waits for more input when the caller merely continues; flush
                // and end compress what is there.
                if (flushMode == ZSTD_e_continue && zcs->inBuffPos < zcs->inBuffTarget) {
                    someMoreWork = false;
                    break;
                }
                // Nothing was loaded since the last block, so there is nothing to flush and no
                // empty block is written.
                if (flushMode == ZSTD_e_flush && zcs->inBuffPos == zcs->inToCompress) {
                    someMoreWork = false;
                    break;
                }
            } else {
                // Too little for a block. The remainder is reported as consumed but remembered; as
                // the buffer is stable, the next call can step back and read it again.
                if (flushMode == ZSTD_e_continue && size_t(iend - ip) < zcs->blockSize) {
                    zcs->stableIn_notConsumed = size_t(iend - ip);
                    ip = iend;
                    someMoreWork = false;
                    break;
                }
                if (flushMode == ZSTD_e_flush && ip == iend) {
                    someMoreWork = false;
                    break;
                }
            }
            {
                const bool inputBuffered = zcs->appliedParams.inBufferMode == ZSTD_bm_buffered;
                void* cDst;
                size_t cSize;
                size_t oSize = size_t(oend - op);
                // Buffered input compresses what has been gathered since the last block; stable
                // input takes one block straight from the caller's memory.
                const size_t iSize = inputBuffered ? zcs->inBuffPos - zcs->inToCompress
                                                   : std::min(size_t(iend - ip), zcs->blockSize);
                // Writes directly to the caller when the worst case fits, which saves a copy. With
                // a stable output there is no internal buffer, so a shortage comes back as an
                // error.
                if (oSize >= ZSTD_compressBound(iSize) || zcs->appliedParams.outBufferMode == ZSTD_bm_stable) {
                    cDst = op;
                } else {
                    cDst = zcs->outBuff;
                    oSize = zcs->outBuffSize;
                }
                if (inputBuffered) {
                    // The last block requires the end directive and all input loaded; input may
                    // remain if it did not fit into the buffer target.
                    const U32 lastBlock = flushMode == ZSTD_e_end && ip == iend;
                    cSize = lastBlock
                                ? ZSTD_compressEnd_public(zcs, cDst, oSize, zcs->inBuff + zcs->inToCompress, iSize)
                                : ZSTD_compressContinue_public(zcs, cDst, oSize, zcs->inBuff + zcs->inToCompress,
                                                               iSize);
                    FORWARD_IF_ERROR(cSize);
                    zcs->frameEnded = lastBlock;
                    // Restarting at 0 starts a new window segment: the older
                    // buffer contents become the external segment.
                    zcs->inBuffTarget = zcs->inBuffPos + zcs->blockSize;
                    // With a 1 MiB window and 128 KiB blocks the buffer has 1179648 bytes. After
                    // nine blocks it is full, the next target would pass its end, and loading
                    // restarts at 0.
                    if (zcs->inBuffTarget > zcs->inBuffSize) zcs->inBuffPos = 0, zcs->inBuffTarget = zcs->blockSize;
                    zcs->inToCompress = zcs->inBuffPos;
                } else {
                    // Stable input is last when this piece reaches its end; with three blocks
                    // offered, the first two passes go through the "continue" branch.
                    const U32 lastBlock = flushMode == ZSTD_e_end && ip + iSize == iend;
                    cSize = lastBlock ? ZSTD_compressEnd_public(zcs, cDst, oSize, ip, iSize)
                                      : ZSTD_compressContinue_public(zcs, cDst, oSize, ip, iSize);
                    if (ip) ip += iSize;
                    FORWARD_IF_ERROR(cSize);
                    zcs->frameEnded = lastBlock;
                }
                // Written in place, so nothing has to be flushed and the stage stays at loading
                // for the next block.
                if (cDst == op) {
                    op += cSize;
                    if (zcs->frameEnded) {
                        someMoreWork = false;
                        ZSTD_CCtx_reset(zcs, ZSTD_reset_session_only);
                    }
                    break;
                }
                // The block sits in the internal buffer; from here the flush stage hands it out,
                // possibly over several calls.
                zcs->outBuffContentSize = cSize;
                zcs->outBuffFlushedSize = 0;
                zcs->streamStage = zcss_flush;
            }
            [[fallthrough]];

        case zcss_flush: {
            const size_t toFlush = zcs->outBuffContentSize - zcs->outBuffFlushedSize;
            // Copies as much as fits. If 1000 bytes wait and 400 fit, 600 remain, the output is
            // full and the next call continues at offset 400.
            const size_t flushed = limitCopy(op, size_t(oend - op), zcs->outBuff + zcs->outBuffFlushedSize, toFlush);
            if (flushed) op += flushed;
            zcs->outBuffFlushedSize += flushed;
            if (toFlush != flushed) {
                someMoreWork = false; // the output is full
                break;
            }
            zcs->outBuffContentSize = zcs->outBuffFlushedSize = 0;
            if (zcs->frameEnded) {
                someMoreWork = false;
                // The frame may be closed only after its last bytes have left the internal buffer.
                ZSTD_CCtx_reset(zcs, ZSTD_reset_session_only);
                break;
            }
            zcs->streamStage = zcss_load;
            break;
        }
        }
    }

    // The positions are updated only on a normal finish. An error return leaves the caller's
    // positions as they were.
    input->pos = size_t(ip - istart);
    output->pos = size_t(op - ostart);
    return 0;
}

void setBufferExpectations(ZSTD_CCtx* cctx, const ZSTD_outBuffer* output, const ZSTD_inBuffer* input)
{
    // Remembered so that the next call can be compared with it; only the sides declared stable are
    // recorded.
    if (cctx->appliedParams.inBufferMode == ZSTD_bm_stable) cctx->expectedInBuffer = *input;
    if (cctx->appliedParams.outBufferMode == ZSTD_bm_stable) cctx->expectedOutBufferSize = output->size - output->pos;
}

size_t checkBufferStability(const ZSTD_CCtx* cctx, const ZSTD_outBuffer* output, const ZSTD_inBuffer* input)
{
    if (cctx->appliedParams.inBufferMode == ZSTD_bm_stable) {
        const ZSTD_inBuffer expect = cctx->expectedInBuffer;
        // The next call must offer the same source at the position where the last one stopped. The
        // size may differ, as more data may have been appended.
        RETURN_ERROR_IF(expect.src != input->src || expect.pos != input->pos, stabilityConditionNotRespected);
    }
    if (cctx->appliedParams.outBufferMode == ZSTD_bm_stable) {
        // The remaining room is compared: a caller that swaps or resizes the output between calls
        // is refused.
        RETURN_ERROR_IF(cctx->expectedOutBufferSize != output->size - output->pos, stabilityConditionNotRespected);
    }
    return 0;
}

// ---- dictionaries ------------------------------------------------------------------------------

inline constexpr U64 ZSTD_USE_CDICT_PARAMS_SRCSIZE_CUTOFF = 128 * 1024;
// In ZSTD_compressBegin_internal a source below six times the dictionary's size still uses the
// dictionary's own parameters, as does one under 128 KiB. With a 100000-byte dictionary the limit
// is 600000 bytes.
inline constexpr U64 ZSTD_USE_CDICT_PARAMS_DICTSIZE_MULTIPLIER = 6;

// Inserts dictionary content into the window and the tables of a match state.
size_t loadDictionaryContent(ZSTD_matchState_t* ms, const ZSTD_CCtx_params* params, const void* src, size_t srcSize,
                             ZSTD_dictTableLoadMethod_e dtlm, ZSTD_tableFillPurpose_e tfp, ldmState_t* ls = nullptr)
{
    const BYTE* ip = static_cast<const BYTE*>(src);
    const BYTE* const iend = ip + srcSize;
    const ZSTD_compressionParameters& cParams = params->cParams;
    {
        // Tagged tables hold 24-bit indices; otherwise the index space bounds the content.
        const size_t maxDictSize = (tfp == ZSTD_tfp_forCDict && cParams.strategy <= ZSTD_dfast)
                                       ? (size_t(1) << 24) - 2
                                       : size_t(ZSTD_CURRENT_MAX - ZSTD_WINDOW_START_INDEX);
        if (srcSize > maxDictSize) {
            // Keeps the end of the content, which lies closest to the data to be compressed and so
            // gives the shortest distances.
            ip = iend - maxDictSize;
            src = ip;
            srcSize = maxDictSize;
        }
    }
    if (cParams.strategy < ZSTD_btultra) {
        // Only the last part is reachable from the tables of weaker strategies.
        const U32 tableLog = std::min<U32>(std::max(cParams.hashLog, cParams.chainLog), 28);
        const size_t maxInserted = size_t(8) << tableLog;
        if (srcSize > maxInserted) ip = iend - maxInserted;
    }
    // Registers the content before indices are computed, because the window's base may change in
    // this call.
    ZSTD_window_update(&ms->window, src, srcSize, 0);
    // The fill functions start from this position, so it must be set before them.
    ms->nextToUpdate = U32(ip - ms->window.base);
    if (ls != nullptr && params->ldmParams.enableLdm == ZSTD_ps_enable) {
        ZSTD_window_update(&ls->window, src, srcSize, 0);
        ls->loadedDictEnd = params->forceWindow ? 0 : U32(iend - ls->window.base);
        // The long-distance table is filled from the whole registered content, not just the last
        // part chosen for the regular tables.
        ZSTD_ldm_fillHashTable(ls, static_cast<const BYTE*>(src), iend, &params->ldmParams);
    }
    // With forceWindow the dictionary gets no extra reach beyond the window, so its end is
    // recorded as 0.
    ms->loadedDictEnd = params->forceWindow ? 0 : U32(iend - ms->window.base);
    ms->forceNonContiguous = params->deterministicRefPrefix;
    // The hash functions read this many bytes at each position; shorter content remains in the
    // window but is not inserted.
    if (srcSize <= HASH_READ_SIZE) return 0;

    switch (cParams.strategy) {
    case ZSTD_fast:
        ZSTD_fillHashTable(ms, iend, dtlm, tfp);
        break;
    case ZSTD_dfast:
        ZSTD_fillDoubleHashTable(ms, iend, dtlm, tfp);
        break;
    case ZSTD_greedy:
    case ZSTD_lazy:
    case ZSTD_lazy2:
        // The branch must match the layout that resetMatchState reserved. Dedicated dictionaries
        // use buckets and chains, row tables need tags, and the rest use hash chains.
        if (ms->dedicatedDictSearch) {
            ZSTD_dedicatedDictSearch_lazy_loadDictionary(ms, iend - HASH_READ_SIZE);
        } else if (rowMatchFinderUsed(cParams.strategy, params->useRowMatchFinder)) {
            // Tags reserved for a context may hold remnants of earlier frames, so they are zeroed
            // before the rows are filled.
            std::memset(ms->tagTable, 0, size_t(1) << cParams.hashLog);
            ZSTD_row_update(ms, iend - HASH_READ_SIZE);
        } else {
            ZSTD_insertAndFindFirstIndex(ms, iend - HASH_READ_SIZE);
        }
        break;
    default:
        // Tree strategies sort the content into the binary tree. Stopping HASH_READ_SIZE before
        // the end keeps the reads inside the content.
        ZSTD_updateTree(ms, iend - HASH_READ_SIZE, iend);
        break;
    }
    // All the content counts as inserted, including a tail too short to hash. The first block
    // continues after it.
    ms->nextToUpdate = U32(iend - ms->window.base);
    return 0;
}

// Tells whether a dictionary table can be used without checking: it must give a non-zero count to
// each symbol from 0 to maxSymbolValue. One missing symbol means that each block has to verify the
// table first.
FSE_repeat dictNCountRepeat(const short* normalizedCounter, unsigned dictMaxSymbolValue, unsigned maxSymbolValue)
{
    if (dictMaxSymbolValue < maxSymbolValue) return FSE_repeat_check;
    for (unsigned s = 0; s <= maxSymbolValue; ++s)
        if (normalizedCounter[s] == 0) return FSE_repeat_check;
    return FSE_repeat_valid;
}

// Reads the entropy part of a formatted dictionary into a block state.
// Returns the bytes consumed (magic number and id included).
size_t loadCEntropy(ZSTD_compressedBlockState_t* bs, const void* dict, size_t dictSize)
{
    const BYTE* dictPtr = static_cast<const BYTE*>(dict);
    const BYTE* const dictEnd = dictPtr + dictSize;
    U32 workspace[ENTROPY_WORKSPACE_SIZE / sizeof(U32)];
    short offcodeNCount[MaxOff + 1];
    unsigned offcodeMaxValue = MaxOff;
    // Skips the magic number and the id, so dict must have at least 8 bytes; callers test this
    // together with the magic number.
    dictPtr += 8;
    bs->entropy.huf.repeatMode = zstd_huf::HUF_repeat_check;

    {
        unsigned maxSymbolValue = 255;
        unsigned hasZeroWeights = 1;
        const size_t hufHeaderSize = zstd_huf::HUF_readCTable(bs->entropy.huf.CTable, &maxSymbolValue, dictPtr,
                                                              size_t(dictEnd - dictPtr), &hasZeroWeights);
        RETURN_ERROR_IF(ERR_isError(hufHeaderSize), dictionaryCorrupted);
        // The literals table has to describe the full byte range. Symbols with zero weight are
        // allowed but keep the table in "check" mode.
        RETURN_ERROR_IF(maxSymbolValue < 255, dictionaryCorrupted);
        if (!hasZeroWeights) bs->entropy.huf.repeatMode = zstd_huf::HUF_repeat_valid;
        dictPtr += hufHeaderSize;
    }
    {
        unsigned offcodeLog;
        const size_t offcodeHeaderSize =
            zstd_fse::FSE_readNCount(offcodeNCount, &offcodeMaxValue, &offcodeLog, dictPtr, size_t(dictEnd - dictPtr));
        RETURN_ERROR_IF(ERR_isError(offcodeHeaderSize), dictionaryCorrupted);
        RETURN_ERROR_IF(offcodeLog > OffFSELog, dictionaryCorrupted);
        // Built over the whole range up to MaxOff and not just to the last symbol read, so no
        // entry of the table is left undefined.
        RETURN_ERROR_IF(ERR_isError(zstd_fse::FSE_buildCTable_wksp(bs->entropy.fse.offcodeCTable, offcodeNCount,
                                                                   MaxOff, offcodeLog, workspace, sizeof(workspace))),
                        dictionaryCorrupted);
        dictPtr += offcodeHeaderSize;
    }
    // What differs between the two length tables, so one loop can read both.
    struct LengthTable {
        FSE_CTable* ctable;
        FSE_repeat* repeatMode;
        unsigned maxSymbol;
        unsigned maxLog;
    };
    // Match lengths precede literal lengths in a dictionary; exchanging the rows would read each
    // table with the other's limits.
    const LengthTable lengthTables[2] = {
        {bs->entropy.fse.matchlengthCTable, &bs->entropy.fse.matchlength_repeatMode, MaxML, MLFSELog},
        {bs->entropy.fse.litlengthCTable, &bs->entropy.fse.litlength_repeatMode, MaxLL, LLFSELog},
    };
    for (const LengthTable& t : lengthTables) {
        short ncount[MaxSeq + 1];
        unsigned maxValue = t.maxSymbol;
        unsigned tableLog;
        const size_t headerSize = zstd_fse::FSE_readNCount(ncount, &maxValue, &tableLog, dictPtr, size_t(dictEnd - dictPtr));
        RETURN_ERROR_IF(ERR_isError(headerSize), dictionaryCorrupted);
        // A larger log would not fit into the table reserved for it.
        RETURN_ERROR_IF(tableLog > t.maxLog, dictionaryCorrupted);
        RETURN_ERROR_IF(ERR_isError(zstd_fse::FSE_buildCTable_wksp(t.ctable, ncount, maxValue, tableLog, workspace,
                                                                   sizeof(workspace))),
                        dictionaryCorrupted);
        *t.repeatMode = dictNCountRepeat(ncount, maxValue, t.maxSymbol);
        dictPtr += headerSize;
    }

    // The three recent offsets take 4 bytes each and must lie entirely inside the dictionary.
    RETURN_ERROR_IF(dictPtr + 12 > dictEnd, dictionaryCorrupted);
    bs->rep[0] = readLE32(dictPtr + 0);
    bs->rep[1] = readLE32(dictPtr + 4);
    bs->rep[2] = readLE32(dictPtr + 8);
    dictPtr += 12;
    {
        const size_t dictContentSize = size_t(dictEnd - dictPtr);
        U32 offcodeMax = MaxOff;
        // The largest offset code a first block of 128 KiB can need. With 100000 bytes of content
        // the sum is 231072, whose highest bit is 17, so the codes 0 to 17 must be present for the
        // table to count as valid.
        if (dictContentSize <= U32(-1) - 128 * 1024) offcodeMax = highbit32(U32(dictContentSize + 128 * 1024));
        bs->entropy.fse.offcode_repeatMode = dictNCountRepeat(offcodeNCount, offcodeMaxValue, std::min(offcodeMax, MaxOff));
        for (U32 u = 0; u < 3; u++) {
            // A distance of 0 does not exist, and one longer than the content would reach before
            // the dictionary. Either would let the first block's repeat codes point outside the
            // known data.
            RETURN_ERROR_IF(bs->rep[u] == 0, dictionaryCorrupted);
            RETURN_ERROR_IF(bs->rep[u] > dictContentSize, dictionaryCorrupted);
        }
    }
    return size_t(dictPtr - static_cast<const BYTE*>(dict));
}


bool shouldAttachDict(const ZSTD_CDict* cdict, const ZSTD_CCtx_params* params, U64 pledgedSrcSize)
{
    // Indexed by strategy, with entry 0 as filler. Small sources do not repay copying the tables,
    // so they search the dictionary in place: up to 32 KiB for ZSTD_lazy, 8 KiB for ZSTD_btultra.
    static constexpr size_t attachDictSizeCutoffs[ZSTD_btultra2 + 1] = {
        8 * 1024, 8 * 1024, 16 * 1024, 32 * 1024, 32 * 1024, 32 * 1024, 32 * 1024, 32 * 1024, 8 * 1024, 8 * 1024};
    const ZSTD_strategy strategy = cdict->matchState.cParams.strategy;
    // The dedicated layout can be read only by its own searcher, so copying is no alternative and
    // the preferences are not consulted.
    if (cdict->matchState.dedicatedDictSearch) return true;
    const bool dedicatedOrSmall = pledgedSrcSize <= attachDictSizeCutoffs[strategy] ||
                                  pledgedSrcSize == ZSTD_CONTENTSIZE_UNKNOWN ||
                                  params->attachDictPref == ZSTD_dictForceAttach;
    // Copying can be forced, and forceWindow excludes attaching. Size and preference otherwise
    // decide together.
    return dedicatedOrSmall && params->attachDictPref != ZSTD_dictForceCopy && !params->forceWindow;
}

// Copies a prepared dictionary's tables into the context: the fast
// strategies' tagged entries lose their tags, row tables keep the
// dictionary's (zero) salt, the short-match table starts empty.
void copyCDictTables(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict)
{
    ZSTD_matchState_t* const dstMatchState = &cctx->blockState.matchState;
    const ZSTD_matchState_t* const srcMatchState = &cdict->matchState;
    const ZSTD_compressionParameters* const cdictCParams = &srcMatchState->cParams;
    const bool tagged = cdictCParams->strategy <= ZSTD_dfast;
    // From here until the copies are finished the tables are a mixture of old and new. The reset
    // left them uncleaned because they are overwritten here.
    markTablesDirty(&cctx->workspace);
    auto copyTable = [tagged](U32* dst, const U32* src, size_t size) {
        if (!tagged) {
            std::memcpy(dst, src, size * sizeof(U32));
            return;
        }
        // Tagged entries carry the index in the upper bits and a tag in the lower ones. The
        // context's tables hold plain indices, so the tag is shifted out.
        for (size_t i = 0; i < size; ++i) dst[i] = src[i] >> ZSTD_ROW_HASH_TAG_BITS;
    };
    copyTable(dstMatchState->hashTable, srcMatchState->hashTable, size_t(1) << cdictCParams->hashLog);
    const bool ctxUsesChain =
        allocateChainTable(cctx->appliedParams.cParams.strategy, cctx->appliedParams.useRowMatchFinder, false);
    const bool dictUsesChain = allocateChainTable(cdictCParams->strategy, cdict->useRowMatchFinder, false);
    // The caller has given the context the dictionary's parameters and finder mode, so the table
    // sizes agree and a copy of the dictionary's size fits.
    if (ctxUsesChain && dictUsesChain)
        copyTable(dstMatchState->chainTable, srcMatchState->chainTable, size_t(1) << cdictCParams->chainLog);
    if (rowMatchFinderUsed(cdictCParams->strategy, cdict->useRowMatchFinder) &&
        rowMatchFinderUsed(cctx->appliedParams.cParams.strategy, cctx->appliedParams.useRowMatchFinder)) {
        std::memcpy(dstMatchState->tagTable, srcMatchState->tagTable, size_t(1) << cdictCParams->hashLog);
        // The tags were computed with the dictionary's salt. Keeping the context's own would make
        // its lookups miss all of them.
        dstMatchState->hashSalt = srcMatchState->hashSalt;
    }
    // The dictionary has no 3-byte table to copy, and the reset did not clean this one.
    if (dstMatchState->hashLog3) std::memset(dstMatchState->hashTable3, 0, (size_t(1) << dstMatchState->hashLog3) * sizeof(U32));
    markTablesClean(&cctx->workspace);
    // Copied indices mean something only with the window they were made for, so the window and its
    // positions come along.
    dstMatchState->window = srcMatchState->window;
    dstMatchState->nextToUpdate = srcMatchState->nextToUpdate;
    dstMatchState->loadedDictEnd = srcMatchState->loadedDictEnd;
}

// Starts a frame whose parameters come from a prepared dictionary: its tables
// are attached (searched in place), or its content is inserted into the
// context's own tables.
size_t resetUsingCDict(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict, const ZSTD_CCtx_params* paramsIn, U64 pledgedSrcSize,
                       ZSTD_buffered_policy_e zbuff)
{
    ZSTD_CCtx_params params = *paramsIn;
    // Saved because the dictionary's parameters replace the others below, while the window log was
    // chosen for this source.
    const unsigned windowLog = params.cParams.windowLog;
    if (shouldAttachDict(cdict, paramsIn, pledgedSrcSize)) {
        ZSTD_compressionParameters adjusted = cdict->matchState.cParams;
        // The dedicated layout enlarged hashLog by 2 to make buckets. The context's own tables do
        // not use them, so the enlargement is taken back, down to the allowed minimum.
        if (cdict->matchState.dedicatedDictSearch)
            adjusted.hashLog = std::max<unsigned>(adjusted.hashLog - 2, ZSTD_HASHLOG_MIN);
        params.cParams = ZSTD_adjustCParams_internal(adjusted, pledgedSrcSize, cdict->contentSize, ZSTD_cpm_attachDict,
                                                     cdict->useRowMatchFinder);
        params.cParams.windowLog = windowLog;
        params.useRowMatchFinder = cdict->useRowMatchFinder;
        // The dictionary size is passed as 0, since no content goes into the context's tables.
        FORWARD_IF_ERROR(resetCCtxInternal(cctx, &params, pledgedSrcSize, 0, ZSTDcrp_makeClean, zbuff));
        ZSTD_matchState_t* const ms = &cctx->blockState.matchState;
        // The end of the dictionary in its own index space; the length is counted from dictLimit,
        // where its current segment begins.
        const U32 cdictEnd = U32(cdict->matchState.window.nextSrc - cdict->matchState.window.base);
        const U32 cdictLen = cdictEnd - cdict->matchState.window.dictLimit;
        if (cdictLen) {
            ms->dictMatchState = &cdict->matchState;
            // No index of the dictionary may lie below the window's start.
            if (ms->window.dictLimit < cdictEnd) {
                // Moves the context's indices past the dictionary's, so the two ranges do not
                // overlap and an index tells which table it belongs to. If the dictionary ends at
                // 50000, the frame's data starts there.
                ms->window.nextSrc = ms->window.base + cdictEnd;
                ZSTD_window_clear(&ms->window);
            }
            // Equal to dictLimit, which is the condition checkDictValidity uses to regard the
            // dictionary as still attached.
            ms->loadedDictEnd = ms->window.dictLimit;
        }
    } else {
        // Copy: the dictionary's parameters (its window log aside) and tables.
        params.cParams = cdict->matchState.cParams;
        params.cParams.windowLog = windowLog;
        params.useRowMatchFinder = cdict->useRowMatchFinder;
        if (params.ldmParams.enableLdm == ZSTD_ps_enable) {
            // The long-distance matcher needs the content itself: insert it again.
            FORWARD_IF_ERROR(
                resetCCtxInternal(cctx, &params, pledgedSrcSize, cdict->contentSize, ZSTDcrp_makeClean, zbuff));
            FORWARD_IF_ERROR(loadDictionaryContent(&cctx->blockState.matchState, &cctx->appliedParams,
                                                   cdict->dictContent, cdict->contentSize, ZSTD_dtlm_full,
                                                   ZSTD_tfp_forCCtx, cctx->ldmState));
        } else {
            FORWARD_IF_ERROR(
                resetCCtxInternal(cctx, &params, pledgedSrcSize, cdict->contentSize, ZSTDcrp_leaveDirty, zbuff));
            // The reset was told to leave the tables dirty, so this copy must follow before any
            // search.
            copyCDictTables(cctx, cdict);
        }
    }
    // A suppressed id is stored as 0, for which the header writer emits nothing.
    cctx->dictID = cctx->appliedParams.fParams.noDictIDFlag ? 0 : cdict->dictID;
    cctx->dictContentSize = cdict->contentSize;
    // Comes after the reset, which would otherwise put the default history and empty tables back.
    std::memcpy(cctx->blockState.prevCBlock, &cdict->cBlockState, sizeof(cdict->cBlockState));
    return 0;
}

void freeCDict(ZSTD_CDict* cdict);

void clearDictionaries(ZSTD_CCtx* cctx)
{
    // Frees what the context owns: the dictionary it prepared and the retained bytes. One set by
    // ZSTD_CCtx_refCDict is just forgotten, since it belongs to the caller.
    freeCDict(cctx->localDict);
    std::free(cctx->dictBuffer);
    cctx->localDict = nullptr;
    cctx->dictBuffer = nullptr;
    cctx->dictBufferSize = 0;
    cctx->cdict = nullptr;
}

void freeCDict(ZSTD_CDict* cdict)
{
    // Accepts null and half-built dictionaries, so the failure paths of createCDictInternal can
    // call it at any stage.
    if (cdict == nullptr) return;
    const ZSTD_customMem noMem{nullptr, nullptr, nullptr};
    freeWorkspace(&cdict->workspace, noMem);
    std::free(cdict->buffer);
    // The object was built by placement new in calloc memory, so the destructor and free are
    // called separately.
    cdict->~ZSTD_CDict_s();
    std::free(cdict);
}

// Prepares a dictionary for a compression level: parameters for an unknown
// source size, the content inserted into the dictionary's own tables
// (tagged for the fast strategies, the dedicated layout when asked and
// possible), the entropy tables of a formatted dictionary.
// Null on failure, with the error in `error` when given: memoryAllocation, or
// dictionaryCorrupted for the damaged entropy tables of a formatted dictionary.
ZSTD_CDict* createCDictInternal(const void* dict, size_t dictSize, int level, int dedicatedDictSearch, size_t* error)
{
    size_t ignored = 0;
    size_t& failure = error != nullptr ? *error : ignored;
    // Set in advance, so the early returns for failed allocations need not touch it; damaged
    // tables overwrite it, and success clears it at the end.
    failure = ZSTD_ERROR(memoryAllocation);
    ZSTD_CCtx_params params;
    initParams(&params, level);
    params.fParams.contentSizeFlag = 1;
    if (dedicatedDictSearch) {
        // Sized for a small source. The hash table then grows fourfold to hold buckets.
        params.cParams = ZSTD_getCParams_internal(level, 0, dictSize, ZSTD_cpm_createCDict);
        if (params.cParams.strategy >= ZSTD_greedy && params.cParams.strategy <= ZSTD_lazy2)
            params.cParams.hashLog += 2;
        // The layout needs a hash table larger than the chain table and a limited chain log. If
        // that does not hold, the dictionary silently falls back to the normal layout and the
        // parameters are computed again.
        const bool usable = params.cParams.strategy >= ZSTD_greedy && params.cParams.strategy <= ZSTD_lazy2 &&
                            params.cParams.hashLog > params.cParams.chainLog && params.cParams.chainLog <= 24;
        if (!usable) dedicatedDictSearch = 0;
    }
    if (!dedicatedDictSearch)
        params.cParams = ZSTD_getCParams_internal(level, ZSTD_CONTENTSIZE_UNKNOWN, dictSize, ZSTD_cpm_createCDict);
    // Resolved after the parameters are final, as sizing, allocation and loading all depend on it.
    params.useRowMatchFinder = ZSTD_resolveRowMatchFinderMode(ZSTD_ps_auto, &params.cParams);

    void* const mem = std::calloc(1, sizeof(ZSTD_CDict));
    if (mem == nullptr) return nullptr;
    ZSTD_CDict* const cdict = new (mem) ZSTD_CDict{};
    cdict->compressionLevel = level;
    cdict->useRowMatchFinder = params.useRowMatchFinder;
    cdict->buffer = std::malloc(dictSize ? dictSize : 1);
    const size_t wkspSize = sizeofMatchState(&params.cParams, params.useRowMatchFinder, dedicatedDictSearch != 0,
                                             ZSTD_resetTarget_CDict);
    void* const wksp = std::malloc(wkspSize);
    if (cdict->buffer == nullptr || wksp == nullptr) {
        // The workspace record does not know this memory yet, so freeCDict would miss it.
        std::free(wksp);
        freeCDict(cdict);
        return nullptr;
    }
    init(&cdict->workspace, wksp, wkspSize);
    // The bytes are copied, so the caller may release the dictionary after this call.
    if (dictSize) std::memcpy(cdict->buffer, dict, dictSize);
    cdict->dictContent = static_cast<const BYTE*>(cdict->buffer);
    cdict->contentSize = dictSize;
    ZSTD_reset_compressedBlockState(&cdict->cBlockState);
    // Must be set before the reset, which reads it to decide whether a chain table is reserved.
    cdict->matchState.dedicatedDictSearch = dedicatedDictSearch;
    if (ERR_isError(resetMatchState(&cdict->matchState, &cdict->workspace, &params.cParams, params.useRowMatchFinder,
                                    ZSTDcrp_makeClean, ZSTDirp_reset, ZSTD_resetTarget_CDict))) {
        freeCDict(cdict);
        return nullptr;
    }
    // Without the magic number the whole input is raw content: default entropy state, id 0.
    if (dictSize >= 8 && readLE32(dict) == ZSTD_MAGIC_DICTIONARY) {
        const size_t eaten = loadCEntropy(&cdict->cBlockState, cdict->buffer, dictSize);
        if (ERR_isError(eaten)) {
            failure = eaten;
            freeCDict(cdict);
            return nullptr;
        }
        cdict->dictID = readLE32(static_cast<const BYTE*>(cdict->buffer) + 4);
        // The tables are filled from what follows the entropy part, so the offsets of matches
        // refer to content alone.
        cdict->dictContent += eaten;
        cdict->contentSize -= eaten;
    }
    const size_t loaded = loadDictionaryContent(&cdict->matchState, &params, cdict->dictContent, cdict->contentSize,
                                                ZSTD_dtlm_full, ZSTD_tfp_forCDict);
    if (ERR_isError(loaded)) {
        failure = loaded;
        freeCDict(cdict);
        return nullptr;
    }
    failure = 0;
    return cdict;
}

} // namespace

// Chooses tables and writes their descriptions to the metadata buffers without producing a block.
// The splitter uses it for its estimates. prevEntropy is only read; the new tables go to
// nextEntropy.
size_t ZSTD_buildBlockEntropyStats(const SeqStore_t* seqStorePtr, const ZSTD_entropyCTables_t* prevEntropy,
                                   ZSTD_entropyCTables_t* nextEntropy, const ZSTD_CCtx_params* cctxParams,
                                   ZSTD_entropyCTablesMetadata_t* entropyMetadata, void* workspace, size_t wkspSize)
{
    const size_t litSize = size_t(seqStorePtr->lit - seqStorePtr->litStart);
    const bool huf_useOptDepth = cctxParams->cParams.strategy >= ZSTD_btultra;
    const int hufFlags = huf_useOptDepth ? zstd_huf::HUF_flags_optimalDepth : 0;
    entropyMetadata->hufMetadata.hufDesSize = buildBlockEntropyStatsLiterals(
        seqStorePtr->litStart, litSize, &prevEntropy->huf, &nextEntropy->huf, &entropyMetadata->hufMetadata,
        ZSTD_literalsCompressionIsDisabled(cctxParams) != 0, workspace, wkspSize, hufFlags);
    FORWARD_IF_ERROR(entropyMetadata->hufMetadata.hufDesSize);

    const size_t nbSeq = size_t(seqStorePtr->sequences - seqStorePtr->sequencesStart);
    ZSTD_fseCTablesMetadata_t* const fseMetadata = &entropyMetadata->fseMetadata;
    BYTE* const ostart = fseMetadata->fseTablesBuffer;
    unsigned* const countWorkspace = static_cast<unsigned*>(workspace);
    // The same division of the workspace as in entropyCompressSeqStoreInternal: counters first,
    // scratch behind them.
    void* const scratch = countWorkspace + (MaxSeq + 1);
    const size_t scratchSize = wkspSize - (MaxSeq + 1) * sizeof(unsigned);
    const SequencesStatistics stats =
        buildSequencesStatistics(seqStorePtr, nbSeq, &prevEntropy->fse, &nextEntropy->fse, ostart,
                                 ostart + sizeof(fseMetadata->fseTablesBuffer), cctxParams->cParams.strategy,
                                 countWorkspace, scratch, scratchSize);
    FORWARD_IF_ERROR(stats.size);
    fseMetadata->llType = symbolEncodingType_e(stats.LLtype);
    fseMetadata->ofType = symbolEncodingType_e(stats.Offtype);
    fseMetadata->mlType = symbolEncodingType_e(stats.MLtype);
    fseMetadata->lastCountSize = stats.lastCountSize;
    fseMetadata->fseTablesSize = stats.size;
    return 0;
}

// ---- shared records ----------------------------------------------------------------------------

void ZSTD_reset_compressedBlockState(ZSTD_compressedBlockState_t* bs)
{
    // Every frame begins with the offsets fixed by the format; the decoder starts with the same
    // ones.
    for (unsigned i = 0; i < ZSTD_REP_NUM; ++i) bs->rep[i] = repStartValue[i];
    // No table exists yet, so the first block cannot choose to repeat one. The table contents can
    // stay as they are.
    bs->entropy.huf.repeatMode = HUF_repeat_none;
    bs->entropy.fse.offcode_repeatMode = FSE_repeat_none;
    bs->entropy.fse.matchlength_repeatMode = FSE_repeat_none;
    bs->entropy.fse.litlength_repeatMode = FSE_repeat_none;
}

void ZSTD_resetSeqStore(SeqStore_t* ssPtr)
{
    // Rewinds the write positions and drops the over-long mark. Buffers and capacities stay.
    ssPtr->lit = ssPtr->litStart;
    ssPtr->sequences = ssPtr->sequencesStart;
    ssPtr->longLengthType = ZSTD_llt_none;
}

void ZSTD_seqToCodes(const SeqStore_t* seqStorePtr)
{
    const SeqDef* const sequences = seqStorePtr->sequencesStart;
    BYTE* const llCodeTable = seqStorePtr->llCode;
    BYTE* const ofCodeTable = seqStorePtr->ofCode;
    BYTE* const mlCodeTable = seqStorePtr->mlCode;
    const size_t nbSeq = size_t(seqStorePtr->sequences - seqStorePtr->sequencesStart);
    for (size_t u = 0; u < nbSeq; u++) {
        // Must run before the histograms and the bitstream, which work with these bytes instead of
        // the lengths.
        llCodeTable[u] = BYTE(ZSTD_LLcode(sequences[u].litLength));
        // The offset code is the position of the highest set bit, which also is the number of
        // extra bits: an offBase of 1000 gives 9.
        ofCodeTable[u] = BYTE(highbit32(sequences[u].offBase));
        mlCodeTable[u] = BYTE(ZSTD_MLcode(sequences[u].mlBase));
    }
    // The stored 16-bit value is truncated for the over-long length, so its code is replaced by
    // the largest one. This has to follow the loop, which wrote the wrong code.
    if (seqStorePtr->longLengthType == ZSTD_llt_literalLength) llCodeTable[seqStorePtr->longLengthPos] = MaxLL;
    if (seqStorePtr->longLengthType == ZSTD_llt_matchLength) mlCodeTable[seqStorePtr->longLengthPos] = MaxML;
}

size_t ZSTD_minGain(size_t srcSize, ZSTD_strategy strat)
{
    // The required saving shrinks for the strongest strategies: 131072 bytes need 2050 bytes of
    // gain in general, 1026 with ZSTD_btultra and 514 with ZSTD_btultra2.
    const U32 minlog = strat >= ZSTD_btultra ? U32(strat) - 1 : 6;
    return (srcSize >> minlog) + 2;
}

int ZSTD_literalsCompressionIsDisabled(const ZSTD_CCtx_params* cctxParams)
{
    switch (cctxParams->literalCompressionMode) {
    case ZSTD_ps_enable:
        return 0;
    case ZSTD_ps_disable:
        return 1;
    default:
        // Negative levels (fast with a target length) store literals raw.
        return cctxParams->cParams.strategy == ZSTD_fast && cctxParams->cParams.targetLength > 0;
    }
}

bool ZSTD_isRLE(const BYTE* src, size_t length)
{
    // Stops at the first differing byte, so it is cheap on ordinary data. Lengths 0 and 1 count as
    // a run.
    for (size_t i = 1; i < length; ++i)
        if (src[i] != src[0]) return false;
    return true;
}

// Block compressor by dictionary mode and strategy (strategy 0 is served like 1).
ZSTD_blockCompressor ZSTD_selectBlockCompressor(ZSTD_strategy strat, ZSTD_paramSwitch_e rowMatchfinderMode,
                                                ZSTD_dictMode_e dictMode)
{
    static constexpr ZSTD_blockCompressor blockCompressor[4][ZSTD_btultra2 + 1] = {
        {ZSTD_compressBlock_fast, ZSTD_compressBlock_fast, ZSTD_compressBlock_doubleFast, ZSTD_compressBlock_greedy,
         ZSTD_compressBlock_lazy, ZSTD_compressBlock_lazy2, ZSTD_compressBlock_btlazy2, ZSTD_compressBlock_btopt,
         ZSTD_compressBlock_btultra, ZSTD_compressBlock_btultra2},
        {ZSTD_compressBlock_fast_extDict, ZSTD_compressBlock_fast_extDict, ZSTD_compressBlock_doubleFast_extDict,
         ZSTD_compressBlock_greedy_extDict, ZSTD_compressBlock_lazy_extDict, ZSTD_compressBlock_lazy2_extDict,
         ZSTD_compressBlock_btlazy2_extDict, ZSTD_compressBlock_btopt_extDict, ZSTD_compressBlock_btultra_extDict,
         ZSTD_compressBlock_btultra_extDict},
        {ZSTD_compressBlock_fast_dictMatchState, ZSTD_compressBlock_fast_dictMatchState,
         ZSTD_compressBlock_doubleFast_dictMatchState, ZSTD_compressBlock_greedy_dictMatchState,
         ZSTD_compressBlock_lazy_dictMatchState, ZSTD_compressBlock_lazy2_dictMatchState,
         ZSTD_compressBlock_btlazy2_dictMatchState, ZSTD_compressBlock_btopt_dictMatchState,
         ZSTD_compressBlock_btultra_dictMatchState, ZSTD_compressBlock_btultra_dictMatchState},
        {nullptr, nullptr, nullptr, ZSTD_compressBlock_greedy_dedicatedDictSearch,
         ZSTD_compressBlock_lazy_dedicatedDictSearch, ZSTD_compressBlock_lazy2_dedicatedDictSearch, nullptr, nullptr,
         nullptr, nullptr},
    };
    // Row-based searchers for greedy, lazy and lazy2, by dictionary mode.
    static constexpr ZSTD_blockCompressor rowBasedBlockCompressors[4][3] = {
        {ZSTD_compressBlock_greedy_row, ZSTD_compressBlock_lazy_row, ZSTD_compressBlock_lazy2_row},
        {ZSTD_compressBlock_greedy_extDict_row, ZSTD_compressBlock_lazy_extDict_row,
         ZSTD_compressBlock_lazy2_extDict_row},
        {ZSTD_compressBlock_greedy_dictMatchState_row, ZSTD_compressBlock_lazy_dictMatchState_row,
         ZSTD_compressBlock_lazy2_dictMatchState_row},
        {ZSTD_compressBlock_greedy_dedicatedDictSearch_row, ZSTD_compressBlock_lazy_dedicatedDictSearch_row,
         ZSTD_compressBlock_lazy2_dedicatedDictSearch_row},
    };
    // The row variants exist for three strategies, hence the index relative to ZSTD_greedy. The
    // mode has to be resolved, since ZSTD_ps_auto would pick the chain versions.
    if (rowMatchFinderUsed(strat, rowMatchfinderMode))
        return rowBasedBlockCompressors[dictMode][strat - ZSTD_greedy];
    return blockCompressor[dictMode][strat];
}

size_t ZSTD_writeFrameHeader(void* dst, size_t dstCapacity, const ZSTD_CCtx_params* params, U64 pledgedSrcSize,
                             U32 dictID)
{
    BYTE* const op = static_cast<BYTE*>(dst);
    // Size code for the id: 0 for none, then 1, 2 or 4 bytes. An id of 300 gives code 2, written
    // as two bytes.
    const U32 dictIDSizeCodeLength = (dictID > 0) + (dictID >= 256) + (dictID >= 65536);
    const U32 dictIDSizeCode = params->fParams.noDictIDFlag ? 0 : dictIDSizeCodeLength;
    const U32 checksumFlag = params->fParams.checksumFlag > 0;
    const U64 windowSize = U64(1) << params->cParams.windowLog;
    // When the window covers the whole content, the window byte is omitted and the decoder uses
    // the content size instead.
    const U32 singleSegment = params->fParams.contentSizeFlag && windowSize >= pledgedSrcSize;
    const BYTE windowLogByte = BYTE((params->cParams.windowLog - ZSTD_WINDOWLOG_ABSOLUTEMIN) << 3);
    // Codes 0 to 3 stand for 1, 2, 4 or 8 bytes. The two-byte form stores the size less 256 and so
    // reaches 65791: a size of 1000 is written as 744.
    const U32 fcsCode = params->fParams.contentSizeFlag
                            ? (pledgedSrcSize >= 256) + (pledgedSrcSize >= 65536 + 256) + (pledgedSrcSize >= 0xFFFFFFFFu)
                            : 0;
    const BYTE frameHeaderDescriptionByte =
        BYTE(dictIDSizeCode + (checksumFlag << 2) + (singleSegment << 5) + (fcsCode << 6));
    size_t pos = 0;

    // Asks for room for the largest header, even if the actual one would be shorter.
    RETURN_ERROR_IF(dstCapacity < ZSTD_FRAMEHEADERSIZE_MAX, dstSizeTooSmall);
    // The magicless format begins directly with the descriptor byte.
    if (params->format == ZSTD_f_zstd1) {
        writeLE32(dst, ZSTD_MAGICNUMBER);
        pos = 4;
    }
    op[pos++] = frameHeaderDescriptionByte;
    if (!singleSegment) op[pos++] = windowLogByte;
    switch (dictIDSizeCode) {
    default:
    case 0:
        break;
    case 1:
        op[pos] = BYTE(dictID);
        pos++;
        break;
    case 2:
        writeLE16(op + pos, U16(dictID));
        pos += 2;
        break;
    case 3:
        writeLE32(op + pos, dictID);
        pos += 4;
        break;
    }
    switch (fcsCode) {
    default:
    case 0:
        // Code 0 is ambiguous: a single byte of size if there is a single segment, otherwise no
        // size field at all.
        if (singleSegment) op[pos++] = BYTE(pledgedSrcSize);
        break;
    case 1:
        writeLE16(op + pos, U16(pledgedSrcSize - 256));
        pos += 2;
        break;
    case 2:
        writeLE32(op + pos, U32(pledgedSrcSize));
        pos += 4;
        break;
    case 3:
        writeLE64(op + pos, pledgedSrcSize);
        pos += 8;
        break;
    }
    return pos;
}

size_t ZSTD_writeLastEmptyBlock(void* dst, size_t dstCapacity)
{
    RETURN_ERROR_IF(dstCapacity < ZSTD_BLOCKHEADERSIZE, dstSizeTooSmall);
    const U32 cBlockHeader24 = 1 /*lastBlock*/ + (U32(bt_raw) << 1);
    writeLE24(dst, cBlockHeader24);
    return ZSTD_BLOCKHEADERSIZE;
}

// Begins a frame. The dictionary's own parameters are used for sources that are small, unknown or
// not much larger than the dictionary; larger ones get their own parameters and the content is
// inserted again.
size_t ZSTD_compressBegin_internal(ZSTD_CCtx* cctx, const ZSTD_CCtx_params* params, U64 pledgedSrcSize,
                                   ZSTD_buffered_policy_e zbuff, const ZSTD_CDict* cdict)
{
    if (cdict != nullptr && cdict->contentSize > 0 && params->attachDictPref != ZSTD_dictForceLoad &&
        (pledgedSrcSize < ZSTD_USE_CDICT_PARAMS_SRCSIZE_CUTOFF ||
         pledgedSrcSize < cdict->contentSize * ZSTD_USE_CDICT_PARAMS_DICTSIZE_MULTIPLIER ||
         pledgedSrcSize == ZSTD_CONTENTSIZE_UNKNOWN || cdict->compressionLevel == 0))
        return resetUsingCDict(cctx, cdict, params, pledgedSrcSize, zbuff);

    // The size of the content is passed along so that a very large dictionary restarts the
    // indices.
    FORWARD_IF_ERROR(resetCCtxInternal(cctx, params, pledgedSrcSize, cdict ? cdict->contentSize : 0,
                                       ZSTDcrp_makeClean, zbuff));
    cctx->dictID = 0;
    cctx->dictContentSize = 0;
    if (cdict != nullptr && cdict->contentSize > 0) {
        ZSTD_matchState_t* const ms = &cctx->blockState.matchState;
        FORWARD_IF_ERROR(loadDictionaryContent(ms, &cctx->appliedParams, cdict->dictContent, cdict->contentSize,
                                               ZSTD_dtlm_fast, ZSTD_tfp_forCCtx, cctx->ldmState));
        // The entropy state follows the reset, which has just put prevCBlock back to defaults.
        std::memcpy(cctx->blockState.prevCBlock, &cdict->cBlockState, sizeof(cdict->cBlockState));
        cctx->dictID = cctx->appliedParams.fParams.noDictIDFlag ? 0 : cdict->dictID;
        cctx->dictContentSize = cdict->contentSize;
    }
    return 0;
}

size_t ZSTD_compressContinue_public(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src,
                                    size_t srcSize)
{
    return compressContinueInternal(cctx, dst, dstCapacity, src, srcSize, 0);
}

size_t ZSTD_compressEnd_public(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    // An empty source is allowed: the header is written here and the epilogue adds an empty last
    // block.
    const size_t cSize = compressContinueInternal(cctx, dst, dstCapacity, src, srcSize, 1);
    FORWARD_IF_ERROR(cSize);
    const size_t endResult = writeEpilogue(cctx, static_cast<char*>(dst) + cSize, dstCapacity - cSize);
    FORWARD_IF_ERROR(endResult);
    if (cctx->pledgedSrcSizePlusOne != 0) {
        // Checks for exact equality; a frame that received less than pledged has already been
        // written, but its header states a wrong size, so an error is returned.
        RETURN_ERROR_IF(cctx->pledgedSrcSizePlusOne != cctx->consumedSrcSize + 1, srcSizeWrong);
    }
    return cSize + endResult;
}

size_t ZSTD_compressBegin_usingPrefix(ZSTD_CCtx* cctx, const ZSTD_CCtx_params* params, const void* prefix,
                                      size_t prefixSize, U64 pledgedSrcSize)
{
    // Frames started this way are not streamed, so no input or output buffer is reserved.
    FORWARD_IF_ERROR(resetCCtxInternal(cctx, params, pledgedSrcSize, prefixSize, ZSTDcrp_makeClean,
                                       ZSTDb_not_buffered));
    cctx->dictID = 0;
    cctx->dictContentSize = 0;
    if (prefix != nullptr && prefixSize > 0) {
        ZSTD_reset_compressedBlockState(cctx->blockState.prevCBlock);
        // The prefix is raw content: no magic number is looked for and no id is recorded. It is
        // not copied and must stay in place while the frame is compressed.
        FORWARD_IF_ERROR(loadDictionaryContent(&cctx->blockState.matchState, &cctx->appliedParams, prefix, prefixSize,
                                               ZSTD_dtlm_fast, ZSTD_tfp_forCCtx, cctx->ldmState));
        cctx->dictContentSize = prefixSize;
    }
    return 0;
}

void ZSTD_invalidateRepCodes(ZSTD_CCtx* cctx)
{
    // Zero is no possible distance, so the finder cannot match through these entries and the next
    // block does not depend on offsets from before it.
    for (unsigned i = 0; i < ZSTD_REP_NUM; ++i) cctx->blockState.prevCBlock->rep[i] = 0;
}

size_t ZSTD_referenceExternalSequences(ZSTD_CCtx* cctx, rawSeq* seq, size_t nbSeq)
{
    // Must come between the start of the frame and its first input: the reset clears the
    // reference, and once the header is written blocks may have been made.
    RETURN_ERROR_IF(cctx->stage != ZSTDcs_init, stageWrong);
    RETURN_ERROR_IF(cctx->appliedParams.ldmParams.enableLdm == ZSTD_ps_enable, parameterUnsupported);
    // The array is used in place and has to stay valid until the frame is finished.
    cctx->externSeqStore = RawSeqStore_t{seq, 0, 0, nbSeq, nbSeq};
    return 0;
}

} // namespace zstd_compress

// ---- public interface --------------------------------------------------------------------------

using namespace zstd_compress;

size_t ZSTD_compressBound(size_t srcSize)
{
    // Beyond this size the result could not be represented, so an error code comes back. In a
    // comparison with a capacity it acts as a size that does not fit.
    if (srcSize >= 0xFF00FF00FF00FF00ULL) return ZSTD_ERROR(srcSizeWrong);
    // Small inputs get a margin that shrinks as they approach 128 KiB: 1000 bytes give 1000 + 3 +
    // 63 = 1066, and 131072 bytes give 131584 with no margin.
    const size_t margin = srcSize < (128 << 10) ? ((128 << 10) - srcSize) >> 11 : 0;
    return srcSize + (srcSize >> 8) + margin;
}

// The worst case of one full block, its header and the 4-byte checksum, so a buffer of this size
// can take any whole block.
size_t ZSTD_CStreamOutSize() { return ZSTD_compressBound(ZSTD_BLOCKSIZE_MAX) + ZSTD_BLOCKHEADERSIZE + 4; }

ZSTD_CCtx* ZSTD_createCCtx_advanced(ZSTD_customMem customMem)
{
    // Allocation and release functions come as a pair; giving only one of them is refused, since
    // memory would be released by a function that did not allocate it.
    if (!customMem.customAlloc ^ !customMem.customFree) return nullptr;
    void* const mem = customMalloc(sizeof(ZSTD_CCtx), customMem);
    if (!mem) return nullptr;
    ZSTD_CCtx* const cctx = new (mem) ZSTD_CCtx{};
    cctx->customMem = customMem;
    initParams(&cctx->requestedParams, ZSTD_CLEVEL_DEFAULT);
    return cctx;
}

ZSTD_CCtx* ZSTD_createCCtx() { return ZSTD_createCCtx_advanced(ZSTD_customMem{nullptr, nullptr, nullptr}); }

size_t ZSTD_freeCCtx(ZSTD_CCtx* cctx)
{
    if (cctx == nullptr) return 0;
    // Copied out because the context itself is destroyed before its memory is handed back.
    const ZSTD_customMem customMem = cctx->customMem;
    clearDictionaries(cctx);
    ZSTDMT_freeCCtx(cctx->mtctx);
    std::free(cctx->extSeqBuf);
    freeWorkspace(&cctx->workspace, customMem);
    cctx->~ZSTD_CCtx_s();
    customFree(cctx, customMem);
    return 0;
}

size_t ZSTD_CCtx_reset(ZSTD_CCtx* cctx, ZSTD_ResetDirective reset)
{
    // Abandons the current frame but keeps parameters, dictionaries and memory, so the next frame
    // can start cheaply.
    if (reset == ZSTD_reset_session_only || reset == ZSTD_reset_session_and_parameters) {
        cctx->streamStage = zcss_init;
        cctx->pledgedSrcSizePlusOne = 0;
        // Stable input held back by an abandoned frame must not leak into the next one.
        cctx->stableIn_notConsumed = 0;
    }
    if (reset == ZSTD_reset_parameters || reset == ZSTD_reset_session_and_parameters) {
        // Parameters and dictionaries may not change within a frame. Resetting both works at any
        // time, because the session part above has just set the initial stage.
        RETURN_ERROR_IF(cctx->streamStage != zcss_init, stageWrong);
        initParams(&cctx->requestedParams, ZSTD_CLEVEL_DEFAULT);
        clearDictionaries(cctx);
    }
    return 0;
}

size_t ZSTD_CCtx_setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter param, int value)
{
    if (cctx->streamStage != zcss_init) {
        // Within a frame only the level and search parameters may change; they apply from the next frame.
        RETURN_ERROR_IF(!isUpdateAuthorized(param), stageWrong);
        // compressStreamWorkers looks at this flag to pass the change on to its jobs.
        cctx->cParamsChanged = 1;
    }
    return ZSTD_CCtxParams_setParameter(&cctx->requestedParams, param, value);
}

size_t ZSTD_CCtx_setPledgedSrcSize(ZSTD_CCtx* cctx, unsigned long long pledgedSrcSize)
{
    RETURN_ERROR_IF(cctx->streamStage != zcss_init, stageWrong);
    // Passing ZSTD_CONTENTSIZE_UNKNOWN wraps to 0, which again means that no size was pledged.
    cctx->pledgedSrcSizePlusOne = pledgedSrcSize + 1;
    return 0;
}

size_t ZSTD_compressStream2(ZSTD_CCtx* cctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input, ZSTD_EndDirective endOp)
{
    RETURN_ERROR_IF(output->pos > output->size, dstSizeTooSmall);
    RETURN_ERROR_IF(input->pos > input->size, srcSizeWrong);
    RETURN_ERROR_IF(unsigned(endOp) > unsigned(ZSTD_e_end), parameterOutOfBound);

    if (cctx->streamStage == zcss_init) {
        const size_t inputSize = input->size - input->pos;
        // Includes bytes held back earlier, which were reported as consumed but have not been
        // compressed.
        const size_t totalInputSize = inputSize + cctx->stableIn_notConsumed;
        if (cctx->requestedParams.inBufferMode == ZSTD_bm_stable && endOp == ZSTD_e_continue &&
            totalInputSize < ZSTD_BLOCKSIZE_MAX) {
            // Stable input: hold small inputs back until there is enough for a block.
            if (cctx->stableIn_notConsumed) {
                RETURN_ERROR_IF(input->src != cctx->expectedInBuffer.src, stabilityConditionNotRespected);
                RETURN_ERROR_IF(input->pos != cctx->expectedInBuffer.size, stabilityConditionNotRespected);
            }
            input->pos = input->size;
            cctx->expectedInBuffer = *input;
            // Two pieces of 50000 bytes are both held back; a third of 40000 brings the total to
            // 140000, above 128 KiB, and the frame starts with all three. Until then no parameters
            // are resolved.
            cctx->stableIn_notConsumed += inputSize;
            // Non-zero, as a frame header at least is still to come.
            return frameHeaderSizeMin(cctx->requestedParams.format);
        }
        // The total is passed, so a frame that ends with this call pledges the held-back bytes
        // too.
        FORWARD_IF_ERROR(initCompressStream2(cctx, endOp, totalInputSize));
        setBufferExpectations(cctx, output, input);
    }
    // Also passes on the first call, whose expectations were recorded just above.
    FORWARD_IF_ERROR(checkBufferStability(cctx, output, input));
    if (cctx->appliedParams.nbWorkers > 0) {
        const size_t flushMin = compressStreamWorkers(cctx, output, input, endOp);
        setBufferExpectations(cctx, output, input);
        return flushMin;
    }
    FORWARD_IF_ERROR(compressStreamGeneric(cctx, output, input, endOp));
    setBufferExpectations(cctx, output, input);
    // Bytes still waiting in the internal buffer. Zero after ZSTD_e_end means that the frame is
    // complete.
    return cctx->outBuffContentSize - cctx->outBuffFlushedSize;
}

size_t ZSTD_compressStream2_simpleArgs(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, size_t* dstPos,
                                       const void* src, size_t srcSize, size_t* srcPos, ZSTD_EndDirective endOp)
{
    ZSTD_outBuffer output{dst, dstCapacity, *dstPos};
    ZSTD_inBuffer input{src, srcSize, *srcPos};
    // The positions are written back on errors as well, so the caller sees how far the call got.
    const size_t cErr = ZSTD_compressStream2(cctx, &output, &input, endOp);
    *dstPos = output.pos;
    *srcPos = input.pos;
    return cErr;
}

size_t ZSTD_compress2(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    const ZSTD_bufferMode_e originalInBufferMode = cctx->requestedParams.inBufferMode;
    const ZSTD_bufferMode_e originalOutBufferMode = cctx->requestedParams.outBufferMode;
    // Discards an unfinished frame, so the call always begins a new one.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    // Both buffers are the caller's for the whole call: no internal copies.
    cctx->requestedParams.inBufferMode = ZSTD_bm_stable;
    cctx->requestedParams.outBufferMode = ZSTD_bm_stable;
    size_t oPos = 0;
    size_t iPos = 0;
    const size_t result =
        ZSTD_compressStream2_simpleArgs(cctx, dst, dstCapacity, &oPos, src, srcSize, &iPos, ZSTD_e_end);
    // Restored before the result is examined; an early return would leave the context in stable
    // mode for later streaming.
    cctx->requestedParams.inBufferMode = originalInBufferMode;
    cctx->requestedParams.outBufferMode = originalOutBufferMode;
    FORWARD_IF_ERROR(result);
    // Something remains to be written, and with a one-shot call that can only mean that dst was
    // too small.
    RETURN_ERROR_IF(result != 0, dstSizeTooSmall);
    return oPos;
}

ZSTD_CDict* ZSTD_createCDict(const void* dict, size_t dictSize, int compressionLevel)
{
    if (dict == nullptr && dictSize) return nullptr;
    // The dedicated search layout is not requested here; it is reserved for dictionaries loaded
    // into a context with that parameter.
    return createCDictInternal(dict, dictSize, compressionLevel, 0);
}

size_t ZSTD_freeCDict(ZSTD_CDict* cdict)
{
    freeCDict(cdict);
    return 0;
}

unsigned ZSTD_getDictID_fromCDict(const ZSTD_CDict* cdict) { return cdict ? cdict->dictID : 0; }

size_t ZSTD_CCtx_loadDictionary(ZSTD_CCtx* cctx, const void* dict, size_t dictSize)
{
    RETURN_ERROR_IF(cctx->streamStage != zcss_init, stageWrong);
    // The old dictionary goes first, so passing null or size 0 serves to remove it.
    clearDictionaries(cctx);
    if (dict == nullptr || dictSize == 0) return 0;
    // A formatted dictionary's entropy tables are checked now, so that damaged
    // ones are refused here rather than at the first compression.
    if (dictSize >= 8 && readLE32(dict) == ZSTD_MAGIC_DICTIONARY) {
        // Allocated on the heap because the entropy tables make this record large for the stack.
        // The result is thrown away; the tables are read again when the dictionary is prepared.
        auto* const scratch = static_cast<ZSTD_compressedBlockState_t*>(std::malloc(sizeof(ZSTD_compressedBlockState_t)));
        RETURN_ERROR_IF(scratch == nullptr, memoryAllocation);
        ZSTD_reset_compressedBlockState(scratch);
        const size_t eaten = loadCEntropy(scratch, dict, dictSize);
        std::free(scratch);
        FORWARD_IF_ERROR(eaten);
    }
    cctx->dictBuffer = std::malloc(dictSize);
    RETURN_ERROR_IF(cctx->dictBuffer == nullptr, memoryAllocation);
    // Only the bytes are kept now. The level may still change before the first frame, and the
    // tables depend on it.
    std::memcpy(cctx->dictBuffer, dict, dictSize);
    cctx->dictBufferSize = dictSize;
    return 0;
}

size_t ZSTD_CCtx_refCDict(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict)
{
    RETURN_ERROR_IF(cctx->streamStage != zcss_init, stageWrong);
    // Releases a loaded dictionary, so that there is one source of dictionaries at a time. The new
    // one is stored by pointer and must outlive its use.
    clearDictionaries(cctx);
    cctx->cdict = cdict;
    return 0;
}

void ZSTD_registerSequenceProducer(ZSTD_CCtx* cctx, void* sequenceProducerState,
                                   ZSTD_sequenceProducer_F sequenceProducer)
{
    // Null unregisters the producer. The result buffer is sized in resetCCtxInternal, so a
    // producer has to be registered before the frame begins.
    cctx->extSeqProducer = sequenceProducer;
    cctx->extSeqProducerState = sequenceProducer ? sequenceProducerState : nullptr;
}

size_t ZSTD_generateSequences(ZSTD_CCtx* zc, ZSTD_Sequence* outSeqs, size_t outSeqsSize, const void* src,
                              size_t srcSize)
{
    // The collector belongs to this context and is filled in block order, which jobs on other
    // threads would not respect.
    RETURN_ERROR_IF(zc->requestedParams.nbWorkers != 0, parameterUnsupported);
    // The compressed output is not wanted, but the normal path runs and may write raw blocks, so
    // it gets a full-sized scratch buffer.
    const size_t dstCapacity = ZSTD_compressBound(srcSize);
    void* const dst = std::malloc(dstCapacity);
    RETURN_ERROR_IF(dst == nullptr, memoryAllocation);
    // Switches block compression to recording. ZSTD_compress2 then goes through the usual block
    // splitting and match search.
    zc->seqCollector = SeqCollector{1, outSeqs, 0, outSeqsSize};
    const size_t ret = ZSTD_compress2(zc, dst, dstCapacity, src, srcSize);
    std::free(dst);
    // Turned off before the error check, so later calls on this context compress normally.
    // seqIndex is left in place for the return value.
    zc->seqCollector.collectSequences = 0;
    FORWARD_IF_ERROR(ret);
    return zc->seqCollector.seqIndex;
}

size_t ZSTD_compressSequences(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const ZSTD_Sequence* inSeqs,
                              size_t inSeqsSize, const void* src, size_t srcSize)
{
    BYTE* op = static_cast<BYTE*>(dst);
    BYTE* const ostart = op;
    const BYTE* ip = static_cast<const BYTE*>(src);
    // The blocks are taken from the delimiters in the array; the mode without them is not
    // supported here.
    RETURN_ERROR_IF(cctx->requestedParams.blockDelimiters != 1, parameterUnsupported);
    RETURN_ERROR_IF(cctx->requestedParams.nbWorkers != 0, parameterUnsupported);
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    const ZSTD_bufferMode_e originalInBufferMode = cctx->requestedParams.inBufferMode;
    const ZSTD_bufferMode_e originalOutBufferMode = cctx->requestedParams.outBufferMode;
    cctx->requestedParams.inBufferMode = ZSTD_bm_stable; // no internal buffers: nothing is streamed
    cctx->requestedParams.outBufferMode = ZSTD_bm_stable;
    // Starts the frame as a complete one of srcSize bytes, which sets the pledged size and any
    // dictionary. The buffer modes are restored right after, even if it failed.
    const size_t init = initCompressStream2(cctx, ZSTD_e_end, srcSize);
    cctx->requestedParams.inBufferMode = originalInBufferMode;
    cctx->requestedParams.outBufferMode = originalOutBufferMode;
    FORWARD_IF_ERROR(init);

    const size_t frameHeaderSize =
        ZSTD_writeFrameHeader(op, dstCapacity, &cctx->appliedParams, srcSize, cctx->dictID);
    FORWARD_IF_ERROR(frameHeaderSize);
    op += frameHeaderSize;
    dstCapacity -= frameHeaderSize;
    if (cctx->appliedParams.fParams.checksumFlag && srcSize) XXH64_update(&cctx->xxhState, src, srcSize);

    // Shared by all blocks: idx walks through the array, and posInSrc lets the offset check count
    // the bytes of earlier blocks.
    ZSTD_SequencePosition seqPos{0, 0};
    size_t remaining = srcSize;
    // The loop below does not run for an empty source, yet a frame needs a last block, so an empty
    // raw one is written.
    if (remaining == 0) {
        RETURN_ERROR_IF(dstCapacity < 4, dstSizeTooSmall);
        writeLE24(op, 1 + (U32(bt_raw) << 1));
        op += ZSTD_BLOCKHEADERSIZE;
        dstCapacity -= ZSTD_BLOCKHEADERSIZE;
    }
    while (remaining) {
        // A block runs to its delimiter.
        size_t blockSize = 0;
        size_t end = seqPos.idx;
        for (; end < inSeqsSize; ++end) {
            // The delimiter's own literal length is included before the loop stops. With sequences
            // of 10 + 20 and 5 + 15 and a delimiter with 7 literals, the block is 57 bytes.
            blockSize += size_t(inSeqs[end].litLength) + inSeqs[end].matchLength;
            if (inSeqs[end].offset == 0 && inSeqs[end].matchLength == 0) break;
        }
        RETURN_ERROR_IF(end == inSeqsSize, externalSequencesInvalid); // no delimiter
        // A block may neither pass the end of the source nor exceed the frame's block size, for
        // which the store was allocated.
        RETURN_ERROR_IF(blockSize > remaining || blockSize > cctx->blockSize, externalSequencesInvalid);
        const U32 lastBlock = blockSize == remaining;
        ZSTD_resetSeqStore(&cctx->seqStore);
        FORWARD_IF_ERROR(copySequencesToSeqStoreExplicitBlockDelim(cctx, &seqPos, inSeqs, inSeqsSize, ip, blockSize,
                                                                   cctx->appliedParams.searchForExternalRepcodes));
        RETURN_ERROR_IF(dstCapacity < ZSTD_BLOCKHEADERSIZE + MIN_CBLOCK_SIZE + 1, dstSizeTooSmall);
        size_t cBlockSize;
        if (blockSize < MIN_CBLOCK_SIZE + ZSTD_BLOCKHEADERSIZE + 1 + 1) {
            // Its sequences were still copied, to check them and to move seqPos past the
            // delimiter. The history is not confirmed, as the decoder sees a raw block.
            cBlockSize = noCompressBlock(op, dstCapacity, ip, blockSize, lastBlock);
            FORWARD_IF_ERROR(cBlockSize);
        } else {
            const size_t cSeqsSize = entropyCompressSeqStore(
                &cctx->seqStore, &cctx->blockState.prevCBlock->entropy, &cctx->blockState.nextCBlock->entropy,
                &cctx->appliedParams, op + ZSTD_BLOCKHEADERSIZE, dstCapacity - ZSTD_BLOCKHEADERSIZE, blockSize,
                cctx->entropyWorkspace, ENTROPY_WORKSPACE_SIZE);
            FORWARD_IF_ERROR(cSeqsSize);
            // Takes priority over the raw case, which a body size of 0 would otherwise select.
            // Neither form confirms the new state.
            if (!cctx->isFirstBlock && cSeqsSize < 25 && ZSTD_isRLE(ip, blockSize)) {
                writeLE24(op, lastBlock + (U32(bt_rle) << 1) + U32(blockSize << 3));
                op[3] = ip[0];
                cBlockSize = 4;
            } else if (cSeqsSize == 0) {
                cBlockSize = noCompressBlock(op, dstCapacity, ip, blockSize, lastBlock);
                FORWARD_IF_ERROR(cBlockSize);
            } else {
                // Swaps in the state that the copy and the entropy coder prepared in nextCBlock;
                // the next block's repeat codes build on it.
                confirmRepcodesAndEntropyTables(&cctx->blockState);
                writeLE24(op, lastBlock + (U32(bt_compressed) << 1) + U32(cSeqsSize << 3));
                cBlockSize = ZSTD_BLOCKHEADERSIZE + cSeqsSize;
            }
            if (cctx->blockState.prevCBlock->entropy.fse.offcode_repeatMode == FSE_repeat_valid)
                cctx->blockState.prevCBlock->entropy.fse.offcode_repeatMode = FSE_repeat_check;
        }
        op += cBlockSize;
        dstCapacity -= cBlockSize;
        ip += blockSize;
        remaining -= blockSize;
        cctx->isFirstBlock = 0;
    }
    if (cctx->appliedParams.fParams.checksumFlag) {
        RETURN_ERROR_IF(dstCapacity < 4, dstSizeTooSmall);
        // Covers the original source, hashed in full after the header was written.
        writeLE32(op, U32(XXH64_digest(&cctx->xxhState)));
        op += 4;
    }
    // Returns the streaming stage to its initial value, so parameters can be changed and another
    // frame started.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    return size_t(op - ostart);
}
