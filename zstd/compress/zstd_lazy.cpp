// The lazy strategies. Three searchers find, at one position, the longest
// earlier occurrence within the window: a hash chain, rows of tagged slots
// screened a whole row at a time, and a binary tree sorted on demand. One
// parsing loop runs them with a look-ahead depth of 0 (greedy), 1 (lazy) or 2
// (lazy2, btlazy2). Every algorithm is written once and instantiated per hash
// class, row log and dictionary mode as named entry points.
#include "zstd_lazy.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace zstd_compress {

namespace {

// Stride growth of the parse: the distance since the last stored sequence is shifted right by 8,
// so the stride grows by one for each 256 bytes without a match.
inline constexpr U32 kSearchStrength = 8;
inline constexpr U32 kLazySkippingStep = 8;
// These three must satisfy start + end <= threshold. With 96 + 32 = 128 against 384, the two
// inserted ranges of a long gap can not overlap.
inline constexpr U32 kRowSkipThreshold = 384;
inline constexpr U32 kRowSkipStart = 96;
inline constexpr U32 kRowSkipEnd = 32;
inline constexpr U32 kRowPrefetchDistance = 8;
// Masking works as a ring index only because the prefetch distance is a power of two; positions
// idx and idx + 8 then share a slot.
inline constexpr U32 kRowCacheMask = kRowPrefetchDistance - 1;
inline constexpr U32 kDedicatedBucketLog = 2;
inline constexpr U32 kDedicatedBucketSize = 1u << kDedicatedBucketLog;
// Start value for an offBase that no search has filled in. Its highbit32 is 29, so it also acts as
// a very expensive offset in the price comparisons, and the first real candidate of the tree
// search beats it.
inline constexpr size_t kNoOffset = 999999999;

enum SearchMethod { searchHashChain = 0, searchBinaryTree = 1, searchRowHash = 2 };

inline U32 lowestMatchIndex(const ZSTD_matchState_t* ms, U32 curr)
{
    return ZSTD_getLowestMatchIndex(ms, curr, ms->cParams.windowLog);
}

// The attached dictionary seen from the searching window: its indices j stand
// for window indices j + indexDelta, directly below the prefix.
struct DictView {
    const ZSTD_matchState_t* dms;
    const BYTE* base;
    // One past the last dictionary byte. Matches that run up to this point continue at the start
    // of the prefix.
    const BYTE* end;
    U32 start;
    // Counted from base and not from start, so it is also the index one past the last dictionary
    // position.
    U32 size;
    U32 indexDelta;
};

inline DictView dictView(const ZSTD_matchState_t* ms)
{
    DictView v{};
    v.dms = ms->dictMatchState;
    v.base = v.dms->window.base;
    v.end = v.dms->window.nextSrc;
    v.start = v.dms->window.dictLimit;
    v.size = U32(v.end - v.base);
    // Places the dictionary's end exactly at the prefix start. With dictLimit 1500 and size 1000
    // the delta is 500: dictionary index 400 becomes window index 900, and index 1000 would become
    // 1500, the first prefix byte.
    v.indexDelta = ms->window.dictLimit - v.size;
    return v;
}

// Screens a dictionary candidate with its first 4 bytes and measures it into the prefix.
inline size_t dictCandidateLength(const BYTE* ip, const BYTE* match, const BYTE* iLimit, const DictView& d,
                                  const BYTE* prefixStart)
{
    // Returning 0 for fewer than 4 equal bytes is enough, because callers start from a best length
    // of 3 or more and replace it only with something longer.
    if (read32(match) != read32(ip)) return 0;
    return ZSTD_count_2segments(ip + 4, match + 4, iLimit, d.end, prefixStart) + 4;
}

// ---- hash chain -----------------------------------------------------------------------------

template <U32 mls>
U32 hcInsert(ZSTD_matchState_t* ms, const BYTE* ip, bool lazySkipping)
{
    U32* const hashTable = ms->hashTable;
    const U32 hashLog = ms->cParams.hashLog;
    U32* const chainTable = ms->chainTable;
    const U32 chainMask = (1u << ms->cParams.chainLog) - 1;
    const BYTE* const base = ms->window.base;
    const U32 target = U32(ip - base);
    U32 idx = ms->nextToUpdate;
    while (idx < target) {
        const size_t h = ZSTD_hashAtT<mls>(base + idx, hashLog);
        // The old head has to be saved as this position's link before the head is overwritten, or
        // the older part of the chain would be lost. The chain table is a ring, so the link of
        // position idx - chainSize is replaced here.
        chainTable[idx & chainMask] = hashTable[h];
        hashTable[h] = idx;
        idx++;
        // While skipping only the oldest pending position is inserted.
        if (lazySkipping) break;
    }
    // Set to target even when the loop stopped after one insertion. The positions passed over
    // while skipping therefore never enter the chains, which keeps the cost low in data that does
    // not match.
    ms->nextToUpdate = target;
    return hashTable[ZSTD_hashAtT<mls>(ip, hashLog)];
}

// The dedicated dictionary layout: three cached positions per bucket, then a packed chain.
template <U32 mls>
size_t dedicatedDictSearch(const ZSTD_matchState_t* ms, size_t ddsIdx, const BYTE* ip, const BYTE* iLimit,
                           const BYTE* prefixStart, U32 curr, size_t ml, U32 nbAttempts, size_t* offBasePtr)
{
    const DictView d = dictView(ms);
    const U32* const hashTable = d.dms->hashTable;
    // The cached slots use up the attempts first, and the packed chain gets the remainder. With 2
    // attempts left only two slots are tried and the chain is not visited; with 0 the function
    // returns ml at once.
    const U32 bucketLimit = std::min<U32>(nbAttempts, kDedicatedBucketSize - 1);
    for (U32 k = 0; k < kDedicatedBucketSize - 1; ++k) prefetchL1(d.base + hashTable[ddsIdx + k]);
    {
        const U32 packed = hashTable[ddsIdx + kDedicatedBucketSize - 1];
        // The chain start is prefetched before the cached slots are compared, so that it has time
        // to arrive by the time it is needed.
        prefetchL1(d.dms->chainTable + (packed >> 8));
    }
    for (U32 k = 0; k < bucketLimit; ++k) {
        const U32 matchIndex = hashTable[ddsIdx + k];
        // Slots are filled from the front, so a zero means the later ones are empty as well. The
        // loader packs a chain only for hashes with three cached positions, so there is nothing to
        // look for there either.
        if (matchIndex == 0) return ml;
        const size_t currentMl = dictCandidateLength(ip, d.base + matchIndex, iLimit, d, prefixStart);
        if (currentMl > ml) {
            ml = currentMl;
            *offBasePtr = OFFSET_TO_OFFBASE(curr - (matchIndex + d.indexDelta));
            // The match reaches the end of the input, so no other candidate can be longer.
            if (ip + currentMl == iLimit) return ml;
        }
    }
    const U32 packed = hashTable[ddsIdx + kDedicatedBucketSize - 1];
    // The upper 24 bits give the first entry in the chain table and the low 8 bits the number of
    // entries. For example 1540 is 6 * 256 + 4: four positions starting at entry 6.
    const U32 chainIndex = packed >> 8;
    const U32 chainLength = packed & 0xFF;
    const U32 chainLimit = std::min<U32>(nbAttempts - bucketLimit, chainLength);
    // The chain is a contiguous run of positions, so all the candidates' bytes can be requested
    // before the first one is compared. A linked chain would have to be followed step by step.
    for (U32 k = 0; k < chainLimit; ++k) prefetchL1(d.base + d.dms->chainTable[chainIndex + k]);
    for (U32 k = 0; k < chainLimit; ++k) {
        const U32 matchIndex = d.dms->chainTable[chainIndex + k];
        const size_t currentMl = dictCandidateLength(ip, d.base + matchIndex, iLimit, d, prefixStart);
        if (currentMl > ml) {
            ml = currentMl;
            *offBasePtr = OFFSET_TO_OFFBASE(curr - (matchIndex + d.indexDelta));
            if (ip + currentMl == iLimit) break;
        }
    }
    return ml;
}

template <U32 mls, ZSTD_dictMode_e dictMode>
size_t hcFindBestMatch(ZSTD_matchState_t* ms, const BYTE* const ip, const BYTE* const iLimit, size_t* offBasePtr)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const chainTable = ms->chainTable;
    const U32 chainSize = 1u << cParams->chainLog;
    const U32 chainMask = chainSize - 1;
    const BYTE* const base = ms->window.base;
    const BYTE* const dictBase = ms->window.dictBase;
    const U32 dictLimit = ms->window.dictLimit;
    const BYTE* const prefixStart = base + dictLimit;
    const BYTE* const dictEnd = dictBase + dictLimit;
    const U32 curr = U32(ip - base);
    const U32 lowLimit = lowestMatchIndex(ms, curr);
    // The chain table remembers only the last chainSize positions. At or below minChain a
    // position's link may already belong to a newer one and must not be followed.
    const U32 minChain = curr > chainSize ? curr - chainSize : 0;
    U32 nbAttempts = 1u << cParams->searchLog;
    // Starting at 3 makes 4 the shortest match that can be accepted.
    size_t ml = 4 - 1;

