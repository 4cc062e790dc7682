// Huffman decoding of literals: single-symbol and double-symbol decoding
// tables built from a tree description, one-stream and four-stream decoders,
// the four-stream fast path, and the per-block choice of the table kind.
#include "../common/bitstream.h"
#include "../common/huf.h"

#include <algorithm>
#include <type_traits>

namespace zstd_huf {

using namespace zstd_bits;

namespace {

// Table log for which the four-stream fast path is built.
inline constexpr U32 HUF_DECODER_FAST_TABLELOG = 11;

// The table is indexed by the next table-log bits of the stream, so a shorter code owns a run of
// equal entries. nbBits is the length of the code itself, and only that many bits are consumed
// after the lookup.
struct HUF_DEltX1 {
    BYTE nbBits;
    BYTE byte;
};

// One entry can decode two symbols at once: nbBits is then the sum of both code lengths and length
// is 2. Decoders copy both bytes of sequence whatever length says and advance by length, so the
// first symbol has to be the byte that lies first in memory.
struct HUF_DEltX2 {
    U16 sequence; // first byte in the low byte, second (if any) in the high byte
    BYTE nbBits;
    BYTE length;
};
// Two bytes of sequence and two single bytes leave no padding, so an entry takes exactly 4 bytes,
// twice the size of a single-symbol entry. The +1 on the table log in HUF_readDTableX1_wksp rests
// on this ratio.
static_assert(sizeof(HUF_DEltX2) == sizeof(U32));

// The descriptor occupies the first cell of the table and the entries start at DTable + 1. Copying
// by memcpy avoids accessing the cell through an unrelated type.
void setDTableDesc(HUF_DTable* table, const DTableDesc& desc) { std::memcpy(table, &desc, sizeof(desc)); }

// ---- single-symbol table -------------------------------------------------------

struct ReadDTableX1Workspace {
    // Number of symbols of each weight, filled by HUF_readStats_wksp and shifted when the table is
    // scaled up.
    U32 rankVal[HUF_TABLELOG_ABSOLUTEMAX + 1];
    // Next free slot in symbols for each weight; it moves forward while the symbols are sorted, so
    // it no longer holds the starts afterwards.
    U32 rankStart[HUF_TABLELOG_ABSOLUTEMAX + 1];
    U32 statsWksp[HUF_READ_STATS_WKSP_SIZE / sizeof(U32)];
    BYTE symbols[HUF_SYMBOLVALUE_MAX + 1];
    BYTE huffWeight[HUF_SYMBOLVALUE_MAX + 1];
};
// Callers size the workspace by the constant, so adding or resizing a field has to go together
// with changing it.
static_assert(sizeof(ReadDTableX1Workspace) == HUF_READ_DTABLEX1_WKSP_SIZE);

// Peeks dtLog bits but consumes only the code's own length. With a table log of 11 and a 4-bit
// code, the other 7 peeked bits stay for the next symbol, and 128 entries lead to the same result.
// There is no bounds check, so the caller must have refilled in time.
inline BYTE decodeSymbolX1(BIT_DStream_t* bitD, const HUF_DEltX1* dt, U32 dtLog)
{
    const size_t val = BIT_lookBitsFast(bitD, dtLog);
    BIT_skipBits(bitD, dt[val].nbBits);
    return dt[val].byte;
}

// Decodes symbols until pEnd: four per refill while the stream has data
// ahead, then from the container alone.
BYTE* decodeStreamX1(BYTE* p, BIT_DStream_t* bitD, BYTE* const pEnd, const HUF_DEltX1* dt, U32 dtLog)
{
    // The reload stands first in the condition so that it also runs when fewer than four bytes are
    // left, giving the tail loop a fresh container. With a 64-bit container a refill leaves at
    // least 57 unread bits, enough for four codes of up to 12 bits.
    while (BIT_reloadDStream(bitD) == BIT_DStream_unfinished && pEnd - p > 3) {
        p[0] = decodeSymbolX1(bitD, dt, dtLog);
        p[1] = decodeSymbolX1(bitD, dt, dtLog);
        p[2] = decodeSymbolX1(bitD, dt, dtLog);
        p[3] = decodeSymbolX1(bitD, dt, dtLog);
        p += 4;
    }
    while (p < pEnd) *p++ = decodeSymbolX1(bitD, dt, dtLog);
    // Equals pEnd whenever p started at or below it, even if the input ran out earlier; callers
    // detect bad input by other checks.
    return p;
}

// ---- double-symbol table -------------------------------------------------------

struct ReadDTableX2Workspace {
    // Row c, column w: where the codes of weight w begin inside the sub-table that remains after c
    // bits were used by a first symbol. Row 0 describes the full table.
    U32 rankVal[HUF_TABLELOG_MAX][HUF_TABLELOG_MAX + 1];
    U32 rankStats[HUF_TABLELOG_MAX + 1];
    // Start of each weight's range in sortedSymbol, with one more element behind the highest
    // weight so that a range can be read as start[w] to start[w + 1].
    U32 rankStart0[HUF_TABLELOG_MAX + 3];
    BYTE sortedSymbol[HUF_SYMBOLVALUE_MAX + 1];
    BYTE weightList[HUF_SYMBOLVALUE_MAX + 1];
    U32 calleeWksp[HUF_READ_STATS_WKSP_SIZE / sizeof(U32)];
};
static_assert(sizeof(ReadDTableX2Workspace) == HUF_READ_DTABLEX2_WKSP_SIZE);

// Writes the same entry for every value of the bits that lie behind the code or codes it stands
// for.
void fillX2(HUF_DEltX2* dt, size_t count, U16 sequence, BYTE nbBits, BYTE length)
{
    const HUF_DEltX2 e{sequence, nbBits, length};
    for (size_t i = 0; i < count; i++) dt[i] = e;
}

// Two bytes are written even for a one-symbol entry, so op needs room for two. The extra byte is
// overwritten by the next symbol, because the caller advances only by the returned length.
inline U32 decodeSymbolX2(void* op, BIT_DStream_t* bitD, const HUF_DEltX2* dt, U32 dtLog)
{
    const size_t val = BIT_lookBitsFast(bitD, dtLog);
    std::memcpy(op, &dt[val].sequence, 2);
    BIT_skipBits(bitD, dt[val].nbBits);
    return dt[val].length;
}

// The last output byte: only the entry's first symbol is written. A
// two-symbol entry ends the stream (its second symbol lies past the output).
inline U32 decodeLastSymbolX2(void* op, BIT_DStream_t* bitD, const HUF_DEltX2* dt, U32 dtLog)
{
    const size_t val = BIT_lookBitsFast(bitD, dtLog);
    std::memcpy(op, &dt[val].sequence, 1);
    if (dt[val].length == 1) {
        BIT_skipBits(bitD, dt[val].nbBits);
    } else if (bitD->bitsConsumed < sizeof(bitD->bitContainer) * 8) {
        BIT_skipBits(bitD, dt[val].nbBits);
        // The skipped length includes the second code, which may reach past the real data.
        // Example: 61 of 64 bits are consumed and the pair takes 7, giving 68; clamping to 64 lets
        // BIT_endOfDStream see an exactly finished stream.
        if (bitD->bitsConsumed > sizeof(bitD->bitContainer) * 8) bitD->bitsConsumed = sizeof(bitD->bitContainer) * 8;
    }
    return 1;
}

// Works in stages as the output room shrinks: several lookups per refill, then one per refill,
// then lookups from the container alone, and last a single byte. Each stage leaves room for the
// two bytes that decodeSymbolX2 writes.
BYTE* decodeStreamX2(BYTE* p, BIT_DStream_t* bitD, BYTE* const pEnd, const HUF_DEltX2* dt, U32 dtLog)
{
    if (pEnd - p >= 8) {
        if (dtLog <= 11) {
            // Five lookups of at most 11 bits fit one refill.
            while (BIT_reloadDStream(bitD) == BIT_DStream_unfinished && pEnd - p > 9) {
                // More than 9 bytes left means at least 10, the most that five two-symbol entries
                // can produce. The 55 bits they may use stay below the 57 available after a refill
                // of a 64-bit container.
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
            }
        } else {
            // With a table log of 12, five lookups could need 60 bits, more than a refill
            // guarantees, so only four are made. They write at most 8 bytes, hence the limit of 7.
            while (BIT_reloadDStream(bitD) == BIT_DStream_unfinished && pEnd - p > 7) {
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
                p += decodeSymbolX2(p, bitD, dt, dtLog);
            }
        }
    }
    // Once the reload no longer reports unfinished, reloading on each round gains nothing, so the
    // second loop drops it. Both loops stop with zero or one byte to go, since an entry yields at
    // most two.
    if (pEnd - p >= 2) {
        while (BIT_reloadDStream(bitD) == BIT_DStream_unfinished && pEnd - p >= 2)
            p += decodeSymbolX2(p, bitD, dt, dtLog);
        while (pEnd - p >= 2) p += decodeSymbolX2(p, bitD, dt, dtLog);
    }
    // With one byte left a normal lookup would write past pEnd, so the variant that stores only
    // the first symbol is used.
    if (p < pEnd) p += decodeLastSymbolX2(p, bitD, dt, dtLog);
    return p;
}

// ---- the two kinds, as policies for the shared stream drivers ------------------

struct KindX1 {
    using Elt = HUF_DEltX1;
    static constexpr ptrdiff_t bulkMargin = 3; // stream 4 below end - 3: four 1-byte lookups fit
    static BYTE* decodeStream(BYTE* p, BIT_DStream_t* bitD, BYTE* pEnd, const Elt* dt, U32 dtLog)
    {
        return decodeStreamX1(p, bitD, pEnd, dt, dtLog);
    }
    // Makes four lookups with neither a refill nor an output check; the caller ensures both. op is
    // a reference, so the caller's stream position moves, here by exactly 4.
    static void bulk4(BYTE*& op, BIT_DStream_t* bitD, const Elt* dt, U32 dtLog)
    {
        op[0] = decodeSymbolX1(bitD, dt, dtLog);
        op[1] = decodeSymbolX1(bitD, dt, dtLog);
        op[2] = decodeSymbolX1(bitD, dt, dtLog);
        op[3] = decodeSymbolX1(bitD, dt, dtLog);
        op += 4;
    }
};

struct KindX2 {
    using Elt = HUF_DEltX2;
    static constexpr ptrdiff_t bulkMargin = 7; // four lookups of up to 2 bytes fit
    static BYTE* decodeStream(BYTE* p, BIT_DStream_t* bitD, BYTE* pEnd, const Elt* dt, U32 dtLog)
    {
        return decodeStreamX2(p, bitD, pEnd, dt, dtLog);
    }
    // Moves op by 4 to 8 bytes depending on the entries met, so the four streams of a block
    // advance unevenly. That is why their positions have to be checked after the bulk loop.
    static void bulk4(BYTE*& op, BIT_DStream_t* bitD, const Elt* dt, U32 dtLog)
    {
        op += decodeSymbolX2(op, bitD, dt, dtLog);
        op += decodeSymbolX2(op, bitD, dt, dtLog);
        op += decodeSymbolX2(op, bitD, dt, dtLog);
        op += decodeSymbolX2(op, bitD, dt, dtLog);
    }
};

// Decodes one stream to exactly dstSize bytes. The output count is fixed by the caller, so the
// test for corrupt input is whether the bits ended at the same moment: both leftover and overrun
// bits fail it.
template <class Kind>
size_t decompress1X(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize, const HUF_DTable* DTable)
{
    BYTE* const op = static_cast<BYTE*>(dst);
    const auto* const dt = reinterpret_cast<const typename Kind::Elt*>(DTable + 1);
    const U32 dtLog = HUF_getDTableDesc(DTable).tableLog;
    BIT_DStream_t bitD;
    FORWARD_IF_ERROR(BIT_initDStream(&bitD, cSrc, cSrcSize));
    Kind::decodeStream(op, &bitD, op + dstSize, dt, dtLog);
    RETURN_ERROR_IF(!BIT_endOfDStream(&bitD), corruptionDetected);
    return dstSize;
}

// Four streams without the fast path: interleaved bulk decoding while every
// stream has data ahead, then each stream alone up to its segment end.
template <class Kind>
size_t decompress4XFallback(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                            const HUF_DTable* DTable)
{
    // Six bytes of stream lengths plus at least one byte for each of the four streams.
    RETURN_ERROR_IF(cSrcSize < 10, corruptionDetected);
    RETURN_ERROR_IF(dstSize < 6, corruptionDetected);
    const BYTE* const istart = static_cast<const BYTE*>(cSrc);
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstSize;
    const auto* const dt = reinterpret_cast<const typename Kind::Elt*>(DTable + 1);
    const U32 dtLog = HUF_getDTableDesc(DTable).tableLog;

    // Only three lengths are stored, as 16-bit little-endian values; the fourth stream gets the
    // rest. The sum is compared with cSrcSize before the subtraction, which would otherwise wrap
    // around to a huge length.
    const size_t length1 = readLE16(istart);
    const size_t length2 = readLE16(istart + 2);
    const size_t length3 = readLE16(istart + 4);
    RETURN_ERROR_IF(length1 + length2 + length3 + 6 > cSrcSize, corruptionDetected);
    const size_t length4 = cSrcSize - (length1 + length2 + length3 + 6);
    const BYTE* const istart1 = istart + 6;
    const BYTE* const istart2 = istart1 + length1;
    const BYTE* const istart3 = istart2 + length2;
    const BYTE* const istart4 = istart3 + length3;
    // Rounding up makes the first three segments equal and the last one the shortest. Example:
    // 1001 bytes give 251, 251, 251 and 248.
    const size_t segmentSize = (dstSize + 3) / 4;
    BYTE* const opStart2 = ostart + segmentSize;
    BYTE* const opStart3 = opStart2 + segmentSize;
    BYTE* const opStart4 = opStart3 + segmentSize;
    RETURN_ERROR_IF(3 * segmentSize > dstSize, corruptionDetected);
    BYTE* op1 = ostart;
    BYTE* op2 = opStart2;
    BYTE* op3 = opStart3;
    BYTE* op4 = opStart4;

    BIT_DStream_t bitD1, bitD2, bitD3, bitD4;
    FORWARD_IF_ERROR(BIT_initDStream(&bitD1, istart1, length1));
    FORWARD_IF_ERROR(BIT_initDStream(&bitD2, istart2, length2));
    FORWARD_IF_ERROR(BIT_initDStream(&bitD3, istart3, length3));
    FORWARD_IF_ERROR(BIT_initDStream(&bitD4, istart4, length4));

    // The last segment is never longer than the others, so its room decides whether and how long
    // the interleaved loop runs. The first round needs no reload because BIT_initDStream has
    // already loaded the containers.
    if (oend - op4 >= 8) {
        bool unfinished = true;
        while (unfinished && op4 < oend - Kind::bulkMargin) {
            Kind::bulk4(op1, &bitD1, dt, dtLog);
            Kind::bulk4(op2, &bitD2, dt, dtLog);
            Kind::bulk4(op3, &bitD3, dt, dtLog);
            Kind::bulk4(op4, &bitD4, dt, dtLog);
            // These are separate statements rather than one && chain, so every stream is refilled
            // in each round even when an earlier one has reached its end. One stream without data
            // ahead is enough to leave the loop.
            unfinished = BIT_reloadDStreamFast(&bitD1) == BIT_DStream_unfinished;
            unfinished &= BIT_reloadDStreamFast(&bitD2) == BIT_DStream_unfinished;
            unfinished &= BIT_reloadDStreamFast(&bitD3) == BIT_DStream_unfinished;
            unfinished &= BIT_reloadDStreamFast(&bitD4) == BIT_DStream_unfinished;
        }
    }
    // The bulk loop tests only op4. With double symbols another stream can advance up to twice as
    // fast and run into the following segment, though not past oend, as it starts at least one
    // full segment earlier. Such a result is rejected here.
    RETURN_ERROR_IF(op1 > opStart2 || op2 > opStart3 || op3 > opStart4, corruptionDetected);

    Kind::decodeStream(op1, &bitD1, opStart2, dt, dtLog);
    Kind::decodeStream(op2, &bitD2, opStart3, dt, dtLog);
    Kind::decodeStream(op3, &bitD3, opStart4, dt, dtLog);
    Kind::decodeStream(op4, &bitD4, oend, dt, dtLog);

    // Each stream must have used up its bits exactly when its segment became full.
    const bool ended = BIT_endOfDStream(&bitD1) && BIT_endOfDStream(&bitD2) && BIT_endOfDStream(&bitD3) &&
                       BIT_endOfDStream(&bitD4);
    RETURN_ERROR_IF(!ended, corruptionDetected);
    return dstSize;
}

// ---- four streams, fast path ------------------------------------------------------
//
// Each stream keeps its bits in a 64-bit container read from the top, with a
// sentinel bit below the data: the trailing zeros of the container count the
// bits consumed since the last reload, so no separate counter is needed.
// Iterations run in batches whose size is computed so that no read or write
// can leave the buffers.

struct FastArgs {
    const BYTE* ip[4];      // position of the 8 loaded bytes of each stream
    BYTE* op[4];            // output position of each stream
    U64 bits[4];            // containers
    // First byte of each stream; fastTail uses it to tell how far below its own data a stream has
    // read.
    const BYTE* streamStart[4];
    // End of each stream's output, which for the first three is the start of the next stream's
    // output.
    BYTE* segmentEnd[4];
    const BYTE* ilimit;     // stream 1's start + 8: no batch reads below it
};

// The highest set bit of a stream's last byte marks its end and is skipped with the zeros above
// it. Example: 0x28 has its highest bit at 5, so 3 bits go. The sentinel set in bit 0 moves up
// with the shift, so the trailing zeros then count 3.
inline U64 initFastContainer(const BYTE* ip)
{
    const BYTE lastByte = ip[7];
    const unsigned bitsConsumed = lastByte ? 8 - highbit32(lastByte) : 0;
    return (readLE64(ip) | 1) << bitsConsumed;
}

// Returns 1 when the fast path applies, 0 when it declines, or an error.
size_t fastArgsInit(FastArgs* args, void* dst, size_t dstSize, const void* src, size_t srcSize,
                    const HUF_DTable* DTable)
{
    const BYTE* const istart = static_cast<const BYTE*>(src);
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstSize;
    RETURN_ERROR_IF(srcSize < 10, corruptionDetected);
    // The fast loops index with a fixed shift of 53, that is 64 - 11, so another table log has to
    // take the fallback.
    if (HUF_getDTableDesc(DTable).tableLog != HUF_DECODER_FAST_TABLELOG) return 0;

    const size_t length1 = readLE16(istart);
    const size_t length2 = readLE16(istart + 2);
    const size_t length3 = readLE16(istart + 4);
    // Every stream needs 8 bytes for its first load. Stream 1 needs 16, so that its load position,
    // 8 bytes before its end, does not start below ilimit, 8 bytes after its beginning.
    if (length1 < 16 || length2 < 8 || length3 < 8) return 0;
    RETURN_ERROR_IF(length1 + length2 + length3 + 6 > srcSize, corruptionDetected);
    const size_t length4 = srcSize - (length1 + length2 + length3 + 6);
    if (length4 < 8) return 0;

    args->streamStart[0] = istart + 6;
    args->streamStart[1] = args->streamStart[0] + length1;
    args->streamStart[2] = args->streamStart[1] + length2;
    args->streamStart[3] = args->streamStart[2] + length3;
    // Streams are read backwards, so each begins with the last 8 bytes before the start of the
    // next stream.
    args->ip[0] = args->streamStart[1] - 8;
    args->ip[1] = args->streamStart[2] - 8;
    args->ip[2] = args->streamStart[3] - 8;
    args->ip[3] = istart + srcSize - 8;

    const size_t segmentSize = (dstSize + 3) / 4;
    if (3 * segmentSize >= dstSize) return 0; // stream 4 would have nothing to decode
    args->op[0] = ostart;
    args->op[1] = ostart + segmentSize;
    args->op[2] = args->op[1] + segmentSize;
    args->op[3] = args->op[2] + segmentSize;
    args->segmentEnd[0] = args->op[1];
    args->segmentEnd[1] = args->op[2];
    args->segmentEnd[2] = args->op[3];
    args->segmentEnd[3] = oend;
    for (int i = 0; i < 4; i++) args->bits[i] = initFastContainer(args->ip[i]);
    // 6 bytes of lengths plus 8 bytes into stream 1.
    args->ilimit = istart + 14;
    return 1;
}

// Steps back by the whole bytes consumed and shifts out the remaining 0 to 7 bits. Example: 45
// consumed bits move ip back 5 bytes and shift the new container by 5, which again puts the
// sentinel at bit 5. The bit replaced by the sentinel is still in memory and is loaded again here.
inline void fastReload(FastArgs* args, int stream)
{
    const unsigned consumed = ctz64(args->bits[stream]);
    args->ip[stream] -= consumed >> 3;
    args->bits[stream] = (readLE64(args->ip[stream]) | 1) << (consumed & 7);
}

// As long as the read positions stay in stream order, stream 1 has the lowest one, and checking it
// against ilimit covers the other three. Corrupt data can break the order by making a later stream
// consume much more than an earlier one.
bool streamsOrdered(const FastArgs* args)
{
    return args->ip[1] >= args->ip[0] && args->ip[2] >= args->ip[1] && args->ip[3] >= args->ip[2];
}

// An iteration uses at most 55 bits on top of the 8 or fewer already consumed, so a position moves
// back by at most 63 >> 3 = 7 bytes. A room of 100 bytes therefore allows 14 iterations. A
// negative room must become 0 before the conversion to size_t, where it would turn into a huge
// count.
size_t inputBudget(const FastArgs* args)
{
    const ptrdiff_t room = args->ip[0] - args->ilimit;
    return room > 0 ? size_t(room) / 7 : 0;
}

// Runs batches without any check inside them. Since the budget assumes the longest codes, input
// usually remains after a batch, and the budget is computed anew until fewer than 4 iterations
// fit; fastTail does the rest.
void fastLoopX1(FastArgs* args, const HUF_DEltX1* dt)
{
    for (;;) {
        // Every stream writes exactly 5 bytes per iteration and segment 4 is not longer than the
        // others, so its room holds for all four.
        const size_t outputBudget = size_t(args->segmentEnd[3] - args->op[3]) / 5;
        const size_t iterations = std::min(outputBudget, inputBudget(args));
        if (iterations < 4 || !streamsOrdered(args)) return;
        for (size_t n = 0; n < iterations; n++) {
            for (int s = 0; s < 4; s++) {
                U64 bits = args->bits[s];
                BYTE* op = args->op[s];
                // Five codes of at most 11 bits use 55 bits. Even with 8 bits gone at the start
                // that makes 63, so the sentinel is not shifted out of the container and no code
                // reaches into it.
                for (int k = 0; k < 5; k++) {
                    const HUF_DEltX1 e = dt[bits >> 53];
                    bits <<= e.nbBits;
                    op[k] = e.byte;
                }
                args->bits[s] = bits;
                args->op[s] = op + 5;
            }
            for (int s = 0; s < 4; s++) fastReload(args, s);
        }
    }
}

// Same scheme as fastLoopX1, but an iteration yields between 5 and 10 bytes per stream, so each
// segment needs its own budget. With 95 bytes left in the tightest segment, 9 iterations write at
// most 90.
void fastLoopX2(FastArgs* args, const HUF_DEltX2* dt)
{
    for (;;) {
        size_t iterations = inputBudget(args);
        for (int s = 0; s < 4; s++)
            iterations = std::min(iterations, size_t(args->segmentEnd[s] - args->op[s]) / 10);
        if (iterations < 2 || !streamsOrdered(args)) return;
        for (size_t n = 0; n < iterations; n++) {
            for (int s = 0; s < 4; s++) {
                U64 bits = args->bits[s];
                BYTE* op = args->op[s];
                for (int k = 0; k < 5; k++) {
                    const HUF_DEltX2 e = dt[bits >> 53];
                    bits <<= e.nbBits;
                    // Copies two bytes and advances by one or two; the budget of 10 bytes per
                    // iteration already counts both bytes of each lookup.
                    std::memcpy(op, &e.sequence, 2);
                    op += e.length;
                }
                args->bits[s] = bits;
                args->op[s] = op;
            }
            for (int s = 0; s < 4; s++) fastReload(args, s);
        }
    }
}

// Finishes each stream with the one-stream loop; only the output counts and
// the read positions are checked on this path.
template <class Kind>
size_t fastTail(FastArgs* args, size_t dstSize, const HUF_DTable* DTable)
{
    const auto* const dt = reinterpret_cast<const typename Kind::Elt*>(DTable + 1);
    for (int s = 0; s < 4; s++) {
        RETURN_ERROR_IF(args->op[s] > args->segmentEnd[s], corruptionDetected);
        // At 8 bytes below the stream's start, the loaded bytes hold none of its data any more,
        // which is the state of a fully consumed stream. Anything lower means that bits of the
        // preceding data were decoded.
        RETURN_ERROR_IF(args->ip[s] < args->streamStart[s] - 8, corruptionDetected);
        BIT_DStream_t bitD;
        // The bytes are loaded afresh because the fast container is shifted and carries the
        // sentinel, while BIT_DStream_t expects unshifted data with a separate count. That count
        // has to come from the trailing zeros of the old container.
        bitD.bitContainer = readLE64(args->ip[s]);
        bitD.bitsConsumed = ctz64(args->bits[s]);
        bitD.ptr = args->ip[s];
        // All four streams use the start of stream 1 as lower bound, because the read position of
        // a later stream may legitimately lie up to 8 bytes below its own start.
        bitD.start = args->streamStart[0];
        bitD.limitPtr = bitD.start + sizeof(bitD.bitContainer);
        BYTE* const end = Kind::decodeStream(args->op[s], &bitD, args->segmentEnd[s], dt, HUF_DECODER_FAST_TABLELOG);
        RETURN_ERROR_IF(end != args->segmentEnd[s], corruptionDetected);
    }
    return dstSize;
}

// fastArgsInit writes nothing to dst, so when it declines with 0 the fallback starts from an
// untouched state. Once the fast loop has run there is no way back: fastTail either completes the
// block or returns an error.
template <class Kind>
size_t decompress4X(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize, const HUF_DTable* DTable,
                    int flags)
{
    if (!(flags & HUF_flags_disableFast)) {
        FastArgs args;
        const size_t ret = fastArgsInit(&args, dst, dstSize, cSrc, cSrcSize, DTable);
        FORWARD_IF_ERROR(ret);
        if (ret != 0) {
            const auto* const dt = reinterpret_cast<const typename Kind::Elt*>(DTable + 1);
            if constexpr (std::is_same_v<Kind, KindX1>) fastLoopX1(&args, dt);
            else fastLoopX2(&args, dt);
            return fastTail<Kind>(&args, dstSize, DTable);
        }
    }
    return decompress4XFallback<Kind>(dst, dstSize, cSrc, cSrcSize, DTable);
}

// ---- table-kind choice ---------------------------------------------------------------

struct AlgoTime {
    // Fixed cost of building the table, on a relative scale shared with decode256Time.
    U32 tableTime;
    // Cost of decoding 256 output bytes, so larger blocks favour the kind with the faster decoder.
    U32 decode256Time;
};

// {single-symbol, double-symbol} per quantised compression ratio.
constexpr AlgoTime algoTime[16][2] = {
    {{0, 0}, {1, 1}},         {{0, 0}, {1, 1}},         {{150, 216}, {381, 119}}, {{170, 205}, {514, 112}},
    {{177, 199}, {539, 110}}, {{197, 194}, {644, 107}}, {{221, 192}, {735, 107}}, {{256, 189}, {881, 106}},
    {{359, 188}, {1167, 109}}, {{582, 187}, {1570, 114}}, {{688, 187}, {1712, 122}}, {{825, 186}, {1965, 136}},
    {{976, 185}, {2131, 150}}, {{1180, 186}, {2070, 175}}, {{1377, 185}, {1731, 202}}, {{1412, 185}, {1695, 202}},
};

} // namespace

// ---- table builders ---------------------------------------------------------------------

size_t HUF_readDTableX1_wksp(HUF_DTable* DTable, const void* src, size_t srcSize, void* workSpace, size_t wkspSize,
                             int flags)
{
    RETURN_ERROR_IF(wkspSize < sizeof(ReadDTableX1Workspace), tableLogTooLarge);
    auto* const wksp = static_cast<ReadDTableX1Workspace*>(workSpace);
    U32 tableLog = 0;
    U32 nbSymbols = 0;
    const size_t iSize = HUF_readStats_wksp(wksp->huffWeight, HUF_SYMBOLVALUE_MAX + 1, wksp->rankVal, &nbSymbols,
                                            &tableLog, src, srcSize, wksp->statsWksp, sizeof(wksp->statsWksp), flags);
    FORWARD_IF_ERROR(iSize);

    DTableDesc dtd = HUF_getDTableDesc(DTable);
    // Single-symbol entries are half the size of double-symbol ones, for which maxTableLog is
    // meant, so the same space holds a table one log larger.
    const U32 maxTableLog = U32(dtd.maxTableLog) + 1;
    // Smaller tables are enlarged to log 11 where space allows, because fastArgsInit accepts only
    // that log.
    const U32 targetTableLog = std::min(maxTableLog, HUF_DECODER_FAST_TABLELOG);
    if (tableLog < targetTableLog) {
        // Scale to the target log: weights rise, code lengths stay.
        const U32 scale = targetTableLog - tableLog;
        // A code's length is tableLog + 1 - weight, so raising both by the same amount keeps it.
        // Example: log 8 and weight 5 give 4 bits; after scaling to log 11 the weight is 8, again
        // 4 bits. Weight 0 means an unused symbol and must stay 0.
        for (U32 s = 0; s < nbSymbols; s++) wksp->huffWeight[s] = BYTE(wksp->huffWeight[s] + (wksp->huffWeight[s] ? scale : 0));
        // Goes from high to low so that each count is read before its slot is overwritten; the
        // weights up to scale are then empty and cleared.
        for (U32 w = targetTableLog; w > scale; w--) wksp->rankVal[w] = wksp->rankVal[w - scale];
        for (U32 w = scale; w > 0; w--) wksp->rankVal[w] = 0;
        tableLog = targetTableLog;
    }
    RETURN_ERROR_IF(tableLog > maxTableLog, tableLogTooLarge);
    dtd.tableType = 0;
    dtd.tableLog = BYTE(tableLog);
    setDTableDesc(DTable, dtd);

    // Symbols sorted by weight, then by value; weight 0 takes no entries.
    U32 next = 0;
    for (U32 w = 1; w <= tableLog; w++) {
        wksp->rankStart[w] = next;
        next += wksp->rankVal[w];
    }
    // Unused symbols are placed behind all others, where the fill loop below does not reach them.
    wksp->rankStart[0] = next;
    for (U32 s = 0; s < nbSymbols; s++) wksp->symbols[wksp->rankStart[wksp->huffWeight[s]]++] = BYTE(s);

    HUF_DEltX1* const dt = reinterpret_cast<HUF_DEltX1*>(DTable + 1);
    U32 symbol = 0;
    size_t pos = 0;
    // Low weights, the longest codes, come first in the table. A symbol of weight w fills 2^(w -
    // 1) entries: with log 11, weight 8 has a 4-bit code and fills 128. The order of symbols must
    // match the one in which codes were assigned.
    for (U32 w = 1; w <= tableLog; w++) {
        const size_t length = size_t(1) << (w - 1);
        const BYTE nbBits = BYTE(tableLog + 1 - w);
        for (U32 n = 0; n < wksp->rankVal[w]; n++) {
            const HUF_DEltX1 e{nbBits, wksp->symbols[symbol++]};
            for (size_t u = 0; u < length; u++) dt[pos++] = e;
        }
    }
    return iSize;
}

// Builds the table in nested form: each first symbol owns a block of entries, and inside it the
// symbols whose codes still fit are laid out like a smaller copy of the whole table. The
// descriptor is written at the end, so an error return leaves the previous one in place.
size_t HUF_readDTableX2_wksp(HUF_DTable* DTable, const void* src, size_t srcSize, void* workSpace, size_t wkspSize,
                             int flags)
{
    RETURN_ERROR_IF(wkspSize < sizeof(ReadDTableX2Workspace), generic);
    auto* const wksp = static_cast<ReadDTableX2Workspace*>(workSpace);
    DTableDesc dtd = HUF_getDTableDesc(DTable);
    U32 targetLog = dtd.maxTableLog;
    RETURN_ERROR_IF(targetLog > HUF_TABLELOG_MAX, tableLogTooLarge);

    std::memset(wksp->rankStats, 0, sizeof(wksp->rankStats));
    // Elements above the highest used weight are not set later but are copied into cursor, so they
    // need a defined value.
    std::memset(wksp->rankStart0, 0, sizeof(wksp->rankStart0));
    U32 tableLog = 0;
    U32 nbSymbols = 0;
    const size_t iSize = HUF_readStats_wksp(wksp->weightList, HUF_SYMBOLVALUE_MAX + 1, wksp->rankStats, &nbSymbols,
                                            &tableLog, src, srcSize, wksp->calleeWksp, sizeof(wksp->calleeWksp),
                                            flags);
    FORWARD_IF_ERROR(iSize);
    RETURN_ERROR_IF(tableLog > targetLog, tableLogTooLarge);
    // When the codes fit in 11 bits, a larger table is not used even if there is space: log 11
    // opens the fast path and allows five lookups per refill in decodeStreamX2.
    if (tableLog <= HUF_DECODER_FAST_TABLELOG && targetLog > HUF_DECODER_FAST_TABLELOG)
        targetLog = HUF_DECODER_FAST_TABLELOG;

    U32 maxW = tableLog;
    while (wksp->rankStats[maxW] == 0) maxW--; // rank 1 is never empty
    const U32 baseline = tableLog + 1;          // code length of weight w: baseline - w
    // Length of the shortest code. Fewer remaining bits than this cannot hold a second symbol.
    const U32 minBits = baseline - maxW;

    // Sort by weight, then by value; weight-0 symbols are dropped.
    {
        U32 next = 0;
        for (U32 w = 1; w <= maxW; w++) {
            wksp->rankStart0[w] = next;
            next += wksp->rankStats[w];
        }
        wksp->rankStart0[maxW + 1] = next;
        // Sorting advances a copy, because the untouched starts are needed below as the bounds of
        // each weight's range.
        U32 cursor[HUF_TABLELOG_MAX + 2];
        std::memcpy(cursor, wksp->rankStart0, sizeof(cursor));
        for (U32 s = 0; s < nbSymbols; s++) {
            const U32 w = wksp->weightList[s];
            if (w == 0) continue;
            wksp->sortedSymbol[cursor[w]++] = BYTE(s);
        }
    }

    // Position tables: row 0 holds the start of each weight in the full
    // table, row c the same starts inside a sub-table after c consumed bits.
    U32* const rankVal0 = wksp->rankVal[0];
    {
        U32 next = 0;
        for (U32 w = 1; w <= maxW; w++) {
            rankVal0[w] = next;
            // Each symbol of weight w covers 2^(targetLog - code length) entries. With a targetLog
            // of 11 and a baseline of 10, weight 6 has a 4-bit code and covers 2^7 = 128.
            next += wksp->rankStats[w] << (w + targetLog - baseline);
        }
        // A sub-table after c bits is 2^c times smaller, so its starts are those of the full table
        // shifted right by c. Only rows that leave room for a second code are filled, the same
        // condition under which the loop below reads them.
        for (U32 c = minBits; c + minBits <= targetLog; c++)
            for (U32 w = 1; w <= maxW; w++) wksp->rankVal[c][w] = rankVal0[w] >> c;
    }

    HUF_DEltX2* const dt = reinterpret_cast<HUF_DEltX2*>(DTable + 1);
    // Converts a first code length into the smallest weight a second symbol may have: c1 + scale.
    // Example: with baseline 12 and targetLog 11, a 4-bit first code needs weight 5 or more, which
    // means at most 7 bits, and 4 + 7 fills the 11.
    const int scale = int(baseline) - int(targetLog);
    for (U32 w = 1; w <= maxW; w++) {
        const U32 c1 = baseline - w;
        const size_t blockLength = size_t(1) << (targetLog - c1);
        size_t start = rankVal0[w];
        for (U32 i = wksp->rankStart0[w]; i < wksp->rankStart0[w + 1]; i++) {
            const BYTE s1 = wksp->sortedSymbol[i];
            HUF_DEltX2* const block = dt + start;
            if (targetLog - c1 >= minBits) {
                // Room for a second symbol whose code fits the remaining bits.
                const U32 minWeight = U32(std::max(int(c1) + scale, 1));
                const U32* const rankValC = wksp->rankVal[c1];
                // The front of the block belongs to second codes too long to be seen whole. Those
                // entries give only the first symbol and consume c1 bits, leaving the second for
                // the next lookup.
                if (minWeight > 1) fillX2(block, rankValC[minWeight], s1, BYTE(c1), 1);
                for (U32 w2 = minWeight; w2 <= maxW; w2++) {
                    const U32 c2 = baseline - w2;
                    const size_t length = size_t(1) << (targetLog - c1 - c2);
                    size_t pos = rankValC[w2];
                    for (U32 j = wksp->rankStart0[w2]; j < wksp->rankStart0[w2 + 1]; j++) {
                        // The first symbol goes into the low byte, where decodeLastSymbolX2
                        // expects it when it copies a single byte.
                        const U16 sequence = U16(s1 + (U32(wksp->sortedSymbol[j]) << 8));
                        fillX2(block + pos, length, sequence, BYTE(c1 + c2), 2);
                        pos += length;
                    }
                }
            } else {
                fillX2(block, blockLength, s1, BYTE(c1), 1);
            }
            start += blockLength;
        }
    }

    // The log actually used is stored, not the one from the description, since decoders take the
    // number of bits to peek from here. The type makes the usingDTable functions pick the matching
    // entry layout.
    dtd.tableLog = BYTE(targetLog);
    dtd.tableType = 1;
    setDTableDesc(DTable, dtd);
    return iSize;
}

// ---- decoders ------------------------------------------------------------------------------

size_t HUF_decompress1X1_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int /*flags*/)
{
    return decompress1X<KindX1>(dst, dstSize, cSrc, cSrcSize, DTable);
}

