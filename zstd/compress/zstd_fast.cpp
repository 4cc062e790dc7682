// The fast match finder. Positions are probed in adjacent pairs with the
// hashes of the next positions computed one step ahead; the distance between
// pairs grows while nothing is found, so incompressible input is crossed
// quickly. One body per hash class, instantiated as named entry points.
#include "zstd_fast.h"

#include <utility>

namespace zstd_compress {

namespace {

// Sets how soon the search starts to skip. One shifted left by 8 - 1 gives a kStepIncr of 128, so
// the step grows by one for every 128 bytes crossed without a match. The attached-dictionary
// finder declares its own local kStepIncr of 256, so changing the constant below leaves that one
// as it is.
inline constexpr U32 kSearchStrength = 8;
inline constexpr size_t kStepIncr = size_t(1) << (kSearchStrength - 1);

// Records positions from nextToUpdate up to end as plain indices, the format the finders expect in
// the working hash table. nextToUpdate is read but not advanced here.
template <U32 mls>
void fillHashTableForCCtx(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm)
{
    U32* const hashTable = ms->hashTable;
    const U32 hBits = ms->cParams.hashLog;
    const BYTE* const base = ms->window.base;
    const BYTE* ip = base + ms->nextToUpdate;
    const BYTE* const iend = static_cast<const BYTE*>(end);
    // The loop stops while ip + 2, the last position hashed in a round, still has HASH_READ_SIZE
    // bytes before iend. The condition ip + 3 < iend + 2 - HASH_READ_SIZE is the same as ip + 2 <=
    // iend - HASH_READ_SIZE.
    const U32 fastHashFillStep = 3;
    // Every third position; the full method also fills empty slots in between.
    for (; ip + fastHashFillStep < iend + 2 - HASH_READ_SIZE; ip += fastHashFillStep) {
        const U32 curr = U32(ip - base);
        // Written without looking at the slot, so of the positions on the stride the most recent
        // one wins, which also gives the smallest offset later.
        hashTable[ZSTD_hashAtT<mls>(ip, hBits)] = curr;
        if (dtlm == ZSTD_dtlm_fast) continue;
        for (U32 p = 1; p < fastHashFillStep; ++p) {
            const size_t hash = ZSTD_hashAtT<mls>(ip + p, hBits);
            // Zero stands for an empty slot. In-between positions fill gaps but never evict an
            // entry, so they can't push out a position on the stride.
            if (hashTable[hash] == 0) hashTable[hash] = curr + p;
        }
    }
}

// Fills a table meant to be attached as a dictionary, on the same stride as the plain fill but
// with tagged entries. compressBlockFastDictMatchState reads this format; the other two finders
// treat entries as bare indices and would misread it.
template <U32 mls>
void fillHashTableForCDict(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm)
{
    U32* const hashTable = ms->hashTable;
    // The hash is made 8 bits wider than the table needs. With a hashLog of 14 it has 22 bits: the
    // upper 14 choose the slot and the lower 8 become the tag.
    const U32 hBits = ms->cParams.hashLog + ZSTD_ROW_HASH_TAG_BITS;
    const BYTE* const base = ms->window.base;
    const BYTE* ip = base + ms->nextToUpdate;
    const BYTE* const iend = static_cast<const BYTE*>(end);
    const U32 fastHashFillStep = 3;
    // Tagged entries: (index << 8) | low 8 bits of the hash.
    for (; ip + fastHashFillStep < iend + 2 - HASH_READ_SIZE; ip += fastHashFillStep) {
        const U32 curr = U32(ip - base);
        {
            const size_t hashAndTag = ZSTD_hashAtT<mls>(ip, hBits);
            // The shift leaves 24 bits for the index, so positions stored here must stay below
            // 16777216 or their upper bits are lost.
            hashTable[hashAndTag >> ZSTD_ROW_HASH_TAG_BITS] = (curr << ZSTD_ROW_HASH_TAG_BITS) | U32(hashAndTag & 0xFF);
        }
        if (dtlm == ZSTD_dtlm_fast) continue;
        for (U32 p = 1; p < fastHashFillStep; ++p) {
            const size_t hashAndTag = ZSTD_hashAtT<mls>(ip + p, hBits);
            // The whole entry is tested for zero, tag included, so an occupied slot keeps what it
            // has.
            if (hashTable[hashAndTag >> ZSTD_ROW_HASH_TAG_BITS] == 0)
                hashTable[hashAndTag >> ZSTD_ROW_HASH_TAG_BITS] =
                    ((curr + p) << ZSTD_ROW_HASH_TAG_BITS) | U32(hashAndTag & 0xFF);
        }
    }
}

// ---- no dictionary -------------------------------------------------------------

template <U32 mls, bool stepFixed>
size_t compressBlockFastNoDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                               const void* src, size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashTable = ms->hashTable;
    const U32 hlog = cParams->hashLog;
    // The distance between pairs is at least 2, as ip0 and ip0 + 1 are both probed. A targetLength
    // of 0 gives 0 + 1 + 1 = 2, 1 gives 1 + 0 + 1 = 2, and 5 gives 6. The fixed form equals the
    // result for 0 and 1, but as a compile-time constant.
    const size_t stepSize = stepFixed ? 2 : cParams->targetLength + !cParams->targetLength + 1;
    const BYTE* const base = ms->window.base;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    // The window bound is taken for the end of the block rather than its start, so a candidate
    // accepted at any position is still within reach when the last byte is coded.
    const U32 endIndex = U32(size_t(istart - base) + srcSize);
    const U32 prefixStartIndex = ZSTD_getLowestPrefixIndex(ms, endIndex, cParams->windowLog);
    const BYTE* const prefixStart = base + prefixStartIndex;
    const BYTE* const iend = istart + srcSize;
    const BYTE* const ilimit = iend - HASH_READ_SIZE;