    size_t ddsIdx = 0;
    if constexpr (dictMode == ZSTD_dedicatedDictSearch) {
        // The dictionary's bucket number is hashed with hashLog minus 2, matching the loader, and
        // shifted left by 2 to reach the first of its four words. It is done early so that the
        // prefetch overlaps with the window search.
        ddsIdx = ZSTD_hashAtT<mls>(ip, ms->dictMatchState->cParams.hashLog - kDedicatedBucketLog)
                 << kDedicatedBucketLog;
        prefetchL1(ms->dictMatchState->hashTable + ddsIdx);
    }

    U32 matchIndex = hcInsert<mls>(ms, ip, ms->lazySkipping != 0);
    for (; (matchIndex >= lowLimit) & (nbAttempts > 0); nbAttempts--) {
        size_t currentMl = 0;
        if (dictMode != ZSTD_extDict || matchIndex >= dictLimit) {
            // A match longer than ml must agree on bytes ml - 3 to ml. With ml = 7 that means
            // bytes 4 to 7, which rejects most candidates that could only tie. The read on ip's
            // side stays inside the input, because the loop ends as soon as ip + ml reaches
            // iLimit.
            const BYTE* const match = base + matchIndex;
            // The 4 bytes ending at the current best length must agree.
            if (read32(match + ml - 3) == read32(ip + ml - 3)) currentMl = ZSTD_count(ip, match, iLimit);
        } else {
            // In the external segment the test uses the first 4 bytes instead, since match + ml
            // could lie past the segment's end. The count then carries on from dictEnd into the
            // prefix.
            const BYTE* const match = dictBase + matchIndex;
            if (read32(match) == read32(ip))
                currentMl = ZSTD_count_2segments(ip + 4, match + 4, iLimit, dictEnd, prefixStart) + 4;
        }
        if (currentMl > ml) {
            ml = currentMl;
            *offBasePtr = OFFSET_TO_OFFBASE(curr - matchIndex);
            if (ip + currentMl == iLimit) break;
        }
        // Checked after the comparison: a candidate at this age is still a usable match, but its
        // link is not reliable.
        if (matchIndex <= minChain) break;
        matchIndex = chainTable[matchIndex & chainMask];
    }

    if constexpr (dictMode == ZSTD_dedicatedDictSearch) {
        ml = dedicatedDictSearch<mls>(ms, ddsIdx, ip, iLimit, prefixStart, curr, ml, nbAttempts, offBasePtr);
    } else if constexpr (dictMode == ZSTD_dictMatchState) {
        const DictView d = dictView(ms);
        const U32* const dmsChainTable = d.dms->chainTable;
        const U32 dmsChainSize = 1u << d.dms->cParams.chainLog;
        const U32 dmsChainMask = dmsChainSize - 1;
        // The same ring limit for the dictionary's own chain table, measured from the dictionary's
        // end, because that is where its insertions stopped.
        const U32 dmsMinChain = d.size > dmsChainSize ? d.size - dmsChainSize : 0;
        // The dictionary has its own hashLog, so ip must be hashed again; the window's hash value
        // can not be reused here.
        matchIndex = d.dms->hashTable[ZSTD_hashAtT<mls>(ip, d.dms->cParams.hashLog)];
        for (; (matchIndex >= d.start) & (nbAttempts > 0); nbAttempts--) {
            const size_t currentMl = dictCandidateLength(ip, d.base + matchIndex, iLimit, d, prefixStart);
            if (currentMl > ml) {
                ml = currentMl;
                *offBasePtr = OFFSET_TO_OFFBASE(curr - (matchIndex + d.indexDelta));
                if (ip + currentMl == iLimit) break;
            }
            if (matchIndex <= dmsMinChain) break;
            matchIndex = dmsChainTable[matchIndex & dmsChainMask];
        }
    }
    return ml;
}

// ---- rows -----------------------------------------------------------------------------------

template <U32 mls>
inline U32 rowHashSalted(const BYTE* p, U32 hBits, U64 salt)
{
    if constexpr (mls == 5) return U32(((readLE64(p) * prime5bytes) ^ salt) >> (64 - hBits));
    else if constexpr (mls == 6) return U32(((readLE64(p) * prime6bytes) ^ salt) >> (64 - hBits));
    else return ((readLE32(p) * prime4bytes) ^ U32(salt)) >> (32 - hBits);
}

// The slot a new entry takes: the one before the head, wrapping from 1 to rowMask.
inline U32 rowNextIndex(BYTE* const tagRow, U32 const rowMask)
{
    // Byte 0 of a tag row holds the head instead of a tag, so slot 0 is never handed out and a row
    // of 16 keeps 15 positions. From head 5 the next slot is 4; from head 1 the result 0 is turned
    // into 15, and a zeroed row also starts at 15.
    U32 next = (tagRow[0] - 1u) & rowMask;
    next += (next == 0) ? rowMask : 0;
    tagRow[0] = BYTE(next);
    return next;
}

template <U32 rowLog>
inline void rowPrefetch(const U32* hashTable, const BYTE* tagTable, U32 relRow)
{
    prefetchL1(hashTable + relRow);
    // Sixteen U32 entries fill 64 bytes, so rows of 32 or more entries need a second prefetch. For
    // 64 entries these two requests cover the first 128 bytes of the row.
    if constexpr (rowLog >= 5) prefetchL1(hashTable + relRow + 16);
    prefetchL1(tagTable + relRow);
    if constexpr (rowLog == 6) prefetchL1(tagTable + relRow + 32);
}

template <U32 mls, U32 rowLog>
void rowFillHashCache(ZSTD_matchState_t* ms, const BYTE* base, U32 idx, const BYTE* iLimit)
{
    const U32 hashLog = ms->rowHashLog + ZSTD_ROW_HASH_TAG_BITS;
    // Positions up to and including iLimit are hashed; beyond it the count is 0 and the ring stays
    // as it was. With iLimit three bytes after base + idx, four slots are filled.
    const U32 maxElemsToPrefetch = (base + idx) > iLimit ? 0 : U32(iLimit - (base + idx) + 1);
    const U32 lim = idx + std::min(kRowPrefetchDistance, maxElemsToPrefetch);
    for (; idx < lim; ++idx) {
        const U32 hash = rowHashSalted<mls>(base + idx, hashLog, ms->hashSalt);
        rowPrefetch<rowLog>(ms->hashTable, ms->tagTable, (hash >> ZSTD_ROW_HASH_TAG_BITS) << rowLog);
        ms->hashCache[idx & kRowCacheMask] = hash;
    }
}

// The cached hash of position idx; the slot receives the hash of idx + 8.
template <U32 mls, U32 rowLog>
inline U32 rowNextCachedHash(ZSTD_matchState_t* ms, const BYTE* base, U32 idx)
{
    const U32 hashLog = ms->rowHashLog + ZSTD_ROW_HASH_TAG_BITS;
    const U32 newHash = rowHashSalted<mls>(base + idx + kRowPrefetchDistance, hashLog, ms->hashSalt);
    rowPrefetch<rowLog>(ms->hashTable, ms->tagTable, (newHash >> ZSTD_ROW_HASH_TAG_BITS) << rowLog);
    const U32 hash = ms->hashCache[idx & kRowCacheMask];
    ms->hashCache[idx & kRowCacheMask] = newHash;
    return hash;
}

template <U32 mls, U32 rowLog, bool useCache>
void rowInsertRange(ZSTD_matchState_t* ms, U32 updateStartIdx, U32 updateEndIdx)
{
    U32* const hashTable = ms->hashTable;
    BYTE* const tagTable = ms->tagTable;
    const U32 hashLog = ms->rowHashLog + ZSTD_ROW_HASH_TAG_BITS;
    const U32 rowMask = (1u << rowLog) - 1;
    const BYTE* const base = ms->window.base;
    for (; updateStartIdx < updateEndIdx; ++updateStartIdx) {
        const U32 hash = useCache ? rowNextCachedHash<mls, rowLog>(ms, base, updateStartIdx)
                                  : rowHashSalted<mls>(base + updateStartIdx, hashLog, ms->hashSalt);
        const U32 relRow = (hash >> ZSTD_ROW_HASH_TAG_BITS) << rowLog;
        BYTE* const tagRow = tagTable + relRow;
        // The head moves first and the tag and position go into the slot it returns. In a full row
        // this is the oldest entry, which gets overwritten.
        const U32 pos = rowNextIndex(tagRow, rowMask);
        tagRow[pos] = BYTE(hash & 0xFF);
        hashTable[relRow + pos] = updateStartIdx;
    }
}

// Brings the rows up to cur; a gap above 384 positions keeps only its first 96 and last 32.
template <U32 mls, U32 rowLog>
void rowUpdateForSearch(ZSTD_matchState_t* ms, const BYTE* ip)
{
    U32 idx = ms->nextToUpdate;
    const BYTE* const base = ms->window.base;
    const U32 target = U32(ip - base);
    // The subtraction is unsigned and needs nextToUpdate <= target. For a gap of 500 positions, 96
    // + 32 are inserted and 372 are left out, which bounds the work after a long match.
    if (target - idx > kRowSkipThreshold) {
        const U32 bound = idx + kRowSkipStart;
        rowInsertRange<mls, rowLog, true>(ms, idx, bound);
        idx = target - kRowSkipEnd;
        // The ring still holds the hashes that follow the first 96 positions, so it is refilled
        // for the new start. ip + 1 lies 33 bytes beyond that start, enough for all eight slots.
        rowFillHashCache<mls, rowLog>(ms, base, idx, ip + 1);
    }
    rowInsertRange<mls, rowLog, true>(ms, idx, target);
    ms->nextToUpdate = target;
}

