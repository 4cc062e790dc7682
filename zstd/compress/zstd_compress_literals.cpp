// The literals section of a compressed block.
#include "zstd_compress_literals.h"

namespace zstd_compress {

using namespace zstd_huf;

namespace {

// The one- to three-byte header of raw and RLE literals: the type, the size
// format and the regenerated size.
void writeUncompressedLiteralsHeader(BYTE* ostart, symbolEncodingType_e type, U32 flSize, size_t srcSize)
{
    // The type always takes the low two bits. The one-byte form has a single zero format bit and
    // five size bits, while the longer forms have two format bits and 12 or 20 size bits. Twenty
    // RLE literals give 1 + (20 << 3) = 161.
    switch (flSize) {
    case 1:
        ostart[0] = BYTE(U32(type) + (srcSize << 3));
        break;
    case 2:
        writeLE16(ostart, U16(U32(type) + (1 << 2) + (srcSize << 4)));
        break;
    default:
        writeLE24(ostart, U32(type) + (3 << 2) + U32(srcSize << 4));
        break;
    }
}

} // namespace

size_t ZSTD_noCompressLiterals(void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    // Sizes up to 31 need one header byte, 32 to 4095 two, and larger ones three. The limits match
    // the 5 and 12 size bits the header writer leaves.
    const U32 flSize = 1 + (srcSize > 31) + (srcSize > 4095);
    // Header and payload are checked together before the first write, so a failure leaves dst
    // untouched.
    RETURN_ERROR_IF(srcSize + flSize > dstCapacity, dstSizeTooSmall);
    writeUncompressedLiteralsHeader(ostart, set_basic, flSize, srcSize);
    if (srcSize) std::memcpy(ostart + flSize, src, srcSize);
    return srcSize + flSize;
}

size_t ZSTD_compressRleLiteralsBlock(void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    const U32 flSize = 1 + (srcSize > 31) + (srcSize > 4095);
    RETURN_ERROR_IF(dstCapacity < flSize + 1, dstSizeTooSmall);
    writeUncompressedLiteralsHeader(ostart, set_rle, flSize, srcSize);
    // Reads the first byte without a test, so srcSize must be at least 1 and all the bytes must be
    // equal.
    ostart[flSize] = *static_cast<const BYTE*>(src);
    return flSize + 1;
}

namespace {

// Below this many literals Huffman coding is not tried.
size_t minLiteralsToCompress(ZSTD_strategy strategy, HUF_repeat huf_repeat)
{
    // Stronger strategies try smaller inputs. Strategies 1 to 6 give shift 3 and a limit of 64
    // bytes, then 7, 8 and 9 give 32, 16 and 8. A valid earlier table lowers the limit to 6, as no
    // new table has to be paid for.
    const int shift = 9 - int(strategy) < 3 ? 9 - int(strategy) : 3;
    return huf_repeat == HUF_repeat_valid ? 6 : size_t(8) << shift;
}

bool allBytesIdentical(const void* src, size_t srcSize)
{
    const BYTE* const p = static_cast<const BYTE*>(src);
    for (size_t i = 1; i < srcSize; i++)
        if (p[i] != p[0]) return false;
    return true;
}

} // namespace

size_t ZSTD_compressLiterals(void* dst, size_t dstCapacity, const void* src, size_t srcSize, void* entropyWorkspace,
                             size_t entropyWorkspaceSize, const ZSTD_hufCTables_t* prevHuf, ZSTD_hufCTables_t* nextHuf,
                             ZSTD_strategy strategy, int disableLiteralCompression, int suspectUncompressible,
                             int bmi2)
{
    // The header length depends on srcSize alone, so the space can be reserved before the
    // compressed size is known.
    const size_t lhSize = 3 + (srcSize >= 1024) + (srcSize >= 16 * 1024);
    BYTE* const ostart = static_cast<BYTE*>(dst);
    U32 singleStream = srcSize < 256;
    symbolEncodingType_e hType = set_compressed;
    size_t cLitSize;

    // Copying first means that each early return below leaves the next block with the previous
    // table.
    std::memcpy(nextHuf, prevHuf, sizeof(*prevHuf));

    if (disableLiteralCompression) return ZSTD_noCompressLiterals(dst, dstCapacity, src, srcSize);
    if (srcSize < minLiteralsToCompress(strategy, prevHuf->repeatMode))
        return ZSTD_noCompressLiterals(dst, dstCapacity, src, srcSize);
    RETURN_ERROR_IF(dstCapacity < lhSize + 1, dstSizeTooSmall);
    {
        HUF_repeat repeat = prevHuf->repeatMode;
        const int flags = (bmi2 ? HUF_flags_bmi2 : 0) |
                          (strategy < ZSTD_lazy && srcSize <= 1024 ? HUF_flags_preferRepeat : 0) |
                          (strategy >= ZSTD_btultra ? HUF_flags_optimalDepth : 0) |
                          (suspectUncompressible ? HUF_flags_suspectUncompressible : 0);
        // Only the three-byte header can record a single stream, hence the test on lhSize.
        if (repeat == HUF_repeat_valid && lhSize == 3) singleStream = 1;
        cLitSize = singleStream
                       ? HUF_compress1X_repeat(ostart + lhSize, dstCapacity - lhSize, src, srcSize, HUF_SYMBOLVALUE_MAX,
                                               HUF_TABLELOG_DEFAULT, entropyWorkspace, entropyWorkspaceSize,
                                               nextHuf->CTable, &repeat, flags)
                       : HUF_compress4X_repeat(ostart + lhSize, dstCapacity - lhSize, src, srcSize, HUF_SYMBOLVALUE_MAX,
                                               HUF_TABLELOG_DEFAULT, entropyWorkspace, entropyWorkspaceSize,
                                               nextHuf->CTable, &repeat, flags);
        if (repeat != HUF_repeat_none) hType = set_repeat; // reused the previous table
    }

    {
        const size_t minGain = ZSTD_minGain(srcSize, strategy);
        // Errors and poor gains both fall back to raw literals, which overwrite the attempt from
        // ostart. The table is restored because the Huffman call may have replaced it.
        if (ERR_isError(cLitSize) || cLitSize == 0 || cLitSize >= srcSize - minGain) {
            std::memcpy(nextHuf, prevHuf, sizeof(*prevHuf));
            return ZSTD_noCompressLiterals(dst, dstCapacity, src, srcSize);
        }
    }
    // Eight or more literals need at least eight bits plus the end mark, so one byte cannot be
    // their real stream. Shorter inputs are compared byte by byte.
    if (cLitSize == 1) {
        // A single-symbol block, unless it is a genuine 1-byte stream.
        if (srcSize >= 8 || allBytesIdentical(src, srcSize)) {
            std::memcpy(nextHuf, prevHuf, sizeof(*prevHuf));
            return ZSTD_compressRleLiteralsBlock(dst, dstCapacity, src, srcSize);
        }
    }

    // A new table may lack symbols that the next block uses, so it is marked as needing a check
    // before reuse.
    if (hType == set_compressed) nextHuf->repeatMode = HUF_repeat_check;

    switch (lhSize) {
    case 3: {
        // Two type bits, two format bits and two 10-bit sizes fill 24 bits.
        const U32 lhc = U32(hType) + (U32(!singleStream) << 2) + (U32(srcSize) << 4) + (U32(cLitSize) << 14);
        writeLE24(ostart, lhc);
        break;
    }
    case 4: {
        // Here both sizes have 14 bits, filling 32.
        const U32 lhc = U32(hType) + (2 << 2) + (U32(srcSize) << 4) + (U32(cLitSize) << 18);
        writeLE32(ostart, lhc);
        break;
    }
    default: {
        // Both sizes have 18 bits. The shift by 22 keeps only the low 10 bits of cLitSize, and the
        // fifth byte takes the other eight: 20000 splits into 544 and 19.
        const U32 lhc = U32(hType) + (3 << 2) + (U32(srcSize) << 4) + (U32(cLitSize) << 22);
        writeLE32(ostart, lhc);
        ostart[4] = BYTE(cLitSize >> 10);
        break;
    }
    }
    return lhSize + cLitSize;
}

} // namespace zstd_compress
