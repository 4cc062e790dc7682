// The long-distance matcher: its parameter defaults, and repeats far beyond
// the reach of the regular tables found and decoded at several strategies,
// set explicitly or by the automatic rule.
#include "codec_helpers.h"
#include "corpus.h"

#include "compress/zstd_compress_internal.h"
#include "compress/zstd_ldm.h"

#include <gtest/gtest.h>

namespace zstd_test {
namespace {

using namespace zstd_compress;

// a, then b, then a again as 4 KiB pieces in reverse order: every piece of
// the repeat sits at its own distance, so each must be found on its own.
Bytes farRepeats(const Bytes& a, const Bytes& b)
{
    Bytes src = a;
    src.insert(src.end(), b.begin(), b.end());
    const size_t piece = 4096;
    for (size_t end = a.size(); end > 0;) {
        const size_t start = end >= piece ? end - piece : 0;
        src.insert(src.end(), a.begin() + ptrdiff_t(start), a.begin() + ptrdiff_t(end));
        end = start;
    }
    return src;
}

TEST(LongDistance, ParameterDefaults)
{
    struct Case {
        unsigned windowLog;
        LdmParams_t given;
        U32 hashLog, minMatch, hashRateLog, bucketSizeLog;
    };
    const Case cases[] = {
        {27, {ZSTD_ps_enable, 0, 0, 0, 0, 0}, 20, 64, 7, 3},
        {10, {ZSTD_ps_enable, 0, 0, 0, 0, 0}, 6, 64, 4, 3},
        {13, {ZSTD_ps_enable, 0, 0, 0, 0, 0}, 6, 64, 7, 3},
        {20, {ZSTD_ps_enable, 8, 5, 0, 0, 0}, 8, 64, 12, 5},  // bucket size log kept below the hash log
        {20, {ZSTD_ps_enable, 6, 8, 0, 0, 0}, 6, 64, 14, 6},  // and cut to it when above
        {24, {ZSTD_ps_enable, 0, 0, 32, 0, 0}, 17, 32, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("window log " + std::to_string(c.windowLog));
        LdmParams_t p = c.given;
        ZSTD_compressionParameters cp{c.windowLog, 16, 17, 1, 5, 0, ZSTD_fast};
        ZSTD_ldm_adjustParameters(&p, &cp);
        EXPECT_EQ(p.hashLog, c.hashLog);
        EXPECT_EQ(p.minMatchLength, c.minMatch);
        EXPECT_EQ(p.hashRateLog, c.hashRateLog);
        EXPECT_EQ(p.bucketSizeLog, c.bucketSizeLog);
        EXPECT_EQ(p.windowLog, c.windowLog);
    }
}

TEST(LongDistance, SkipSequencesFoldsShortRemainders)
{
    rawSeq seqs[2] = {{100, 10, 70}, {200, 5, 80}};
    RawSeqStore_t store{seqs, 0, 0, 2, 2};
    ZSTD_ldm_skipSequences(&store, 75, 64); // 10 literals, then 65 of 70 match bytes: 5 left, below 64
    EXPECT_EQ(store.pos, 1u);
    EXPECT_EQ(seqs[1].litLength, 10u);
    ZSTD_ldm_skipSequences(&store, 4, 64);
    EXPECT_EQ(seqs[1].litLength, 6u);
}

// A megabyte repeated after six megabytes of text: the regular tables, busy
// with the text's own matches, have forgotten it; the long-distance matcher
// has not.
TEST(LongDistance, FindsRepeatsBeyondTheRegularTables)
{
    const Bytes a = makeCorpus(CorpusKind::random, 1 << 20, 1);
    const Bytes b = makeCorpus(CorpusKind::text, 6 << 20, 2);
    const Bytes src = farRepeats(a, b);

    auto compress = [&](int level, int ldm) {
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 24);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_hashLog, 12); // tables far smaller than the distance
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_chainLog, 12);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, ldm);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        Result out;
        out.bytes.resize(ZSTD_compressBound(src.size()));
        const size_t n = ZSTD_compress2(cctx.get(), out.bytes.data(), out.bytes.size(), src.data(), src.size());
        if (ZSTD_isError(n)) return Result{{}, n};
        out.bytes.resize(n);
        return out;
    };
    for (int level : {1, 3, 5, 7}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Result with = compress(level, ZSTD_ps_enable);
        const Result without = compress(level, ZSTD_ps_disable);
        ASSERT_TRUE(with.ok() && without.ok()) << ZSTD_getErrorName(with.error);
        EXPECT_LT(with.bytes.size() + (900 << 10), without.bytes.size());
        const Result back = decompressOneShot(with.bytes, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        ASSERT_TRUE(back.bytes == src);
    }
}