// Rotates the low width bits to the right. For width 16 and shift 5, bit 7 moves to bit 2 and bit
// 3 wraps round to bit 14. The shift must be below width.
inline U64 rotateWithin(U64 mask, U32 shift, U32 width)
{
    // Without this return, width 64 would shift left by 64, which is undefined in C++.
    if (shift == 0) return mask;
    const U64 widthMask = width == 64 ? ~U64(0) : (U64(1) << width) - 1;
    return ((mask >> shift) | (mask << (width - shift))) & widthMask;
}

template <U32 mls, U32 rowLog, ZSTD_dictMode_e dictMode>
size_t rowFindBestMatch(ZSTD_matchState_t* ms, const BYTE* const ip, const BYTE* const iLimit, size_t* offBasePtr)
{
    constexpr U32 rowEntries = 1u << rowLog;
    constexpr U32 rowMask = rowEntries - 1;
    U32* const hashTable = ms->hashTable;
    BYTE* const tagTable = ms->tagTable;
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    const BYTE* const base = ms->window.base;
    const BYTE* const dictBase = ms->window.dictBase;
    const U32 dictLimit = ms->window.dictLimit;
    const BYTE* const prefixStart = base + dictLimit;
    const BYTE* const dictEnd = dictBase + dictLimit;
    const U32 curr = U32(ip - base);
    const U32 lowLimit = lowestMatchIndex(ms, curr);
    // A row can not supply more candidates than it has entries, so the attempts are capped at the
    // row size.
    const U32 cappedSearchLog = std::min(cParams->searchLog, rowLog);
    U32 nbAttempts = 1u << cappedSearchLog;
    size_t ml = 4 - 1;
    U32 hash;

    size_t ddsIdx = 0;
    U32 ddsExtraAttempts = 0;
    U32 dmsTag = 0;
    U32 dmsRelRow = 0;
    if constexpr (dictMode == ZSTD_dedicatedDictSearch) {
        ddsIdx = ZSTD_hashAtT<mls>(ip, ms->dictMatchState->cParams.hashLog - kDedicatedBucketLog)
                 << kDedicatedBucketLog;
        prefetchL1(ms->dictMatchState->hashTable + ddsIdx);
        // Work that the row cap cut off is partly given to the dedicated dictionary. With
        // searchLog 7 and rowLog 4 the window gets 16 attempts and the dictionary receives 8
        // extra.
        ddsExtraAttempts = cParams->searchLog > rowLog ? 1u << (cParams->searchLog - rowLog) : 0;
    } else if constexpr (dictMode == ZSTD_dictMatchState) {
        const ZSTD_matchState_t* const dms = ms->dictMatchState;
        // No salt is applied here, so dictionary rows can be found this way only if they were
        // filled under a zero salt. Row and tag come from the dictionary's own rowHashLog.
        const U32 dmsHash = U32(ZSTD_hashAtT<mls>(ip, dms->rowHashLog + ZSTD_ROW_HASH_TAG_BITS));
        dmsRelRow = (dmsHash >> ZSTD_ROW_HASH_TAG_BITS) << rowLog;
        dmsTag = dmsHash & 0xFF;
        rowPrefetch<rowLog>(dms->hashTable, dms->tagTable, dmsRelRow);
    }

    if (ms->lazySkipping) {
        // While skipping, the hash is computed directly and the cached ones are ignored, since the
        // positions are no longer consecutive. Moving nextToUpdate to curr drops the skipped
        // positions. The ring is out of date after this, and the parse refills it before normal
        // searching resumes.
        hash = rowHashSalted<mls>(ip, ms->rowHashLog + ZSTD_ROW_HASH_TAG_BITS, ms->hashSalt);
        ms->nextToUpdate = curr;
    } else {
        rowUpdateForSearch<mls, rowLog>(ms, ip);
        // The update has advanced the ring to curr, so this slot holds exactly ip's hash.
        hash = rowNextCachedHash<mls, rowLog>(ms, base, curr);
    }
    ms->hashSaltEntropy += hash;

    // Large enough for the biggest row, 64 entries.
    U32 matchBuffer[64];
    size_t numMatches = 0;
    {
        const U32 relRow = (hash >> ZSTD_ROW_HASH_TAG_BITS) << rowLog;
        const U32 tag = hash & 0xFF;
        U32* const row = hashTable + relRow;
        BYTE* const tagRow = tagTable + relRow;
        const U32 head = tagRow[0] & rowMask;
        // After the rotation bit 0 stands for the head slot, so taking the lowest set bit first
        // visits the candidates from newest to oldest. The step matches &= matches - 1 clears the
        // bit just used.
        U64 matches = ZSTD_row_matchMask(tagRow, BYTE(tag), head, rowEntries);
        for (; (matches > 0) && (nbAttempts > 0); matches &= (matches - 1)) {
            const U32 matchPos = (head + U32(ctz64(matches))) & rowMask;
            // Slot 0 is the head byte and can equal the tag by chance. It is passed over without
            // costing an attempt.
            if (matchPos == 0) continue;
            const U32 matchIndex = row[matchPos];
            // The remaining candidates are older still, so the whole search of this row can end
            // here.
            if (matchIndex < lowLimit) break;
            if (dictMode != ZSTD_extDict || matchIndex >= dictLimit) prefetchL1(base + matchIndex);
            else prefetchL1(dictBase + matchIndex);
            matchBuffer[numMatches++] = matchIndex;
            --nbAttempts;
        }
        // ip itself enters its row; the next search starts inserting after it.
        const U32 pos = rowNextIndex(tagRow, rowMask);
        tagRow[pos] = BYTE(tag);
        // nextToUpdate equals curr on both paths above, so this stores curr and moves on to curr +
        // 1. It comes after the tag scan so that ip can not match itself.
        row[pos] = ms->nextToUpdate++;
    }

    for (size_t currMatch = 0; currMatch < numMatches; ++currMatch) {
        const U32 matchIndex = matchBuffer[currMatch];
        size_t currentMl = 0;
        if (dictMode != ZSTD_extDict || matchIndex >= dictLimit) {
            const BYTE* const match = base + matchIndex;
            // A tag is only one byte of hash, so equal tags do not prove equal content. The bytes
            // around the current best length are tested before a full count is spent.
            if (read32(match + ml - 3) == read32(ip + ml - 3)) currentMl = ZSTD_count(ip, match, iLimit);
        } else {
            const BYTE* const match = dictBase + matchIndex;
            if (read32(match) == read32(ip))
                currentMl = ZSTD_count_2segments(ip + 4, match + 4, iLimit, dictEnd, prefixStart) + 4;
        }
        if (currentMl > ml) {
            ml = currentMl;
            *offBasePtr = OFFSET_TO_OFFBASE(curr - matchIndex);
            if (ip + currentMl == iLimit) break;
        }
    }

    if constexpr (dictMode == ZSTD_dedicatedDictSearch) {
        ml = dedicatedDictSearch<mls>(ms, ddsIdx, ip, iLimit, prefixStart, curr, ml, nbAttempts + ddsExtraAttempts,
                                      offBasePtr);
    } else if constexpr (dictMode == ZSTD_dictMatchState) {
        const DictView d = dictView(ms);
        const U32* const dmsRow = d.dms->hashTable + dmsRelRow;
        const BYTE* const dmsTagRow = d.dms->tagTable + dmsRelRow;
        const U32 head = dmsTagRow[0] & rowMask;
        U32 dmsBuffer[64];
        size_t numDms = 0;
        U64 matches = ZSTD_row_matchMask(dmsTagRow, BYTE(dmsTag), head, rowEntries);
        for (; (matches > 0) && (nbAttempts > 0); matches &= (matches - 1)) {
            const U32 matchPos = (head + U32(ctz64(matches))) & rowMask;
            if (matchPos == 0) continue;
            const U32 matchIndex = dmsRow[matchPos];
            // This compares the dictionary's own indices against its own start; indexDelta is
            // added only once a match is accepted.
            if (matchIndex < d.start) break;
            prefetchL1(d.base + matchIndex);
            dmsBuffer[numDms++] = matchIndex;
            --nbAttempts;
        }
        for (size_t k = 0; k < numDms; ++k) {
            const U32 matchIndex = dmsBuffer[k];
            const size_t currentMl = dictCandidateLength(ip, d.base + matchIndex, iLimit, d, prefixStart);
            if (currentMl > ml) {
                ml = currentMl;
                *offBasePtr = OFFSET_TO_OFFBASE(curr - (matchIndex + d.indexDelta));
                if (ip + currentMl == iLimit) break;
            }
        }
    }
    return ml;
}

// ---- binary tree ------------------------------------------------------------------------------

template <U32 mls>
void btUpdateUnsorted(ZSTD_matchState_t* ms, const BYTE* ip)
{
    U32* const hashTable = ms->hashTable;
    const U32 hashLog = ms->cParams.hashLog;
    U32* const bt = ms->chainTable;
    // A node takes two words, so a table of 2^chainLog words holds half as many nodes and is
    // reused as a ring of that size.
    const U32 btMask = (1u << (ms->cParams.chainLog - 1)) - 1;
    const BYTE* const base = ms->window.base;
    const U32 target = U32(ip - base);
    for (U32 idx = ms->nextToUpdate; idx < target; idx++) {
        const size_t h = ZSTD_hashAtT<mls>(base + idx, hashLog);
        U32* const node = bt + 2 * (idx & btMask);
        node[0] = hashTable[h];
        node[1] = ZSTD_DUBT_UNSORTED_MARK;
        hashTable[h] = idx;
    }
    ms->nextToUpdate = target;
}

