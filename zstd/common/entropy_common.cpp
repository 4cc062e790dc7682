// Readers shared by the decoders and by dictionary loading: the FSE table
// description and the Huffman tree description (weights).
#include "fse.h"
#include "huf.h"

namespace zstd_fse {

namespace {

// Reads bits least-significant first from a byte buffer; bits past the end
// read as zeros, and the caller checks at the end that none were used.
class ForwardBitReader {
public:
    ForwardBitReader(const BYTE* src, size_t size) : src_(src), size_(size) {}

    // Up to 7 bits of the loaded word lie before the position, so 57 remain usable, well above the
    // 16 that the widest count field needs.
    U32 peek(unsigned nbBits) const
    {
        const size_t byte = pos_ >> 3;
        U64 v = 0;
        if (byte + 8 <= size_) {
            v = readLE64(src_ + byte);
        } else {
            // Near the end an 8-byte load would run past the buffer, so the remaining bytes are
            // gathered singly. A position past the end yields 0.
            for (size_t i = byte; i < size_ && i < byte + 8; i++) v |= U64(src_[i]) << (8 * (i - byte));
        }
        return U32((v >> (pos_ & 7)) & ((U64(1) << nbBits) - 1));
    }
    // Does not check the end: the position may pass it, and readNCountBody rejects that once the
    // loop is over.
    void skip(unsigned nbBits) { pos_ += nbBits; }
    size_t bitsConsumed() const { return pos_; }

private:
    const BYTE* src_;
    size_t size_;
    size_t pos_ = 0;
};

// Returns the bytes used, or an error. On entry *maxSVPtr is the highest symbol normalizedCounter
// has room for; on success it becomes the last symbol described. *tableLogPtr may already be
// written when an error is returned.
size_t readNCountBody(S16* normalizedCounter, unsigned* maxSVPtr, unsigned* tableLogPtr, const BYTE* src,
                      size_t srcSize)
{
    const unsigned maxSV1 = *maxSVPtr + 1;
    std::memset(normalizedCounter, 0, maxSV1 * sizeof(normalizedCounter[0]));

    ForwardBitReader br(src, srcSize);
    int nbBits = int(br.peek(4)) + int(FSE_MIN_TABLELOG);
    if (nbBits > int(FSE_TABLELOG_ABSOLUTE_MAX)) return ZSTD_ERROR(tableLogTooLarge);
    br.skip(4);
    *tableLogPtr = unsigned(nbBits);
    // Holds one more than the table cells still to be given out, so 1 means the table is exactly
    // full. A log of 5 starts with remaining 33, threshold 32 and 6-bit fields.
    int remaining = (1 << nbBits) + 1;
    int threshold = 1 << nbBits;
    nbBits++;

    unsigned charnum = 0;
    bool previous0 = false;
    for (;;) {
        if (previous0) {
            // Runs of zero probabilities: 2-bit flags, 3 meaning "three more
            // zeros and another flag".
            for (;;) {
                const U32 flag = br.peek(2);
                br.skip(2);
                // The skipped counters are already zero from the memset, so only the index moves.
                // Flags 3, 3, 1 skip seven symbols.
                charnum += flag;
                if (flag != 3) break;
                if (charnum >= maxSV1) break;
            }
            if (charnum >= maxSV1) break;
        }
        // A field can hold 0 to remaining, and max of those values are stored one bit shorter.
        // With remaining 33 and threshold 32, max is 30: 0 to 29 take 5 bits, the other four take
        // 6, where raw 62 and 63 become 32 and 33.
        const int max = (2 * threshold - 1) - remaining;
        int count;
        const int low = int(br.peek(unsigned(nbBits - 1)));
        if (low < max) {
            count = low;
            br.skip(unsigned(nbBits - 1));
        } else {
            count = int(br.peek(unsigned(nbBits)));
            if (count >= threshold) count -= max;
            br.skip(unsigned(nbBits));
        }
        count--; // -1 marks a less-than-one probability
        remaining -= count < 0 ? -count : count;
        normalizedCounter[charnum++] = S16(count);
        previous0 = count == 0;
        // Fields narrow as the remainder shrinks: after a count of 20, remaining is 13, threshold
        // drops from 32 to 8 and nbBits from 6 to 4.
        while (remaining < threshold) {
            nbBits--;
            threshold >>= 1;
        }
        if (remaining <= 1) break;
        if (charnum >= maxSV1) break;
    }
    if (remaining != 1) return ZSTD_ERROR(corruptionDetected);
    if (charnum > maxSV1) return ZSTD_ERROR(maxSymbolValueTooSmall);
    if (br.bitsConsumed() > srcSize * 8) return ZSTD_ERROR(corruptionDetected);
    *maxSVPtr = charnum - 1;
    return (br.bitsConsumed() + 7) >> 3;
}

} // namespace

size_t FSE_readNCount(S16* normalizedCounter, unsigned* maxSVPtr, unsigned* tableLogPtr, const void* src,
                      size_t srcSize)
{
    if (srcSize < 8) {
        // Short descriptions are read through a zero-padded copy.
        BYTE buffer[8] = {};
        if (srcSize) std::memcpy(buffer, src, srcSize);
        const size_t r = readNCountBody(normalizedCounter, maxSVPtr, tableLogPtr, buffer, sizeof(buffer));
        if (ERR_isError(r)) return r;
        // The body checked against the 8 padded bytes, so the real size must be checked here:
        // using 5 bytes of a 3-byte source is corruption.
        if (r > srcSize) return ZSTD_ERROR(corruptionDetected);
        return r;
    }
    return readNCountBody(normalizedCounter, maxSVPtr, tableLogPtr, static_cast<const BYTE*>(src), srcSize);
}

} // namespace zstd_fse

