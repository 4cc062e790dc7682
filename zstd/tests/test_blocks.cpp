// Blocks beyond the default path: the block splitter cutting a block of two
// different halves, sub-blocks near a target compressed size, sequences
// handed out instead of a frame, frames made from caller-given sequences and
// from an external sequence producer, and the errors of those paths.
#include "codec_helpers.h"
#include "corpus.h"

#include "compress/zstd_compress_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace zstd_test {
namespace {

// The size is what the block occupies after its 3-byte header, so an RLE block counts as 1 here
// however long its run is.
struct BlockInfo {
    int type; // 0 raw, 1 RLE, 2 compressed
    size_t size; // bytes in the frame after the header
};

// The blocks of a single frame.
std::vector<BlockInfo> frameBlocks(const Bytes& frame)
{
    std::vector<BlockInfo> blocks;
    // The descriptor byte follows the 4-byte magic number: bits 6-7 select the width of the
    // content size, bit 5 is the single-segment flag and bits 0-1 select the width of the
    // dictionary ID.
    const uint8_t fhd = frame[4];
    const bool single = (fhd >> 5) & 1;
    const int fcs = fhd >> 6;
    // Selector 0 means two things: a 1-byte content size in a single-segment frame, no content
    // size at all otherwise.
    const size_t fcsSize[4] = {size_t(single ? 1 : 0), 2, 4, 8};
    const size_t didSize[4] = {0, 1, 2, 4};
    // Magic and descriptor take 5 bytes, and a window byte follows only when the frame is not
    // single segment. Descriptor 0x20 gives 5 + 0 + 1 + 0 = 6.
    size_t pos = 5 + !single + fcsSize[fcs] + didSize[fhd & 3];
    while (pos + 3 <= frame.size()) {
        // The header is 24 bits, little-endian: bit 0 marks the last block, bits 1-2 hold the type
        // and the upper 21 bits the size.
        const uint32_t bh = frame[pos] | (frame[pos + 1] << 8) | (uint32_t(frame[pos + 2]) << 16);
        const int type = (bh >> 1) & 3;
        const size_t size = bh >> 3;
        pos += 3;
        // For RLE the size field is the run length while one byte is stored, so both the recorded
        // size and the step to the next header must use 1.
        blocks.push_back({type, type == 1 ? 1 : size});
        pos += type == 1 ? 1 : size;
        // Stopping at the last block keeps a trailing 4-byte checksum from being read as another
        // block header.
        if (bh & 1) break;
    }
    return blocks;
}

// Each call uses a fresh context, so parameters from one compression cannot leak into the next. On
// failure the result carries the error code and no bytes.
Result compressWith(const Bytes& src, std::initializer_list<std::pair<ZSTD_cParameter, int>> settings)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    for (const auto& [param, value] : settings) ZSTD_CCtx_setParameter(cctx.get(), param, value);
    Result out;
    // The compression bound is the worst-case size, so a failure here does not come from lack of
    // output room.
    out.bytes.resize(ZSTD_compressBound(src.size()));
    const size_t n = ZSTD_compress2(cctx.get(), out.bytes.data(), out.bytes.size(), src.data(), src.size());
    if (ZSTD_isError(n)) return {{}, n};
    out.bytes.resize(n);
    return out;
}

// An ASSERT in a helper returns only from the helper: the failure is recorded, but the calling
// test goes on with its next statement.
void expectDecodes(const Bytes& frame, const Bytes& src)
{
    const Result back = decompressOneShot(frame, src.size());
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    ASSERT_TRUE(back.bytes == src);
}

// One block of text followed by binary records: the splitter writes it as
// several blocks, which still decode; without the splitter it is one block.
TEST(BlockSplitter, HalvesOfDifferentStatisticsBecomeSeveralBlocks)
{
    // The two halves add up to 131072 bytes, exactly the largest block, so any block beyond the
    // first must come from the splitter.
    Bytes src = makeCorpus(CorpusKind::text, 65536, 1);
    const Bytes second = makeCorpus(CorpusKind::binary, 65536, 2);
    src.insert(src.end(), second.begin(), second.end());
    for (int level : {16, 19}) {
        SCOPED_TRACE("level " + std::to_string(level));
        // The switch has three states: 0 leaves the choice to the library, 1 forces the splitter
        // on and 2 forces it off.
        const Result split = compressWith(src, {{ZSTD_c_compressionLevel, level}, {ZSTD_c_useBlockSplitter, 1}});
        const Result whole = compressWith(src, {{ZSTD_c_compressionLevel, level}, {ZSTD_c_useBlockSplitter, 2}});
        ASSERT_TRUE(split.ok() && whole.ok());
        EXPECT_GT(frameBlocks(split.bytes).size(), 1u);
        EXPECT_EQ(frameBlocks(whole.bytes).size(), 1u);
        // Splitting has to pay for itself: entropy tables fitted to each half must save more than
        // the additional block headers and table descriptions cost.
        EXPECT_LT(split.bytes.size(), whole.bytes.size());
        expectDecodes(split.bytes, src);
        expectDecodes(whole.bytes, src);
    }
    // Many blocks of mixed data through the splitter, streamed in small steps.
    const Bytes mixed = makeCorpus(CorpusKind::mixed, 700000, 3);
    // 700,000 bytes fill five blocks of 131072 and part of a sixth, so repeat offsets and tables
    // must stay right from one split block to the next.
    const Result frame = compressStreaming(mixed, {17, true}, 999, 1111);
    ASSERT_TRUE(frame.ok());
    expectDecodes(frame.bytes, mixed);
}