// Sorts one stacked node into the tree below it.
template <ZSTD_dictMode_e dictMode>
void btSortNode(const ZSTD_matchState_t* ms, U32 curr, const BYTE* inputEnd, U32 nbCompares, U32 btLow)
{
    U32* const bt = ms->chainTable;
    const U32 btMask = (1u << (ms->cParams.chainLog - 1)) - 1;
    // These two point at the links still waiting for a subtree. They move down as the walk goes
    // on, and whatever they point at in the end is closed with 0.
    U32* smallerPtr = bt + 2 * (curr & btMask);
    U32* largerPtr = smallerPtr + 1;
    U32 matchIndex = *smallerPtr;
    U32 dummy32;
    size_t commonLengthSmaller = 0, commonLengthLarger = 0;
    const BYTE* const base = ms->window.base;
    const BYTE* const dictBase = ms->window.dictBase;
    const U32 dictLimit = ms->window.dictLimit;
    // A node that lies in the external segment is compared only up to that segment's end, which is
    // why ip and iend are chosen together.
    const BYTE* const ip = (curr >= dictLimit) ? base + curr : dictBase + curr;
    const BYTE* const iend = (curr >= dictLimit) ? inputEnd : dictBase + dictLimit;
    const BYTE* const dictEnd = dictBase + dictLimit;
    const BYTE* const prefixStart = base + dictLimit;
    const U32 windowValid = ms->window.lowLimit;
    const U32 maxDistance = 1u << ms->cParams.windowLog;
    const U32 windowLow = (curr - windowValid > maxDistance) ? curr - maxDistance : windowValid;

    for (; nbCompares && (matchIndex > windowLow); --nbCompares) {
        U32* const nextPtr = bt + 2 * (matchIndex & btMask);
        // Strings between the two bounds share at least the shorter of the two known common
        // lengths with ip, so counting can begin there. With 12 bytes shared on the smaller side
        // and 9 on the larger, the first 9 need no second look.
        size_t matchLength = std::min(commonLengthSmaller, commonLengthLarger);
        const BYTE* match;
        if (dictMode != ZSTD_extDict || matchIndex + matchLength >= dictLimit || curr < dictLimit) {
            const BYTE* const mBase =
                (dictMode != ZSTD_extDict || matchIndex + matchLength >= dictLimit) ? base : dictBase;
            match = mBase + matchIndex;
            matchLength += ZSTD_count(ip + matchLength, match + matchLength, iend);
        } else {
            match = dictBase + matchIndex;
            matchLength += ZSTD_count_2segments(ip + matchLength, match + matchLength, iend, dictEnd, prefixStart);
            // The mismatch lies beyond the segment, so match is rebased to make match[matchLength]
            // read the byte in the prefix.
            if (matchIndex + matchLength >= dictLimit) match = base + matchIndex;
        }
        if (ip + matchLength == iend) break; // equal to the end: the tree can not tell them apart
        if (match[matchLength] < ip[matchLength]) {
            *smallerPtr = matchIndex;
            commonLengthSmaller = matchLength;
            // Below btLow the node's links may have been reused by a newer position. The walk
            // stops, and dummy32 takes the closing 0 so that no foreign node is written.
            if (matchIndex <= btLow) {
                smallerPtr = &dummy32;
                break;
            }
            smallerPtr = nextPtr + 1;
            // The candidate is smaller than ip, so its smaller subtree stays attached to it as a
            // whole. Only its larger child can still fall on either side of ip.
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
}

template <U32 mls>
size_t btDictMatchStateSearch(const ZSTD_matchState_t* ms, const BYTE* const ip, const BYTE* const iend,
                              size_t* offsetPtr, size_t bestLength, U32 nbCompares)
{
    const ZSTD_matchState_t* const dms = ms->dictMatchState;
    const U32* const dictHashTable = dms->hashTable;
    const U32 hashLog = dms->cParams.hashLog;
    const size_t h = ZSTD_hashAtT<mls>(ip, hashLog);
    U32 dictMatchIndex = dictHashTable[h];
    const BYTE* const base = ms->window.base;
    const BYTE* const prefixStart = base + ms->window.dictLimit;
    const U32 curr = U32(ip - base);
    const BYTE* const dictBase = dms->window.base;
    const BYTE* const dictEnd = dms->window.nextSrc;
    const U32 dictHighLimit = U32(dms->window.nextSrc - dms->window.base);
    const U32 dictLowLimit = dms->window.lowLimit;
    const U32 dictIndexDelta = ms->window.lowLimit - dictHighLimit;
    const U32* const dictBt = dms->chainTable;
    const U32 btLog = dms->cParams.chainLog - 1;
    const U32 btMask = (1u << btLog) - 1;
    // The oldest node whose links are still intact. If the ring covers the whole dictionary, the
    // dictionary's own lower limit is used.
    const U32 btLow = (btMask >= dictHighLimit - dictLowLimit) ? dictLowLimit : dictHighLimit - btMask;
    size_t commonLengthSmaller = 0, commonLengthLarger = 0;

    for (; nbCompares && (dictMatchIndex > dictLowLimit); --nbCompares) {
        const U32* const nextPtr = dictBt + 2 * (dictMatchIndex & btMask);
        size_t matchLength = std::min(commonLengthSmaller, commonLengthLarger);
        const BYTE* match = dictBase + dictMatchIndex;
        matchLength += ZSTD_count_2segments(ip + matchLength, match + matchLength, iend, dictEnd, prefixStart);
        // When the match runs past the dictionary's end, the deciding byte lies in the prefix, and
        // the translated index gives its address there.
        if (dictMatchIndex + matchLength >= dictHighLimit) match = base + dictMatchIndex + dictIndexDelta;
        if (matchLength > bestLength) {
            const U32 matchIndex = dictMatchIndex + dictIndexDelta;
            // A longer match has to pay for a larger offset: each extra byte counts 4 and each
            // extra bit of offset costs 1. One more byte is refused when the offset needs 4 or
            // more additional bits.
            if ((4 * int(matchLength - bestLength)) >
                int(highbit32(curr - matchIndex + 1) - highbit32(U32(*offsetPtr) + 1))) {
                bestLength = matchLength;
                *offsetPtr = OFFSET_TO_OFFBASE(curr - matchIndex);
            }
            if (ip + matchLength == iend) break;
        }
        if (match[matchLength] < ip[matchLength]) {
            if (dictMatchIndex <= btLow) break;
            commonLengthSmaller = matchLength;
            dictMatchIndex = nextPtr[1];
        } else {
            if (dictMatchIndex <= btLow) break;
            commonLengthLarger = matchLength;
            dictMatchIndex = nextPtr[0];
        }
    }
    return bestLength;
}

template <U32 mls, ZSTD_dictMode_e dictMode>
size_t btFindBestMatch(ZSTD_matchState_t* ms, const BYTE* const ip, const BYTE* const iend, size_t* offBasePtr)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    const BYTE* const base = ms->window.base;
    if (ip < base + ms->nextToUpdate) return 0; // inside a stretch skipped after a long match
    btUpdateUnsorted<mls>(ms, ip);

    U32* const hashTable = ms->hashTable;
    const U32 hashLog = cParams->hashLog;
    const size_t h = ZSTD_hashAtT<mls>(ip, hashLog);
    // The head is read before ip is inserted, so it is the newest earlier position with this hash.
    U32 matchIndex = hashTable[h];
    const U32 curr = U32(ip - base);
    const U32 windowLow = lowestMatchIndex(ms, curr);
    U32* const bt = ms->chainTable;
    const U32 btMask = (1u << (cParams->chainLog - 1)) - 1;
    const U32 btLow = (btMask >= curr) ? 0 : curr - btMask;
    // A node is touched only while its links are intact and its position is inside the window.
    const U32 unsortLimit = std::max(btLow, windowLow);
    U32* nextCandidate = bt + 2 * (matchIndex & btMask);
    U32* unsortedMark = bt + 2 * (matchIndex & btMask) + 1;
    U32 nbCompares = 1u << cParams->searchLog;
    U32 nbCandidates = nbCompares;
    U32 previousCandidate = 0;

    // Stack the unsorted run at the head of the hash, linking it backwards.
    while ((matchIndex > unsortLimit) && (*unsortedMark == ZSTD_DUBT_UNSORTED_MARK) && (nbCandidates > 1)) {
        *unsortedMark = previousCandidate;
        // The mark word now links to the next newer node, so the run can be walked back from
        // oldest to newest. The newest node received 0, which ends the sorting loop below.
        previousCandidate = matchIndex;
        matchIndex = *nextCandidate;
        nextCandidate = bt + 2 * (matchIndex & btMask);
        unsortedMark = bt + 2 * (matchIndex & btMask) + 1;
        nbCandidates--;
    }
    // The rest of an unsorted run that did not fit leaves the tree.
    if ((matchIndex > unsortLimit) && (*unsortedMark == ZSTD_DUBT_UNSORTED_MARK)) *nextCandidate = *unsortedMark = 0;

    // Sort the stacked nodes, oldest first.
    matchIndex = previousCandidate;
    while (matchIndex) {
        U32* const nextCandidateIdxPtr = bt + 2 * (matchIndex & btMask) + 1;
        // Must be read before the sort, which reuses this word as the node's larger link.
        const U32 nextCandidateIdx = *nextCandidateIdxPtr;
        // Older nodes get fewer compares. With a limit of 16 and three nodes stacked, nbCandidates
        // is 13 here, and the nodes are sorted with 13, 14 and 15 compares.
        btSortNode<dictMode>(ms, matchIndex, iend, nbCandidates, unsortLimit);
        matchIndex = nextCandidateIdx;
        nbCandidates++;
    }

    // Search for ip and insert it.
    size_t commonLengthSmaller = 0, commonLengthLarger = 0;
    const BYTE* const dictBase = ms->window.dictBase;
    const U32 dictLimit = ms->window.dictLimit;
    const BYTE* const dictEnd = dictBase + dictLimit;
    const BYTE* const prefixStart = base + dictLimit;
    U32* smallerPtr = bt + 2 * (curr & btMask);
    U32* largerPtr = bt + 2 * (curr & btMask) + 1;
    // Smallest end value: after the subtraction of 8 at the bottom it leaves nextToUpdate at curr
    // + 1.
    U32 matchEndIdx = curr + 8 + 1;
    U32 dummy32;
    size_t bestLength = 0;

    // The head is read again and then replaced by curr. At this point it leads to a sorted tree,
    // which becomes the two subtrees of curr.
    matchIndex = hashTable[h];
    hashTable[h] = curr;

    for (; nbCompares && (matchIndex > windowLow); --nbCompares) {
        U32* const nextPtr = bt + 2 * (matchIndex & btMask);
        size_t matchLength = std::min(commonLengthSmaller, commonLengthLarger);
        const BYTE* match;
        if (dictMode != ZSTD_extDict || matchIndex + matchLength >= dictLimit) {
            match = base + matchIndex;
            matchLength += ZSTD_count(ip + matchLength, match + matchLength, iend);
        } else {
            match = dictBase + matchIndex;
            matchLength += ZSTD_count_2segments(ip + matchLength, match + matchLength, iend, dictEnd, prefixStart);
            if (matchIndex + matchLength >= dictLimit) match = base + matchIndex;
        }
        if (matchLength > bestLength) {
            // Records how far the earlier occurrence reaches. With curr = 1000 and a match at 900
            // of length 200, matchEndIdx becomes 1100, so positions up to 1091 are not inserted.
            // They lie inside a long repetition and would be costly to sort.
            if (matchLength > matchEndIdx - matchIndex) matchEndIdx = matchIndex + U32(matchLength);
            // The price rule is 4 per extra byte against 1 per extra bit of offset. The first
            // candidate passes because *offBasePtr still holds the caller's large start value.
            if ((4 * int(matchLength - bestLength)) >
                int(highbit32(curr - matchIndex + 1) - highbit32(U32(*offBasePtr)))) {
                bestLength = matchLength;
                *offBasePtr = OFFSET_TO_OFFBASE(curr - matchIndex);
            }
            if (ip + matchLength == iend) {
                // Clearing the counter is what keeps the dictionary search below from running.
                if constexpr (dictMode == ZSTD_dictMatchState) nbCompares = 0; // nothing longer exists
                break;
            }
        }
        // The same split as in btSortNode: the candidate goes to the smaller or larger side of
        // curr, and the walk continues with the child that can still lie between the two.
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

    if constexpr (dictMode == ZSTD_dictMatchState) {
        // The window and the dictionary share one budget of compares, so a window walk that used
        // it up leaves the dictionary unsearched.
        if (nbCompares) bestLength = btDictMatchStateSearch<mls>(ms, ip, iend, offBasePtr, bestLength, nbCompares);
    }
    ms->nextToUpdate = matchEndIdx - 8; // later searches skip the positions of a long match
    return bestLength;
}

} // namespace

// ---- named searcher instances ------------------------------------------------------------------

using SearchFn = size_t (*)(ZSTD_matchState_t*, const BYTE*, const BYTE*, size_t*);

// Each instance fixes dictionary mode and hash class at compile time, so the branches on them
// inside the search disappear. The searcher gets an ordinary name whose address can be put into
// the tables below.
#define ZSTD_HC_INSTANCE(mode, dm, mls)                                                                              \
    size_t ZSTD_HcFindBestMatch_##mode##_##mls(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iLimit,          \
                                                size_t* offBasePtr)                                                  \
    {                                                                                                                \
        return hcFindBestMatch<mls, dm>(ms, ip, iLimit, offBasePtr);                                                \
    }
