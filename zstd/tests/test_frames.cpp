// Frames built by hand from the format's description decode to the expected
// bytes, one-shot and streaming: raw, RLE and compressed blocks; raw, RLE and
// Huffman literals with one and four streams; predefined, RLE, FSE-described
// and repeated sequence tables; repeat offsets; skippable frames; content
// checksums; and the errors the frame layer reports for malformed frames.
#include "codec_helpers.h"
#include "frame_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zstd_test {
namespace {

// A frame header with the content size and a 128 KiB window: compressed
// blocks, whose stored size may exceed what they regenerate, must fit the window.
Bytes header(uint64_t contentSize) { return frameHeader({contentSize, false, uint8_t((17 - 10) << 3)}); }

// Decodes `frame` one-shot (with an exact and with a roomy destination, which
// moves the literal buffer) and streaming (byte by byte and all at once) and
// checks every way gives `expected`.
void expectDecodes(const Bytes& frame, const Bytes& expected)
{
    const Result exact = decompressOneShot(frame, expected.size());
    ASSERT_TRUE(exact.ok()) << ZSTD_getErrorName(exact.error);
    EXPECT_TRUE(exact.bytes == expected) << "one-shot, exact destination";

    const Result roomy = decompressOneShot(frame, expected.size() + 300000);
    ASSERT_TRUE(roomy.ok()) << ZSTD_getErrorName(roomy.error);
    EXPECT_TRUE(roomy.bytes == expected) << "one-shot, roomy destination";

    size_t consumed = 0;
    const Result bytewise = decompressStreaming(frame, 1, 1, &consumed);
    ASSERT_TRUE(bytewise.ok()) << ZSTD_getErrorName(bytewise.error);
    EXPECT_TRUE(bytewise.bytes == expected) << "streaming, 1-byte buffers";
    EXPECT_EQ(consumed, frame.size());

    const Result whole = decompressStreaming(frame, frame.size(), expected.size() + 1);
    ASSERT_TRUE(whole.ok()) << ZSTD_getErrorName(whole.error);
    EXPECT_TRUE(whole.bytes == expected) << "streaming, whole buffers";
}

// The one-shot decoder fails with `code`, and the streaming decoder fails too.
void expectRejected(const Bytes& frame, ZSTD_ErrorCode code, size_t capacity = 1 << 20)
{
    const Result r = decompressOneShot(frame, capacity);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(codeOf(r.error), code) << ZSTD_getErrorName(r.error);
    const Result s = decompressStreaming(frame, 1, 1);
    EXPECT_FALSE(s.ok());
}

// ---- blocks ------------------------------------------------------------------------------------

TEST(HandBuiltFrames, RawBlock)
{
    const Bytes text = bytesOf("hello, world");
    expectDecodes(concat({header(text.size()), rawBlock(true, text)}), text);
}

TEST(HandBuiltFrames, RleBlock)
{
    expectDecodes(concat({header(1000), rleBlock(true, 'z', 1000)}), Bytes(1000, 'z'));
}

TEST(HandBuiltFrames, CompressedBlockWithRawLiteralsAndNoSequences)
{
    const Bytes text = bytesOf("no sequences, only literals");
    const Bytes body = concat({rawLiterals(text), Bytes{0}});
    expectDecodes(concat({header(text.size()), compressedBlock(true, body)}), text);
}

TEST(HandBuiltFrames, BlocksOfEveryTypeInOneFrameWithoutContentSize)
{
    const Bytes a = bytesOf("raw part;");
    const Bytes c = bytesOf("compressed part");
    const Bytes frame = concat({frameHeader({std::nullopt, false, 0x00 /* 1 KiB window */}), rawBlock(false, a),
                                rleBlock(false, '-', 20), compressedBlock(false, concat({rawLiterals(c), Bytes{0}})),
                                rawBlock(true, {})});
    Bytes expected = a;
    expected.insert(expected.end(), 20, '-');
    expected.insert(expected.end(), c.begin(), c.end());
    expectDecodes(frame, expected);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
}

TEST(HandBuiltFrames, EmptyFrameIsNineBytes)
{
    const Bytes empty = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
    EXPECT_TRUE(concat({frameHeader({0}), rawBlock(true, {})}) == empty);
    expectDecodes(empty, {});
    // Our compressor writes exactly this frame for an empty input.
    const Result ours = compressOneShot({}, {3, false});
    ASSERT_TRUE(ours.ok());
    EXPECT_TRUE(ours.bytes == empty);
}

TEST(HandBuiltFrames, LargeContentSizeFieldsAndWindowDescriptor)
{
    // A 300000-byte frame in blocks of at most the window (128 KiB), with a
    // 4-byte content size and a window descriptor of 2^17.
    Bytes expected;
    Bytes frame = frameHeader({300000, false, uint8_t((17 - 10) << 3)});
    for (uint32_t done = 0; done < 300000;) {
        const uint32_t n = std::min<uint32_t>(131072, 300000 - done);
        const bool last = done + n == 300000;
        const Bytes b = rleBlock(last, uint8_t('a' + done / 131072), n);
        frame.insert(frame.end(), b.begin(), b.end());
        expected.insert(expected.end(), n, uint8_t('a' + done / 131072));
        done += n;
    }
    expectDecodes(frame, expected);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 300000u);
}