    // First byte not yet covered by a stored sequence. Everything between anchor and the start of
    // the next match goes out as literals.
    const BYTE* anchor = istart;
    const BYTE* ip0 = istart;
    const BYTE* ip1;
    const BYTE* ip2;
    const BYTE* ip3;
    U32 current0;

    U32 rep_offset1 = rep[0];
    U32 rep_offset2 = rep[1];
    // Repeat offsets that reach too far back are parked here while their working copies are zero,
    // and are put back at the end of the block.
    U32 offsetSaved1 = 0, offsetSaved2 = 0;

    size_t hash0, hash1;
    U32 idx;
    U32 offcode;
    const BYTE* match0;
    size_t mLength;
    size_t step;
    const BYTE* nextStep;

    // A candidate counts only inside the prefix; an index below it is never read.
    auto matchFound = [&](U32 candidate, const BYTE* p) {
        // Four equal bytes are enough, even when mls hashes more of them, which is why a new match
        // starts with a length of 4 further down. The range test comes first, so a stale or empty
        // slot causes no read.
        return candidate >= prefixStartIndex && read32(base + candidate) == read32(p);
    };

    // With no history before the first byte there is nothing it could match, so the search starts
    // one byte later. anchor stays put, so the skipped byte still goes out as a literal.
    ip0 += (ip0 == prefixStart);
    {
        const U32 curr = U32(ip0 - base);
        const U32 windowLow = ZSTD_getLowestPrefixIndex(ms, curr, cParams->windowLog);
        // Largest offset that stays inside the window at this position. With curr at 100 and
        // windowLow at 20 it is 80, so a repeat offset of 90 is parked and replaced by zero, which
        // switches off its checks.
        const U32 maxRep = curr - windowLow;
        if (rep_offset2 > maxRep) offsetSaved2 = rep_offset2, rep_offset2 = 0;
        if (rep_offset1 > maxRep) offsetSaved1 = rep_offset1, rep_offset1 = 0;
    }