size_t HUF_decompress1X2_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int /*flags*/)
{
    return decompress1X<KindX2>(dst, dstSize, cSrc, cSrcSize, DTable);
}

size_t HUF_decompress4X1_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int flags)
{
    return decompress4X<KindX1>(dst, dstSize, cSrc, cSrcSize, DTable, flags);
}

size_t HUF_decompress4X2_usingDTable_internal(void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                              const HUF_DTable* DTable, int flags)
{
    return decompress4X<KindX2>(dst, dstSize, cSrc, cSrcSize, DTable, flags);
}

size_t HUF_decompress1X1_DCtx_wksp(HUF_DTable* DTable, void* dst, size_t dstSize, const void* cSrc, size_t cSrcSize,
                                   void* workSpace, size_t wkspSize, int flags)
{
    const BYTE* const ip = static_cast<const BYTE*>(cSrc);
    const size_t hSize = HUF_readDTableX1_wksp(DTable, cSrc, cSrcSize, workSpace, wkspSize, flags);
    FORWARD_IF_ERROR(hSize);
    // A table description that takes up the whole input leaves no byte for the stream.
    RETURN_ERROR_IF(hSize >= cSrcSize, srcSizeWrong);
    return HUF_decompress1X1_usingDTable_internal(dst, dstSize, ip + hSize, cSrcSize - hSize, DTable, flags);
}