// ---- literals ------------------------------------------------------------------------------------

TEST(HandBuiltFrames, RawLiteralHeaderSizes)
{
    for (size_t n : {size_t(0), size_t(31), size_t(32), size_t(4095), size_t(4096), size_t(70000)}) {
        SCOPED_TRACE(n);
        Bytes lit(n);
        for (size_t i = 0; i < n; i++) lit[i] = uint8_t(i * 7 + i / 255);
        const Bytes frame = concat({header(n), compressedBlock(true, concat({rawLiterals(lit), Bytes{0}}))});
        expectDecodes(frame, lit);
    }
}

TEST(HandBuiltFrames, RleLiterals)
{
    for (uint32_t n : {1u, 31u, 32u, 5000u, 100000u}) {
        SCOPED_TRACE(n);
        const Bytes frame = concat({header(n), compressedBlock(true, concat({rleLiterals('q', n), Bytes{0}}))});
        expectDecodes(frame, Bytes(n, 'q'));
    }
}

// Thirteen symbols with code lengths 1 to 12: a 12-bit table.
HuffmanCode deepCode()
{
    std::vector<uint8_t> w(13, 0);
    for (int s = 0; s < 12; s++) w[size_t(s)] = uint8_t(12 - s);
    w[12] = 1;
    return huffmanFromWeights(w);
}

TEST(HandBuiltFrames, HuffmanCodesFollowTheCanonicalAssignment)
{
    const HuffmanCode h = smallHuffmanCode();
    EXPECT_EQ(h.maxBits, 3u);
    EXPECT_EQ(h.nbBits['a'], 1);
    EXPECT_EQ(h.code['a'], 1u); // "1"
    EXPECT_EQ(h.code['b'], 1u); // "01"
    EXPECT_EQ(h.code['c'], 0u); // "000"
    EXPECT_EQ(h.code['d'], 1u); // "001"
}

TEST(HandBuiltFrames, HuffmanLiteralsOneStream)
{
    const Bytes lit = bytesOf("abacabadabacabad");
    const Bytes frame =
        concat({header(lit.size()), compressedBlock(true, concat({huffmanLiterals(lit, smallHuffmanCode(), false, false), Bytes{0}}))});
    expectDecodes(frame, lit);
}

TEST(HandBuiltFrames, HuffmanLiteralsFourStreams)
{
    // Sizes around the stream split, small ones taking the plain path and
    // large ones the fast path; both the one-byte and the two-symbol tables.
    for (size_t n : {size_t(6), size_t(9), size_t(12), size_t(13), size_t(100), size_t(1000), size_t(20000)}) {
        SCOPED_TRACE(n);
        const Bytes lit = randomFrom("abcd", {8, 4, 2, 2}, n, uint32_t(n));
        const Bytes body = concat({huffmanLiterals(lit, smallHuffmanCode(), true, false), Bytes{0}});
        expectDecodes(concat({header(lit.size()), compressedBlock(true, body)}), lit);
    }
}

