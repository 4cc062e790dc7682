// The compression side seen from its interface: parameters and their
// storing rules, the parameter tables, the frame and block layout the
// encoder chooses, and the streaming contracts (pledged sizes, flushes,
// stable buffers, small output buffers).
#include "codec_helpers.h"
#include "corpus.h"

#include "compress/zstd_compress_internal.h"

#include <gtest/gtest.h>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zstd_test {
namespace {

using namespace zstd_compress;

// The blocks of a frame: type and regenerated/stored size, read from the headers.
struct BlockInfo {
    unsigned type;
    // For an RLE block this is the run length, although one byte is stored; for raw and compressed
    // blocks it is the number of bytes that follow the header.
    uint32_t size;
    bool last;
};

// Declared ahead because the one-argument overload calls it before its definition.
std::vector<BlockInfo> blocksOf(const Bytes& frame, size_t headerSize);

// Size of a frame header, from its descriptor byte.
size_t headerSizeOf(const Bytes& frame)
{
    const uint8_t d = frame[4];
    const bool single = (d & 0x20) != 0;
    const size_t didSizes[4] = {0, 1, 2, 4};
    // Selector 0 stands for a 1-byte size in a single-segment frame and for no size field
    // otherwise.
    const size_t fcsSizes[4] = {single ? size_t(1) : 0, 2, 4, 8};
    // Magic, descriptor, then a window byte unless single segment, then dictionary ID and content
    // size. Descriptor 0x20 gives 4 + 1 + 0 + 0 + 1 = 6, and 0x60 gives 7 because its content size
    // takes 2 bytes.
    return 4 + 1 + (single ? 0 : 1) + didSizes[d & 3] + fcsSizes[d >> 6];
}

std::vector<BlockInfo> blocksOf(const Bytes& frame) { return blocksOf(frame, headerSizeOf(frame)); }

// The frame must be complete and headerSize exact: the walk checks no bounds and ends only at a
// block marked last.
std::vector<BlockInfo> blocksOf(const Bytes& frame, size_t headerSize)
{
    std::vector<BlockInfo> blocks;
    size_t pos = headerSize;
    for (;;) {
        const uint32_t h = uint32_t(frame[pos]) | uint32_t(frame[pos + 1]) << 8 | uint32_t(frame[pos + 2]) << 16;
        // Bit 0 is the last flag, bits 1-2 the type, the rest the size. A last RLE block of 5000
        // bytes has the header 5000 * 8 + 2 + 1 = 40003.
        const BlockInfo b{(h >> 1) & 3, h >> 3, (h & 1) != 0};
        blocks.push_back(b);
        // Steps over the 3-byte header and the stored bytes, which for RLE is a single byte
        // whatever the size field says.
        pos += 3 + (b.type == 1 ? 1 : b.size);
        if (b.last) break;
    }
    return blocks;
}

// ---- parameters -------------------------------------------------------------------------

TEST(CompressParameters, StoringRules)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx* c = cctx.get();
    EXPECT_EQ(c->requestedParams.compressionLevel, 3); // a new context's level
    // Level 0 asks for the default level. The call returns the value it stored, so 3 comes back
    // and not 0.
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 0), 3u);
    EXPECT_EQ(c->requestedParams.compressionLevel, 3);
    // A level outside the range is clamped, not refused. The return type is unsigned, so a
    // negative level is reported as 0 and has to be read from the stored parameters.
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, -200000), 0u);
    EXPECT_EQ(c->requestedParams.compressionLevel, -131072);
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 30), 22u);

    // Unlike the level, a window log outside its range is an error. The value 0 on the next line
    // is accepted, since it means that the level decides.
    EXPECT_EQ(codeOf(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 9)), ZSTD_ErrorCode::parameterOutOfBound);
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 0), 0u);
    // A job size that is non-zero but too small is raised to the minimum of 512 KiB.
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, 1000), 524288u);
    // Flags are stored as 0 or 1, so any non-zero value comes back as 1.
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 5), 1u);
    EXPECT_EQ(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0), 0u);
    // The dictionary ID flag is stored inverted: switching it off sets the "no ID" field to 1.
    EXPECT_EQ(c->requestedParams.fParams.noDictIDFlag, 1);
    EXPECT_EQ(codeOf(ZSTD_CCtx_setParameter(c, ZSTD_c_targetCBlockSize, 63)), ZSTD_ErrorCode::parameterOutOfBound);
    // An unknown parameter gives a different error from a known one with a bad value.
    EXPECT_EQ(codeOf(ZSTD_CCtx_setParameter(c, ZSTD_cParameter(999), 1)), ZSTD_ErrorCode::parameterUnsupported);

    // The published bounds must agree with the clamping above: -131072 and 22 are the values that
    // -200000 and 30 became.
    const ZSTD_bounds level = ZSTD_cParam_getBounds(ZSTD_c_compressionLevel);
    EXPECT_EQ(level.error, 0u);
    EXPECT_EQ(level.lowerBound, -131072);
    EXPECT_EQ(level.upperBound, 22);
    EXPECT_TRUE(ZSTD_isError(ZSTD_cParam_getBounds(ZSTD_cParameter(999)).error));

    // Resetting the parameters brings back the defaults.
    ASSERT_EQ(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters), 0u);
    EXPECT_EQ(c->requestedParams.compressionLevel, 3);
    EXPECT_EQ(c->requestedParams.fParams.contentSizeFlag, 1);
    EXPECT_EQ(c->requestedParams.fParams.checksumFlag, 0);
}