#define ZSTD_BT_INSTANCE(mode, dm, mls)                                                                              \
    size_t ZSTD_BtFindBestMatch_##mode##_##mls(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iLimit,          \
                                                size_t* offBasePtr)                                                  \
    {                                                                                                                \
        return btFindBestMatch<mls, dm>(ms, ip, iLimit, offBasePtr);                                                \
    }
#define ZSTD_ROW_INSTANCE(mode, dm, mls, rowLog)                                                                     \
    size_t ZSTD_RowFindBestMatch_##mode##_##mls##_##rowLog(ZSTD_matchState_t* ms, const BYTE* ip,                  \
                                                            const BYTE* iLimit, size_t* offBasePtr)                 \
    {                                                                                                                \
        return rowFindBestMatch<mls, rowLog, dm>(ms, ip, iLimit, offBasePtr);                                       \
    }
// Yields three hash chain and nine row searchers for one dictionary mode. The tree searchers are
// listed separately because they have no dedicated dictionary form.
#define ZSTD_SEARCH_INSTANCES(mode, dm)                                                                              \
    ZSTD_HC_INSTANCE(mode, dm, 4) ZSTD_HC_INSTANCE(mode, dm, 5) ZSTD_HC_INSTANCE(mode, dm, 6)                      \
    ZSTD_ROW_INSTANCE(mode, dm, 4, 4) ZSTD_ROW_INSTANCE(mode, dm, 4, 5) ZSTD_ROW_INSTANCE(mode, dm, 4, 6)          \
    ZSTD_ROW_INSTANCE(mode, dm, 5, 4) ZSTD_ROW_INSTANCE(mode, dm, 5, 5) ZSTD_ROW_INSTANCE(mode, dm, 5, 6)          \
    ZSTD_ROW_INSTANCE(mode, dm, 6, 4) ZSTD_ROW_INSTANCE(mode, dm, 6, 5) ZSTD_ROW_INSTANCE(mode, dm, 6, 6)

namespace lazy_instances {
ZSTD_SEARCH_INSTANCES(noDict, ZSTD_noDict)
ZSTD_SEARCH_INSTANCES(extDict, ZSTD_extDict)
ZSTD_SEARCH_INSTANCES(dictMatchState, ZSTD_dictMatchState)
ZSTD_SEARCH_INSTANCES(dedicatedDictSearch, ZSTD_dedicatedDictSearch)
ZSTD_BT_INSTANCE(noDict, ZSTD_noDict, 4) ZSTD_BT_INSTANCE(noDict, ZSTD_noDict, 5) ZSTD_BT_INSTANCE(noDict, ZSTD_noDict, 6)
ZSTD_BT_INSTANCE(extDict, ZSTD_extDict, 4) ZSTD_BT_INSTANCE(extDict, ZSTD_extDict, 5)
ZSTD_BT_INSTANCE(extDict, ZSTD_extDict, 6)
ZSTD_BT_INSTANCE(dictMatchState, ZSTD_dictMatchState, 4) ZSTD_BT_INSTANCE(dictMatchState, ZSTD_dictMatchState, 5)
ZSTD_BT_INSTANCE(dictMatchState, ZSTD_dictMatchState, 6)
} // namespace lazy_instances
#undef ZSTD_SEARCH_INSTANCES
#undef ZSTD_ROW_INSTANCE
#undef ZSTD_BT_INSTANCE
#undef ZSTD_HC_INSTANCE

