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

// Job boundaries (exposed for tests): the end offset of each job. At the end
// of a frame a full last job is followed by an empty one.
std::vector<size_t> ZSTDMT_jobEnds(const ZSTD_CCtx_params* params, const BYTE* src, size_t srcSize,
                                   bool endOfFrame = true);

size_t ZSTDMT_targetJobSize(const ZSTD_CCtx_params* params);

// A frame streamed in chunks: the input not yet compressed, after the
// history kept for the next job.
struct ZSTDMT_streamState {
    std::vector<BYTE> buffer; // history (prefixSize bytes), then pending input
    size_t prefixSize = 0;
    bool headerWritten = false;
    bool started = false;
    XXH64_state_t xxh;
};

// Compresses the pending input as jobs (the frame's last ones with
// endOfFrame), appending the header first when not yet written and the
// checksum at the end of the frame.
size_t ZSTDMT_compressStreamChunk(ZSTDMT_streamState* st, const ZSTD_CCtx_params* params, bool endOfFrame,
                                  U64 pledgedSrcSize, std::vector<BYTE>& out);

} // namespace zstd_compress