// A split block whose first partition went out raw: the decoder still holds
// the old repeat offsets, so a repeat code the match finder meant for the
// first partition's offset is written as an explicit distance.
TEST(BlockSplitter, RawPartitionTurnsRepeatCodesIntoDistances)
{
    using namespace zstd_internal;
    // Each entry is offset base, literal length and match length minus 3. A literal length of 0
    // shifts the meaning of repeat codes, which is why the last entry stands for the third offset.
    SeqDef seqs[3] = {
        {REPCODE1_TO_OFFBASE, 5, 10},    // means 100 to the finder, 1 to the decoder
        {OFFSET_TO_OFFBASE(300), 0, 4},  // a new distance: unchanged
        {REPCODE_TO_OFFBASE(2), 0, 4},   // with no literals: the third entry, the same for both
    };
    // The number of sequences is the distance between the two pointers, hence the end pointer at
    // seqs + 3.
    SeqStore_t store{};
    store.sequencesStart = seqs;
    store.sequences = seqs + 3;
    store.longLengthType = ZSTD_llt_none;
    // The decoder has the format's starting offsets. The finder's {100, 1, 4} is that same history
    // after a new offset of 100, which the decoder never saw because the partition holding it was
    // stored raw.
    Repcodes_t decoder{{1, 4, 8}};
    Repcodes_t finder{{100, 1, 4}};
    zstd_compress::ZSTD_seqStore_resolveOffCodes(&decoder, &finder, &store, 3);
    // Repeat code 1 resolves to 100 on one side and 1 on the other, so it is rewritten. Taking 100
    // as a new offset brings the decoder to {100, 1, 4}, equal to the finder, and the later
    // entries need no change.
    EXPECT_EQ(seqs[0].offBase, OFFSET_TO_OFFBASE(100));
    EXPECT_EQ(seqs[1].offBase, OFFSET_TO_OFFBASE(300));
    EXPECT_EQ(seqs[2].offBase, REPCODE_TO_OFFBASE(2));
    // Both histories must end alike: 300 makes them {300, 100, 1}, then the third entry moves to
    // the front and leaves {1, 300, 100}.
    EXPECT_EQ(decoder.rep[0], finder.rep[0]);
    EXPECT_EQ(decoder.rep[1], finder.rep[1]);
}

// With a target compressed block size the compressed blocks stay near it.
TEST(BlockSplitter, TargetBlockSizeKeepsBlocksNearIt)
{
    const Bytes src = makeCorpus(CorpusKind::text, 400000, 4);
    for (int target : {1340, 4000}) {
        for (int level : {1, 3, 6, 19}) {
            SCOPED_TRACE("target " + std::to_string(target) + " level " + std::to_string(level));
            const Result frame =
                compressWith(src, {{ZSTD_c_compressionLevel, level}, {ZSTD_c_targetCBlockSize, target}});
            ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
            const auto blocks = frameBlocks(frame.bytes);
            size_t compressed = 0, compressedBytes = 0;
            for (const BlockInfo& b : blocks) {
                // The target concerns compressed blocks only; raw and RLE blocks are left out of
                // the counts.
                if (b.type != 2) continue;
                compressed++;
                compressedBytes += b.size;
                // The target is aimed at, not guaranteed, so the limit is loose: 2880 bytes for
                // 1340 and 8200 for 4000.
                EXPECT_LE(b.size, size_t(target) * 2 + 200);
            }
            // This bounds the average as well: 100,000 compressed bytes at target 1340 need at
            // least 100000 / 2680 = 37 blocks.
            EXPECT_GE(compressed, compressedBytes / (size_t(target) * 2));
            // 400000 / 131072 * 2 is 6 in integer arithmetic, so at least seven compressed blocks
            // are required, where cutting at the maximum block size alone would give four.
            EXPECT_GT(compressed, src.size() / 131072 * 2);
            expectDecodes(frame.bytes, src);
        }
    }
}

