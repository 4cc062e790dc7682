// FSE encoding: accuracy-log choice, distribution normalization, the table
// description writer, compression tables and the two-state byte encoder.
#include "../common/fse.h"
#include "hist.h"

namespace zstd_fse {

namespace {

// highbit32 has no meaningful result for 0, so 0 is mapped to 0 here; the callers below can then
// pass an empty size or srcSize - 1 for a single byte.
unsigned highbitOrZero(U32 v) { return v ? highbit32(v) : 0; }

} // namespace

// Takes the smaller of two lower bounds, one from the input size and one from the alphabet. For
// srcSize 1000 and maxSymbolValue 255 they are 9 + 1 = 10 and 7 + 2 = 9, so the result is 9.
// FSE_normalizeCount rejects a table log below this value.
unsigned FSE_minTableLog(size_t srcSize, unsigned maxSymbolValue)
{
    const U32 minBitsSrc = highbitOrZero(U32(srcSize)) + 1;
    const U32 minBitsSymbols = highbitOrZero(maxSymbolValue) + 2;
    return minBitsSrc < minBitsSymbols ? minBitsSrc : minBitsSymbols;
}

// The order of the adjustments matters: the source size lowers the log first, then the minimum
// raises it again, and the fixed limits come last. With maxTableLog 11, srcSize 1000,
// maxSymbolValue 255 and minus 2, highbit32(999) - 2 gives 7, and the minimum of 9 then lifts it
// to 9 before the limits apply.
unsigned FSE_optimalTableLog_internal(unsigned maxTableLog, size_t srcSize, unsigned maxSymbolValue, unsigned minus)
{
    // A reduction larger than the source's bit count wraps around and so
    // leaves the log unchanged.
    const U32 maxBitsSrc = highbitOrZero(U32(srcSize - 1)) - minus;
    U32 tableLog = maxTableLog;
    const U32 minBits = FSE_minTableLog(srcSize, maxSymbolValue);
    if (tableLog == 0) tableLog = FSE_DEFAULT_TABLELOG;
    if (maxBitsSrc < tableLog) tableLog = maxBitsSrc;
    if (minBits > tableLog) tableLog = minBits;
    if (tableLog < FSE_MIN_TABLELOG) tableLog = FSE_MIN_TABLELOG;
    if (tableLog > FSE_MAX_TABLELOG) tableLog = FSE_MAX_TABLELOG;
    return tableLog;
}

unsigned FSE_optimalTableLog(unsigned maxTableLog, size_t srcSize, unsigned maxSymbolValue)
{
    return FSE_optimalTableLog_internal(maxTableLog, srcSize, maxSymbolValue, 2);
}

namespace {

// Secondary normalization, used when the rounding of the first pass would
// take too much from the most probable symbol.
size_t normalizeFallback(S16* norm, U32 tableLog, const unsigned* count, size_t total, U32 maxSymbolValue,
                         S16 lowProbCount)
{
    // A marker that differs from the stored values -1, 0 and positive shares. Symbols that carry
    // it are settled by the later passes.
    const S16 NOT_YET_ASSIGNED = -2;
    U32 distributed = 0;
    const U32 lowThreshold = U32(total >> tableLog);
    // About one and a half cells' worth of input, against one cell for lowThreshold. With total
    // 1000 and tableLog 5 the thresholds are 31 and 46: counts up to 31 get lowProbCount, 32 to 46
    // get one cell, and larger ones wait.
    U32 lowOne = U32((total * 3) >> (tableLog + 1));

    for (U32 s = 0; s <= maxSymbolValue; s++) {
        if (count[s] == 0) {
            norm[s] = 0;
            continue;
        }
        if (count[s] <= lowThreshold) {
            norm[s] = lowProbCount;
            distributed++;
            // total and distributed shrink together, so the later steps share out just the cells
            // and the input that are still open.
            total -= count[s];
            continue;
        }
        if (count[s] <= lowOne) {
            norm[s] = 1;
            distributed++;
            total -= count[s];
            continue;
        }
        norm[s] = NOT_YET_ASSIGNED;
    }
    U32 toDistribute = (1u << tableLog) - distributed;
    if (toDistribute == 0) return 0;

    // One open cell now stands for more input than lowOne, so a symbol slightly above lowOne could
    // be worth less than a cell and end with weight 0 in the last pass. The threshold is raised to
    // one and a half times the new average per cell.
    if (total / toDistribute > lowOne) {
        // The remaining symbols are numerous and small: give 1 to more of them.
        lowOne = U32((total * 3) / (toDistribute * 2));
        for (U32 s = 0; s <= maxSymbolValue; s++) {
            if (norm[s] == NOT_YET_ASSIGNED && count[s] <= lowOne) {
                norm[s] = 1;
                distributed++;
                total -= count[s];
            }
        }
        toDistribute = (1u << tableLog) - distributed;
    }

    // Symbols with a zero count are not included in distributed, so this branch needs an alphabet
    // without gaps. With gaps, the same situation is caught by the total == 0 branch.
    if (distributed == maxSymbolValue + 1) {
        // Every symbol got a minimal share: the rest goes to the most frequent one.
        U32 maxV = 0, maxC = 0;
        for (U32 s = 0; s <= maxSymbolValue; s++)
            if (count[s] > maxC) {
                maxV = s;
                maxC = count[s];
            }
        norm[maxV] = S16(norm[maxV] + S16(toDistribute));
        return 0;
    }

    if (total == 0) {
        // Only small symbols are left: hand out the rest one by one.
        for (U32 s = 0; toDistribute > 0; s = (s + 1) % (maxSymbolValue + 1))
            if (norm[s] > 0) {
                toDistribute--;
                norm[s]++;
            }
        return 0;
    }

    // Fixed-point arithmetic with vStepLog fractional bits. Cells are assigned by the rounded
    // running total rather than per symbol, so rounding errors don't add up and the weights sum to
    // toDistribute. Counts 50 and 70 sharing 11 cells give boundaries 0, 5 and 11, thus weights 5
    // and 6.
    const U64 vStepLog = 62 - tableLog;
    const U64 mid = (U64(1) << (vStepLog - 1)) - 1;
    const U64 rStep = ((U64(toDistribute) << vStepLog) + mid) / U32(total);
    U64 tmpTotal = mid;
    for (U32 s = 0; s <= maxSymbolValue; s++) {
        if (norm[s] == NOT_YET_ASSIGNED) {
            const U64 end = tmpTotal + count[s] * rStep;
            const U32 sStart = U32(tmpTotal >> vStepLog);
            const U32 sEnd = U32(end >> vStepLog);
            const U32 weight = sEnd - sStart;
            // A present symbol without a cell could not be encoded, so this is reported as an
            // error instead of being stored as 0.
            if (weight < 1) return ZSTD_ERROR(generic);
            norm[s] = S16(weight);
            tmpTotal = end;
        }
    }
    return 0;
}

} // namespace

// Scales the counts to shares that sum to 1 << tableLog, with -1 counting as one cell. Returns the
// table log used, 0 when one symbol makes up the whole input, or an error. total must be the
// non-zero sum of the counts, since it is used as a divisor.
size_t FSE_normalizeCount(S16* normalizedCounter, unsigned tableLog, const unsigned* count, size_t total,
                          unsigned maxSymbolValue, unsigned useLowProbCount)
{
    if (tableLog == 0) tableLog = FSE_DEFAULT_TABLELOG;
    if (tableLog < FSE_MIN_TABLELOG) return ZSTD_ERROR(generic);
    if (tableLog > FSE_MAX_TABLELOG) return ZSTD_ERROR(tableLogTooLarge);
    if (tableLog < FSE_minTableLog(total, maxSymbolValue)) return ZSTD_ERROR(generic);

    static constexpr U32 rtbTable[] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};
    const S16 lowProbCount = useLowProbCount ? -1 : 1;
    // A count times step is its share of the input with 62 fractional bits; shifting right by
    // scale turns that into whole cells. With total 100 and tableLog 5, a count of 30 is worth 9.6
    // cells and yields 9.
    const U64 scale = 62 - tableLog;
    const U64 step = (U64(1) << 62) / U32(total);
    const U64 vStep = U64(1) << (scale - 20);
    int stillToDistribute = 1 << tableLog;
    unsigned largest = 0;
    S16 largestP = 0;
    const U32 lowThreshold = U32(total >> tableLog);

