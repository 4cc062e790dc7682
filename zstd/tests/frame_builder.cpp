/*
 * Writes zstd frames piece by piece without calling the compressor, so that callers control each
 * field. Functions return byte strings for headers, blocks, literals and sequences, which are then
 * joined into a frame. Sequence coding first turns values into codes, then codes into table
 * states, and finally writes a bit stream that is read from its end. SequenceTables carries tables
 * from one block to the next for repeat mode, and executeSequences works out the expected content,
 * carrying history and repeat offsets likewise.
 */
#include "frame_builder.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zstd_test {

namespace {

// Appends the low nbBytes bytes, lowest first: 0xFD2FB528 becomes 28 B5 2F FD. Higher bits are
// dropped without an error.
void putLE(Bytes& out, uint64_t value, unsigned nbBytes)
{
    for (unsigned i = 0; i < nbBytes; i++) out.push_back(uint8_t(value >> (8 * i)));
}

// Index of the highest set bit: 1 gives 0, 8 gives 3. Zero also gives 0.
unsigned highbit(uint32_t v)
{
    unsigned n = 0;
    while (v >>= 1) n++;
    return n;
}

// Code tables of the format (RFC 8878 section 3.1.1.3.2.1.1).
constexpr uint32_t kLLBaseline[36] = {0,  1,  2,  3,  4,  5,   6,   7,   8,   9,    10,   11,
                                      12, 13, 14, 15, 16, 18,  20,  22,  24,  28,   32,   40,
                                      48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
// Number of raw bits added to the baseline. Code 25 has baseline 64 and 6 bits, so it covers 64 to
// 127.
constexpr uint8_t kLLBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Starts at 3, the shortest match. Length 40 is code 34, with baseline 39 and an extra value of 1.
constexpr uint32_t kMLBaseline[53] = {3,   4,   5,    6,    7,    8,    9,     10,    11,    12,   13,
                                      14,  15,  16,   17,   18,   19,   20,    21,    22,    23,   24,
                                      25,  26,  27,   28,   29,   30,   31,    32,    33,    34,   35,
                                      37,  39,  41,   43,   47,   51,   59,    67,    83,    99,   131,
                                      259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t kMLBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Predefined distributions (RFC 8878 section 3.1.1.3.2.2).
const std::vector<int16_t> kLLDefault = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                         2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
const std::vector<int16_t> kMLDefault = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
// Here -1 stands for a probability below one that still takes one cell, so the absolute values add
// up to 32, the size of a table with log 5. The list ends at code 28, so larger offset codes need
// another table mode.
const std::vector<int16_t> kOFDefault = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

// A value split into the code that goes through the FSE table and the remainder that is written as
// plain bits.
struct Coded {
    uint8_t code;
    uint32_t extra;
    unsigned extraBits;
};

// The ranges of the codes do not overlap, so at most one code matches. Values outside the table
// throw, for example a match length of 2 or a literal length of 131072.
Coded codeOf(uint32_t value, const uint32_t* baseline, const uint8_t* bits, unsigned count)
{
    for (unsigned c = count; c-- > 0;) {
        if (value >= baseline[c] && value - baseline[c] < (uint64_t(1) << bits[c]))
            return {uint8_t(c), value - baseline[c], bits[c]};
    }
    throw std::logic_error("value has no code");
}

// Offset codes need no table: the code is the highest bit and the bits below it are the extra
// value. 10 gives code 3 with extra 2. The value must be at least 1.
Coded offsetCode(uint32_t offsetValue)
{
    const unsigned c = highbit(offsetValue);
    return {uint8_t(c), offsetValue - (uint32_t(1) << c), c};
}

// The decoding table of a distribution, built as the format describes:
// "less than 1" symbols at the top, the others spread with the step
// (size/2 + size/8 + 3), then per cell the number of bits and the baseline.
SequenceTables::Table decodingTable(const std::vector<int16_t>& norm, unsigned log)
{
    SequenceTables::Table t;
    t.log = log;
    const uint32_t size = 1u << log;
    t.cells.assign(size, {});
    uint32_t high = size - 1;
    std::vector<uint32_t> next(norm.size());
    for (size_t s = 0; s < norm.size(); s++) {
        // Such a symbol gets one cell, taken from the top down. high ends up as the last cell left
        // for the spread below.
        if (norm[s] == -1) {
            t.cells[high--].symbol = uint8_t(s);
            next[s] = 1;
        } else {
            next[s] = uint32_t(norm[s]);
        }
    }
    // For 32 cells the step is 16 + 4 + 3 = 23. It is odd, hence coprime to the power-of-two size,
    // so the walk reaches each cell once before it repeats. This relies on the distribution adding
    // up to size.
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    uint32_t pos = 0;
    for (size_t s = 0; s < norm.size(); s++) {
        for (int i = 0; i < norm[s]; i++) {
            t.cells[pos].symbol = uint8_t(s);
            do {
                pos = (pos + step) & (size - 1);
            } while (pos > high);
        }
    }
    for (uint32_t u = 0; u < size; u++) {
        // The cells of a symbol with count 3 are numbered 3, 4, 5. With log 5 they get 4, 3, 3
        // bits and baselines 16, 0, 8, covering the next states 16-31, 0-7 and 8-15. Together a
        // symbol's cells thus cover each state once, which statesFor depends on.
        const uint32_t n = next[t.cells[u].symbol]++;
        const unsigned nbBits = log - highbit(n);
        t.cells[u].nbBits = uint8_t(nbBits);
        t.cells[u].baseline = uint16_t((n << nbBits) - size);
    }
    return t;
}

// States that make the table decode `codes` in order, chosen backwards (the
// state after the last symbol is free; each earlier one must lead to the next).
std::vector<uint32_t> statesFor(const SequenceTables::Table& t, const std::vector<uint8_t>& codes)
{
    std::vector<uint32_t> states(codes.size());
    // An RLE table has no states to choose; the zeros are placeholders that get written with zero
    // bits.
    if (t.rle) return states;
    for (size_t k = codes.size(); k-- > 0;) {
        bool found = false;
        for (uint32_t s = 0; s < t.cells.size() && !found; s++) {
            if (t.cells[s].symbol != codes[k]) continue;
            if (k + 1 == codes.size()) {
                states[k] = s;
                found = true;
            } else {
                const uint32_t lo = t.cells[s].baseline;
                const uint32_t hi = lo + (1u << t.cells[s].nbBits);
                // The ranges of one symbol's cells split up the whole table, so some cell leads to
                // the next state whenever the symbol is in the table. The search therefore fails
                // just for codes that the table lacks.
                if (states[k + 1] >= lo && states[k + 1] < hi) {
                    states[k] = s;
                    found = true;
                }
            }
        }
        if (!found) throw std::logic_error("code not representable with this table");
    }
    return states;
}

} // namespace

// ---- bit streams -------------------------------------------------------------------------------

void ForwardBitWriter::put(uint64_t value, unsigned nbBits)
{
    // Stores the lowest bit first, one element per bit.
    for (unsigned i = 0; i < nbBits; i++) bits_.push_back((value >> i) & 1);
}

// Bit 0 of the stream is the lowest bit of the first byte, and the unused top bits of the last
// byte stay zero.
Bytes ForwardBitWriter::bytes() const
{
    Bytes out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); i++)
        if (bits_[i]) out[i / 8] |= uint8_t(1u << (i % 8));
    return out;
}

