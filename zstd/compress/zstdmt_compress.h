// The multithreaded compressor: the input of one frame is cut into jobs that
// worker threads compress at once, each with its own context and output
// buffer, seeing the end of the previous job as prefix; the outputs are
// handed to the caller in job order as one ordinary frame.
#pragma once

#include "zstd_compress_internal.h"

#include "../common/pool.h"

namespace zstd_compress {

inline constexpr int ZSTDMT_NBWORKERS_MAX = 256;
inline constexpr size_t ZSTDMT_JOBSIZE_MIN = 512 * 1024;
inline constexpr size_t ZSTDMT_JOBSIZE_MAX = size_t(1) << 30;

// How dictionary bytes given to a frame are read: by their first bytes, or as
// plain content whatever they start with.
enum ZSTD_dictContentType_e { ZSTD_dct_auto = 0, ZSTD_dct_rawContent = 1, ZSTD_dct_fullDict = 2 };

struct ZSTDMT_CCtx_s;
using ZSTDMT_CCtx = ZSTDMT_CCtx_s;

// Null for a worker count of 0, an allocator with only one of its two
// functions, or an allocation failure. A supplied pool is used as is and
// never freed here.
ZSTDMT_CCtx* ZSTDMT_createCCtx_advanced(unsigned nbWorkers, ZSTD_customMem cMem, zstd_pool::POOL_ctx* pool);
size_t ZSTDMT_freeCCtx(ZSTDMT_CCtx* mtctx);

// Starts a frame: dictionary bytes (copied into a prepared dictionary of the
// context) or a prepared dictionary of the caller, the frame's parameters and
// its pledged size (ZSTD_CONTENTSIZE_UNKNOWN when unknown).
size_t ZSTDMT_initCStream_internal(ZSTDMT_CCtx* mtctx, const void* dict, size_t dictSize,
                                   ZSTD_dictContentType_e dictContentType, const ZSTD_CDict* cdict,
                                   ZSTD_CCtx_params params, unsigned long long pledgedSrcSize);

// One streaming step: takes input, starts jobs, hands out finished output.
// Returns the bytes still to flush (at least 1 while anything is pending), 0
// when everything is out, or an error.
size_t ZSTDMT_compressStream_generic(ZSTDMT_CCtx* mtctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input,
                                     ZSTD_EndDirective endOp);

// Whether the jobs of the next frame read the caller's input where it is
// instead of copying it into the shared input buffer: only for input that is
// all there and stays unchanged, at the same place, until the frame ends.
// Set before ZSTDMT_initCStream_internal; the frame's output is the same.
void ZSTDMT_setInputInPlace(ZSTDMT_CCtx* mtctx, bool inPlace);
bool ZSTDMT_readsInputInPlace(const ZSTDMT_CCtx* mtctx);

// Returns once no posted job reads the caller's input any more (at once when
// the input is copied). Output already made stays to be flushed.
void ZSTDMT_waitForJobsReadingInput(ZSTDMT_CCtx* mtctx);

// A level changed during the frame: later jobs use it, with the frame's window.
void ZSTDMT_updateCParams_whileCompressing(ZSTDMT_CCtx* mtctx, const ZSTD_CCtx_params* cctxParams);

size_t ZSTDMT_CCtxParam_setNbWorkers(ZSTD_CCtx_params* params, unsigned nbWorkers);

// Rolling hash of the rsync-friendly cuts.
U64 ZSTD_rollingHash_append(U64 hash, const void* buf, size_t size);
U64 ZSTD_rollingHash_compute(const void* buf, size_t size);

// What the jobs of the running (or last) frame were given, for tests: the
// source size of each job posted, in order, and the target job and prefix sizes.
struct ZSTDMT_frameShape {
    const size_t* jobSizes;
    size_t nbJobs;
    size_t targetJobSize;
    size_t targetPrefixSize;
};
ZSTDMT_frameShape ZSTDMT_getFrameShape(const ZSTDMT_CCtx* mtctx);

} // namespace zstd_compress