    for (;;) {
        // Search start.
        step = stepSize;
        // The step and its growth threshold start afresh after each match, so finding something
        // brings back the dense search.
        nextStep = ip0 + kStepIncr;
        // Two adjacent pairs are in flight: ip0 and ip1, then ip2 and ip3. With a step of 2 they
        // are offsets 0, 1, 2 and 3. ip3 is the furthest, so testing it against ilimit covers the
        // other three.
        ip1 = ip0 + 1;
        ip2 = ip0 + step;
        ip3 = ip2 + 1;
        if (ip3 >= ilimit) break;

        hash0 = ZSTD_hashAtT<mls>(ip0, hlog);
        hash1 = ZSTD_hashAtT<mls>(ip1, hlog);
        // The old entry has to be fetched before current0 is written to the same slot, or the
        // position would find itself as its own candidate. The same order holds at each later
        // probe.
        idx = hashTable[hash0];

        bool found = false;
        bool isRep = false;
        do {
            // The repeat offset is tried at ip2, ahead of the pair being probed. If it has been
            // disabled the offset is zero and this reads ip2 itself, which compares equal, so the
            // test that follows also demands an offset above zero.
            const U32 rval = read32(ip2 - rep_offset1);
            current0 = U32(ip0 - base);
            hashTable[hash0] = current0;

            // Repeat offset at ip2.
            if ((read32(ip2) == rval) & (rep_offset1 > 0)) {
                ip0 = ip2;
                match0 = ip0 - rep_offset1;
                // The comparison result, 0 or 1, serves as the length of a one-byte extension
                // backwards. ip2 is at least two bytes past ip0, so stepping back one can't cross
                // anchor. If the previous bytes agree, the length becomes 1 + 4 = 5.
                mLength = ip0[-1] == match0[-1];
                ip0 -= mLength;
                match0 -= mLength;
                offcode = REPCODE1_TO_OFFBASE;
                mLength += 4;
                // hash1 is already computed, so the position is recorded before the search jumps
                // past it.
                hashTable[hash1] = U32(ip1 - base);
                found = isRep = true;
                break;
            }

            if (matchFound(idx, ip0)) {
                hashTable[hash1] = U32(ip1 - base);
                found = true;
                break;
            }

            // Moves on by one position and reuses hash1 as hash0, so one new hash is needed. The
            // entry for the old ip0 is already stored, so ip1 can match it at offset 1, which is
            // how runs of one byte are caught. The repeat offset isn't tried again in this half.
            idx = hashTable[hash1];
            hash0 = hash1;
            hash1 = ZSTD_hashAtT<mls>(ip2, hlog);
            ip0 = ip1;
            ip1 = ip2;
            ip2 = ip3;

            current0 = U32(ip0 - base);
            hashTable[hash0] = current0;

            // ip1 is now step - 1 bytes ahead of ip0. At a step of 4 that is ip0 + 3, still within
            // the four bytes known to match, so its index can be stored. From 5 on it may lie past
            // the end of the match, and storing it could put an index in the table that the search
            // has not reached yet.
            if (matchFound(idx, ip0)) {
                // With a large step the next position may lie inside the match.
                if (step <= 4) hashTable[hash1] = U32(ip1 - base);
                found = true;
                break;
            }

            idx = hashTable[hash1];
            hash0 = hash1;
            hash1 = ZSTD_hashAtT<mls>(ip2, hlog);
            ip0 = ip1;
            ip1 = ip2;
            // ip0 and ip1 have become the former ip2 and ip3. Adding step to both keeps the new
            // pair adjacent and sets its distance from the current one.
            ip2 = ip0 + step;
            ip3 = ip1 + step;

            // Starting at offset 0 with a step of 2, the step becomes 3 once ip2 reaches 128 and 4
            // once it reaches 256. ip2 and ip3 are already set, so the larger step takes effect in
            // the next round.
            if (ip2 >= nextStep) {
                step++;
                prefetchL1(ip1 + 64);
                prefetchL1(ip1 + 128);
                nextStep += kStepIncr;
            }
        } while (ip3 < ilimit);

        // The input ran out before a match turned up. Everything from anchor on is left to the
        // caller as literals.
        if (!found) break;

        if (!isRep) {
            // New offset.
            match0 = base + idx;
            // The previous offset moves to second place before the new one is stored. The offset
            // can be fixed before extending backwards because ip0 and match0 move together.
            rep_offset2 = rep_offset1;
            rep_offset1 = U32(ip0 - match0);
            offcode = OFFSET_TO_OFFBASE(rep_offset1);
            mLength = 4;
            // Takes back literals that also match. anchor keeps it from overlapping the previous
            // sequence and prefixStart keeps the match inside the prefix.
            while (((ip0 > anchor) & (match0 > prefixStart)) && (ip0[-1] == match0[-1])) {
                ip0--;
                match0--;
                mLength++;
            }
        }

        // Count and store.
        mLength += ZSTD_count(ip0 + mLength, match0 + mLength, iend);
        ZSTD_storeSeq(seqStore, size_t(ip0 - anchor), anchor, iend, offcode, mLength);
        ip0 += mLength;
        anchor = ip0;

        if (ip0 <= ilimit) {
            // Positions inside the match were not hashed, so two are added: one near its start and
            // one just before its end. current0 still holds the place where the search stood,
            // unaffected by backward extension or by the jump to ip2.
            hashTable[ZSTD_hashAtT<mls>(base + current0 + 2, hlog)] = current0 + 2;
            hashTable[ZSTD_hashAtT<mls>(ip0 - 2, hlog)] = U32(ip0 - 2 - base);
            // With a zero offset the loop would compare ip0 with itself and accept it as a match.
            if (rep_offset2 > 0) {
                // Right after a match, the older offset often fits again. The sequence has no
                // literals, and in that case the zstd format reads repeat code 1 as the second
                // offset. Swapping the two keeps the local order in step with what the decoder
                // does.
                while ((ip0 <= ilimit) && (read32(ip0) == read32(ip0 - rep_offset2))) {
                    const size_t rLength = ZSTD_count(ip0 + 4, ip0 + 4 - rep_offset2, iend) + 4;
                    const U32 tmp = rep_offset2;
                    rep_offset2 = rep_offset1;
                    rep_offset1 = tmp;
                    hashTable[ZSTD_hashAtT<mls>(ip0, hlog)] = U32(ip0 - base);
                    ip0 += rLength;
                    ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, rLength);
                    anchor = ip0;
                }
            }
        }
    }

    // Offsets disabled for this block come back unless the block found new ones.
    offsetSaved2 = ((offsetSaved1 != 0) && (rep_offset1 != 0)) ? offsetSaved1 : offsetSaved2;
    // Suppose 900 and 5 came in and 900 was out of range. A new match at offset 40 leaves 40 and 0
    // here, and the parked 900 moves into second place, giving 40 and 900. That is the history a
    // decoder would hold, since it never saw 900 being switched off.
    rep[0] = rep_offset1 ? rep_offset1 : offsetSaved1;
    rep[1] = rep_offset2 ? rep_offset2 : offsetSaved2;
    // Number of trailing bytes not covered by a sequence, which the caller has to emit as the last
    // literals.
    return size_t(iend - anchor);
}

// ---- external dictionary segment ---------------------------------------------------

