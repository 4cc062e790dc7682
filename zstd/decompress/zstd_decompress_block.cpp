// Block decoding: block headers, the literals section (with the choice of
// where literals are kept), the sequences section header and its decoding
// tables, and the decoding and execution of sequences against the history.
#include "zstd_decompress_internal.h"

#include "../common/bitstream.h"
#include "../common/fse.h"

#include <algorithm>
#include <utility>

namespace zstd_decompress {

using namespace zstd_bits;
using namespace zstd_huf;

namespace {

// ---- sequence decoding tables ----------------------------------------------------------

// The format's table construction: low-probability symbols take the top
// cells, the others are spread with the usual step, and each cell gets the
// next-state base and bit count of its occurrence plus the code's base
// value and extra bits.
constexpr void buildFSETableBody(ZSTD_seqSymbol* dt, const S16* normalizedCounter, unsigned maxSymbolValue,
                                 const U32* baseValue, const U8* nbAdditionalBits, unsigned tableLog,
                                 U16* symbolNext, BYTE* spread)
{
    // Cell 0 is a header, so the state cells start one entry later and dt must hold tableSize + 1
    // entries.
    ZSTD_seqSymbol* const tableDecode = dt + 1;
    const U32 maxSV1 = maxSymbolValue + 1;
    const U32 tableSize = 1u << tableLog;
    // The highest cell still free. It moves down by one for each symbol of count -1, and
    // afterwards the cells above it are out of bounds for the spreading loop.
    U32 highThreshold = tableSize - 1;

    U32 fastMode = 1;
    // A symbol with more than half the cells gets some transitions of zero bits. The flag is
    // already cleared at exactly half.
    const S16 largeLimit = S16(1 << (tableLog - 1));
    for (U32 s = 0; s < maxSV1; s++) {
        if (normalizedCounter[s] == -1) {
            spread[highThreshold--] = BYTE(s);
            // One cell means a next-state value of 1: nbBits becomes tableLog and the base becomes
            // 0, so leaving this symbol reads a completely new state.
            symbolNext[s] = 1;
        } else {
            if (normalizedCounter[s] >= largeLimit) fastMode = 0;
            symbolNext[s] = U16(normalizedCounter[s]);
        }
    }

    const U32 tableMask = tableSize - 1;
    // The step is odd for tables of 16 cells or more, hence coprime with the power-of-two size, so
    // the walk visits each cell once before it repeats. With 64 cells it is 32 + 8 + 3 = 43.
    const U32 step = (tableSize >> 1) + (tableSize >> 3) + 3;
    U32 position = 0;
    for (U32 s = 0; s < maxSV1; s++) {
        // Counts of 0 and -1 give no iterations, so the symbols already placed at the top are not
        // spread a second time.
        for (int i = 0; i < normalizedCounter[s]; i++) {
            spread[position] = BYTE(s);
            // Positions above the threshold belong to low-probability symbols and are stepped
            // over; writing there would erase them.
            do {
                position = (position + step) & tableMask;
            } while (position > highThreshold);
        }
    }

    for (U32 u = 0; u < tableSize; u++) {
        const U32 symbol = spread[u];
        // A symbol with count n hands out the values n to 2n-1 in cell order. With tableLog 6 and
        // count 3 these are 3, 4 and 5, which need 5, 4 and 4 bits and get the bases 32, 0 and 16.
        // The three ranges 32-63, 0-15 and 16-31 together cover the 64 states exactly once.
        const U32 nextState = symbolNext[symbol]++;
        const U32 nbBits = tableLog - highbit32(nextState);
        tableDecode[u].nbBits = BYTE(nbBits);
        tableDecode[u].nextState = U16((nextState << nbBits) - tableSize);
        tableDecode[u].nbAdditionalBits = nbAdditionalBits[symbol];
        tableDecode[u].baseValue = baseValue[symbol];
    }

    // The header reuses the cell layout: nextState carries the fast flag and baseValue the table
    // log, which seqTableLog reads back.
    dt[0].nextState = U16(fastMode);
    dt[0].nbAdditionalBits = 0;
    dt[0].nbBits = 0;
    dt[0].baseValue = tableLog; // the header's second word
}

// N includes the header cell. The distribution's length is tied to MaxSymbol by its array type,
// while base and bits are plain pointers and may be longer.
template <size_t N, unsigned MaxSymbol>
constexpr auto makeDefaultTable(const S16 (&norm)[MaxSymbol + 1], const U32* base, const U8* bits, unsigned log)
{
    // A function cannot return a bare array, so the cells travel inside a struct.
    struct Table {
        ZSTD_seqSymbol cells[N];
    } t{};
    U16 symbolNext[MaxSeq + 1]{};
    BYTE spread[N + 8]{};
    buildFSETableBody(t.cells, norm, MaxSymbol, base, bits, log, symbolNext, spread);
    return t;
}

// The predefined distributions, built once at compile time.
constexpr auto LL_defaultDTable =
    makeDefaultTable<(1 << LL_DEFAULTNORMLOG) + 1, MaxLL>(LL_defaultNorm, LL_base, LL_bits, LL_DEFAULTNORMLOG);
constexpr auto OF_defaultDTable = makeDefaultTable<(1 << OF_DEFAULTNORMLOG) + 1, DefaultMaxOff>(
    OF_defaultNorm, OF_base, OF_bits, OF_DEFAULTNORMLOG);

// Match-length base values include the minimum match of 3.
constexpr auto ML_defaultDTable =
    makeDefaultTable<(1 << ML_DEFAULTNORMLOG) + 1, MaxML>(ML_defaultNorm, ML_base, ML_bits, ML_DEFAULTNORMLOG);

// Gives 0 for a single-symbol table, so its initial state is read with zero bits and is cell 0.
inline U32 seqTableLog(const ZSTD_seqSymbol* dt) { return dt[0].baseValue; }

// The only cell has next state 0 and zero state bits, so decoding stays on it for the whole block.
// The same code then comes out for each sequence, and only its additional bits are taken from the
// stream.
void buildSeqTableRLE(ZSTD_seqSymbol* dt, U32 baseValue, U8 nbAddBits)
{
    dt[0] = ZSTD_seqSymbol{0, 0, 0, 0}; // table log 0
    dt[1] = ZSTD_seqSymbol{0, nbAddBits, 0, baseValue};
}

// Selects or builds one of the three sequence tables and returns how many bytes of src its
// description took, or an error. DTablePtr is what the decoder follows afterwards; it may point to
// DTableSpace, to the shared default table, or stay where an earlier block left it.
size_t buildSeqTable(ZSTD_seqSymbol* DTableSpace, const ZSTD_seqSymbol** DTablePtr, symbolEncodingType_e type,
                     unsigned max, U32 maxLog, const void* src, size_t srcSize, const U32* baseValue,
                     const U8* nbAdditionalBits, const ZSTD_seqSymbol* defaultTable, U32 flagRepeatTable,
                     void* wksp, size_t wkspSize)
{
    switch (type) {
    case set_rle: {
        // The description of this mode is a single byte holding the code, so empty input cannot be
        // valid.
        RETURN_ERROR_IF(!srcSize, srcSizeWrong);
        const U32 symbol = *static_cast<const BYTE*>(src);
        // The symbol comes straight from the input and indexes both value tables below, so it must
        // be bounded first.
        RETURN_ERROR_IF(symbol > max, corruptionDetected);
        buildSeqTableRLE(DTableSpace, baseValue[symbol], nbAdditionalBits[symbol]);
        *DTablePtr = DTableSpace;
        return 1;
    }
    case set_basic:
        *DTablePtr = defaultTable;
        // The default table is only pointed to, not copied, and no input is consumed.
        return 0;
    case set_repeat:
        // Repeat leaves DTablePtr untouched, so it needs the flag that says an earlier table is
        // there to be used again.
        RETURN_ERROR_IF(!flagRepeatTable, corruptionDetected);
        return 0;
    case set_compressed: {
        unsigned tableLog = 0;
        S16 norm[MaxSeq + 1];
        // On entry max is the largest symbol allowed, on return the largest one described. The
        // table build then uses the returned value.
        const size_t headerSize = zstd_fse::FSE_readNCount(norm, &max, &tableLog, src, srcSize);
        RETURN_ERROR_IF(ERR_isError(headerSize), corruptionDetected);
        // A larger log would need more than the (1 << maxLog) + 1 cells that the limit stands for.
        RETURN_ERROR_IF(tableLog > maxLog, corruptionDetected);
        ZSTD_buildFSETable(DTableSpace, norm, max, baseValue, nbAdditionalBits, tableLog, wksp, wkspSize);
        *DTablePtr = DTableSpace;
        return headerSize;
    }
    }
    return ZSTD_ERROR(generic);
}

// ---- literal buffer placement ----------------------------------------------------------------

void allocateLiteralsBuffer(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, size_t litSize,
                            streaming_operation streaming, size_t expectedWriteSize, bool splitImmediately)
{
    // Sets the buffer, its end and its location; the read pointer litPtr is left to the caller.
    // The caller must already have checked that litSize does not exceed expectedWriteSize, or the
    // split addresses below would start before dst.
    BYTE* const d = static_cast<BYTE*>(dst);
    // Room is needed for a full block, the literals, and a margin of WILDCOPY_OVERLENGTH on both
    // sides of them, because stride copies run past their nominal end. In streaming, the space
    // behind the block is not used this way.
    if (streaming == not_streaming && dstCapacity > litSize + ZSTD_BLOCKSIZE_MAX + 2 * WILDCOPY_OVERLENGTH) {
        // Past everything the block can write.
        dctx->litBuffer = d + ZSTD_BLOCKSIZE_MAX + WILDCOPY_OVERLENGTH;
        dctx->litBufferEnd = dctx->litBuffer + litSize;
        dctx->litBufferLocation = ZSTD_in_dst;
    } else if (litSize <= ZSTD_LITBUFFEREXTRASIZE) {
        dctx->litBuffer = dctx->litExtraBuffer;
        dctx->litBufferEnd = dctx->litBuffer + litSize;
        dctx->litBufferLocation = ZSTD_not_in_dst;
    } else {
        // The first part at the end of the block's own region, the last
        // 64 KiB in the extra buffer.
        if (splitImmediately) {
            // With a write size of 131072 and 100000 literals, the first 100000 - 65536 = 34464
            // bytes go to d + 96576 and end at d + 131040, which is 32 bytes before the end of the
            // region.
            dctx->litBuffer = d + expectedWriteSize - litSize + ZSTD_LITBUFFEREXTRASIZE - WILDCOPY_OVERLENGTH;
            dctx->litBufferEnd = dctx->litBuffer + litSize - ZSTD_LITBUFFEREXTRASIZE;
        } else {
            // Here the literals are first laid out in one piece, for a decoder that needs
            // contiguous output: 100000 of them fill d + 31072 to d + 131072. The caller then has
            // to move the tail to the extra buffer and shift the rest.
            dctx->litBuffer = d + expectedWriteSize - litSize;
            dctx->litBufferEnd = d + expectedWriteSize;
        }
        dctx->litBufferLocation = ZSTD_split;
    }
}

// ---- sequences ----------------------------------------------------------------------------------

struct seq_t {
    size_t litLength;
    size_t matchLength;
    // Distance back from the start of the match, with repeat codes already resolved to a real
    // distance.
    size_t offset;
};

// The table pointer is already past the header cell, so state indexes it directly.
struct ZSTD_fseState {
    size_t state;
    const ZSTD_seqSymbol* table;
};

// The three states and the additional bits share one bit stream, so the order in which they are
// read is part of the format.
struct seqState_t {
    BIT_DStream_t DStream;
    ZSTD_fseState stateLL;
    ZSTD_fseState stateOffb;
    ZSTD_fseState stateML;
    // The repeat offsets as three scalars, so that the decoding loops keep
    // them (and the whole state) in registers.
    size_t rep0, rep1, rep2;
};

[[gnu::always_inline]] inline void initFseState(ZSTD_fseState* state, BIT_DStream_t* bitD, const ZSTD_seqSymbol* dt)
{
    // Reading exactly the table log's number of bits keeps the first state inside the table.
    state->state = BIT_readBits(bitD, seqTableLog(dt));
    // Refills the bit container so that the next state's bits are available.
    BIT_reloadDStream(bitD);
    state->table = dt + 1;
}

[[gnu::always_inline]] inline void updateFseState(ZSTD_fseState* state, BIT_DStream_t* bitD, U16 nextState, U32 nbBits)
{
    // The result stays inside the table: the shifted next-state value lies between the table size
    // and twice that size, and the added bits only fill its zeroed low part.
    state->state = nextState + BIT_readBits(bitD, nbBits);
}

// The states are not advanced after the last sequence: the encoder wrote
// no transition bits for it.
[[gnu::always_inline]] inline seq_t decodeSequence(seqState_t* seqState, bool isLastSeq)
{
    // The stream order is offset bits, match length bits, literal length bits, then the state
    // updates. Swapping any two of these reads would misinterpret the rest of the stream.
    seq_t seq;
    const ZSTD_seqSymbol* const llDInfo = seqState->stateLL.table + seqState->stateLL.state;
    const ZSTD_seqSymbol* const mlDInfo = seqState->stateML.table + seqState->stateML.state;
    const ZSTD_seqSymbol* const ofDInfo = seqState->stateOffb.table + seqState->stateOffb.state;
    seq.matchLength = mlDInfo->baseValue;
    seq.litLength = llDInfo->baseValue;
    const U32 ofBase = ofDInfo->baseValue;
    const BYTE llBits = llDInfo->nbAdditionalBits;
    const BYTE mlBits = mlDInfo->nbAdditionalBits;
    const BYTE ofBits = ofDInfo->nbAdditionalBits;
    const U32 totalBits = U32(llBits) + mlBits + ofBits;
    // References, so the changes to the repeat history below are already in place for the next
    // sequence.
    size_t& rep0 = seqState->rep0;
    size_t& rep1 = seqState->rep1;
    size_t& rep2 = seqState->rep2;

    size_t offset;
    // More than one additional bit means a new offset, which is pushed to the front of the
    // history. With repeats 10, 20, 30 and a new offset of 100 they become 100, 10, 20.
    if (ofBits > 1) {
        offset = ofBase + BIT_readBitsFast(&seqState->DStream, ofBits);
        rep2 = rep1;
        rep1 = rep0;
        rep0 = offset;
    } else {
        // Without literals the repeat codes shift by one, since repeating the latest offset would
        // merely have continued the previous match.
        const U32 ll0 = llDInfo->baseValue == 0;
        if (ofBits == 0) {
            // Repeat 1, or repeat 2 (the first two swap) after no literals.
            if (ll0) std::swap(rep0, rep1);
            offset = rep0;
        } else {
            // With repeats 10, 20, 30 the value 1 gives offset 20 and history 20, 10, 30; 2 gives
            // 30 and 30, 10, 20; 3 gives 10 - 1 = 9 and 9, 10, 20. The value 3 needs both an empty
            // literal run and a set bit.
            const size_t v = ofBase + ll0 + BIT_readBitsFast(&seqState->DStream, 1); // 1 to 3
            size_t value = v == 1 ? rep1 : v == 2 ? rep2 : rep0 - 1;
            // Turns 0 into 1; an offset of 0 would make a match its own source.
            value += !value; // 0 only comes from corrupt input
            // For value 1 the first two entries only change places, so the third one has to stay.
            if (v != 1) rep2 = rep1;
            rep1 = rep0;
            rep0 = offset = value;
        }
    }
    seq.offset = offset;

    // The fast read is meant for one bit or more, hence the tests around it here and for the
    // literal length.
    if (mlBits > 0) seq.matchLength += BIT_readBitsFast(&seqState->DStream, mlBits);
    // A refilled 64-bit container has at least 57 usable bits and the three state updates take at
    // most 9 + 9 + 8 = 26. Up to 30 additional bits therefore still leave enough, and from 31 on a
    // refill is needed before the updates.
    if (totalBits >= 31) BIT_reloadDStream(&seqState->DStream);
    if (llBits > 0) seq.litLength += BIT_readBitsFast(&seqState->DStream, llBits);

    if (!isLastSeq) {
        // The updates run literal length, match length, offset, which differs from the order in
        // which the initial states are read.
        updateFseState(&seqState->stateLL, &seqState->DStream, llDInfo->nextState, llDInfo->nbBits);
        updateFseState(&seqState->stateML, &seqState->DStream, mlDInfo->nextState, mlDInfo->nbBits);
        updateFseState(&seqState->stateOffb, &seqState->DStream, ofDInfo->nextState, ofDInfo->nbBits);
    }
    return seq;
}

// ---- copies ----------------------------------------------------------------------------------------

// Copies in 16-byte strides; may write up to 15 bytes past dst + length.
// The source must be at least 16 bytes away (before or after) or not overlap.
inline void wildcopy16(BYTE* op, const BYTE* ip, ptrdiff_t length)
{
    BYTE* const oend = op + length;
    // The test comes after the copy, so even a length of 0 writes a full stride. Callers must have
    // room for that or skip the call.
    do {
        // Loading all 16 bytes before storing them avoids a memcpy between overlapping ranges.
        BYTE tmp[16];
        std::memcpy(tmp, ip, 16);
        std::memcpy(op, tmp, 16);
        op += 16;
        ip += 16;
    } while (op < oend);
}

// 8-byte strides for a source at least 8 bytes before the destination.
inline void wildcopy8(BYTE* op, const BYTE* ip, ptrdiff_t length)
{
    // Eight bytes of distance are enough here because a stride reads only bytes that earlier
    // strides have finished.
    BYTE* const oend = op + length;
    do {
        copy8(op, ip);
        op += 8;
        ip += 8;
    } while (op < oend);
}

// Indexed by an offset below 8, these move the source so that it keeps its phase in the repeating
// pattern. For offset 3, bytes 4 to 7 come from 6 bytes back, and afterwards the source is 1 - 7 +
// 8 = 2 further on while the destination is 8 further, so the distance is 9, a multiple of 3.
inline constexpr U32 dec32table[8] = {0, 1, 2, 1, 4, 4, 4, 4};
inline constexpr int dec64table[8] = {8, 8, 8, 7, 8, 9, 10, 11};

// Copies the first 8 bytes of a match whose source may overlap, then leaves
// source and destination at least 8 bytes apart.
inline void overlapCopy8(BYTE** op, const BYTE** ip, size_t offset)
{
    // The first four bytes are copied one by one, in order, since with a short offset a later byte
    // may read one just written: offset 1 repeats a single byte.
    if (offset < 8) {
        (*op)[0] = (*ip)[0];
        (*op)[1] = (*ip)[1];
        (*op)[2] = (*ip)[2];
        (*op)[3] = (*ip)[3];
        *ip += dec32table[offset];
        // The adjusted source is at least 4 bytes behind this destination, so the two ranges do
        // not overlap.
        std::memcpy(*op + 4, *ip, 4);
        *ip -= dec64table[offset];
    } else {
        copy8(*op, *ip);
    }
    *ip += 8;
    *op += 8;
}

// With srcBeforeDst the source may be closer than a stride, so the copy first has to widen the
// distance and then use 8-byte strides.
enum class Overlap { none, srcBeforeDst };

// Copies without writing past oend_w + 15 in strides, the rest byte by byte.
void safecopy(BYTE* op, const BYTE* const oend_w, const BYTE* ip, size_t length, Overlap ovtype)
{
    BYTE* const oend = op + length;
    // Short copies go byte by byte because overlapCopy8 writes 8 bytes whatever the length is.
    if (length < 8) {
        while (op < oend) *op++ = *ip++;
        return;
    }
    if (ovtype == Overlap::srcBeforeDst) overlapCopy8(&op, &ip, size_t(op - ip));
    auto strided = [&](ptrdiff_t n) {
        // A copy of exactly 8 bytes is finished after overlapCopy8, and the stride loops would
        // still write once for a length of 0.
        if (n <= 0) return;
        if (ovtype == Overlap::srcBeforeDst) wildcopy8(op, ip, n);
        else wildcopy16(op, ip, n);
    };
    // Everything ends before the margin, so the overrun of the last stride falls within the
    // margin.
    if (oend <= oend_w) {
        strided(oend - op);
        return;
    }
    // Strides cover the part up to oend_w, then both pointers advance by exactly that distance,
    // not by whole strides. With 10 bytes to go in 8-byte strides, 16 are written, and the byte
    // loop resumes at the 10th and rewrites the overrun. When op is already past oend_w only the
    // byte loop runs.
    if (op <= oend_w) {
        const ptrdiff_t n = oend_w - op;
        strided(n);
        ip += n;
        op += n;
    }
    while (op < oend) *op++ = *ip++;
}

// The history may lie in two pieces: the current segment from prefixStart on, and an older one
// that ends at dictEnd. virtualStart is where the history would begin if the older piece lay
// directly before the prefix, so one subtraction from it bounds an offset.
struct History {
    const BYTE* prefixStart;
    const BYTE* virtualStart;
    const BYTE* dictEnd;
};

// Resolves the source of a match that may start in the older segment: copies
// the part that lies there and returns the source of the rest (in the
// prefix), or null when the whole match was in the older segment.
inline size_t matchFromHistory(BYTE*& op, const BYTE*& match, size_t& matchLength, size_t offset,
                               const History& h, bool& done)
{
    // The return value only reports an error; whether the match is complete comes back in done. If
    // op is 100 bytes into the prefix, the offset is 130 and the length 50, then 30 bytes come
    // from dictEnd - 30 and the other 20 from prefixStart.
    done = false;
    const size_t prefixDistance = size_t(op - h.prefixStart);
    if (offset > prefixDistance) {
        // Offsets come from the input, and one that reaches before the whole history has no source
        // to copy.
        RETURN_ERROR_IF(offset > size_t(op - h.virtualStart), corruptionDetected);
        const size_t back = offset - prefixDistance; // bytes before the prefix start
        const BYTE* const src = h.dictEnd - back;
        if (matchLength <= back) {
            // op and matchLength keep their values in this case, so the callers advance by the
            // sequence length instead.
            std::memmove(op, src, matchLength);
            done = true;
            return 0;
        }
        std::memmove(op, src, back);
        op += back;
        matchLength -= back;
        // op has moved on by the same number of bytes, so the distance between op and this source
        // still equals the offset. The overlap handling of the callers depends on that.
        match = h.prefixStart;
    } else {
        match = op - offset;
    }
    return 0;
}

// Careful execution of a sequence that ends near the output limit or reads
// near the end of the literals.
// The sequence comes as three scalars: the inlined callers keep it in registers.
[[gnu::noinline]] size_t execSequenceEnd(BYTE* op, BYTE* const oend, size_t litLength, size_t matchLength,
                                         size_t offset, const BYTE** litPtr, const BYTE* const litLimit,
                                         const History& h)
{
    const seq_t sequence{litLength, matchLength, offset};
    // The whole sequence is checked against the output and its literals against the literal buffer
    // before anything is written.
    const size_t sequenceLength = sequence.litLength + sequence.matchLength;
    RETURN_ERROR_IF(sequenceLength > size_t(oend - op), dstSizeTooSmall);
    RETURN_ERROR_IF(sequence.litLength > size_t(litLimit - *litPtr), corruptionDetected);
    // This can lie before op when less than the margin is left; safecopy then falls back to single
    // bytes.
    const BYTE* const oend_w = oend - WILDCOPY_OVERLENGTH;

    // The literals must be written before the match, whose source may include them.
    safecopy(op, oend_w, *litPtr, sequence.litLength, Overlap::none);
    op += sequence.litLength;
    *litPtr += sequence.litLength;

    const BYTE* match = nullptr;
    // A separate copy, because resolving the history shortens it while the returned length must
    // cover the whole sequence.
    size_t remaining = sequence.matchLength;
    bool done = false;
    FORWARD_IF_ERROR(matchFromHistory(op, match, remaining, sequence.offset, h, done));
    if (!done) safecopy(op, oend_w, match, remaining, Overlap::srcBeforeDst);
    return sequenceLength;
}

// The match part of the fast path: at least 32 bytes of room after the match.
inline size_t execMatchFast(BYTE* op, size_t matchLength, size_t offset, const History& h)
{
    const BYTE* match = nullptr;
    bool done = false;
    FORWARD_IF_ERROR(matchFromHistory(op, match, matchLength, offset, h, done));
    if (done) return 0;
    // The offset is also the distance to the source after a split across segments, so it alone
    // decides whether 16-byte strides are valid.
    if (offset >= 16) {
        wildcopy16(op, match, ptrdiff_t(matchLength));
        return 0;
    }
    BYTE* const oMatchEnd = op + matchLength;
    overlapCopy8(&op, &match, offset);
    // The first step already wrote 8 bytes, which completes matches of up to 8; what it wrote too
    // much falls in the room behind the match.
    if (oMatchEnd > op) wildcopy8(op, match, oMatchEnd - op);
    return 0;
}

inline void copyLiteralsFast(BYTE* op, const BYTE* lit, size_t litLength)
{
    // Sixteen bytes are read and written even for shorter or empty runs, so both the literals and
    // the output need slack behind them. The match or the next sequence overwrites the surplus.
    BYTE tmp[16];
    std::memcpy(tmp, lit, 16);
    std::memcpy(op, tmp, 16);
    if (litLength > 16) wildcopy16(op + 16, lit + 16, ptrdiff_t(litLength) - 16);
}

// Executes one sequence at op with output limit oend; returns its length.
[[gnu::always_inline]] inline size_t execSequence(BYTE* op, BYTE* const oend, seq_t sequence, const BYTE** litPtr,
                                                  const BYTE* const litLimit, const History& h)
{
    const size_t sequenceLength = sequence.litLength + sequence.matchLength;
    // The test of the remaining output comes before the subtraction of the margin, which could
    // otherwise go negative and turn into a huge unsigned limit.
    const bool fast = sequence.litLength <= size_t(litLimit - *litPtr) && oend - op >= ptrdiff_t(WILDCOPY_OVERLENGTH) &&
                      sequenceLength <= size_t(oend - WILDCOPY_OVERLENGTH - op);
    if (!fast)
        return execSequenceEnd(op, oend, sequence.litLength, sequence.matchLength, sequence.offset, litPtr,
                               litLimit, h);

    copyLiteralsFast(op, *litPtr, sequence.litLength);
    *litPtr += sequence.litLength;
    // The match starts right after the nominal end of the literals and so overwrites their
    // overrun.
    FORWARD_IF_ERROR(execMatchFast(op + sequence.litLength, sequence.matchLength, sequence.offset, h));
    return sequenceLength;
}

// Split literals, phase 1: the literals lie in the destination ahead of the
// output. The fast path keeps 32 bytes between the output and the literals
// still to be read.
size_t execSequenceSplitLitBuffer(BYTE* op, BYTE* const oend, seq_t sequence, const BYTE** litPtr,
                                  const BYTE* const litLimit, const History& h)
{
    const size_t sequenceLength = sequence.litLength + sequence.matchLength;
    const BYTE* const iLitEnd = *litPtr + sequence.litLength;
    // The limit is the end of this sequence's literals, not oend, since the next unread literal
    // lies there. With op at 1000 and 10 literals at 5000, a sequence of 30 bytes is compared with
    // 5010 - 32 - 1000 = 3978 and passes.
    const bool fast = sequence.litLength <= size_t(litLimit - *litPtr) && iLitEnd - op >= ptrdiff_t(WILDCOPY_OVERLENGTH) &&
                      sequenceLength <= size_t(iLitEnd - WILDCOPY_OVERLENGTH - op);
    if (fast) {
        copyLiteralsFast(op, *litPtr, sequence.litLength);
        *litPtr = iLitEnd;
        FORWARD_IF_ERROR(execMatchFast(op + sequence.litLength, sequence.matchLength, sequence.offset, h));
        return sequenceLength;
    }

    // The slow path measures the output against the real limit and repeats the literal check,
    // because either test may have sent it here.
    RETURN_ERROR_IF(sequenceLength > size_t(oend - op), dstSizeTooSmall);
    RETURN_ERROR_IF(sequence.litLength > size_t(litLimit - *litPtr), corruptionDetected);
    // The output would overwrite literals about to be read.
    RETURN_ERROR_IF(op > *litPtr && op < iLitEnd, dstSizeTooSmall);
    // Source and destination are parts of the same buffer and may overlap.
    std::memmove(op, *litPtr, sequence.litLength);
    op += sequence.litLength;
    *litPtr = iLitEnd;

    const BYTE* match = nullptr;
    size_t matchLength = sequence.matchLength;
    bool done = false;
    FORWARD_IF_ERROR(matchFromHistory(op, match, matchLength, sequence.offset, h, done));
    // Strides stop at the margin before the real end of the output, and the rest is copied byte by
    // byte.
    if (!done) safecopy(op, oend - WILDCOPY_OVERLENGTH, match, matchLength, Overlap::srcBeforeDst);
    return sequenceLength;
}

// The literal state of a block as the sequence executors consume it.
struct LiteralCursor {
    // While the location is split, ptr and end cover only the part in the destination, and the
    // last 64 KiB are still waiting in the extra buffer.
    const BYTE* ptr;
    const BYTE* end;
    ZSTD_litLocation_e location;
};

// Executes one sequence with the split handling: while the literals come from
// the destination part, then, when a sequence's literals cross the split,
// the leftover destination literals first and the rest from the extra buffer.
// Kept out of line: the decoding loops inline only the common case below.
[[gnu::noinline]] size_t execSequenceSplitLocation(ZSTD_DCtx* dctx, BYTE*& op, BYTE* const oend, size_t litLength,
                                                   size_t matchLength, size_t offset, LiteralCursor& lit,
                                                   const History& h)
{
    seq_t seq{litLength, matchLength, offset};
    // Enough literals remain in the destination part, and a run that ends exactly at its end also
    // counts as such.
    if (seq.litLength <= size_t(lit.end - lit.ptr)) {
        const size_t size = execSequenceSplitLitBuffer(op, oend, seq, &lit.ptr, lit.end, h);
        FORWARD_IF_ERROR(size);
        op += size;
        return 0;
    }
    const size_t leftover = size_t(lit.end - lit.ptr);
    // With 12 literals left and 40 needed, 12 are moved here, and the sequence continues with 28
    // from the extra buffer followed by its match.
    if (leftover) {
        RETURN_ERROR_IF(leftover > size_t(oend - op), dstSizeTooSmall);
        std::memmove(op, lit.ptr, leftover);
        op += leftover;
        seq.litLength -= leftover;
    }
    // Changing the location makes this switch happen at most once in a block; later sequences take
    // the common path.
    lit.ptr = dctx->litExtraBuffer;
    lit.end = dctx->litExtraBuffer + ZSTD_LITBUFFEREXTRASIZE;
    lit.location = ZSTD_not_in_dst;
    // The output no longer shares its region with unread literals, so the ordinary limit oend
    // applies.
    const size_t size = execSequence(op, oend, seq, &lit.ptr, lit.end, h);
    FORWARD_IF_ERROR(size);
    op += size;
    return 0;
}

// Executes one sequence wherever the literals are; the common case (literals
// outside the destination's split part) is inlined into the decoding loops.
[[gnu::always_inline]] inline size_t execSequenceAnyLocation(ZSTD_DCtx* dctx, BYTE*& op, BYTE* const oend,
                                                             seq_t seq, LiteralCursor& lit, const History& h)
{
    // The split function takes the sequence as separate values and advances op itself.
    if (lit.location == ZSTD_split)
        return execSequenceSplitLocation(dctx, op, oend, seq.litLength, seq.matchLength, seq.offset, lit, h);
    const size_t size = execSequence(op, oend, seq, &lit.ptr, lit.end, h);
    FORWARD_IF_ERROR(size);
    op += size;
    return 0;
}

// Last literals, after moving what is left of a split buffer's destination part.
size_t copyLastLiterals(ZSTD_DCtx* dctx, BYTE*& op, BYTE* const oend, LiteralCursor& lit)
{
    // Still being split here means no sequence crossed over, so both parts remain to be written in
    // order.
    if (lit.location == ZSTD_split) {
        const size_t leftover = size_t(lit.end - lit.ptr);
        RETURN_ERROR_IF(leftover > size_t(oend - op), dstSizeTooSmall);
        // An empty block may come with a null destination, so nothing is copied through it.
        if (op != nullptr && leftover) std::memmove(op, lit.ptr, leftover);
        op += leftover;
        lit.ptr = dctx->litExtraBuffer;
        lit.end = dctx->litExtraBuffer + ZSTD_LITBUFFEREXTRASIZE;
        lit.location = ZSTD_not_in_dst;
    }
    // Whatever the sequences left unread belongs to the end of the block, and it is the whole
    // content when there are no sequences.
    const size_t lastLLSize = size_t(lit.end - lit.ptr);
    RETURN_ERROR_IF(lastLLSize > size_t(oend - op), dstSizeTooSmall);
    if (op != nullptr && lastLLSize) {
        std::memmove(op, lit.ptr, lastLLSize);
        op += lastLLSize;
    }
    return 0;
}

[[gnu::always_inline]] inline size_t initSeqState(ZSTD_DCtx* dctx, seqState_t* seqState, const void* seqStart, size_t seqSize)
{
    // From here on the table pointers count as reusable, so a later block may choose the repeat
    // mode.
    dctx->fseEntropy = 1;
    // Repeat offsets carry over from one block to the next; the loops work on this copy until
    // saveRepeatOffsets writes it back.
    seqState->rep0 = dctx->entropy.rep[0];
    seqState->rep1 = dctx->entropy.rep[1];
    seqState->rep2 = dctx->entropy.rep[2];
    RETURN_ERROR_IF(ERR_isError(BIT_initDStream(&seqState->DStream, seqStart, seqSize)), corruptionDetected);
    // The initial states are stored in the order literal length, offset, match length, and must be
    // read that way.
    initFseState(&seqState->stateLL, &seqState->DStream, dctx->LLTptr);
    initFseState(&seqState->stateOffb, &seqState->DStream, dctx->OFTptr);
    initFseState(&seqState->stateML, &seqState->DStream, dctx->MLTptr);
    return 0;
}

// Reached only after the sequences have gone through without an error, so a failed block leaves
// the stored offsets as they were.
[[gnu::always_inline]] inline void saveRepeatOffsets(ZSTD_DCtx* dctx, const seqState_t* seqState)
{
    dctx->entropy.rep[0] = U32(seqState->rep0);
    dctx->entropy.rep[1] = U32(seqState->rep1);
    dctx->entropy.rep[2] = U32(seqState->rep2);
}

// A snapshot taken once per block; the executors change the output position but not these bounds.
History historyOf(const ZSTD_DCtx* dctx)
{
    return History{static_cast<const BYTE*>(dctx->prefixStart), static_cast<const BYTE*>(dctx->virtualStart),
                   static_cast<const BYTE*>(dctx->dictEnd)};
}

// Regular and split-literal decoders: one sequence decoded, one executed.
size_t decompressSequencesBody(ZSTD_DCtx* dctx, void* dst, size_t maxDstSize, const void* seqStart, size_t seqSize,
                               int nbSeq)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    // Literals kept in the destination lie behind the block's output, so writing has to stop where
    // they begin.
    BYTE* const oend = dctx->litBufferLocation == ZSTD_in_dst ? dctx->litBuffer : ostart + maxDstSize;
    BYTE* op = ostart;
    LiteralCursor lit{dctx->litPtr, dctx->litBufferEnd, dctx->litBufferLocation};
    const History h = historyOf(dctx);