namespace {

using namespace lazy_instances;

#define ZSTD_HC_ROW3(mode)                                                                                           \
    {ZSTD_HcFindBestMatch_##mode##_4, ZSTD_HcFindBestMatch_##mode##_5, ZSTD_HcFindBestMatch_##mode##_6}
#define ZSTD_ROW_ROW3(mode, mls)                                                                                     \
    {ZSTD_RowFindBestMatch_##mode##_##mls##_4, ZSTD_RowFindBestMatch_##mode##_##mls##_5,                            \
     ZSTD_RowFindBestMatch_##mode##_##mls##_6}

// The first index is the numeric value of the dictionary mode and the second is the hash class
// minus 4, so the rows must stay in the order of the ZSTD_dictMode_e enumerators.
constexpr SearchFn kHcSearchers[4][3] = {ZSTD_HC_ROW3(noDict), ZSTD_HC_ROW3(extDict), ZSTD_HC_ROW3(dictMatchState),
                                         ZSTD_HC_ROW3(dedicatedDictSearch)};
// The last row is null because no tree search exists for the dedicated layout. That combination
// must not be selected, and none of the entry points at the end asks for it.
constexpr SearchFn kBtSearchers[4][3] = {
    {ZSTD_BtFindBestMatch_noDict_4, ZSTD_BtFindBestMatch_noDict_5, ZSTD_BtFindBestMatch_noDict_6},
    {ZSTD_BtFindBestMatch_extDict_4, ZSTD_BtFindBestMatch_extDict_5, ZSTD_BtFindBestMatch_extDict_6},
    {ZSTD_BtFindBestMatch_dictMatchState_4, ZSTD_BtFindBestMatch_dictMatchState_5,
     ZSTD_BtFindBestMatch_dictMatchState_6},
    {nullptr, nullptr, nullptr}};
constexpr SearchFn kRowSearchers[4][3][3] = {
    {ZSTD_ROW_ROW3(noDict, 4), ZSTD_ROW_ROW3(noDict, 5), ZSTD_ROW_ROW3(noDict, 6)},
    {ZSTD_ROW_ROW3(extDict, 4), ZSTD_ROW_ROW3(extDict, 5), ZSTD_ROW_ROW3(extDict, 6)},
    {ZSTD_ROW_ROW3(dictMatchState, 4), ZSTD_ROW_ROW3(dictMatchState, 5), ZSTD_ROW_ROW3(dictMatchState, 6)},
    {ZSTD_ROW_ROW3(dedicatedDictSearch, 4), ZSTD_ROW_ROW3(dedicatedDictSearch, 5),
     ZSTD_ROW_ROW3(dedicatedDictSearch, 6)}};
#undef ZSTD_HC_ROW3
#undef ZSTD_ROW_ROW3

// Maps a parameter to the nearest instantiated value: 3 becomes 4 and 7 becomes 6. Subtracting 4
// then gives a table index from 0 to 2.
inline U32 clamp46(U32 v) { return v < 4 ? 4 : v > 6 ? 6 : v; }

// Turns the run-time parameters into one function pointer per block. The table lookup happens
// once, and each search costs a single indirect call.
SearchFn selectSearcher(const ZSTD_matchState_t* ms, SearchMethod method, ZSTD_dictMode_e dictMode)
{
    const U32 mls = clamp46(ms->cParams.minMatch) - 4;
    switch (method) {
    case searchHashChain:
        return kHcSearchers[dictMode][mls];
    case searchBinaryTree:
        return kBtSearchers[dictMode][mls];
    default:
        // The row log is taken from searchLog, so a searchLog of 9 still means rows of 64 entries.
        // Filling, searching and dictionary loading must apply the same clamp, or they would
        // disagree on where a row begins.
        return kRowSearchers[dictMode][mls][clamp46(ms->cParams.searchLog) - 4];
    }
}

template <U32 mls, U32 rowLog>
void rowFillCacheAt(ZSTD_matchState_t* ms, const BYTE* iLimit)
{
    rowFillHashCache<mls, rowLog>(ms, ms->window.base, ms->nextToUpdate, iLimit);
}

// Starts at nextToUpdate and not at the parse position, because that is the first position the
// next search will take from the ring.
void rowFillHashCacheFromCursor(ZSTD_matchState_t* ms, const BYTE* iLimit)
{
    using Fill = void (*)(ZSTD_matchState_t*, const BYTE*);
    static constexpr Fill fills[3][3] = {
        {rowFillCacheAt<4, 4>, rowFillCacheAt<4, 5>, rowFillCacheAt<4, 6>},
        {rowFillCacheAt<5, 4>, rowFillCacheAt<5, 5>, rowFillCacheAt<5, 6>},
        {rowFillCacheAt<6, 4>, rowFillCacheAt<6, 5>, rowFillCacheAt<6, 6>},
    };
    fills[clamp46(ms->cParams.minMatch) - 4][clamp46(ms->cParams.searchLog) - 4](ms, iLimit);
}

// ---- the parse -----------------------------------------------------------------------------------

template <SearchMethod searchMethod, U32 depth, ZSTD_dictMode_e dictMode>
size_t compressBlockLazyGeneric(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                const void* src, size_t srcSize)
{
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip = istart;
    const BYTE* anchor = istart;
    const BYTE* const iend = istart + srcSize;
    // Hashing may read 8 bytes at a position, and the row searcher also hashes the position eight
    // bytes ahead. Stopping 8 or 16 bytes before the end keeps these reads inside the block.
    const BYTE* const ilimit = searchMethod == searchRowHash ? iend - 8 - kRowPrefetchDistance : iend - 8;
    const BYTE* const base = ms->window.base;
    const U32 prefixLowestIndex = ms->window.dictLimit;
    const BYTE* const prefixLowest = base + prefixLowestIndex;
    const SearchFn searchMax = selectSearcher(ms, searchMethod, dictMode);
    // Only the first two repeat offsets are used and updated here; further entries of rep are left
    // as they are.
    U32 offset_1 = rep[0], offset_2 = rep[1];
    U32 offsetSaved1 = 0, offsetSaved2 = 0;

    // Segment below the prefix: the external segment or the attached dictionary.
    const BYTE* dictBase = nullptr;
    const BYTE* dictLowest = nullptr;
    const BYTE* dictEnd = nullptr;
    U32 dictIndexDelta = 0;
    if constexpr (dictMode == ZSTD_dictMatchState || dictMode == ZSTD_dedicatedDictSearch) {
        const ZSTD_matchState_t* const dms = ms->dictMatchState;
        dictBase = dms->window.base;
        dictLowest = dictBase + dms->window.dictLimit;
        dictEnd = dms->window.nextSrc;
        // Plays the same role as DictView's indexDelta. For the external segment it stays 0,
        // because that segment already shares the window's index space.
        dictIndexDelta = prefixLowestIndex - U32(dictEnd - dictBase);
    } else if constexpr (dictMode == ZSTD_extDict) {
        dictBase = ms->window.dictBase;
        dictLowest = dictBase + ms->window.lowLimit;
        dictEnd = dictBase + prefixLowestIndex;
    }

    // A block this short has no position to search from. All of it is returned as literals, and
    // rep keeps its values.
    if (srcSize <= (searchMethod == searchRowHash ? 16u : 8u)) return srcSize;

    // Repeat-candidate test at p with offset r: its length, or 0.
    auto repLengthAt = [&](const BYTE* p, U32 r) -> size_t {
        if constexpr (dictMode == ZSTD_noDict) {
            // An offset of 0 stands for a disabled repeat and has to be ruled out before the read,
            // since p - 0 would match itself.
            if (r > 0 && read32(p - r) == read32(p)) return ZSTD_count(p + 4, p + 4 - r, iend) + 4;
            return 0;
        } else {
            const U32 curr = U32(p - base);
            const U32 repIndex = curr - r;
            // Rejects the three positions just below the prefix, where a 4-byte read would
            // straddle two separate buffers. With the prefix at 100, indices 97 to 99 give 2, 1
            // and 0 and fail, while 96 gives 3 and passes. Index 100 and above wraps to a huge
            // value and passes too.
            if (U32((prefixLowestIndex - 1) - repIndex) < 3) return 0;
            if constexpr (dictMode == ZSTD_extDict) {
                // In this mode the repeat may point below the part of the window that is still
                // valid, so its distance is checked at each use.
                if (r > curr - lowestMatchIndex(ms, curr)) return 0;
            }
            const bool inDict = repIndex < prefixLowestIndex;
            const BYTE* const repMatch = inDict ? dictBase + (repIndex - dictIndexDelta) : base + repIndex;
            if (read32(repMatch) != read32(p)) return 0;
            // A match that starts in the dictionary may run on into the prefix; one that starts in
            // the prefix ends at iend at the latest.
            return ZSTD_count_2segments(p + 4, repMatch + 4, iend, inDict ? dictEnd : iend, prefixLowest) + 4;
        }
    };

    // Set-up.
    if constexpr (dictMode == ZSTD_noDict) {
        // The very first byte has nothing before it to match, so the parse starts one byte later.
        ip += (U32(ip - prefixLowest) == 0);
        const U32 curr = U32(ip - base);
        const U32 windowLow = ZSTD_getLowestPrefixIndex(ms, curr, ms->cParams.windowLog);
        const U32 maxRep = curr - windowLow;
        // Offsets that reach below the window are switched off by setting them to 0, which
        // repLengthAt and the loops below treat as absent. The original values are kept so that
        // they can be handed back at the end.
        if (offset_2 > maxRep) offsetSaved2 = offset_2, offset_2 = 0;
        if (offset_1 > maxRep) offsetSaved1 = offset_1, offset_1 = 0;
    } else if constexpr (dictMode == ZSTD_extDict) {
        ip += (ip == prefixLowest);
    } else {
        ip += (U32((ip - prefixLowest) + (dictEnd - dictLowest)) == 0);
    }
    // The flag lives in the match state and may still be set from an earlier block. The hash ring
    // must likewise be filled before the first row search reads from it.
    ms->lazySkipping = 0;
    if constexpr (searchMethod == searchRowHash) rowFillHashCacheFromCursor(ms, ilimit);

    while (ip < ilimit) {
        size_t matchLength = 0;
        // These defaults describe the repeat match at ip + 1. They stay in force unless a search
        // finds something strictly longer.
        size_t offBase = REPCODE1_TO_OFFBASE;
        const BYTE* start = ip + 1;

        // Repeat at ip + 1.
        if (const size_t repLength = repLengthAt(ip + 1, offset_1); repLength) {
            matchLength = repLength;
            // The greedy parse takes the repeat at once, without paying for a search.
            if (depth == 0) goto storeSequence;
        }

        // First search.
        {
            size_t offbaseFound = kNoOffset;
            const size_t ml2 = searchMax(ms, ip, iend, &offbaseFound);
            // At equal length the repeat is kept, as it needs no new offset. A result of 3 with
            // kNoOffset can pass through here, but the length test below discards it.
            if (ml2 > matchLength) matchLength = ml2, start = ip, offBase = offbaseFound;
        }

        if (matchLength < 4) {
            size_t step;
            if constexpr (dictMode == ZSTD_extDict) {
                // The step is kept without the + 1 here, so skipping sets in slightly later: at
                // 2304 bytes since the last sequence, compared with 2048 in the other modes.
                step = size_t(ip - anchor) >> kSearchStrength;
                ms->lazySkipping = step > kLazySkippingStep;
                ip += step + 1;
            } else {
                // After 1000 bytes without a match the step is 3 + 1 = 4. Once it exceeds 8, the
                // hash chain and row searchers stop inserting the positions in between.
                step = (size_t(ip - anchor) >> kSearchStrength) + 1;
                ms->lazySkipping = step > kLazySkippingStep;
                ip += step;
            }
            continue;
        }

        // Look ahead.
        if (depth >= 1) {
            while (ip < ilimit) {
                // Tests whether waiting one byte pays off. If the later match wins, the byte at
                // the old start becomes a literal.
                ip++;
                if (dictMode != ZSTD_noDict || offset_1 > 0) {
                    const size_t mlRep = repLengthAt(ip, offset_1);
                    // The repeat has no offset cost on its side, but length counts only 3 here
                    // instead of 4, so a longer current match is not given up lightly.
                    const int gain2 = int(mlRep * 3);
                    const int gain1 = int(matchLength * 3 - highbit32(U32(offBase)) + 1);
                    if (mlRep >= 4 && gain2 > gain1) matchLength = mlRep, offBase = REPCODE1_TO_OFFBASE, start = ip;
                }
                {
                    size_t ofbCandidate = kNoOffset;
                    const size_t ml2 = searchMax(ms, ip, iend, &ofbCandidate);
                    const int gain2 = int(ml2 * 4 - highbit32(U32(ofbCandidate)));
                    // Length counts 4 per byte, minus the bits of the offset, and the match
                    // already held gets a bonus of 4. Length 5 with offBase 1003 scores 20 - 9 + 4
                    // = 15. A candidate of length 6 with offBase 67 scores 24 - 6 = 18 and
                    // replaces it.
                    const int gain1 = int(matchLength * 4 - highbit32(U32(offBase)) + 4);
                    if ((ml2 >= 4) && (gain2 > gain1)) {
                        matchLength = ml2, offBase = ofbCandidate, start = ip;
                        // A better match restarts the look-ahead from its own position, so the
                        // start can move on several times before anything is stored.
                        continue;
                    }
                }
                // Only reached when the first step brought no better search result. The second
                // step gives up two literals, hence the larger bonus of 7 for the match in hand.
                if ((depth == 2) && (ip < ilimit)) {
                    ip++;
                    if (dictMode != ZSTD_noDict || offset_1 > 0) {
                        const size_t mlRep = repLengthAt(ip, offset_1);
                        const int gain2 = int(mlRep * 4);
                        const int gain1 = int(matchLength * 4 - highbit32(U32(offBase)) + 1);
                        if (mlRep >= 4 && gain2 > gain1)
                            matchLength = mlRep, offBase = REPCODE1_TO_OFFBASE, start = ip;
                    }
                    {
                        size_t ofbCandidate = kNoOffset;
                        const size_t ml2 = searchMax(ms, ip, iend, &ofbCandidate);
                        const int gain2 = int(ml2 * 4 - highbit32(U32(ofbCandidate)));
                        const int gain1 = int(matchLength * 4 - highbit32(U32(offBase)) + 7);
                        if ((ml2 >= 4) && (gain2 > gain1)) {
                            matchLength = ml2, offBase = ofbCandidate, start = ip;
                            continue;
                        }
                    }
                }
                // Neither step improved on the match, so it is final.
                break;
            }
        }

        // Catch up: extend a new offset backwards.
        if (OFFBASE_IS_OFFSET(U32(offBase))) {
            const U32 off = OFFBASE_TO_OFFSET(U32(offBase));
            if constexpr (dictMode == ZSTD_noDict) {
                // Moving start and match back together keeps the offset the same while each step
                // turns a literal into a matched byte. It must not pass anchor, because bytes
                // before it already belong to stored sequences.
                while ((start > anchor) && (start - off > prefixLowest) && (start[-1] == (start - off)[-1])) {
                    start--;
                    matchLength++;
                }
            } else {
                const U32 matchIndex = U32(size_t(start - base) - off);
                const bool inDict = matchIndex < prefixLowestIndex;
                const BYTE* match = inDict ? dictBase + (matchIndex - dictIndexDelta) : base + matchIndex;
                // The lower bound belongs to the segment the match starts in. The walk back does
                // not cross from the prefix into the dictionary.
                const BYTE* const mStart = inDict ? dictLowest : prefixLowest;
                while ((start > anchor) && (match > mStart) && (start[-1] == match[-1])) {
                    start--;
                    match--;
                    matchLength++;
                }
            }
            // The old first offset has to be moved before it is overwritten.
            offset_2 = offset_1;
            offset_1 = off;
        }

    storeSequence:
        {
            const size_t litLength = size_t(start - anchor);
            ZSTD_storeSeq(seqStore, litLength, anchor, iend, U32(offBase), matchLength);
            // Look-ahead may have left ip beyond start, so it is set from the match itself. Anchor
            // and ip both continue directly after the match.
            anchor = ip = start + matchLength;
        }
        if (ms->lazySkipping) {
            // Searches made while skipping did not advance the ring, so its hashes belong to old
            // positions. It is refilled before the flag is cleared and normal searching uses it
            // again.
            if constexpr (searchMethod == searchRowHash) rowFillHashCacheFromCursor(ms, ilimit);
            ms->lazySkipping = 0;
        }

        // Immediate repeats of rep2.
        while (ip <= ilimit) {
            if (dictMode == ZSTD_noDict && offset_2 == 0) break;
            const size_t repLength = repLengthAt(ip, offset_2);
            if (repLength == 0) break;
            // The offset just used becomes the most recent one.
            std::swap(offset_1, offset_2);
            // With a literal length of 0 the Zstandard format shifts the repeat codes by one, so
            // the first code names the second most recent offset. That is the one just matched.
            ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, repLength);
            ip += repLength;
            // Keeps the literal run empty for the next round, which the 0 passed above depends on.
            anchor = ip;
        }
    }

    if constexpr (dictMode == ZSTD_noDict) {
        // If the first offset was switched off and a new one has since been found, the saved value
        // has moved to second place. For example, with a window of 100 bytes, rep {5000, 8} and a
        // new match at offset 40 end up as {40, 5000}.
        if (offsetSaved1 != 0 && offset_1 != 0) offsetSaved2 = offsetSaved1;
        rep[0] = offset_1 ? offset_1 : offsetSaved1;
        rep[1] = offset_2 ? offset_2 : offsetSaved2;
    } else {
        rep[0] = offset_1;
        rep[1] = offset_2;
    }
    return size_t(iend - anchor);
}

} // namespace

// ---- tag compare ---------------------------------------------------------------------------------

U64 ZSTD_row_matchMaskPortable(const BYTE* tagRow, BYTE tag, U32 head, U32 rowEntries)
{
    // Eight tags at a time: a byte equal to the tag becomes zero, and the
    // exact zero-byte test leaves its top bit set; the top bits are gathered
    // into one byte with a multiply.
    const U64 splat = 0x0101010101010101ULL * tag;
    // Adding 0x7F to the low seven bits of a byte can not carry into the next byte. Bytes are
    // therefore judged independently, and a zero byte causes no false hit in its neighbour.
    const U64 low7 = 0x7F7F7F7F7F7F7F7FULL;
    U64 mask = 0;
    for (U32 chunk = 0; chunk < rowEntries; chunk += 8) {
        const U64 x = readLE64(tagRow + chunk) ^ splat;
        const U64 zeroTop = ~(((x & low7) + low7) | x | low7);
        // After the shift, byte i has its flag at bit 8i. The multiplier holds a bit at 56 - 7i,
        // which moves that flag to bit 56 + i, so the top byte collects all eight in order.
        const U64 bits = ((zeroTop >> 7) * 0x0102040810204080ULL) >> 56;
        mask |= bits << chunk;
    }
    // Puts the head slot at bit 0, so that the searches meet the newest entries first.
    return rotateWithin(mask, head, rowEntries);
}

// Returns one bit per slot whose tag byte equals tag, counted from head. head must be below
// rowEntries. Both builds give the same mask, so the choice between them affects only speed.
U64 ZSTD_row_matchMask(const BYTE* tagRow, BYTE tag, U32 head, U32 rowEntries)
{
#if defined(__SSE2__)
    const __m128i comparisonMask = _mm_set1_epi8(char(tag));
    U64 mask = 0;
    // Compares 16 tags per step, which fits all row sizes in use: 16, 32 and 64 take one, two and
    // four steps. The unaligned load puts no demand on the address of the tag row.
    for (U32 chunk = 0; chunk < rowEntries; chunk += 16) {
        const __m128i chunkTags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tagRow + chunk));
        const U32 bits = U32(_mm_movemask_epi8(_mm_cmpeq_epi8(chunkTags, comparisonMask)));
        mask |= U64(bits) << chunk;
    }
    return rotateWithin(mask, head, rowEntries);