template <U32 mls>
size_t compressBlockFastExtDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                const void* src, size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashTable = ms->hashTable;
    const U32 hlog = cParams->hashLog;
    const size_t stepSize = cParams->targetLength + !cParams->targetLength + 1;
    // Both segments share one index space. An index below prefixStartIndex is read through
    // dictBase, all others through base, so each candidate needs its matching pointer base.
    const BYTE* const base = ms->window.base;
    const BYTE* const dictBase = ms->window.dictBase;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* anchor = istart;
    const U32 endIndex = U32(size_t(istart - base) + srcSize);
    const U32 lowLimit = ZSTD_getLowestMatchIndex(ms, endIndex, cParams->windowLog);
    const U32 dictStartIndex = lowLimit;
    const BYTE* const dictStart = dictBase + dictStartIndex;
    const U32 dictLimit = ms->window.dictLimit;
    // The larger of the two limits. If the window has moved past dictLimit, this equals
    // dictStartIndex, the external segment is empty, and the block is handed to the plain finder.
    const U32 prefixStartIndex = dictLimit < lowLimit ? lowLimit : dictLimit;
    const BYTE* const prefixStart = base + prefixStartIndex;
    // End of the external segment. The index that follows its last byte belongs to prefixStart,
    // which is where a match running off this end continues.
    const BYTE* const dictEnd = dictBase + prefixStartIndex;
    const BYTE* const iend = istart + srcSize;
    const BYTE* const ilimit = iend - 8;
    U32 offset_1 = rep[0], offset_2 = rep[1];
    U32 offsetSaved1 = 0, offsetSaved2 = 0;

    const BYTE* ip0 = istart;
    const BYTE* ip1;
    const BYTE* ip2;
    const BYTE* ip3;
    U32 current0;
    size_t hash0, hash1;
    U32 idx;
    const BYTE* idxBase;
    U32 offcode;
    const BYTE* match0;
    size_t mLength;
    const BYTE* matchEnd = nullptr;
    size_t step;
    const BYTE* nextStep;

    // The external segment has left the window: same as without dictionary.
    if (prefixStartIndex == dictStartIndex) return ZSTD_compressBlock_fast(ms, seqStore, rep, src, srcSize);

    {
        const U32 curr = U32(ip0 - base);
        // The test is stricter than in the plain finder: an offset equal to maxRep is parked too.
        // With curr at 1000 and dictStartIndex at 200, 799 is kept and 800 is set aside.
        const U32 maxRep = curr - dictStartIndex;
        if (offset_2 >= maxRep) offsetSaved2 = offset_2, offset_2 = 0;
        if (offset_1 >= maxRep) offsetSaved1 = offset_1, offset_1 = 0;
    }

    auto candidateMatches = [&](U32 candidate, const BYTE* candBase, const BYTE* p) {
        return candidate >= dictStartIndex && read32(candBase + candidate) == read32(p);
    };

    for (;;) {
        step = stepSize;
        nextStep = ip0 + kStepIncr;
        ip1 = ip0 + 1;
        ip2 = ip0 + step;
        ip3 = ip2 + 1;
        if (ip3 >= ilimit) break;

        hash0 = ZSTD_hashAtT<mls>(ip0, hlog);
        hash1 = ZSTD_hashAtT<mls>(ip1, hlog);
        idx = hashTable[hash0];
        // idx and idxBase have to change together. Pairing an index with the wrong base would read
        // unrelated memory.
        idxBase = idx < prefixStartIndex ? dictBase : base;

        bool found = false;
        bool isRep = false;
        do {
            {
                const U32 current2 = U32(ip2 - base);
                const U32 repIndex = current2 - offset_1;
                const BYTE* const repBase = repIndex < prefixStartIndex ? dictBase : base;
                current0 = U32(ip0 - base);
                hashTable[hash0] = current0;
                // Unsigned subtraction folds two tests into one. With prefixStartIndex at 500,
                // index 496 gives 4 and passes, while 498 gives 2 and fails, because a four-byte
                // read there would run off the external segment. Index 510 wraps to a huge value
                // and passes. Index 500 gives 0 and fails, so match0[-1] below never reads in
                // front of the prefix.
                if ((U32(prefixStartIndex - repIndex) >= 4) & (offset_1 > 0) &&
                    read32(repBase + repIndex) == read32(ip2)) {
                    ip0 = ip2;
                    match0 = repBase + repIndex;
                    // Marks where the segment holding the match ends, so the count knows when to
                    // carry on at prefixStart.
                    matchEnd = repIndex < prefixStartIndex ? dictEnd : iend;
                    mLength = ip0[-1] == match0[-1];
                    ip0 -= mLength;
                    match0 -= mLength;
                    offcode = REPCODE1_TO_OFFBASE;
                    mLength += 4;
                    found = isRep = true;
                    break;
                }
            }

            if (candidateMatches(idx, idxBase, ip0)) {
                found = true;
                break;
            }

            idx = hashTable[hash1];
            idxBase = idx < prefixStartIndex ? dictBase : base;
            hash0 = hash1;
            hash1 = ZSTD_hashAtT<mls>(ip2, hlog);
            ip0 = ip1;
            ip1 = ip2;
            ip2 = ip3;

            current0 = U32(ip0 - base);
            hashTable[hash0] = current0;

            if (candidateMatches(idx, idxBase, ip0)) {
                found = true;
                break;
            }

            idx = hashTable[hash1];
            idxBase = idx < prefixStartIndex ? dictBase : base;
            hash0 = hash1;
            hash1 = ZSTD_hashAtT<mls>(ip2, hlog);
            ip0 = ip1;
            ip1 = ip2;
            ip2 = ip0 + step;
            ip3 = ip1 + step;

            if (ip2 >= nextStep) {
                step++;
                prefetchL1(ip1 + 64);
                prefetchL1(ip1 + 128);
                nextStep += kStepIncr;
            }
        } while (ip3 < ilimit);

        if (!found) break;

        if (!isRep) {
            // Taken from indices, not pointers, because ip0 and the match may sit in different
            // buffers.
            const U32 offset = current0 - idx;
            // Extending backwards has to stop at the start of the match's own segment, since the
            // bytes before it are not the ones that precede it in index order.
            const BYTE* const lowMatchPtr = idx < prefixStartIndex ? dictStart : prefixStart;
            matchEnd = idx < prefixStartIndex ? dictEnd : iend;
            match0 = idxBase + idx;
            offset_2 = offset_1;
            offset_1 = offset;
            offcode = OFFSET_TO_OFFBASE(offset);
            mLength = 4;
            while (((ip0 > anchor) & (match0 > lowMatchPtr)) && (ip0[-1] == match0[-1])) {
                ip0--;
                match0--;
                mLength++;
            }
        }

        // A match starting in the external segment may reach dictEnd and go on at prefixStart. For
        // one in the prefix, matchEnd is iend and the count stays within one buffer.
        mLength += ZSTD_count_2segments(ip0 + mLength, match0 + mLength, iend, matchEnd, prefixStart);
        ZSTD_storeSeq(seqStore, size_t(ip0 - anchor), anchor, iend, offcode, mLength);
        ip0 += mLength;
        anchor = ip0;

        // One place records ip1 for all the ways of finding a match. The test against the match
        // end keeps out a position the search has not reached.
        if (ip1 < ip0) hashTable[hash1] = U32(ip1 - base);

        if (ip0 <= ilimit) {
            hashTable[ZSTD_hashAtT<mls>(base + current0 + 2, hlog)] = current0 + 2;
            hashTable[ZSTD_hashAtT<mls>(ip0 - 2, hlog)] = U32(ip0 - 2 - base);
            while (ip0 <= ilimit) {
                const U32 repIndex2 = U32(ip0 - base) - offset_2;
                const BYTE* const repMatch2 =
                    repIndex2 < prefixStartIndex ? dictBase + repIndex2 : base + repIndex2;
                // Unlike the check in the search loop, this one accepts an index equal to
                // prefixStartIndex, as nothing is read before the match here. With the prefix at
                // 500, index 500 wraps and passes, 497 gives 2 and fails, and 496 gives 3 and
                // passes.
                if ((U32((prefixStartIndex - 1) - repIndex2) >= 3) & (offset_2 > 0) &&
                    read32(repMatch2) == read32(ip0)) {
                    const BYTE* const repEnd2 = repIndex2 < prefixStartIndex ? dictEnd : iend;
                    const size_t repLength2 =
                        ZSTD_count_2segments(ip0 + 4, repMatch2 + 4, iend, repEnd2, prefixStart) + 4;
                    const U32 tmp = offset_2;
                    offset_2 = offset_1;
                    offset_1 = tmp;
                    ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, repLength2);
                    hashTable[ZSTD_hashAtT<mls>(ip0, hlog)] = U32(ip0 - base);
                    ip0 += repLength2;
                    anchor = ip0;
                    continue;
                }
                break;
            }
        }
    }

    // If the first offset was parked and a new one has since been found, the parked one moves to
    // second place, as in the plain finder.
    offsetSaved2 = ((offsetSaved1 != 0) && (offset_1 != 0)) ? offsetSaved1 : offsetSaved2;
    rep[0] = offset_1 ? offset_1 : offsetSaved1;
    rep[1] = offset_2 ? offset_2 : offsetSaved2;
    return size_t(iend - anchor);
}