// Estimates table cost plus decoding cost for both kinds. Example: 3000 bytes for 10000 give Q = 4
// and D256 = 39, so 7938 against 4829 + 150, and double symbols win. For 300 bytes and 1000 it is
// 774 against 896, and the cheaper table wins.
U32 HUF_selectDecoder(size_t dstSize, size_t cSrcSize)
{
    // Input at least as large as the output goes straight to the last row, which also keeps a
    // dstSize of 0 away from the division.
    const U32 Q = cSrcSize >= dstSize ? 15 : U32(cSrcSize * 16 / dstSize);
    const U32 D256 = U32(dstSize >> 8);
    const U32 DTime0 = algoTime[Q][0].tableTime + algoTime[Q][0].decode256Time * D256;
    U32 DTime1 = algoTime[Q][1].tableTime + algoTime[Q][1].decode256Time * D256;
    DTime1 += DTime1 >> 5; // the double-symbol table uses more memory
    return DTime1 < DTime0 ? 1 : 0;
}

size_t HUF_decompress4X_hufOnly_wksp(HUF_DTable* DTable, void* dst, size_t dstSize, const void* cSrc,
                                     size_t cSrcSize, void* workSpace, size_t wkspSize, int flags)
{
    RETURN_ERROR_IF(dstSize == 0, dstSizeTooSmall);
    RETURN_ERROR_IF(cSrcSize == 0, corruptionDetected);
    const BYTE* const ip = static_cast<const BYTE*>(cSrc);
    // The choice depends only on the two sizes. Each reader records its kind in the table, so
    // later blocks can reuse it through HUF_decompress4X_usingDTable or
    // HUF_decompress1X_usingDTable.
    if (HUF_selectDecoder(dstSize, cSrcSize)) {
        const size_t hSize = HUF_readDTableX2_wksp(DTable, cSrc, cSrcSize, workSpace, wkspSize, flags);
        FORWARD_IF_ERROR(hSize);
        RETURN_ERROR_IF(hSize >= cSrcSize, srcSizeWrong);
        return HUF_decompress4X2_usingDTable_internal(dst, dstSize, ip + hSize, cSrcSize - hSize, DTable, flags);
    }
    const size_t hSize = HUF_readDTableX1_wksp(DTable, cSrc, cSrcSize, workSpace, wkspSize, flags);
    FORWARD_IF_ERROR(hSize);
    RETURN_ERROR_IF(hSize >= cSrcSize, srcSizeWrong);
    return HUF_decompress4X1_usingDTable_internal(dst, dstSize, ip + hSize, cSrcSize - hSize, DTable, flags);
}

