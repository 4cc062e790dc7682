// The multithreaded compressor.
//
// The caller's thread copies input into one shared round buffer, cuts it into
// jobs of the target size (in the rsync-friendly mode also at synchronization
// points of a rolling hash, so that equal content gives equal cuts) and posts
// them to the worker pool through a table of job slots. A worker compresses
// its job with a pooled context into a pooled output buffer, with the last
// bytes of the previous job loaded as prefix. Long-distance matching and the
// frame checksum need the jobs in order: they run in a serial stage that jobs
// pass strictly by job number. The caller's thread hands out the jobs' output
// in job order, so the result is one ordinary frame: job 0 carries the frame
// header, the last job the last block and the checksum.
//
// When the caller's whole input is there from the start and stays unchanged
// until the frame ends (stable input ended at once, as the one-shot entry
// gives it), jobs read it where it is instead: the cuts, prefixes and thus
// the frame are the same, without the copy that would delay every job.
#include "zstdmt_compress.h"

#include "zstd_ldm.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <vector>

namespace zstd_compress {

namespace {

// Caps automatic job sizes at 1 GiB; computeTargetJobLog clamps to it, for instance when a
// windowLog of 31 would ask for 2^33 bytes.
inline constexpr U32 ZSTDMT_JOBLOG_MAX = 30;
inline constexpr size_t ZSTDMT_CHUNK_SIZE = 4 * ZSTD_BLOCKSIZE_MAX; // 512 KiB
// The rolling hash covers this many bytes, so whether a position qualifies as a cut depends on the
// 32 bytes before it and not on anything earlier. That is what lets cuts fall back into step after
// an insertion or deletion further up in the input.
inline constexpr size_t RSYNC_LENGTH = 32;
inline constexpr size_t RSYNC_MIN_BLOCK_SIZE = 128 * 1024;
// Added to each byte before hashing. Without it a run of zero bytes would hash to 0 whatever its
// length.
inline constexpr U64 ZSTD_ROLL_HASH_CHAR_OFFSET = 10;

// Computes prime^(length - 1) modulo 2^64, the weight that the oldest byte of a full hash window
// carries. For length 3 the loop multiplies twice, giving prime^2; lengths 0 and 1 give 1.
constexpr U64 rollingHashPrimePower(size_t length)
{
    U64 power = 1;
    for (size_t i = 0; i + 1 < length; ++i) power *= prime8bytes;
    return power;
}
static_assert(rollingHashPrimePower(RSYNC_LENGTH) == 0xF5507FE35F91F8CBULL);

// Slides the hash by one byte in constant time. A window b0..b31 hashes to the sum of (b + offset)
// * prime^(31 - i), so the oldest byte is subtracted at weight prime^31 first, the rest is then
// raised by one power, and the new byte enters at weight 1. Unsigned wraparound is part of the
// arithmetic. The removal must come before the multiplication, or primePower would no longer match
// the weight of toRemove.
inline U64 rollingHashRotate(U64 hash, BYTE toRemove, BYTE toAdd, U64 primePower)
{
    hash -= (toRemove + ZSTD_ROLL_HASH_CHAR_OFFSET) * primePower;
    hash *= prime8bytes;
    hash += toAdd + ZSTD_ROLL_HASH_CHAR_OFFSET;
    return hash;
}

// Zero-filled allocation. The create functions depend on the zeroes: when a later step fails they
// hand the half-built object to the matching free function, which then finds null pointers and
// zero counts rather than garbage.
void* customCalloc(size_t size, ZSTD_customMem cMem)
{
    void* const p = customMalloc(size, cMem);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

// A writable piece of memory with its size. A null start stands for "no buffer", and releasing
// such a value does nothing. The struct itself frees nothing; ownership moves by hand between
// pools, job slots and the input state.
struct buffer_t {
    void* start;
    size_t capacity;
};
inline constexpr buffer_t g_nullBuffer{nullptr, 0};

// A read-only view of input that belongs to someone else, either the round buffer or the caller's
// own input.
struct range_t {
    const void* start;
    size_t size;
};
inline constexpr range_t kNullRange{nullptr, 0};

// ---- buffer pool -----------------------------------------------------------------------------
// Output buffers of the jobs; the same pool, counting raw sequences, serves
// the long-distance matcher (a buffer size of 0 means it is not used).

struct ZSTDMT_bufferPool {
    // The mutex covers the stack below it: entries 0 to nbBuffers - 1 of the table are idle
    // buffers and the entries above hold null. totalBuffers limits how many idle buffers are kept,
    // not how many may be in use at once.
    pthread_mutex_t poolMutex;
    size_t bufferSize;
    unsigned totalBuffers;
    unsigned nbBuffers;
    ZSTD_customMem cMem;
    buffer_t* buffers;
};

// Frees the idle buffers and then the pool. Buffers still handed out are not in the table, so
// whoever holds them remains responsible for them. It also accepts a pool whose table was not
// allocated, which the failure path of the create function needs.
void ZSTDMT_freeBufferPool(ZSTDMT_bufferPool* bufPool)
{
    if (bufPool == nullptr) return;
    if (bufPool->buffers != nullptr) {
        for (unsigned u = 0; u < bufPool->totalBuffers; ++u) customFree(bufPool->buffers[u].start, bufPool->cMem);
        customFree(bufPool->buffers, bufPool->cMem);
    }
    pthread_mutex_destroy(&bufPool->poolMutex);
    customFree(bufPool, bufPool->cMem);
}

// Allocates the table but no buffers; those come into being on demand in ZSTDMT_getBuffer. The
// starting buffer size is a placeholder until ZSTDMT_setBufferSize sets the one a frame needs.
ZSTDMT_bufferPool* ZSTDMT_createBufferPool(unsigned maxNbBuffers, ZSTD_customMem cMem)
{
    ZSTDMT_bufferPool* const bufPool = static_cast<ZSTDMT_bufferPool*>(customCalloc(sizeof(ZSTDMT_bufferPool), cMem));
    if (bufPool == nullptr) return nullptr;
    if (pthread_mutex_init(&bufPool->poolMutex, nullptr) != 0) {
        customFree(bufPool, cMem);
        return nullptr;
    }
    bufPool->cMem = cMem;
    bufPool->buffers = static_cast<buffer_t*>(customCalloc(maxNbBuffers * sizeof(buffer_t), cMem));
    if (bufPool->buffers == nullptr) {
        ZSTDMT_freeBufferPool(bufPool);
        return nullptr;
    }
    bufPool->bufferSize = 64 * 1024;
    bufPool->totalBuffers = maxNbBuffers;
    bufPool->nbBuffers = 0;
    return bufPool;
}

// Changes only the size asked for from now on. Idle buffers of the former size stay in the table,
// and ZSTDMT_getBuffer discards them one at a time as it meets them.
void ZSTDMT_setBufferSize(ZSTDMT_bufferPool* bufPool, size_t bSize)
{
    pthread_mutex_lock(&bufPool->poolMutex);
    bufPool->bufferSize = bSize;
    pthread_mutex_unlock(&bufPool->poolMutex);
}

// A pool keeping fewer buffers than asked for is replaced by a larger empty one.
ZSTDMT_bufferPool* ZSTDMT_expandBufferPool(ZSTDMT_bufferPool* srcBufPool, unsigned maxNbBuffers)
{
    if (srcBufPool == nullptr) return nullptr;
    if (srcBufPool->totalBuffers >= maxNbBuffers) return srcBufPool;
    const ZSTD_customMem cMem = srcBufPool->cMem;
    const size_t bSize = srcBufPool->bufferSize;
    // The old pool is gone before the new one exists, so the caller must store the result even
    // when it is null. The buffer size was saved beforehand, because a new pool starts with its
    // default size.
    ZSTDMT_freeBufferPool(srcBufPool);
    ZSTDMT_bufferPool* const newBufPool = ZSTDMT_createBufferPool(maxNbBuffers, cMem);
    if (newBufPool == nullptr) return nullptr;
    ZSTDMT_setBufferSize(newBufPool, bSize);
    return newBufPool;
}

// The most recently kept buffer when its capacity fits (at least the buffer
// size, at most 8 times it); else a new one (capacity 0 when allocation fails).
buffer_t ZSTDMT_getBuffer(ZSTDMT_bufferPool* bufPool)
{
    pthread_mutex_lock(&bufPool->poolMutex);
    const size_t bSize = bufPool->bufferSize;
    if (bufPool->nbBuffers) {
        const buffer_t buf = bufPool->buffers[--bufPool->nbBuffers];
        const size_t availBufferSize = buf.capacity;
        // The slot has to be nulled: ZSTDMT_freeBufferPool walks the whole table, not just the
        // idle part, and would otherwise free a buffer that is in use or already gone.
        bufPool->buffers[bufPool->nbBuffers] = g_nullBuffer;
        if ((availBufferSize >= bSize) & ((availBufferSize >> 3) <= bSize)) {
            pthread_mutex_unlock(&bufPool->poolMutex);
            return buf;
        }
        // A misfit is freed instead of being put back, so after a change of the buffer size the
        // pool sheds its outdated buffers.
        customFree(buf.start, bufPool->cMem);
    }
    pthread_mutex_unlock(&bufPool->poolMutex);
    // The allocation runs outside the lock, so that one slow allocation does not hold up other
    // threads that use the pool.
    buffer_t buffer;
    buffer.start = customMalloc(bSize, bufPool->cMem);
    buffer.capacity = buffer.start == nullptr ? 0 : bSize;
    return buffer;
}

// Puts the buffer on top of the stack, where the next ZSTDMT_getBuffer finds it first. When the
// table is full the buffer is freed instead, after the lock has been dropped.
void ZSTDMT_releaseBuffer(ZSTDMT_bufferPool* bufPool, buffer_t buf)
{
    if (buf.start == nullptr) return;
    pthread_mutex_lock(&bufPool->poolMutex);
    if (bufPool->nbBuffers < bufPool->totalBuffers) {
        bufPool->buffers[bufPool->nbBuffers++] = buf;
        pthread_mutex_unlock(&bufPool->poolMutex);
        return;
    }
    pthread_mutex_unlock(&bufPool->poolMutex);
    customFree(buf.start, bufPool->cMem);
}

using ZSTDMT_seqPool = ZSTDMT_bufferPool;

// Translates a count of sequences into the byte size the shared pool works with. A count of 0
// turns the pool off.
void ZSTDMT_setNbSeq(ZSTDMT_seqPool* seqPool, size_t nbSeq) { ZSTDMT_setBufferSize(seqPool, nbSeq * sizeof(rawSeq)); }

// Returns an empty store that has room for capacity sequences. A null seq has two causes, a pool
// that is turned off or a failed allocation; the job tells them apart by checking whether
// long-distance matching is enabled.
RawSeqStore_t ZSTDMT_getSeq(ZSTDMT_seqPool* seqPool)
{
    if (seqPool->bufferSize == 0) return RawSeqStore_t{nullptr, 0, 0, 0, 0};
    const buffer_t buf = ZSTDMT_getBuffer(seqPool);
    return RawSeqStore_t{static_cast<rawSeq*>(buf.start), 0, 0, 0, buf.capacity / sizeof(rawSeq)};
}

// Rebuilds the buffer from the store, taking the byte size from the capacity. A store without
// memory passes through harmlessly, because ZSTDMT_releaseBuffer ignores a null start.
void ZSTDMT_releaseSeq(ZSTDMT_seqPool* seqPool, RawSeqStore_t seq)
{
    ZSTDMT_releaseBuffer(seqPool, buffer_t{seq.seq, seq.capacity * sizeof(rawSeq)});
}

// The pool starts turned off. ZSTDMT_serialState_reset turns it on for a frame with long-distance
// matching, once the number of sequences per job is known.
ZSTDMT_seqPool* ZSTDMT_createSeqPool(unsigned nbWorkers, ZSTD_customMem cMem)
{
    ZSTDMT_seqPool* const seqPool = ZSTDMT_createBufferPool(nbWorkers, cMem);
    if (seqPool == nullptr) return nullptr;
    ZSTDMT_setNbSeq(seqPool, 0);
    return seqPool;
}

// ---- compression-context pool ------------------------------------------------------------------

struct ZSTDMT_CCtxPool {
    // The first availCCtx entries of cctxs are idle contexts, used as a stack, and totalCCtx is
    // the length of the table. Both the count and the table change under this mutex.
    pthread_mutex_t poolMutex;
    int totalCCtx;
    int availCCtx;
    ZSTD_customMem cMem;
    ZSTD_CCtx** cctxs;
};

// All contexts must have been returned by now. The loop frees each of the totalCCtx entries, and
// ZSTDMT_getCCtx leaves its pointer behind in the slot, so a context still in use could be freed
// here under its user.
void ZSTDMT_freeCCtxPool(ZSTDMT_CCtxPool* pool)
{
    if (pool == nullptr) return;
    pthread_mutex_destroy(&pool->poolMutex);
    if (pool->cctxs != nullptr) {
        for (int cid = 0; cid < pool->totalCCtx; ++cid) ZSTD_freeCCtx(pool->cctxs[cid]);
        customFree(pool->cctxs, pool->cMem);
    }
    customFree(pool, pool->cMem);
}

// Room for nbWorkers idle contexts; one is created at once.
ZSTDMT_CCtxPool* ZSTDMT_createCCtxPool(int nbWorkers, ZSTD_customMem cMem)
{
    ZSTDMT_CCtxPool* const cctxPool = static_cast<ZSTDMT_CCtxPool*>(customCalloc(sizeof(ZSTDMT_CCtxPool), cMem));
    if (cctxPool == nullptr) return nullptr;
    if (pthread_mutex_init(&cctxPool->poolMutex, nullptr) != 0) {
        customFree(cctxPool, cMem);
        return nullptr;
    }
    cctxPool->totalCCtx = nbWorkers;
    cctxPool->cctxs = static_cast<ZSTD_CCtx**>(customCalloc(size_t(nbWorkers) * sizeof(ZSTD_CCtx*), cMem));
    // The allocator has to be stored before the first failure exit below, because
    // ZSTDMT_freeCCtxPool releases the pool through it.
    cctxPool->cMem = cMem;
    if (cctxPool->cctxs == nullptr) {
        ZSTDMT_freeCCtxPool(cctxPool);
        return nullptr;
    }
    cctxPool->cctxs[0] = ZSTD_createCCtx_advanced(cMem);
    if (cctxPool->cctxs[0] == nullptr) {
        ZSTDMT_freeCCtxPool(cctxPool);
        return nullptr;
    }
    cctxPool->availCCtx = 1;
    return cctxPool;
}

// Replaces a pool that is too small; a pool with enough room is returned as it is, so the number
// of slots does not shrink. The idle contexts of the old pool are freed, and the new one starts
// again with a single context.
ZSTDMT_CCtxPool* ZSTDMT_expandCCtxPool(ZSTDMT_CCtxPool* srcPool, int nbWorkers)
{
    if (srcPool == nullptr) return nullptr;
    if (nbWorkers <= srcPool->totalCCtx) return srcPool;
    const ZSTD_customMem cMem = srcPool->cMem;
    ZSTDMT_freeCCtxPool(srcPool);
    return ZSTDMT_createCCtxPool(nbWorkers, cMem);
}

// Takes the most recently returned context, or creates one outside the lock when none is idle.
// Creation can fail, so the result may be null; the job reports that as an allocation error.
ZSTD_CCtx* ZSTDMT_getCCtx(ZSTDMT_CCtxPool* cctxPool)
{
    pthread_mutex_lock(&cctxPool->poolMutex);
    if (cctxPool->availCCtx) {
        cctxPool->availCCtx--;
        ZSTD_CCtx* const cctx = cctxPool->cctxs[cctxPool->availCCtx];
        pthread_mutex_unlock(&cctxPool->poolMutex);
        return cctx;
    }
    pthread_mutex_unlock(&cctxPool->poolMutex);
    return ZSTD_createCCtx_advanced(cctxPool->cMem);
}

void ZSTDMT_releaseCCtx(ZSTDMT_CCtxPool* pool, ZSTD_CCtx* cctx)
{
    if (cctx == nullptr) return;
    pthread_mutex_lock(&pool->poolMutex);
    if (pool->availCCtx < pool->totalCCtx) {
        pool->cctxs[pool->availCCtx++] = cctx;
    } else {
        // A context made beyond the pool's total is not kept.
        ZSTD_freeCCtx(cctx);
    }
    pthread_mutex_unlock(&pool->poolMutex);
}

// ---- serial stage ----------------------------------------------------------------------------

struct SerialState {
    // Guards everything down to nextJobID and is held for the whole of a job's serial work, which
    // is what makes the stage serial. The producer does not take it for window checks; those use
    // the separate mutex further down, so that they need not wait for a running matcher.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    ZSTD_CCtx_params params;
    ldmState_t ldmState;
    XXH64_state_t xxhState;
    // The number of the job whose turn it is. Jobs with a higher number sleep on cond until it
    // reaches theirs.
    unsigned nextJobID;
    // The long-distance window as the producer may see it.
    pthread_mutex_t ldmWindowMutex;
    pthread_cond_t ldmWindowCond;
    // A copy of the matcher's window, published after each job. The producer compares it with the
    // memory it wants to overwrite.
    ZSTD_window_t ldmWindow;
};

// Prepares the serial stage for a new frame and must run while no job of the mutex's state is
// active, since it changes that state without locking. The parameters come by value: the
// long-distance settings are adjusted in the local copy, which is stored at the end. Returns 0 or
// an error code.
size_t ZSTDMT_serialState_reset(SerialState* serialState, ZSTDMT_seqPool* seqPool, ZSTD_CCtx_params params,
                                size_t jobSize, const void* dict, size_t dictSize,
                                ZSTD_dictContentType_e dictContentType)
{
    if (params.ldmParams.enableLdm == ZSTD_ps_enable) {
        ZSTD_ldm_adjustParameters(&params.ldmParams, &params.cParams);
        // Sizes the sequence stores for a complete job, so that the matcher has room for what a
        // job of jobSize bytes can yield.
        ZSTDMT_setNbSeq(seqPool, ZSTD_ldm_getMaxNbSeq(params.ldmParams, jobSize));
    } else {
        // With matching off, the settings are zeroed as a whole. The next frame that turns it on
        // then compares against a hashLog of 0 and allocates tables of the proper size.
        std::memset(&params.ldmParams, 0, sizeof(params.ldmParams));
    }
    serialState->nextJobID = 0;
    if (params.fParams.checksumFlag) XXH64_reset(&serialState->xxhState, 0);
    if (params.ldmParams.enableLdm == ZSTD_ps_enable) {
        const ZSTD_customMem cMem = params.customMem;
        const unsigned hashLog = params.ldmParams.hashLog;
        const size_t hashSize = (size_t(1) << hashLog) * sizeof(ldmEntry_t);
        const unsigned bucketLog = params.ldmParams.hashLog - params.ldmParams.bucketSizeLog;
        // Reads the settings of the previous frame, which is why serialState->params may only be
        // overwritten at the end of this function.
        const unsigned prevBucketLog =
            serialState->params.ldmParams.hashLog - serialState->params.ldmParams.bucketSizeLog;
        const size_t numBuckets = size_t(1) << bucketLog;
        ZSTD_window_init(&serialState->ldmState.window);
        // Tables are kept from frame to frame while large enough.
        if (serialState->ldmState.hashTable == nullptr || serialState->params.ldmParams.hashLog < hashLog) {
            customFree(serialState->ldmState.hashTable, cMem);
            serialState->ldmState.hashTable = static_cast<ldmEntry_t*>(customMalloc(hashSize, cMem));
        }
        if (serialState->ldmState.bucketOffsets == nullptr || prevBucketLog < bucketLog) {
            customFree(serialState->ldmState.bucketOffsets, cMem);
            serialState->ldmState.bucketOffsets = static_cast<BYTE*>(customMalloc(numBuckets, cMem));
        }
        if (serialState->ldmState.hashTable == nullptr || serialState->ldmState.bucketOffsets == nullptr) {
            serialState->params.ldmParams.hashLog = 0;
            return ZSTD_ERROR(memoryAllocation);
        }
        // Tables that were kept still hold positions from the previous frame, which mean nothing
        // in the new window. Only the part this frame uses is cleared.
        std::memset(serialState->ldmState.hashTable, 0, hashSize);
        std::memset(serialState->ldmState.bucketOffsets, 0, numBuckets);
        serialState->ldmState.loadedDictEnd = 0;
        // Only a dictionary given as raw content is indexed for long-distance matches. It is
        // entered into the window first, because the hash table stores positions relative to the
        // window base.
        if (dictSize > 0 && dictContentType == ZSTD_dct_rawContent) {
            const BYTE* const dictEnd = static_cast<const BYTE*>(dict) + dictSize;
            ZSTD_window_update(&serialState->ldmState.window, dict, dictSize, 0);
            ZSTD_ldm_fillHashTable(&serialState->ldmState, static_cast<const BYTE*>(dict), dictEnd,
                                   &params.ldmParams);
            serialState->ldmState.loadedDictEnd =
                params.forceWindow ? 0 : U32(size_t(dictEnd - serialState->ldmState.window.base));
        }
        // Gives the producer a valid starting picture before any job has passed. No lock is needed
        // while nothing else is running.
        serialState->ldmWindow = serialState->ldmState.window;
    }
    serialState->params = params;
    serialState->params.jobSize = jobSize;
    return 0;
}

// Zeroes the whole state first, so that the table pointers are null and the frame settings start
// out as 0. The results are combined by OR, and a nonzero value means that at least one
// initialization failed.
int ZSTDMT_serialState_init(SerialState* serialState)
{
    std::memset(serialState, 0, sizeof(*serialState));
    int initError = 0;
    initError |= pthread_mutex_init(&serialState->mutex, nullptr);
    initError |= pthread_cond_init(&serialState->cond, nullptr);
    initError |= pthread_mutex_init(&serialState->ldmWindowMutex, nullptr);
    initError |= pthread_cond_init(&serialState->ldmWindowCond, nullptr);
    return initError;
}

// Uses the allocator stored in params, so the caller has to set params.customMem even if no frame
// was ever started; ZSTDMT_createCCtx_advanced does so right after the init.
void ZSTDMT_serialState_free(SerialState* serialState)
{
    const ZSTD_customMem cMem = serialState->params.customMem;
    pthread_mutex_destroy(&serialState->mutex);
    pthread_cond_destroy(&serialState->cond);
    pthread_mutex_destroy(&serialState->ldmWindowMutex);
    pthread_cond_destroy(&serialState->ldmWindowCond);
    customFree(serialState->ldmState.hashTable, cMem);
    customFree(serialState->ldmState.bucketOffsets, cMem);
}

// Runs in job order: long-distance sequences of the job and the checksum.
void ZSTDMT_serialState_update(SerialState* serialState, ZSTD_CCtx* jobCCtx, RawSeqStore_t seqStore, range_t src,
                               unsigned jobID)
{
    // The wait below compares with "less than", because the counter can already be past this job:
    // a later job that failed moves it forward. In that case the job skips the serial work.
    pthread_mutex_lock(&serialState->mutex);
    while (serialState->nextJobID < jobID) pthread_cond_wait(&serialState->cond, &serialState->mutex);
    if (serialState->nextJobID == jobID) {
        if (serialState->params.ldmParams.enableLdm == ZSTD_ps_enable) {
            // Appends the job's source to the matcher's window. This only describes the input
            // correctly when the jobs arrive in input order, hence the strict numbering.
            ZSTD_window_update(&serialState->ldmState.window, src.start, src.size, 0);
            const size_t error = ZSTD_ldm_generateSequences(&serialState->ldmState, &seqStore,
                                                            &serialState->params.ldmParams, src.start, src.size);
            // The table is large enough for every sequence of a job.
            (void)error;
            // The producer may now reuse what the matcher no longer reaches.
            pthread_mutex_lock(&serialState->ldmWindowMutex);
            serialState->ldmWindow = serialState->ldmState.window;
            pthread_cond_signal(&serialState->ldmWindowCond);
            pthread_mutex_unlock(&serialState->ldmWindowMutex);
        }
        // The checksum runs over the uncompressed input in job order. It is finished in
        // ZSTDMT_flushProduced, or not used at all when the frame consists of a single job.
        if (serialState->params.fParams.checksumFlag && src.size > 0)
            XXH64_update(&serialState->xxhState, src.start, src.size);
    }
    serialState->nextJobID++;
    // A broadcast, not a signal: several jobs may be waiting for different numbers, and waking
    // just one could wake the wrong one.
    pthread_cond_broadcast(&serialState->cond);
    pthread_mutex_unlock(&serialState->mutex);
    // Done after the lock is released, since the context belongs to this job alone. The context
    // refers to the sequences, so their buffer may go back to the pool only after the job has
    // finished compressing.
    if (seqStore.size > 0) ZSTD_referenceExternalSequences(jobCCtx, seqStore.seq, seqStore.size);
}

// A job that failed before its serial stage lets the later ones through.
void ZSTDMT_serialState_ensureFinished(SerialState* serialState, unsigned jobID)
{
    pthread_mutex_lock(&serialState->mutex);
    // True only when this job did not get through ZSTDMT_serialState_update, which leaves the
    // counter beyond the job's own number. For a job that went through it, the function changes
    // nothing.
    if (serialState->nextJobID <= jobID) {
        serialState->nextJobID = jobID + 1;
        pthread_cond_broadcast(&serialState->cond);
        pthread_mutex_lock(&serialState->ldmWindowMutex);
        // No further job may move the published window on, and the producer could wait for it
        // without end. A cleared window has two empty segments, which overlap with nothing, so the
        // waiting producer can proceed.
        ZSTD_window_clear(&serialState->ldmWindow);
        pthread_cond_signal(&serialState->ldmWindowCond);
        pthread_mutex_unlock(&serialState->ldmWindowMutex);
    }
    pthread_mutex_unlock(&serialState->mutex);
}

// ---- jobs ------------------------------------------------------------------------------------

struct ZSTDMT_jobDescription {
    // The mutex and the condition live as long as the table and are reused by each job that takes
    // the slot. They must stay in front of consumed, because clearJobSlot wipes everything from
    // that field onwards.
    pthread_mutex_t job_mutex;
    pthread_cond_t job_cond;
    // Everything below is cleared when the slot is released.
    size_t consumed; // under job_mutex
    // The number of compressed bytes ready in dstBuff, or an error code once the job has failed.
    // ZSTDMT_flushProduced therefore tests it for an error before using it as a size.
    size_t cSize;    // under job_mutex
    ZSTDMT_CCtxPool* cctxPool;
    ZSTDMT_bufferPool* bufPool;
    ZSTDMT_seqPool* seqPool;
    SerialState* serial;
    buffer_t dstBuff;
    // The end of the previous job's input, loaded as history before src is compressed. It is empty
    // for the first job.
    range_t prefix;
    range_t src;
    unsigned jobID;
    unsigned firstJob;
    unsigned lastJob;
    ZSTD_CCtx_params params;
    const ZSTD_CDict* cdict;
    unsigned long long fullFrameSize;
    // How much of dstBuff has been copied out. Only the caller's thread touches it, so it needs no
    // lock.
    size_t dstFlushed;
    // Set on the last job of a frame with several jobs. The caller's thread then appends the 4
    // checksum bytes and resets the flag, so they are added once.
    unsigned frameChecksumNeeded;
};

// Resets a slot for reuse without touching its mutex and condition. It relies on the order of the
// fields: anything declared before consumed would survive the reset.
void clearJobSlot(ZSTDMT_jobDescription* job)
{
    char* const start = reinterpret_cast<char*>(job) + offsetof(ZSTDMT_jobDescription, consumed);
    std::memset(start, 0, sizeof(ZSTDMT_jobDescription) - offsetof(ZSTDMT_jobDescription, consumed));
}

// Runs on a worker thread: it borrows a context and buffers, starts a frame with the prefix or
// dictionary, passes the serial stage in turn, and compresses the source in chunks while reporting
// progress. The do/while(false) gives each failure a common exit, so that the cleanup and the
// final signal below run in every case. Without that signal the caller's thread would wait forever
// for a failed job.
void ZSTDMT_compressionJob(void* jobDescription)
{
    ZSTDMT_jobDescription* const job = static_cast<ZSTDMT_jobDescription*>(jobDescription);
    // A copy, because the settings are changed below for this one job.
    ZSTD_CCtx_params jobParams = job->params;
    ZSTD_CCtx* const cctx = ZSTDMT_getCCtx(job->cctxPool);
    RawSeqStore_t rawSeqStore = ZSTDMT_getSeq(job->seqPool);
    buffer_t dstBuff = job->dstBuff;
    size_t lastCBlockSize = 0;
    size_t result = 0;

    // Stores the error where the caller's thread looks for the size. It does not signal; that
    // happens once at the end, when the resources have been returned.
    auto fail = [&](size_t error) {
        pthread_mutex_lock(&job->job_mutex);
        job->cSize = error;
        pthread_mutex_unlock(&job->job_mutex);
    };

    do {
        if (cctx == nullptr) {
            fail(ZSTD_ERROR(memoryAllocation));
            break;
        }
        if (dstBuff.start == nullptr) {
            dstBuff = ZSTDMT_getBuffer(job->bufPool);
            if (dstBuff.start == nullptr) {
                fail(ZSTD_ERROR(memoryAllocation));
                break;
            }
            job->dstBuff = dstBuff; // read by the producer only once the job has reported output
        }
        if (jobParams.ldmParams.enableLdm == ZSTD_ps_enable && rawSeqStore.seq == nullptr) {
            fail(ZSTD_ERROR(memoryAllocation));
            break;
        }

        // Only job 0 writes a checksum (of a frame of one job); long-distance
        // matching ran in the serial stage.
        if (job->jobID != 0) jobParams.fParams.checksumFlag = 0;
        // Turned off only after the check above, which needs the original value. The context is to
        // use the sequences from the serial stage instead of searching again.
        jobParams.ldmParams.enableLdm = ZSTD_ps_disable;
        // With workers left on, the context would itself try to compress with several threads.
        jobParams.nbWorkers = 0;

        // Only job 0 can have a dictionary here. Later jobs have the preceding input as their
        // prefix instead.
        if (job->cdict != nullptr) {
            result = ZSTD_compressBegin_internal(cctx, &jobParams, job->fullFrameSize, ZSTDb_not_buffered, job->cdict);
        } else {
            // Job 0 writes the real frame header and so needs the size of the whole frame. The
            // header of a later job is thrown away, and its own source size is the useful figure.
            const U64 pledgedSrcSize = job->firstJob ? job->fullFrameSize : job->src.size;
            // The prefix is ordinary history within the window, not a dictionary.
            jobParams.forceWindow = !job->firstJob;
            if (!job->firstJob) jobParams.deterministicRefPrefix = 0;
            result = ZSTD_compressBegin_usingPrefix(cctx, &jobParams, job->prefix.start, job->prefix.size,
                                                    pledgedSrcSize);
        }
        if (ERR_isError(result)) {
            fail(result);
            break;
        }

        // Blocks until all earlier jobs have passed. The context is set up beforehand, so that
        // this work still runs in parallel and the serial part stays short.
        ZSTDMT_serialState_update(job->serial, cctx, rawSeqStore, job->src, job->jobID);

        if (!job->firstJob) {
            // The header goes out with job 0; this one is written and then overwritten.
            const size_t hSize = ZSTD_compressContinue_public(cctx, dstBuff.start, dstBuff.capacity, job->src.start, 0);
            if (ERR_isError(hSize)) {
                fail(hSize);
                break;
            }
            // A decoder reaches this job with the repeat offsets left by the previous job, and
            // this job cannot know them because both are compressed at the same time. Its first
            // sequences must therefore not refer to them.
            ZSTD_invalidateRepCodes(cctx);
        }

        const size_t chunkSize = ZSTDMT_CHUNK_SIZE;
        // Rounds up: 1300 KiB of input gives 3 chunks, of which the loop compresses two of 512 KiB
        // and the code after it the remaining 276 KiB.
        const int nbChunks = int((job->src.size + (chunkSize - 1)) / chunkSize);
        const BYTE* ip = static_cast<const BYTE*>(job->src.start);
        BYTE* const ostart = static_cast<BYTE*>(dstBuff.start);
        // Starts at the beginning of the buffer again, which is how the unwanted frame header is
        // overwritten.
        BYTE* op = ostart;
        BYTE* const oend = op + dstBuff.capacity;
        bool failed = false;
        for (int chunkNb = 1; chunkNb < nbChunks; ++chunkNb) {
            const size_t cSize = ZSTD_compressContinue_public(cctx, op, size_t(oend - op), ip, chunkSize);
            if (ERR_isError(cSize)) {
                fail(cSize);
                failed = true;
                break;
            }
            ip += chunkSize;
            op += cSize;
            // Progress for the producer, which may flush it already.
            pthread_mutex_lock(&job->job_mutex);
            // Size and progress change under one lock, so the caller's thread sees a matching
            // pair. In this loop consumed stays below src.size, since the last chunk is left for
            // later; the job does not look finished yet.
            job->cSize += cSize;
            job->consumed = chunkSize * size_t(chunkNb);
            pthread_cond_signal(&job->job_cond);
            pthread_mutex_unlock(&job->job_mutex);
        }
        if (failed) break;
        // An empty source has no chunk, yet a first job that is also the last must still write the
        // end of the frame.
        if ((nbChunks > 0) | job->lastJob) {
            // The remainder is 0 in two cases that have to be told apart. With 1 MiB of input the
            // last chunk is a full 512 KiB, while with no input it really is 0. The mask works
            // because the chunk size is a power of two.
            const size_t lastBlockSize1 = job->src.size & (chunkSize - 1);
            const size_t lastBlockSize =
                ((lastBlockSize1 == 0) & (job->src.size >= chunkSize)) ? chunkSize : lastBlockSize1;
            const size_t cSize =
                job->lastJob ? ZSTD_compressEnd_public(cctx, op, size_t(oend - op), ip, lastBlockSize)
                             : ZSTD_compressContinue_public(cctx, op, size_t(oend - op), ip, lastBlockSize);
            if (ERR_isError(cSize)) {
                fail(cSize);
                break;
            }
            lastCBlockSize = cSize;
        }
    } while (false);

    // Comes before the resources go back, and on success changes nothing. After an early failure
    // it keeps the other jobs from waiting for a number that would not come.
    ZSTDMT_serialState_ensureFinished(job->serial, job->jobID);
    ZSTDMT_releaseSeq(job->seqPool, rawSeqStore);
    ZSTDMT_releaseCCtx(job->cctxPool, cctx);
    pthread_mutex_lock(&job->job_mutex);
    // The last chunk's size is added in the same locked section that sets consumed to the full
    // size. Whoever sees the job as finished therefore also sees all of its output. An error code
    // is left as it is.
    if (!ERR_isError(job->cSize)) job->cSize += lastCBlockSize;
    // Marks the job as finished, after a failure too. From the unlock on, the caller's thread may
    // clear and reuse the slot, so the buffers and the context are returned earlier and job is not
    // touched afterwards.
    job->consumed = job->src.size;
    pthread_cond_signal(&job->job_cond);
    pthread_mutex_unlock(&job->job_mutex);
}

void ZSTDMT_freeJobsTable(ZSTDMT_jobDescription* jobTable, U32 nbJobs, ZSTD_customMem cMem)
{
    if (jobTable == nullptr) return;
    for (U32 jobNb = 0; jobNb < nbJobs; ++jobNb) {
        pthread_mutex_destroy(&jobTable[jobNb].job_mutex);
        pthread_cond_destroy(&jobTable[jobNb].job_cond);
    }
    customFree(jobTable, cMem);
}

// A power of two of slots, above the number asked for (3 gives 4, 4 gives 8).
ZSTDMT_jobDescription* ZSTDMT_createJobsTable(U32* nbJobsPtr, ZSTD_customMem cMem)
{
    const U32 nbJobsLog2 = highbit32(*nbJobsPtr) + 1;
    const U32 nbJobs = 1u << nbJobsLog2;
    *nbJobsPtr = nbJobs;
    ZSTDMT_jobDescription* const jobTable =
        static_cast<ZSTDMT_jobDescription*>(customCalloc(nbJobs * sizeof(ZSTDMT_jobDescription), cMem));
    if (jobTable == nullptr) return nullptr;
    int initError = 0;
    for (U32 jobNb = 0; jobNb < nbJobs; ++jobNb) {
        initError |= pthread_mutex_init(&jobTable[jobNb].job_mutex, nullptr);
        initError |= pthread_cond_init(&jobTable[jobNb].job_cond, nullptr);
    }
    if (initError != 0) {
        ZSTDMT_freeJobsTable(jobTable, nbJobs, cMem);
        return nullptr;
    }
    return jobTable;
}

// The input being gathered for the next job. A null buffer.start means that no memory has been
// claimed yet; filled counts the bytes gathered so far.
struct inBuff_t {
    range_t prefix; // history of the next job
    buffer_t buffer;
    size_t filled;
};

// One large allocation from which job inputs are cut one after the other. pos is where the next
// input starts. Jobs read their source and prefix directly from here, so a region may be
// overwritten only when no job and no long-distance window still needs it.
struct roundBuff_t {
    BYTE* buffer;
    size_t capacity;
    size_t pos;
};

// Parameters of the cut search. A position is a cut when all the bits of hitMask are set in the
// hash of the 32 bytes before it.
struct rsyncState_t {
    U64 hash;
    U64 hitMask;
    U64 primePower;
};

} // namespace

struct ZSTDMT_CCtx_s {
    zstd_pool::POOL_ctx* factory;
    ZSTDMT_jobDescription* jobs;
    ZSTDMT_bufferPool* bufPool;
    ZSTDMT_CCtxPool* cctxPool;
    ZSTDMT_seqPool* seqPool;
    ZSTD_CCtx_params params;
    // The input size at which a job is posted even without a flush or a synchronization point.
    size_t targetSectionSize;
    size_t targetPrefixSize;
    int jobReady; // a job waits for a worker
    inBuff_t inBuff;
    roundBuff_t roundBuff;
    SerialState serial;
    rsyncState_t rsync;
    // The table size minus one. The size is a power of two, so masking a job number gives its
    // slot, and the numbers themselves can keep counting up.
    unsigned jobIDMask;
    // The oldest job whose output is not completely handed out. Jobs from here up to nextJobID
    // occupy slots, and nextJobID may exceed doneJobID by at most the table size.
    unsigned doneJobID;
    unsigned nextJobID;
    // Set once the last job has been prepared. After that no more input can be added to the frame.
    unsigned frameEnded;
    // Tells the next frame whether there is anything to clean up. It is 0 from the start of a
    // frame until its last output has been handed out or its resources have been released after an
    // error.
    unsigned allJobsCompleted;
    unsigned long long frameContentSize;
    unsigned long long consumed;
    unsigned long long produced;
    ZSTD_customMem cMem;
    ZSTD_CDict* cdictLocal;
    const ZSTD_CDict* cdict;
    unsigned providedFactory;
    // Jobs read the caller's input in place (set for the next frame before it starts).
    unsigned inputInPlace;
    // The input size of each prepared job, in order, for ZSTDMT_getFrameShape. It is a pointer
    // because the context is allocated as zeroed raw memory, in which no constructor runs.
    std::vector<size_t>* postedJobSizes;
};

namespace {

// Waits for each outstanding job in turn and counts it as done without handing out its output. It
// is meant for frames that are given up, after an error or an abandoned stream.
void ZSTDMT_waitForAllJobsCompleted(ZSTDMT_CCtx* mtctx)
{
    while (mtctx->doneJobID < mtctx->nextJobID) {
        const unsigned jobID = mtctx->doneJobID & mtctx->jobIDMask;
        pthread_mutex_lock(&mtctx->jobs[jobID].job_mutex);
        while (mtctx->jobs[jobID].consumed < mtctx->jobs[jobID].src.size)
            pthread_cond_wait(&mtctx->jobs[jobID].job_cond, &mtctx->jobs[jobID].job_mutex);
        pthread_mutex_unlock(&mtctx->jobs[jobID].job_mutex);
        mtctx->doneJobID++;
    }
}

// Returns the output buffers and resets every slot of the table, not just those in use. The jobs
// have to be finished first, because their slots are cleared here without taking the locks.
void ZSTDMT_releaseAllJobResources(ZSTDMT_CCtx* mtctx)
{
    for (unsigned jobID = 0; jobID <= mtctx->jobIDMask; ++jobID) {
        ZSTDMT_releaseBuffer(mtctx->bufPool, mtctx->jobs[jobID].dstBuff);
        clearJobSlot(&mtctx->jobs[jobID]);
    }
    mtctx->inBuff.buffer = g_nullBuffer;
    mtctx->inBuff.filled = 0;
    mtctx->allJobsCompleted = 1;
}

// Makes room for two jobs more than there are workers, so that jobs can be queued or flushed while
// all workers are busy. With 4 workers, 6 slots are asked for and 8 are created. The table does
// not shrink.
size_t ZSTDMT_expandJobsTable(ZSTDMT_CCtx* mtctx, U32 nbWorkers)
{
    U32 nbJobs = nbWorkers + 2;
    if (nbJobs > mtctx->jobIDMask + 1) {
        ZSTDMT_freeJobsTable(mtctx->jobs, mtctx->jobIDMask + 1, mtctx->cMem);
        mtctx->jobIDMask = 0;
        mtctx->jobs = ZSTDMT_createJobsTable(&nbJobs, mtctx->cMem);
        RETURN_ERROR_IF(mtctx->jobs == nullptr, memoryAllocation);
        mtctx->jobIDMask = nbJobs - 1;
    }
    return 0;
}

// Adapts the threads, the job table and the pools to a new number of workers. The pools are
// assigned before they are checked, since the expand functions free the old pool even when they
// return null.
size_t ZSTDMT_resize(ZSTDMT_CCtx* mtctx, unsigned nbWorkers)
{
    RETURN_ERROR_IF(zstd_pool::POOL_resize(mtctx->factory, nbWorkers) != 0, memoryAllocation);
    FORWARD_IF_ERROR(ZSTDMT_expandJobsTable(mtctx, nbWorkers));
    mtctx->bufPool = ZSTDMT_expandBufferPool(mtctx->bufPool, 2 * nbWorkers + 3);
    RETURN_ERROR_IF(mtctx->bufPool == nullptr, memoryAllocation);
    mtctx->cctxPool = ZSTDMT_expandCCtxPool(mtctx->cctxPool, int(nbWorkers));
    RETURN_ERROR_IF(mtctx->cctxPool == nullptr, memoryAllocation);
    mtctx->seqPool = ZSTDMT_expandBufferPool(mtctx->seqPool, nbWorkers);
    RETURN_ERROR_IF(mtctx->seqPool == nullptr, memoryAllocation);
    ZSTDMT_CCtxParam_setNbWorkers(&mtctx->params, nbWorkers);
    return 0;
}

// Overlap between jobs, as a power of two below the window: less for the
// strategies that search hardest, since they also cost the most per byte.
size_t ZSTDMT_computeOverlapSize(const ZSTD_CCtx_params* params, U32 targetJobLog)
{
    // Used when overlapLog is outside 1 to 9; indexed by strategy. The values are the number of
    // halvings of the window: 3 keeps an eighth of it as overlap, 0 keeps all of it.
    static constexpr int reverseLogByStrategy[ZSTD_btultra2 + 1] = {0, 3, 3, 3, 3, 2, 2, 1, 1, 0};
    // An explicit overlapLog counts the other way round: 9 means the full window, 8 half of it,
    // and 1 gives 8 halvings, which the next step treats as no overlap.
    const int overlapRLog = (params->overlapLog >= 1 && params->overlapLog <= 9)
                                ? 9 - params->overlapLog
                                : reverseLogByStrategy[params->cParams.strategy];
    int ovLog = overlapRLog >= 8 ? 0 : int(params->cParams.windowLog) - overlapRLog;
    if (params->ldmParams.enableLdm == ZSTD_ps_enable && overlapRLog < 8) {
        // With long-distance matching the window is large: the overlap follows the job size.
        ovLog = int(std::min(params->cParams.windowLog, targetJobLog - 2)) - overlapRLog;
    }
    // With a windowLog of 21 and strategy 5, two halvings leave 2^19, or 512 KiB. With
    // long-distance matching, a windowLog of 27, a job log of 24 and strategy 7, the base is 22
    // and the result 2^21, or 2 MiB.
    return ovLog <= 0 ? 0 : size_t(1) << ovLog;
}

// The range of the round buffer the oldest unfinished job still reads.
range_t ZSTDMT_getInputDataInUse(ZSTDMT_CCtx* mtctx)
{
    // Goes from the oldest job onwards and stops at the first that has not finished. Jobs further
    // on may still be running too, but their input lies behind this one in the order in which the
    // round buffer is filled.
    for (unsigned jobID = mtctx->doneJobID; jobID < mtctx->nextJobID; ++jobID) {
        const unsigned wJobID = jobID & mtctx->jobIDMask;
        pthread_mutex_lock(&mtctx->jobs[wJobID].job_mutex);
        const size_t consumed = mtctx->jobs[wJobID].consumed;
        pthread_mutex_unlock(&mtctx->jobs[wJobID].job_mutex);
        if (consumed < mtctx->jobs[wJobID].src.size) {
            // The prefix lies directly before the source, and the producer moves forward through
            // the round buffer, so it would run into the prefix first. Job 0 has no prefix, and
            // then its source is the limit.
            range_t range = mtctx->jobs[wJobID].prefix;
            if (range.size == 0) range = mtctx->jobs[wJobID].src;
            return range;
        }
    }
    return kNullRange;
}

// Compares half-open ranges, so two that merely touch do not overlap. Null and empty ranges
// overlap with nothing, which covers the result for "no job is running".
bool ZSTDMT_isOverlapped(buffer_t buffer, range_t range)
{
    const BYTE* const bufferStart = static_cast<const BYTE*>(buffer.start);
    const BYTE* const rangeStart = static_cast<const BYTE*>(range.start);
    if (rangeStart == nullptr || bufferStart == nullptr) return false;
    const BYTE* const bufferEnd = bufferStart + buffer.capacity;
    const BYTE* const rangeEnd = rangeStart + range.size;
    if (bufferStart == bufferEnd || rangeStart == rangeEnd) return false;
    return bufferStart < rangeEnd && rangeStart < bufferEnd;
}

// The matcher's window can consist of two separate pieces of memory: the older one addressed
// through dictBase and the current one through base. Both may still be read, so both are checked.
bool ZSTDMT_doesOverlapWindow(buffer_t buffer, const ZSTD_window_t& window)
{
    const range_t extDict{window.dictBase + window.lowLimit, window.dictLimit - window.lowLimit};
    const range_t prefix{window.base + window.dictLimit,
                         size_t(window.nextSrc - window.base) - window.dictLimit};
    return ZSTDMT_isOverlapped(buffer, extDict) || ZSTDMT_isOverlapped(buffer, prefix);
}

// Finished jobs alone do not free memory when long-distance matching is on, because later jobs may
// still find matches far back. This sleeps until the published window has moved off the buffer,
// and checks again after each wake-up.
void ZSTDMT_waitForLdmComplete(ZSTDMT_CCtx* mtctx, buffer_t buffer)
{
    if (mtctx->params.ldmParams.enableLdm != ZSTD_ps_enable) return;
    pthread_mutex_t* const mutex = &mtctx->serial.ldmWindowMutex;
    pthread_mutex_lock(mutex);
    while (ZSTDMT_doesOverlapWindow(buffer, mtctx->serial.ldmWindow))
        pthread_cond_wait(&mtctx->serial.ldmWindowCond, mutex);
    pthread_mutex_unlock(mutex);
}

// Takes the next input buffer from the round buffer when no running job
// reads that memory. Returns false when there is none for now.
bool ZSTDMT_tryGetInputRange(ZSTDMT_CCtx* mtctx)
{
    const range_t inUse = ZSTDMT_getInputDataInUse(mtctx);
    const size_t spaceLeft = mtctx->roundBuff.capacity - mtctx->roundBuff.pos;
    const size_t target = mtctx->targetSectionSize;
    if (spaceLeft < target) {
        // Wrap around: the prefix moves to the start of the round buffer.
        BYTE* const start = mtctx->roundBuff.buffer;
        const size_t prefixSize = mtctx->inBuff.prefix.size;
        const buffer_t buffer{start, prefixSize};
        // Nothing has been changed so far, so a later call can simply try again.
        if (ZSTDMT_isOverlapped(buffer, inUse)) return false;
        ZSTDMT_waitForLdmComplete(mtctx, buffer);
        // A memmove, since the old and the new place of the prefix can overlap. The copy keeps
        // prefix and source next to each other for the coming job.
        if (prefixSize) std::memmove(start, mtctx->inBuff.prefix.start, prefixSize);
        mtctx->inBuff.prefix.start = start;
        mtctx->roundBuff.pos = prefixSize;
    }
    const buffer_t buffer{mtctx->roundBuff.buffer + mtctx->roundBuff.pos, target};
    // If this fails after a wrap, the new position stays in force. The next call then finds enough
    // space left and does not move the prefix again.
    if (ZSTDMT_isOverlapped(buffer, inUse)) return false;
    ZSTDMT_waitForLdmComplete(mtctx, buffer);
    mtctx->inBuff.buffer = buffer;
    mtctx->inBuff.filled = 0;
    return true;
}

struct SyncPoint {
    size_t toLoad; // bytes to load from the input
    int flush;     // the job ends there
};

// How much input to load, and whether a synchronization point of the
// rsync-friendly mode ends the job there (never before 128 KiB of it).
SyncPoint findSynchronizationPoint(const ZSTDMT_CCtx* mtctx, ZSTD_inBuffer input)
{
    const BYTE* const istart = static_cast<const BYTE*>(input.src) + input.pos;
    const U64 primePower = mtctx->rsync.primePower;
    const U64 hitMask = mtctx->rsync.hitMask;
    SyncPoint syncPoint;
    // Loads neither more than the input holds nor more than the job still needs. This is also the
    // final answer when no synchronization point is found.
    syncPoint.toLoad = std::min(input.size - input.pos, mtctx->targetSectionSize - mtctx->inBuff.filled);
    syncPoint.flush = 0;
    if (!mtctx->params.rsyncable) return syncPoint;
    if (mtctx->inBuff.filled + input.size - input.pos < RSYNC_MIN_BLOCK_SIZE) return syncPoint;
    if (mtctx->inBuff.filled + syncPoint.toLoad < RSYNC_LENGTH) return syncPoint;
    const BYTE* prev;
    U64 hash;
    size_t pos;
    if (mtctx->inBuff.filled < RSYNC_MIN_BLOCK_SIZE) {
        // Scanning starts where the job would hold the minimum block.
        pos = RSYNC_MIN_BLOCK_SIZE - mtctx->inBuff.filled;
        // With an empty job, pos is 131072, and the hash starts with input bytes 131040 to 131071.
        // All 32 lie in the new input, so what was gathered before is not needed.
        if (pos >= RSYNC_LENGTH) {
            prev = istart + pos - RSYNC_LENGTH;
            hash = ZSTD_rollingHash_compute(prev, RSYNC_LENGTH);
        } else {
            // The window straddles both buffers. With 131060 bytes gathered, pos is 12: the last
            // 20 gathered bytes are hashed first and the first 12 input bytes appended, giving the
            // same value as 32 adjacent bytes would.
            prev = static_cast<const BYTE*>(mtctx->inBuff.buffer.start) + mtctx->inBuff.filled - RSYNC_LENGTH;
            hash = ZSTD_rollingHash_compute(prev + pos, RSYNC_LENGTH - pos);
            hash = ZSTD_rollingHash_append(hash, istart, pos);
        }
    } else {
        // The job holds the minimum block already: its last bytes may be a cut.
        pos = 0;
        prev = static_cast<const BYTE*>(mtctx->inBuff.buffer.start) + mtctx->inBuff.filled - RSYNC_LENGTH;
        hash = ZSTD_rollingHash_compute(prev, RSYNC_LENGTH);
        // Such a cut can be missed by the scan when the previous call stopped loading exactly
        // there. Nothing more is loaded, and the job ends with what it has.
        if ((hash & hitMask) == hitMask) {
            syncPoint.toLoad = 0;
            syncPoint.flush = 1;
            return syncPoint;
        }
    }
    for (; pos < syncPoint.toLoad; ++pos) {
        // The byte that leaves the window is 32 positions back. For the first 32 positions it
        // comes from the bytes gathered earlier, after that from the input itself.
        const BYTE toRemove = pos < RSYNC_LENGTH ? prev[pos] : istart[pos - RSYNC_LENGTH];
        hash = rollingHashRotate(hash, toRemove, istart[pos], primePower);
        if ((hash & hitMask) == hitMask) {
            syncPoint.toLoad = pos + 1;
            syncPoint.flush = 1;
            break;
        }
    }
    return syncPoint;
}

// Posts the filled input buffer as the next job, or keeps it waiting when
// the table or the pool has no room.
size_t ZSTDMT_createCompressionJob(ZSTDMT_CCtx* mtctx, size_t srcSize, ZSTD_EndDirective endOp)
{
    const unsigned jobID = mtctx->nextJobID & mtctx->jobIDMask;
    const bool endFrame = endOp == ZSTD_e_end;
    // Slots are freed by handing out output, so the caller gets 0 rather than an error. The
    // gathered input stays where it is and the next call tries again.
    if (mtctx->nextJobID > mtctx->doneJobID + mtctx->jobIDMask) return 0; // table full
    ZSTDMT_jobDescription* const job = &mtctx->jobs[jobID];
    // When jobReady is set, the slot was filled in by an earlier call and the pool refused it.
    // Only the posting is repeated then; filling the slot again would use the input state, which
    // has already been reset.
    if (!mtctx->jobReady) {
        const BYTE* const src = static_cast<const BYTE*>(mtctx->inBuff.buffer.start);
        job->src = range_t{src, srcSize};
        job->prefix = mtctx->inBuff.prefix;
        job->consumed = 0;
        job->cSize = 0;
        job->params = mtctx->params;
        job->cdict = mtctx->nextJobID == 0 ? mtctx->cdict : nullptr;
        job->fullFrameSize = mtctx->frameContentSize;
        job->dstBuff = g_nullBuffer;
        job->cctxPool = mtctx->cctxPool;
        job->bufPool = mtctx->bufPool;
        job->seqPool = mtctx->seqPool;
        job->serial = &mtctx->serial;
        job->jobID = mtctx->nextJobID;
        job->firstJob = mtctx->nextJobID == 0;
        job->lastJob = endFrame;
        // A later job cannot compute the checksum of the whole frame, so the caller's thread
        // appends it after the last job.
        job->frameChecksumNeeded = mtctx->params.fParams.checksumFlag && endFrame && mtctx->nextJobID > 0;
        job->dstFlushed = 0;
        if (mtctx->postedJobSizes != nullptr) mtctx->postedJobSizes->push_back(srcSize);

        // Claims the bytes actually used, which may be fewer than the section size, so the next
        // job's input follows directly. In-place input does not use the round buffer.
        if (!mtctx->inputInPlace) mtctx->roundBuff.pos += srcSize;
        mtctx->inBuff.buffer = g_nullBuffer;
        mtctx->inBuff.filled = 0;
        if (!endFrame) {
            const size_t newPrefixSize = std::min(srcSize, mtctx->targetPrefixSize);
            // The end of this job's input becomes the history of the next job. A short job gives a
            // short prefix: with 100 KiB of input and a target of 512 KiB it is the whole 100 KiB,
            // and it does not reach back into earlier jobs.
            mtctx->inBuff.prefix = range_t{src + srcSize - newPrefixSize, newPrefixSize};
        } else {
            mtctx->inBuff.prefix = kNullRange;
            mtctx->frameEnded = endFrame;
            // A frame of one job: that job computes the checksum itself.
            if (mtctx->nextJobID == 0) mtctx->params.fParams.checksumFlag = 0;
        }

        if (srcSize == 0 && mtctx->nextJobID > 0) {
            // An empty last job: its one empty last block is made here.
            job->dstBuff = ZSTDMT_getBuffer(mtctx->bufPool);
            if (job->dstBuff.start == nullptr) {
                job->cSize = ZSTD_ERROR(memoryAllocation);
            } else {
                // Source size and consumed are both 0, so the slot already counts as finished. The
                // job bypasses the worker pool, and ZSTDMT_flushProduced hands it out like any
                // other.
                job->src = kNullRange;
                job->cSize = ZSTD_writeLastEmptyBlock(job->dstBuff.start, job->dstBuff.capacity);
            }
            mtctx->nextJobID++;
            return 0;
        }
    }
    if (zstd_pool::POOL_tryAdd(mtctx->factory, ZSTDMT_compressionJob, job)) {
        mtctx->nextJobID++;
        mtctx->jobReady = 0;
    } else {
        // The number is not advanced, so the next call finds the same slot again. Until then
        // ZSTDMT_compressStream_generic takes no new input.
        mtctx->jobReady = 1;
    }
    return 0;
}

// Hands out what the oldest unflushed job produced; with blockToFlush, waits
// for it to produce something first.
size_t ZSTDMT_flushProduced(ZSTDMT_CCtx* mtctx, ZSTD_outBuffer* output, bool blockToFlush, ZSTD_EndDirective end)
{
    // Only the oldest job is looked at, even if later ones are finished already; this keeps the
    // output in order. It is the one place where a job counts as done during normal operation.
    const unsigned wJobID = mtctx->doneJobID & mtctx->jobIDMask;
    ZSTDMT_jobDescription* const job = &mtctx->jobs[wJobID];
    pthread_mutex_lock(&job->job_mutex);
    if (blockToFlush && mtctx->doneJobID < mtctx->nextJobID) {
        // Ends when there is unflushed output or the job has finished. An error code in cSize also
        // differs from dstFlushed and ends the wait.
        while (job->dstFlushed == job->cSize) {
            if (job->consumed == job->src.size) break;
            pthread_cond_wait(&job->job_cond, &job->job_mutex);
        }
    }
    // The three values are read under one lock and used as a snapshot from here on. The worker may
    // add output meanwhile, which a later call will hand out.
    size_t cSize = job->cSize;
    const size_t srcConsumed = job->consumed;
    const size_t srcSize = job->src.size;
    pthread_mutex_unlock(&job->job_mutex);

    // One failed job spoils the frame. The other jobs are allowed to finish before their buffers
    // are released, because workers still write into them.
    if (ERR_isError(cSize)) {
        ZSTDMT_waitForAllJobsCompleted(mtctx);
        ZSTDMT_releaseAllJobResources(mtctx);
        return cSize;
    }
    if (srcConsumed == srcSize && job->frameChecksumNeeded) {
        // Every job has passed the serial stage: the digest is complete.
        const U32 checksum = U32(XXH64_digest(&mtctx->serial.xxhState));
        writeLE32(static_cast<BYTE*>(job->dstBuff.start) + job->cSize, checksum);
        cSize += 4;
        job->cSize += 4;
        job->frameChecksumNeeded = 0;
    }
    if (cSize > 0) {
        const size_t toFlush = std::min(cSize - job->dstFlushed, output->size - output->pos);
        if (toFlush) {
            std::memcpy(static_cast<BYTE*>(output->dst) + output->pos,
                        static_cast<const BYTE*>(job->dstBuff.start) + job->dstFlushed, toFlush);
        }
        output->pos += toFlush;
        job->dstFlushed += toFlush;
        // Both conditions are needed: a running job can have all its present output flushed and
        // still produce more.
        if (srcConsumed == srcSize && job->dstFlushed == cSize) {
            ZSTDMT_releaseBuffer(mtctx->bufPool, job->dstBuff);
            // Without this, releasing all job resources later would put the same buffer into the
            // pool a second time.
            job->dstBuff = g_nullBuffer;
            job->cSize = 0;
            mtctx->consumed += srcSize;
            mtctx->produced += cSize;
            mtctx->doneJobID++;
        }
    }
    // From here on the result says whether the caller must come back: the exact number of bytes
    // waiting if known, otherwise 1 as a mere sign that work remains, and 0 when everything has
    // been handed out.
    if (cSize > job->dstFlushed) return cSize - job->dstFlushed;
    if (srcSize > srcConsumed) return 1; // the job is still running
    if (mtctx->doneJobID < mtctx->nextJobID) return 1;
    if (mtctx->jobReady) return 1;
    if (mtctx->inBuff.filled > 0) return 1;
    mtctx->allJobsCompleted = mtctx->frameEnded;
    // Everything posted has been flushed, but if the last job has not been created yet, the end of
    // the frame is still to come and the caller has to call again.
    if (end == ZSTD_e_end) return !mtctx->frameEnded;
    return 0;
}

// Picks the log2 of the job size when the caller has not set one. Without long-distance matching a
// job is four windows long, but at least 1 MiB: a windowLog of 21 gives 23, or 8 MiB, and a
// windowLog of 17 gives 20.
unsigned computeTargetJobLog(const ZSTD_CCtx_params* params)
{
    unsigned jobLog;
    if (params->ldmParams.enableLdm == ZSTD_ps_enable) {
        // The long-distance matcher works on whole jobs: larger ones pay.
        jobLog = std::max(21u, ZSTD_cycleLog(params->cParams.chainLog, params->cParams.strategy) + 3);
    } else {
        jobLog = std::max(20u, params->cParams.windowLog + 2);
    }
    return std::min(jobLog, ZSTDMT_JOBLOG_MAX);
}

} // namespace

// Extends a hash byte by byte, without removing anything. Hashing one range and appending a second
// gives the same value as hashing both in one go, and the search for synchronization points
// depends on that.
U64 ZSTD_rollingHash_append(U64 hash, const void* buf, size_t size)
{
    const BYTE* const istart = static_cast<const BYTE*>(buf);
    for (size_t pos = 0; pos < size; ++pos) {
        hash *= prime8bytes;
        hash += istart[pos] + ZSTD_ROLL_HASH_CHAR_OFFSET;
    }
    return hash;
}

U64 ZSTD_rollingHash_compute(const void* buf, size_t size) { return ZSTD_rollingHash_append(0, buf, size); }

size_t ZSTDMT_CCtxParam_setNbWorkers(ZSTD_CCtx_params* params, unsigned nbWorkers)
{
    return ZSTD_CCtxParams_setParameter(params, ZSTD_c_nbWorkers, int(nbWorkers));
}

// Builds the context with its pools, table and threads. A pool passed in is used but not owned,
// and ZSTDMT_freeCCtx leaves it alone. Returns null for 0 workers, for an allocator with only one
// of its two functions set, or when any part could not be created.
ZSTDMT_CCtx* ZSTDMT_createCCtx_advanced(unsigned nbWorkers, ZSTD_customMem cMem, zstd_pool::POOL_ctx* pool)
{
    U32 nbJobs = nbWorkers + 2;
    if (nbWorkers < 1) return nullptr;
    nbWorkers = std::min<unsigned>(nbWorkers, ZSTDMT_NBWORKERS_MAX);
    if ((cMem.customAlloc != nullptr) ^ (cMem.customFree != nullptr)) return nullptr;

    ZSTDMT_CCtx* const mtctx = static_cast<ZSTDMT_CCtx*>(customCalloc(sizeof(ZSTDMT_CCtx), cMem));
    if (mtctx == nullptr) return nullptr;
    ZSTDMT_CCtxParam_setNbWorkers(&mtctx->params, nbWorkers);
    mtctx->cMem = cMem;
    mtctx->allJobsCompleted = 1;
    if (pool != nullptr) {
        mtctx->factory = pool;
        mtctx->providedFactory = 1;
    } else {
        mtctx->factory = zstd_pool::POOL_create_advanced(nbWorkers, 0, cMem);
        mtctx->providedFactory = 0;
    }
    mtctx->jobs = ZSTDMT_createJobsTable(&nbJobs, cMem);
    mtctx->jobIDMask = nbJobs - 1;
    mtctx->bufPool = ZSTDMT_createBufferPool(2 * nbWorkers + 3, cMem);
    mtctx->cctxPool = ZSTDMT_createCCtxPool(int(nbWorkers), cMem);
    mtctx->seqPool = ZSTDMT_createSeqPool(nbWorkers, cMem);
    const int initError = ZSTDMT_serialState_init(&mtctx->serial);
    mtctx->serial.params.customMem = cMem;
    mtctx->postedJobSizes = new (std::nothrow) std::vector<size_t>();
    // Everything is checked at once at the end, because ZSTDMT_freeCCtx can take apart a context
    // of which only some parts exist.
    if (mtctx->factory == nullptr || mtctx->jobs == nullptr || mtctx->bufPool == nullptr ||
        mtctx->cctxPool == nullptr || mtctx->seqPool == nullptr || initError != 0 ||
        mtctx->postedJobSizes == nullptr) {
        ZSTDMT_freeCCtx(mtctx);
        return nullptr;
    }
    return mtctx;
}

size_t ZSTDMT_freeCCtx(ZSTDMT_CCtx* mtctx)
{
    if (mtctx == nullptr) return 0;
    // The pool runs the jobs still queued before its threads stop.
    if (!mtctx->providedFactory) zstd_pool::POOL_free(mtctx->factory);
    // A context that was only partly built may lack the table or the pool, and then it has had no
    // jobs to wait for.
    if (mtctx->jobs != nullptr && mtctx->bufPool != nullptr) {
        ZSTDMT_waitForAllJobsCompleted(mtctx);
        ZSTDMT_releaseAllJobResources(mtctx);
    }
    ZSTDMT_freeJobsTable(mtctx->jobs, mtctx->jobIDMask + 1, mtctx->cMem);
    ZSTDMT_freeBufferPool(mtctx->bufPool);
    ZSTDMT_freeCCtxPool(mtctx->cctxPool);
    ZSTDMT_freeBufferPool(mtctx->seqPool);
    ZSTDMT_serialState_free(&mtctx->serial);
    ZSTD_freeCDict(mtctx->cdictLocal);
    customFree(mtctx->roundBuff.buffer, mtctx->cMem);
    delete mtctx->postedJobSizes;
    customFree(mtctx, mtctx->cMem);
    return 0;
}

// Starts a new frame: adapts the number of workers, finishes off an abandoned frame, derives the
// job and overlap sizes, makes sure the round buffer is large enough, and resets counters and
// serial stage. Whether the input is read in place has to be set before this call, as it decides
// about the round buffer.
size_t ZSTDMT_initCStream_internal(ZSTDMT_CCtx* mtctx, const void* dict, size_t dictSize,
                                   ZSTD_dictContentType_e dictContentType, const ZSTD_CDict* cdict,
                                   ZSTD_CCtx_params params, unsigned long long pledgedSrcSize)
{
    params.customMem = mtctx->cMem;
    if (params.nbWorkers != mtctx->params.nbWorkers) FORWARD_IF_ERROR(ZSTDMT_resize(mtctx, unsigned(params.nbWorkers)));

    // A job size of 0 is left alone, as it means that the size is chosen automatically. Other
    // values are brought into the permitted range.
    if (params.jobSize != 0 && params.jobSize < ZSTDMT_JOBSIZE_MIN) params.jobSize = ZSTDMT_JOBSIZE_MIN;
    if (params.jobSize > ZSTDMT_JOBSIZE_MAX) params.jobSize = ZSTDMT_JOBSIZE_MAX;

    if (mtctx->allJobsCompleted == 0) {
        // The previous frame was abandoned: its jobs finish first.
        ZSTDMT_waitForAllJobsCompleted(mtctx);
        ZSTDMT_releaseAllJobResources(mtctx);
        mtctx->allJobsCompleted = 1;
    }
    mtctx->jobReady = 0;

    mtctx->params = params;
    mtctx->frameContentSize = pledgedSrcSize;
    ZSTD_freeCDict(mtctx->cdictLocal);
    mtctx->cdictLocal = nullptr;
    // Dictionary bytes take precedence over a prepared cdict. The local copy belongs to this
    // context and is freed at the start of the next frame or with the context.
    if (dict != nullptr && dictSize > 0) {
        mtctx->cdictLocal = ZSTD_createCDict(dict, dictSize, params.compressionLevel);
        mtctx->cdict = mtctx->cdictLocal;
        RETURN_ERROR_IF(mtctx->cdictLocal == nullptr, memoryAllocation);
    } else {
        mtctx->cdict = cdict;
    }

    const unsigned targetJobLog = computeTargetJobLog(&params);
    mtctx->targetPrefixSize = ZSTDMT_computeOverlapSize(&params, targetJobLog);
    mtctx->targetSectionSize = params.jobSize != 0 ? params.jobSize : size_t(1) << targetJobLog;
    if (params.rsyncable) {
        // A cut about once per target job size: that many low bits of the hash all set.
        const U32 jobSizeKB = U32(mtctx->targetSectionSize >> 10);
        // With jobs of 8 MiB, jobSizeKB is 8192, its highest bit is 13, and 23 bits must be set. A
        // random hash meets that once in 2^23 positions, about every 8 MiB.
        const U32 rsyncBits = highbit32(jobSizeKB) + 10;
        mtctx->rsync.hash = 0;
        mtctx->rsync.hitMask = (U64(1) << rsyncBits) - 1;
        mtctx->rsync.primePower = rollingHashPrimePower(RSYNC_LENGTH);
    }
    // A prefix is taken from the directly preceding job alone, so a job shorter than the overlap
    // could not supply all of it. This comes after the hash mask, which keeps following the
    // requested job size.
    if (mtctx->targetSectionSize < mtctx->targetPrefixSize) mtctx->targetSectionSize = mtctx->targetPrefixSize;
    // Output buffers are sized for the worst case of a full job, and hence this must follow the
    // last change of the section size.
    ZSTDMT_setBufferSize(mtctx->bufPool, ZSTD_compressBound(mtctx->targetSectionSize));
    if (!mtctx->inputInPlace) {
        // Room for every worker's job, the job being filled, its prefix, and
        // with long-distance matching the window the matcher reads.
        const size_t windowSize =
            mtctx->params.ldmParams.enableLdm == ZSTD_ps_enable ? size_t(1) << mtctx->params.cParams.windowLog : 0;
        const size_t nbSlackBuffers = 2 + (mtctx->targetPrefixSize > 0);
        const size_t slackSize = mtctx->targetSectionSize * nbSlackBuffers;
        const size_t nbWorkers = size_t(std::max(mtctx->params.nbWorkers, 1));
        const size_t sectionsSize = mtctx->targetSectionSize * nbWorkers;
        // With 4 workers, 8 MiB jobs and an overlap, this makes 32 MiB for the workers plus 24 MiB
        // of slack, 56 MiB in all. With long-distance matching and a window of 128 MiB, the window
        // replaces the 32 MiB and the total is 152 MiB.
        const size_t capacity = std::max(windowSize, sectionsSize) + slackSize;
        if (mtctx->roundBuff.capacity < capacity) {
            customFree(mtctx->roundBuff.buffer, mtctx->cMem);
            mtctx->roundBuff.buffer = static_cast<BYTE*>(customMalloc(capacity, mtctx->cMem));
            if (mtctx->roundBuff.buffer == nullptr) {
                mtctx->roundBuff.capacity = 0;
                return ZSTD_ERROR(memoryAllocation);
            }
            mtctx->roundBuff.capacity = capacity;
        }
    }
    mtctx->roundBuff.pos = 0;
    mtctx->inBuff.buffer = g_nullBuffer;
    mtctx->inBuff.prefix = kNullRange;
    mtctx->doneJobID = 0;
    mtctx->nextJobID = 0;
    mtctx->frameEnded = 0;
    mtctx->allJobsCompleted = 0;
    mtctx->consumed = 0;
    mtctx->produced = 0;
    mtctx->postedJobSizes->clear();
    FORWARD_IF_ERROR(ZSTDMT_serialState_reset(&mtctx->serial, mtctx->seqPool, params, mtctx->targetSectionSize, dict,
                                              dictSize, dictContentType));
    return 0;
}

// Lets the level change in the middle of a frame. Jobs copy the parameters when they are prepared,
// so only jobs prepared after this call are affected. The window size is kept, since the frame
// header and the buffer sizes were fixed with it.
void ZSTDMT_updateCParams_whileCompressing(ZSTDMT_CCtx* mtctx, const ZSTD_CCtx_params* cctxParams)
{
    const U32 savedWindowLog = mtctx->params.cParams.windowLog;
    const int compressionLevel = cctxParams->compressionLevel;
    mtctx->params.compressionLevel = compressionLevel;
    ZSTD_compressionParameters cParams =
        ZSTD_getCParamsFromCCtxParams(cctxParams, ZSTD_CONTENTSIZE_UNKNOWN, 0, ZSTD_cpm_noAttachDict);
    cParams.windowLog = savedWindowLog;
    mtctx->params.cParams = cParams;
}

// One step of the stream on the caller's thread: gather input, post a job if one is due, then hand
// out output. A call need not take all the input or finish the requested directive; the return
// value is 0 only when nothing is left to do, so the caller repeats the call until then.
size_t ZSTDMT_compressStream_generic(ZSTDMT_CCtx* mtctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input,
                                     ZSTD_EndDirective endOp)
{
    bool forwardInputProgress = false;
    RETURN_ERROR_IF(mtctx->frameEnded && endOp == ZSTD_e_continue, stageWrong);

    // Fill the input buffer.
    if (!mtctx->jobReady && input->size > input->pos) {
        const BYTE* const next = static_cast<const BYTE*>(input->src) + input->pos;
        if (mtctx->inputInPlace) {
            // The buffer is the caller's input itself, which jobs only read.
            if (mtctx->inBuff.buffer.start == nullptr)
                mtctx->inBuff.buffer = buffer_t{const_cast<BYTE*>(next), mtctx->targetSectionSize};
            // In place, a job is one continuous piece of the caller's input. Input that does not
            // continue where the last call stopped cannot be joined to it and is refused.
            RETURN_ERROR_IF(static_cast<const BYTE*>(mtctx->inBuff.buffer.start) + mtctx->inBuff.filled != next,
                            stabilityConditionNotRespected);
        } else if (mtctx->inBuff.buffer.start == nullptr) {
            ZSTDMT_tryGetInputRange(mtctx);
        }
        if (mtctx->inBuff.buffer.start != nullptr) {
            const SyncPoint syncPoint = findSynchronizationPoint(mtctx, *input);
            // Turning the directive into a flush makes the job be posted below although it is not
            // full yet. A flush or end requested by the caller does the same already.
            if (syncPoint.flush && endOp == ZSTD_e_continue) endOp = ZSTD_e_flush;
            if (syncPoint.toLoad && !mtctx->inputInPlace) {
                std::memcpy(static_cast<BYTE*>(mtctx->inBuff.buffer.start) + mtctx->inBuff.filled,
                            static_cast<const BYTE*>(input->src) + input->pos, syncPoint.toLoad);
            }
            input->pos += syncPoint.toLoad;
            mtctx->inBuff.filled += syncPoint.toLoad;
            forwardInputProgress = syncPoint.toLoad > 0;
        }
    }
    // Input left over cannot end the frame yet.
    if (input->pos < input->size && endOp == ZSTD_e_end) endOp = ZSTD_e_flush;

    // A job the pool refused waits at most until a free thread has taken the
    // job queued before it: then it is posted at once, rather than after the
    // oldest job's next chunk, so that jobs start as fast as threads wake.
    if (mtctx->jobReady) zstd_pool::POOL_waitForFreeThread(mtctx->factory);
    bool jobPosted = false;
    // A job is due when one is waiting to be posted again, when the section is full, when a flush
    // or end finds gathered input, or when the frame has to be ended, the last even with no input
    // at all.
    if (mtctx->jobReady || mtctx->inBuff.filled >= mtctx->targetSectionSize ||
        (endOp != ZSTD_e_continue && mtctx->inBuff.filled > 0) || (endOp == ZSTD_e_end && !mtctx->frameEnded)) {
        const unsigned posted = mtctx->nextJobID;
        FORWARD_IF_ERROR(ZSTDMT_createCompressionJob(mtctx, mtctx->inBuff.filled, endOp));
        jobPosted = mtctx->nextJobID != posted;
    }

    // Waiting for output only when this call moved nothing forward.
    const size_t remainingToFlush =
        ZSTDMT_flushProduced(mtctx, output, !forwardInputProgress && !jobPosted, endOp);
    // Everything produced so far may have been flushed although input is left. At least 1 is
    // returned then, so that the caller does not take the step as complete.
    if (input->pos < input->size) return std::max<size_t>(remainingToFlush, 1);
    return remainingToFlush;
}

// Has to be called before ZSTDMT_initCStream_internal, which allocates no round buffer in this
// mode. The caller's input must then stay in place and unchanged until the jobs have read it.
void ZSTDMT_setInputInPlace(ZSTDMT_CCtx* mtctx, bool inPlace) { mtctx->inputInPlace = inPlace; }

bool ZSTDMT_readsInputInPlace(const ZSTDMT_CCtx* mtctx) { return mtctx->inputInPlace != 0; }

// After this returns, no job posted so far reads the caller's input any more, so the caller may
// change or free it. The jobs are not counted as done, because their output has yet to be handed
// out. With copied input there is nothing to wait for.
void ZSTDMT_waitForJobsReadingInput(ZSTDMT_CCtx* mtctx)
{
    if (!mtctx->inputInPlace) return;
    for (unsigned jobID = mtctx->doneJobID; jobID < mtctx->nextJobID; ++jobID) {
        ZSTDMT_jobDescription* const job = &mtctx->jobs[jobID & mtctx->jobIDMask];
        pthread_mutex_lock(&job->job_mutex);
        while (job->consumed < job->src.size) pthread_cond_wait(&job->job_cond, &job->job_mutex);
        pthread_mutex_unlock(&job->job_mutex);
    }
}

// The result points into the context's own list of job sizes. The next frame clears that list and
// further jobs may move it, so the result should be used before either happens.
ZSTDMT_frameShape ZSTDMT_getFrameShape(const ZSTDMT_CCtx* mtctx)
{
    return ZSTDMT_frameShape{mtctx->postedJobSizes->data(), mtctx->postedJobSizes->size(), mtctx->targetSectionSize,
                             mtctx->targetPrefixSize};
}

} // namespace zstd_compress
