// The entropy layer on its own: error results and texts, histograms, FSE
// normalization, table descriptions and the byte coder, Huffman weights,
// the Huffman encoder's tree and streams, and the Huffman decoder's table
// kinds and stream checks.
#include "codec_helpers.h"
#include "frame_builder.h"

#include "common/error_private.h"
#include "common/fse.h"
#include "common/huf.h"
#include "compress/hist.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

namespace zstd_test {
namespace {

using namespace zstd_mem;
using namespace zstd_fse;
using namespace zstd_huf;
using zstd_hist::HIST_count_simple;
using zstd_hist::HIST_count_wksp;

// ---- errors -----------------------------------------------------------------------------

TEST(Errors, ResultConventionAndTexts)
{
    // Error results sit at the very top of the size_t range. Negating 119 still counts as an
    // error, while negating 120 is already an ordinary size, so the boundary lies between these
    // two lines.
    EXPECT_EQ(ZSTD_isError(size_t(0) - 120), 0u);
    EXPECT_EQ(ZSTD_isError(size_t(0) - 119), 1u);
    EXPECT_EQ(ZSTD_isError(12345), 0u);
    // A plain size such as 42 is not an error and gets the success text. Line by line below, named
    // errors give their own text, and a value inside the error range that has no name, such as
    // minus 3, gets the fallback text.
    EXPECT_STREQ(ZSTD_getErrorName(42), "No error detected");
    EXPECT_STREQ(ZSTD_getErrorName(ZSTD_ERROR(checksumWrong)), "Restored data doesn't match checksum");
    EXPECT_STREQ(ZSTD_getErrorName(ZSTD_ERROR(dstSizeTooSmall)), "Destination buffer is too small");
    EXPECT_STREQ(ZSTD_getErrorName(size_t(0) - 3), "Unspecified error code");
    EXPECT_EQ(ZSTD_getErrorCode(ZSTD_ERROR(corruptionDetected)), ZSTD_ErrorCode::corruptionDetected);
    EXPECT_EQ(ZSTD_getErrorCode(7), ZSTD_ErrorCode::noError);
}

// ---- histograms -------------------------------------------------------------------------

TEST(Histogram, LimitsAndEmptyInput)
{
    // The counter takes its scratch space as 32-bit words and its size in bytes, hence the
    // alignment here and sizeof(wksp) in the calls.
    alignas(4) unsigned wksp[zstd_hist::HIST_WKSP_SIZE_U32];
    unsigned count[256];
    Bytes src(100, 3);
    src[50] = 200;
    // maxSymbol goes in as the largest symbol the caller allows and comes back as the largest one
    // found. The single 200 at index 50 breaks the limit of 10, although the other 99 bytes are
    // within it.
    unsigned maxSymbol = 10;
    EXPECT_EQ(codeOf(HIST_count_wksp(count, &maxSymbol, src.data(), src.size(), wksp, sizeof(wksp))),
              ZSTD_ErrorCode::maxSymbolValueTooSmall);
    // Set again before the next call because the counter may write to it.
    maxSymbol = 10;
    EXPECT_EQ(HIST_count_wksp(count, &maxSymbol, src.data(), 0, wksp, sizeof(wksp)), 0u);
    // With no input, the largest count is 0 and the largest symbol is reported as 0, not left at
    // the limit passed in.
    EXPECT_EQ(maxSymbol, 0u);
    // maxSymbol is still 0 here, which the source also exceeds, so getting the workspace error
    // shows that the workspace is checked before the symbols.
    EXPECT_EQ(codeOf(HIST_count_wksp(count, &maxSymbol, src.data(), src.size(), wksp, 100)),
              ZSTD_ErrorCode::workSpaceTooSmall);

    // Both counters agree, and the largest symbol present is reported.
    Bytes big(5000);
    // Squares modulo 97 hit only some of the values, so the histogram has gaps as well as counts.
    // The top value does occur: 22 * 22 = 484 = 4 * 97 + 96, which is why both counters must
    // report 96.
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t((i * i) % 97);
    unsigned simple[256], parallel[256];
    unsigned maxA = 255, maxB = 255;
    const unsigned largestA = HIST_count_simple(simple, &maxA, big.data(), big.size());
    const size_t largestB = HIST_count_wksp(parallel, &maxB, big.data(), big.size(), wksp, sizeof(wksp));
    EXPECT_EQ(largestA, largestB);
    EXPECT_EQ(maxA, 96u);
    EXPECT_EQ(maxB, 96u);
    for (unsigned s = 0; s <= 96; s++) EXPECT_EQ(simple[s], parallel[s]);
}

// ---- FSE -------------------------------------------------------------------------------------

TEST(Fse, NormalizationLimits)
{
    S16 norm[256];
    unsigned count[256] = {};
    count[7] = 500;
    // The count of symbol 7 equals the total of 500. A return of 0 is therefore not an error, and
    // callers have to test for it separately before they use norm.
    EXPECT_EQ(FSE_normalizeCount(norm, 6, count, 500, 7, 0), 0u); // one symbol: an RLE table instead

    unsigned small[256] = {};
    for (int s = 0; s < 4; s++) small[s] = 16;
    // 64 values: the smallest usable log is min(highbit(64) + 1, highbit(largest) + 2).
    EXPECT_EQ(codeOf(FSE_normalizeCount(norm, 6, small, 64, 255, 0)), ZSTD_ErrorCode::generic);
    // With 255 as the largest symbol the minimum is min(6 + 1, 7 + 2) = 7, so log 6 is refused
    // above even though only four symbols occur. With 3 it is min(7, 1 + 2) = 3, and log 6 is
    // accepted.
    EXPECT_EQ(FSE_normalizeCount(norm, 6, small, 64, 3, 0), 6u);
    // The normalized counts have to fill the table exactly: 2^6 = 64 cells, 16 for each of the
    // four equal symbols.
    EXPECT_EQ(norm[0] + norm[1] + norm[2] + norm[3], 64);
    EXPECT_EQ(codeOf(FSE_normalizeCount(norm, 13, small, 64, 3, 0)), ZSTD_ErrorCode::tableLogTooLarge);
    // Log 4 is above the minimum of 3 computed for this input, so the refusal comes from the fixed
    // lower bound of 5 on table logs. Log 13 above fails against the fixed upper bound of 12.
    EXPECT_EQ(codeOf(FSE_normalizeCount(norm, 4, small, 64, 3, 0)), ZSTD_ErrorCode::generic);
}

TEST(Fse, FallbackDistributionForManySmallSymbols)
{
    // Thirty symbols of 47 in 2048 at log 6 (just under 1.5 x 2048 / 64):
    // the first pass rounds each up to 2, which overspends the table, so the
    // fallback gives each of them 1 and the rest to the large symbol.
    unsigned count[31];
    for (int s = 0; s < 30; s++) count[s] = 47;
    // The small symbols take 30 * 47 = 1410, which leaves 638 for symbol 30.
    count[30] = 2048 - 30 * 47;
    S16 norm[31];
    // The last argument permits the special count -1 for rare symbols. One cell stands for 2048 /
    // 64 = 32 occurrences and 47 is more than that, so the small symbols get a real 1 and not -1.
    ASSERT_EQ(FSE_normalizeCount(norm, 6, count, 2048, 30, 1), 6u);
    for (int s = 0; s < 30; s++) EXPECT_EQ(norm[s], 1) << s;
    // 64 cells less the 30 given to the small symbols.
    EXPECT_EQ(norm[30], 34);
}

TEST(Fse, DescriptionWriteThenRead)
{
    std::mt19937 rng(1);
    for (int round = 0; round < 50; round++) {
        // The largest symbol is between 1 and 52, which keeps every index inside the 64-entry
        // arrays below.
        const unsigned maxSymbol = 1 + rng() % 52;
        std::vector<unsigned> count(maxSymbol + 1);
        size_t total = 0;
        for (auto& c : count) {
            // About a third of the symbols are absent, so the descriptions also contain runs of
            // zero counts, which have their own encoding.
            c = rng() % 3 == 0 ? 0 : rng() % 1000;
            total += c;
        }
        // The last symbol must be present. A description ends once the counts add up to the table
        // size, so trailing absent symbols would not be recorded and backMax would come back
        // smaller than maxSymbol. It also keeps the total above zero.
        count[maxSymbol] += 1;
        total += 1;
        const unsigned log = FSE_optimalTableLog(9, total, maxSymbol);
        S16 norm[64];
        // From 2048 values up, rare symbols may be normalized to -1, so the round trip covers that
        // signed value too.
        const size_t r = FSE_normalizeCount(norm, log, count.data(), total, maxSymbol, total >= 2048);
        if (r == 0) continue; // a single symbol
        ASSERT_FALSE(ZSTD_isError(r));
        Bytes desc(FSE_NCountWriteBound(maxSymbol, log));
        const size_t written = FSE_writeNCount(desc.data(), desc.size(), norm, maxSymbol, log);
        ASSERT_FALSE(ZSTD_isError(written));
        S16 back[64];
        // backMax goes in as the highest index that back can hold and comes out as the last symbol
        // described.
        unsigned backMax = 63, backLog = 0;
        const size_t read = FSE_readNCount(back, &backMax, &backLog, desc.data(), written);
        // The reader has to report exactly the bytes written, because a caller uses this size to
        // find the data that follows the description.
        ASSERT_EQ(read, written);
        EXPECT_EQ(backLog, log);
        EXPECT_EQ(backMax, maxSymbol);
        for (unsigned s = 0; s <= maxSymbol; s++) EXPECT_EQ(back[s], norm[s]);
        // An independent writer (from the format's description) agrees byte for byte.
        const Bytes ours = fseDescription(std::vector<int16_t>(norm, norm + maxSymbol + 1), log);
        // desc was sized for the worst case, so only the bytes actually written are compared.
        EXPECT_TRUE(Bytes(desc.begin(), desc.begin() + ptrdiff_t(written)) == ours);
        // Too small a destination is refused, never overrun.
        EXPECT_EQ(codeOf(FSE_writeNCount(desc.data(), 2, norm, maxSymbol, log)), ZSTD_ErrorCode::dstSizeTooSmall);
    }
}

TEST(Fse, ShortDescriptionsReadThroughPaddedCopy)
{
    // Two symbols at log 5: a 2-byte description; more claimed than given fails.
    const Bytes desc = fseDescription({16, 16}, 5);
    // The log takes 4 bits and each of the two counts 5, which makes 14 bits and thus 2 bytes.
    // That is shorter than the word the reader loads at once, so it has to work on a padded copy.
    ASSERT_LE(desc.size(), 3u);
    S16 norm[256];
    unsigned maxSymbol = 255, log = 0;
    EXPECT_EQ(FSE_readNCount(norm, &maxSymbol, &log, desc.data(), desc.size()), desc.size());
    EXPECT_EQ(maxSymbol, 1u);
    EXPECT_EQ(norm[0], 16);
    // The successful read lowered maxSymbol to 1, so the limit is restored before the next case.
    maxSymbol = 255;
    // With one byte given, the padding supplies the missing bits and parsing can go on, so the
    // failure has to come from comparing the size used with the size given.
    EXPECT_EQ(codeOf(FSE_readNCount(norm, &maxSymbol, &log, desc.data(), 1)), ZSTD_ErrorCode::corruptionDetected);
    // A description with more symbols than allowed.
    maxSymbol = 0;
    // A limit of 0 admits symbol 0 alone, while this description goes on to symbol 1.
    EXPECT_EQ(codeOf(FSE_readNCount(norm, &maxSymbol, &log, desc.data(), desc.size())),
              ZSTD_ErrorCode::corruptionDetected);
}

TEST(Fse, ByteCoderRoundTrip)
{
    // The coder of Huffman weights: values 0 to 12.
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(6), size_t(100), size_t(255)}) {
        SCOPED_TRACE(n);
        std::mt19937 rng{uint32_t(n)};
        Bytes src(n);
        // Three quarters of the values are 0 to 2 and the rest are spread over 0 to 12. The skew
        // gives the coder something to gain while the high values still turn up.
        for (auto& b : src) b = uint8_t(rng() % 4 == 0 ? rng() % 13 : rng() % 3);
        unsigned count[13] = {};
        unsigned maxSymbol = 12;
        // This lowers maxSymbol from 12 to the largest value present, and the log, the table and
        // the description below all depend on that smaller value.
        HIST_count_simple(count, &maxSymbol, src.data(), n);
        const unsigned log = FSE_optimalTableLog(6, n, maxSymbol);
        S16 norm[13];
        const size_t nr = FSE_normalizeCount(norm, log, count, n, maxSymbol, 0);
        ASSERT_FALSE(ZSTD_isError(nr));
        // One distinct value leaves nothing to code. This is always so for n = 1, so of the short
        // lengths only n = 2 with two different values can reach the check further down.
        if (nr == 0) continue;
        // Sized for the largest log and symbol used here, 6 and 12, so it fits every round.
        alignas(8) U32 ctable[FSE_CTABLE_SIZE_U32(6, 12)];
        alignas(8) U32 scratch[64];
        ASSERT_EQ(FSE_buildCTable_wksp(ctable, norm, maxSymbol, log, scratch, sizeof(scratch)), 0u);
        Bytes out(n + 64);
        const size_t desc = FSE_writeNCount(out.data(), out.size(), norm, maxSymbol, log);
        // The coded data goes directly behind the description, because the decoder below takes
        // both as one input of desc + cSize bytes.
        const size_t cSize = FSE_compress_usingCTable(out.data() + desc, out.size() - desc, src.data(), n, ctable);
        if (n <= 2) {
            EXPECT_EQ(cSize, 0u); // too short to code
            continue;
        }
        ASSERT_GT(cSize, 0u);
        alignas(8) U32 wksp[512];
        Bytes back(n);
        // The 6 is the largest table log the decoder accepts, matching the cap given to
        // FSE_optimalTableLog above. The final 0 selects the code path without BMI2.
        const size_t d = FSE_decompress_wksp_bmi2(back.data(), back.size(), out.data(), desc + cSize, 6, wksp,
                                                  sizeof(wksp), 0);
        ASSERT_EQ(d, n) << ZSTD_getErrorName(d);
        EXPECT_TRUE(back == src);
    }
}