// ---- attached dictionary ------------------------------------------------------------

template <U32 mls>
size_t compressBlockFastDictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                       const void* src, size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashTable = ms->hashTable;
    const U32 hlog = cParams->hashLog;
    // Positions are probed singly here, not in pairs, so the smallest step is 1: a targetLength of
    // 0 or 1 gives 1, and 5 gives 5.
    const U32 stepSize = cParams->targetLength + !(cParams->targetLength);
    const BYTE* const base = ms->window.base;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip0 = istart;
    const BYTE* ip1 = ip0 + stepSize;
    const BYTE* anchor = istart;
    const U32 prefixStartIndex = ms->window.dictLimit;
    const BYTE* const prefixStart = base + prefixStartIndex;
    const BYTE* const iend = istart + srcSize;
    const BYTE* const ilimit = iend - HASH_READ_SIZE;
    // The offsets are used as they come, with no parking step as in the other two finders. The
    // caller has to pass offsets that reach no further back than the dictionary and prefix
    // together.
    U32 offset_1 = rep[0], offset_2 = rep[1];

    const ZSTD_matchState_t* const dms = ms->dictMatchState;
    const ZSTD_compressionParameters* const dictCParams = &dms->cParams;
    const U32* const dictHashTable = dms->hashTable;
    const U32 dictStartIndex = dms->window.dictLimit;
    const BYTE* const dictBase = dms->window.base;
    const BYTE* const dictStart = dictBase + dictStartIndex;
    const BYTE* const dictEnd = dms->window.nextSrc;
    // Shifts dictionary indices so that the dictionary ends exactly where the prefix begins. With
    // the prefix at 5000 and the dictionary ending at 3000 the delta is 2000, so dictionary index
    // 2900 counts as 4900. From position 5100 the offset is 5100 - 2900 - 2000 = 200.
    const U32 dictIndexDelta = prefixStartIndex - U32(dictEnd - dictBase);
    const U32 dictAndPrefixLength = U32(istart - prefixStart + dictEnd - dictStart);
    // Must have the same width as in fillHashTableForCDict, and uses the dictionary's own hashLog,
    // which may differ from that of the working table.
    const U32 dictHBits = dictCParams->hashLog + ZSTD_ROW_HASH_TAG_BITS;

    if (ms->prefetchCDictTables) {
        // Walks the whole dictionary table in 64-byte steps. A hashLog of 14 means 65536 bytes and
        // 1024 prefetches.
        const size_t hashTableBytes = (size_t(1) << dictCParams->hashLog) * sizeof(U32);
        for (size_t p = 0; p < hashTableBytes; p += 64) prefetchL2(reinterpret_cast<const BYTE*>(dictHashTable) + p);
    }

    // Skips the first byte when neither dictionary nor prefix offers anything before it.
    ip0 += (dictAndPrefixLength == 0);
    ip1 = ip0 + stepSize;

    // Compares tags held in the table itself, so most candidates from a different hash are dropped
    // without touching the dictionary content.
    auto tagMatches = [](U32 entry, size_t hashAndTag) { return (entry & 0xFF) == U32(hashAndTag & 0xFF); };

    while (ip1 <= ilimit) {
        size_t mLength;
        // Two hashes per position, because the working table and the tagged dictionary table are
        // indexed with different widths.
        size_t hash0 = ZSTD_hashAtT<mls>(ip0, hlog);
        size_t dictHashAndTag0 = ZSTD_hashAtT<mls>(ip0, dictHBits);
        U32 dictMatchIndexAndTag = dictHashTable[dictHashAndTag0 >> ZSTD_ROW_HASH_TAG_BITS];
        bool dictTagsMatch = tagMatches(dictMatchIndexAndTag, dictHashAndTag0);
        U32 matchIndex = hashTable[hash0];
        U32 curr = U32(ip0 - base);
        size_t step = stepSize;
        const size_t kStepIncr = size_t(1) << kSearchStrength;
        const BYTE* nextStep = ip0 + kStepIncr;
        bool found = false;

        for (;;) {
            const BYTE* match = base + matchIndex;
            // The repeat offset is tried one byte ahead, at ip0 + 1. An index below the prefix is
            // translated back into the dictionary by subtracting the delta.
            const U32 repIndex = curr + 1 - offset_1;
            const BYTE* repMatch =
                (repIndex < prefixStartIndex) ? dictBase + (repIndex - dictIndexDelta) : base + repIndex;
            const size_t hash1 = ZSTD_hashAtT<mls>(ip1, hlog);
            const size_t dictHashAndTag1 = ZSTD_hashAtT<mls>(ip1, dictHBits);
            hashTable[hash0] = curr;

            // Rejects the last three indices before the prefix, where four bytes would run past
            // dictEnd. Indices in the prefix wrap around to large values and pass.
            if ((U32((prefixStartIndex - 1) - repIndex) >= 3) && (read32(repMatch) == read32(ip0 + 1))) {
                const BYTE* const repMatchEnd = repIndex < prefixStartIndex ? dictEnd : iend;
                mLength = ZSTD_count_2segments(ip0 + 1 + 4, repMatch + 4, iend, repMatchEnd, prefixStart) + 4;
                // The match began at ip0 + 1, so the byte at ip0 joins the literals. curr keeps
                // the old position for the table updates below.
                ip0++;
                ZSTD_storeSeq(seqStore, size_t(ip0 - anchor), anchor, iend, REPCODE1_TO_OFFBASE, mLength);
                found = true;
                break;
            }

            if (dictTagsMatch) {
                const U32 dictMatchIndex = dictMatchIndexAndTag >> ZSTD_ROW_HASH_TAG_BITS;
                const BYTE* dictMatch = dictBase + dictMatchIndex;
                // The tag covers just 8 bits of the hash, so the bytes still have to be compared.
                // The index test comes first and also rejects empty entries.
                if (dictMatchIndex > dictStartIndex && read32(dictMatch) == read32(ip0)) {
                    // Found in the dictionary, only when the prefix candidate is not in the prefix.
                    if (matchIndex <= prefixStartIndex) {
                        // Removing the delta as well turns the distance between two index spaces
                        // into a real offset.
                        const U32 offset = curr - dictMatchIndex - dictIndexDelta;
                        mLength = ZSTD_count_2segments(ip0 + 4, dictMatch + 4, iend, dictEnd, prefixStart) + 4;
                        while (((ip0 > anchor) & (dictMatch > dictStart)) && (ip0[-1] == dictMatch[-1])) {
                            ip0--;
                            dictMatch--;
                            mLength++;
                        }
                        offset_2 = offset_1;
                        offset_1 = offset;
                        ZSTD_storeSeq(seqStore, size_t(ip0 - anchor), anchor, iend, OFFSET_TO_OFFBASE(offset), mLength);
                        found = true;
                        break;
                    }
                }
            }

            // The match lies in the same buffer as ip0, so the offset is a plain pointer
            // difference and the count needs no second segment.
            if (matchIndex > prefixStartIndex && read32(match) == read32(ip0)) {
                const U32 offset = U32(ip0 - match);
                mLength = ZSTD_count(ip0 + 4, match + 4, iend) + 4;
                while (((ip0 > anchor) & (match > prefixStart)) && (ip0[-1] == match[-1])) {
                    ip0--;
                    match--;
                    mLength++;
                }
                offset_2 = offset_1;
                offset_1 = offset;
                ZSTD_storeSeq(seqStore, size_t(ip0 - anchor), anchor, iend, OFFSET_TO_OFFBASE(offset), mLength);
                found = true;
                break;
            }

            // Next position.
            dictMatchIndexAndTag = dictHashTable[dictHashAndTag1 >> ZSTD_ROW_HASH_TAG_BITS];
            dictTagsMatch = tagMatches(dictMatchIndexAndTag, dictHashAndTag1);
            // Read after curr was stored at the top of the loop, so ip1 can match ip0, and before
            // ip1 stores its own index in the next round.
            matchIndex = hashTable[hash1];
            if (ip1 >= nextStep) {
                step++;
                nextStep += kStepIncr;
            }
            ip0 = ip1;
            ip1 = ip1 + step;
            // Leaves with found still false, which ends the outer loop as well and turns the
            // remaining bytes into literals.
            if (ip1 > ilimit) break;
            curr = U32(ip0 - base);
            hash0 = hash1;
            dictHashAndTag0 = dictHashAndTag1;
        }
        if (!found) break;

        ip0 += mLength;
        anchor = ip0;
        if (ip0 <= ilimit) {
            // curr is the position where the search stopped, not the start of the match, which may
            // have moved either way. Both positions hashed here lie before the new ip0, so they
            // are readable.
            hashTable[ZSTD_hashAtT<mls>(base + curr + 2, hlog)] = curr + 2;
            hashTable[ZSTD_hashAtT<mls>(ip0 - 2, hlog)] = U32(ip0 - 2 - base);
            while (ip0 <= ilimit) {
                const U32 current2 = U32(ip0 - base);
                const U32 repIndex2 = current2 - offset_2;
                const BYTE* repMatch2 =
                    repIndex2 < prefixStartIndex ? dictBase - dictIndexDelta + repIndex2 : base + repIndex2;
                if ((U32((prefixStartIndex - 1) - repIndex2) >= 3) && (read32(repMatch2) == read32(ip0))) {
                    const BYTE* const repEnd2 = repIndex2 < prefixStartIndex ? dictEnd : iend;
                    const size_t repLength2 = ZSTD_count_2segments(ip0 + 4, repMatch2 + 4, iend, repEnd2, prefixStart) + 4;
                    // A sequence without literals makes repeat code 1 mean the second offset, so
                    // the two change places here to follow the decoder.
                    std::swap(offset_1, offset_2);
                    ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, repLength2);
                    hashTable[ZSTD_hashAtT<mls>(ip0, hlog)] = current2;
                    ip0 += repLength2;
                    anchor = ip0;
                    continue;
                }
                break;
            }
        }
        // ip0 has moved past the match, so the lookahead is rebuilt before the outer loop tests it
        // against ilimit.
        ip1 = ip0 + stepSize;
    }

    // Nothing was parked, so the working offsets are written back directly.
    rep[0] = offset_1;
    rep[1] = offset_2;
    return size_t(iend - anchor);
}

} // namespace