    if (nbSeq) {
        seqState_t seqState;
        FORWARD_IF_ERROR(initSeqState(dctx, &seqState, seqStart, seqSize));
        for (; nbSeq; nbSeq--) {
            // The count runs down, so 1 marks the last sequence, which has no state bits to read.
            const seq_t seq = decodeSequence(&seqState, nbSeq == 1);
            FORWARD_IF_ERROR(execSequenceAnyLocation(dctx, op, oend, seq, lit, h));
            // Refills for the next sequence; after the last one the refill happens in the
            // end-of-stream check instead.
            if (nbSeq > 1) BIT_reloadDStream(&seqState.DStream);
        }
        // Bits left unread mean corruption; over-read bits are caught by the
        // execution checks instead.
        RETURN_ERROR_IF(BIT_reloadDStream(&seqState.DStream) < BIT_DStream_completed, corruptionDetected);
        saveRepeatOffsets(dctx, &seqState);
    }
    FORWARD_IF_ERROR(copyLastLiterals(dctx, op, oend, lit));
    return size_t(op - ostart);
}

// Long decoder: decodes 8 sequences ahead of execution and prefetches the
// sources of their matches.
size_t decompressSequencesLongBody(ZSTD_DCtx* dctx, void* dst, size_t maxDstSize, const void* seqStart,
                                   size_t seqSize, int nbSeq)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = dctx->litBufferLocation == ZSTD_in_dst ? dctx->litBuffer : ostart + maxDstSize;
    BYTE* op = ostart;
    LiteralCursor lit{dctx->litPtr, dctx->litBufferEnd, dctx->litBufferLocation};
    const History h = historyOf(dctx);