// ---- Huffman weights ------------------------------------------------------------------------

TEST(HuffmanWeights, DirectRepresentation)
{
    BYTE weights[256];
    U32 rank[13];
    U32 nbSymbols = 0, tableLog = 0;
    // A first byte of 128 or more means plain 4-bit weights, and their number is the byte less
    // 127: here 2. The byte 0x10 holds them high half first, 1 and then 0. The last weight is not
    // stored: weight 1 contributes 1, the next power of two is 2, and the missing 1 means a third
    // weight of 1.
    const Bytes good = {129, 0x10};
    ASSERT_EQ(HUF_readStats(weights, 256, rank, &nbSymbols, &tableLog, good.data(), good.size()), 2u);
    EXPECT_EQ(weights[0], 1);
    EXPECT_EQ(weights[1], 0);
    EXPECT_EQ(weights[2], 1);
    EXPECT_EQ(rank[1], 2u);
    // The contributions add up to 2 = 2^1, so the longest code has 1 bit.
    EXPECT_EQ(tableLog, 1u);
    EXPECT_EQ(nbSymbols, 3u);

    // Weights 2 and 2 contribute 4, which is completed to 8 by an implied weight of 3. No symbol
    // then has weight 1, but a complete code needs at least two of its longest codes, so the
    // description is rejected.
    const Bytes noRankOne = {129, 0x22};
    EXPECT_EQ(codeOf(HUF_readStats(weights, 256, rank, &nbSymbols, &tableLog, noRankOne.data(), noRankOne.size())),
              ZSTD_ErrorCode::corruptionDetected);
    // 140 announces 13 weights, which need 7 bytes, and only one follows.
    const Bytes cut = {140, 0x11};
    EXPECT_EQ(codeOf(HUF_readStats(weights, 256, rank, &nbSymbols, &tableLog, cut.data(), cut.size())),
              ZSTD_ErrorCode::srcSizeWrong);
    EXPECT_EQ(codeOf(HUF_readStats(weights, 256, rank, &nbSymbols, &tableLog, cut.data(), 0)),
              ZSTD_ErrorCode::srcSizeWrong);
}