// The decoder starts at the end, so the fields, kept in reading order, are written in reverse. A
// 2-bit 1 followed by a 3-bit 5 gives 5 in bits 0-2, 1 in bits 3-4 and the mark in bit 5: 0x2D.
// The mark is the highest set bit of the last byte and tells the decoder where the padding ends.
Bytes BackwardBitWriter::finish() const
{
    ForwardBitWriter w;
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) w.put(it->value, it->nbBits);
    w.put(1, 1); // end mark
    return w.bytes();
}

// ---- frames and blocks ------------------------------------------------------------------------------

Bytes frameHeader(const FrameHeaderOptions& o)
{
    Bytes out;
    putLE(out, 0xFD2FB528u, 4);
    unsigned fcsCode = 0;
    unsigned fcsBytes = 0;
    if (o.contentSize) {
        const uint64_t s = *o.contentSize;
        // The one-byte form shares code 0 with "no size field", and the single-segment flag tells
        // them apart. Without that flag, a size below 256 falls through to the four-byte form.
        if (s < 256 && o.singleSegment) fcsCode = 0, fcsBytes = 1;
        else if (s >= 256 && s < 65536 + 256) fcsCode = 1, fcsBytes = 2;
        else if (s <= 0xFFFFFFFFu) fcsCode = 2, fcsBytes = 4;
        else fcsCode = 3, fcsBytes = 8;
    }
    // Code 3 announces a four-byte id, used even for small ids. An id of 0 leaves the field out.
    const unsigned didCode = o.dictID ? 3 : 0;
    const uint8_t descriptor =
        uint8_t((fcsCode << 6) | (o.singleSegment ? 0x20 : 0) | (o.checksum ? 0x04 : 0) | didCode);
    out.push_back(descriptor);
    // A single-segment frame has no window descriptor, because its content size serves as the
    // window size.
    if (!o.singleSegment) out.push_back(o.windowDescriptor);
    if (o.dictID) putLE(out, o.dictID, 4);
    // The two-byte form stores the size minus 256, so 300 is written as 44 and the largest size it
    // can hold is 65791.
    if (o.contentSize) putLE(out, fcsCode == 1 ? *o.contentSize - 256 : *o.contentSize, fcsBytes);
    return out;
}