    if (nbSeq) {
        // The power-of-two size lets a mask pick the slot in this ring of decoded sequences.
        constexpr int STORED_SEQS = 8;
        constexpr int STORED_SEQS_MASK = STORED_SEQS - 1;
        seq_t sequences[STORED_SEQS];
        const int seqAdvance = std::min(nbSeq, STORED_SEQS);
        seqState_t seqState;
        FORWARD_IF_ERROR(initSeqState(dctx, &seqState, seqStart, seqSize));
        // The output position, counted from the prefix start, where the sequence being decoded
        // will later be executed. It runs ahead of op by the lengths of the sequences in the ring.
        size_t prefetchPos = size_t(op - h.prefixStart);

        auto prefetchMatch = [&](const seq_t& seq) {
            prefetchPos += seq.litLength;
            // The same choice as in matchFromHistory: at position 100 an offset of 130 gives
            // dictEnd - 30.
            const BYTE* const matchBase = seq.offset > prefetchPos ? h.dictEnd : h.prefixStart;
            // Integer arithmetic, because the offset has not been checked yet and the address may
            // lie outside both segments. A prefetch does not fault on such an address; the check
            // comes at execution.
            const uintptr_t match = reinterpret_cast<uintptr_t>(matchBase) + prefetchPos - seq.offset;
            zstd_mem::prefetchL1(reinterpret_cast<const void*>(match));
            // Also fetches the following 64 bytes, for matches that run into the next cache line.
            zstd_mem::prefetchL1(reinterpret_cast<const void*>(match + 64));
            prefetchPos += seq.matchLength;
        };

        int seqNb = 0;
        for (; seqNb < seqAdvance; seqNb++) {
            if (BIT_reloadDStream(&seqState.DStream) == BIT_DStream_overflow) break;
            // The last sequence may already fall in this first batch when the block has 8 or
            // fewer.
            const seq_t seq = decodeSequence(&seqState, seqNb == nbSeq - 1);
            prefetchMatch(seq);
            sequences[seqNb] = seq;
        }
        // The loop stops early only when the bit stream was over-read.
        RETURN_ERROR_IF(seqNb < seqAdvance, corruptionDetected);

        for (; seqNb < nbSeq; seqNb++) {
            if (BIT_reloadDStream(&seqState.DStream) == BIT_DStream_overflow) break;
            const seq_t seq = decodeSequence(&seqState, seqNb == nbSeq - 1);
            // This slot is the one the new sequence is stored in below, so the old one must be
            // executed first. Execution thus runs 8 sequences behind decoding.
            FORWARD_IF_ERROR(execSequenceAnyLocation(dctx, op, oend, sequences[(seqNb - STORED_SEQS) & STORED_SEQS_MASK],
                                                     lit, h));
            prefetchMatch(seq);
            sequences[seqNb & STORED_SEQS_MASK] = seq;
        }
        RETURN_ERROR_IF(seqNb < nbSeq, corruptionDetected);

        // Drains the ring in order. With 10 sequences the main loop executed 0 and 1, and this one
        // starts at 10 - 8 = 2 and reads slots 2 to 7, then 0 and 1.
        for (seqNb -= seqAdvance; seqNb < nbSeq; seqNb++)
            FORWARD_IF_ERROR(execSequenceAnyLocation(dctx, op, oend, sequences[seqNb & STORED_SEQS_MASK], lit, h));
        saveRepeatOffsets(dctx, &seqState);
    }
    FORWARD_IF_ERROR(copyLastLiterals(dctx, op, oend, lit));
    return size_t(op - ostart);
}

