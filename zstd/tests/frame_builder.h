// A small, independent writer of Zstandard frames for the decoder tests,
// written from the format's description (RFC 8878) and sharing no code with
// the codec: frame and block headers, raw/RLE/Huffman literals sections,
// sequences sections with predefined, RLE, FSE-described and repeated
// tables, plus a reference executor of sequences that gives the bytes a
// correct decoder must produce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zstd_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- bit streams ----------------------------------------------------------------------

// Fields written least-significant bit first, packed into bytes.
class ForwardBitWriter {
public:
    void put(uint64_t value, unsigned nbBits);
    Bytes bytes() const;
    size_t bitCount() const { return bits_.size(); }

private:
    std::vector<bool> bits_;
};

// A stream read backwards: fields are given in the order the decoder reads
// them; finish() lays them out so that the last written bit (under the end
// mark) is the first read.
class BackwardBitWriter {
public:
    void field(uint64_t value, unsigned nbBits) { fields_.push_back({value, nbBits}); }
    Bytes finish() const;

private:
    struct Field {
        uint64_t value;
        unsigned nbBits;
    };
    std::vector<Field> fields_;
};

// ---- frames and blocks ------------------------------------------------------------------

struct FrameHeaderOptions {
    std::optional<uint64_t> contentSize; // written when set
    bool singleSegment = true;           // needs a content size
    uint8_t windowDescriptor = 0;        // when not single segment: exponent and mantissa byte
    bool checksum = false;
    uint32_t dictID = 0;                 // written (4 bytes) when non-zero
};

Bytes frameHeader(const FrameHeaderOptions& options);
Bytes blockHeader(bool last, unsigned type, uint32_t size);
Bytes rawBlock(bool last, const Bytes& data);
Bytes rleBlock(bool last, uint8_t byte, uint32_t count);
Bytes compressedBlock(bool last, const Bytes& body);
Bytes skippableFrame(uint32_t magicLowNibble, const Bytes& payload);
// The low 32 bits of XXH64 (seed 0) of the content, little-endian.
Bytes checksumOf(const Bytes& content);
Bytes concat(std::initializer_list<Bytes> parts);

// ---- literals -------------------------------------------------------------------------------

Bytes rawLiterals(const Bytes& literals);
Bytes rleLiterals(uint8_t byte, uint32_t count);

// A Huffman code given by one weight per symbol (0 = absent). The weight of
// the last symbol with a non-zero weight is implied by the others and not
// written; the description uses the direct 4-bit representation.
struct HuffmanCode {
    std::vector<uint8_t> weights; // indexed by symbol
    unsigned maxBits = 0;
    std::vector<uint32_t> code;   // by symbol
    std::vector<uint8_t> nbBits;  // by symbol
};
HuffmanCode huffmanFromWeights(const std::vector<uint8_t>& weights);
// Four symbols: a:1 bit, b:2 bits, c and d: 3 bits (symbols up to 100 listed).
HuffmanCode smallHuffmanCode();
Bytes huffmanTreeDescription(const HuffmanCode& code);
// The coded literals alone: one stream, or the jump table and four streams.
Bytes huffmanStreams(const Bytes& literals, const HuffmanCode& code, bool fourStreams);
// A compressed (with description) or treeless (repeat) literals section.
Bytes huffmanLiterals(const Bytes& literals, const HuffmanCode& code, bool fourStreams, bool treeless);

// n bytes drawn from `alphabet` with the given relative weights.
Bytes randomFrom(const std::string& alphabet, const std::vector<int>& weights, size_t n, uint32_t seed = 1);

// ---- sequences -------------------------------------------------------------------------------

struct Seq {
    uint32_t litLength;
    uint32_t matchLength;
    uint32_t offsetValue; // 1 to 3: repeat offsets; d + 3: a new offset d
};

enum class TableMode { predefined = 0, rle = 1, fse = 2, repeat = 3 };

struct TableChoice {
    TableMode mode = TableMode::predefined;
    std::vector<int16_t> distribution; // fse: normalized counts, -1 for "less than 1"
    unsigned accuracyLog = 0;          // fse
};

// The decoding tables a block leaves behind, for blocks that repeat them.
struct SequenceTables {
    struct Cell {
        uint8_t symbol;
        uint8_t nbBits;
        uint16_t baseline;
    };
    struct Table {
        unsigned log = 0;
        std::vector<Cell> cells; // empty for an RLE table
        uint8_t rleSymbol = 0;
        bool rle = false;
    };
    Table ll, of, ml;
};

// The sequences section: count, modes byte, table descriptions and the
// bit stream. `tables` holds the previous block's tables for repeat modes
// and receives this block's.
Bytes sequencesSection(const std::vector<Seq>& seqs, const TableChoice& ll, const TableChoice& of,
                       const TableChoice& ml, SequenceTables& tables);
// The FSE table description of a distribution.
Bytes fseDescription(const std::vector<int16_t>& distribution, unsigned accuracyLog);

// The bytes a decoder must produce: literals and matches executed against
// `history` (the output so far, which matches may reach into). Repeat
// offsets are updated in place.
void executeSequences(Bytes& history, const Bytes& literals, const std::vector<Seq>& seqs, uint32_t rep[3]);

} // namespace zstd_test
