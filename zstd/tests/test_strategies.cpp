// Every level runs the match finder of its own strategy: round trips at all
// levels and with each strategy forced (hash-chain and row searchers alike),
// streams that outgrow a small window (the external-segment forms), and
// ratios that show each strategy really searches.
#include "codec_helpers.h"
#include "corpus.h"

#include "compress/zstd_compress_internal.h"
#include "compress/zstd_double_fast.h"
#include "compress/zstd_fast.h"
#include "compress/zstd_lazy.h"
#include "compress/zstd_opt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace zstd_test {
namespace {

using zstd_compress::ZSTD_blockCompressor;
using zstd_mem::U32;
using zstd_mem::U64;
using zstd_mem::BYTE;

struct Setting {
    ZSTD_cParameter param;
    int value;
};

Result compressWith(const Bytes& src, const std::vector<Setting>& settings, size_t inStep = 0, size_t outStep = 0,
                    bool pledge = false)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    if (pledge) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), src.size());
    for (const Setting& s : settings) {
        const size_t r = ZSTD_CCtx_setParameter(cctx.get(), s.param, s.value);
        if (ZSTD_isError(r)) return {{}, r};
    }
    Result out;
    if (inStep == 0) {
        out.bytes.resize(ZSTD_compressBound(src.size()));
        const size_t r = ZSTD_compress2(cctx.get(), out.bytes.data(), out.bytes.size(), src.data(), src.size());
        if (ZSTD_isError(r)) return {{}, r};
        out.bytes.resize(r);
        return out;
    }
    Bytes buffer(outStep);
    size_t pos = 0;
    for (;;) {
        const size_t chunk = std::min(inStep, src.size() - pos);
        const bool last = pos + chunk == src.size();
        ZSTD_inBuffer input{src.data() + pos, chunk, 0};
        for (;;) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            const size_t r = ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(r)) return {{}, r};
            out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
            if (last ? r == 0 : input.pos == input.size) break;
        }
        pos += chunk;
        if (last) return out;
    }
}

void expectRoundTrip(const Bytes& src, const Result& frame)
{
    ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
    const Result back = decompressOneShot(frame.bytes, src.size());
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    ASSERT_TRUE(back.bytes == src);
}

std::string levelName(int level) { return level < 0 ? "minus" + std::to_string(-level) : std::to_string(level); }

// Every level from -7 to 22, one-shot and with 1-byte buffers. High levels
// run on small inputs so that the suite stays quick.
TEST(Strategies, EveryLevelRoundTrips)
{
    for (int level = -7; level <= 22; ++level) {
        SCOPED_TRACE("level " + levelName(level));
        const size_t size = level >= 16 ? 30000 : level >= 10 ? 90000 : 180000;
        const Bytes src = makeCorpus(CorpusKind::mixed, size, uint64_t(level + 100));
        expectRoundTrip(src, compressWith(src, {{ZSTD_c_compressionLevel, level}}));
        const Bytes small(src.begin(), src.begin() + (level >= 10 ? 6000 : 20000));
        // The size is pledged: without it the strongest levels would size
        // their tables for a window of 2^27.
        expectRoundTrip(small,
                        compressWith(small, {{ZSTD_c_compressionLevel, level}, {ZSTD_c_checksumFlag, 1}}, 1, 1, true));
    }
}

struct StrategyCase {
    int strategy;
    int rowMode; // ZSTD_ps_* for the row searcher
    int minMatch;
    int searchLog;
};

std::string describe(const StrategyCase& c)
{
    return "strategy " + std::to_string(c.strategy) + " row " + std::to_string(c.rowMode) + " minMatch " +
           std::to_string(c.minMatch) + " searchLog " + std::to_string(c.searchLog);
}