struct OffsetInfo {
    // The number of cells with 20 or more additional bits, scaled as if the table had 256 cells.
    unsigned longOffsetShare;
    unsigned maxNbAdditionalBits;
};

OffsetInfo getOffsetInfo(const ZSTD_seqSymbol* offTable, int nbSeq)
{
    OffsetInfo info{0, 0};
    // Without sequences the block has described no offset table, so there is nothing to inspect.
    if (nbSeq != 0) {
        const U32 tableLog = seqTableLog(offTable);
        const ZSTD_seqSymbol* const table = offTable + 1;
        const U32 max = 1u << tableLog;
        for (U32 u = 0; u < max; u++) {
            info.maxNbAdditionalBits = std::max<unsigned>(info.maxNbAdditionalBits, table[u].nbAdditionalBits);
            if (table[u].nbAdditionalBits >= 20) info.longOffsetShare += 1;
        }
        // Makes shares comparable between table sizes: 3 far cells out of 32 become 3 << 3 = 24,
        // and a single-symbol table with a far code becomes 256.
        info.longOffsetShare <<= (OffFSELog - tableLog); // scaled to a 256-cell table
    }
    return info;
}

// The header of raw and RLE literals (one to three bytes): returns its size
// and sets the regenerated size. `payloadSize` bytes must follow it in the input.
size_t readUncompressedLiteralsHeader(const BYTE* istart, size_t srcSize, size_t payloadSize, size_t* litSize)
{
    // Bits 0 and 1 hold the literal type, bits 2 and 3 the size format. Formats 1 and 3 leave 12
    // and 20 bits for the size.
    switch ((istart[0] >> 2) & 3) {
    case 1:
        RETURN_ERROR_IF(srcSize < 2 + payloadSize, corruptionDetected);
        *litSize = readLE16(istart) >> 4;
        return 2;
    case 3:
        RETURN_ERROR_IF(srcSize < 3 + payloadSize, corruptionDetected);
        *litSize = readLE24(istart) >> 4;
        return 3;
    // Only bit 2 is a format bit here and bit 3 already belongs to the 5-bit size, so both values
    // mean one byte. Size 21 is stored as 168 plus the type: its format field reads 2, and 168 >>
    // 3 gives 21 again.
    default: // 0 and 2
        *litSize = istart[0] >> 3;
        return 1;
    }
}

} // namespace