TEST(CompressParameters, ChangesDuringAFrame)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    const Bytes src = makeCorpus(CorpusKind::text, 1000);
    // This size holds a full compressed block with its extras, so the 1000-byte frame fits and the
    // output never has to be emptied between calls.
    Bytes out(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{src.data(), src.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // This call opens the frame; the refusals below depend on it having started.
    ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue)));
    // A frame is open: only the level and the search parameters may change.
    EXPECT_EQ(codeOf(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 20)), ZSTD_ErrorCode::stageWrong);
    EXPECT_EQ(codeOf(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1)), ZSTD_ErrorCode::stageWrong);
    EXPECT_EQ(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_strategy, 1), 1u);
    EXPECT_EQ(codeOf(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), 5)), ZSTD_ErrorCode::stageWrong);
    // Parameters cannot be reset while a frame is open; a session reset, used further down, is
    // what ends the frame early.
    EXPECT_EQ(codeOf(ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_parameters)), ZSTD_ErrorCode::stageWrong);
    // The frame still completes and decodes.
    for (;;) {
        // Ending returns the number of bytes still to be written, so 0 means that the frame is
        // complete.
        const size_t r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
        ASSERT_FALSE(ZSTD_isError(r));
        if (r == 0) break;
    }
    // The same output buffer went through all the calls, so its position is the length of the
    // whole frame.
    const Result back = decompressOneShot(Bytes(out.begin(), out.begin() + ptrdiff_t(output.pos)), src.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.bytes == src);
    // An abandoned frame is dropped by a session reset.
    ZSTD_inBuffer more{src.data(), src.size(), 0};
    ZSTD_outBuffer sink{out.data(), out.size(), 0};
    ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &sink, &more, ZSTD_e_continue)));
    EXPECT_EQ(ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only), 0u);
    // The same setting was refused while the first frame was open; after the reset it is stored
    // and returned.
    EXPECT_EQ(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 20), 20u);
}