// Each strategy forced, with the hash-chain and the row searcher, each hash
// class and row width: one-shot, and streamed through a 1 KiB window so that
// earlier input becomes an external segment.
TEST(Strategies, ForcedStrategiesInEveryModeRoundTrip)
{
    const StrategyCase cases[] = {
        {1, 0, 4, 1}, {1, 0, 6, 1}, {2, 0, 4, 1}, {2, 0, 5, 1}, {2, 0, 7, 1},
        {3, 2, 4, 4}, {3, 1, 5, 5}, {3, 1, 6, 6}, {4, 2, 5, 5}, {4, 1, 4, 4},
        {4, 1, 6, 5}, {5, 2, 6, 6}, {5, 1, 5, 6}, {5, 1, 4, 7}, {6, 0, 4, 5},
        {6, 0, 5, 6}, {6, 0, 6, 4}, {7, 0, 3, 4}, {7, 0, 4, 5}, {8, 0, 3, 5},
        {8, 0, 5, 5}, {9, 0, 3, 6}, {9, 0, 6, 4},
    };
    const Bytes src = makeCorpus(CorpusKind::mixed, 300000, 5);
    for (const StrategyCase& c : cases) {
        SCOPED_TRACE(describe(c));
        const std::vector<Setting> base = {{ZSTD_c_strategy, c.strategy},
                                           {ZSTD_c_useRowMatchFinder, c.rowMode},
                                           {ZSTD_c_minMatch, c.minMatch},
                                           {ZSTD_c_searchLog, c.searchLog},
                                           {ZSTD_c_checksumFlag, 1}};
        expectRoundTrip(src, compressWith(src, base));
        std::vector<Setting> small = base;
        small.push_back({ZSTD_c_windowLog, 10});
        expectRoundTrip(src, compressWith(src, small, 3001, 777));
    }
}

// On text every strategy finds more than level 1 does, and level 19 more
// than level 3. Each strategy runs with the search parameters of a level of
// its own (a search budget of one would not show its parse).
TEST(Strategies, EachStrategyReallySearches)
{
    const Bytes src = makeCorpus(CorpusKind::text, 200000, 9);
    const Result level1 = compressWith(src, {{ZSTD_c_compressionLevel, 1}});
    ASSERT_TRUE(level1.ok());
    const struct {
        int strategy;
        int level;
    } cases[] = {{2, 2}, {3, 4}, {4, 5}, {5, 6}, {6, 10}, {7, 13}, {8, 16}, {9, 18}};
    for (const auto& c : cases) {
        for (int row : {1, 2}) {
            if (row == 1 && (c.strategy < 3 || c.strategy > 5)) continue;
            SCOPED_TRACE("strategy " + std::to_string(c.strategy) + " row " + std::to_string(row));
            const Result r = compressWith(src, {{ZSTD_c_compressionLevel, c.level},
                                                {ZSTD_c_strategy, c.strategy},
                                                {ZSTD_c_useRowMatchFinder, row}});
            expectRoundTrip(src, r);
            EXPECT_LT(r.bytes.size(), level1.bytes.size());
        }
    }
    const Result level3 = compressWith(src, {{ZSTD_c_compressionLevel, 3}});
    const Result level19 = compressWith(src, {{ZSTD_c_compressionLevel, 19}});
    expectRoundTrip(src, level19);
    EXPECT_LT(level19.bytes.size(), level3.bytes.size());
}

// Input that matches nothing still round-trips at every strategy.
TEST(Strategies, SearchersFindingNothingStillRoundTrip)
{
    const Bytes src = makeCorpus(CorpusKind::random, 150000, 4);
    for (int strategy = 1; strategy <= 9; ++strategy) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        const Result r = compressWith(src, {{ZSTD_c_strategy, strategy}});
        expectRoundTrip(src, r);
        EXPECT_LE(r.bytes.size(), src.size() + 64);
    }
}

// ---- the block compressors on their own ------------------------------------------------------

// A match state over one buffer, with tables of the given parameters.
struct MatchStateFixture {
    zstd_compress::ZSTD_matchState_t ms{};
    std::vector<uint32_t> hashTable, chainTable, hashTable3;
    std::vector<uint8_t> tagTable;
    std::vector<unsigned> freqs;
    std::vector<uint8_t> optArrays;
    zstd_compress::ZSTD_compressedBlockState_t prevState{};
    zstd_internal::SeqDef sequences[4096];
    std::vector<uint8_t> literals;
    std::vector<uint8_t> codes;
    zstd_internal::SeqStore_t seqStore{};