// ---- public to the frame layer ------------------------------------------------------------------

void ZSTD_buildFSETable(ZSTD_seqSymbol* dt, const S16* normalizedCounter, unsigned maxSymbolValue,
                        const U32* baseValue, const U8* nbAdditionalBits, unsigned tableLog, void* wksp,
                        size_t wkspSize)
{
    (void)wkspSize; // callers hand at least ZSTD_BUILD_FSE_TABLE_WKSP_SIZE bytes
    // The workspace holds the 16-bit counters first and the spread bytes behind them, so it must
    // be aligned for U16. Splitting it here keeps the cast out of the shared body, which also runs
    // at compile time, where such casts are not allowed.
    U16* const symbolNext = static_cast<U16*>(wksp);
    BYTE* const spread = reinterpret_cast<BYTE*>(symbolNext + MaxSeq + 1);
    buildFSETableBody(dt, normalizedCounter, maxSymbolValue, baseValue, nbAdditionalBits, tableLog, symbolNext,
                      spread);
}

// Returns the number of input bytes that follow the header, which for an RLE block differs from
// the size stored in it.
size_t ZSTD_getcBlockSize(const void* src, size_t srcSize, blockProperties_t* bpPtr)
{
    RETURN_ERROR_IF(srcSize < ZSTD_BLOCKHEADERSIZE, srcSizeWrong);
    // Three little-endian bytes: bit 0 marks the last block, bits 1 and 2 are the type, the other
    // 21 the size. A last compressed block of 1000 bytes is 1000 * 8 + 2 * 2 + 1 = 8005.
    const U32 cBlockHeader = readLE24(src);
    const U32 cSize = cBlockHeader >> 3;
    bpPtr->lastBlock = cBlockHeader & 1;
    bpPtr->blockType = blockType_e((cBlockHeader >> 1) & 3);
    bpPtr->origSize = cSize;
    // The input holds just the byte to repeat; the number of repetitions stays in origSize.
    if (bpPtr->blockType == bt_rle) return 1;
    RETURN_ERROR_IF(bpPtr->blockType == bt_reserved, corruptionDetected);
    return cSize;
}

