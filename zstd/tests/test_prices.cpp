// Prices of the optimal parser: predefined costs of a tiny first block, the
// weight of absent byte values, the largest literal length, the long-offset
// surcharge of btopt, scaling between blocks, and uncompressed literals.
#include "compress/zstd_compress_internal.h"
#include "compress/zstd_opt.h"

#include <gtest/gtest.h>

#include <vector>

namespace zstd_test {
namespace {

using namespace zstd_compress;
using zstd_mem::BYTE;
using zstd_mem::U32;

struct Stats {
    std::vector<unsigned> freqs = std::vector<unsigned>(256 + 36 + 53 + 32, 0);
    ZSTD_compressedBlockState_t previous{};
    optState_t opt{};
    explicit Stats(ZSTD_paramSwitch_e literals = ZSTD_ps_auto)
    {
        opt.litFreq = freqs.data();
        opt.litLengthFreq = freqs.data() + 256;
        opt.matchLengthFreq = freqs.data() + 256 + 36;
        opt.offCodeFreq = freqs.data() + 256 + 36 + 53;
        ZSTD_reset_compressedBlockState(&previous);
        opt.symbolCosts = &previous.entropy;
        opt.literalCompressionMode = literals;
    }
};

U32 highbit(U32 v) { return 31 - U32(__builtin_clz(v)); }
U32 wholeBitWeight(U32 c) { return highbit(c + 1) * 256; }
U32 fractionalWeight(U32 c)
{
    const U32 s = c + 1;
    const U32 h = highbit(s);
    return h * 256 + ((s * 256) >> h);
}

TEST(OptimalPrices, TinyFirstBlockUsesPredefinedCosts)
{
    for (int level : {0, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        auto weight = [&](U32 c) { return level ? fractionalWeight(c) : wholeBitWeight(c); };
        Stats s;
        const BYTE block[8] = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'};
        ZSTD_prepareStats(&s.opt, block, sizeof(block), level);
        EXPECT_EQ(ZSTD_literalPrice(block, 1, &s.opt, level), 1536u);
        EXPECT_EQ(ZSTD_literalPrice(block, 5, &s.opt, level), 5u * 1536);
        for (U32 L : {0u, 1u, 7u, 100u}) EXPECT_EQ(ZSTD_litLengthPrice(L, &s.opt, level), weight(L)) << L;
        struct Match {
            U32 offBase, length;
        };
        for (const Match& m : {Match{1, 3}, Match{103, 10}, Match{70000, 300}})
            EXPECT_EQ(ZSTD_matchPrice(m.offBase, m.length, &s.opt, level), weight(m.length - 3) + (16 + highbit(m.offBase)) * 256);
    }
}

TEST(OptimalPrices, DynamicPricesFromTheFirstBlock)
{
    std::vector<BYTE> block(5000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = BYTE("etaoinshrdlu"[i % 12]);
    for (int level : {0, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Stats s;
        ZSTD_prepareStats(&s.opt, block.data(), block.size(), level);
        // A byte value absent from the block costs the whole base price at
        // level 0, one bit less at level 2.
        const BYTE absent = 'z';
        EXPECT_EQ(s.opt.litFreq[absent], 0u);
        EXPECT_EQ(ZSTD_literalPrice(&absent, 1, &s.opt, level), s.opt.litSumBasePrice - (level ? 256u : 0u));
        // Every literal costs at least one bit.
        EXPECT_GE(ZSTD_literalPrice(block.data(), 1, &s.opt, level), 256u);
        // The largest block's literal length costs one bit above the one below it.
        EXPECT_EQ(ZSTD_litLengthPrice(131072, &s.opt, level), ZSTD_litLengthPrice(131071, &s.opt, level) + 256);
        // btopt pays for long offsets; btultra does not.
        auto priceOfCode = [&](U32 code) { return ZSTD_matchPrice(1u << code, 20, &s.opt, level); };
        const U32 base19 = (19 + 0) * 256, base20 = 20 * 256, base31 = 31 * 256;
        const U32 rest19 = priceOfCode(19) - base19, rest20 = priceOfCode(20) - base20, rest31 = priceOfCode(31) - base31;
        EXPECT_EQ(rest20, rest19 + (level == 0 ? 512u : 0u));
        EXPECT_EQ(rest31, rest19 + (level == 0 ? 6144u : 0u));
    }
}

TEST(OptimalPrices, ScalingAndUncompressedLiterals)
{
    // Below twice the target the table is left as it is.
    std::vector<unsigned> table(36, 0);
    table[0] = 2000;
    table[5] = 47;
    EXPECT_EQ(ZSTD_scaleStats(table.data(), 35, 11), 2047u);
    EXPECT_EQ(table[0], 2000u);
    table[0] = 9000;
    const U32 total = ZSTD_scaleStats(table.data(), 35, 11);
    unsigned sum = 0;
    for (unsigned v : table) {
        EXPECT_GE(v, 1u); // keep-at-least-one after a scale-down
        sum += v;
    }
    EXPECT_EQ(total, sum);
    EXPECT_LT(total, 9047u);

    // With literal compression off every literal costs 8 bits and the literal table is untouched.
    Stats off(ZSTD_ps_disable);
    std::vector<BYTE> block(3000, 'q');
    off.freqs[0] = 12345;
    ZSTD_prepareStats(&off.opt, block.data(), block.size(), 2);
    EXPECT_EQ(ZSTD_literalPrice(block.data(), 3, &off.opt, 2), 3u * 2048);
    EXPECT_EQ(off.freqs[0], 12345u);
}

} // namespace
} // namespace zstd_test