TEST(CompressParameters, LevelTablesAndAdjustment)
{
    // Level 3 with 1000 bytes: class 3, row 3, shrunk to the input.
    const ZSTD_compressionParameters small = ZSTD_getCParams_internal(3, 1000, 0, ZSTD_cpm_noAttachDict);
    // 1000 bytes fit in 2^10. The hash log is then held to one more than the window log and the
    // chain log to the window log itself, giving 11 and 10.
    EXPECT_EQ(small.windowLog, 10u);
    EXPECT_EQ(small.hashLog, 11u);
    EXPECT_EQ(small.chainLog, 10u);
    EXPECT_EQ(small.searchLog, 2u);
    EXPECT_EQ(small.minMatch, 4u);
    EXPECT_EQ(small.strategy, ZSTD_dfast);

    // Level 20 with 100000 bytes: class 2, row 20, with the block splitter.
    const ZSTD_compressionParameters strong = ZSTD_getCParams_internal(20, 100000, 0, ZSTD_cpm_noAttachDict);
    // 100,000 lies between 2^16 and 2^17, so the window log is 17.
    EXPECT_EQ(strong.windowLog, 17u);
    EXPECT_EQ(strong.strategy, ZSTD_btultra2);
    EXPECT_EQ(strong.targetLength, 512u);
    EXPECT_EQ(ZSTD_resolveBlockSplitterMode(ZSTD_ps_auto, &strong), ZSTD_ps_enable);
    // Long-distance matching is meant for very large windows, so the automatic choice leaves it
    // off for this one even with the strongest strategy.
    EXPECT_EQ(ZSTD_resolveEnableLdm(ZSTD_ps_auto, &strong), ZSTD_ps_disable);

    // Ten bytes: the smallest window, not 6.
    EXPECT_EQ(ZSTD_getCParams_internal(3, 10, 0, ZSTD_cpm_noAttachDict).windowLog, 10u);
    // Unknown size: class 0 unchanged; negative levels carry the acceleration as target length.
    const ZSTD_compressionParameters unknown = ZSTD_getCParams_internal(1, ZSTD_CONTENTSIZE_UNKNOWN, 0, ZSTD_cpm_noAttachDict);
    EXPECT_EQ(unknown.windowLog, 19u);
    EXPECT_EQ(unknown.hashLog, 14u);
    // The size of a negative level becomes the target length, so -5 gives 5.
    EXPECT_EQ(ZSTD_getCParams_internal(-5, ZSTD_CONTENTSIZE_UNKNOWN, 0, ZSTD_cpm_noAttachDict).targetLength, 5u);
    // The row match finder serves greedy to lazy2 above a 16 KiB window.
    const ZSTD_compressionParameters lazy = ZSTD_getCParams_internal(7, ZSTD_CONTENTSIZE_UNKNOWN, 0, ZSTD_cpm_noAttachDict);
    EXPECT_EQ(ZSTD_resolveRowMatchFinderMode(ZSTD_ps_auto, &lazy), ZSTD_ps_enable);
    EXPECT_EQ(ZSTD_checkCParams(lazy), 0u);
    // Starting from parameters that just passed the check leaves the hash log as the only possible
    // cause of the error.
    ZSTD_compressionParameters bad = lazy;
    bad.hashLog = 31;
    EXPECT_EQ(codeOf(ZSTD_checkCParams(bad)), ZSTD_ErrorCode::parameterOutOfBound);
}

// ---- shared records -------------------------------------------------------------------------

TEST(CompressRecords, LongLiteralLengthAndRepeatOffsets)
{
    std::vector<SeqDef> sequences(4);
    // The 64 bytes beyond the literals leave room for copies in wide steps, which may write a
    // little past the end.
    Bytes literals(70000 + 64);
    std::vector<BYTE> ll(4), ml(4), of(4);
    SeqStore_t store{};
    store.sequencesStart = sequences.data();
    store.litStart = literals.data();
    store.llCode = ll.data();
    store.mlCode = ml.data();
    store.ofCode = of.data();
    store.maxNbSeq = 4;
    store.maxNbLit = literals.size();
    // The write positions are still null after the zero initialisation; the reset points them at
    // the start of the arrays, so it must come before the first store.
    ZSTD_resetSeqStore(&store);
    // The source runs 40 bytes past the literals, so the end passed to the store call lies beyond
    // the last literal read.
    const Bytes src = makeCorpus(CorpusKind::random, 70000 + 40);
    ZSTD_storeSeq(&store, 70000, src.data(), src.data() + src.size(), OFFSET_TO_OFFBASE(100), 10);
    // The length field has 16 bits and keeps 70000 - 65536 = 4464. The long-length type and
    // position note that sequence 0 is owed the missing 65536.
    EXPECT_EQ(store.sequencesStart[0].litLength, 4464);
    EXPECT_EQ(store.longLengthType, ZSTD_llt_literalLength);
    EXPECT_EQ(store.longLengthPos, 0u);
    EXPECT_TRUE(std::equal(literals.begin(), literals.begin() + 70000, src.begin()));
    ZSTD_seqToCodes(&store);
    // Code 35 is the one whose range starts at 65536. The truncated 4464 alone would give a
    // smaller code, so this also shows that the long-length mark is honoured.
    EXPECT_EQ(ll[0], 35);
    EXPECT_EQ(ml[0], ZSTD_MLcode(10 - 3));
    EXPECT_EQ(of[0], 6); // highbit(103)

    U32 rep[3] = {1, 4, 8};
    // A new distance moves to the front and drops the oldest entry: {1, 4, 8} becomes {100, 1, 4}.
    // The last argument is 1 when the sequence has no literals.
    ZSTD_updateRep(rep, OFFSET_TO_OFFBASE(100), 0);
    EXPECT_EQ(rep[0], 100u);
    EXPECT_EQ(rep[1], 1u);
    EXPECT_EQ(rep[2], 4u);
    ZSTD_updateRep(rep, 2, 0); // repeat 2 with literals: the first two swap
    EXPECT_EQ(rep[0], 1u);
    EXPECT_EQ(rep[1], 100u);
    // The first offset is 1 at this point, so minus one gives 0. This checks the arithmetic alone;
    // a match at distance 0 is not valid in a frame.
    ZSTD_updateRep(rep, 3, 1); // value 3 without literals: first offset minus one
    EXPECT_EQ(rep[0], 0u);
    EXPECT_EQ(rep[1], 1u);
    EXPECT_EQ(rep[2], 100u);
}

