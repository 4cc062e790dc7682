// The sequences section of a compressed block.
#include "zstd_compress_sequences.h"

namespace zstd_compress {

using namespace zstd_fse;
using namespace zstd_bits;

namespace {

// floor(256 * log2(256 / i)): the cost in 1/256 bit of a symbol of probability i/256.
constexpr unsigned kInverseProbabilityLog256[257] = {
    0,   2048, 1792, 1642, 1536, 1453, 1386, 1329, 1280, 1236, 1197, 1162, 1130, 1100, 1073, 1047, 1024, 1001, 980,
    960, 941,  923,  906,  889,  874,  859,  844,  830,  817,  804,  791,  779,  768,  756,  745,  734,  724,  714,
    704, 694,  685,  676,  667,  658,  650,  642,  633,  626,  618,  610,  603,  595,  588,  581,  574,  567,  561,
    554, 548,  542,  535,  529,  523,  517,  512,  506,  500,  495,  489,  484,  478,  473,  468,  463,  458,  453,
    448, 443,  438,  434,  429,  424,  420,  415,  411,  407,  402,  398,  394,  390,  386,  382,  377,  373,  370,
    366, 362,  358,  354,  350,  347,  343,  339,  336,  332,  329,  325,  322,  318,  315,  311,  308,  305,  302,
    298, 295,  292,  289,  286,  282,  279,  276,  273,  270,  267,  264,  261,  258,  256,  253,  250,  247,  244,
    241, 239,  236,  233,  230,  228,  225,  222,  220,  217,  215,  212,  209,  207,  204,  202,  199,  197,  194,
    192, 190,  187,  185,  182,  180,  178,  175,  173,  171,  168,  166,  164,  162,  159,  157,  155,  153,  151,
    149, 146,  144,  142,  140,  138,  136,  134,  132,  130,  128,  126,  123,  121,  119,  117,  115,  114,  112,
    110, 108,  106,  104,  102,  100,  98,   96,   94,   93,   91,   89,   87,   85,   83,   82,   80,   78,   76,
    74,  73,   71,   69,   67,   66,   64,   62,   61,   59,   57,   55,   54,   52,   50,   49,   47,   46,   44,
    42,  41,   39,   37,   36,   34,   33,   31,   30,   28,   26,   25,   23,   22,   20,   19,   17,   16,   14,
    13,  11,   10,   8,    7,    5,    4,    2,    1,    0};

// Size of the table description that a compressed table would write.
size_t NCountCost(const unsigned* count, unsigned max, size_t nbSeq, unsigned FSELog)
{
    // The description goes into a scratch buffer and is thrown away; what matters is the length
    // that FSE_writeNCount returns. The buffer is FSE_NCOUNTBOUND bytes so that lack of room does
    // not spoil the measurement.
    BYTE wksp[FSE_NCOUNTBOUND];
    S16 norm[MaxSeq + 1];
    // The table log and the low-probability switch at 2048 follow the same formula as the
    // set_compressed case of ZSTD_buildCTable, so the estimate tracks what would be written. That
    // case may drop one count first, so the two can differ slightly.
    const U32 tableLog = FSE_optimalTableLog(FSELog, nbSeq, max);
    FORWARD_IF_ERROR(FSE_normalizeCount(norm, tableLog, count, nbSeq, max, nbSeq >= 2048));
    return FSE_writeNCount(wksp, sizeof(wksp), norm, max, tableLog);
}

// Cost in bits of the symbols with a table tailored to their counts.
size_t entropyCost(const unsigned* count, unsigned max, size_t total)
{
    unsigned cost = 0;
    for (unsigned s = 0; s <= max; ++s) {
        // Counts are scaled to a total of 256 to index the cost table. With total 1000, a count of
        // 500 gives 128, which costs 256, or 1 bit per symbol. A total of zero would divide by
        // zero, so callers need at least one sequence.
        unsigned norm = unsigned((256 * count[s]) / total);
        // A rare symbol rounds down to 0, whose table entry is 0 and would make it free. A count
        // of 3 in 1000 is raised to 1 and charged 2048, or 8 bits each.
        if (count[s] != 0 && norm == 0) norm = 1;
        cost += count[s] * kInverseProbabilityLog256[norm];
    }
    // Costs are summed in 1/256 bit and converted once at the end, so rounding is not repeated per
    // symbol.
    return cost >> 8;
}

} // namespace

// Cost in bits of coding the counted symbols with a given normalized distribution, such as a
// default one, without building its table. Each symbol with a non-zero count needs a non-zero
// norm, because index 0 of the cost table is 0 and would hide an impossible symbol.
size_t ZSTD_crossEntropyCost(const S16* norm, unsigned accuracyLog, const unsigned* count, unsigned max)
{
    // Norms sum to 1 << accuracyLog and the cost table works in 256ths, so accuracyLog may not
    // exceed 8. With a log of 6 the shift is 2: a norm of 4 becomes 16, and entry 16 is 1024, or 4
    // bits.
    const unsigned shift = 8 - accuracyLog;
    size_t cost = 0;
    for (unsigned s = 0; s <= max; ++s) {
        // A norm of -1 marks a low-probability symbol that holds a single table cell, so it is
        // priced as 1.
        const unsigned normAcc = norm[s] != -1 ? unsigned(norm[s]) : 1;
        const unsigned norm256 = normAcc << shift;
        cost += count[s] * kInverseProbabilityLog256[norm256];
    }
    return cost >> 8;
}

// Cost in bits of the counted symbols with an already built table, or an error if the table cannot
// code one of them. The selector relies on that error to rule out repeating a table that lacks a
// needed code.
size_t ZSTD_fseBitCost(const FSE_CTable* ctable, const unsigned* count, unsigned max)
{
    const unsigned kAccuracyLog = 8;
    size_t cost = 0;
    FSE_CState_t cstate;
    FSE_initCState(&cstate, ctable);
    // Symbols past the table's largest have no transform entry to read, so this check has to come
    // before the loop.
    if (FSE_ctableMaxSymbol(ctable) < max) return ZSTD_ERROR(generic);
    for (unsigned s = 0; s <= max; ++s) {
        // Absent symbols are skipped before the state check; a code missing from the table is no
        // obstacle when the block does not use it.
        if (count[s] == 0) continue;
        const unsigned tableLog = cstate.stateLog;
        const unsigned badCost = (tableLog + 1) << kAccuracyLog;
        const unsigned bitCost = FSE_bitCost(cstate.symbolTT, tableLog, s, kAccuracyLog);
        if (bitCost >= badCost) return ZSTD_ERROR(generic); // the code has no state in this table
        cost += size_t(count[s]) * bitCost;
    }
    return cost >> kAccuracyLog;
}

// Picks how one code table is sent and updates repeatMode for the next block. Strategies below
// ZSTD_lazy use cheap thresholds, the others compare estimated sizes. When set_repeat is returned,
// repeatMode keeps its value because the same table stays in force.
symbolEncodingType_e ZSTD_selectEncodingType(FSE_repeat* repeatMode, const unsigned* count, unsigned max,
                                             size_t mostFrequent, size_t nbSeq, unsigned FSELog,
                                             const FSE_CTable* prevCTable, const S16* defaultNorm,
                                             U32 defaultNormLog, ZSTD_defaultPolicy_e isDefaultAllowed,
                                             ZSTD_strategy strategy)
{
    // One code makes up the whole section, so no real distribution is needed. The repeat mode is
    // cleared in both outcomes.
    if (mostFrequent == nbSeq) {
        *repeatMode = FSE_repeat_none;
        if (isDefaultAllowed && nbSeq <= 2) return set_basic; // a one-byte RLE table costs more
        return set_rle;
    }
    if (strategy < ZSTD_lazy) {
        if (isDefaultAllowed) {
            const size_t staticFse_nbSeq_max = 1000;
            // Faster strategies get a larger multiplier and so need more sequences before a new
            // table is built. With strategy value 1 and a default log of 6, the minimum is 64 * 9
            // / 8 = 72 sequences.
            const size_t mult = 10 - size_t(strategy);
            const size_t baseLog = 3;
            const size_t dynamicFse_nbSeq_min = ((size_t(1) << defaultNormLog) * mult) >> baseLog;
            if (*repeatMode == FSE_repeat_valid && nbSeq < staticFse_nbSeq_max) return set_repeat;
            // Too few sequences cannot repay a table description, and a flat distribution gains
            // little from one. With a log of 6 and 640 sequences, a top count below 640 >> 5 = 20
            // counts as flat.
            if (nbSeq < dynamicFse_nbSeq_min || mostFrequent < (nbSeq >> (defaultNormLog - 1))) {
                *repeatMode = FSE_repeat_none;
                return set_basic;
            }
        }
    } else {
        // An unavailable choice gets an error code as its cost. Error codes are huge as size_t, so
        // it loses the comparisons below against any real cost.
        const size_t basicCost =
            isDefaultAllowed ? ZSTD_crossEntropyCost(defaultNorm, defaultNormLog, count, max) : ZSTD_ERROR(generic);
        const size_t repeatCost =
            *repeatMode != FSE_repeat_none ? ZSTD_fseBitCost(prevCTable, count, max) : ZSTD_ERROR(generic);
        const size_t nCountCost = NCountCost(count, max, nbSeq, FSELog);
        // The description size is in bytes and the symbol cost in bits, hence the shift by 3
        // before adding.
        const size_t compressedCost =
            ERR_isError(nCountCost) ? ZSTD_ERROR(generic) : (nCountCost << 3) + entropyCost(count, max, nbSeq);
        // Ties go to the default table first and then to the repeated one, as neither needs a
        // description.
        if (basicCost <= repeatCost && basicCost <= compressedCost) {
            *repeatMode = FSE_repeat_none;
            return set_basic;
        }
        if (repeatCost <= compressedCost) return set_repeat;
    }
    *repeatMode = FSE_repeat_check;
    // The new table may be reused by the next block, but only after checking that it covers that
    // block's codes, hence FSE_repeat_check.
    return set_compressed;
}

// Fills nextCTable for the chosen type and returns the bytes of table description written to dst,
// which is 0 for the repeated and default tables. In the compressed case count is modified, so the
// caller cannot reuse it as the true histogram.
size_t ZSTD_buildCTable(void* dst, size_t dstCapacity, FSE_CTable* nextCTable, U32 FSELog, symbolEncodingType_e type,
                        unsigned* count, U32 max, const BYTE* codeTable, size_t nbSeq, const S16* defaultNorm,
                        U32 defaultNormLog, U32 defaultMax, const FSE_CTable* prevCTable, size_t prevCTableSize,
                        void* entropyWorkspace, size_t entropyWorkspaceSize)
{
    BYTE* const op = static_cast<BYTE*>(dst);
    switch (type) {
    case set_rle:
        // With a single code present, max is that code, and the same value is sent as the one-byte
        // description.
        FORWARD_IF_ERROR(FSE_buildCTable_rle(nextCTable, BYTE(max)));
        RETURN_ERROR_IF(dstCapacity == 0, dstSizeTooSmall);
        *op = codeTable[0];
        return 1;
    case set_repeat:
        // The table is copied rather than left in place so that nextCTable is complete for
        // encoding this block and for a repeat by the following one.
        std::memcpy(nextCTable, prevCTable, prevCTableSize);
        return 0;
    case set_basic:
        FORWARD_IF_ERROR(FSE_buildCTable_wksp(nextCTable, defaultNorm, defaultMax, defaultNormLog, entropyWorkspace,
                                              entropyWorkspaceSize));
        return 0;
    case set_compressed: {
        S16 norm[MaxSeq + 1];
        size_t nbSeq_1 = nbSeq;
        const U32 tableLog = FSE_optimalTableLog(FSELog, nbSeq, max);
        // The last sequence's code only selects the initial state.
        if (count[codeTable[nbSeq - 1]] > 1) {
            // With 100 sequences and a last code counted 5 times, normalization sees 4 out of 99.
            // A count of 1 is left alone, since dropping it to 0 would leave the code without a
            // state to start from.
            count[codeTable[nbSeq - 1]]--;
            nbSeq_1--;
        }
        FORWARD_IF_ERROR(FSE_normalizeCount(norm, tableLog, count, nbSeq_1, max, nbSeq_1 >= 2048));
        const size_t NCountSize = FSE_writeNCount(op, dstCapacity, norm, max, tableLog);
        FORWARD_IF_ERROR(NCountSize);
        // The table is built from the same norm and log that were just described, so the decoder
        // rebuilds an identical one.
        FORWARD_IF_ERROR(FSE_buildCTable_wksp(nextCTable, norm, max, tableLog, entropyWorkspace, entropyWorkspaceSize));
        return NCountSize;
    }
    default:
        return ZSTD_ERROR(generic);
    }
}

// Writes the three interleaved state streams and the extra bits from the last sequence to the
// first, because the decoder reads the stream from its end. nbSeq must be at least 1: the last
// element is read unconditionally.
size_t ZSTD_encodeSequences(void* dst, size_t dstCapacity, const FSE_CTable* CTable_MatchLength,
                            const BYTE* mlCodeTable, const FSE_CTable* CTable_OffsetBits, const BYTE* ofCodeTable,
                            const FSE_CTable* CTable_LitLength, const BYTE* llCodeTable, const SeqDef* sequences,
                            size_t nbSeq)
{
    BIT_CStream_t blockStream;
    FSE_CState_t stateMatchLength, stateOffsetBits, stateLitLength;
    RETURN_ERROR_IF(ERR_isError(BIT_initCStream(&blockStream, dst, dstCapacity)), dstSizeTooSmall);

    // The states start from the last sequence, which the decoder reads first.
    FSE_initCState2(&stateMatchLength, CTable_MatchLength, mlCodeTable[nbSeq - 1]);
    FSE_initCState2(&stateOffsetBits, CTable_OffsetBits, ofCodeTable[nbSeq - 1]);
    FSE_initCState2(&stateLitLength, CTable_LitLength, llCodeTable[nbSeq - 1]);
    // BIT_addBits keeps the low bits of the value and the code implies the rest. A literal length
    // of 17 has code 16 and one extra bit, 1. The fields go in as literal length, match length,
    // offset, so the decoder meets the offset first.
    BIT_addBits(&blockStream, sequences[nbSeq - 1].litLength, LL_bits[llCodeTable[nbSeq - 1]]);
    BIT_addBits(&blockStream, sequences[nbSeq - 1].mlBase, ML_bits[mlCodeTable[nbSeq - 1]]);
    BIT_addBits(&blockStream, sequences[nbSeq - 1].offBase, ofCodeTable[nbSeq - 1]);
    BIT_flushBits(&blockStream);

    // The decrement happens in the test, which keeps the unsigned index from wrapping. Three
    // sequences visit indexes 1 and 0; a single sequence skips the loop.
    for (size_t n = nbSeq - 1; n-- > 0;) {
        const BYTE llCode = llCodeTable[n];
        const BYTE ofCode = ofCodeTable[n];
        const BYTE mlCode = mlCodeTable[n];
        const U32 llBits = LL_bits[llCode];
        // An offset code is also its number of extra bits: offBase 13 is 1101 in binary, so its
        // code is 3 and the bits 101 are stored.
        const U32 ofBits = ofCode;
        const U32 mlBits = ML_bits[mlCode];
        // States are written as offset, match length, literal length, the reverse of the order in
        // which the decoder updates them. Changing the order here breaks the format.
        FSE_encodeSymbol(&blockStream, &stateOffsetBits, ofCode);
        FSE_encodeSymbol(&blockStream, &stateMatchLength, mlCode);
        FSE_encodeSymbol(&blockStream, &stateLitLength, llCode);
        // Up to 7 bits can remain after a flush, and the three states add at most the sum of their
        // logs. With logs of 9, 9 and 8 the limit is 31: 30 extra bits still fit the 64-bit
        // container, 7 + 26 + 30 = 63.
        if (ofBits + mlBits + llBits >= 64 - 7 - (LLFSELog + MLFSELog + OffFSELog)) BIT_flushBits(&blockStream);
        BIT_addBits(&blockStream, sequences[n].litLength, llBits);
        BIT_addBits(&blockStream, sequences[n].mlBase, mlBits);
        // Beyond 56 extra bits, the 7 possible leftover bits would no longer fit with them, so the
        // lengths are flushed before the offset is added.
        if (ofBits + mlBits + llBits > 56) BIT_flushBits(&blockStream);
        BIT_addBits(&blockStream, sequences[n].offBase, ofBits);
        BIT_flushBits(&blockStream);
    }

    // The final states go last, and the decoder reads them first, as literal length, offset, match
    // length.
    FSE_flushCState(&blockStream, &stateMatchLength);
    FSE_flushCState(&blockStream, &stateOffsetBits);
    FSE_flushCState(&blockStream, &stateLitLength);
    // Closing adds the end mark that lets the decoder find the last bit. It returns 0 if the
    // stream ran out of room.
    const size_t streamSize = BIT_closeCStream(&blockStream);
    RETURN_ERROR_IF(streamSize == 0, dstSizeTooSmall);
    return streamSize;
}

} // namespace zstd_compress
