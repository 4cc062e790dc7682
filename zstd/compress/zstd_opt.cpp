// The optimal parsers. Prices estimate, in 1/256 bit, what each literal,
// literal length and match will cost from the statistics kept across blocks.
// At each position a sorted binary tree yields every useful match length;
// a forward pass records the cheapest way to reach each position, and a
// backward walk from the furthest one picks the path that is stored.
#include "zstd_opt.h"

#include "hist.h"

#include <algorithm>

namespace zstd_compress {

namespace {

// Marks positions that have no path yet. It leaves room in a signed int for further costs to be
// added without overflow.
inline constexpr int ZSTD_MAX_PRICE = 1 << 30;
// The number of positions a segment of the parse may span; longer matches end the segment at once.
inline constexpr U32 ZSTD_OPT_NUM = 1u << 12;
// First blocks up to this size give too few samples for statistics and use fixed prices, unless
// earlier tables can be used.
inline constexpr U32 ZSTD_PREDEF_THRESHOLD = 8;
// Prices are fixed point: 256 stands for one bit.
inline constexpr U32 BITCOST_MULTIPLIER = 1u << 8;

// Candidates are stored in order of strictly growing length, so the last one is the longest; the
// parse relies on this.
struct ZSTD_match_t {
    U32 off; // offset value
    U32 len;
};

// The cheapest known way to arrive at one position. With `mlen` 0 it arrives by a literal and
// `litlen` counts the literals pending so far; otherwise `litlen` is the run before the match.
// `rep` is the repeat history after arriving.
struct ZSTD_optimal_t {
    int price;
    U32 off;
    U32 mlen;
    U32 litlen;
    U32 rep[ZSTD_REP_NUM];
};
static_assert(sizeof(ZSTD_match_t) == 8 && sizeof(ZSTD_optimal_t) == 28);

// ---- statistics and prices -----------------------------------------------------------------

inline U32 bitWeight(U32 stat) { return highbit32(stat + 1) * BITCOST_MULTIPLIER; }

// Approximates log2 with a fraction. A raw count of 5 becomes 6, whose high bit is 2, giving 512 +
// 384 = 896, or 3.5 bits. That is about one bit more than the true logarithm, but prices are
// differences of two weights, so the excess cancels.
inline U32 fracWeight(U32 rawStat)
{
    const U32 stat = rawStat + 1;
    const U32 hb = highbit32(stat);
    return hb * BITCOST_MULTIPLIER + ((stat << 8) >> hb);
}

// Level 0 uses whole bits, which is quicker; higher levels use the fractional form.
inline U32 weight(U32 stat, int optLevel) { return optLevel ? fracWeight(stat) : bitWeight(stat); }

inline bool compressedLiterals(const optState_t* optPtr)
{
    return optPtr->literalCompressionMode != ZSTD_ps_disable;
}

// Caches the weight of each total. A symbol's price is the weight of the total minus the weight of
// its own count, so these must be refreshed once counts have changed, and at the same level as the
// symbol weights.
void setBasePrices(optState_t* optPtr, int optLevel)
{
    if (compressedLiterals(optPtr)) optPtr->litSumBasePrice = weight(optPtr->litSum, optLevel);
    optPtr->litLengthSumBasePrice = weight(optPtr->litLengthSum, optLevel);
    optPtr->matchLengthSumBasePrice = weight(optPtr->matchLengthSum, optLevel);
    optPtr->offCodeSumBasePrice = weight(optPtr->offCodeSum, optLevel);
}

U32 sumU32(const unsigned table[], size_t nbElts)
{
    U32 total = 0;
    for (size_t n = 0; n < nbElts; n++) total += table[n];
    return total;
}

enum base_directive_e { base_0possible = 0, base_1guaranteed = 1 };

// Shrinks the counts by a shift and returns the new total. With base_1guaranteed each symbol ends
// with at least 1; with base_0possible an unseen symbol stays at 0. A count of 300 shifted by 8
// becomes 2.
U32 downscaleStats(unsigned* table, U32 lastEltIndex, U32 shift, base_directive_e base1)
{
    U32 sum = 0;
    for (U32 s = 0; s < lastEltIndex + 1; s++) {
        const unsigned base = base1 ? 1 : (table[s] > 0);
        const unsigned newStat = base + (table[s] >> shift);
        sum += newStat;
        table[s] = newStat;
    }
    return sum;
}

// Brings a table's total down towards 1 << logTarget so that recent blocks weigh more than old
// ones. A total of 20000 with a target of 12 gives factor 4 and a shift of 2. Totals below twice
// the target are returned unchanged.
U32 scaleStats(unsigned* table, U32 lastEltIndex, U32 logTarget)
{
    const U32 prevsum = sumU32(table, lastEltIndex + 1);
    const U32 factor = prevsum >> logTarget;
    if (factor <= 1) return prevsum;
    return downscaleStats(table, lastEltIndex, highbit32(factor), base_1guaranteed);
}

// Starting counts for a first block without earlier tables: the shortest literal runs are assumed
// to be the likeliest.
inline constexpr unsigned baseLLfreqs[MaxLL + 1] = {4, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Starting counts for offset codes. The extra weight on code 0 favours the first repeat offset.
inline constexpr unsigned baseOFCfreqs[MaxOff + 1] = {6, 2, 1, 1, 2, 3, 4, 4, 4, 3, 2, 1, 1, 1, 1, 1,
                                                       1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Rounds the state table's delta up to the larger of the one or two bit counts a symbol can cost.
// The delta holds that count in its upper 16 bits with a small amount subtracted, hence the
// addition before the shift.
inline U32 fseMaxNbBits(const FSE_CTable* ctable, U32 symbol)
{
    const auto* const symbolTT = zstd_fse::FSE_ctableSymbolTT(ctable);
    return (symbolTT[symbol].deltaNbBits + ((1u << 16) - 1)) >> 16;
}

// Sets up the counts before a block is parsed. A zero litLengthSum means that nothing has been
// gathered yet; after this call it is no longer zero, so later blocks build on the running counts.
void prepareStats(optState_t* optPtr, const BYTE* src, size_t srcSize, int optLevel)
{
    const int compressedLits = compressedLiterals(optPtr);
    optPtr->priceType = zop_dynamic;

    if (optPtr->litLengthSum == 0) {
        // First block: derive the statistics from the previous tables, or from the block itself.
        if (srcSize <= ZSTD_PREDEF_THRESHOLD) optPtr->priceType = zop_predef;
        // A valid Huffman table is taken as the sign that earlier entropy tables can be read. It
        // also overrides the fixed prices chosen for a tiny block.
        if (optPtr->symbolCosts->huf.repeatMode == zstd_huf::HUF_repeat_valid) {
            optPtr->priceType = zop_dynamic;
            if (compressedLits) {
                const U32 scaleLog = 11;
                optPtr->litSum = 0;
                for (U32 lit = 0; lit <= MaxLit; lit++) {
                    const U32 bitCost = zstd_huf::HUF_getNbBitsFromCTable(optPtr->symbolCosts->huf.CTable, lit);
                    // Turns a code length back into a count: with a scale of 11, a 3-bit code
                    // gives 256 and an 11-bit code gives 1. A symbol without a code still gets 1.
                    // Lengths must not exceed the scale.
                    optPtr->litFreq[lit] = bitCost ? 1u << (scaleLog - bitCost) : 1;
                    optPtr->litSum += optPtr->litFreq[lit];
                }
            }
            struct Table {
                unsigned* freq;
                U32* sum;
                const FSE_CTable* ctable;
                U32 maxSymbol;
            };
            const ZSTD_fseCTables_t& fse = optPtr->symbolCosts->fse;
            const Table tables[3] = {
                {optPtr->litLengthFreq, &optPtr->litLengthSum, fse.litlengthCTable, MaxLL},
                {optPtr->matchLengthFreq, &optPtr->matchLengthSum, fse.matchlengthCTable, MaxML},
                {optPtr->offCodeFreq, &optPtr->offCodeSum, fse.offcodeCTable, MaxOff},
            };
            for (const Table& t : tables) {
                const U32 scaleLog = 10;
                *t.sum = 0;
                for (U32 s = 0; s <= t.maxSymbol; s++) {
                    const U32 bitCost = fseMaxNbBits(t.ctable, s);
                    // The same conversion for the sequence codes, on a scale of 10: a cost of 4
                    // bits gives a count of 64.
                    t.freq[s] = bitCost ? 1u << (scaleLog - bitCost) : 1;
                    *t.sum += t.freq[s];
                }
            }
        } else {
            if (compressedLits) {
                unsigned lit = MaxLit;
                // Without earlier tables the literal counts come from the block itself, shrunk by
                // 256 so that they adapt quickly once sequences are stored. Absent bytes stay at
                // 0.
                zstd_hist::HIST_count_simple(optPtr->litFreq, &lit, src, srcSize);
                optPtr->litSum = downscaleStats(optPtr->litFreq, MaxLit, 8, base_0possible);
            }
            std::memcpy(optPtr->litLengthFreq, baseLLfreqs, sizeof(baseLLfreqs));
            optPtr->litLengthSum = sumU32(baseLLfreqs, MaxLL + 1);
            // Match lengths start out equally likely.
            for (U32 ml = 0; ml <= MaxML; ml++) optPtr->matchLengthFreq[ml] = 1;
            optPtr->matchLengthSum = MaxML + 1;
            std::memcpy(optPtr->offCodeFreq, baseOFCfreqs, sizeof(baseOFCfreqs));
            optPtr->offCodeSum = sumU32(baseOFCfreqs, MaxOff + 1);
        }
    } else {
        // Later blocks: scale the running statistics down.
        if (compressedLits) optPtr->litSum = scaleStats(optPtr->litFreq, MaxLit, 12);
        // The sequence tables aim at totals around 2048, half the literal target, since a block
        // adds fewer sequences than literals.
        optPtr->litLengthSum = scaleStats(optPtr->litLengthFreq, MaxLL, 11);
        optPtr->matchLengthSum = scaleStats(optPtr->matchLengthFreq, MaxML, 11);
        optPtr->offCodeSum = scaleStats(optPtr->offCodeFreq, MaxOff, 11);
    }
    // The totals have just changed in every branch above, so the cached weights are renewed here.
    setBasePrices(optPtr, optLevel);
}

// Prices the literal bytes alone; the length code is priced by litLengthPrice. Uncompressed
// literals cost 8 bits each and the fixed prices assume 6.
U32 rawLiteralsCost(const BYTE* literals, U32 litLength, const optState_t* optPtr, int optLevel)
{
    if (litLength == 0) return 0;
    if (!compressedLiterals(optPtr)) return (litLength << 3) * BITCOST_MULTIPLIER;
    if (optPtr->priceType == zop_predef) return (litLength * 6) * BITCOST_MULTIPLIER;
    // Starts from the total's weight for each literal, then subtracts the weight of every byte's
    // own count.
    U32 price = optPtr->litSumBasePrice * litLength;
    const U32 litPriceMax = optPtr->litSumBasePrice - BITCOST_MULTIPLIER;
    for (U32 u = 0; u < litLength; u++) {
        U32 litPrice = weight(optPtr->litFreq[literals[u]], optLevel);
        // Caps the subtraction so that a literal costs at least one bit, the shortest code Huffman
        // can give.
        if (litPrice > litPriceMax) litPrice = litPriceMax;
        price -= litPrice;
    }
    return price;
}

// Prices the code for a literal run, including its extra bits. A run of 0 has a price too, because
// each sequence carries a length code.
U32 litLengthPrice(U32 litLength, const optState_t* optPtr, int optLevel)
{
    if (optPtr->priceType == zop_predef) return weight(litLength, optLevel);
    // The largest block has no code of its own: one bit above the length below it.
    if (litLength == ZSTD_BLOCKSIZE_MAX)
        return BITCOST_MULTIPLIER + litLengthPrice(U32(ZSTD_BLOCKSIZE_MAX) - 1, optPtr, optLevel);
    const U32 llCode = ZSTD_LLcode(litLength);
    return LL_bits[llCode] * BITCOST_MULTIPLIER + optPtr->litLengthSumBasePrice -
           weight(optPtr->litLengthFreq[llCode], optLevel);
}

// Prices the offset and length of a match, without the literals before it. matchLength must be at
// least MINMATCH, or the subtraction wraps.
inline U32 getMatchPrice(U32 offBase, U32 matchLength, const optState_t* optPtr, int optLevel)
{
    // The code is the position of the high bit and is also the number of extra bits that follow:
    // an offBase of 1000 has code 9 and costs 9 raw bits plus the price of the code.
    const U32 offCode = highbit32(offBase);
    const U32 mlBase = matchLength - MINMATCH;
    // Fixed pricing charges 16 bits on top of the offset bits and a weight that grows with the
    // length.
    if (optPtr->priceType == zop_predef) return weight(mlBase, optLevel) + ((16 + offCode) * BITCOST_MULTIPLIER);
    U32 price = (offCode * BITCOST_MULTIPLIER) + (optPtr->offCodeSumBasePrice - weight(optPtr->offCodeFreq[offCode], optLevel));
    // Long offsets cost decompression speed: btopt avoids them.
    if ((optLevel < 2) && offCode >= 20) price += (offCode - 19) * 2 * BITCOST_MULTIPLIER;
    const U32 mlCode = ZSTD_MLcode(mlBase);
    price += (ML_bits[mlCode] * BITCOST_MULTIPLIER) +
             (optPtr->matchLengthSumBasePrice - weight(optPtr->matchLengthFreq[mlCode], optLevel));
    // A fifth of a bit per sequence tips near ties towards paths with fewer sequences.
    price += BITCOST_MULTIPLIER / 5;
    return price;
}

// Counts a sequence that was really stored, so that the following segments are priced with it.
// Each sum moves with its table; if they drifted apart, the prices would be wrong.
void updateStats(optState_t* optPtr, U32 litLength, const BYTE* literals, U32 offBase, U32 matchLength)
{
    if (compressedLiterals(optPtr)) {
        // Literals count double, so the literal statistics follow the data faster.
        for (U32 u = 0; u < litLength; u++) optPtr->litFreq[literals[u]] += 2;
        optPtr->litSum += litLength * 2;
    }
    optPtr->litLengthFreq[ZSTD_LLcode(litLength)]++;
    optPtr->litLengthSum++;
    optPtr->offCodeFreq[highbit32(offBase)]++;
    optPtr->offCodeSum++;
    optPtr->matchLengthFreq[ZSTD_MLcode(matchLength - MINMATCH)]++;
    optPtr->matchLengthSum++;
}

// ---- the sorted binary tree --------------------------------------------------------------------

inline U32 readMinMatch(const void* memPtr, U32 length)
{
    // Loads 4 bytes even for a length of 3 and masks off the last one, so 4 bytes must be
    // readable. Results compare equal only for equal prefixes of the given length.
    return length == 3 ? (readLE32(memPtr) & 0x00FFFFFFu) : readLE32(memPtr);
}

// The multiplier's low byte is zero, so the fourth byte loaded is shifted out of the 32-bit
// product and the hash depends on three bytes only.
inline size_t hash3Ptr(const void* p, U32 h3) { return (readLE32(p) * 0x35A7BD00u) >> (32 - h3); }

// Looks up the latest earlier position with the same 3-byte hash. Positions from *nextToUpdate3 up
// to but not including ip are indexed first, so the result cannot be ip itself. It is only a
// candidate and still has to be verified.
U32 insertAndFindFirstIndexHash3(const ZSTD_matchState_t* ms, U32* nextToUpdate3, const BYTE* const ip)
{
    U32* const hashTable3 = ms->hashTable3;
    const U32 hashLog3 = ms->hashLog3;
    const BYTE* const base = ms->window.base;
    U32 idx = *nextToUpdate3;
    const U32 target = U32(ip - base);
    const size_t hash3 = hash3Ptr(ip, hashLog3);
    while (idx < target) {
        hashTable3[hash3Ptr(base + idx, hashLog3)] = idx;
        idx++;
    }
    *nextToUpdate3 = target;
    return hashTable3[hash3];
}

// Inserts ip into the tree, sorted. Returns how far the caller may advance.
U32 treeInsert(const ZSTD_matchState_t* ms, const BYTE* const ip, const BYTE* const iend, U32 const target,
               U32 const mls, const bool extDict)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashTable = ms->hashTable;
    const U32 hashLog = cParams->hashLog;
    const size_t h = ZSTD_hashAt(ip, hashLog, mls);
    U32* const bt = ms->chainTable;
    const U32 btLog = cParams->chainLog - 1;
    // The tree lives in a ring of 1 << btLog nodes of two links each, smaller child first. A
    // position's node is reused once the input has moved on by the size of the ring.
    const U32 btMask = (1u << btLog) - 1;
    U32 matchIndex = hashTable[h];
    // The lengths ip shares with the last smaller and the last larger node on the path.
    size_t commonLengthSmaller = 0, commonLengthLarger = 0;
    const BYTE* const base = ms->window.base;
    const BYTE* const dictBase = ms->window.dictBase;
    const U32 dictLimit = ms->window.dictLimit;
    const BYTE* const dictEnd = dictBase + dictLimit;
    const BYTE* const prefixStart = base + dictLimit;
    const U32 curr = U32(ip - base);
    // Nodes at or below this index may have been overwritten by newer positions, so their links
    // must not be followed.
    const U32 btLow = btMask >= curr ? 0 : curr - btMask;
    // These point at the links still to be filled: first ip's own two, later a link inside a node
    // already placed. The old tree is thus split around ip during a single descent.
    U32* smallerPtr = bt + 2 * (curr & btMask);
    U32* largerPtr = smallerPtr + 1;
    U32 dummy32;
    // Based on `target` rather than ip: a position that will be out of the window once the update
    // is finished need not be linked.
    const U32 windowLow = ZSTD_getLowestMatchIndex(ms, target, cParams->windowLog);
    // Starts at curr + 9 so that the value returned below is at least 1 and the caller's loop
    // advances.
    U32 matchEndIdx = curr + 8 + 1;
    size_t bestLength = 8;
    U32 nbCompares = 1u << cParams->searchLog;

    // ip becomes the root of its hash chain's tree; the old root was read above.
    hashTable[h] = curr;
    for (; nbCompares && (matchIndex >= windowLow); --nbCompares) {
        U32* const nextPtr = bt + 2 * (matchIndex & btMask);
        // The nodes below lie in sort order between the two neighbours, so they share at least the
        // shorter of the two lengths with ip, and those bytes are not compared again.
        size_t matchLength = std::min(commonLengthSmaller, commonLengthLarger);
        const BYTE* match;
        if (!extDict || (matchIndex + matchLength >= dictLimit)) {
            match = base + matchIndex;
            matchLength += ZSTD_count(ip + matchLength, match + matchLength, iend);
        } else {
            match = dictBase + matchIndex;
            matchLength += ZSTD_count_2segments(ip + matchLength, match + matchLength, iend, dictEnd, prefixStart);
            // The match ran from the dictionary into the prefix, so the byte that decides the
            // order has to be read through base.
            if (matchIndex + matchLength >= dictLimit) match = base + matchIndex;
        }
        if (matchLength > bestLength) {
            bestLength = matchLength;
            // Tracks how far the matched source reaches. Positions before that end repeat content
            // already in the tree.
            if (matchLength > matchEndIdx - matchIndex) matchEndIdx = matchIndex + U32(matchLength);
        }
        if (ip + matchLength == iend) break; // equal up to the end: do not link
        // The match sorts before ip, so it and its smaller subtree go on the smaller side, and the
        // search continues in its larger child.
        if (match[matchLength] < ip[matchLength]) {
            *smallerPtr = matchIndex;
            commonLengthSmaller = matchLength;
            // The node is linked, but its children are stale: later writes go to the dummy and the
            // descent ends.
            if (matchIndex <= btLow) {
                smallerPtr = &dummy32;
                break;
            }
            smallerPtr = nextPtr + 1;
            matchIndex = nextPtr[1];
        } else {
            *largerPtr = matchIndex;
            commonLengthLarger = matchLength;
            if (matchIndex <= btLow) {
                largerPtr = &dummy32;
                break;
            }
            largerPtr = nextPtr;
            matchIndex = nextPtr[0];
        }
    }
    *smallerPtr = *largerPtr = 0;
    {
        // In very repetitive data the caller may skip positions. For a 500-byte match 100 bytes
        // back, the length rule gives 116 and the reach rule gives 400 - 8 = 392, so 392 is
        // returned.
        const U32 positions = bestLength > 384 ? std::min<U32>(192, U32(bestLength - 384)) : 0;
        return std::max(positions, matchEndIdx - (curr + 8));
    }
}

// Brings the tree up to ip, excluding ip itself. Since treeInsert may ask for a longer step, not
// every position gets a node.
void updateTreeInternal(ZSTD_matchState_t* ms, const BYTE* const ip, const BYTE* const iend, const U32 mls,
                        const bool extDict)
{
    const BYTE* const base = ms->window.base;
    const U32 target = U32(ip - base);
    U32 idx = ms->nextToUpdate;
    while (idx < target) idx += treeInsert(ms, base + idx, iend, target, mls, extDict);
    ms->nextToUpdate = target;
}

// Collects the candidates at ip, each longer than the one before, and inserts ip into the tree in
// the same descent. Sources are tried in turn: repeat offsets, the 3-byte table when mls is 3, the
// tree, then the attached dictionary's tree. A later source has to beat the length already
// reached, so it adds an entry only when it offers more.
template <ZSTD_dictMode_e dictMode, U32 mls>
U32 btGetAllMatches(ZSTD_match_t* matches, ZSTD_matchState_t* ms, U32* nextToUpdate3, const BYTE* const ip,
                    const BYTE* const iLimit, const U32 rep[ZSTD_REP_NUM], const U32 ll0, const U32 lengthToBeat)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    const BYTE* const base = ms->window.base;
    const U32 curr = U32(ip - base);
    if (ip < base + ms->nextToUpdate) return 0; // inside a skipped stretch
    updateTreeInternal(ms, ip, iLimit, mls, dictMode == ZSTD_extDict);

    const U32 sufficient_len = std::min<U32>(cParams->targetLength, ZSTD_OPT_NUM - 1);
    const U32 hashLog = cParams->hashLog;
    const U32 minMatch = (mls == 3) ? 3 : 4;
    U32* const hashTable = ms->hashTable;
    const size_t h = ZSTD_hashAt(ip, hashLog, mls);
    U32 matchIndex = hashTable[h];
    U32* const bt = ms->chainTable;
    const U32 btLog = cParams->chainLog - 1;
    const U32 btMask = (1u << btLog) - 1;
    size_t commonLengthSmaller = 0, commonLengthLarger = 0;
    const BYTE* const dictBase = ms->window.dictBase;
    const U32 dictLimit = ms->window.dictLimit;
    const BYTE* const dictEnd = dictBase + dictLimit;
    const BYTE* const prefixStart = base + dictLimit;
    const U32 btLow = (btMask >= curr) ? 0 : curr - btMask;
    const U32 windowLow = ZSTD_getLowestMatchIndex(ms, curr, cParams->windowLog);
    // Index 0 marks an empty slot or link, so it is excluded even if the window starts there.
    const U32 matchLow = windowLow ? windowLow : 1;
    U32* smallerPtr = bt + 2 * (curr & btMask);
    U32* largerPtr = bt + 2 * (curr & btMask) + 1;
    U32 matchEndIdx = curr + 8 + 1;
    U32 dummy32;
    U32 mnum = 0;
    U32 nbCompares = 1u << cParams->searchLog;

    const ZSTD_matchState_t* const dms = dictMode == ZSTD_dictMatchState ? ms->dictMatchState : nullptr;
    const BYTE* const dmsBase = dms ? dms->window.base : nullptr;
    const BYTE* const dmsEnd = dms ? dms->window.nextSrc : nullptr;
    const U32 dmsHighLimit = dms ? U32(dmsEnd - dmsBase) : 0;
    const U32 dmsLowLimit = dms ? dms->window.lowLimit : 0;
    // Shifts dictionary indices so that the end of the dictionary meets the start of the window.
    // With an end of 300 and windowLow 1000 the delta is 700, and dictionary index 250 is treated
    // as 950.
    const U32 dmsIndexDelta = dms ? windowLow - dmsHighLimit : 0;

    // The first candidate must reach lengthToBeat itself, hence the minus one.
    size_t bestLength = lengthToBeat - 1;

    // Repeat offsets first.
    {
        // When no literals precede the match, the first repeat offset is left out and rep[0] - 1
        // is tried as an extra fourth choice, following the format's rule for that case.
        const U32 lastR = ZSTD_REP_NUM + ll0;
        for (U32 repCode = ll0; repCode < lastR; repCode++) {
            const U32 repOffset = (repCode == ZSTD_REP_NUM) ? (rep[0] - 1) : rep[repCode];
            const U32 repIndex = curr - repOffset;
            U32 repLen = 0;
            // An unsigned trick: an offset of 0 wraps to a huge value and fails, so a single test
            // requires a nonzero offset that stays inside the prefix.
            if (repOffset - 1 < curr - dictLimit) {
                if ((repIndex >= windowLow) & (readMinMatch(ip, minMatch) == readMinMatch(ip - repOffset, minMatch)))
                    repLen = U32(ZSTD_count(ip + minMatch, ip + minMatch - repOffset, iLimit)) + minMatch;
            } else {
                if constexpr (dictMode == ZSTD_extDict) {
                    const BYTE* const repMatch = dictBase + repIndex;
                    // The second test refuses starts in the last 3 bytes before dictLimit, because
                    // the 4-byte read would run over the end of the segment.
                    if ((repOffset - 1 < curr - windowLow) & (U32((dictLimit - 1) - repIndex) >= 3) &&
                        readMinMatch(ip, minMatch) == readMinMatch(repMatch, minMatch))
                        repLen = U32(ZSTD_count_2segments(ip + minMatch, repMatch + minMatch, iLimit, dictEnd,
                                                          prefixStart)) +
                                 minMatch;
                } else if constexpr (dictMode == ZSTD_dictMatchState) {
                    // Undoes the index shift to get from the window's numbering to the
                    // dictionary's own memory.
                    const BYTE* const repMatch = dmsBase + repIndex - dmsIndexDelta;
                    if ((repOffset - 1 < curr - (dmsLowLimit + dmsIndexDelta)) &
                            (U32((dictLimit - 1) - repIndex) >= 3) &&
                        readMinMatch(ip, minMatch) == readMinMatch(repMatch, minMatch))
                        repLen = U32(ZSTD_count_2segments(ip + minMatch, repMatch + minMatch, iLimit, dmsEnd,
                                                          prefixStart)) +
                                 minMatch;
                }
            }
            if (repLen > bestLength) {
                bestLength = repLen;
                // Codes are relative to ll0, so the first choice tried is stored as repeat code 1
                // in both cases.
                matches[mnum].off = REPCODE_TO_OFFBASE(repCode - ll0 + 1);
                matches[mnum].len = repLen;
                mnum++;
                // Good enough, or nothing longer is possible. Returning here leaves ip out of the
                // tree; nextToUpdate is unchanged, so a later call inserts it.
                if ((repLen > sufficient_len) | (ip + repLen == iLimit)) return mnum;
            }
        }
    }

    // Short matches of 3 bytes.
    if ((mls == 3) && (bestLength < mls)) {
        // Reached only if no repeat match was found, so the list is still empty and slot 0 can be
        // written directly.
        const U32 matchIndex3 = insertAndFindFirstIndexHash3(ms, nextToUpdate3, ip);
        // A 3-byte match saves little, so sources 256 KiB or more away are ignored: the offset
        // would cost more than it gains.
        if ((matchIndex3 >= matchLow) & (curr - matchIndex3 < (1u << 18))) {
            size_t mlen;
            if ((dictMode == ZSTD_noDict) || (dictMode == ZSTD_dictMatchState) || (matchIndex3 >= dictLimit)) {
                mlen = ZSTD_count(ip, base + matchIndex3, iLimit);
            } else {
                mlen = ZSTD_count_2segments(ip, dictBase + matchIndex3, iLimit, dictEnd, prefixStart);
            }
            if (mlen >= mls) {
                bestLength = mlen;
                matches[0].off = OFFSET_TO_OFFBASE(curr - matchIndex3);
                matches[0].len = U32(mlen);
                mnum = 1;
                if ((mlen > sufficient_len) | (ip + mlen == iLimit)) {
                    // The tree search is skipped, and ip is marked as done so that no later update
                    // inserts it.
                    ms->nextToUpdate = curr + 1;
                    return 1;
                }
            }
        }
    }

    // ip becomes the new root; the descent below then builds its two subtrees in the same way as
    // treeInsert.
    hashTable[h] = curr;

    for (; nbCompares && (matchIndex >= matchLow); --nbCompares) {
        U32* const nextPtr = bt + 2 * (matchIndex & btMask);
        const BYTE* match;
        size_t matchLength = std::min(commonLengthSmaller, commonLengthLarger);
        if ((dictMode == ZSTD_noDict) || (dictMode == ZSTD_dictMatchState) || (matchIndex + matchLength >= dictLimit)) {
            match = base + matchIndex;
            matchLength += ZSTD_count(ip + matchLength, match + matchLength, iLimit);
        } else {
            match = dictBase + matchIndex;
            matchLength += ZSTD_count_2segments(ip + matchLength, match + matchLength, iLimit, dictEnd, prefixStart);
            if (matchIndex + matchLength >= dictLimit) match = base + matchIndex;
        }
        if (matchLength > bestLength) {
            if (matchLength > matchEndIdx - matchIndex) matchEndIdx = matchIndex + U32(matchLength);
            // The descent does not stop at the first match, because a deeper node can be longer.
            // The closest source for each length tends to come first, since newer positions sit
            // nearer the root.
            bestLength = matchLength;
            matches[mnum].off = OFFSET_TO_OFFBASE(curr - matchIndex);
            matches[mnum].len = U32(matchLength);
            mnum++;
            // When ip matches up to the limit, its order relative to this node cannot be decided,
            // so the descent ends before linking it.
            if ((matchLength > ZSTD_OPT_NUM) | (ip + matchLength == iLimit)) {
                if (dictMode == ZSTD_dictMatchState) nbCompares = 0; // nothing longer exists in the dictionary
                break;
            }
        }
        if (match[matchLength] < ip[matchLength]) {
            *smallerPtr = matchIndex;
            commonLengthSmaller = matchLength;
            if (matchIndex <= btLow) {
                smallerPtr = &dummy32;
                break;
            }
            smallerPtr = nextPtr + 1;
            matchIndex = nextPtr[1];
        } else {
            *largerPtr = matchIndex;
            commonLengthLarger = matchLength;
            if (matchIndex <= btLow) {
                largerPtr = &dummy32;
                break;
            }
            largerPtr = nextPtr;
            matchIndex = nextPtr[0];
        }
    }
    *smallerPtr = *largerPtr = 0;

    // The dictionary tree gets what is left of the comparison budget. It is only read, so nothing
    // is linked here.
    if (dictMode == ZSTD_dictMatchState && nbCompares) {
        const size_t dmsH = ZSTD_hashAt(ip, dms->cParams.hashLog, mls);
        U32 dictMatchIndex = dms->hashTable[dmsH];
        const U32* const dmsBt = dms->chainTable;
        const U32 dmsBtMask = (1u << (dms->cParams.chainLog - 1)) - 1;
        // The oldest index whose node still exists in the dictionary's ring.
        const U32 dmsBtLow = (dmsBtMask < dmsHighLimit - dmsLowLimit) ? dmsHighLimit - dmsBtMask : dmsLowLimit;
        commonLengthSmaller = commonLengthLarger = 0;
        for (; nbCompares && (dictMatchIndex > dmsLowLimit); --nbCompares) {
            const U32* const nextPtr = dmsBt + 2 * (dictMatchIndex & dmsBtMask);
            size_t matchLength = std::min(commonLengthSmaller, commonLengthLarger);
            const BYTE* match = dmsBase + dictMatchIndex;
            matchLength += ZSTD_count_2segments(ip + matchLength, match + matchLength, iLimit, dmsEnd, prefixStart);
            // The match ran past the dictionary's end into the prefix, so the next byte is read
            // from the current window through the shifted index.
            if (dictMatchIndex + matchLength >= dmsHighLimit) match = base + dictMatchIndex + dmsIndexDelta;
            if (matchLength > bestLength) {
                matchIndex = dictMatchIndex + dmsIndexDelta;
                if (matchLength > matchEndIdx - matchIndex) matchEndIdx = matchIndex + U32(matchLength);
                bestLength = matchLength;
                // Offsets use the shifted index, so a dictionary match looks to the decoder like
                // one lying just before the window.
                matches[mnum].off = OFFSET_TO_OFFBASE(curr - matchIndex);
                matches[mnum].len = U32(matchLength);
                mnum++;
                if ((matchLength > ZSTD_OPT_NUM) | (ip + matchLength == iLimit)) break;
            }
            if (dictMatchIndex <= dmsBtLow) break;
            if (match[matchLength] < ip[matchLength]) {
                commonLengthSmaller = matchLength;
                dictMatchIndex = nextPtr[1];
            } else {
                commonLengthLarger = matchLength;
                dictMatchIndex = nextPtr[0];
            }
        }
    }

    // Skips the positions a long match has already covered. matchEndIdx starts at curr + 9, so
    // this is at least curr + 1; calls for positions before it return no matches.
    ms->nextToUpdate = matchEndIdx - 8;
    return mnum;
}

using GetAllMatchesFn = U32 (*)(ZSTD_match_t*, ZSTD_matchState_t*, U32*, const BYTE*, const BYTE*,
                                const U32 rep[ZSTD_REP_NUM], U32, U32);

} // namespace

// Named gathering instances, per dictionary mode and class.
#define ZSTD_GATHER_INSTANCE(mode, dm, mls)                                                                          \
    U32 ZSTD_btGetAllMatches_##mode##_##mls(ZSTD_match_t* matches, ZSTD_matchState_t* ms, U32* nextToUpdate3,     \
                                            const BYTE* ip, const BYTE* iHighLimit, const U32 rep[ZSTD_REP_NUM],   \
                                            U32 ll0, U32 lengthToBeat)                                             \
    {                                                                                                                \
        return btGetAllMatches<dm, mls>(matches, ms, nextToUpdate3, ip, iHighLimit, rep, ll0, lengthToBeat);        \
    }