// ---- frames and blocks --------------------------------------------------------------------------

TEST(CompressFrames, Bounds)
{
    // The bound adds 1/256 of the input and, below 128 KiB, a margin of (131072 - size) / 2048.
    // For 0 that is 64; for 131072 it is 131072 + 512 = 131584.
    EXPECT_EQ(ZSTD_compressBound(0), 64u);
    EXPECT_EQ(ZSTD_compressBound(131072), 131584u);
    // Past the largest supported input the bound is an error code, so callers must test it before
    // using it as a size.
    EXPECT_EQ(codeOf(ZSTD_compressBound(size_t(0xFF00FF00FF00FF00ULL))), ZSTD_ErrorCode::srcSizeWrong);
    // The bound of one full block, 131584, plus a 3-byte block header and a 4-byte checksum.
    EXPECT_EQ(ZSTD_CStreamOutSize(), 131591u);
}

TEST(CompressFrames, SmallInputsAndHeaders)
{
    // 100 bytes at level 3: single segment, 1-byte content size, one block.
    const Bytes hundred = makeCorpus(CorpusKind::text, 100);
    const Result f = compressOneShot(hundred, {3, false});
    ASSERT_TRUE(f.ok());
    // Only the single-segment bit is set: there is no checksum or dictionary ID, and the content
    // size uses its 1-byte form.
    EXPECT_EQ(f.bytes[4], 0x20);
    EXPECT_EQ(f.bytes[5], 100);
    EXPECT_EQ(blocksOf(f.bytes, 6).size(), 1u);

    // 6 bytes: stored raw without searching.
    const Bytes six = {'a', 'a', 'a', 'a', 'a', 'a'};
    const Result s = compressOneShot(six, {1, false});
    ASSERT_TRUE(s.ok());
    const auto sixBlocks = blocksOf(s.bytes, 6);
    ASSERT_EQ(sixBlocks.size(), 1u);
    // Six equal bytes could be an RLE block, but an input this small is expected to be stored as
    // it is.
    EXPECT_EQ(sixBlocks[0].type, 0u);

    // The checksum is the low 32 bits of XXH64 of the content.
    const Result c = compressOneShot(hundred, {3, true});
    ASSERT_TRUE(c.ok());
    // 0x20 for single segment plus 0x04, the checksum flag.
    EXPECT_EQ(c.bytes[4], 0x24);
    // The checksum is the last 4 bytes of the frame, least significant byte first.
    const uint32_t stored = uint32_t(c.bytes[c.bytes.size() - 4]) | uint32_t(c.bytes[c.bytes.size() - 3]) << 8 |
                            uint32_t(c.bytes[c.bytes.size() - 2]) << 16 | uint32_t(c.bytes[c.bytes.size() - 1]) << 24;
    EXPECT_EQ(stored, uint32_t(XXH64(hundred.data(), hundred.size(), 0)));

    // Without the content size flag the header has none.
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
    Bytes out(200);
    const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), hundred.data(), hundred.size());
    ASSERT_FALSE(ZSTD_isError(n));
    // Unknown is a distinct answer: a size of 0 would claim that the frame is empty.
    EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), n), ZSTD_CONTENTSIZE_UNKNOWN);
    // Too little room for the frame.
    EXPECT_EQ(codeOf(ZSTD_compress2(cctx.get(), out.data(), 20, hundred.data(), hundred.size())),
              ZSTD_ErrorCode::dstSizeTooSmall);
}

