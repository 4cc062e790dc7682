// Round trips through our own encoder and decoder: one-shot and streaming
// (down to 1-byte input and output buffers), over generated text, binary
// records, zeros, random bytes and a mix, from empty to 3 MB, at levels -5,
// -1, 1, 2 and 3.
#include "codec_helpers.h"
#include "corpus.h"

#include <gtest/gtest.h>

namespace zstd_test {
namespace {

constexpr int kLevels[] = {-5, -1, 1, 2, 3};
constexpr CorpusKind kKinds[] = {CorpusKind::text, CorpusKind::binary, CorpusKind::zeros, CorpusKind::random,
                                 CorpusKind::mixed};
// Around the block size (131072), the literal split point (65536) and the
// small-input thresholds of the encoder.
constexpr size_t kSizes[] = {0, 1, 6, 7, 100, 1000, 65536, 65537, 131071, 131072, 131073, 300000};
constexpr size_t kLargeSize = 3u << 20;

std::string describe(int level, CorpusKind kind, size_t size)
{
    return "level " + std::to_string(level) + ", " + corpusName(kind) + ", " + std::to_string(size) + " bytes";
}

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, OneShotAcrossKindsAndSizes)
{
    const int level = GetParam();
    for (CorpusKind kind : kKinds) {
        for (size_t size : kSizes) {
            SCOPED_TRACE(describe(level, kind, size));
            const Bytes src = makeCorpus(kind, size);
            const Result frame = compressOneShot(src, {level, false});
            ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
            ASSERT_LE(frame.bytes.size(), ZSTD_compressBound(size));
            EXPECT_EQ(ZSTD_getFrameContentSize(frame.bytes.data(), frame.bytes.size()), size);
            EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.bytes.data(), frame.bytes.size()), frame.bytes.size());
            const Result back = decompressOneShot(frame.bytes, size);
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            ASSERT_TRUE(back.bytes == src);
        }
    }
}

TEST_P(RoundTrip, OneByteStreamingBothWays)
{
    const int level = GetParam();
    for (CorpusKind kind : kKinds) {
        for (size_t size : {size_t(0), size_t(7), size_t(1000), size_t(131072), size_t(140000), size_t(300000)}) {
            SCOPED_TRACE(describe(level, kind, size));
            const Bytes src = makeCorpus(kind, size, 7);
            const Result frame = compressStreaming(src, {level, true}, 1, 1);
            ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
            size_t consumed = 0;
            const Result back = decompressStreaming(frame.bytes, 1, 1, &consumed);
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            EXPECT_EQ(consumed, frame.bytes.size());
            ASSERT_TRUE(back.bytes == src);
            // The one-shot decoder reads the streamed frame too.
            const Result again = decompressOneShot(frame.bytes, size);
            ASSERT_TRUE(again.ok()) << ZSTD_getErrorName(again.error);
            ASSERT_TRUE(again.bytes == src);
        }
    }
}

TEST_P(RoundTrip, LargeInputsWithOddBufferSizes)
{
    const int level = GetParam();
    for (CorpusKind kind : kKinds) {
        SCOPED_TRACE(describe(level, kind, kLargeSize));
        const Bytes src = makeCorpus(kind, kLargeSize, 3);
        const Result oneShot = compressOneShot(src, {level, true});
        ASSERT_TRUE(oneShot.ok()) << ZSTD_getErrorName(oneShot.error);
        const Result streamed = compressStreaming(src, {level, true}, 77777, 4099);
        ASSERT_TRUE(streamed.ok()) << ZSTD_getErrorName(streamed.error);
        for (const Result* frame : {&oneShot, &streamed}) {
            const Result back = decompressStreaming(frame->bytes, 5003, 65537);
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            ASSERT_TRUE(back.bytes == src);
            const Result whole = decompressOneShot(frame->bytes, kLargeSize);
            ASSERT_TRUE(whole.ok()) << ZSTD_getErrorName(whole.error);
            ASSERT_TRUE(whole.bytes == src);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RoundTrip, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                   : "level" + std::to_string(info.param);
                         });

// The largest case byte by byte in both directions, once: 3 MB of mixed data.
TEST(RoundTripLarge, ThreeMegabytesOneByteAtATime)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, kLargeSize, 11);
    const Result frame = compressStreaming(src, {1, true}, 1, 1);
    ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
    const Result back = decompressStreaming(frame.bytes, 1, 1);
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    ASSERT_TRUE(back.bytes == src);
}

// Several frames back to back, with a skippable frame between them, decode as
// their concatenation in one call, and frame by frame in a stream.
TEST(RoundTripLarge, ConcatenatedFrames)
{
    const Bytes a = makeCorpus(CorpusKind::text, 50000, 1);
    const Bytes b = makeCorpus(CorpusKind::binary, 200000, 2);
    Bytes all = compressOneShot(a, {1, true}).bytes;
    const Bytes skippable = {0x5A, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
    all.insert(all.end(), skippable.begin(), skippable.end());
    const Bytes fb = compressOneShot(b, {3, false}).bytes;
    all.insert(all.end(), fb.begin(), fb.end());

    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    const Result whole = decompressOneShot(all, expected.size() + 10);
    ASSERT_TRUE(whole.ok()) << ZSTD_getErrorName(whole.error);
    EXPECT_TRUE(whole.bytes == expected);

    // A stream ends at each frame: feed the rest again after each 0 result.
    DCtxPtr dctx(ZSTD_createDStream());
    Bytes streamed;
    ZSTD_inBuffer input{all.data(), all.size(), 0};
    std::vector<uint8_t> out(1000);
    int framesEnded = 0;
    while (input.pos < input.size) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const size_t hint = ZSTD_decompressStream(dctx.get(), &output, &input);
        ASSERT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
        streamed.insert(streamed.end(), out.begin(), out.begin() + ptrdiff_t(output.pos));
        if (hint == 0) framesEnded++;
    }
    EXPECT_EQ(framesEnded, 3);
    EXPECT_TRUE(streamed == expected);
}

// A context reused for many frames of varying sizes keeps producing frames
// that decode, and so does a decompression stream reused across them.
TEST(RoundTripLarge, ContextsReusedAcrossFrames)
{
    CCtxPtr cctx = makeCCtx({3, true});
    DCtxPtr dstream(ZSTD_createDStream());
    for (int i = 0; i < 40; i++) {
        const size_t size = size_t(i * 7919 % 250000);
        const Bytes src = makeCorpus(kKinds[i % 5], size, uint64_t(i));
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevels[i % 5]);
        Bytes frame(ZSTD_compressBound(size));
        const size_t cSize = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
        ASSERT_FALSE(ZSTD_isError(cSize)) << ZSTD_getErrorName(cSize);
        frame.resize(cSize);

        ZSTD_initDStream(dstream.get());
        Bytes out(size + 1);
        ZSTD_inBuffer input{frame.data(), frame.size(), 0};
        ZSTD_outBuffer output{out.data(), 1 + size / 3, 0}; // too small for the single-pass path
        Bytes got;
        for (;;) {
            const size_t hint = ZSTD_decompressStream(dstream.get(), &output, &input);
            ASSERT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
            got.insert(got.end(), out.begin(), out.begin() + ptrdiff_t(output.pos));
            output.pos = 0;
            if (hint == 0) break;
        }
        ASSERT_TRUE(got == src) << "frame " << i;
    }
}

} // namespace
} // namespace zstd_test