// Returns the size of the literals section and leaves the read pointer, end and location in dctx
// for the sequence executors. It must run before the sequence header is parsed, since that header
// starts where this section ends.
size_t ZSTD_decodeLiteralsBlock(ZSTD_DCtx* dctx, const void* src, size_t srcSize, void* dst, size_t dstCapacity,
                                streaming_operation streaming)
{
    RETURN_ERROR_IF(srcSize < MIN_CBLOCK_SIZE, corruptionDetected);
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const symbolEncodingType_e litEncType = symbolEncodingType_e(istart[0] & 3);
    const size_t blockSizeMax = std::min(ZSTD_BLOCKSIZE_MAX, dstCapacity); // expected write size

    switch (litEncType) {
    case set_repeat:
        // A repeated Huffman table must exist already; the flag is cleared while a new one is
        // being built.
        RETURN_ERROR_IF(dctx->litEntropy == 0, dictionaryCorrupted);
        [[fallthrough]];
    case set_compressed: {
        // The header is at most 5 bytes, and reading them up front needs that many even when the
        // real header is shorter.
        RETURN_ERROR_IF(srcSize < 5, corruptionDetected);
        size_t lhSize, litSize, litCSize;
        U32 singleStream = 0;
        const U32 lhlCode = (istart[0] >> 2) & 3;
        const U32 lhc = readLE32(istart);
        switch (lhlCode) {
        case 0:
        case 1:
        default:
            // Format 0 means one stream, while the others use four. Two 10-bit sizes follow the 4
            // leading bits, 24 bits in all.
            singleStream = !lhlCode;
            lhSize = 3;
            litSize = (lhc >> 4) & 0x3FF;
            litCSize = (lhc >> 14) & 0x3FF;
            break;
        case 2:
            // Two 14-bit sizes after 4 bits fill 32 bits exactly.
            lhSize = 4;
            litSize = (lhc >> 4) & 0x3FFF;
            litCSize = lhc >> 18;
            break;
        case 3:
            lhSize = 5;
            litSize = (lhc >> 4) & 0x3FFFF;
            // Two 18-bit sizes need 40 bits: the lower 10 bits of the compressed size are the top
            // of the first word, and the fifth byte supplies the upper 8.
            litCSize = (lhc >> 22) + (size_t(istart[4]) << 10);
            break;
        }
        RETURN_ERROR_IF(litSize > 0 && dst == nullptr, dstSizeTooSmall);
        RETURN_ERROR_IF(litSize > ZSTD_BLOCKSIZE_MAX, corruptionDetected);
        if (!singleStream) RETURN_ERROR_IF(litSize < MIN_LITERALS_FOR_4_STREAMS, literalsHeaderWrong);
        // Keeps the Huffman decoder's input inside the block.
        RETURN_ERROR_IF(litCSize + lhSize > srcSize, corruptionDetected);
        RETURN_ERROR_IF(litSize > blockSizeMax, dstSizeTooSmall);
        // The Huffman decoder writes its output in one piece, so a split is only carried out after
        // decoding.
        allocateLiteralsBuffer(dctx, dst, dstCapacity, litSize, streaming, blockSizeMax, false);

        size_t hufResult;
        if (litEncType == set_repeat) {
            // HUFptr may refer to a table from outside this block's own storage, so the repeat
            // case goes through the pointer.
            hufResult = singleStream ? HUF_decompress1X_usingDTable(dctx->litBuffer, litSize, istart + lhSize,
                                                                    litCSize, dctx->HUFptr, 0)
                                     : HUF_decompress4X_usingDTable(dctx->litBuffer, litSize, istart + lhSize,
                                                                    litCSize, dctx->HUFptr, 0);
        } else {
            // A failed build leaves the table unusable for later repeats.
            dctx->litEntropy = 0;
            hufResult = singleStream
                            ? HUF_decompress1X1_DCtx_wksp(dctx->entropy.hufTable, dctx->litBuffer, litSize,
                                                          istart + lhSize, litCSize, dctx->workspace,
                                                          sizeof(dctx->workspace), 0)
                            : HUF_decompress4X_hufOnly_wksp(dctx->entropy.hufTable, dctx->litBuffer, litSize,
                                                            istart + lhSize, litCSize, dctx->workspace,
                                                            sizeof(dctx->workspace), 0);
        }
        if (dctx->litBufferLocation == ZSTD_split) {
            // The tail is saved first, because the move below can overwrite it. With 100000
            // literals in a region of 131072, the last 65536 go to the extra buffer, and the first
            // 34464 shift from d + 31072 to d + 96576, the layout an immediate split would have
            // given.
            std::memcpy(dctx->litExtraBuffer, dctx->litBufferEnd - ZSTD_LITBUFFEREXTRASIZE, ZSTD_LITBUFFEREXTRASIZE);
            std::memmove(dctx->litBuffer + ZSTD_LITBUFFEREXTRASIZE - WILDCOPY_OVERLENGTH, dctx->litBuffer,
                         litSize - ZSTD_LITBUFFEREXTRASIZE);
            dctx->litBuffer += ZSTD_LITBUFFEREXTRASIZE - WILDCOPY_OVERLENGTH;
            dctx->litBufferEnd -= WILDCOPY_OVERLENGTH;
        }
        // Checked after the rearrangement, which is harmless on failure because its result is then
        // not used.
        RETURN_ERROR_IF(ERR_isError(hufResult), corruptionDetected);

        dctx->litPtr = dctx->litBuffer;
        dctx->litSize = litSize;
        dctx->litEntropy = 1;
        // Later repeats must use the table just built, not one the pointer referred to before.
        if (litEncType == set_compressed) dctx->HUFptr = dctx->entropy.hufTable;
        return litCSize + lhSize;
    }

    case set_basic: {
        size_t litSize;
        const size_t lhSize = readUncompressedLiteralsHeader(istart, srcSize, 0, &litSize);
        FORWARD_IF_ERROR(lhSize);
        RETURN_ERROR_IF(litSize > 0 && dst == nullptr, dstSizeTooSmall);
        RETURN_ERROR_IF(litSize > blockSizeMax, dstSizeTooSmall);
        // Raw literals can be written to both parts directly, so the final split layout is
        // requested at once.
        allocateLiteralsBuffer(dctx, dst, dstCapacity, litSize, streaming, blockSizeMax, true);
        // The stride copies read past the end of the literals, so reading in place needs a margin
        // of input behind them.
        if (lhSize + litSize + WILDCOPY_OVERLENGTH > srcSize) {
            // Too close to the end of the input to be read in place.
            RETURN_ERROR_IF(litSize + lhSize > srcSize, corruptionDetected);
            if (dctx->litBufferLocation == ZSTD_split) {
                // The part for the destination is the start of the literals and the extra buffer
                // gets the last 64 KiB, as the executors expect.
                std::memcpy(dctx->litBuffer, istart + lhSize, litSize - ZSTD_LITBUFFEREXTRASIZE);
                std::memcpy(dctx->litExtraBuffer, istart + lhSize + litSize - ZSTD_LITBUFFEREXTRASIZE,
                            ZSTD_LITBUFFEREXTRASIZE);
            } else if (litSize) {
                std::memcpy(dctx->litBuffer, istart + lhSize, litSize);
            }
            dctx->litPtr = dctx->litBuffer;
            dctx->litSize = litSize;
            return lhSize + litSize;
        }
        // Literals read in place, in the input.
        dctx->litPtr = istart + lhSize;
        dctx->litSize = litSize;
        // Replaces the placement chosen above; the executors now read from the input and treat it
        // like any buffer outside the destination.
        dctx->litBufferEnd = dctx->litPtr + litSize;
        dctx->litBufferLocation = ZSTD_not_in_dst;
        return lhSize + litSize;
    }

    case set_rle: {
        size_t litSize;
        // One payload byte, the value to repeat, must follow the header.
        const size_t lhSize = readUncompressedLiteralsHeader(istart, srcSize, 1, &litSize);
        FORWARD_IF_ERROR(lhSize);
        RETURN_ERROR_IF(litSize > 0 && dst == nullptr, dstSizeTooSmall);
        RETURN_ERROR_IF(litSize > ZSTD_BLOCKSIZE_MAX, corruptionDetected);
        RETURN_ERROR_IF(litSize > blockSizeMax, dstSizeTooSmall);
        allocateLiteralsBuffer(dctx, dst, dstCapacity, litSize, streaming, blockSizeMax, true);
        if (dctx->litBufferLocation == ZSTD_split) {
            std::memset(dctx->litBuffer, istart[lhSize], litSize - ZSTD_LITBUFFEREXTRASIZE);
            std::memset(dctx->litExtraBuffer, istart[lhSize], ZSTD_LITBUFFEREXTRASIZE);
        } else if (litSize) {
            std::memset(dctx->litBuffer, istart[lhSize], litSize);
        }
        dctx->litPtr = dctx->litBuffer;
        dctx->litSize = litSize;
        // The section takes the header and that one byte, however many literals it produces.
        return lhSize + 1;
    }
    }
    return ZSTD_ERROR(corruptionDetected); // unreachable: two bits, four cases
}