// Sequences handed out instead of a frame describe the input exactly, and a
// frame made from them decodes to it.
TEST(ExternalSequences, CollectedSequencesRebuildTheInput)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 300000, 5);
    for (int level : {1, 3, 7, 18}) {
        SCOPED_TRACE("level " + std::to_string(level));
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
        // A match covers at least 3 bytes, which limits the matches to a third of the input; the
        // 64 extra places are for the entries that close blocks.
        std::vector<ZSTD_Sequence> seqs(src.size() / 3 + 64);
        const size_t n = ZSTD_generateSequences(cctx.get(), seqs.data(), seqs.size(), src.data(), src.size());
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        seqs.resize(n);
        Bytes rebuilt;
        for (const ZSTD_Sequence& s : seqs) {
            // While the description is exact, the output position equals the input position, so
            // the next literals are read from the source at the current output length.
            const size_t litStart = rebuilt.size();
            ASSERT_LE(litStart + s.litLength, src.size());
            rebuilt.insert(rebuilt.end(), src.begin() + ptrdiff_t(litStart),
                           src.begin() + ptrdiff_t(litStart + s.litLength));
            // An offset beyond the output would index before its start. Entries that close a block
            // have offset 0 and match length 0, so the copy loop does not run for them.
            ASSERT_LE(s.offset, rebuilt.size());
            // Copying byte by byte lets a match overlap its own output: offset 1 with length 5
            // repeats the last byte five times.
            for (unsigned i = 0; i < s.matchLength; ++i) rebuilt.push_back(rebuilt[rebuilt.size() - s.offset]);
        }
        ASSERT_TRUE(rebuilt == src);

        CCtxPtr seqCctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(seqCctx.get(), ZSTD_c_compressionLevel, level);
        // The generated list marks block ends with entries of offset and match length 0; this
        // setting makes the compressor take its block boundaries from them.
        ZSTD_CCtx_setParameter(seqCctx.get(), ZSTD_c_blockDelimiters, 1);
        ZSTD_CCtx_setParameter(seqCctx.get(), ZSTD_c_validateSequences, 1);
        // With a checksum in the frame, the decoder verifies the content itself before the bytes
        // are compared.
        ZSTD_CCtx_setParameter(seqCctx.get(), ZSTD_c_checksumFlag, 1);
        Bytes frame(ZSTD_compressBound(src.size()));
        const size_t cSize = ZSTD_compressSequences(seqCctx.get(), frame.data(), frame.size(), seqs.data(),
                                                    seqs.size(), src.data(), src.size());
        ASSERT_FALSE(ZSTD_isError(cSize)) << ZSTD_getErrorName(cSize);
        frame.resize(cSize);
        expectDecodes(frame, src);
    }
}