// ---- Huffman encoder ----------------------------------------------------------------------------

struct HufTable {
    // The table is the lasting state: the repeat functions can read back what an earlier call left
    // here. The workspace is only scratch and needs no initial value.
    HUF_CElt table[HUF_CTABLE_SIZE_ST(255)] = {};
    alignas(8) BYTE wksp[HUF_WORKSPACE_SIZE];
};

// A length of 0 means that the symbol has no code in the table.
unsigned lengthOf(const HUF_CElt* t, unsigned s) { return HUF_getNbBitsFromCTable(t, s); }

TEST(HuffmanEncoder, TreeShapes)
{
    HufTable h;
    unsigned two[2] = {1, 1};
    // The third argument is the largest symbol, not the number of symbols, and 11 is the limit on
    // code length. The result is the longest length actually used.
    ASSERT_EQ(HUF_buildCTable_wksp(h.table, two, 1, 11, h.wksp, sizeof(h.wksp)), 1u);
    EXPECT_EQ(lengthOf(h.table, 0), 1u);
    EXPECT_EQ(lengthOf(h.table, 1), 1u);

    unsigned three[3] = {3, 1, 1};
    // The two counts of 1 merge into 2, which then merges with 3. Symbol 0 is one step from the
    // root and the others two.
    ASSERT_EQ(HUF_buildCTable_wksp(h.table, three, 2, 11, h.wksp, sizeof(h.wksp)), 2u);
    EXPECT_EQ(lengthOf(h.table, 0), 1u);
    EXPECT_EQ(lengthOf(h.table, 1), 2u);
    EXPECT_EQ(lengthOf(h.table, 2), 2u);

    EXPECT_EQ(codeOf(HUF_buildCTable_wksp(h.table, three, 2, 11, h.wksp, 100)), ZSTD_ErrorCode::workSpaceTooSmall);
    // The array has only three entries, so the symbol limit has to be checked before any count is
    // read.
    EXPECT_EQ(codeOf(HUF_buildCTable_wksp(h.table, three, 256, 11, h.wksp, sizeof(h.wksp))),
              ZSTD_ErrorCode::maxSymbolValueTooLarge);
}