    for (unsigned s = 0; s <= maxSymbolValue; s++) {
        if (count[s] == total) return 0; // one symbol: the caller uses an RLE table
        if (count[s] == 0) {
            normalizedCounter[s] = 0;
            continue;
        }
        if (count[s] <= lowThreshold) {
            normalizedCounter[s] = lowProbCount;
            stillToDistribute--;
        } else {
            S16 proba = S16((count[s] * step) >> scale);
            // Small shares suffer most from truncation, so they are rounded up when the remainder
            // beats a limit that depends on the share. The table is in units of 1/2^20 of a cell:
            // for share 1 the limit is about 0.45, so a count of 5 out of 100 at tableLog 5, worth
            // 1.6 cells, becomes 2. Shares of 8 or more stay truncated.
            if (proba < 8) {
                const U64 restToBeat = vStep * rtbTable[proba];
                proba = S16(proba + ((count[s] * step) - (U64(proba) << scale) > restToBeat));
            }
            if (proba > largestP) {
                largestP = proba;
                largest = s;
            }
            normalizedCounter[s] = proba;
            stillToDistribute -= proba;
        }
    }
    // Rounding up can hand out more cells than exist, which makes stillToDistribute negative. The
    // most probable symbol absorbs the difference unless it would lose half its share or more:
    // with 10 cells a debt of 4 leaves 6, while a debt of 5 starts the fallback, which recomputes
    // the whole array.
    if (-stillToDistribute >= (normalizedCounter[largest] >> 1)) {
        FORWARD_IF_ERROR(normalizeFallback(normalizedCounter, tableLog, count, total, maxSymbolValue, lowProbCount));
    } else {
        normalizedCounter[largest] = S16(normalizedCounter[largest] + stillToDistribute);
    }
    return tableLog;
}