// Decodes with a table built earlier, so cSrc holds only the stream and no table description. The
// kind comes from the descriptor, since reading the entries with the other layout would give wrong
// symbols.
size_t HUF_decompress1X_usingDTable(void* dst, size_t maxDstSize, const void* cSrc, size_t cSrcSize,
                                    const HUF_DTable* DTable, int flags)
{
    return HUF_getDTableDesc(DTable).tableType
               ? HUF_decompress1X2_usingDTable_internal(dst, maxDstSize, cSrc, cSrcSize, DTable, flags)
               : HUF_decompress1X1_usingDTable_internal(dst, maxDstSize, cSrc, cSrcSize, DTable, flags);
}

// Four-stream counterpart: cSrc starts directly with the three stream lengths.
size_t HUF_decompress4X_usingDTable(void* dst, size_t maxDstSize, const void* cSrc, size_t cSrcSize,
                                    const HUF_DTable* DTable, int flags)
{
    return HUF_getDTableDesc(DTable).tableType
               ? HUF_decompress4X2_usingDTable_internal(dst, maxDstSize, cSrc, cSrcSize, DTable, flags)
               : HUF_decompress4X1_usingDTable_internal(dst, maxDstSize, cSrc, cSrcSize, DTable, flags);
}

} // namespace zstd_huf