TEST(HandBuiltFrames, HuffmanLiteralsWithTwelveBitCodes)
{
    std::vector<int> weights(13);
    for (int s = 0; s < 13; s++) weights[size_t(s)] = 1 << (12 - std::min(s, 11));
    std::string alphabet;
    for (int s = 0; s < 13; s++) alphabet.push_back(char(s));
    const Bytes lit = randomFrom(alphabet, weights, 1000, 5);
    for (bool four : {false, true}) {
        const Bytes body = concat({huffmanLiterals(lit, deepCode(), four, false), Bytes{0}});
        expectDecodes(concat({header(lit.size()), compressedBlock(true, body)}), lit);
    }
}

TEST(HandBuiltFrames, TreelessLiteralsReuseThePreviousTable)
{
    const Bytes first = randomFrom("abcd", {8, 4, 2, 2}, 400, 1);
    const Bytes second = randomFrom("abcd", {1, 1, 1, 1}, 300, 2);
    const Bytes third = bytesOf("dcba");
    const Bytes frame = concat({header(first.size() + second.size() + third.size()),
                                compressedBlock(false, concat({huffmanLiterals(first, smallHuffmanCode(), true, false), Bytes{0}})),
                                compressedBlock(false, concat({huffmanLiterals(second, smallHuffmanCode(), true, true), Bytes{0}})),
                                compressedBlock(true, concat({huffmanLiterals(third, smallHuffmanCode(), false, true), Bytes{0}}))});
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    expectDecodes(frame, expected);
}

TEST(HandBuiltFrames, LiteralHeaderErrors)
{
    // Four streams need at least 6 literals.
    const Bytes five = bytesOf("abcab");
    const Bytes fourStreams = concat({huffmanLiterals(five, smallHuffmanCode(), true, false), Bytes{0}});
    expectRejected(concat({header(5), compressedBlock(true, fourStreams)}), ZSTD_ErrorCode::literalsHeaderWrong);
    // Treeless literals in the first block: no table to repeat.
    const Bytes treeless = concat({huffmanLiterals(bytesOf("abcabc"), smallHuffmanCode(), false, true), Bytes{0}});
    expectRejected(concat({header(6), compressedBlock(true, treeless)}), ZSTD_ErrorCode::dictionaryCorrupted);
    // A compressed size of 0 with literals to regenerate: 3-byte header, type 2, 10 literals, 0 compressed bytes.
    const Bytes empty = {0x02 | (10 << 4), 0x00, 0x00, 0x00, 0x00};
    expectRejected(concat({header(10), compressedBlock(true, empty)}), ZSTD_ErrorCode::corruptionDetected);
}

// ---- sequences ---------------------------------------------------------------------------------------

struct SequenceCase {
    const char* name;
    TableChoice ll, of, ml;
};

TEST(HandBuiltFrames, PredefinedTables)
{
    const Bytes lit = bytesOf("abcdefghij0123456789XYZ");
    const std::vector<Seq> seqs = {{4, 8, 4 + 3}, {6, 5, 3 + 3}, {0, 12, 10 + 3}, {3, 4, 1}, {10, 40, 2}};
    SequenceTables tables;
    const Bytes body = concat({rawLiterals(lit), sequencesSection(seqs, {}, {}, {}, tables)});
    Bytes expected;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(expected, lit, seqs, rep);
    expectDecodes(concat({header(expected.size()), compressedBlock(true, body)}), expected);
}