// Named instances, one per hash class and step policy.
#define ZSTD_GEN_FAST_FN(mls, step)                                                                              \
    size_t ZSTD_compressBlock_fast_noDict_##mls##_##step(ZSTD_matchState_t* ms, SeqStore_t* seqStore,            \
                                                         U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize) \
    {                                                                                                            \
        return compressBlockFastNoDict<mls, step == 0>(ms, seqStore, rep, src, srcSize);                         \
    }
// The second argument selects the step policy: 0 compiles in the constant step of 2, and 1 works
// it out from targetLength at run time.
ZSTD_GEN_FAST_FN(4, 0)
ZSTD_GEN_FAST_FN(5, 0)
ZSTD_GEN_FAST_FN(6, 0)
ZSTD_GEN_FAST_FN(7, 0)
ZSTD_GEN_FAST_FN(4, 1)
ZSTD_GEN_FAST_FN(5, 1)
ZSTD_GEN_FAST_FN(6, 1)
ZSTD_GEN_FAST_FN(7, 1)
#undef ZSTD_GEN_FAST_FN

#define ZSTD_GEN_FAST_EXTDICT_FN(mls)                                                                         \
    size_t ZSTD_compressBlock_fast_extDict_##mls(ZSTD_matchState_t* ms, SeqStore_t* seqStore,                 \
                                                 U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize)      \
    {                                                                                                         \
        return compressBlockFastExtDict<mls>(ms, seqStore, rep, src, srcSize);                                \
    }
