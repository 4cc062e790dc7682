// The multithreaded compressor: one frame cut into jobs that worker threads
// compress at once, each job seeing the end of the previous one as prefix.
#pragma once

#include "zstd_compress_internal.h"

#include <vector>

namespace zstd_compress {

// Compresses src into one frame with params->nbWorkers threads, written to
// dst when it holds the frame, else appended to `out`. The frame states the
// content size when `pledgedSrcSize` is known. Returns the frame size; *inDst
// tells where it went.
size_t ZSTDMT_compressFrame(const ZSTD_CCtx_params* params, const BYTE* src, size_t srcSize, U64 pledgedSrcSize,
                            BYTE* dst, size_t dstCapacity, bool* inDst, std::vector<BYTE>& out);

// Job boundaries of a frame (exposed for tests): the end offset of each job.
std::vector<size_t> ZSTDMT_jobEnds(const ZSTD_CCtx_params* params, const BYTE* src, size_t srcSize);

} // namespace zstd_compress