size_t FSE_NCountWriteBound(unsigned maxSymbolValue, unsigned tableLog)
{
    // The 4 covers the table log field, and the final 2 allows for the last flush, which stores
    // two bytes even when fewer are used. For maxSymbolValue 11 and tableLog 6 this is (72 + 6) /
    // 8 + 3 = 12 bytes.
    const size_t maxHeaderSize = (((maxSymbolValue + 1) * tableLog + 4 + 2) / 8) + 1 + 2;
    return maxSymbolValue ? maxHeaderSize : FSE_NCOUNTBOUND;
}

namespace {

// Writes the table log in 4 bits, then the shares in symbol order with a width that shrinks as
// fewer cells remain. With writeIsSafe the caller guarantees enough space and the bounds checks
// are skipped.
size_t writeNCountGeneric(BYTE* const ostart, size_t headerBufferSize, const S16* normalizedCounter,
                          unsigned maxSymbolValue, unsigned tableLog, bool writeIsSafe)
{
    BYTE* out = ostart;
    BYTE* const oend = ostart + headerBufferSize;
    const int tableSize = 1 << tableLog;
    // One more than the cells still to be described, so a complete distribution ends at exactly 1.
    // The loop stops there, which leaves trailing zero symbols unwritten.
    int remaining = tableSize + 1;
    int threshold = tableSize;
    int nbBits = int(tableLog) + 1;
    const unsigned alphabetSize = maxSymbolValue + 1;
    bool previousIs0 = false;
    U32 bitStream = tableLog - FSE_MIN_TABLELOG;
    int bitCount = 4;
    unsigned symbol = 0;

    // Moves 16 bits out of the accumulator but leaves bitCount to the caller. The 24-zero case
    // adds and flushes 16 bits at once, so its bitCount stays unchanged.
    auto flush16 = [&]() -> bool {
        if (!writeIsSafe && oend - out < 2) return false;
        out[0] = BYTE(bitStream);
        out[1] = BYTE(bitStream >> 8);
        out += 2;
        bitStream >>= 16;
        return true;
    };

    while (symbol < alphabetSize && remaining > 1) {
        // After a zero share, the number of further zeros follows in 2-bit groups: 3 means three
        // more and continue, 0 to 2 ends the run. Five more zeros are written as 3 then 2. A run
        // of 24 is eight groups of 3, which is the 0xFFFF added below.
        if (previousIs0) {
            unsigned start = symbol;
            while (symbol < alphabetSize && !normalizedCounter[symbol]) symbol++;
            if (symbol == alphabetSize) break;
            while (symbol >= start + 24) {
                start += 24;
                bitStream += 0xFFFFu << bitCount;
                if (!flush16()) return ZSTD_ERROR(dstSizeTooSmall);
            }
            while (symbol >= start + 3) {
                start += 3;
                bitStream += 3u << bitCount;
                bitCount += 2;
            }
            bitStream += (symbol - start) << bitCount;
            bitCount += 2;
            if (bitCount > 16) {
                if (!flush16()) return ZSTD_ERROR(dstSizeTooSmall);
                bitCount -= 16;
            }
        }
        {
            int count = normalizedCounter[symbol++];
            // Number of small values that can be written with one bit less. At tableLog 5,
            // remaining is 33 and threshold 32, so max is 30: values below 30 take 5 bits, 30 and
            // 31 take 6, and 32 and 33 are moved to 62 and 63. The low 5 bits then tell a reader
            // whether a sixth bit follows.
            const int max = (2 * threshold - 1) - remaining;
            remaining -= count < 0 ? -count : count;
            count++; // +1 so that a less-than-one probability is written as 0
            if (count >= threshold) count += max;
            bitStream += U32(count) << bitCount;
            bitCount += nbBits;
            bitCount -= (count < max);
            previousIs0 = count == 1;
            if (remaining < 1) return ZSTD_ERROR(generic);
            // Keeps threshold at the largest power of two not above remaining, with nbBits one
            // more than its log, as the next share can't exceed what is left.
            while (remaining < threshold) {
                nbBits--;
                threshold >>= 1;
            }
        }
        if (bitCount > 16) {
            if (!flush16()) return ZSTD_ERROR(dstSizeTooSmall);
            bitCount -= 16;
        }
    }
    if (remaining != 1) return ZSTD_ERROR(generic);

    if (!writeIsSafe && oend - out < 2) return ZSTD_ERROR(dstSizeTooSmall);
    out[0] = BYTE(bitStream);
    out[1] = BYTE(bitStream >> 8);
    // Two bytes were stored, but the output advances only over those that hold used bits.
    out += (bitCount + 7) / 8;
    return size_t(out - ostart);
}

} // namespace