ZSTD_GEN_FAST_EXTDICT_FN(4)
ZSTD_GEN_FAST_EXTDICT_FN(5)
ZSTD_GEN_FAST_EXTDICT_FN(6)
ZSTD_GEN_FAST_EXTDICT_FN(7)
#undef ZSTD_GEN_FAST_EXTDICT_FN

size_t ZSTD_compressBlock_fast(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                               size_t srcSize)
{
    // Lengths other than 5, 6 and 7 fall to the 4-byte instance, so a minMatch of 3 is searched
    // with 4-byte hashes.
    const U32 mls = ms->cParams.minMatch;
    // A targetLength of 0 or 1 would give a step of 2 anyway, so those cases can use the
    // fixed-step instances with the same result.
    if (ms->cParams.targetLength > 1) {
        switch (mls) {
        default:
            return ZSTD_compressBlock_fast_noDict_4_1(ms, seqStore, rep, src, srcSize);
        case 5:
            return ZSTD_compressBlock_fast_noDict_5_1(ms, seqStore, rep, src, srcSize);
        case 6:
            return ZSTD_compressBlock_fast_noDict_6_1(ms, seqStore, rep, src, srcSize);
        case 7:
            return ZSTD_compressBlock_fast_noDict_7_1(ms, seqStore, rep, src, srcSize);
        }
    }
    switch (mls) {
    default:
        return ZSTD_compressBlock_fast_noDict_4_0(ms, seqStore, rep, src, srcSize);
    case 5:
        return ZSTD_compressBlock_fast_noDict_5_0(ms, seqStore, rep, src, srcSize);
    case 6:
        return ZSTD_compressBlock_fast_noDict_6_0(ms, seqStore, rep, src, srcSize);
    case 7:
        return ZSTD_compressBlock_fast_noDict_7_0(ms, seqStore, rep, src, srcSize);
    }
}