// The optimal strategies take the long matches as candidates.
TEST(LongDistance, OptimalStrategiesTakeLongMatchesAsCandidates)
{
    const Bytes a = makeCorpus(CorpusKind::random, 300000, 3);
    const Bytes b = makeCorpus(CorpusKind::text, 1500000, 4);
    const Bytes src = farRepeats(a, b);
    for (int strategy : {ZSTD_btopt, ZSTD_btultra2}) {
        size_t sizes[2] = {};
        for (int ldm : {ZSTD_ps_enable, ZSTD_ps_disable}) {
            SCOPED_TRACE("strategy " + std::to_string(strategy) + " ldm " + std::to_string(ldm));
            CCtxPtr cctx(ZSTD_createCCtx());
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_strategy, strategy);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_hashLog, 12);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_chainLog, 12);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_searchLog, 2);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 22);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, ldm);
            Bytes frame(ZSTD_compressBound(src.size()));
            const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
            ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
            frame.resize(n);
            sizes[ldm == ZSTD_ps_enable ? 0 : 1] = n;
            const Result back = decompressOneShot(frame, src.size());
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            ASSERT_TRUE(back.bytes == src);
        }
        EXPECT_LT(sizes[0] + 250000, sizes[1]);
    }
}

// The automatic rule: the optimal strategies with a window of 2^27 or more.
TEST(LongDistance, AutomaticRule)
{
    struct Case {
        ZSTD_strategy strategy;
        unsigned windowLog;
        ZSTD_paramSwitch_e given;
        ZSTD_paramSwitch_e expected;
    };
    const Case cases[] = {
        {ZSTD_btopt, 27, ZSTD_ps_auto, ZSTD_ps_enable},    {ZSTD_btultra2, 30, ZSTD_ps_auto, ZSTD_ps_enable},
        {ZSTD_btopt, 26, ZSTD_ps_auto, ZSTD_ps_disable},   {ZSTD_btlazy2, 27, ZSTD_ps_auto, ZSTD_ps_disable},
        {ZSTD_fast, 20, ZSTD_ps_enable, ZSTD_ps_enable},   {ZSTD_btultra, 27, ZSTD_ps_disable, ZSTD_ps_disable},
    };
    for (const Case& c : cases) {
        ZSTD_compressionParameters cp{c.windowLog, 16, 17, 1, 5, 0, c.strategy};
        EXPECT_EQ(ZSTD_resolveEnableLdm(c.given, &cp), c.expected) << c.strategy << " " << c.windowLog;
    }
}

// Long-distance matching through the streaming interface: the context's
// workspace holds the long-distance state, its tables and its sequences after
// buffers of any size; each must sit at an address aligned for its type, and
// the frame must decode to its input.
TEST(LongDistance, StreamedFramesKeepTheWorkspaceAligned)
{
    const Bytes a = makeCorpus(CorpusKind::random, 200000, 5);
    const Bytes b = makeCorpus(CorpusKind::text, 300000, 6);
    const Bytes src = farRepeats(a, b);
    auto aligned = [](const void* p, size_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; };
    for (int strategy : {ZSTD_fast, ZSTD_lazy2, ZSTD_btopt}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_strategy, strategy);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 20);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, ZSTD_ps_enable);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        Bytes frame(ZSTD_compressBound(src.size()));
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        size_t left = 1;
        for (size_t at = 0; left != 0;) {
            const size_t step = std::min<size_t>(65537, src.size() - at);
            ZSTD_inBuffer in{src.data() + at, step, 0};
            const ZSTD_EndDirective end = at + step == src.size() ? ZSTD_e_end : ZSTD_e_continue;
            left = ZSTD_compressStream2(cctx.get(), &out, &in, end);
            ASSERT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
            at += in.pos;
            if (end == ZSTD_e_continue) left = 1;
        }
        const ZSTD_CCtx* c = cctx.get();
        ASSERT_NE(c->ldmState, nullptr);
        EXPECT_TRUE(aligned(c->ldmState, alignof(ldmState_t)));
        EXPECT_TRUE(aligned(c->ldmState, 64));
        EXPECT_TRUE(aligned(c->ldmState->hashTable, 64));
        EXPECT_TRUE(aligned(c->ldmSequences, 64));
        EXPECT_TRUE(aligned(c->seqStore.sequencesStart, 64));
        EXPECT_TRUE(aligned(c->blockState.prevCBlock, alignof(ZSTD_compressedBlockState_t)));
        EXPECT_TRUE(aligned(c->blockState.nextCBlock, alignof(ZSTD_compressedBlockState_t)));
        EXPECT_TRUE(aligned(c->blockSplitCtx, alignof(ZSTD_blockSplitCtx)));
        if (strategy >= ZSTD_btopt) {
            EXPECT_TRUE(aligned(c->blockState.matchState.opt.litFreq, 64));
            EXPECT_TRUE(aligned(c->blockState.matchState.opt.priceTable, 64));
        }
        frame.resize(out.pos);
        const Result back = decompressStreaming(frame, 4096, 4096);
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        ASSERT_TRUE(back.bytes == src);
    }
}

} // namespace
} // namespace zstd_test