size_t FSE_writeNCount(void* buffer, size_t bufferSize, const S16* normalizedCounter, unsigned maxSymbolValue,
                       unsigned tableLog)
{
    if (tableLog > FSE_MAX_TABLELOG) return ZSTD_ERROR(tableLogTooLarge);
    if (tableLog < FSE_MIN_TABLELOG) return ZSTD_ERROR(generic);
    // The bound is computed once here so that a large enough buffer avoids a check at every flush.
    const bool safe = bufferSize >= FSE_NCountWriteBound(maxSymbolValue, tableLog);
    return writeNCountGeneric(static_cast<BYTE*>(buffer), bufferSize, normalizedCounter, maxSymbolValue, tableLog,
                              safe);
}

// Lays out ct as a header word, the state table of 16-bit cells, then one transform per symbol.
// Expects shares that sum to 1 << tableLog, as FSE_normalizeCount delivers them. The workspace
// holds the cumulative starts followed by the symbol of each cell.
size_t FSE_buildCTable_wksp(FSE_CTable* ct, const S16* normalizedCounter, unsigned maxSymbolValue, unsigned tableLog,
                            void* workSpace, size_t wkspSize)
{
    if (FSE_BUILD_CTABLE_WORKSPACE_SIZE(maxSymbolValue, tableLog) > wkspSize) return ZSTD_ERROR(tableLogTooLarge);
    const U32 tableSize = 1u << tableLog;
    const U32 tableMask = tableSize - 1;
    U16* const header = reinterpret_cast<U16*>(ct);
    U16* const tableU16 = header + 2;
    // Two 16-bit states fit in one word: at tableLog 6 the 64 states fill 32 words and the
    // transforms start at ct + 33. A log of 0 still reserves one word, matching
    // FSE_buildCTable_rle.
    FSE_symbolCompressionTransform* const symbolTT =
        reinterpret_cast<FSE_symbolCompressionTransform*>(ct + 1 + (tableLog ? tableSize >> 1 : 1));
    // For tables of 16 cells or more the step is odd, so it shares no factor with the power-of-two
    // size and the walk reaches each cell once before repeating. For 64 cells it is 43.
    const U32 step = (tableSize >> 1) + (tableSize >> 3) + 3;
    const U32 maxSV1 = maxSymbolValue + 1;
    U16* const cumul = static_cast<U16*>(workSpace);
    BYTE* const tableSymbol = reinterpret_cast<BYTE*>(cumul + maxSV1 + 1);
    U32 highThreshold = tableSize - 1;

    header[0] = U16(tableLog);
    header[1] = U16(maxSymbolValue);

    // Low-probability symbols take the highest cells, one each.
    cumul[0] = 0;
    for (U32 u = 1; u <= maxSV1; u++) {
        if (normalizedCounter[u - 1] == -1) {
            cumul[u] = U16(cumul[u - 1] + 1);
            tableSymbol[highThreshold--] = BYTE(u - 1);
        } else {
            cumul[u] = U16(cumul[u - 1] + normalizedCounter[u - 1]);
        }
    }
    cumul[maxSV1] = U16(tableSize + 1);

    // Spread the other symbols over the cells below.
    U32 position = 0;
    for (U32 s = 0; s < maxSV1; s++) {
        for (int n = 0; n < normalizedCounter[s]; n++) {
            tableSymbol[position] = BYTE(s);
            // Cells above highThreshold already belong to low-probability symbols, so the walk
            // steps past them.
            do {
                position = (position + step) & tableMask;
            } while (position > highThreshold);
        }
    }

    // Groups the states by symbol, in rising order within a group, by using cumul as a write
    // cursor. Stored states run from tableSize to 2 * tableSize - 1.
    for (U32 u = 0; u < tableSize; u++) {
        const BYTE s = tableSymbol[u];
        tableU16[cumul[s]++] = U16(tableSize + u);
    }

    int total = 0;
    for (unsigned s = 0; s <= maxSymbolValue; s++) {
        switch (normalizedCounter[s]) {
        case 0:
            symbolTT[s].deltaFindState = 0;
            // An absent symbol has no state. Its value makes it appear to cost tableLog + 1 bits,
            // more than a present symbol can cost.
            symbolTT[s].deltaNbBits = ((tableLog + 1) << 16) - (1u << tableLog);
            break;
        case -1:
        case 1:
            symbolTT[s].deltaNbBits = (tableLog << 16) - (1u << tableLog);
            symbolTT[s].deltaFindState = total - 1;
            total++;
            break;
        default: {
            // deltaNbBits is built so that adding the state and shifting right by 16 gives the
            // number of bits to emit. At tableLog 6 and share 5, maxBitsOut is 4 and minStatePlus
            // 80: states from 80 emit 4 bits and those below emit 3. The shifted states fall in 5
            // to 9, which deltaFindState maps to the symbol's five cells.
            const U32 maxBitsOut = tableLog - highbit32(U32(normalizedCounter[s] - 1));
            const U32 minStatePlus = U32(normalizedCounter[s]) << maxBitsOut;
            symbolTT[s].deltaNbBits = (maxBitsOut << 16) - minStatePlus;
            symbolTT[s].deltaFindState = total - normalizedCounter[s];
            total += normalizedCounter[s];
        }
        }
    }
    return 0;
}