TEST(HandBuiltFrames, RleTables)
{
    // Every sequence: 3 literals, a match of 5 at offset 3 (offset value 6).
    Bytes lit;
    for (int i = 0; i < 10; i++) lit.insert(lit.end(), {uint8_t('a' + i), uint8_t('A' + i), uint8_t('0' + i)});
    const std::vector<Seq> seqs(10, Seq{3, 5, 6});
    SequenceTables tables;
    const TableChoice rle{TableMode::rle};
    const Bytes body = concat({rawLiterals(lit), sequencesSection(seqs, rle, rle, rle, tables)});
    Bytes expected;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(expected, lit, seqs, rep);
    expectDecodes(concat({header(expected.size()), compressedBlock(true, body)}), expected);
}

TEST(HandBuiltFrames, FseDescribedTables)
{
    // Literal lengths 0 to 3, offsets with codes 0 and 2 to 5, match lengths
    // 3 to 8; distributions with "less than 1" symbols and runs of zero
    // probabilities, at accuracy logs 5 and 6.
    std::vector<int16_t> llDist(36, 0);
    llDist[0] = 12, llDist[1] = 10, llDist[2] = 6, llDist[3] = 2, llDist[20] = 1, llDist[35] = -1; // 32
    std::vector<int16_t> ofDist(7, 0);
    ofDist[0] = 1, ofDist[2] = 8, ofDist[3] = 8, ofDist[4] = 8, ofDist[5] = 6, ofDist[6] = 1;      // 32
    std::vector<int16_t> mlDist(8, 8);
    mlDist[6] = 15, mlDist[7] = -1;                                                               // 64
    const TableChoice ll{TableMode::fse, llDist, 5};
    const TableChoice of{TableMode::fse, ofDist, 5};
    const TableChoice ml{TableMode::fse, mlDist, 6};

    Bytes history;
    for (int i = 0; i < 64; i++) history.push_back(uint8_t(' ' + i));
    std::mt19937 rng(3);
    Bytes lit;
    std::vector<Seq> seqs;
    for (int i = 0; i < 200; i++) {
        const uint32_t litLength = uint32_t(rng() % 4);
        for (uint32_t k = 0; k < litLength; k++) lit.push_back(uint8_t('a' + rng() % 26));
        const uint32_t offsetValue = i % 7 == 3 ? 1 : 4 + uint32_t(rng() % 60); // codes 0, 2..5
        seqs.push_back({litLength, 3 + uint32_t(rng() % 6), offsetValue});
    }
    SequenceTables tables;
    const Bytes body = concat({rawLiterals(lit), sequencesSection(seqs, ll, of, ml, tables)});
    Bytes expected = history;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(expected, lit, seqs, rep);
    expectDecodes(concat({header(expected.size()), rawBlock(false, history), compressedBlock(true, body)}),
                  expected);
}

TEST(HandBuiltFrames, RepeatedTablesAndMatchesIntoEarlierBlocks)
{
    const Bytes lit1 = bytesOf("The quick brown fox jumps over the lazy dog. ");
    const std::vector<Seq> seqs1 = {{45, 20, 45 + 3}, {0, 10, 1}};
    const Bytes lit2 = bytesOf("And again: ");
    // Offsets reaching back into the first block's output.
    const std::vector<Seq> seqs2 = {{11, 30, 60 + 3}, {0, 9, 1}, {0, 4, 2}};

    SequenceTables tables;
    const Bytes body1 = concat({rawLiterals(lit1), sequencesSection(seqs1, {}, {}, {}, tables)});
    const TableChoice repeat{TableMode::repeat};
    const Bytes body2 = concat({rawLiterals(lit2), sequencesSection(seqs2, repeat, repeat, repeat, tables)});

    Bytes expected;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(expected, lit1, seqs1, rep);
    executeSequences(expected, lit2, seqs2, rep);
    expectDecodes(concat({header(expected.size()), compressedBlock(false, body1), compressedBlock(true, body2)}),
                  expected);
}