    explicit MatchStateFixture(zstd_compress::ZSTD_compressionParameters cp)
    {
        zstd_compress::ZSTD_window_init(&ms.window);
        ms.cParams = cp;
        hashTable.assign(size_t(1) << cp.hashLog, 0);
        chainTable.assign(size_t(1) << cp.chainLog, 0);
        hashTable3.assign(1u << 17, 0);
        tagTable.assign(size_t(1) << cp.hashLog, 0);
        ms.hashTable = hashTable.data();
        ms.chainTable = chainTable.data();
        ms.hashTable3 = hashTable3.data();
        ms.hashLog3 = cp.minMatch == 3 ? 17 : 0;
        ms.tagTable = tagTable.data();
        const U32 rowLog = cp.searchLog < 4 ? 4 : cp.searchLog > 6 ? 6 : cp.searchLog;
        ms.rowHashLog = cp.hashLog - rowLog;
        freqs.assign(256 + 36 + 53 + 32, 0);
        ms.opt.litFreq = freqs.data();
        ms.opt.litLengthFreq = freqs.data() + 256;
        ms.opt.matchLengthFreq = freqs.data() + 256 + 36;
        ms.opt.offCodeFreq = freqs.data() + 256 + 36 + 53;
        optArrays.assign(4097 * 8 + 4097 * 28, 0);
        ms.opt.matchTable = optArrays.data();
        ms.opt.priceTable = optArrays.data() + 4097 * 8;
        zstd_compress::ZSTD_reset_compressedBlockState(&prevState);
        ms.opt.symbolCosts = &prevState.entropy;
        literals.assign(1 << 18, 0);
        codes.assign(3 * 4096, 0);
        seqStore.sequencesStart = sequences;
        seqStore.litStart = literals.data();
        seqStore.llCode = codes.data();
        seqStore.mlCode = codes.data() + 4096;
        seqStore.ofCode = codes.data() + 8192;
        seqStore.maxNbSeq = 4096;
        seqStore.maxNbLit = literals.size();
        zstd_compress::ZSTD_resetSeqStore(&seqStore);
    }

    // Runs the compressor over src, which becomes the whole window.
    size_t run(ZSTD_blockCompressor compressor, const Bytes& src)
    {
        zstd_compress::ZSTD_window_update(&ms.window, src.data(), src.size(), 0);
        ms.nextToUpdate = ms.window.dictLimit;
        U32 rep[3] = {1, 4, 8};
        return compressor(&ms, &seqStore, rep, src.data(), src.size());
    }
    size_t nbSequences() const { return size_t(seqStore.sequences - seqStore.sequencesStart); }
};

zstd_compress::ZSTD_compressionParameters params(ZSTD_strategy strategy, unsigned minMatch = 4,
                                                 unsigned searchLog = 4)
{
    return {17, 16, 16, searchLog, minMatch, 32, strategy};
}

// Blocks of at most 8 bytes (16 for the row searcher) store no sequence; one
// byte more can. The data repeats so that a search would otherwise succeed.
TEST(BlockCompressors, TinyBlocksStoreNoSequence)
{
    struct Case {
        const char* name;
        ZSTD_blockCompressor compressor;
        ZSTD_strategy strategy;
        size_t largestWithout;
    };
    const Case cases[] = {
        {"doubleFast", zstd_compress::ZSTD_compressBlock_doubleFast, ZSTD_dfast, 8},
        {"greedy", zstd_compress::ZSTD_compressBlock_greedy, ZSTD_greedy, 8},
        {"lazy2", zstd_compress::ZSTD_compressBlock_lazy2, ZSTD_lazy2, 8},
        {"btlazy2", zstd_compress::ZSTD_compressBlock_btlazy2, ZSTD_btlazy2, 8},
        {"greedy_row", zstd_compress::ZSTD_compressBlock_greedy_row, ZSTD_greedy, 16},
        {"lazy_row", zstd_compress::ZSTD_compressBlock_lazy_row, ZSTD_lazy, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t size : {c.largestWithout, c.largestWithout + 8}) {
            Bytes src(size);
            for (size_t i = 0; i < size; ++i) src[i] = uint8_t("ab"[i % 2]);
            MatchStateFixture f(params(c.strategy));
            const size_t lastLiterals = f.run(c.compressor, src);
            if (size == c.largestWithout) {
                EXPECT_EQ(lastLiterals, size);
                EXPECT_EQ(f.nbSequences(), 0u);
            } else {
                EXPECT_GT(f.nbSequences(), 0u) << size << " bytes";
            }
        }
    }
}