#else
    return ZSTD_row_matchMaskPortable(tagRow, tag, head, rowEntries);
#endif
}

// ---- table insertions used by dictionary loading ---------------------------------------------------

U32 ZSTD_insertAndFindFirstIndex(ZSTD_matchState_t* ms, const BYTE* ip)
{
    U32* const hashTable = ms->hashTable;
    const U32 hashLog = ms->cParams.hashLog;
    U32* const chainTable = ms->chainTable;
    const U32 chainMask = (1u << ms->cParams.chainLog) - 1;
    const BYTE* const base = ms->window.base;
    const U32 mls = ms->cParams.minMatch;
    const U32 target = U32(ip - base);
    for (U32 idx = ms->nextToUpdate; idx < target; idx++) {
        const size_t h = ZSTD_hashAt(base + idx, hashLog, mls);
        chainTable[idx & chainMask] = hashTable[h];
        hashTable[h] = idx;
    }
    ms->nextToUpdate = target;
    return hashTable[ZSTD_hashAt(ip, hashLog, mls)];
}

// Inserts all positions before ip into the rows. It hashes directly and leaves the hash ring
// alone, and unlike the update made during a search it does not thin out long gaps.
void ZSTD_row_update(ZSTD_matchState_t* ms, const BYTE* ip)
{
    const U32 rowLog = clamp46(ms->cParams.searchLog);
    const U32 mls = std::min(ms->cParams.minMatch, 6u);
    const U32 target = U32(ip - ms->window.base);
    using Insert = void (*)(ZSTD_matchState_t*, U32, U32);
    static constexpr Insert inserts[3][3] = {
        {rowInsertRange<4, 4, false>, rowInsertRange<4, 5, false>, rowInsertRange<4, 6, false>},
        {rowInsertRange<5, 4, false>, rowInsertRange<5, 5, false>, rowInsertRange<5, 6, false>},
        {rowInsertRange<6, 4, false>, rowInsertRange<6, 5, false>, rowInsertRange<6, 6, false>},
    };
    // A minMatch below 4 falls into the same class as 4, in agreement with clamp46 on the search
    // side.
    const U32 cls = mls == 5 ? 1 : mls == 6 ? 2 : 0;
    inserts[cls][rowLog - 4](ms, ms->nextToUpdate, target);
    ms->nextToUpdate = target;
}