TEST(HandBuiltFrames, RepeatOffsetRules)
{
    // Every repeat-offset case of the format, traced by hand. Repeat offsets
    // start as 1, 4, 8.
    const Bytes head = bytesOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const Bytes lit = bytesOf("abcdef");
    const std::vector<Seq> seqs = {
        {1, 3, 20 + 3}, // "a", new offset 20: "HIJ"; offsets 20, 1, 4
        {1, 3, 1},      // "b", repeat 1 (20): "LMN"; unchanged
        {1, 3, 3},      // "c", repeat 3 (4): "LMN"; offsets 4, 20, 1
        {1, 3, 2},      // "d", repeat 2 (20): "TUV"; offsets 20, 4, 1
        {0, 3, 3},      // no literals, value 3: repeat 1 minus 1 (19): "XYZ"; offsets 19, 20, 4
        {0, 3, 1},      // no literals, value 1: repeat 2 (20): "ZaH"; offsets 20, 19, 4
        {0, 3, 2},      // no literals, value 2: repeat 3 (4): "ZZa"; offsets 4, 20, 19
        {2, 4, 1},      // "ef", repeat 1 (4): "Zaef"
    };
    const std::string expected = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "aHIJbLMNcLMNdTUVXYZZaHZZaefZaef";
    Bytes reference = head;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(reference, lit, seqs, rep);
    ASSERT_EQ(std::string(reference.begin(), reference.end()), expected);
    EXPECT_EQ(rep[0], 4u);
    EXPECT_EQ(rep[1], 20u);
    EXPECT_EQ(rep[2], 19u);

    SequenceTables tables;
    const Bytes body = concat({rawLiterals(lit), sequencesSection(seqs, {}, {}, {}, tables)});
    expectDecodes(concat({header(expected.size()), rawBlock(false, head), compressedBlock(true, body)}),
                  bytesOf(expected));

    // The repeat offsets carry over to the next block of the frame.
    SequenceTables t2;
    const std::vector<Seq> next = {{1, 3, 1}};
    const Bytes body2 = concat({rawLiterals(bytesOf("!")), sequencesSection(next, {}, {}, {}, t2)});
    Bytes expected2 = bytesOf(expected);
    executeSequences(expected2, bytesOf("!"), next, rep); // "!" then 3 bytes at offset 4: "aef"
    EXPECT_EQ(std::string(expected2.end() - 4, expected2.end()), "!aef");
    expectDecodes(concat({header(expected2.size()), rawBlock(false, head), compressedBlock(false, body),
                          compressedBlock(true, body2)}),
                  expected2);

    // Value 3 without literals when the first repeat offset is 1 gives 0,
    // which corrupt input only can produce: it is taken as 1.
    SequenceTables t3;
    const Bytes body3 = concat({rawLiterals({}), sequencesSection({{0, 3, 3}}, {}, {}, {}, t3)});
    expectDecodes(concat({header(4), rawBlock(false, bytesOf("Q")), compressedBlock(true, body3)}),
                  bytesOf("QQQQ"));
}

TEST(HandBuiltFrames, OverlappingMatchesOfEverySmallOffset)
{
    // Offsets 1 to 16 replicate the bytes before them.
    for (uint32_t offset = 1; offset <= 16; offset++) {
        SCOPED_TRACE(offset);
        Bytes lit;
        for (uint32_t i = 0; i < offset; i++) lit.push_back(uint8_t('A' + i));
        const std::vector<Seq> seqs = {{offset, 100, offset + 3}, {0, 5, offset + 3}};
        SequenceTables tables;
        const Bytes body = concat({rawLiterals(lit), sequencesSection(seqs, {}, {}, {}, tables)});
        Bytes expected;
        uint32_t rep[3] = {1, 4, 8};
        executeSequences(expected, lit, seqs, rep);
        for (size_t i = offset; i < expected.size(); i++) ASSERT_EQ(expected[i], expected[i - offset]);
        expectDecodes(concat({header(expected.size()), compressedBlock(true, body)}), expected);
    }
}