size_t ZSTD_compressBlock_fast_extDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                       const void* src, size_t srcSize)
{
    // There is no split by step policy here, as this body computes its step from targetLength in
    // all cases.
    switch (ms->cParams.minMatch) {
    default:
        return ZSTD_compressBlock_fast_extDict_4(ms, seqStore, rep, src, srcSize);
    case 5:
        return ZSTD_compressBlock_fast_extDict_5(ms, seqStore, rep, src, srcSize);
    case 6:
        return ZSTD_compressBlock_fast_extDict_6(ms, seqStore, rep, src, srcSize);
    case 7:
        return ZSTD_compressBlock_fast_extDict_7(ms, seqStore, rep, src, srcSize);
    }
}

// The purpose decides the entry format and minMatch decides the hash. Both have to agree with the
// finder that will read the table, or its lookups land in the wrong slots. The default of 4
// mirrors the one in the block dispatchers.
void ZSTD_fillHashTable(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm,
                        ZSTD_tableFillPurpose_e tfp)
{
    const U32 mls = ms->cParams.minMatch;
    if (tfp == ZSTD_tfp_forCDict) {
        switch (mls) {
        default:
            return fillHashTableForCDict<4>(ms, end, dtlm);
        case 5:
            return fillHashTableForCDict<5>(ms, end, dtlm);
        case 6:
            return fillHashTableForCDict<6>(ms, end, dtlm);
        case 7:
            return fillHashTableForCDict<7>(ms, end, dtlm);
        }
    }
    // Plain indices, for a table searched directly by the no-dictionary and external-segment
    // finders.
    switch (mls) {
    default:
        return fillHashTableForCCtx<4>(ms, end, dtlm);
    case 5:
        return fillHashTableForCCtx<5>(ms, end, dtlm);
    case 6:
        return fillHashTableForCCtx<6>(ms, end, dtlm);
    case 7:
        return fillHashTableForCCtx<7>(ms, end, dtlm);
    }
}

} // namespace zstd_compress

namespace zstd_compress {

// Generates the named entry points for the attached-dictionary body, one per hash class. There is
// no step argument because the step is computed at run time.
#define ZSTD_FAST_DMS_INSTANCE(mls)                                                                                 \
    size_t ZSTD_compressBlock_fast_dictMatchState_##mls(ZSTD_matchState_t* ms, SeqStore_t* seqStore,              \
                                                        U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize)   \
    {                                                                                                               \
        return compressBlockFastDictMatchState<mls>(ms, seqStore, rep, src, srcSize);                              \
    }
ZSTD_FAST_DMS_INSTANCE(4)
ZSTD_FAST_DMS_INSTANCE(5)
ZSTD_FAST_DMS_INSTANCE(6)
ZSTD_FAST_DMS_INSTANCE(7)
#undef ZSTD_FAST_DMS_INSTANCE

size_t ZSTD_compressBlock_fast_dictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                              const void* src, size_t srcSize)
{
    // The hash class comes from the working state's minMatch and is applied to the dictionary
    // table too, so the dictionary must have been filled with the same class.
    switch (ms->cParams.minMatch) {
    default:
    case 4:
        return ZSTD_compressBlock_fast_dictMatchState_4(ms, seqStore, rep, src, srcSize);
    case 5:
        return ZSTD_compressBlock_fast_dictMatchState_5(ms, seqStore, rep, src, srcSize);
    case 6:
        return ZSTD_compressBlock_fast_dictMatchState_6(ms, seqStore, rep, src, srcSize);
    case 7:
        return ZSTD_compressBlock_fast_dictMatchState_7(ms, seqStore, rep, src, srcSize);
    }
}

} // namespace zstd_compress