TEST(ExternalSequences, InvalidSequencesAreRefused)
{
    const Bytes src = makeCorpus(CorpusKind::text, 1000, 6);
    struct Case {
        const char* name;
        std::vector<ZSTD_Sequence> seqs;
        ZSTD_ErrorCode expected;
    };
    // Entries are offset, literal length, match length, repeat code. The valid row adds up to 100
    // + 20 + 880 = 1000. The rows with 900 and 950 reach 1020 and 1050, and "short of the block"
    // stops at 220. "match too short" also totals 1000, so only its match of 2 can be the cause.
    const Case cases[] = {
        {"valid", {{10, 100, 20, 0}, {0, 880, 0, 0}}, ZSTD_ErrorCode::noError},
        {"overruns the block", {{10, 100, 20, 0}, {0, 900, 0, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
        {"match past the end", {{10, 100, 950, 0}, {0, 0, 0, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
        {"reaches before the start", {{200, 100, 20, 0}, {0, 880, 0, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
        {"repeats before the start", {{4, 2, 20, 0}, {0, 978, 0, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
        {"short of the block", {{10, 100, 20, 0}, {0, 100, 0, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
        {"no delimiter", {{10, 100, 20, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
        {"match too short", {{10, 100, 2, 0}, {0, 898, 0, 0}}, ZSTD_ErrorCode::externalSequencesInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_blockDelimiters, 1);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_validateSequences, 1);
        // The room exceeds the worst case, so a refusal comes from the sequences and not from the
        // output size.
        Bytes frame(ZSTD_compressBound(src.size()) + 100);
        const size_t r = ZSTD_compressSequences(cctx.get(), frame.data(), frame.size(), c.seqs.data(), c.seqs.size(),
                                                src.data(), src.size());
        EXPECT_EQ(codeOf(r), c.expected) << ZSTD_getErrorName(r);
        if (c.expected == ZSTD_ErrorCode::noError && !ZSTD_isError(r)) {
            frame.resize(r);
            // The data does not repeat there, but the frame decodes to what the sequences say.
            const Result back = decompressOneShot(frame, src.size());
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            // Only the first 100 bytes are sure to equal the source. The next 20 are bytes 90 to
            // 99 written twice, because the match has offset 10 and length 20.
            EXPECT_TRUE(std::equal(back.bytes.begin(), back.bytes.begin() + 100, src.begin()));
        }
    }
}

// A producer that finds matches at one fixed distance, or fails, or overruns.
struct Producer {
    enum Mode { working, failing, overrunning } mode;
    int calls = 0;
};

// Callback behind the registered producer: it gets the Producer as its state, describes one block
// as sequences and returns their number or the error value.
size_t produce(void* state, ZSTD_Sequence* outSeqs, size_t capacity, const void* src, size_t srcSize, const void*,
               size_t, int, size_t)
{
    Producer* const p = static_cast<Producer*>(state);
    p->calls++;
    if (p->mode == Producer::failing) return ZSTD_SEQUENCE_PRODUCER_ERROR;
    if (p->mode == Producer::overrunning) {
        // The literals already cover the whole block, so the match of 10 runs past its end.
        outSeqs[0] = {1, unsigned(srcSize), 10, 0};
        return 1;
    }
    const uint8_t* const s = static_cast<const uint8_t*>(src);
    const unsigned distance = 64;
    size_t n = 0, anchor = 0, pos = distance;
    // The scan starts one distance in, so the look-back stays inside the block, and it stops early
    // enough to leave room for the closing entry.
    while (pos + 8 <= srcSize && n + 2 < capacity) {
        size_t len = 0;
        while (pos + len < srcSize && s[pos + len] == s[pos + len - distance]) len++;
        if (len >= 8) {
            // Everything since the previous match becomes this entry's literals; moving the anchor
            // to the match end keeps the lengths contiguous.
            outSeqs[n++] = {distance, unsigned(pos - anchor), unsigned(len), 0};
            pos += len;
            anchor = pos;
        } else {
            pos++;
        }
    }
    // The closing entry has no match and carries the remaining literals, possibly none, so the
    // lengths add up to the block size.
    outSeqs[n++] = {0, unsigned(srcSize - anchor), 0, 0};
    return n;
}

TEST(ExternalSequences, ProducerFailureAndFallback)
{
    Bytes src;
    const Bytes unit = makeCorpus(CorpusKind::random, 64, 7);
    // The extra byte after every seventh unit breaks the match at distance 64 for about 65 bytes.
    // Roughly 65 of 449 bytes remain literals, well below the quarter allowed for the frame size.
    for (int i = 0; i < 3000; ++i) {
        src.insert(src.end(), unit.begin(), unit.end());
        if (i % 7 == 0) src.push_back(uint8_t(i));
    }
    struct Case {
        Producer::Mode mode;
        int fallback;
        ZSTD_ErrorCode expected;
    };
    // Fallback replaces a producer that reports failure, but not one that returns wrong sequences:
    // the overrunning row fails with fallback on.
    const Case cases[] = {
        {Producer::working, 0, ZSTD_ErrorCode::noError},
        {Producer::failing, 0, ZSTD_ErrorCode::sequenceProducerFailed},
        {Producer::failing, 1, ZSTD_ErrorCode::noError},
        {Producer::overrunning, 1, ZSTD_ErrorCode::externalSequencesInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.mode)) + " fallback " + std::to_string(c.fallback));
        // The context keeps this object's address, so it is declared first and destroyed last.
        Producer producer{c.mode};
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_registerSequenceProducer(cctx.get(), &producer, produce);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableSeqProducerFallback, c.fallback);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        Bytes frame(ZSTD_compressBound(src.size()));
        const size_t r = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
        EXPECT_EQ(codeOf(r), c.expected) << ZSTD_getErrorName(r);
        EXPECT_GT(producer.calls, 0);
        // On an error, r is a code and not a length, so the row must end before the resize.
        if (c.expected != ZSTD_ErrorCode::noError) continue;
        frame.resize(r);
        EXPECT_LT(r, src.size() / 4);
        expectDecodes(frame, src);
    }
    // Worker threads cannot call a producer.
    Producer producer{Producer::working};
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_registerSequenceProducer(cctx.get(), &producer, produce);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
    Bytes frame(ZSTD_compressBound(src.size()));
    // The conflict is expected from the compress call, once both settings are in place.
    EXPECT_EQ(codeOf(ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size())),
              ZSTD_ErrorCode::parameterCombinationUnsupported);
}

} // namespace
} // namespace zstd_test