// Builds a table of log 0 in which symbolValue costs no bits and the state stays 0. The transform
// of that one symbol is filled in, so no other byte may be encoded with it.
size_t FSE_buildCTable_rle(FSE_CTable* ct, BYTE symbolValue)
{
    U16* const header = reinterpret_cast<U16*>(ct);
    U16* const tableU16 = header + 2;
    FSE_symbolCompressionTransform* const symbolTT = reinterpret_cast<FSE_symbolCompressionTransform*>(ct + 2);
    header[0] = 0;
    header[1] = symbolValue;
    tableU16[0] = 0;
    tableU16[1] = 0;
    symbolTT[symbolValue].deltaNbBits = 0;
    symbolTT[symbolValue].deltaFindState = 0;
    return 0;
}

size_t FSE_compress_usingCTable(void* dst, size_t dstSize, const void* src, size_t srcSize, const FSE_CTable* ct)
{
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip = istart + srcSize;
    // Each of the two states takes one byte as its starting value, so tiny inputs leave nothing
    // worth encoding. A return of 0 means not compressed.
    if (srcSize <= 2) return 0;
    BIT_CStream_t bitC;
    if (ERR_isError(BIT_initCStream(&bitC, dst, dstSize))) return 0;

    FSE_CState_t stateA, stateB;
    // Input is consumed from the end, and the start is arranged so that stateA handles the first
    // byte of src. Seven bytes go A, B, A, then B, A, B, A; six go B, A, then B, A, B, A.
    if (srcSize & 1) {
        FSE_initCState2(&stateA, ct, *--ip);
        FSE_initCState2(&stateB, ct, *--ip);
        FSE_encodeSymbol(&bitC, &stateA, *--ip);
        BIT_flushBits(&bitC);
    } else {
        FSE_initCState2(&stateB, ct, *--ip);
        FSE_initCState2(&stateA, ct, *--ip);
    }
    // Handles a leftover pair so that the main loop can take four bytes per pass without testing
    // in between.
    if ((srcSize - 2) & 2) {
        FSE_encodeSymbol(&bitC, &stateB, *--ip);
        FSE_encodeSymbol(&bitC, &stateA, *--ip);
        BIT_flushBits(&bitC);
    }
    while (ip > istart) {
        FSE_encodeSymbol(&bitC, &stateB, *--ip);
        FSE_encodeSymbol(&bitC, &stateA, *--ip);
        FSE_encodeSymbol(&bitC, &stateB, *--ip);
        FSE_encodeSymbol(&bitC, &stateA, *--ip);
        BIT_flushBits(&bitC);
    }
    // stateA is written last so that a reader going backward meets it first, in line with the
    // first byte belonging to stateA.
    FSE_flushCState(&bitC, &stateB);
    FSE_flushCState(&bitC, &stateA);
    return BIT_closeCStream(&bitC);
}

} // namespace zstd_fse