void ZSTD_dedicatedDictSearch_lazy_loadDictionary(ZSTD_matchState_t* ms, const BYTE* const ip)
{
    const BYTE* const base = ms->window.base;
    const U32 target = U32(ip - base);
    U32* const hashTable = ms->hashTable;
    U32* const chainTable = ms->chainTable;
    const U32 chainSize = 1u << ms->cParams.chainLog;
    U32 idx = ms->nextToUpdate;
    // The chain table is reserved mainly for the newest chainSize positions, or for all of them if
    // they fit.
    const U32 minChain = chainSize < target - idx ? target - chainSize : idx;
    const U32 cacheSize = kDedicatedBucketSize - 1;
    const U32 chainAttempts = (1u << ms->cParams.searchLog) - cacheSize;
    // The length of a packed chain is stored in 8 bits, so it can not exceed 255. The three cached
    // positions have already been taken off the search budget.
    const U32 chainLimit = chainAttempts > 255 ? 255 : chainAttempts;
    const U32 hashLog = ms->cParams.hashLog - kDedicatedBucketLog;
    U32* const tmpHashTable = hashTable;
    // The final table has four words per hash. The first quarter serves as plain heads for now,
    // and the other three quarters hold the temporary links.
    U32* const tmpChainTable = hashTable + (size_t(1) << hashLog);
    const U32 tmpChainSize = U32((kDedicatedBucketSize - 1) << hashLog);
    const U32 tmpMinChain = tmpChainSize < target ? target - tmpChainSize : idx;

    // Plain heads and a scratch chain, in the space of the hash table.
    for (; idx < target; idx++) {
        const size_t h = ZSTD_hashAt(base + idx, hashLog, ms->cParams.minMatch);
        // Positions too old for the scratch space get no link, but they can still be reached as
        // the target of a newer one.
        if (idx >= tmpMinChain) tmpChainTable[idx - tmpMinChain] = hashTable[h];
        tmpHashTable[h] = idx;
    }

    // Pack each hash's older positions into the chain table.
    {
        U32 chainPos = 0;
        for (size_t hashIdx = 0; hashIdx < (size_t(1) << hashLog); hashIdx++) {
            U32 count;
            U32 countBeyondMinChain = 0;
            U32 i = tmpHashTable[hashIdx];
            // Passes over the three newest positions, which will sit in the bucket itself, and
            // counts how many of them are older than minChain.
            for (count = 0; i >= tmpMinChain && count < cacheSize; count++) {
                if (i < minChain) countBeyondMinChain++;
                i = tmpChainTable[i - tmpMinChain];
            }
            if (count == cacheSize) {
                for (count = 0; count < chainLimit;) {
                    if (i < minChain) {
                        // A hash may pack an old position only in place of a newer one that sits
                        // in its bucket. Limiting the old ones to three per hash, cached ones
                        // included, keeps the total number of packed entries within the chain
                        // table.
                        if (!i || ++countBeyondMinChain > cacheSize) break;
                    }
                    chainTable[chainPos++] = i;
                    count++;
                    // This position was stored, but it has no link in the scratch space, so the
                    // chain ends with it.
                    if (i < tmpMinChain) break;
                    i = tmpChainTable[i - tmpMinChain];
                }
            } else {
                count = 0;
            }
            // The run starts count entries before chainPos. With chainPos at 10 and 4 entries, the
            // value is (6 << 8) + 4 = 1540.
            tmpHashTable[hashIdx] = count ? ((chainPos - count) << 8) + count : 0;
        }
    }

    // Move the packed pointers to the last word of their buckets, downwards.
    for (size_t hashIdx = (size_t(1) << hashLog); hashIdx;) {
        // A bucket begins at word 4 * hashIdx, never below hashIdx itself. Going downwards
        // overwrites only heads that have already been moved; going upwards, bucket 0 would wipe
        // the heads 1 to 3 before they were read.
        const size_t bucketIdx = --hashIdx << kDedicatedBucketLog;
        const U32 chainPackedPointer = tmpHashTable[hashIdx];
        for (U32 k = 0; k < cacheSize; k++) hashTable[bucketIdx + k] = 0;
        hashTable[bucketIdx + kDedicatedBucketSize - 1] = chainPackedPointer;
    }

    // The three newest positions of each hash, newest first.
    for (idx = ms->nextToUpdate; idx < target; idx++) {
        const size_t h = ZSTD_hashAt(base + idx, hashLog, ms->cParams.minMatch) << kDedicatedBucketLog;
        // Shifts the slots back by one and drops the oldest, as that one is already in the packed
        // chain if there was room. The loop stops before slot 3, which holds the chain pointer.
        for (U32 k = cacheSize - 1; k; k--) hashTable[h + k] = hashTable[h + k - 1];
        hashTable[h] = idx;
    }
    // Set only now, because the last pass starts again from the old value.
    ms->nextToUpdate = target;
}

// ---- entry points ------------------------------------------------------------------------------------

#define ZSTD_LAZY_ENTRY(name, method, depth, dm)                                                                      \
    size_t name(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize) \
    {                                                                                                                 \
        return compressBlockLazyGeneric<method, depth, dm>(ms, seqStore, rep, src, srcSize);                         \
    }

// The name selects the searcher, the look-ahead depth and the dictionary mode, all fixed at
// compile time. The mode must agree with the state of ms: the dictMatchState and
// dedicatedDictSearch entries read ms->dictMatchState without testing it, and the dedicated ones
// also expect the bucket layout built above.
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy, searchHashChain, 0, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy, searchHashChain, 1, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2, searchHashChain, 2, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_btlazy2, searchBinaryTree, 2, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_row, searchRowHash, 0, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_row, searchRowHash, 1, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_row, searchRowHash, 2, ZSTD_noDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_extDict, searchHashChain, 0, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_extDict, searchHashChain, 1, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_extDict, searchHashChain, 2, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_btlazy2_extDict, searchBinaryTree, 2, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_extDict_row, searchRowHash, 0, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_extDict_row, searchRowHash, 1, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_extDict_row, searchRowHash, 2, ZSTD_extDict)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_dictMatchState, searchHashChain, 0, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_dictMatchState, searchHashChain, 1, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_dictMatchState, searchHashChain, 2, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_btlazy2_dictMatchState, searchBinaryTree, 2, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_dictMatchState_row, searchRowHash, 0, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_dictMatchState_row, searchRowHash, 1, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_dictMatchState_row, searchRowHash, 2, ZSTD_dictMatchState)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_dedicatedDictSearch, searchHashChain, 0, ZSTD_dedicatedDictSearch)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_dedicatedDictSearch, searchHashChain, 1, ZSTD_dedicatedDictSearch)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_dedicatedDictSearch, searchHashChain, 2, ZSTD_dedicatedDictSearch)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_greedy_dedicatedDictSearch_row, searchRowHash, 0, ZSTD_dedicatedDictSearch)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy_dedicatedDictSearch_row, searchRowHash, 1, ZSTD_dedicatedDictSearch)
ZSTD_LAZY_ENTRY(ZSTD_compressBlock_lazy2_dedicatedDictSearch_row, searchRowHash, 2, ZSTD_dedicatedDictSearch)
#undef ZSTD_LAZY_ENTRY

} // namespace zstd_compress