TEST(HuffmanEncoder, HeightLimitKeepsACompleteCode)
{
    // Fibonacci counts make a tree 25 levels deep; it is limited to 11.
    unsigned count[26];
    count[0] = count[1] = 1;
    // Each count is about as large as all the earlier ones together, so every merge adds one level
    // to the same branch.
    for (int i = 2; i < 26; i++) count[i] = count[i - 1] + count[i - 2];
    HufTable h;
    const size_t maxBits = HUF_buildCTable_wksp(h.table, count, 25, 11, h.wksp, sizeof(h.wksp));
    ASSERT_EQ(maxBits, 11u);
    double kraft = 0;
    unsigned longest = 0;
    for (unsigned s = 0; s <= 25; s++) {
        const unsigned len = lengthOf(h.table, s);
        ASSERT_GT(len, 0u);
        longest = std::max(longest, len);
        // A code of length len takes up 2^-len of the code space. A sum above 1 could not be
        // decoded, and one below 1 would leave unused codes, which the weight format cannot
        // express. Powers of two are exact in a double, so the sum can be compared with 1.
        kraft += 1.0 / double(1u << len);
    }
    EXPECT_EQ(longest, 11u);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    // More frequent symbols never get longer codes.
    for (unsigned s = 1; s <= 25; s++) EXPECT_LE(lengthOf(h.table, s), lengthOf(h.table, s - 1));
}

