// Damaged input: every single-byte flip and every truncation of a few valid
// frames must give an error result (or, where the damage hits a field the
// format lets a decoder ignore, the original bytes), never a crash, a read
// outside the input or an unbounded allocation. Run under AddressSanitizer
// to catch out-of-bounds accesses.
//
// The regular run samples flip positions to stay fast; set
// ZSTD_FULL_CORRUPTION_SWEEP=1 to flip every byte (with two masks) and to run
// the byte-by-byte streaming decoder on more of them.
#include "codec_helpers.h"
#include "corpus.h"
#include "frame_builder.h"

#include "decompress/zstd_decompress_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace zstd_test {
namespace {

bool fullSweep()
{
    const char* v = std::getenv("ZSTD_FULL_CORRUPTION_SWEEP");
    return v != nullptr && std::string(v) == "1";
}

struct Sample {
    std::string name;
    Bytes original;
    Bytes frame;
    bool checksummed; // damage to the content is then always detected
};

Bytes handBuiltFrame(Bytes* original)
{
    // Raw, RLE and compressed blocks: Huffman literals in four streams, then
    // treeless, FSE-described and repeated sequence tables, and a checksum.
    std::vector<uint8_t> w(101, 0);
    w['a'] = 3, w['b'] = 2, w['c'] = 1, w['d'] = 1;
    const HuffmanCode code = huffmanFromWeights(w);
    const std::string headText = "a raw block to match against, ";
    const Bytes head(headText.begin(), headText.end());
    const Bytes lit1 = randomFrom("abcd", {8, 4, 2, 2}, 600, 9);
    const Bytes lit2 = randomFrom("abcd", {8, 4, 2, 2}, 200, 10);
    std::vector<int16_t> ofDist(8, 0);
    ofDist[0] = 4, ofDist[3] = 12, ofDist[4] = 8, ofDist[5] = 6, ofDist[7] = 2; // 32
    std::vector<Seq> seqs1, seqs2;
    for (uint32_t i = 0; i < 40; i++) seqs1.push_back({15, 4 + i % 9, i % 5 == 4 ? 1 : 8 + 3 + i});
    for (uint32_t i = 0; i < 20; i++) seqs2.push_back({10, 5 + i % 4, i % 3 == 0 ? 1 : 20 + 3 + i});
    SequenceTables tables;
    const Bytes body1 = concat({huffmanLiterals(lit1, code, true, false),
                                sequencesSection(seqs1, {}, {TableMode::fse, ofDist, 5}, {}, tables)});
    const TableChoice repeat{TableMode::repeat};
    const Bytes body2 = concat({huffmanLiterals(lit2, code, false, true), sequencesSection(seqs2, repeat, repeat, repeat, tables)});
    Bytes out = head;
    out.insert(out.end(), 300, 'r');
    uint32_t rep[3] = {1, 4, 8};
    executeSequences(out, lit1, seqs1, rep);
    executeSequences(out, lit2, seqs2, rep);
    *original = out;
    FrameHeaderOptions o{out.size(), false, uint8_t((17 - 10) << 3)};
    o.checksum = true;
    return concat({frameHeader(o), rawBlock(false, head), rleBlock(false, 'r', 300), compressedBlock(false, body1),
                   compressedBlock(true, body2), checksumOf(out)});
}

const std::vector<Sample>& samples()
{
    static const std::vector<Sample> all = [] {
        std::vector<Sample> s;
        auto add = [&](std::string name, Bytes original, int level, bool checksum, bool streamed) {
            const Result frame = streamed ? compressStreaming(original, {level, checksum}, 5000, 3000)
                                          : compressOneShot(original, {level, checksum});
            s.push_back({std::move(name), std::move(original), frame.bytes, checksum});
        };
        add("text level 3", makeCorpus(CorpusKind::text, 20000, 21), 3, true, false);
        add("mixed level 1, streamed", makeCorpus(CorpusKind::mixed, 40000, 22), 1, true, true);
        add("binary level -1", makeCorpus(CorpusKind::binary, 30000, 23), -1, true, false);
        add("text without checksum", makeCorpus(CorpusKind::text, 150000, 24), 1, false, false);
        Bytes original;
        const Bytes frame = handBuiltFrame(&original);
        s.push_back({"hand-built", original, frame, true});
        return s;
    }();
    return all;
}

// The largest buffers a stream may hold for any frame it accepts: a window
// of at most 2^27 + 1 bytes plus block-sized margins.
constexpr size_t kStreamBufferBound = (size_t(1) << 27) + 1 + 3 * 131072 + 64 + 131072;

// Streams `frame` with the given steps; checks the buffer sizes as it goes.
Result streamChecked(const Bytes& frame, size_t inStep, size_t outStep, size_t outputLimit)
{
    DCtxPtr dctx(ZSTD_createDStream());
    ZSTD_initDStream(dctx.get());
    Result r;
    Bytes out(outStep);
    size_t inPos = 0;
    int idle = 0;
    for (;;) {
        ZSTD_inBuffer input{frame.data(), std::min(frame.size(), inPos + inStep), inPos};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const size_t hint = ZSTD_decompressStream(dctx.get(), &output, &input);
        EXPECT_LE(dctx->inBuffSize + dctx->outBuffSize, kStreamBufferBound);
        if (ZSTD_isError(hint)) {
            r.error = hint;
            return r;
        }
        r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + ptrdiff_t(output.pos));
        const bool progress = input.pos != inPos || output.pos != 0;
        inPos = input.pos;
        if (hint == 0) return r;
        if (r.bytes.size() > outputLimit) {
            r.error = ZSTD_ERROR(dstSizeTooSmall); // more output than any plausible frame: stop here
            return r;
        }
        idle = progress ? 0 : idle + 1;
        if (idle > 2 && inPos == frame.size()) {
            r.error = ZSTD_ERROR(srcSizeWrong);
            return r;
        }
    }
}