namespace zstd_huf {

// Returns the bytes read including the header byte. huffWeight receives one weight more than is
// stored, so both branches keep a slot free for it.
size_t HUF_readStats_wksp(BYTE* huffWeight, size_t hwSize, U32* rankStats, U32* nbSymbolsPtr, U32* tableLogPtr,
                          const void* src, size_t srcSize, void* workSpace, size_t wkspSize, int flags)
{
    const BYTE* ip = static_cast<const BYTE*>(src);
    if (!srcSize) return ZSTD_ERROR(srcSizeWrong);
    size_t iSize = ip[0];
    size_t oSize;

    if (iSize >= 128) {
        // Raw 4-bit weights, two per byte, high nibble first.
        oSize = iSize - 127;
        iSize = (oSize + 1) / 2;
        if (iSize + 1 > srcSize) return ZSTD_ERROR(srcSizeWrong);
        // Strict, for the implied weight. With an odd count the loop also writes a spare low
        // nibble into that slot, which the implied weight later replaces.
        if (oSize >= hwSize) return ZSTD_ERROR(corruptionDetected);
        ip += 1;
        for (size_t n = 0; n < oSize; n += 2) {
            huffWeight[n] = ip[n / 2] >> 4;
            huffWeight[n + 1] = ip[n / 2] & 15;
        }
    } else {
        // FSE-compressed weights.
        if (iSize + 1 > srcSize) return ZSTD_ERROR(srcSizeWrong);
        oSize = zstd_fse::FSE_decompress_wksp_bmi2(huffWeight, hwSize - 1, ip + 1, iSize, 6, workSpace, wkspSize,
                                                   flags & HUF_flags_bmi2);
        if (ERR_isError(oSize)) return oSize;
    }

    std::memset(rankStats, 0, (HUF_TABLELOG_MAX + 1) * sizeof(U32));
    U32 weightTotal = 0;
    for (size_t n = 0; n < oSize; n++) {
        if (huffWeight[n] > HUF_TABLELOG_MAX) return ZSTD_ERROR(corruptionDetected);
        rankStats[huffWeight[n]]++;
        // Weight w adds 2^(w-1) and weight 0 adds nothing, hence the shift up and back down.
        weightTotal += (1u << huffWeight[n]) >> 1;
    }
    if (weightTotal == 0) return ZSTD_ERROR(corruptionDetected);

    // The last weight is implied: it completes the total to a power of two.
    const U32 tableLog = highbit32(weightTotal) + 1;
    if (tableLog > HUF_TABLELOG_MAX) return ZSTD_ERROR(corruptionDetected);
    const U32 total = 1u << tableLog;
    const U32 rest = total - weightTotal;
    const U32 verif = 1u << highbit32(rest);
    const U32 lastWeight = highbit32(rest) + 1;
    // A single weight can only contribute a power of two, so any other gap cannot be filled.
    if (verif != rest) return ZSTD_ERROR(corruptionDetected);
    huffWeight[oSize] = BYTE(lastWeight);
    rankStats[lastWeight]++;

    // In a complete prefix code the longest codes, those of weight 1, come in pairs.
    if (rankStats[1] < 2 || (rankStats[1] & 1)) return ZSTD_ERROR(corruptionDetected);
    *nbSymbolsPtr = U32(oSize + 1);
    *tableLogPtr = tableLog;
    return iSize + 1;
}

size_t HUF_readStats(BYTE* huffWeight, size_t hwSize, U32* rankStats, U32* nbSymbolsPtr, U32* tableLogPtr,
                     const void* src, size_t srcSize)
{
    alignas(4) BYTE wksp[HUF_READ_STATS_WKSP_SIZE];
    return HUF_readStats_wksp(huffWeight, hwSize, rankStats, nbSymbolsPtr, tableLogPtr, src, srcSize, wksp,
                              sizeof(wksp), 0);
}

} // namespace zstd_huf
