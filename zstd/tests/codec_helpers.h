// Small wrappers around the public interface used by several test files:
// one-shot and streaming compression and decompression with chosen buffer
// sizes, returning the bytes or the error result.
#pragma once

#include "zstd.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zstd_test {

using Bytes = std::vector<uint8_t>;

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// The error code of a result: noError for a size.
inline ZSTD_ErrorCode codeOf(size_t result) { return ZSTD_getErrorCode(result); }

// A result of the codec: the bytes, or the error result that stopped it.
struct Result {
    Bytes bytes;
    size_t error = 0; // 0 or an error result
    bool ok() const { return error == 0; }
};

struct CompressOptions {
    int level = 3;
    bool checksum = false;
};

CCtxPtr makeCCtx(const CompressOptions& options);
Result compressOneShot(const Bytes& src, const CompressOptions& options);
// Streams src through ZSTD_compressStream2 with at most inStep input bytes and
// outStep output bytes per call (ZSTD_e_continue, then ZSTD_e_end).
Result compressStreaming(const Bytes& src, const CompressOptions& options, size_t inStep, size_t outStep);

Result decompressOneShot(const Bytes& frame, size_t capacity);
// Streams frame through ZSTD_decompressStream with the given step sizes until it
// reports the end of the frame, an error, or no progress. `consumed` receives
// the input consumed.
Result decompressStreaming(const Bytes& frame, size_t inStep, size_t outStep, size_t* consumed = nullptr);

} // namespace zstd_test