// Returns the bytes used by the sequence count and the table descriptions; the bit stream of the
// sequences follows them. The table pointers in dctx are then ready for initSeqState.
size_t ZSTD_decodeSeqHeaders(ZSTD_DCtx* dctx, int* nbSeqPtr, const void* src, size_t srcSize)
{
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* const iend = istart + srcSize;
    const BYTE* ip = istart;
    RETURN_ERROR_IF(srcSize < 1, srcSizeWrong);

    // Counts up to 127 take one byte.
    int nbSeq = *ip++;
    if (nbSeq > 0x7F) {
        if (nbSeq == 0xFF) {
            RETURN_ERROR_IF(ip + 2 > iend, srcSizeWrong);
            // The three-byte form adds a base, so its range starts beyond the counts of the
            // two-byte form.
            nbSeq = int(readLE16(ip)) + int(LONGNBSEQ);
            ip += 2;
        } else {
            RETURN_ERROR_IF(ip >= iend, srcSizeWrong);
            // The first byte less 0x80 is the high part: 0x81 0x02 gives (1 << 8) + 2 = 258.
            nbSeq = ((nbSeq - 0x80) << 8) + *ip++;
        }
    }
    *nbSeqPtr = nbSeq;

    if (nbSeq == 0) {
        // Without sequences nothing may follow the count, so leftover bytes are an error.
        RETURN_ERROR_IF(ip != iend, srcSizeWrong);
        return size_t(ip - istart);
    }

    RETURN_ERROR_IF(ip + 1 > iend, srcSizeWrong);
    // One byte holds the three table modes, two bits each from the top down; the lowest two bits
    // are not looked at.
    const symbolEncodingType_e LLtype = symbolEncodingType_e(*ip >> 6);
    const symbolEncodingType_e OFtype = symbolEncodingType_e((*ip >> 4) & 3);
    const symbolEncodingType_e MLtype = symbolEncodingType_e((*ip >> 2) & 3);
    ip++;

    {
        // The descriptions follow one another as literal length, offset, match length, and each
        // starts where the one before ended. They can share the workspace because the tables are
        // built one at a time.
        const size_t llhSize = buildSeqTable(dctx->entropy.LLTable, &dctx->LLTptr, LLtype, MaxLL, LLFSELog, ip,
                                             size_t(iend - ip), LL_base, LL_bits, LL_defaultDTable.cells,
                                             dctx->fseEntropy, dctx->workspace, sizeof(dctx->workspace));
        RETURN_ERROR_IF(ERR_isError(llhSize), corruptionDetected);
        ip += llhSize;
    }
    {
        // Offsets use their own log limit, and the default table covers fewer codes than a
        // described one may use.
        const size_t ofhSize = buildSeqTable(dctx->entropy.OFTable, &dctx->OFTptr, OFtype, MaxOff, OffFSELog, ip,
                                             size_t(iend - ip), OF_base, OF_bits, OF_defaultDTable.cells,
                                             dctx->fseEntropy, dctx->workspace, sizeof(dctx->workspace));
        RETURN_ERROR_IF(ERR_isError(ofhSize), corruptionDetected);
        ip += ofhSize;
    }
    {
        const size_t mlhSize = buildSeqTable(dctx->entropy.MLTable, &dctx->MLTptr, MLtype, MaxML, MLFSELog, ip,
                                             size_t(iend - ip), ML_base, ML_bits, ML_defaultDTable.cells,
                                             dctx->fseEntropy, dctx->workspace, sizeof(dctx->workspace));
        RETURN_ERROR_IF(ERR_isError(mlhSize), corruptionDetected);
        ip += mlhSize;
    }
    return size_t(ip - istart);
}