TEST(HuffmanEncoder, LiteralDecisions)
{
    HufTable h;
    Bytes out(2000);
    // With no earlier table to fall back on, each decision below rests on the input alone.
    HUF_repeat repeat = HUF_repeat_none;
    // One repeated byte: 1, with the byte written.
    const Bytes same(500, 'k');
    EXPECT_EQ(HUF_compress1X_repeat(out.data(), out.size(), same.data(), same.size(), 255, 11, h.wksp,
                                    sizeof(h.wksp), h.table, &repeat, 0),
              1u);
    EXPECT_EQ(out[0], 'k');
    // 1000 bytes spread evenly over 256 values: not worth coding.
    Bytes flat(1000);
    // 37 is odd, so i * 37 passes through all 256 byte values before it repeats. Over 1000 bytes
    // each value occurs 3 or 4 times, and a code would need about 8 bits per byte plus its
    // description.
    for (size_t i = 0; i < flat.size(); i++) flat[i] = uint8_t(i * 37);
    // A result of 0 is not an error: it tells the caller to store the literals uncompressed.
    EXPECT_EQ(HUF_compress4X_repeat(out.data(), out.size(), flat.data(), flat.size(), 255, 11, h.wksp,
                                    sizeof(h.wksp), h.table, &repeat, 0),
              0u);
    // A uniform 256-symbol table has no description: 255 raw weights do not fit.
    unsigned uniform[256];
    std::fill(std::begin(uniform), std::end(uniform), 10u);
    const size_t maxBits = HUF_buildCTable_wksp(h.table, uniform, 255, 11, h.wksp, sizeof(h.wksp));
    ASSERT_EQ(maxBits, 8u);
    // The plain form holds at most 255 - 127 = 128 weights. The FSE form does not help either,
    // since all the weights are equal and a single repeated value is not coded.
    EXPECT_EQ(codeOf(HUF_writeCTable_wksp(out.data(), out.size(), h.table, 255, 8, h.wksp, sizeof(h.wksp))),
              ZSTD_ErrorCode::generic);
}