// One function per minimum length, so that the template's length tests are settled at compile
// time.
#define ZSTD_GATHER_INSTANCES(mode, dm)                                                                              \
    ZSTD_GATHER_INSTANCE(mode, dm, 3) ZSTD_GATHER_INSTANCE(mode, dm, 4) ZSTD_GATHER_INSTANCE(mode, dm, 5)          \
    ZSTD_GATHER_INSTANCE(mode, dm, 6)

namespace opt_instances {
ZSTD_GATHER_INSTANCES(noDict, ZSTD_noDict)
ZSTD_GATHER_INSTANCES(extDict, ZSTD_extDict)
ZSTD_GATHER_INSTANCES(dictMatchState, ZSTD_dictMatchState)
} // namespace opt_instances
#undef ZSTD_GATHER_INSTANCES
#undef ZSTD_GATHER_INSTANCE

namespace {

using namespace opt_instances;

// Picks the gatherer for the mode and minimum length. Lengths outside 3 to 6 are clamped, so the
// column index stays within the table.
GetAllMatchesFn selectBtGetAllMatches(const ZSTD_matchState_t* ms, ZSTD_dictMode_e dictMode)
{
#define ZSTD_GATHER_ROW(mode)                                                                                        \
    {ZSTD_btGetAllMatches_##mode##_3, ZSTD_btGetAllMatches_##mode##_4, ZSTD_btGetAllMatches_##mode##_5,             \
     ZSTD_btGetAllMatches_##mode##_6}
    // Rows are indexed by the numeric value of the dictionary mode, so their order has to follow
    // that enum.
    static constexpr GetAllMatchesFn getAllMatchesFns[3][4] = {ZSTD_GATHER_ROW(noDict), ZSTD_GATHER_ROW(extDict),
                                                               ZSTD_GATHER_ROW(dictMatchState)};
#undef ZSTD_GATHER_ROW
    const U32 mls = std::clamp(ms->cParams.minMatch, 3u, 6u);
    return getAllMatchesFns[int(dictMode)][mls - 3];
}

// ---- long-distance candidates -------------------------------------------------------------------------

struct ZSTD_optLdm_t {
    // A private copy of the store's position: the parse can advance it freely while the caller's
    // store stays as it was.
    RawSeqStore_t seqStore;
    // Start and end of the current long match, counted from the start of the block. UINT32_MAX in
    // both means there is none.
    U32 startPosInBlock;
    U32 endPosInBlock;
    U32 offset;
};

// Advances the copy by nbBytes. The step may cross several sequences, and a partial one is kept in
// posInSequence.
void optLdmSkipRawSeqStoreBytes(RawSeqStore_t* rawSeqStore, size_t nbBytes)
{
    U32 currPos = U32(rawSeqStore->posInSequence + nbBytes);
    while (currPos && rawSeqStore->pos < rawSeqStore->size) {
        const rawSeq currSeq = rawSeqStore->seq[rawSeqStore->pos];
        if (currPos >= currSeq.litLength + currSeq.matchLength) {
            currPos -= currSeq.litLength + currSeq.matchLength;
            rawSeqStore->pos++;
        } else {
            rawSeqStore->posInSequence = currPos;
            break;
        }
    }
    if (currPos == 0 || rawSeqStore->pos == rawSeqStore->size) rawSeqStore->posInSequence = 0;
}

// Loads the next long match as a range within the block and moves the store past the bytes it
// accounts for. A match reaching beyond the block is cut at its end, and the rest stays in the
// store.
void optLdmGetNextMatchAndUpdateSeqStore(ZSTD_optLdm_t* optLdm, U32 currPosInBlock, U32 blockBytesRemaining)
{
    if (optLdm->seqStore.size == 0 || optLdm->seqStore.pos >= optLdm->seqStore.size) {
        optLdm->startPosInBlock = UINT32_MAX;
        optLdm->endPosInBlock = UINT32_MAX;
        return;
    }
    const rawSeq currSeq = optLdm->seqStore.seq[optLdm->seqStore.pos];
    const U32 currBlockEndPos = currPosInBlock + blockBytesRemaining;
    // The position may already be inside the sequence. At position 30 of one with 20 literals and
    // a match of 100, no literals remain and 90 match bytes do.
    const U32 literalsBytesRemaining = (optLdm->seqStore.posInSequence < currSeq.litLength)
                                           ? currSeq.litLength - U32(optLdm->seqStore.posInSequence)
                                           : 0;
    const U32 matchBytesRemaining =
        (literalsBytesRemaining == 0)
            ? currSeq.matchLength - (U32(optLdm->seqStore.posInSequence) - currSeq.litLength)
            : currSeq.matchLength;
    // The block ends before the match starts, so only literals are consumed and no candidate is
    // offered.
    if (literalsBytesRemaining >= blockBytesRemaining) {
        optLdm->startPosInBlock = UINT32_MAX;
        optLdm->endPosInBlock = UINT32_MAX;
        optLdmSkipRawSeqStoreBytes(&optLdm->seqStore, blockBytesRemaining);
        return;
    }
    optLdm->startPosInBlock = currPosInBlock + literalsBytesRemaining;
    optLdm->endPosInBlock = optLdm->startPosInBlock + matchBytesRemaining;
    optLdm->offset = currSeq.offset;
    if (optLdm->endPosInBlock > currBlockEndPos) {
        optLdm->endPosInBlock = currBlockEndPos;
        optLdmSkipRawSeqStoreBytes(&optLdm->seqStore, currBlockEndPos - currPosInBlock);
    } else {
        optLdmSkipRawSeqStoreBytes(&optLdm->seqStore, literalsBytesRemaining + matchBytesRemaining);
    }
}

// Offers the rest of the long match at this position. For a range from 100 to 400, position 150
// gets a candidate of 250 bytes at the same offset.
void optLdmMaybeAddMatch(ZSTD_match_t* matches, U32* nbMatches, const ZSTD_optLdm_t* optLdm, U32 currPosInBlock)
{
    const U32 posDiff = currPosInBlock - optLdm->startPosInBlock;
    // The differences may wrap when the position lies outside the range, which is why the range is
    // tested before the length is used.
    const U32 candidateMatchLength = optLdm->endPosInBlock - optLdm->startPosInBlock - posDiff;
    if (currPosInBlock < optLdm->startPosInBlock || currPosInBlock >= optLdm->endPosInBlock ||
        candidateMatchLength < MINMATCH)
        return;
    // Added only when longer than the last candidate, which keeps the list in growing order.
    if (*nbMatches == 0 || ((candidateMatchLength > matches[*nbMatches - 1].len) && *nbMatches < ZSTD_OPT_NUM)) {
        matches[*nbMatches].len = candidateMatchLength;
        matches[*nbMatches].off = OFFSET_TO_OFFBASE(optLdm->offset);
        (*nbMatches)++;
    }
}

void optLdmProcessMatchCandidate(ZSTD_optLdm_t* optLdm, ZSTD_match_t* matches, U32* nbMatches,
                                 U32 currPosInBlock, U32 remainingBytes)
{
    if (optLdm->seqStore.size == 0 || optLdm->seqStore.pos >= optLdm->seqStore.size) return;
    if (currPosInBlock >= optLdm->endPosInBlock) {
        if (currPosInBlock > optLdm->endPosInBlock) {
            // The parse can jump beyond the range's end; those extra bytes are taken from the
            // store before the next match is loaded.
            const U32 posOvershoot = currPosInBlock - optLdm->endPosInBlock;
            optLdmSkipRawSeqStoreBytes(&optLdm->seqStore, posOvershoot);
        }
        optLdmGetNextMatchAndUpdateSeqStore(optLdm, currPosInBlock, remainingBytes);
    }
    optLdmMaybeAddMatch(matches, nbMatches, optLdm, currPosInBlock);
}

// ---- the parse ------------------------------------------------------------------------------------------

struct Repcodes {
    U32 rep[ZSTD_REP_NUM];
};

// Computes the history after a match without altering the input, since several paths may start
// from the same cell.
Repcodes newRep(const U32 rep[ZSTD_REP_NUM], U32 offBase, U32 ll0)
{
    Repcodes newReps;
    std::memcpy(&newReps, rep, sizeof(newReps));
    ZSTD_updateRep(newReps.rep, offBase, ll0);
    return newReps;
}

// The bytes a cell covers: its literals and its match. Walking back by this amount reaches the
// cell before it.
inline U32 totalLen(const ZSTD_optimal_t& sol) { return sol.litlen + sol.mlen; }

// Parses a block in segments. Each starts at the first position with a match, prices the reachable
// positions in opt[], walks back along the cheapest path and stores its sequences. The counts are
// then updated, so the next segment is priced with them. Returns the number of literals left at
// the end.
template <int optLevel>
size_t compressBlockOptGeneric(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                               const void* src, size_t srcSize, const ZSTD_dictMode_e dictMode)
{
    optState_t* const optStatePtr = &ms->opt;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip = istart;
    const BYTE* anchor = istart;
    const BYTE* const iend = istart + srcSize;
    // Searches stop 8 bytes before the end, so that the hash and comparison reads stay within the
    // block.
    const BYTE* const ilimit = iend - 8;
    const BYTE* const base = ms->window.base;
    const BYTE* const prefixStart = base + ms->window.dictLimit;
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    const GetAllMatchesFn getAllMatches = selectBtGetAllMatches(ms, dictMode);
    const U32 sufficient_len = std::min<U32>(cParams->targetLength, ZSTD_OPT_NUM - 1);
    const U32 minMatch = (cParams->minMatch == 3) ? 3 : 4;
    U32 nextToUpdate3 = ms->nextToUpdate;
    ZSTD_optimal_t* const opt = static_cast<ZSTD_optimal_t*>(optStatePtr->priceTable);
    ZSTD_match_t* const matches = static_cast<ZSTD_match_t*>(optStatePtr->matchTable);
    ZSTD_optimal_t lastSequence;
    ZSTD_optLdm_t optLdm;

    std::memset(&lastSequence, 0, sizeof(lastSequence));
    // Copied by value. Without long matches an empty store is used, and the candidate functions
    // then do nothing.
    optLdm.seqStore = ms->ldmSeqStore ? *ms->ldmSeqStore : RawSeqStore_t{nullptr, 0, 0, 0, 0};
    optLdm.endPosInBlock = optLdm.startPosInBlock = optLdm.offset = 0;
    optLdmGetNextMatchAndUpdateSeqStore(&optLdm, U32(ip - istart), U32(iend - ip));

    prepareStats(optStatePtr, istart, srcSize, optLevel);
    // Steps over the first byte when the block opens the prefix. The anchor stays behind, so that
    // byte is still counted as a literal.
    ip += (ip == prefixStart);

    while (ip < ilimit) {
        U32 cur, last_pos = 0;

        // The first position of a segment.
        {
            const U32 litlen = U32(ip - anchor);
            // Without pending literals the repeat codes have a different meaning, which both the
            // search and the history update must know.
            const U32 ll0 = !litlen;
            U32 nbMatches = getAllMatches(matches, ms, &nextToUpdate3, ip, iend, rep, ll0, minMatch);
            optLdmProcessMatchCandidate(&optLdm, matches, &nbMatches, U32(ip - istart), U32(iend - ip));
            if (!nbMatches) {
                ip++;
                continue;
            }

            opt[0].mlen = 0;
            opt[0].litlen = litlen;
            // The literals before the segment are common to all its paths, so their own cost is
            // left out and only their length code is priced.
            opt[0].price = int(litLengthPrice(litlen, optStatePtr, optLevel));
            std::memcpy(opt[0].rep, rep, sizeof(opt[0].rep));

            {
                const U32 maxML = matches[nbMatches - 1].len;
                const U32 maxOffBase = matches[nbMatches - 1].off;
                // A match this long is taken without pricing; cur = 0 makes it the only sequence
                // of the segment.
                if (maxML > sufficient_len) {
                    lastSequence.litlen = litlen;
                    lastSequence.mlen = maxML;
                    lastSequence.off = maxOffBase;
                    cur = 0;
                    goto shortestPath;
                }
            }

            {
                // Charges in advance for an empty literal run after the match. If literals do
                // follow, the forward pass replaces that charge.
                const U32 literalsPrice = U32(opt[0].price) + litLengthPrice(0, optStatePtr, optLevel);
                U32 pos;
                // No match can end before minMatch, so these cells start unreachable and are
                // filled by literals in the forward pass.
                for (pos = 1; pos < minMatch; pos++) opt[pos].price = ZSTD_MAX_PRICE;
                for (U32 matchNb = 0; matchNb < nbMatches; matchNb++) {
                    const U32 offBase = matches[matchNb].off;
                    const U32 end = matches[matchNb].len;
                    // `pos` carries on from one candidate to the next, so each length is priced
                    // with the first candidate that reaches it. Candidates of 5 and 9 fill lengths
                    // up to 5 and then 6 to 9.
                    for (; pos <= end; pos++) {
                        const U32 matchPrice = getMatchPrice(offBase, pos, optStatePtr, optLevel);
                        const U32 sequencePrice = literalsPrice + matchPrice;
                        opt[pos].mlen = pos;
                        opt[pos].off = offBase;
                        opt[pos].litlen = litlen;
                        opt[pos].price = int(sequencePrice);
                    }
                }
                last_pos = pos - 1;
            }
        }

        // Forward pass.
        for (cur = 1; cur <= last_pos; cur++) {
            const BYTE* const inr = ip + cur;
            {
                // Tries to reach this position with one more literal. The run grows by one, so its
                // new length price is added and the old one removed; after a match the run goes
                // from 0 to 1.
                const U32 litlen = (opt[cur - 1].mlen == 0) ? opt[cur - 1].litlen + 1 : 1;
                const int price = opt[cur - 1].price + int(rawLiteralsCost(ip + cur - 1, 1, optStatePtr, optLevel)) +
                                  int(litLengthPrice(litlen, optStatePtr, optLevel)) -
                                  int(litLengthPrice(litlen - 1, optStatePtr, optLevel));
                // On a tie the literal wins.
                if (price <= opt[cur].price) {
                    opt[cur].mlen = 0;
                    opt[cur].off = 0;
                    opt[cur].litlen = litlen;
                    opt[cur].price = price;
                }
            }

            if (opt[cur].mlen != 0) {
                // The history depends on where the match started, so it is taken from that cell.
                // The cell is final by now, since cells are finished in order.
                const U32 prev = cur - opt[cur].mlen;
                const Repcodes newReps = newRep(opt[prev].rep, opt[cur].off, opt[cur].litlen == 0);
                std::memcpy(opt[cur].rep, &newReps, sizeof(newReps));
            } else {
                std::memcpy(opt[cur].rep, opt[cur - 1].rep, sizeof(opt[cur].rep));
            }

            // Too near the end to search, but the remaining cells still need their literal step
            // and history.
            if (inr > ilimit) continue;
            // Nothing reaches further than this cell, so the segment ends here.
            if (cur == last_pos) break;
            // When the next position costs at most half a bit more, level 0 skips the search to
            // save time.
            if ((optLevel == 0) && (opt[cur + 1].price <= opt[cur].price + int(BITCOST_MULTIPLIER / 2)))
                continue; // the next position is already cheap enough

            {
                const U32 ll0 = (opt[cur].mlen != 0);
                // After a match no literals are pending. Otherwise the run so far belongs to the
                // next match.
                const U32 litlen = (opt[cur].mlen == 0) ? opt[cur].litlen : 0;
                const U32 previousPrice = U32(opt[cur].price);
                const U32 basePrice = previousPrice + litLengthPrice(0, optStatePtr, optLevel);
                U32 nbMatches = getAllMatches(matches, ms, &nextToUpdate3, inr, iend, opt[cur].rep, ll0, minMatch);
                optLdmProcessMatchCandidate(&optLdm, matches, &nbMatches, U32(inr - istart), U32(iend - inr));
                if (!nbMatches) continue;

                {
                    const U32 longestML = matches[nbMatches - 1].len;
                    // Stops the segment when a match is long enough, or would pass the last cell
                    // that may be used. Cells written below therefore stay under ZSTD_OPT_NUM.
                    if ((longestML > sufficient_len) || (cur + longestML >= ZSTD_OPT_NUM)) {
                        lastSequence.mlen = longestML;
                        lastSequence.off = matches[nbMatches - 1].off;
                        lastSequence.litlen = litlen;
                        // Goes back to where the pending literals began, as lastSequence already
                        // includes them: at cur 10 with 3 literals, the path before it ends at 7.
                        cur -= (opt[cur].mlen == 0) ? opt[cur].litlen : 0;
                        if (cur > ZSTD_OPT_NUM) cur = 0; // the literals began before ip
                        goto shortestPath;
                    }
                }

                for (U32 matchNb = 0; matchNb < nbMatches; matchNb++) {
                    const U32 offset = matches[matchNb].off;
                    const U32 lastML = matches[matchNb].len;
                    // Shorter lengths were already priced with the preceding candidate, so each
                    // starts just above it.
                    const U32 startML = (matchNb > 0) ? matches[matchNb - 1].len + 1 : minMatch;
                    for (U32 mlen = lastML; mlen >= startML; mlen--) {
                        const U32 pos = cur + mlen;
                        const int price = int(basePrice + getMatchPrice(offset, mlen, optStatePtr, optLevel));
                        if ((pos > last_pos) || (price < opt[pos].price)) {
                            // Cells between the old end and the new one are marked unreachable
                            // until a price is written.
                            while (last_pos < pos) {
                                opt[last_pos + 1].price = ZSTD_MAX_PRICE;
                                last_pos++;
                            }
                            opt[pos].mlen = mlen;
                            opt[pos].off = offset;
                            opt[pos].litlen = litlen;
                            opt[pos].price = price;
                        } else if (optLevel == 0) {
                            break; // shorter lengths of this candidate will not do better
                        }
                    }
                }
            }
        }

        lastSequence = opt[last_pos];
        // A first match also counts the literals before ip, so the sum can exceed last_pos. With
        // last_pos 8, 5 literals and a match of 8, the total is 13 and cur becomes 0.
        cur = last_pos > totalLen(lastSequence) ? last_pos - totalLen(lastSequence) : 0;

    shortestPath:
        if (lastSequence.mlen != 0) {
            // The history handed to the next segment is that of the cell before the last step,
            // updated by that step's match.
            const Repcodes reps = newRep(opt[cur].rep, lastSequence.off, lastSequence.litlen == 0);
            std::memcpy(rep, &reps, sizeof(reps));
        } else {
            std::memcpy(rep, opt[cur].rep, sizeof(Repcodes));
        }

        {
            // The path is copied into the same array, from cur + 1 downwards. Each step reads at
            // least one cell further back and writes one cell lower, so no cell is overwritten
            // before it has been read.
            const U32 storeEnd = cur + 1;
            U32 storeStart = storeEnd;
            U32 seqPos = cur;
            opt[storeEnd] = lastSequence;
            while (seqPos > 0) {
                const U32 backDist = totalLen(opt[seqPos]);
                storeStart--;
                opt[storeStart] = opt[seqPos];
                // Stops at 0 when the step reaches or passes the start of the segment, for the
                // same reason as above.
                seqPos = (seqPos > backDist) ? seqPos - backDist : 0;
            }
            for (U32 storePos = storeStart; storePos <= storeEnd; storePos++) {
                const U32 llen = opt[storePos].litlen;
                const U32 mlen = opt[storePos].mlen;
                const U32 offBase = opt[storePos].off;
                const U32 advance = llen + mlen;
                if (mlen == 0) {
                    // The path ends with literals: they stay pending.
                    ip = anchor + llen;
                    continue;
                }
                // The statistics read the literals from the anchor, so they are updated before it
                // moves.
                updateStats(optStatePtr, llen, anchor, offBase, mlen);
                ZSTD_storeSeq(seqStore, llen, anchor, iend, offBase, mlen);
                anchor += advance;
                ip = anchor;
            }
        }
        // The counts changed during the store loop; without this the next segment would mix old
        // totals with new counts.
        setBasePrices(optStatePtr, optLevel);
    }
    return size_t(iend - anchor);
}

} // namespace

// ---- entry points ---------------------------------------------------------------------------------------

size_t ZSTD_compressBlock_opt0(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                               size_t srcSize, ZSTD_dictMode_e dictMode)
{
    return compressBlockOptGeneric<0>(ms, seqStore, rep, src, srcSize, dictMode);
}

// The higher level uses fractional prices, searches positions that level 0 would skip and puts no
// penalty on long offsets.
size_t ZSTD_compressBlock_opt2(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                               size_t srcSize, ZSTD_dictMode_e dictMode)
{
    return compressBlockOptGeneric<2>(ms, seqStore, rep, src, srcSize, dictMode);
}

// Gives access to the internal statistics set-up. The price wrappers below depend on it, as they
// read the counts and cached weights it fills in.
void ZSTD_prepareStats(optState_t* optPtr, const BYTE* src, size_t srcSize, int optLevel)
{
    prepareStats(optPtr, src, srcSize, optLevel);
}

U32 ZSTD_scaleStats(unsigned* table, U32 lastEltIndex, U32 logTarget) { return scaleStats(table, lastEltIndex, logTarget); }

U32 ZSTD_literalPrice(const BYTE* literals, U32 litLength, const optState_t* optPtr, int optLevel)
{
    return rawLiteralsCost(literals, litLength, optPtr, optLevel);
}

U32 ZSTD_litLengthPrice(U32 litLength, const optState_t* optPtr, int optLevel)
{
    return litLengthPrice(litLength, optPtr, optLevel);
}

U32 ZSTD_matchPrice(U32 offBase, U32 matchLength, const optState_t* optPtr, int optLevel)
{
    return getMatchPrice(offBase, matchLength, optPtr, optLevel);
}

// Inserts positions up to ip without collecting matches, treating the data as one contiguous
// segment.
void ZSTD_updateTree(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iend)
{
    updateTreeInternal(ms, ip, iend, ms->cParams.minMatch, false);
}

// The entry points from here on fix the price level and the dictionary mode; btopt uses level 0
// and btultra level 2.
size_t ZSTD_compressBlock_btopt(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                                size_t srcSize)
{
    return ZSTD_compressBlock_opt0(ms, seqStore, rep, src, srcSize, ZSTD_noDict);
}

size_t ZSTD_compressBlock_btultra(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                  const void* src, size_t srcSize)
{
    return ZSTD_compressBlock_opt2(ms, seqStore, rep, src, srcSize, ZSTD_noDict);
}

size_t ZSTD_compressBlock_btultra2(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                   const void* src, size_t srcSize)
{
    const U32 curr = U32(static_cast<const BYTE*>(src) - ms->window.base);
    // A first block that starts the window gets a pre-pass: its statistics
    // replace the base tables, then the pass itself is forgotten.
    if (ms->opt.litLengthSum == 0 && seqStore->sequences == seqStore->sequencesStart &&
        ms->window.dictLimit == ms->window.lowLimit && curr == ms->window.dictLimit &&
        srcSize > ZSTD_PREDEF_THRESHOLD) {
        // The pre-pass changes the history, so it gets its own copy and the real pass starts from
        // the caller's values.
        U32 tmpRep[ZSTD_REP_NUM];
        std::memcpy(tmpRep, rep, sizeof(tmpRep));
        ZSTD_compressBlock_opt2(ms, seqStore, tmpRep, src, srcSize, ZSTD_noDict);
        // Discards the sequences of the pre-pass. Its counts remain in ms->opt and are scaled by
        // the second pass.
        ZSTD_resetSeqStore(seqStore);
        // Moves the indices instead of clearing the tables. If a 1000-byte block started at index
        // 2, it now starts at 1002, which becomes the low limit. The entries of the pre-pass lie
        // below 1002 and are rejected as too old.
        ms->window.base -= srcSize;
        ms->window.dictLimit += U32(srcSize);
        ms->window.lowLimit = ms->window.dictLimit;
        // The tree is filled again from the new start of the block.
        ms->nextToUpdate = ms->window.dictLimit;
    }
    return ZSTD_compressBlock_opt2(ms, seqStore, rep, src, srcSize, ZSTD_noDict);
}

size_t ZSTD_compressBlock_btopt_extDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                        const void* src, size_t srcSize)
{
    return ZSTD_compressBlock_opt0(ms, seqStore, rep, src, srcSize, ZSTD_extDict);
}

size_t ZSTD_compressBlock_btultra_extDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                          const void* src, size_t srcSize)
{
    return ZSTD_compressBlock_opt2(ms, seqStore, rep, src, srcSize, ZSTD_extDict);
}

// Here the dictionary keeps its own tables in ms->dictMatchState, which the gatherer searches
// after the current tree.
size_t ZSTD_compressBlock_btopt_dictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                               const void* src, size_t srcSize)
{
    return ZSTD_compressBlock_opt0(ms, seqStore, rep, src, srcSize, ZSTD_dictMatchState);
}

size_t ZSTD_compressBlock_btultra_dictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore,
                                                 U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize)
{
    return ZSTD_compressBlock_opt2(ms, seqStore, rep, src, srcSize, ZSTD_dictMatchState);
}

} // namespace zstd_compress