TEST(CompressFrames, FirstBlockIsNeverRle)
{
    // Zeros: the first block is compressed, the second (all equal) is RLE.
    const Bytes zeros(131072 + 5000, 0);
    const Result f = compressOneShot(zeros, {1, false});
    ASSERT_TRUE(f.ok());
    const auto blocks = blocksOf(f.bytes);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].type, 2u);
    EXPECT_EQ(blocks[1].type, 1u);
    // This is the run length from the header; the frame stores a single byte for it.
    EXPECT_EQ(blocks[1].size, 5000u);
    EXPECT_TRUE(blocks[1].last);
}

TEST(CompressFrames, NegativeLevelsStoreLiteralsRaw)
{
    // Random bytes at level -1: no matches and raw literals, so a raw block.
    const Result r = compressOneShot(makeCorpus(CorpusKind::random, 5000), {-1, false});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(blocksOf(r.bytes)[0].type, 0u);
    // Text at level -1: a compressed block whose literals section is raw (type 0).
    const Result t = compressOneShot(makeCorpus(CorpusKind::text, 5000), {-1, false});
    ASSERT_TRUE(t.ok());
    const auto blocks = blocksOf(t.bytes);
    ASSERT_EQ(blocks[0].type, 2u);
    // 5000 needs a 2-byte content size, so the frame header takes 7 bytes and the block header 3.
    // The next byte opens the literals section, whose two low bits are its type.
    EXPECT_EQ(t.bytes[7 + 3] & 3, 0);
    // Level 1 codes the same literals with Huffman.
    const Result h = compressOneShot(makeCorpus(CorpusKind::text, 5000), {1, false});
    ASSERT_TRUE(h.ok());
    // Type 2 is a Huffman-coded section that carries its own table.
    EXPECT_EQ(h.bytes[7 + 3] & 3, 2);
}

TEST(CompressFrames, UnbuiltStrategiesStillRoundTrip)
{
    // Levels whose strategies use the fast match finder for now.
    const Bytes src = makeCorpus(CorpusKind::mixed, 400000, 5);
    for (int level : {4, 7, 12, 16, 19, 22}) {
        SCOPED_TRACE(level);
        const Result f = compressOneShot(src, {level, true});
        ASSERT_TRUE(f.ok()) << ZSTD_getErrorName(f.error);
        const Result back = decompressOneShot(f.bytes, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        EXPECT_TRUE(back.bytes == src);
        EXPECT_LT(f.bytes.size(), src.size());
    }
}

// ---- streaming --------------------------------------------------------------------------------------

TEST(CompressStreaming, ExactlyOneBlockThenEnd)
{
    // The input fills one block exactly, the case where the encoder cannot tell from a full buffer
    // alone whether more will follow.
    const Bytes src = makeCorpus(CorpusKind::text, 131072);
    CCtxPtr cctx(ZSTD_createCCtx());
    ASSERT_EQ(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), src.size()), 0u);
    Bytes out(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{src.data(), src.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // If the full block went out here without its last mark, the end call would have to add an
    // empty block to close the frame.
    ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue), 0u);
    EXPECT_EQ(input.pos, src.size());
    ZSTD_inBuffer none{nullptr, 0, 0};
    ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &output, &none, ZSTD_e_end), 0u);
    const Bytes frame(out.begin(), out.begin() + ptrdiff_t(output.pos));
    const auto blocks = blocksOf(frame);
    ASSERT_EQ(blocks.size(), 1u); // one last block, no empty block after it
    EXPECT_TRUE(blocks[0].last);
    const Result back = decompressOneShot(frame, src.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.bytes == src);
}

TEST(CompressStreaming, PledgedSizeIsEnforced)
{
    const Bytes src = makeCorpus(CorpusKind::text, 1001);
    Bytes out(4096);
    // One byte too many and one too few around the pledge of 1000.
    for (size_t given : {size_t(1001), size_t(999)}) {
        SCOPED_TRACE(given);
        CCtxPtr cctx(ZSTD_createCCtx());
        ASSERT_EQ(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), 1000), 0u);
        ZSTD_inBuffer input{src.data(), given, 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        size_t r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue);
        // An excess may already be refused by the first call, while a shortage can be known only
        // when the frame ends. The result therefore keeps whichever error comes first.
        if (!ZSTD_isError(r)) r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
        EXPECT_EQ(codeOf(r), ZSTD_ErrorCode::srcSizeWrong);
    }
}