TEST(HuffmanEncoder, PreviousTableInCheckModeIsNotReusedForNewSymbols)
{
    HufTable h;
    Bytes out(4000);
    HUF_repeat repeat = HUF_repeat_none;
    const Bytes first = randomFrom("abcd", {4, 3, 2, 1}, 2000);
    // Results 0 and 1 mean uncompressed and one repeated byte, so only a value above 1 shows that
    // a table was built and left in h.table.
    ASSERT_GT(HUF_compress4X_repeat(out.data(), out.size(), first.data(), first.size(), 255, 11, h.wksp,
                                    sizeof(h.wksp), h.table, &repeat, 0),
              1u);
    // Absent symbols are stored with length 0, and this is what a check of the old table against
    // new data can detect.
    EXPECT_EQ(HUF_getNbBitsFromCTable(h.table, 'e'), 0u);
    // The caller marks the stored table "check"; a block with 'e' needs a new one.
    repeat = HUF_repeat_check;
    Bytes second = randomFrom("abcde", {4, 3, 2, 1, 1}, 2000);
    // Coding with the old table would drop every 'e' without notice, since its length is 0. The
    // histogram of the new block has to be compared with the table before reuse.
    const size_t r = HUF_compress4X_repeat(out.data(), out.size(), second.data(), second.size(), 255, 11, h.wksp,
                                           sizeof(h.wksp), h.table, &repeat, 0);
    ASSERT_GT(r, 1u);
    EXPECT_EQ(repeat, HUF_repeat_none); // a new table (with its description) was written
    // The new table replaced the old one in the same storage.
    EXPECT_GT(HUF_getNbBitsFromCTable(h.table, 'e'), 0u);
}

// Encodes with our encoder, then decodes each of the four streams alone to
// see how the input was split between them.
TEST(HuffmanEncoder, FourStreamSegments)
{
    // The first three streams each take (size + 3) / 4 bytes, rounded down, and the fourth takes
    // the rest: 12 gives 3 each, while 13 gives 4, 4, 4 and 1.
    for (const auto& [size, segments] :
         std::vector<std::pair<size_t, std::vector<size_t>>>{{12, {3, 3, 3, 3}}, {13, {4, 4, 4, 1}}}) {
        SCOPED_TRACE(size);
        const std::string text = "abcabcaabbcdabcd";
        const Bytes src(text.begin(), text.begin() + ptrdiff_t(size));
        unsigned count[256];
        unsigned maxSymbol = 255;
        HIST_count_simple(count, &maxSymbol, src.data(), src.size());
        HufTable h;
        const size_t maxBits = HUF_buildCTable_wksp(h.table, count, maxSymbol, 11, h.wksp, sizeof(h.wksp));
        ASSERT_FALSE(ZSTD_isError(maxBits));
        Bytes desc(300);
        const size_t dSize = HUF_writeCTable_wksp(desc.data(), desc.size(), h.table, maxSymbol, unsigned(maxBits),
                                                  h.wksp, sizeof(h.wksp));
        ASSERT_FALSE(ZSTD_isError(dSize));
        Bytes streams(200);
        const size_t sSize = HUF_compress4X_usingCTable(streams.data(), streams.size(), src.data(), src.size(), h.table, 0);
        // The first 6 bytes are the jump table, so any real output is longer.
        ASSERT_GT(sSize, 6u);

        HUF_DTable dtable[HUF_DTABLE_SIZE(12)] = {HUF_DTABLE_INIT(12)};
        alignas(4) BYTE wksp[HUF_DECOMPRESS_WORKSPACE_SIZE];
        ASSERT_EQ(HUF_readDTableX1_wksp(dtable, desc.data(), dSize, wksp, sizeof(wksp), 0), dSize);
        size_t offset = 6;
        size_t produced = 0;
        for (int i = 0; i < 4; i++) {
            // The jump table stores three 16-bit little-endian sizes. The fourth is not stored and
            // follows from the total.
            const size_t len = i < 3 ? readLE16(streams.data() + 2 * i) : sSize - offset;
            Bytes part(segments[size_t(i)]);
            // Decoding succeeds only if a stream is used up exactly at the requested length, so a
            // wrong guess about the split fails here instead of giving a partial match.
            ASSERT_EQ(HUF_decompress1X_usingDTable(part.data(), part.size(), streams.data() + offset, len, dtable, 0),
                      part.size());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), src.begin() + ptrdiff_t(produced)));
            produced += part.size();
            offset += len;
        }
        // The whole set decodes in one call too.
        Bytes whole(size);
        EXPECT_EQ(HUF_decompress4X_usingDTable(whole.data(), size, streams.data(), sSize, dtable, 0), size);
        EXPECT_TRUE(whole == src);
    }
}

// ---- Huffman decoder --------------------------------------------------------------------------------

struct Decoder {
    // The first entry records the capacity, a table log of 12, and the builders read it before
    // filling the rest.
    HUF_DTable dtable[HUF_DTABLE_SIZE(12)] = {HUF_DTABLE_INIT(12)};
    alignas(4) BYTE wksp[HUF_DECOMPRESS_WORKSPACE_SIZE];
};

