/*
 * Runs byte vectors through the zstd library, whole or in bounded steps, and folds its combined
 * size-or-error return values into a Result. Both compressors take their context from makeCCtx, so
 * level and checksum apply to them alike. Each call creates and frees its own context, so no codec
 * state passes from one call to the next.
 */
#include "codec_helpers.h"

#include "common/error_private.h"

#include <algorithm>

namespace zstd_test {

CCtxPtr makeCCtx(const CompressOptions& options)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
    return cctx;
}

Result compressOneShot(const Bytes& src, const CompressOptions& options)
{
    CCtxPtr cctx = makeCCtx(options);
    Result r;
    r.bytes.resize(ZSTD_compressBound(src.size()));
    const size_t size = ZSTD_compress2(cctx.get(), r.bytes.data(), r.bytes.size(), src.data(), src.size());
    if (ZSTD_isError(size)) {
        r.error = size;
        r.bytes.clear();
        return r;
    }
    r.bytes.resize(size);
    return r;
}

// Both steps must be at least 1 for the loop to advance. After an error the bytes of earlier calls
// stay in the result, whereas compressOneShot clears them.
Result compressStreaming(const Bytes& src, const CompressOptions& options, size_t inStep, size_t outStep)
{
    CCtxPtr cctx = makeCCtx(options);
    Result r;
    std::vector<uint8_t> out(outStep);
    size_t inPos = 0;
    for (;;) {
        const size_t inEnd = std::min(src.size(), inPos + inStep);
        // With 10 source bytes and inStep 4, inEnd can go 4, 8, 10, and the call that reaches 10
        // carries ZSTD_e_end. Since inPos does not move back, later flushing calls keep that
        // directive.
        const ZSTD_EndDirective directive = inEnd == src.size() ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{src.data(), inEnd, inPos};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const size_t remaining = ZSTD_compressStream2(cctx.get(), &output, &input, directive);
        if (ZSTD_isError(remaining)) {
            r.error = remaining;
            return r;
        }
        r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + ptrdiff_t(output.pos));
        inPos = input.pos;
        // A nonzero remaining means the encoder still holds output, so a small outStep needs
        // further ZSTD_e_end calls.
        if (directive == ZSTD_e_end && remaining == 0 && inPos == src.size()) return r;
    }
}

Result decompressOneShot(const Bytes& frame, size_t capacity)
{
    DCtxPtr dctx(ZSTD_createDCtx());
    Result r;
    r.bytes.resize(capacity);
    const size_t size = ZSTD_decompressDCtx(dctx.get(), r.bytes.data(), r.bytes.size(), frame.data(), frame.size());
    if (ZSTD_isError(size)) {
        r.error = size;
        r.bytes.clear();
        return r;
    }
    r.bytes.resize(size);
    return r;
}

Result decompressStreaming(const Bytes& frame, size_t inStep, size_t outStep, size_t* consumed)
{
    DCtxPtr dctx(ZSTD_createDStream());
    ZSTD_initDStream(dctx.get());
    Result r;
    std::vector<uint8_t> out(outStep);
    size_t inPos = 0;
    int idleCalls = 0;
    for (;;) {
        const size_t inEnd = std::min(frame.size(), inPos + inStep);
        ZSTD_inBuffer input{frame.data(), inEnd, inPos};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const size_t hint = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(hint)) {
            r.error = hint;
            break;
        }
        r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + ptrdiff_t(output.pos));
        const bool progress = input.pos != inPos || output.pos != 0;
        inPos = input.pos;
        // A hint of 0 marks a frame fully decoded and flushed. Bytes behind it stay unread, and
        // consumed shows where they begin.
        if (hint == 0) break;
        // Input exhausted and nothing more comes out: the frame is incomplete.
        idleCalls = progress ? 0 : idleCalls + 1;
        // Needs a third idle call in a row.
        if (idleCalls > 2 && inPos == frame.size()) {
            r.error = ZSTD_ERROR(srcSizeWrong);
            break;
        }
    }
    if (consumed) *consumed = inPos;
    return r;
}

} // namespace zstd_test