TEST(HandBuiltFrames, LongLengthsAndManySequences)
{
    // Literal and match lengths with the largest codes, filling a block of
    // exactly 128 KiB (more literals than the 64 KiB extra buffer holds).
    Bytes literals(70000);
    for (size_t i = 0; i < literals.size(); i++) literals[i] = uint8_t(i % 251);
    const std::vector<Seq> seqs = {{40000, 50000, 1000 + 3}, {30000, 11072, 17 + 3}};
    SequenceTables tables;
    const Bytes body = concat({rawLiterals(literals), sequencesSection(seqs, {}, {}, {}, tables)});
    Bytes expected;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(expected, literals, seqs, rep);
    ASSERT_EQ(expected.size(), 131072u);
    expectDecodes(concat({header(expected.size()), compressedBlock(true, body)}), expected);

    // Sequence counts written in 1, 2 and 3 bytes.
    for (size_t count : {size_t(127), size_t(128), size_t(32511), size_t(32512), size_t(40000)}) {
        SCOPED_TRACE(count);
        const std::vector<Seq> many(count, Seq{0, 3, 1}); // alternates the offsets 4 and 1
        SequenceTables t;
        const Bytes b = concat({rawLiterals(bytesOf("xyz")), sequencesSection(many, {}, {}, {}, t)});
        Bytes exp = bytesOf("abcdefgh");
        uint32_t r[3] = {1, 4, 8};
        executeSequences(exp, bytesOf("xyz"), many, r);
        expectDecodes(concat({header(exp.size()), rawBlock(false, bytesOf("abcdefgh")), compressedBlock(true, b)}),
                      exp);
    }
}

TEST(HandBuiltFrames, FarMatchesInALargeHistory)
{
    // 17 MiB of history in RLE blocks (a different byte per block), then a
    // block whose offsets need 23 extra bits: far matches in a large history,
    // the case of the prefetching decoder.
    constexpr uint32_t kBlocks = 136;
    Bytes history;
    Bytes blocks;
    for (uint32_t b = 0; b < kBlocks; b++) {
        const Bytes block = rleBlock(false, uint8_t(b * 7 + 1), 131072);
        blocks.insert(blocks.end(), block.begin(), block.end());
        history.insert(history.end(), 131072, uint8_t(b * 7 + 1));
    }
    const Bytes lit = bytesOf("0123456789");
    std::vector<Seq> seqs;
    for (uint32_t k = 0; k < 10; k++) seqs.push_back({1, 1000, (1u << 23) + k * 700001u});
    SequenceTables tables;
    const TableChoice rle{TableMode::rle};
    const Bytes body = concat({rawLiterals(lit), sequencesSection(seqs, rle, rle, rle, tables)});
    Bytes expected = history;
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(expected, lit, seqs, rep);

    FrameHeaderOptions o{expected.size(), false, uint8_t((24 - 10) << 3)}; // a 16 MiB window
    const Bytes frame = concat({frameHeader(o), blocks, compressedBlock(true, body)});
    const Result r = decompressOneShot(frame, expected.size());
    ASSERT_TRUE(r.ok()) << ZSTD_getErrorName(r.error);
    EXPECT_TRUE(r.bytes == expected);
    const Result s = decompressStreaming(frame, 100000, 1 << 20);
    ASSERT_TRUE(s.ok()) << ZSTD_getErrorName(s.error);
    EXPECT_TRUE(s.bytes == expected);
}

TEST(HandBuiltFrames, SequenceSectionErrors)
{
    const Bytes lit = bytesOf("abcdefgh");
    const Bytes header8 = header(8);
    // A count of 0 followed by anything.
    expectRejected(concat({header8, compressedBlock(true, concat({rawLiterals(lit), Bytes{0, 0}}))}),
                   ZSTD_ErrorCode::srcSizeWrong);
    // Repeat mode in the first compressed block: no tables yet.
    const Bytes repeatModes = {1, 0xFC, 0x01};
    expectRejected(concat({header8, compressedBlock(true, concat({rawLiterals(lit), repeatModes}))}),
                   ZSTD_ErrorCode::corruptionDetected);
    // RLE match lengths with code 53 (the largest is 52).
    const Bytes badRle = {1, 0x04, 53, 0x80};
    expectRejected(concat({header8, compressedBlock(true, concat({rawLiterals(lit), badRle}))}),
                   ZSTD_ErrorCode::corruptionDetected);
    // An offset reaching before the start of the frame's output.
    SequenceTables tables;
    const Bytes far = sequencesSection({{8, 4, 9 + 3}}, {}, {}, {}, tables);
    expectRejected(concat({header(12), compressedBlock(true, concat({rawLiterals(lit), far}))}),
                   ZSTD_ErrorCode::corruptionDetected);
    // A literal length beyond the literals of the block.
    SequenceTables t2;
    const Bytes tooLong = sequencesSection({{9, 4, 1 + 3}}, {}, {}, {}, t2);
    expectRejected(concat({header(13), compressedBlock(true, concat({rawLiterals(lit), tooLong}))}),
                   ZSTD_ErrorCode::corruptionDetected);
}