TEST(CompressStreaming, OneByteOutputCountsDown)
{
    const Bytes src = makeCorpus(CorpusKind::text, 5000);
    CCtxPtr cctx(ZSTD_createCCtx());
    uint8_t byte = 0;
    Bytes frame;
    ZSTD_inBuffer input{src.data(), src.size(), 0};
    size_t previous = 0;
    int calls = 0;
    for (;;) {
        ZSTD_outBuffer output{&byte, 1, 0};
        // The input keeps its position between calls, so later calls offer no new data and only
        // drain the finished frame.
        const size_t r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
        ASSERT_FALSE(ZSTD_isError(r));
        ASSERT_EQ(output.pos, 1u);
        frame.push_back(byte);
        if (calls++ > 0) {
            // The return value is the number of bytes still waiting, so it must fall by exactly
            // one per call. The first call has nothing to be compared with.
            EXPECT_EQ(r + 1, previous);
        }
        previous = r;
        if (r == 0) break;
    }
    EXPECT_EQ(input.pos, src.size());
    const Result back = decompressOneShot(frame, src.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.bytes == src);
}

TEST(CompressStreaming, FlushMakesEverythingSoFarDecodable)
{
    const Bytes a = makeCorpus(CorpusKind::text, 3000, 1);
    const Bytes b = makeCorpus(CorpusKind::binary, 3000, 2);
    CCtxPtr cctx(ZSTD_createCCtx());
    DCtxPtr dstream(ZSTD_createDStream());
    Bytes out(ZSTD_CStreamOutSize());
    Bytes decoded(10000);
    // One output buffer serves both decompression calls, so its position counts the bytes of both
    // parts.
    ZSTD_outBuffer dout{decoded.data(), decoded.size(), 0};

    ZSTD_inBuffer inA{a.data(), a.size(), 0};
    ZSTD_outBuffer o1{out.data(), out.size(), 0};
    // A flush that returns 0 has written out everything; a larger value would mean that another
    // call is needed.
    ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &o1, &inA, ZSTD_e_flush), 0u);
    ZSTD_inBuffer part1{out.data(), o1.pos, 0};
    ASSERT_FALSE(ZSTD_isError(ZSTD_decompressStream(dstream.get(), &dout, &part1)));
    EXPECT_EQ(dout.pos, a.size()); // all of a, though the frame is still open
    EXPECT_TRUE(std::equal(a.begin(), a.end(), decoded.begin()));

    ZSTD_inBuffer inB{b.data(), b.size(), 0};
    // The compressed buffer can be filled again because the decoder has already been given the
    // first part.
    ZSTD_outBuffer o2{out.data(), out.size(), 0};
    ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &o2, &inB, ZSTD_e_end), 0u);
    ZSTD_inBuffer part2{out.data(), o2.pos, 0};
    // 0 tells that the frame is finished and all its output delivered, which the first part could
    // not report.
    EXPECT_EQ(ZSTD_decompressStream(dstream.get(), &dout, &part2), 0u);
    EXPECT_EQ(dout.pos, a.size() + b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), decoded.begin() + ptrdiff_t(a.size())));
}

TEST(CompressStreaming, StableInputBuffer)
{
    const Bytes src = makeCorpus(CorpusKind::text, 20000);
    CCtxPtr cctx(ZSTD_createCCtx());
    ASSERT_EQ(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_stableInBuffer, 1), 1u);
    Bytes out(ZSTD_compressBound(src.size()));
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // Less than a block with "continue": held, reported consumed, no frame yet.
    ZSTD_inBuffer input{src.data(), 1000, 0};
    // The 6 is the smallest frame header size: a sign that output is still owed, although nothing
    // has been written.
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue), 6u);
    EXPECT_EQ(input.pos, 1000u);
    EXPECT_EQ(output.pos, 0u);
    // The same buffer, grown: accepted. Another buffer: refused.
    input.size = 5000;
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue), 6u);
    // A copy with equal bytes at another address, passed with the expected position of 5000, so
    // only the changed address can cause the refusal.
    const Bytes other = src;
    ZSTD_inBuffer moved{other.data(), 6000, 5000};
    EXPECT_EQ(codeOf(ZSTD_compressStream2(cctx.get(), &output, &moved, ZSTD_e_continue)),
              ZSTD_ErrorCode::stabilityConditionNotRespected);
    input.size = src.size();
    // The refused call must leave the context usable. The 5000 bytes reported as consumed were
    // only held, so they are read now from the original buffer along with the rest.
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end), 0u);
    const Result back = decompressOneShot(Bytes(out.begin(), out.begin() + ptrdiff_t(output.pos)), src.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.bytes == src);
}

} // namespace
} // namespace zstd_test