TEST(HuffmanDecoder, TablesAreBuiltForElevenBits)
{
    const HuffmanCode h = smallHuffmanCode();
    const Bytes desc = huffmanTreeDescription(h);
    Decoder d;
    ASSERT_EQ(HUF_readDTableX1_wksp(d.dtable, desc.data(), desc.size(), d.wksp, sizeof(d.wksp), 0), desc.size());
    // The table log is 11 although the capacity is 12: shorter codes are scaled up so that the
    // fast decoding loops can index with a fixed number of bits. The capacity stays in the
    // descriptor, so the same storage can be rebuilt later.
    EXPECT_EQ(HUF_getDTableDesc(d.dtable).tableLog, 11);
    EXPECT_EQ(HUF_getDTableDesc(d.dtable).tableType, 0);
    EXPECT_EQ(HUF_getDTableDesc(d.dtable).maxTableLog, 12);
    Decoder d2;
    ASSERT_EQ(HUF_readDTableX2_wksp(d2.dtable, desc.data(), desc.size(), d2.wksp, sizeof(d2.wksp), 0), desc.size());
    EXPECT_EQ(HUF_getDTableDesc(d2.dtable).tableLog, 11);
    // Type 1 marks the table whose entries can yield two symbols at once, and type 0 the
    // single-symbol one. The generic decoding calls choose their loop by this field.
    EXPECT_EQ(HUF_getDTableDesc(d2.dtable).tableType, 1);
    // Both workspaces are too small, but the two builders report it with different codes.
    EXPECT_EQ(codeOf(HUF_readDTableX1_wksp(d.dtable, desc.data(), desc.size(), d.wksp, 1000, 0)),
              ZSTD_ErrorCode::tableLogTooLarge);
    EXPECT_EQ(codeOf(HUF_readDTableX2_wksp(d.dtable, desc.data(), desc.size(), d.wksp, 2000, 0)),
              ZSTD_ErrorCode::generic);
}

Bytes fourStreams(const Bytes& literals, const HuffmanCode& h) { return huffmanStreams(literals, h, true); }

TEST(HuffmanDecoder, BothKindsOnEveryPathGiveTheSameBytes)
{
    const HuffmanCode h = smallHuffmanCode();
    const Bytes desc = huffmanTreeDescription(h);
    // 6 is the smallest output that can be split four ways: segments of (6 + 3) / 4 = 2 bytes
    // leave nothing for the fourth stream. The 9 also ends with an empty one, and 301 splits into
    // 76, 76, 76 and 73.
    for (size_t n : {size_t(6), size_t(9), size_t(40), size_t(301), size_t(5000)}) {
        SCOPED_TRACE(n);
        const Bytes lit = randomFrom("abcd", {8, 4, 2, 2}, n);
        const Bytes streams = fourStreams(lit, h);
        for (int kind = 0; kind < 2; kind++) {
            Decoder d;
            const size_t built = kind ? HUF_readDTableX2_wksp(d.dtable, desc.data(), desc.size(), d.wksp, sizeof(d.wksp), 0)
                                      : HUF_readDTableX1_wksp(d.dtable, desc.data(), desc.size(), d.wksp, sizeof(d.wksp), 0);
            ASSERT_EQ(built, desc.size());
            // Flags 0 lets the decoder take its fast loop where it can, and the other value forces
            // the ordinary one. The output must not depend on that choice.
            for (int flags : {0, int(HUF_flags_disableFast)}) {
                Bytes out(n);
                const size_t r = HUF_decompress4X_usingDTable(out.data(), n, streams.data(), streams.size(), d.dtable, flags);
                ASSERT_EQ(r, n) << ZSTD_getErrorName(r) << " kind " << kind << " flags " << flags;
                EXPECT_TRUE(out == lit) << "kind " << kind << " flags " << flags;
            }
            // One stream, including odd counts that end with the last-symbol rule.
            BackwardBitWriter w;
            // Fields are added in the order in which the decoder will read them, so the first
            // literal goes in first.
            for (uint8_t c : lit) w.field(h.code[c], h.nbBits[c]);
            const Bytes one = w.finish();
            Bytes out(n);
            ASSERT_EQ(HUF_decompress1X_usingDTable(out.data(), n, one.data(), one.size(), d.dtable, 0), n);
            EXPECT_TRUE(out == lit);
            // One byte too many at the stream's start: not consumed exactly.
            Bytes padded = one;
            // The decoder starts at the last byte and moves towards the front, so all n symbols
            // still decode correctly and the extra 8 bits are simply left over. Only the final
            // check for an exact end catches this.
            padded.insert(padded.begin(), 0x5A);
            EXPECT_EQ(codeOf(HUF_decompress1X_usingDTable(out.data(), n, padded.data(), padded.size(), d.dtable, 0)),
                      ZSTD_ErrorCode::corruptionDetected);
        }
    }
}