// The selection table picks the compressor of each strategy, searcher and
// dictionary mode; btultra2 shares btultra's forms with dictionaries.
TEST(BlockCompressors, SelectionTable)
{
    using namespace zstd_compress;
    struct Case {
        ZSTD_strategy strategy;
        ZSTD_paramSwitch_e row;
        ZSTD_dictMode_e mode;
        ZSTD_blockCompressor expected;
    };
    const Case cases[] = {
        {ZSTD_lazy, ZSTD_ps_enable, ZSTD_noDict, ZSTD_compressBlock_lazy_row},
        {ZSTD_lazy, ZSTD_ps_disable, ZSTD_noDict, ZSTD_compressBlock_lazy},
        {ZSTD_btultra2, ZSTD_ps_disable, ZSTD_dictMatchState, ZSTD_compressBlock_btultra_dictMatchState},
        {ZSTD_btultra2, ZSTD_ps_disable, ZSTD_extDict, ZSTD_compressBlock_btultra_extDict},
        {ZSTD_btultra2, ZSTD_ps_disable, ZSTD_noDict, ZSTD_compressBlock_btultra2},
        {ZSTD_fast, ZSTD_ps_enable, ZSTD_noDict, ZSTD_compressBlock_fast},
        {ZSTD_fast, ZSTD_ps_disable, ZSTD_dictMatchState, ZSTD_compressBlock_fast_dictMatchState},
        {ZSTD_fast, ZSTD_ps_disable, ZSTD_dedicatedDictSearch, nullptr},
        {ZSTD_dfast, ZSTD_ps_enable, ZSTD_extDict, ZSTD_compressBlock_doubleFast_extDict},
        {ZSTD_greedy, ZSTD_ps_enable, ZSTD_dedicatedDictSearch, ZSTD_compressBlock_greedy_dedicatedDictSearch_row},
        {ZSTD_lazy2, ZSTD_ps_disable, ZSTD_dedicatedDictSearch, ZSTD_compressBlock_lazy2_dedicatedDictSearch},
        {ZSTD_btlazy2, ZSTD_ps_enable, ZSTD_extDict, ZSTD_compressBlock_btlazy2_extDict},
        {ZSTD_btopt, ZSTD_ps_disable, ZSTD_dictMatchState, ZSTD_compressBlock_btopt_dictMatchState},
        {ZSTD_btlazy2, ZSTD_ps_disable, ZSTD_dedicatedDictSearch, nullptr},
        {ZSTD_dfast, ZSTD_ps_disable, ZSTD_dedicatedDictSearch, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("strategy " + std::to_string(c.strategy) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(ZSTD_selectBlockCompressor(c.strategy, c.row, c.mode), c.expected);
    }
}

} // namespace
} // namespace zstd_test

namespace zstd_compress::lazy_instances {
size_t ZSTD_RowFindBestMatch_noDict_4_4(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iLimit, size_t* offBasePtr);
} // namespace zstd_compress::lazy_instances

namespace zstd_test {
namespace {

// A row search inserts the positions pending before it: all of a gap of up
// to 384, only the first 96 and the last 32 of a longer one (plus ip itself).
TEST(BlockCompressors, RowSearchGapRule)
{
    const Bytes data = makeCorpus(CorpusKind::random, 4096, 8);
    struct Case {
        U32 gap;
        size_t inserted;
    };
    for (const Case& c : {Case{100, 101}, Case{384, 385}, Case{385, 129}, Case{1000, 129}}) {
        SCOPED_TRACE("gap " + std::to_string(c.gap));
        MatchStateFixture f(params(ZSTD_lazy, 4, 4));
        zstd_compress::ZSTD_window_update(&f.ms.window, data.data(), data.size(), 0);
        const U32 start = f.ms.window.dictLimit + 100;
        f.ms.nextToUpdate = start;
        const BYTE* const ip = f.ms.window.base + start + c.gap;
        size_t offBase = 999999999;
        zstd_compress::lazy_instances::ZSTD_RowFindBestMatch_noDict_4_4(&f.ms, ip, data.data() + data.size(), &offBase);
        size_t filled = 0;
        for (U32 v : f.hashTable) filled += v != 0;
        EXPECT_EQ(filled, c.inserted);
        EXPECT_EQ(f.ms.nextToUpdate, start + c.gap + 1);
    }
}

// The vector and the portable tag compares agree, visiting slots from the head.
TEST(BlockCompressors, RowTagCompareFormsAgree)
{
    uint8_t row[64];
    uint64_t state = 12345;
    for (int trial = 0; trial < 200; ++trial) {
        for (uint8_t& b : row) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            b = uint8_t((state >> 60) & 3); // few values: many equal tags
        }
        for (U32 entries : {16u, 32u, 64u}) {
            const U32 head = U32(trial) % entries;
            const uint8_t tag = uint8_t(trial & 3);
            const U64 vec = zstd_compress::ZSTD_row_matchMask(row, tag, head, entries);
            const U64 portable = zstd_compress::ZSTD_row_matchMaskPortable(row, tag, head, entries);
            ASSERT_EQ(vec, portable);
            for (U32 k = 0; k < entries; ++k)
                ASSERT_EQ((vec >> k) & 1, U64(row[(head + k) % entries] == tag)) << entries << " " << k;
        }
    }
}

} // namespace
} // namespace zstd_test