// ---- frames ----------------------------------------------------------------------------------------------

TEST(HandBuiltFrames, SkippableFramesAreSkipped)
{
    const Bytes text = bytesOf("between skippable frames");
    const Bytes frame = concat({skippableFrame(0, bytesOf("metadata")), header(text.size()), rawBlock(true, text),
                                skippableFrame(15, {})});
    // One-shot decoding skips both; a stream sees three frames.
    const Result r = decompressOneShot(frame, 100);
    ASSERT_TRUE(r.ok()) << ZSTD_getErrorName(r.error);
    EXPECT_TRUE(r.bytes == text);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0u);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), 16u);

    const Bytes alone = skippableFrame(7, Bytes(1000, 1));
    size_t consumed = 0;
    const Result s = decompressStreaming(alone, 1, 1, &consumed);
    ASSERT_TRUE(s.ok()) << ZSTD_getErrorName(s.error);
    EXPECT_TRUE(s.bytes.empty());
    EXPECT_EQ(consumed, alone.size());
}

TEST(HandBuiltFrames, SkippableFrameSizeLimits)
{
    Bytes huge = {0x50, 0x2A, 0x4D, 0x18, 0xF8, 0xFF, 0xFF, 0xFF}; // payload 2^32 - 8
    EXPECT_EQ(codeOf(decompressOneShot(huge, 10).error), ZSTD_ErrorCode::frameParameterUnsupported);
    EXPECT_EQ(codeOf(ZSTD_findFrameCompressedSize(huge.data(), huge.size())), ZSTD_ErrorCode::frameParameterUnsupported);
    Bytes cut = skippableFrame(0, bytesOf("abc"));
    cut.pop_back();
    EXPECT_EQ(codeOf(decompressOneShot(cut, 10).error), ZSTD_ErrorCode::srcSizeWrong);
    EXPECT_EQ(codeOf(ZSTD_findFrameCompressedSize(cut.data(), cut.size())), ZSTD_ErrorCode::srcSizeWrong);
}

TEST(HandBuiltFrames, ContentChecksum)
{
    const Bytes text = bytesOf("checked content");
    FrameHeaderOptions o{text.size()};
    o.checksum = true;
    const Bytes good = concat({frameHeader(o), rawBlock(true, text), checksumOf(text)});
    expectDecodes(good, text);

    Bytes wrong = good;
    wrong.back() ^= 0x40;
    expectRejected(wrong, ZSTD_ErrorCode::checksumWrong);
    Bytes streamingWrong = wrong;
    const Result s = decompressStreaming(streamingWrong, 1, 1);
    EXPECT_EQ(codeOf(s.error), ZSTD_ErrorCode::checksumWrong);

    // One-shot: a checksum cut short is reported as a wrong checksum.
    Bytes cut = good;
    cut.resize(cut.size() - 2);
    EXPECT_EQ(codeOf(decompressOneShot(cut, 100).error), ZSTD_ErrorCode::checksumWrong);
}