// Bit 0 is the last-block flag, bits 1-2 the type and the remaining 21 bits the size. A last raw
// block of 5 bytes gives 1 + 40 = 41, written as 29 00 00 in hex.
Bytes blockHeader(bool last, unsigned type, uint32_t size)
{
    Bytes out;
    putLE(out, (last ? 1u : 0u) | (type << 1) | (size << 3), 3);
    return out;
}

Bytes rawBlock(bool last, const Bytes& data)
{
    Bytes out = blockHeader(last, 0, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The size field holds the repeat count, although one byte follows the header.
Bytes rleBlock(bool last, uint8_t byte, uint32_t count)
{
    Bytes out = blockHeader(last, 1, count);
    out.push_back(byte);
    return out;
}

Bytes compressedBlock(bool last, const Bytes& body)
{
    Bytes out = blockHeader(last, 2, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The low four bits of the first argument select one of the 16 skippable magic numbers.
Bytes skippableFrame(uint32_t magicLowNibble, const Bytes& payload)
{
    Bytes out;
    putLE(out, 0x184D2A50u + (magicLowNibble & 15), 4);
    putLE(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The format stores the low 32 bits of XXH64 with seed 0, taken over the decompressed content of
// the whole frame and placed after its last block.
Bytes checksumOf(const Bytes& content)
{
    Bytes out;
    putLE(out, uint32_t(XXH64(content.data(), content.size(), 0)), 4);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- literals ------------------------------------------------------------------------------------------

namespace {

// Raw and RLE headers: 1, 2 or 3 bytes by size.
Bytes rawRleHeader(unsigned type, uint32_t size)
{
    Bytes out;
    // Bits 2-3 tell the decoder the header length; in the one-byte form bit 3 already belongs to
    // the size. A raw size of 100 gives 4 + 1600 = 0x0644, written as 44 06. The three-byte form
    // has room for 20 bits of size.
    if (size < 32) out.push_back(uint8_t(type | (size << 3)));
    else if (size < 4096) putLE(out, type | (1u << 2) | (size << 4), 2);
    else putLE(out, type | (3u << 2) | (size << 4), 3);
    return out;
}

} // namespace

Bytes rawLiterals(const Bytes& literals)
{
    Bytes out = rawRleHeader(0, uint32_t(literals.size()));
    out.insert(out.end(), literals.begin(), literals.end());
    return out;
}

Bytes rleLiterals(uint8_t byte, uint32_t count)
{
    Bytes out = rawRleHeader(1, count);
    out.push_back(byte);
    return out;
}

// weights is indexed by byte value, and 0 means that the byte has no code. Weight w stands for
// 2^(w-1) slots, so larger weights mean shorter codes.
HuffmanCode huffmanFromWeights(const std::vector<uint8_t>& weights)
{
    HuffmanCode h;
    h.weights = weights;
    uint32_t total = 0;
    for (uint8_t w : weights)
        if (w) total += 1u << (w - 1);
    h.maxBits = highbit(total);
    // A complete code fills its table exactly, so the slots must add up to a power of two. An
    // all-zero list gives a total of 0 and is rejected here too.
    if ((1u << h.maxBits) != total) throw std::logic_error("weights do not form a complete code");
    // Codes in order of weight, then symbol: each symbol of weight w takes
    // 2^(w-1) slots of a table indexed by maxBits bits.
    h.code.assign(weights.size(), 0);
    h.nbBits.assign(weights.size(), 0);
    uint32_t slot = 0;
    for (unsigned w = 1; w <= h.maxBits; w++) {
        for (size_t s = 0; s < weights.size(); s++) {
            if (weights[s] != w) continue;
            h.nbBits[s] = uint8_t(h.maxBits + 1 - w);
            // The code is the slot number without the low bits that the symbol leaves free. For
            // smallHuffmanCode, c and d take slots 0 and 1 as 000 and 001, b starts at slot 2 as
            // 01, and a starts at slot 4 as 1.
            h.code[s] = slot >> (h.maxBits - h.nbBits[s]);
            slot += 1u << (w - 1);
        }
    }
    return h;
}

// The slots are 4 + 2 + 1 + 1 = 8, so maxBits is 3 and a, b, c, d get 1, 2, 3 and 3 bits. The list
// has 101 entries because 'd' is byte 100.
HuffmanCode smallHuffmanCode()
{
    std::vector<uint8_t> w(101, 0);
    w['a'] = 3;
    w['b'] = 2;
    w['c'] = 1;
    w['d'] = 1;
    return huffmanFromWeights(w);
}

// Needs at least two entries up to the last nonzero weight. The decoder recovers that weight from
// the gap to the next power of two: with smallHuffmanCode the written weights add up to 7, so 1
// slot is missing and the weight is 1.
Bytes huffmanTreeDescription(const HuffmanCode& code)
{
    size_t last = code.weights.size();
    while (last > 0 && code.weights[last - 1] == 0) last--;
    const size_t n = last - 1; // weights written; the last one is implied
    Bytes out;
    // Header bytes from 128 up mean weights stored directly as 4-bit values, which limits n to
    // 128. smallHuffmanCode writes 100 weights, so the byte is 227 and 50 bytes follow.
    out.push_back(uint8_t(127 + n));
    for (size_t i = 0; i < n; i += 2) {
        const uint8_t hi = code.weights[i];
        const uint8_t lo = i + 1 < n ? code.weights[i + 1] : 0;
        out.push_back(uint8_t((hi << 4) | lo));
    }
    return out;
}

namespace {

// The bytes in data must have a code: one with weight 0 has a length of 0 and would add no bits to
// the stream.
Bytes huffmanStream(const uint8_t* data, size_t size, const HuffmanCode& code)
{
    BackwardBitWriter w;
    for (size_t i = 0; i < size; i++) w.field(code.code[data[i]], code.nbBits[data[i]]);
    return w.finish();
}

} // namespace

Bytes huffmanStreams(const Bytes& literals, const HuffmanCode& code, bool fourStreams)
{
    Bytes payload;
    if (!fourStreams) {
        payload = huffmanStream(literals.data(), literals.size(), code);
    } else {
        // The first three streams take the rounded-up quarter and the fourth takes the rest: 10
        // literals split into 3, 3, 3 and 1. The clamping below matters for short input, where 5
        // literals give 2, 2, 1 and 0.
        const size_t segment = (literals.size() + 3) / 4;
        Bytes streams[4];
        for (int i = 0; i < 4; i++) {
            const size_t begin = std::min(literals.size(), segment * size_t(i));
            const size_t end = i == 3 ? literals.size() : std::min(literals.size(), segment * size_t(i + 1));
            streams[i] = huffmanStream(literals.data() + begin, end - begin, code);
        }
        // The sizes of the first three streams are stored; the decoder gets the fourth from the
        // total.
        for (int i = 0; i < 3; i++) putLE(payload, streams[i].size(), 2);
        for (const Bytes& s : streams) payload.insert(payload.end(), s.begin(), s.end());
    }
    return payload;
}

// In a treeless section the decoder reuses the Huffman table it already has, so code must be the
// one described earlier in the frame or loaded with its dictionary.
Bytes huffmanLiterals(const Bytes& literals, const HuffmanCode& code, bool fourStreams, bool treeless)
{
    Bytes payload = treeless ? Bytes{} : huffmanTreeDescription(code);
    const Bytes streams = huffmanStreams(literals, code, fourStreams);
    payload.insert(payload.end(), streams.begin(), streams.end());
    const uint32_t regenerated = uint32_t(literals.size());
    // The compressed size counts the tree description and the stream sizes as well as the streams.
    const uint32_t compressed = uint32_t(payload.size());
    const unsigned type = treeless ? 3 : 2;
    Bytes out;
    // The three headers have 10, 14 and 18 bits for each size. Just the shortest can signal a
    // single stream, so larger single-stream sections throw.
    if (regenerated < 1024 && compressed < 1024) {
        putLE(out, type | ((fourStreams ? 1u : 0u) << 2) | (regenerated << 4) | (uint64_t(compressed) << 14), 3);
    } else if (regenerated < 16384 && compressed < 16384) {
        if (!fourStreams) throw std::logic_error("one stream needs the 3-byte header");
        putLE(out, type | (2u << 2) | (regenerated << 4) | (uint64_t(compressed) << 18), 4);
    } else {
        if (!fourStreams) throw std::logic_error("one stream needs the 3-byte header");
        // The compressed size ends at bit 40 here, hence the 64-bit arithmetic.
        putLE(out, type | (3u << 2) | (uint64_t(regenerated) << 4) | (uint64_t(compressed) << 22), 5);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// weights are relative frequencies matched to alphabet by position, so there must not be more of
// them than characters.
Bytes randomFrom(const std::string& alphabet, const std::vector<int>& weights, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    Bytes out;
    for (size_t i = 0; i < n; i++) out.push_back(uint8_t(alphabet[size_t(pick(rng))]));
    return out;
}

// ---- sequences ---------------------------------------------------------------------------------------------

Bytes fseDescription(const std::vector<int16_t>& distribution, unsigned accuracyLog)
{
    ForwardBitWriter w;
    // The log is stored minus 5, so accuracyLog must be at least 5.
    w.put(accuracyLog - 5, 4);
    // remaining is the number of cells still to hand out plus one, and it reaches 1 when the
    // distribution is complete.
    int remaining = (1 << accuracyLog) + 1;
    int threshold = 1 << accuracyLog;
    unsigned nbBits = accuracyLog + 1;
    size_t s = 0;
    while (remaining > 1 && s < distribution.size()) {
        const int proba = distribution[s];
        const int value = proba + 1;
        // Values run from 0 to remaining, which rarely fills a whole number of bits, so the lowest
        // max values save one bit. At log 5 with remaining 33, max is 30: 0 to 29 take 5 bits, 30
        // and 31 take 6, and 32 and 33 are written as 62 and 63. The decoder can tell from the low
        // 5 bits whether a sixth follows.
        const int max = (2 * threshold - 1) - remaining;
        if (value < max) w.put(uint32_t(value), nbBits - 1);
        else if (value < threshold) w.put(uint32_t(value), nbBits);
        else w.put(uint32_t(value + max), nbBits);
        // A -1 also uses up one cell.
        remaining -= proba < 0 ? -proba : proba;
        s++;
        if (proba == 0) {
            // Following zero probabilities as 2-bit repeat flags.
            size_t zeros = 0;
            while (s + zeros < distribution.size() && distribution[s + zeros] == 0) zeros++;
            s += zeros;
            // A flag of 3 means three more zeros and another flag to come, so five further zeros
            // are written as 3, 2 and exactly three as 3, 0. The closing flag is needed even when
            // no further zero follows.
            while (zeros >= 3) {
                w.put(3, 2);
                zeros -= 3;
            }
            w.put(zeros, 2);
        }
        // Narrows the field as fewer cells remain: at log 5, a first probability of 4 leaves 29,
        // so threshold drops to 16 and nbBits to 5.
        while (remaining < threshold) {
            nbBits--;
            threshold >>= 1;
        }
    }
    if (remaining != 1) throw std::logic_error("distribution does not sum to the table size");
    return w.bytes();
}

// tables is both input and output: modes other than repeat replace an entry, and repeat uses what
// an earlier call left there. It must therefore be passed along from block to block.
Bytes sequencesSection(const std::vector<Seq>& seqs, const TableChoice& llChoice, const TableChoice& ofChoice,
                       const TableChoice& mlChoice, SequenceTables& tables)
{
    Bytes out;
    const size_t n = seqs.size();
    if (n < 128) out.push_back(uint8_t(n));
    else if (n < 0x7F00) {
        // The high bit of the first byte marks the two-byte count: 300 is 0x012C and becomes 81
        // 2C.
        out.push_back(uint8_t((n >> 8) + 0x80));
        out.push_back(uint8_t(n));
    } else {
        out.push_back(0xFF);
        putLE(out, n - 0x7F00, 2);
    }
    // With no sequences the section ends after the count, without a mode byte, and tables stays
    // unchanged.
    if (n == 0) return out;

    std::vector<Coded> ll, of, ml;
    std::vector<uint8_t> llCodes, ofCodes, mlCodes;
    for (const Seq& q : seqs) {
        ll.push_back(codeOf(q.litLength, kLLBaseline, kLLBits, 36));
        ml.push_back(codeOf(q.matchLength, kMLBaseline, kMLBits, 53));
        of.push_back(offsetCode(q.offsetValue));
        llCodes.push_back(ll.back().code);
        mlCodes.push_back(ml.back().code);
        ofCodes.push_back(of.back().code);
    }

    // The two lowest bits are reserved and stay zero.
    out.push_back(uint8_t((unsigned(llChoice.mode) << 6) | (unsigned(ofChoice.mode) << 4) |
                          (unsigned(mlChoice.mode) << 2)));
    auto setUp = [&](const TableChoice& choice, const std::vector<int16_t>& defaults, unsigned defaultLog,
                     const std::vector<uint8_t>& codes, SequenceTables::Table& table) {
        switch (choice.mode) {
        case TableMode::predefined:
            table = decodingTable(defaults, defaultLog);
            break;
        case TableMode::rle:
            table = SequenceTables::Table{};
            table.rle = true;
            // One code stands for the whole block, so the sequences must share it; their extra
            // bits may still differ.
            table.rleSymbol = codes[0];
            out.push_back(codes[0]);
            break;
        case TableMode::fse: {
            table = decodingTable(choice.distribution, choice.accuracyLog);
            const Bytes d = fseDescription(choice.distribution, choice.accuracyLog);
            out.insert(out.end(), d.begin(), d.end());
            break;
        }
        case TableMode::repeat:
            break; // the previous block's table stays
        }
    };
    // The calls append their descriptions to out, so they must keep the order in which the decoder
    // reads them: literal lengths, offsets, match lengths.
    setUp(llChoice, kLLDefault, 6, llCodes, tables.ll);
    setUp(ofChoice, kOFDefault, 5, ofCodes, tables.of);
    setUp(mlChoice, kMLDefault, 6, mlCodes, tables.ml);

    const std::vector<uint32_t> llStates = statesFor(tables.ll, llCodes);
    const std::vector<uint32_t> ofStates = statesFor(tables.of, ofCodes);
    const std::vector<uint32_t> mlStates = statesFor(tables.ml, mlCodes);

    // Fields in the order the decoder reads them.
    BackwardBitWriter w;
    // The starting states are written in full, with log bits each. An RLE table takes no bits.
    w.field(llStates[0], tables.ll.rle ? 0 : tables.ll.log);
    w.field(ofStates[0], tables.of.rle ? 0 : tables.of.log);
    w.field(mlStates[0], tables.ml.rle ? 0 : tables.ml.log);
    for (size_t k = 0; k < n; k++) {
        // Extra bits go offset first, then match length, then literal length.
        w.field(of[k].extra, of[k].extraBits);
        w.field(ml[k].extra, ml[k].extraBits);
        w.field(ll[k].extra, ll[k].extraBits);
        // No state follows the last sequence, so its update is left out.
        if (k + 1 < n) {
            auto transition = [&](const SequenceTables::Table& t, const std::vector<uint32_t>& states) {
                if (t.rle) return;
                const auto& cell = t.cells[states[k]];
                // statesFor chose the current cell so that the next state lies within its range,
                // so the difference fits in nbBits.
                w.field(states[k + 1] - cell.baseline, cell.nbBits);
            };
            // States are updated in the order literal length, match length, offset, which differs
            // from the order of the starting states.
            transition(tables.ll, llStates);
            transition(tables.ml, mlStates);
            transition(tables.of, ofStates);
        }
    }
    const Bytes stream = w.finish();
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Appends the decoded block to history and updates rep in place, so both can be passed on to the
// next block. literals must hold at least the sum of the literal lengths.
void executeSequences(Bytes& history, const Bytes& literals, const std::vector<Seq>& seqs, uint32_t rep[3])
{
    size_t lit = 0;
    for (const Seq& q : seqs) {
        history.insert(history.end(), literals.begin() + ptrdiff_t(lit),
                       literals.begin() + ptrdiff_t(lit + q.litLength));
        lit += q.litLength;
        uint32_t offset;
        // Values above 3 carry a new offset plus 3, so 10 means offset 7. It goes to the front of
        // the repeat offsets and the oldest one drops out.
        if (q.offsetValue > 3) {
            offset = q.offsetValue - 3;
            rep[2] = rep[1];
            rep[1] = rep[0];
            rep[0] = offset;
        } else {
            // Repeat offsets; with no literals the indices shift by one and
            // index 3 means the first offset minus one.
            const unsigned index = q.offsetValue - 1 + (q.litLength == 0 ? 1 : 0);
            if (index == 0) {
                offset = rep[0];
            } else {
                offset = index == 3 ? rep[0] - 1 : rep[index];
                // Index 1 swaps the first two and leaves the third alone. With repeat offsets 1,
                // 4, 8, value 1 and no literals, the index is 1, the offset is 4 and the list
                // becomes 4, 1, 8.
                if (index != 1) rep[2] = rep[1];
                rep[1] = rep[0];
                rep[0] = offset;
            }
        }
        // Also catches the "first offset minus one" case when the first offset is 1.
        if (offset == 0 || offset > history.size()) throw std::logic_error("offset beyond the history");
        // Copies one byte at a time because a match may overlap its own output: offset 1 with
        // length 5 repeats the last byte five times.
        for (uint32_t i = 0; i < q.matchLength; i++) history.push_back(history[history.size() - offset]);
    }
    // Literals left over after the last sequence end the block.
    history.insert(history.end(), literals.begin() + ptrdiff_t(lit), literals.end());
}

} // namespace zstd_test
