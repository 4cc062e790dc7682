// Streaming decompression's contracts: the hints it returns, header
// gathering, the no-progress rule, the window limit, the single-pass path,
// the held-back last input byte, raw blocks passing through in pieces, the
// window ring, and the reuse of its buffers.
#include "codec_helpers.h"
#include "corpus.h"
#include "frame_builder.h"

#include "decompress/zstd_decompress_internal.h"

#include <gtest/gtest.h>

namespace zstd_test {
namespace {

struct Stream {
    DCtxPtr dctx{ZSTD_createDStream()};
    Stream() { EXPECT_EQ(ZSTD_initDStream(dctx.get()), 5u); }
    size_t call(const Bytes& in, size_t& inPos, size_t inEnd, Bytes& out, size_t outCapacity)
    {
        out.resize(outCapacity);
        ZSTD_inBuffer input{in.data(), inEnd, inPos};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const size_t r = ZSTD_decompressStream(dctx.get(), &output, &input);
        inPos = input.pos;
        out.resize(output.pos);
        return r;
    }
};

TEST(DecompressStream, HeaderHints)
{
    Stream s;
    Bytes out;
    const Bytes frame = concat({frameHeader({5}), rawBlock(true, bytesOf("hello"))});
    size_t pos = 0;
    // Nothing given: the hint is a minimal header plus a block header, every time.
    for (int i = 0; i < 20; i++) EXPECT_EQ(s.call(frame, pos, 0, out, 10), 9u);
    EXPECT_EQ(pos, 0u);
    // Three bytes taken: max(6, 5) - 3 + 3.
    EXPECT_EQ(s.call(frame, pos, 3, out, 10), 6u);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(s.call(frame, pos, frame.size(), out, 10), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "hello");

    Stream bad;
    const Bytes junk = {0x00};
    pos = 0;
    EXPECT_EQ(codeOf(bad.call(junk, pos, 1, out, 10)), ZSTD_ErrorCode::prefixUnknown);
}

TEST(DecompressStream, NoProgressInsideAFrame)
{
    Stream s;
    Bytes out;
    const Bytes frame = concat({frameHeader({std::nullopt, false, 0x00}), rawBlock(true, bytesOf("abc"))});
    size_t pos = 0;
    const size_t headerAndBlock = frame.size() - 3;
    ASSERT_FALSE(ZSTD_isError(s.call(frame, pos, headerAndBlock, out, 10)));
    ASSERT_EQ(pos, headerAndBlock);
    for (int i = 1; i < 16; i++) EXPECT_FALSE(ZSTD_isError(s.call(frame, pos, headerAndBlock, out, 10))) << i;
    EXPECT_EQ(codeOf(s.call(frame, pos, headerAndBlock, out, 10)), ZSTD_ErrorCode::noForwardProgressInputEmpty);
    // Progress clears the count.
    EXPECT_EQ(s.call(frame, pos, frame.size(), out, 10), 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
}

TEST(DecompressStream, WindowLimit)
{
    Bytes out;
    // 2^27 + 2^24: the smallest window above the limit.
    const Bytes wide = concat({frameHeader({std::nullopt, false, 0x89}), rawBlock(true, bytesOf("x"))});
    Stream s;
    size_t pos = 0;
    EXPECT_EQ(codeOf(s.call(wide, pos, wide.size(), out, 100)), ZSTD_ErrorCode::frameParameterWindowTooLarge);
    EXPECT_EQ(s.dctx->inBuffSize + s.dctx->outBuffSize, 0u); // refused before allocating
    // A single-segment frame whose content exceeds the limit, too big for the single pass.
    const Bytes big = concat({frameHeader({(uint64_t(1) << 27) + 2}), rawBlock(false, bytesOf("x"))});
    Stream t;
    pos = 0;
    EXPECT_EQ(codeOf(t.call(big, pos, big.size(), out, 100)), ZSTD_ErrorCode::frameParameterWindowTooLarge);
    // The one-shot decoder has no window limit (it writes into the caller's buffer).
}

TEST(DecompressStream, SinglePassForWholeFrames)
{
    // An empty frame into an empty output.
    const Bytes empty = concat({frameHeader({0}), rawBlock(true, {})});
    Stream s;
    ZSTD_inBuffer input{empty.data(), empty.size(), 0};
    ZSTD_outBuffer output{nullptr, 0, 0};
    EXPECT_EQ(ZSTD_decompressStream(s.dctx.get(), &output, &input), 0u);
    EXPECT_EQ(input.pos, empty.size());
    EXPECT_EQ(s.dctx->outBuffSize, 0u); // straight into the caller's output: no buffers

    // A whole frame with room for its content: no internal buffers either.
    const Bytes src = makeCorpus(CorpusKind::text, 50000);
    const Result f = compressOneShot(src, {3, true});
    Stream t;
    Bytes out;
    size_t pos = 0;
    EXPECT_EQ(t.call(f.bytes, pos, f.bytes.size(), out, src.size()), 0u);
    EXPECT_TRUE(out == src);
    EXPECT_EQ(t.dctx->outBuffSize, 0u);
}

TEST(DecompressStream, LastInputByteHeldWhileOutputIsPending)
{
    const Bytes text = makeCorpus(CorpusKind::text, 1000);
    const Bytes frame = concat({frameHeader({text.size()}), rawBlock(true, text)});
    Stream s;
    Bytes out, all;
    size_t pos = 0;
    size_t r = s.call(frame, pos, frame.size(), out, 300);
    all.insert(all.end(), out.begin(), out.end());
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(pos, frame.size() - 1); // one byte short: the frame is not done for the caller
    while (r != 0) {
        r = s.call(frame, pos, frame.size(), out, 300);
        ASSERT_FALSE(ZSTD_isError(r));
        all.insert(all.end(), out.begin(), out.end());
        if (r != 0) {
            EXPECT_EQ(r, 1u);
            EXPECT_EQ(pos, frame.size() - 1);
        }
    }
    EXPECT_EQ(pos, frame.size()); // released with the last flush
    EXPECT_TRUE(all == text);
}

TEST(DecompressStream, RawBlocksPassThroughByteByByte)
{
    const Bytes text = bytesOf("streamed one byte at a time");
    const Bytes frame = concat({frameHeader({std::nullopt, false, 0x00}), rawBlock(true, text)});
    Stream s;
    Bytes out;
    size_t pos = 0;
    const size_t prefix = frame.size() - text.size();
    while (pos < prefix) {
        ASSERT_FALSE(ZSTD_isError(s.call(frame, pos, pos + 1, out, 100)));
        EXPECT_TRUE(out.empty());
    }
    Bytes all;
    while (pos < frame.size()) {
        const size_t before = pos;
        const size_t r = s.call(frame, pos, before + 1, out, 100);
        ASSERT_FALSE(ZSTD_isError(r));
        ASSERT_EQ(out.size(), 1u) << "at input byte " << before;
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(all == text);
}

TEST(DecompressStream, WindowRingWithUnknownContentSize)
{
    // A 1 KiB window, 200 KiB of output: the ring restarts several times,
    // with matches reaching across the restart into the previous segment.
    Bytes frame = frameHeader({std::nullopt, false, 0x00});
    Bytes expected;
    uint32_t rep[3] = {1, 4, 8};
    for (int b = 0; b < 200; b++) {
        Bytes block;
        if (b % 10 == 9) {
            const Bytes lit = {uint8_t('A' + b % 26)};
            const std::vector<Seq> seqs = {{1, 500, 1000 + 3}, {0, 400, 2}};
            SequenceTables tables;
            block = compressedBlock(false, concat({rawLiterals(lit), sequencesSection(seqs, {}, {}, {}, tables)}));
            executeSequences(expected, lit, seqs, rep);
        } else {
            const Bytes data = randomFrom("abcdefgh", {1, 1, 1, 1, 1, 1, 1, 1}, 1024, uint32_t(b));
            block = rawBlock(false, data);
            expected.insert(expected.end(), data.begin(), data.end());
        }
        frame.insert(frame.end(), block.begin(), block.end());
    }
    const Bytes last = rawBlock(true, {});
    frame.insert(frame.end(), last.begin(), last.end());
    for (size_t outStep : {size_t(1), size_t(333), size_t(70000)}) {
        SCOPED_TRACE(outStep);
        const Result r = decompressStreaming(frame, 4099, outStep);
        ASSERT_TRUE(r.ok()) << ZSTD_getErrorName(r.error);
        EXPECT_TRUE(r.bytes == expected);
    }
}

TEST(DecompressStream, BuffersAreKeptAcrossFramesAndRestartsAreClean)
{
    const Bytes src = makeCorpus(CorpusKind::binary, 300000);
    const Result frame = compressStreaming(src, {1, false}, 100000, 100000); // unknown size: buffered
    Stream s;
    Bytes out, all;
    for (int round = 0; round < 3; round++) {
        all.clear();
        size_t pos = 0;
        size_t r;
        do {
            r = s.call(frame.bytes, pos, frame.bytes.size(), out, 65536);
            ASSERT_FALSE(ZSTD_isError(r));
            all.insert(all.end(), out.begin(), out.end());
        } while (r != 0);
        EXPECT_TRUE(all == src);
        ASSERT_NE(s.dctx->inBuff, nullptr);
    }
    const char* kept = s.dctx->inBuff;
    // Abandon a frame halfway and start over: the next frame decodes cleanly.
    size_t pos = 0;
    ASSERT_FALSE(ZSTD_isError(s.call(frame.bytes, pos, frame.bytes.size() / 2, out, 1000)));
    EXPECT_EQ(ZSTD_initDStream(s.dctx.get()), 5u);
    all.clear();
    pos = 0;
    size_t r;
    do {
        r = s.call(frame.bytes, pos, frame.bytes.size(), out, 65536);
        ASSERT_FALSE(ZSTD_isError(r));
        all.insert(all.end(), out.begin(), out.end());
    } while (r != 0);
    EXPECT_TRUE(all == src);
    EXPECT_EQ(s.dctx->inBuff, kept); // the same buffers served every frame
}

} // namespace
} // namespace zstd_test