TEST(HandBuiltFrames, FrameHeaderErrors)
{
    // Bytes that do not begin a frame.
    EXPECT_EQ(codeOf(decompressOneShot(Bytes(20, 0x11), 10).error), ZSTD_ErrorCode::prefixUnknown);
    Bytes oneByte = {0x11};
    EXPECT_EQ(codeOf(decompressStreaming(oneByte, 1, 1).error), ZSTD_ErrorCode::prefixUnknown);
    // Reserved descriptor bit.
    Bytes reserved = concat({header(1), rawBlock(true, {1})});
    reserved[4] |= 0x08;
    expectRejected(reserved, ZSTD_ErrorCode::frameParameterUnsupported);
    // Window descriptor of 2^32 and more.
    const Bytes wide = concat({frameHeader({std::nullopt, false, 176}), rawBlock(true, {1})});
    expectRejected(wide, ZSTD_ErrorCode::frameParameterWindowTooLarge);
    // A dictionary the context does not hold.
    FrameHeaderOptions withDict{3};
    withDict.dictID = 1234;
    expectRejected(concat({frameHeader(withDict), rawBlock(true, bytesOf("abc"))}), ZSTD_ErrorCode::dictionaryWrong);
    // A content size that the blocks do not produce.
    expectRejected(concat({header(5), rawBlock(true, bytesOf("abcd"))}), ZSTD_ErrorCode::corruptionDetected);
    // The same through an empty last block, which the streaming decoder checks as well.
    const Bytes viaEmpty = concat({header(5), rawBlock(false, bytesOf("abcd")), rawBlock(true, {})});
    EXPECT_EQ(codeOf(decompressOneShot(viaEmpty, 10).error), ZSTD_ErrorCode::corruptionDetected);
    EXPECT_EQ(codeOf(decompressStreaming(viaEmpty, 1, 1).error), ZSTD_ErrorCode::corruptionDetected);
    // Reserved block type.
    expectRejected(concat({header(1), blockHeader(true, 3, 1), Bytes{0}}), ZSTD_ErrorCode::corruptionDetected);
}

TEST(HandBuiltFrames, BlockLargerThanTheFrameAllows)
{
    // A 1 KiB window allows blocks of at most 1 KiB.
    const Bytes frame = concat({frameHeader({std::nullopt, false, 0x00}), rawBlock(true, Bytes(1025, 7))});
    const Result s = decompressStreaming(frame, frame.size(), 4096);
    EXPECT_EQ(codeOf(s.error), ZSTD_ErrorCode::corruptionDetected);
}

TEST(HandBuiltFrames, TrailingBytesAfterFrames)
{
    const Bytes one = concat({header(3), rawBlock(true, bytesOf("abc"))});
    const Bytes two = concat({one, one});
    ASSERT_TRUE(decompressOneShot(two, 10).ok());
    EXPECT_EQ(codeOf(decompressOneShot(concat({two, Bytes{1, 2, 3}}), 10).error), ZSTD_ErrorCode::srcSizeWrong);
    EXPECT_EQ(codeOf(decompressOneShot(concat({two, Bytes{1, 2, 3, 4, 5, 6}}), 10).error),
              ZSTD_ErrorCode::srcSizeWrong);
    EXPECT_EQ(codeOf(decompressOneShot(one, 2).error), ZSTD_ErrorCode::dstSizeTooSmall);
}

TEST(HandBuiltFrames, FrameContentSizeQueries)
{
    const Bytes known = concat({header(70000), rleBlock(true, 0, 70000)});
    EXPECT_EQ(ZSTD_getFrameContentSize(known.data(), known.size()), 70000u);
    const Bytes unknown = concat({frameHeader({std::nullopt, false, 0x10}), rawBlock(true, {})});
    EXPECT_EQ(ZSTD_getFrameContentSize(unknown.data(), unknown.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_getFrameContentSize(known.data(), 4), ZSTD_CONTENTSIZE_ERROR);
    const Bytes garbage = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ZSTD_getFrameContentSize(garbage.data(), garbage.size()), ZSTD_CONTENTSIZE_ERROR);
    const Bytes big = header(uint64_t(1) << 33);
    EXPECT_EQ(ZSTD_getFrameContentSize(big.data(), big.size()), uint64_t(1) << 33);
}

} // namespace
} // namespace zstd_test