TEST(HuffmanDecoder, KindChoiceFollowsTheTimingModel)
{
    // Poorly compressed literals: single-symbol; well compressed and large: double-symbol.
    EXPECT_EQ(HUF_selectDecoder(1000, 1000), 0u);
    // Q is the compressed size in sixteenths of the output: 100 * 16 / 100000 rounds down to 0.
    EXPECT_EQ(HUF_selectDecoder(100000, 100), 0u); // Q = 0: always single
    // Here Q is 40000 * 16 / 100000, rounded down to 6, and the output is large enough to repay
    // the slower building of the double-symbol table.
    EXPECT_EQ(HUF_selectDecoder(100000, 40000), 1u);
}

TEST(HuffmanDecoder, StreamAndJumpTableErrors)
{
    const HuffmanCode h = smallHuffmanCode();
    const Bytes desc = huffmanTreeDescription(h);
    Decoder d;
    ASSERT_EQ(HUF_readDTableX1_wksp(d.dtable, desc.data(), desc.size(), d.wksp, sizeof(d.wksp), 0), desc.size());
    const Bytes lit = randomFrom("abcd", {8, 4, 2, 2}, 200);
    Bytes streams = fourStreams(lit, h);
    Bytes out(200);
    // Both paths have to reject a bad jump table themselves, before they read from any stream.
    for (int flags : {0, int(HUF_flags_disableFast)}) {
        Bytes bad = streams;
        bad[0] = 0xFF, bad[1] = 0xFF; // stream 1 claims more than the input
        EXPECT_EQ(codeOf(HUF_decompress4X_usingDTable(out.data(), 200, bad.data(), bad.size(), d.dtable, flags)),
                  ZSTD_ErrorCode::corruptionDetected);
        // Nine bytes cannot hold the 6-byte jump table and four streams of at least one byte each.
        EXPECT_EQ(codeOf(HUF_decompress4X_usingDTable(out.data(), 200, streams.data(), 9, d.dtable, flags)),
                  ZSTD_ErrorCode::corruptionDetected);
    }
    // The highest set bit of the last byte marks where a stream ends. A last byte of zero has no
    // such bit, so the reader has no starting point.
    Bytes noMark = {0x12, 0x00};
    EXPECT_EQ(codeOf(HUF_decompress1X_usingDTable(out.data(), 4, noMark.data(), noMark.size(), d.dtable, 0)),
              ZSTD_ErrorCode::corruptionDetected);
    EXPECT_EQ(codeOf(HUF_decompress1X_usingDTable(out.data(), 4, noMark.data(), 0, d.dtable, 0)),
              ZSTD_ErrorCode::srcSizeWrong);
    // This entry point expects the tree description followed directly by the jump table and
    // streams, and it builds its own table in d.dtable.
    Bytes src = concat({desc, streams});
    EXPECT_EQ(codeOf(HUF_decompress4X_hufOnly_wksp(d.dtable, out.data(), 0, src.data(), src.size(), d.wksp,
                                                   sizeof(d.wksp), 0)),
              ZSTD_ErrorCode::dstSizeTooSmall);
    EXPECT_EQ(codeOf(HUF_decompress4X_hufOnly_wksp(d.dtable, out.data(), 200, src.data(), 0, d.wksp, sizeof(d.wksp), 0)),
              ZSTD_ErrorCode::corruptionDetected);
    // The description uses up the whole input, which leaves nothing for the streams.
    EXPECT_EQ(codeOf(HUF_decompress4X_hufOnly_wksp(d.dtable, out.data(), 200, desc.data(), desc.size(), d.wksp,
                                                   sizeof(d.wksp), 0)),
              ZSTD_ErrorCode::srcSizeWrong);
    // The same decoder and output buffer served the failed calls above. Success here shows that
    // the table is rebuilt from the input and that nothing from those calls carries over.
    EXPECT_EQ(HUF_decompress4X_hufOnly_wksp(d.dtable, out.data(), 200, src.data(), src.size(), d.wksp, sizeof(d.wksp), 0),
              200u);
    EXPECT_TRUE(out == lit);
}

} // namespace
} // namespace zstd_test