// Has to run before output goes to a new place, so that matches can still reach the previous
// segment. Only one older segment is kept; a further jump replaces it.
void ZSTD_checkContinuity(ZSTD_DCtx* dctx, const void* dst, size_t dstSize)
{
    if (dstSize > 0 && dst != dctx->previousDstEnd) {
        dctx->dictEnd = dctx->previousDstEnd;
        // Measured before prefixStart is overwritten. With a prefix from 1000 to 1500 and new
        // output at 9000, the older segment ends at 1500 and virtualStart becomes 8500, so 500
        // bytes of history remain reachable.
        const ptrdiff_t previousSegment = static_cast<const char*>(dctx->previousDstEnd) -
                                          static_cast<const char*>(dctx->prefixStart);
        dctx->virtualStart = static_cast<const char*>(dst) - previousSegment;
        dctx->prefixStart = dst;
        dctx->previousDstEnd = dst;
    }
}

// Decodes the literals, then the sequence header, then runs one of the two sequence decoders, and
// returns the number of bytes produced. An error at any step ends the block at once.
size_t ZSTD_decompressBlock_internal(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src,
                                     size_t srcSize, bool frame, streaming_operation streaming)
{
    const BYTE* ip = static_cast<const BYTE*>(src);
    RETURN_ERROR_IF(srcSize > ZSTD_BLOCKSIZE_MAX, srcSizeWrong);

    const size_t litCSize = ZSTD_decodeLiteralsBlock(dctx, src, srcSize, dst, dstCapacity, streaming);
    FORWARD_IF_ERROR(litCSize);
    ip += litCSize;
    srcSize -= litCSize;

    const size_t blockSizeMax =
        std::min(dstCapacity, frame ? size_t(dctx->fParams.blockSizeMax) : ZSTD_BLOCKSIZE_MAX);
    // The farthest distance a match in this block could need. It is computed on integers because
    // the virtual start need not lie in the same buffer as dst.
    const size_t totalHistorySize = size_t(reinterpret_cast<uintptr_t>(dst) + blockSizeMax -
                                           reinterpret_cast<uintptr_t>(dctx->virtualStart));

    int nbSeq = 0;
    const size_t seqHSize = ZSTD_decodeSeqHeaders(dctx, &nbSeq, ip, srcSize);
    FORWARD_IF_ERROR(seqHSize);
    ip += seqHSize;
    srcSize -= seqHSize;

    // Within 1 MiB of the top of the address space, the pointer sums formed during decoding could
    // wrap around.
    RETURN_ERROR_IF(reinterpret_cast<uintptr_t>(dst) > uintptr_t(-1) - (uintptr_t(1) << 20), dstSizeTooSmall);
    // Sequences produce output, so they need a destination; a block without any may still be
    // empty.
    RETURN_ERROR_IF((dst == nullptr || dstCapacity == 0) && nbSeq > 0, dstSizeTooSmall);

    // The prefetching decoder pays off for matches that reach past the
    // caches: a history above 1 MiB and an offset table whose far codes
    // (offsets of 1 MiB and more) take a fair share of the cells.
    bool usePrefetchDecoder = dctx->ddictIsCold != 0;
    // With 8 sequences or fewer the long decoder would only fill its ring and drain it, and the
    // table scan would be wasted.
    if (!usePrefetchDecoder && totalHistorySize > (size_t(1) << 20) && nbSeq > 8) {
        const OffsetInfo info = getOffsetInfo(dctx->OFTptr, nbSeq);
        // Seven of 256 cells is a little under 3 percent of the state space.
        usePrefetchDecoder = info.longOffsetShare >= 7;
    }
    // A cold dictionary forces the long decoder for one block only; after that the measured
    // criteria decide.
    dctx->ddictIsCold = 0;

    if (usePrefetchDecoder) return decompressSequencesLongBody(dctx, dst, dstCapacity, ip, srcSize, nbSeq);
    return decompressSequencesBody(dctx, dst, dstCapacity, ip, srcSize, nbSeq);
}

} // namespace zstd_decompress