// Damaged frames decode to an error or, when the damage is harmless, to the original.
void checkDamaged(const Sample& sample, const Bytes& damaged, bool bytewise, int* harmless)
{
    const size_t limit = sample.original.size() + (1u << 20);
    const Result exact = decompressOneShot(damaged, sample.original.size());
    const Result roomy = decompressOneShot(damaged, sample.original.size() + 140000);
    const Result streamed = streamChecked(damaged, 4096, 4096, limit);
    if (sample.checksummed) {
        EXPECT_TRUE(!exact.ok() || exact.bytes == sample.original);
        EXPECT_TRUE(!roomy.ok() || roomy.bytes == sample.original);
        EXPECT_TRUE(!streamed.ok() || streamed.bytes == sample.original);
    }
    if (exact.ok() && exact.bytes == sample.original) (*harmless)++;
    if (bytewise) {
        const Result bytes = streamChecked(damaged, 1, 1, limit);
        if (sample.checksummed) {
            EXPECT_TRUE(!bytes.ok() || bytes.bytes == sample.original);
        }
    }
}

TEST(Corruption, SamplesDecodeWhenIntact)
{
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_FALSE(s.frame.empty());
        const Result r = decompressOneShot(s.frame, s.original.size());
        ASSERT_TRUE(r.ok()) << ZSTD_getErrorName(r.error);
        EXPECT_TRUE(r.bytes == s.original);
        const Result t = streamChecked(s.frame, 1, 1, s.original.size());
        ASSERT_TRUE(t.ok()) << ZSTD_getErrorName(t.error);
        EXPECT_TRUE(t.bytes == s.original);
    }
}

// Flip positions: all of them in the full sweep; otherwise the frame header
// and first block header byte by byte, a few hundred spread over the frame
// and the last 8 bytes (last block, checksum).
std::vector<size_t> flipPositions(size_t size, bool full)
{
    std::vector<size_t> positions;
    const size_t step = full ? 1 : std::max<size_t>(1, size / 400);
    for (size_t pos = 0; pos < size; pos++) {
        if (full || pos < 24 || pos % step == 0 || size - pos <= 8) positions.push_back(pos);
    }
    return positions;
}

TEST(Corruption, EverySingleByteFlip)
{
    const bool full = fullSweep();
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const std::vector<uint8_t> masks = full ? std::vector<uint8_t>{0xFF, 0x01} : std::vector<uint8_t>{0xFF};
        const std::vector<size_t> positions = flipPositions(s.frame.size(), full);
        int harmless = 0;
        size_t tried = 0;
        for (size_t i = 0; i < positions.size(); i++) {
            const size_t pos = positions[i];
            for (uint8_t mask : masks) {
                SCOPED_TRACE("position " + std::to_string(pos) + " mask " + std::to_string(mask));
                Bytes damaged = s.frame;
                damaged[pos] ^= mask;
                checkDamaged(s, damaged, i % 16 == 0, &harmless);
                tried++;
            }
        }
        // Only fields a decoder may ignore (a larger window and the like) can be harmless.
        if (s.checksummed) {
            EXPECT_LE(size_t(harmless), tried / 50 + 2);
        }
    }
}

TEST(Corruption, EveryTruncation)
{
    const bool full = fullSweep();
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const size_t step = full ? 1 : std::max<size_t>(1, s.frame.size() / 300);
        for (size_t length = 1; length < s.frame.size(); length += (length < 40 || s.frame.size() - length < 40) ? 1 : step) {
            SCOPED_TRACE("length " + std::to_string(length)); // (an empty input is zero frames: valid)
            const Bytes cut(s.frame.begin(), s.frame.begin() + ptrdiff_t(length));
            EXPECT_FALSE(decompressOneShot(cut, s.original.size()).ok());
            const Result streamed = streamChecked(cut, 4096, 4096, s.original.size());
            EXPECT_FALSE(streamed.ok());
            // What came out before the cut is the start of the original.
            ASSERT_LE(streamed.bytes.size(), s.original.size());
            EXPECT_TRUE(std::equal(streamed.bytes.begin(), streamed.bytes.end(), s.original.begin()));
        }
    }
}

TEST(Corruption, RandomInputNeverCrashes)
{
    // Garbage after a valid magic number and header, and garbage alone.
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; i++) {
        Bytes junk(1 + rng() % 600);
        for (auto& b : junk) b = uint8_t(rng());
        if (i % 2 == 0) {
            const Bytes head = {0x28, 0xB5, 0x2F, 0xFD, uint8_t(rng() & 0xF7), uint8_t(rng() % 0x60)};
            junk.insert(junk.begin(), head.begin(), head.end());
        }
        const Result r = decompressOneShot(junk, 4096);
        const Result s = streamChecked(junk, 1 + rng() % 64, 1 + rng() % 64, 1 << 22);
        (void)r;
        (void)s;
    }
}

} // namespace
} // namespace zstd_test
