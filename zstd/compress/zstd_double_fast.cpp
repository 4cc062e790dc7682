// The double-fast match finder. At each position a long candidate (8 bytes)
// is preferred; a short candidate is taken only after checking that the next
// position has no long match. One body per short-hash class.
#include "zstd_double_fast.h"

#include <utility>

namespace zstd_compress {

namespace {

// Controls how fast the search speeds up where nothing matches: the stride grows by one for about
// every 256 bytes without a match.
inline constexpr U32 kSearchStrength = 8;
inline constexpr size_t kStepMark = size_t(1) << kSearchStrength;

// Loads positions from nextToUpdate up to end into both tables as plain indices, the form the
// searches expect in their own tables. It does not advance nextToUpdate; that is left to the
// caller.
template <U32 mls>
void fillDoubleHashTableForCCtx(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm)
{
    U32* const hashLarge = ms->hashTable;
    const U32 hBitsL = ms->cParams.hashLog;
    U32* const hashSmall = ms->chainTable;
    const U32 hBitsS = ms->cParams.chainLog;
    const BYTE* const base = ms->window.base;
    const BYTE* ip = base + ms->nextToUpdate;
    const BYTE* const iend = static_cast<const BYTE*>(end);
    const U32 fastHashFillStep = 3;
    // All three positions of a step must have HASH_READ_SIZE readable bytes, so the last few
    // positions before end are not inserted.
    for (; ip + fastHashFillStep - 1 <= iend - HASH_READ_SIZE; ip += fastHashFillStep) {
        const U32 curr = U32(ip - base);
        for (U32 i = 0; i < fastHashFillStep; ++i) {
            const size_t smHash = ZSTD_hashAtT<mls>(ip + i, hBitsS);
            const size_t lgHash = ZSTD_hashAtT<8>(ip + i, hBitsL);
            // The first position of each step overwrites both tables, so the newest one wins. The
            // two positions after it only fill long slots that are still empty, since 0 marks an
            // unused entry, and never enter the short table.
            if (i == 0) {
                hashSmall[smHash] = curr;
                hashLarge[lgHash] = curr;
            } else if (hashLarge[lgHash] == 0) {
                hashLarge[lgHash] = curr + i;
            }
            // The fast load method indexes only every third position; the other methods go on to
            // the two in between.
            if (dtlm == ZSTD_dtlm_fast) break;
        }
    }
}

// Same walk as the plain fill, but each entry packs a position together with 8 extra hash bits.
// Only compressBlockDoubleFastDictMatchState reads this layout; a search that takes entries as
// plain indices would misread it.
template <U32 mls>
void fillDoubleHashTableForCDict(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm)
{
    U32* const hashLarge = ms->hashTable;
    // The hash is made 8 bits wider than the table needs. The upper bits choose the slot and the
    // low 8 become the tag, so hash 0x1234AB goes to slot 0x1234 with tag 0xAB.
    const U32 hBitsL = ms->cParams.hashLog + ZSTD_ROW_HASH_TAG_BITS;
    U32* const hashSmall = ms->chainTable;
    const U32 hBitsS = ms->cParams.chainLog + ZSTD_ROW_HASH_TAG_BITS;
    const BYTE* const base = ms->window.base;
    const BYTE* ip = base + ms->nextToUpdate;
    const BYTE* const iend = static_cast<const BYTE*>(end);
    const U32 fastHashFillStep = 3;
    // The index moves up by the tag width, so it must fit in the remaining 24 bits. Index 5 with
    // tag 0xAB is stored as 0x5AB.
    auto tagged = [](U32 index, size_t hashAndTag) { return (index << ZSTD_ROW_HASH_TAG_BITS) | U32(hashAndTag & 0xFF); };
    for (; ip + fastHashFillStep - 1 <= iend - HASH_READ_SIZE; ip += fastHashFillStep) {
        const U32 curr = U32(ip - base);
        for (U32 i = 0; i < fastHashFillStep; ++i) {
            const size_t smHashAndTag = ZSTD_hashAtT<mls>(ip + i, hBitsS);
            const size_t lgHashAndTag = ZSTD_hashAtT<8>(ip + i, hBitsL);
            if (i == 0) {
                hashSmall[smHashAndTag >> ZSTD_ROW_HASH_TAG_BITS] = tagged(curr, smHashAndTag);
                hashLarge[lgHashAndTag >> ZSTD_ROW_HASH_TAG_BITS] = tagged(curr, lgHashAndTag);
            } else if (hashLarge[lgHashAndTag >> ZSTD_ROW_HASH_TAG_BITS] == 0) {
                hashLarge[lgHashAndTag >> ZSTD_ROW_HASH_TAG_BITS] = tagged(curr + i, lgHashAndTag);
            }
            if (dtlm == ZSTD_dtlm_fast) break;
        }
    }
}

// ---- no dictionary ---------------------------------------------------------------------

template <U32 mls>
size_t compressBlockDoubleFastNoDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                     const void* src, size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashLong = ms->hashTable;
    const U32 hBitsL = cParams->hashLog;
    U32* const hashSmall = ms->chainTable;
    const U32 hBitsS = cParams->chainLog;
    const BYTE* const base = ms->window.base;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip = istart;
    const BYTE* anchor = istart;
    // The lower bound is taken for the end of the block. A candidate above it stays within the
    // window for every position of the block, so the loop needs no distance check per match.
    const U32 endIndex = U32(size_t(istart - base) + srcSize);
    const U32 prefixLowestIndex = ZSTD_getLowestPrefixIndex(ms, endIndex, cParams->windowLog);
    const BYTE* const prefixLowest = base + prefixLowestIndex;
    const BYTE* const iend = istart + srcSize;
    // Hashing and the 64-bit compares read ahead of the position, so the search stops here. A
    // block too short for one read leaves the loop at once and is returned whole as literals.
    const BYTE* const ilimit = iend - HASH_READ_SIZE;
    U32 offset_1 = rep[0], offset_2 = rep[1];
    U32 offsetSaved1 = 0, offsetSaved2 = 0;

    // The very first byte of the prefix has nothing before it to match.
    ip += (ip - prefixLowest) == 0;
    {
        const U32 curr = U32(ip - base);
        const U32 windowLow = ZSTD_getLowestPrefixIndex(ms, curr, cParams->windowLog);
        // A repeat offset larger than this would reach below the window. It is set aside and
        // replaced by 0, which turns off its checks, and is handed back at the end if nothing took
        // its place.
        const U32 maxRep = curr - windowLow;
        if (offset_2 > maxRep) offsetSaved2 = offset_2, offset_2 = 0;
        if (offset_1 > maxRep) offsetSaved1 = offset_1, offset_1 = 0;
    }

    // Each round of the outer loop finds and stores one match, then starts again with a stride of
    // 1. The inner loop walks ip and ip1 = ip + step together, so the long hash and table entry
    // looked up for ip1 are reused when it becomes ip.
    for (;;) {
        size_t step = 1;
        const BYTE* nextStep = ip + kStepMark;
        const BYTE* ip1 = ip + 1;
        if (ip1 > ilimit) break;

        size_t hl0 = ZSTD_hashAtT<8>(ip, hBitsL);
        U32 idxl0 = hashLong[hl0];
        const BYTE* matchl0 = base + idxl0;
        size_t hl1 = 0;
        size_t mLength = 0;
        U32 offset = 0;
        const BYTE* matchs0 = nullptr;
        U32 curr = 0;
        enum { kNone, kRep, kFound, kShort } outcome = kNone;

        do {
            const size_t hs0 = ZSTD_hashAtT<mls>(ip, hBitsS);
            const U32 idxs0 = hashSmall[hs0];
            curr = U32(ip - base);
            matchs0 = base + idxs0;
            // The old entries were read before this store; otherwise ip would find itself as its
            // own candidate.
            hashLong[hl0] = hashSmall[hs0] = curr;

            // Repeat offset at ip + 1.
            if ((offset_1 > 0) & (read32(ip + 1 - offset_1) == read32(ip + 1))) {
                mLength = ZSTD_count(ip + 1 + 4, ip + 1 + 4 - offset_1, iend) + 4;
                // The match starts one byte later, so the byte at the old ip becomes a literal.
                // curr keeps the old position for the insertions after the match.
                ip++;
                outcome = kRep;
                break;
            }

            hl1 = ZSTD_hashAtT<8>(ip1, hBitsL);

            // Long match at ip.
            if (idxl0 > prefixLowestIndex && read64(matchl0) == read64(ip)) {
                mLength = ZSTD_count(ip + 8, matchl0 + 8, iend) + 8;
                offset = U32(ip - matchl0);
                // Extends the match backwards over pending literals. It stops at anchor, since
                // earlier bytes are already part of a stored sequence, and at the start of the
                // prefix. The distance stays the same because both pointers move together.
                while (((ip > anchor) & (matchl0 > prefixLowest)) && (ip[-1] == matchl0[-1])) {
                    ip--;
                    matchl0--;
                    mLength++;
                }
                outcome = kFound;
                break;
            }

            // Read after curr was stored, so if ip and ip1 share a long hash, as in a run of equal
            // bytes, the candidate for ip1 is ip itself.
            const U32 idxl1 = hashLong[hl1];
            const BYTE* const matchl1 = base + idxl1;

            // Short match at ip: first see whether ip + 1 has a long one.
            if (idxs0 > prefixLowestIndex && read32(matchs0) == read32(ip)) {
                // Eight matching bytes at ip1 are worth giving up the short match at ip. If the
                // byte before them also matches, the backward extension below wins ip back.
                if (idxl1 > prefixLowestIndex && read64(matchl1) == read64(ip1)) {
                    ip = ip1;
                    const BYTE* m = matchl1;
                    mLength = ZSTD_count(ip + 8, m + 8, iend) + 8;
                    offset = U32(ip - m);
                    while (((ip > anchor) & (m > prefixLowest)) && (ip[-1] == m[-1])) {
                        ip--;
                        m--;
                        mLength++;
                    }
                } else {
                    mLength = ZSTD_count(ip + 4, matchs0 + 4, iend) + 4;
                    offset = U32(ip - matchs0);
                    while (((ip > anchor) & (matchs0 > prefixLowest)) && (ip[-1] == matchs0[-1])) {
                        ip--;
                        matchs0--;
                        mLength++;
                    }
                }
                outcome = kFound;
                break;
            }

            // With kStepMark at 256, the stride is 1 for the first 256 bytes without a match, 2
            // for the next 256, and so on. Data that does not compress is crossed quickly at the
            // price of missed matches.
            if (ip1 >= nextStep) {
                prefetchL1(ip1 + 64);
                prefetchL1(ip1 + 128);
                step++;
                nextStep += kStepMark;
            }
            ip = ip1;
            ip1 += step;
            hl0 = hl1;
            idxl0 = idxl1;
            matchl0 = matchl1;
            prefetchL1(ip + 256);
        } while (ip1 <= ilimit);

        // The inner loop ran out of input without a match; the bytes from anchor on are the final
        // literals.
        if (outcome == kNone) break;

        if (outcome == kFound) {
            offset_2 = offset_1;
            offset_1 = offset;
            // ip1 has not been inserted yet. It is step bytes past curr, and every match found
            // here ends at least 4 bytes past curr, so with a step below 4 the index lies before
            // the next search position. A larger step could put a position into the table that the
            // search has not reached.
            if (step < 4) hashLong[hl1] = U32(ip1 - base);
            ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, OFFSET_TO_OFFBASE(offset), mLength);
        } else {
            // A repeat match leaves offset_1 and offset_2 as they are, because the most recent
            // offset was used again.
            ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, REPCODE1_TO_OFFBASE, mLength);
        }

        ip += mLength;
        anchor = ip;
        // Near the end of the block there are not enough bytes left to hash, so both the
        // insertions and the repeat check are skipped.
        if (ip <= ilimit) {
            // Complementary insertion of positions inside the match.
            const U32 indexToInsert = curr + 2;
            hashLong[ZSTD_hashAtT<8>(base + indexToInsert, hBitsL)] = indexToInsert;
            hashLong[ZSTD_hashAtT<8>(ip - 2, hBitsL)] = U32(ip - 2 - base);
            hashSmall[ZSTD_hashAtT<mls>(base + indexToInsert, hBitsS)] = indexToInsert;
            hashSmall[ZSTD_hashAtT<mls>(ip - 1, hBitsS)] = U32(ip - 1 - base);

            // Data often returns to the offset before last right after a match. The loop takes as
            // many of these as follow each other, each with no literals in front.
            while ((ip <= ilimit) & (offset_2 > 0) && read32(ip) == read32(ip - offset_2)) {
                const size_t rLength = ZSTD_count(ip + 4, ip + 4 - offset_2, iend) + 4;
                // The swap puts the offset just used first. In the zstd format the first repeat
                // code of a sequence without literals means the second most recent offset, so the
                // decoder makes the same swap.
                std::swap(offset_1, offset_2);
                hashSmall[ZSTD_hashAtT<mls>(ip, hBitsS)] = U32(ip - base);
                hashLong[ZSTD_hashAtT<8>(ip, hBitsL)] = U32(ip - base);
                ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, rLength);
                ip += rLength;
                anchor = ip;
            }
        }
    }

    // If the first offset was set aside and a new match has since filled offset_1, the saved value
    // has moved down to second place. With a saved first offset of 5000 and one new match at
    // distance 40, the block ends with 40 and 5000.
    if (offsetSaved1 != 0 && offset_1 != 0) offsetSaved2 = offsetSaved1;
    rep[0] = offset_1 ? offset_1 : offsetSaved1;
    rep[1] = offset_2 ? offset_2 : offsetSaved2;
    // Number of trailing bytes not covered by a sequence, which the caller has to emit as
    // literals.
    return size_t(iend - anchor);
}

// ---- attached dictionary ----------------------------------------------------------------

template <U32 mls>
size_t compressBlockDoubleFastDictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                             const void* src, size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashLong = ms->hashTable;
    const U32 hBitsL = cParams->hashLog;
    U32* const hashSmall = ms->chainTable;
    const U32 hBitsS = cParams->chainLog;
    const BYTE* const base = ms->window.base;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip = istart;
    const BYTE* anchor = istart;
    const U32 endIndex = U32(size_t(istart - base) + srcSize);
    const U32 prefixLowestIndex = ZSTD_getLowestPrefixIndex(ms, endIndex, cParams->windowLog);
    const BYTE* const prefixLowest = base + prefixLowestIndex;
    const BYTE* const iend = istart + srcSize;
    const BYTE* const ilimit = iend - HASH_READ_SIZE;
    U32 offset_1 = rep[0], offset_2 = rep[1];

    const ZSTD_matchState_t* const dms = ms->dictMatchState;
    const ZSTD_compressionParameters* const dictCParams = &dms->cParams;
    const U32* const dictHashLong = dms->hashTable;
    const U32* const dictHashSmall = dms->chainTable;
    const U32 dictStartIndex = dms->window.dictLimit;
    const BYTE* const dictBase = dms->window.base;
    const BYTE* const dictStart = dictBase + dictStartIndex;
    const BYTE* const dictEnd = dms->window.nextSrc;
    // Maps dictionary indices into the numbering of the current window, as if the dictionary ended
    // right where the prefix begins. With a dictionary end index of 1000 and a prefix start of
    // 5000 the delta is 4000, so entry 990 becomes 4990 and is 20 bytes behind position 5010.
    const U32 dictIndexDelta = prefixLowestIndex - U32(dictEnd - dictBase);
    // Must be the same widths as in fillDoubleHashTableForCDict, or slots and tags would not line
    // up.
    const U32 dictHBitsL = dictCParams->hashLog + ZSTD_ROW_HASH_TAG_BITS;
    const U32 dictHBitsS = dictCParams->chainLog + ZSTD_ROW_HASH_TAG_BITS;
    const U32 dictAndPrefixLength = U32((ip - prefixLowest) + (dictEnd - dictStart));

    // Touches both dictionary tables once per 64 bytes, so the probes at scattered slots below are
    // more likely to find them in cache.
    if (ms->prefetchCDictTables) {
        const size_t hashTableBytes = (size_t(1) << dictCParams->hashLog) * sizeof(U32);
        const size_t chainTableBytes = (size_t(1) << dictCParams->chainLog) * sizeof(U32);
        for (size_t p = 0; p < hashTableBytes; p += 64) prefetchL2(reinterpret_cast<const BYTE*>(dictHashLong) + p);
        for (size_t p = 0; p < chainTableBytes; p += 64) prefetchL2(reinterpret_cast<const BYTE*>(dictHashSmall) + p);
    }

    // Skips a byte only if neither dictionary nor prefix offers anything to refer to.
    ip += (dictAndPrefixLength == 0);

    // Compares the 8 tag bits before the dictionary itself is read. Most slots holding unrelated
    // data are dropped here without touching dictionary content.
    auto tagMatches = [](U32 entry, size_t hashAndTag) { return (entry & 0xFF) == U32(hashAndTag & 0xFF); };

    // Strictly below the limit, because the repeat check and the second long lookup also read at
    // ip + 1.
    while (ip < ilimit) {
        size_t mLength;
        U32 offset;
        const size_t h2 = ZSTD_hashAtT<8>(ip, hBitsL);
        const size_t h = ZSTD_hashAtT<mls>(ip, hBitsS);
        const size_t dictHashAndTagL = ZSTD_hashAtT<8>(ip, dictHBitsL);
        const size_t dictHashAndTagS = ZSTD_hashAtT<mls>(ip, dictHBitsS);
        const U32 dictMatchIndexAndTagL = dictHashLong[dictHashAndTagL >> ZSTD_ROW_HASH_TAG_BITS];
        const U32 dictMatchIndexAndTagS = dictHashSmall[dictHashAndTagS >> ZSTD_ROW_HASH_TAG_BITS];
        const bool dictTagsMatchL = tagMatches(dictMatchIndexAndTagL, dictHashAndTagL);
        const bool dictTagsMatchS = tagMatches(dictMatchIndexAndTagS, dictHashAndTagS);
        const U32 curr = U32(ip - base);
        const U32 matchIndexL = hashLong[h2];
        U32 matchIndexS = hashSmall[h];
        const BYTE* matchLong = base + matchIndexL;
        const BYTE* match = base + matchIndexS;
        const U32 repIndex = curr + 1 - offset_1;
        // An index below the prefix belongs to the dictionary, so the delta is taken off again to
        // find its bytes.
        const BYTE* repMatch =
            repIndex < prefixLowestIndex ? dictBase + (repIndex - dictIndexDelta) : base + repIndex;
        hashLong[h2] = hashSmall[h] = curr;

        bool found = false;
        // Rejects a repeat position in the last 3 bytes of the dictionary, where a 4-byte read
        // would run past its end. With a prefix start of 100, indices 97 to 99 give 2 to 0 and
        // fail, 96 gives 3 and passes, and 100 or more wraps round to a huge value and passes.
        if ((U32((prefixLowestIndex - 1) - repIndex) >= 3) && read32(repMatch) == read32(ip + 1)) {
            const BYTE* const repMatchEnd = repIndex < prefixLowestIndex ? dictEnd : iend;
            // The match may start in the dictionary and run on into the prefix, so the count
            // continues at prefixLowest once it reaches the end of the first segment.
            mLength = ZSTD_count_2segments(ip + 1 + 4, repMatch + 4, iend, repMatchEnd, prefixLowest) + 4;
            ip++;
            ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, REPCODE1_TO_OFFBASE, mLength);
            goto stored;
        }

        // The dictionary is asked only when the live table has no entry inside the prefix. A live
        // entry that fails the compare does not fall back to the dictionary's long table.
        if (matchIndexL > prefixLowestIndex) {
            if (read64(matchLong) == read64(ip)) {
                mLength = ZSTD_count(ip + 8, matchLong + 8, iend) + 8;
                offset = U32(ip - matchLong);
                while (((ip > anchor) & (matchLong > prefixLowest)) && (ip[-1] == matchLong[-1])) {
                    ip--;
                    matchLong--;
                    mLength++;
                }
                found = true;
            }
        } else if (dictTagsMatchL) {
            const U32 dictMatchIndexL = dictMatchIndexAndTagL >> ZSTD_ROW_HASH_TAG_BITS;
            const BYTE* dictMatchL = dictBase + dictMatchIndexL;
            if (dictMatchIndexL > dictStartIndex && read64(dictMatchL) == read64(ip)) {
                mLength = ZSTD_count_2segments(ip + 8, dictMatchL + 8, iend, dictEnd, prefixLowest) + 8;
                // curr is still the position before any backward extension, and it pairs with the
                // unextended dictionary index, so the distance is right however far both pointers
                // move.
                offset = U32(curr - dictMatchIndexL - dictIndexDelta);
                while (((ip > anchor) & (dictMatchL > dictStart)) && (ip[-1] == dictMatchL[-1])) {
                    ip--;
                    dictMatchL--;
                    mLength++;
                }
                found = true;
            }
        }

        if (!found) {
            bool shortFound = false;
            if (matchIndexS > prefixLowestIndex) {
                shortFound = read32(match) == read32(ip);
            } else if (dictTagsMatchS) {
                const U32 dictMatchIndexS = dictMatchIndexAndTagS >> ZSTD_ROW_HASH_TAG_BITS;
                match = dictBase + dictMatchIndexS;
                // Translates the index into window numbering. The result is below
                // prefixLowestIndex, which is how the code further down recognizes a dictionary
                // match.
                matchIndexS = dictMatchIndexS + dictIndexDelta;
                shortFound = dictMatchIndexS > dictStartIndex && read32(match) == read32(ip);
            }
            if (!shortFound) {
                // The stride follows the number of pending literals: after 600 bytes without a
                // match it is 600 / 256 + 1 = 3.
                ip += ((ip - anchor) >> kSearchStrength) + 1;
                prefetchL1(ip + 256);
                continue;
            }

            // Next long.
            {
                const size_t hl3 = ZSTD_hashAtT<8>(ip + 1, hBitsL);
                const size_t dictHashAndTagL3 = ZSTD_hashAtT<8>(ip + 1, dictHBitsL);
                const U32 matchIndexL3 = hashLong[hl3];
                const U32 dictMatchIndexAndTagL3 = dictHashLong[dictHashAndTagL3 >> ZSTD_ROW_HASH_TAG_BITS];
                const bool dictTagsMatchL3 = tagMatches(dictMatchIndexAndTagL3, dictHashAndTagL3);
                const BYTE* matchL3 = base + matchIndexL3;
                // The slot is read before it is overwritten, so ip + 1 does not match itself. The
                // store also stands when the short match at ip is used in the end.
                hashLong[hl3] = curr + 1;
                if (matchIndexL3 > prefixLowestIndex) {
                    if (read64(matchL3) == read64(ip + 1)) {
                        // ip has not moved yet, so ip + 9 is the ninth byte of a match starting at
                        // ip + 1 and pairs with matchL3 + 8.
                        mLength = ZSTD_count(ip + 9, matchL3 + 8, iend) + 8;
                        ip++;
                        offset = U32(ip - matchL3);
                        while (((ip > anchor) & (matchL3 > prefixLowest)) && (ip[-1] == matchL3[-1])) {
                            ip--;
                            matchL3--;
                            mLength++;
                        }
                        found = true;
                    }
                } else if (dictTagsMatchL3) {
                    const U32 dictMatchIndexL3 = dictMatchIndexAndTagL3 >> ZSTD_ROW_HASH_TAG_BITS;
                    const BYTE* dictMatchL3 = dictBase + dictMatchIndexL3;
                    if (dictMatchIndexL3 > dictStartIndex && read64(dictMatchL3) == read64(ip + 1)) {
                        mLength = ZSTD_count_2segments(ip + 1 + 8, dictMatchL3 + 8, iend, dictEnd, prefixLowest) + 8;
                        ip++;
                        offset = U32(curr + 1 - dictMatchIndexL3 - dictIndexDelta);
                        while (((ip > anchor) & (dictMatchL3 > dictStart)) && (ip[-1] == dictMatchL3[-1])) {
                            ip--;
                            dictMatchL3--;
                            mLength++;
                        }
                        found = true;
                    }
                }
            }
            // No long match at ip + 1 either, so the short match found at ip is used, with the
            // segment it came from deciding how it is counted and how far back it may grow.
            if (!found) {
                if (matchIndexS < prefixLowestIndex) {
                    mLength = ZSTD_count_2segments(ip + 4, match + 4, iend, dictEnd, prefixLowest) + 4;
                    offset = curr - matchIndexS;
                    while (((ip > anchor) & (match > dictStart)) && (ip[-1] == match[-1])) {
                        ip--;
                        match--;
                        mLength++;
                    }
                } else {
                    mLength = ZSTD_count(ip + 4, match + 4, iend) + 4;
                    offset = U32(ip - match);
                    while (((ip > anchor) & (match > prefixLowest)) && (ip[-1] == match[-1])) {
                        ip--;
                        match--;
                        mLength++;
                    }
                }
            }
        }

        offset_2 = offset_1;
        offset_1 = offset;
        ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, OFFSET_TO_OFFBASE(offset), mLength);

    // Repeat matches jump here directly, past the update of offset_1 and offset_2, which must not
    // change for them.
    stored:
        ip += mLength;
        anchor = ip;
        if (ip <= ilimit) {
            const U32 indexToInsert = curr + 2;
            hashLong[ZSTD_hashAtT<8>(base + indexToInsert, hBitsL)] = indexToInsert;
            hashLong[ZSTD_hashAtT<8>(ip - 2, hBitsL)] = U32(ip - 2 - base);
            hashSmall[ZSTD_hashAtT<mls>(base + indexToInsert, hBitsS)] = indexToInsert;
            hashSmall[ZSTD_hashAtT<mls>(ip - 1, hBitsS)] = U32(ip - 1 - base);
            while (ip <= ilimit) {
                const U32 current2 = U32(ip - base);
                // The same overlap rule as in the main check applies to the older offset, which
                // may also point into the dictionary.
                const U32 repIndex2 = current2 - offset_2;
                const BYTE* repMatch2 =
                    repIndex2 < prefixLowestIndex ? dictBase + repIndex2 - dictIndexDelta : base + repIndex2;
                if ((U32((prefixLowestIndex - 1) - repIndex2) >= 3) && read32(repMatch2) == read32(ip)) {
                    const BYTE* const repEnd2 = repIndex2 < prefixLowestIndex ? dictEnd : iend;
                    const size_t repLength2 =
                        ZSTD_count_2segments(ip + 4, repMatch2 + 4, iend, repEnd2, prefixLowest) + 4;
                    std::swap(offset_1, offset_2);
                    ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, repLength2);
                    hashSmall[ZSTD_hashAtT<mls>(ip, hBitsS)] = current2;
                    hashLong[ZSTD_hashAtT<8>(ip, hBitsL)] = current2;
                    ip += repLength2;
                    anchor = ip;
                    continue;
                }
                break;
            }
        }
    }

    rep[0] = offset_1;
    rep[1] = offset_2;
    return size_t(iend - anchor);
}

// ---- external segment --------------------------------------------------------------------

template <U32 mls>
size_t compressBlockDoubleFastExtDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                      const void* src, size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    U32* const hashLong = ms->hashTable;
    const U32 hBitsL = cParams->hashLog;
    U32* const hashSmall = ms->chainTable;
    const U32 hBitsS = cParams->chainLog;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* ip = istart;
    const BYTE* anchor = istart;
    const BYTE* const iend = istart + srcSize;
    // Positions up to here still have 8 readable bytes, the width of the long hash and compare.
    const BYTE* const ilimit = iend - 8;
    const BYTE* const base = ms->window.base;
    const U32 endIndex = U32(size_t(istart - base) + srcSize);
    const U32 lowLimit = ZSTD_getLowestMatchIndex(ms, endIndex, cParams->windowLog);
    const U32 dictStartIndex = lowLimit;
    const U32 dictLimit = ms->window.dictLimit;
    // One index space covers two memory areas: indices from dictStartIndex up to prefixStartIndex
    // are read through dictBase, later ones through base. Because the numbering is continuous, a
    // distance is a plain index difference even across the border.
    const U32 prefixStartIndex = dictLimit > lowLimit ? dictLimit : lowLimit;
    const BYTE* const prefixStart = base + prefixStartIndex;
    const BYTE* const dictBase = ms->window.dictBase;
    const BYTE* const dictStart = dictBase + dictStartIndex;
    const BYTE* const dictEnd = dictBase + prefixStartIndex;
    U32 offset_1 = rep[0], offset_2 = rep[1];

    // The external segment dropped out of the window: plain prefix search.
    if (prefixStartIndex == dictStartIndex) return ZSTD_compressBlock_doubleFast(ms, seqStore, rep, src, srcSize);

    while (ip < ilimit) {
        const size_t hSmall = ZSTD_hashAtT<mls>(ip, hBitsS);
        const U32 matchIndex = hashSmall[hSmall];
        // The base is chosen for each candidate by comparing its index with the prefix start. The
        // pointer is formed even for stale or empty entries, but is read only after the index has
        // passed its check against dictStartIndex.
        const BYTE* const matchBase = matchIndex < prefixStartIndex ? dictBase : base;
        const BYTE* match = matchBase + matchIndex;

        const size_t hLong = ZSTD_hashAtT<8>(ip, hBitsL);
        const U32 matchLongIndex = hashLong[hLong];
        const BYTE* const matchLongBase = matchLongIndex < prefixStartIndex ? dictBase : base;
        const BYTE* matchLong = matchLongBase + matchLongIndex;

        const U32 curr = U32(ip - base);
        const U32 repIndex = curr + 1 - offset_1;
        const BYTE* const repBase = repIndex < prefixStartIndex ? dictBase : base;
        const BYTE* const repMatch = repBase + repIndex;
        size_t mLength;
        hashSmall[hSmall] = hashLong[hLong] = curr;

        // Two conditions guard the read: the 4 bytes must not straddle the end of the external
        // segment, and the offset must not reach below dictStartIndex. The second also catches an
        // offset larger than the current position, for which repIndex has wrapped round.
        if (((U32((prefixStartIndex - 1) - repIndex) >= 3) & (offset_1 <= curr + 1 - dictStartIndex)) &&
            read32(repMatch) == read32(ip + 1)) {
            const BYTE* const repMatchEnd = repIndex < prefixStartIndex ? dictEnd : iend;
            mLength = ZSTD_count_2segments(ip + 1 + 4, repMatch + 4, iend, repMatchEnd, prefixStart) + 4;
            ip++;
            ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, REPCODE1_TO_OFFBASE, mLength);
        } else if (matchLongIndex > dictStartIndex && read64(matchLong) == read64(ip)) {
            const BYTE* const matchEnd = matchLongIndex < prefixStartIndex ? dictEnd : iend;
            // Backward extension has to stay in the segment where the match was found, so each
            // segment brings its own lower bound.
            const BYTE* const lowMatchPtr = matchLongIndex < prefixStartIndex ? dictStart : prefixStart;
            mLength = ZSTD_count_2segments(ip + 8, matchLong + 8, iend, matchEnd, prefixStart) + 8;
            const U32 offset = curr - matchLongIndex;
            while (((ip > anchor) & (matchLong > lowMatchPtr)) && (ip[-1] == matchLong[-1])) {
                ip--;
                matchLong--;
                mLength++;
            }
            offset_2 = offset_1;
            offset_1 = offset;
            ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, OFFSET_TO_OFFBASE(offset), mLength);
        } else if (matchIndex > dictStartIndex && read32(match) == read32(ip)) {
            // A short match at ip is held back while a long match at ip + 1 is tried, which wins
            // if it exists. The old entry is read before ip + 1 is stored in its slot.
            const size_t h3 = ZSTD_hashAtT<8>(ip + 1, hBitsL);
            const U32 matchIndex3 = hashLong[h3];
            const BYTE* const match3Base = matchIndex3 < prefixStartIndex ? dictBase : base;
            const BYTE* match3 = match3Base + matchIndex3;
            U32 offset;
            hashLong[h3] = curr + 1;
            if (matchIndex3 > dictStartIndex && read64(match3) == read64(ip + 1)) {
                const BYTE* const matchEnd = matchIndex3 < prefixStartIndex ? dictEnd : iend;
                const BYTE* const lowMatchPtr = matchIndex3 < prefixStartIndex ? dictStart : prefixStart;
                mLength = ZSTD_count_2segments(ip + 9, match3 + 8, iend, matchEnd, prefixStart) + 8;
                ip++;
                offset = curr + 1 - matchIndex3;
                while (((ip > anchor) & (match3 > lowMatchPtr)) && (ip[-1] == match3[-1])) {
                    ip--;
                    match3--;
                    mLength++;
                }
            } else {
                const BYTE* const matchEnd = matchIndex < prefixStartIndex ? dictEnd : iend;
                const BYTE* const lowMatchPtr = matchIndex < prefixStartIndex ? dictStart : prefixStart;
                mLength = ZSTD_count_2segments(ip + 4, match + 4, iend, matchEnd, prefixStart) + 4;
                offset = curr - matchIndex;
                while (((ip > anchor) & (match > lowMatchPtr)) && (ip[-1] == match[-1])) {
                    ip--;
                    match--;
                    mLength++;
                }
            }
            offset_2 = offset_1;
            offset_1 = offset;
            ZSTD_storeSeq(seqStore, size_t(ip - anchor), anchor, iend, OFFSET_TO_OFFBASE(offset), mLength);
        } else {
            // Nothing matched: move on, faster the longer the run of literals, and skip the steps
            // that follow a stored sequence.
            ip += ((ip - anchor) >> kSearchStrength) + 1;
            continue;
        }

        ip += mLength;
        anchor = ip;
        if (ip <= ilimit) {
            // curr is the position searched before any shift or backward extension, so curr + 2
            // lies inside the match in all three cases above.
            const U32 indexToInsert = curr + 2;
            hashLong[ZSTD_hashAtT<8>(base + indexToInsert, hBitsL)] = indexToInsert;
            hashLong[ZSTD_hashAtT<8>(ip - 2, hBitsL)] = U32(ip - 2 - base);
            hashSmall[ZSTD_hashAtT<mls>(base + indexToInsert, hBitsS)] = indexToInsert;
            hashSmall[ZSTD_hashAtT<mls>(ip - 1, hBitsS)] = U32(ip - 1 - base);
            while (ip <= ilimit) {
                const U32 current2 = U32(ip - base);
                const U32 repIndex2 = current2 - offset_2;
                const BYTE* const repMatch2 = repIndex2 < prefixStartIndex ? dictBase + repIndex2 : base + repIndex2;
                // Checked again for each repeat, because the limit depends on the current position
                // and offset_2 changes with every swap.
                if (((U32((prefixStartIndex - 1) - repIndex2) >= 3) & (offset_2 <= current2 - dictStartIndex)) &&
                    read32(repMatch2) == read32(ip)) {
                    const BYTE* const repEnd2 = repIndex2 < prefixStartIndex ? dictEnd : iend;
                    const size_t repLength2 =
                        ZSTD_count_2segments(ip + 4, repMatch2 + 4, iend, repEnd2, prefixStart) + 4;
                    std::swap(offset_1, offset_2);
                    ZSTD_storeSeq(seqStore, 0, anchor, iend, REPCODE1_TO_OFFBASE, repLength2);
                    hashSmall[ZSTD_hashAtT<mls>(ip, hBitsS)] = current2;
                    hashLong[ZSTD_hashAtT<8>(ip, hBitsL)] = current2;
                    ip += repLength2;
                    anchor = ip;
                    continue;
                }
                break;
            }
        }
    }

    // Only the first two repeat offsets are tracked and written back; this function does not touch
    // a further entry of rep.
    rep[0] = offset_1;
    rep[1] = offset_2;
    return size_t(iend - anchor);
}

} // namespace

// Named instances, one per short-hash class.
#define ZSTD_DFAST_INSTANCES(mls)                                                                                   \
    size_t ZSTD_compressBlock_doubleFast_noDict_##mls(ZSTD_matchState_t* ms, SeqStore_t* seqStore,                \
                                                      U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize)     \
    {                                                                                                               \
        return compressBlockDoubleFastNoDict<mls>(ms, seqStore, rep, src, srcSize);                                \
    }                                                                                                               \
    size_t ZSTD_compressBlock_doubleFast_dictMatchState_##mls(ZSTD_matchState_t* ms, SeqStore_t* seqStore,        \
                                                              U32 rep[ZSTD_REP_NUM], const void* src,             \
                                                              size_t srcSize)                                     \
    {                                                                                                               \
        return compressBlockDoubleFastDictMatchState<mls>(ms, seqStore, rep, src, srcSize);                        \
    }                                                                                                               \
    size_t ZSTD_compressBlock_doubleFast_extDict_##mls(ZSTD_matchState_t* ms, SeqStore_t* seqStore,               \
                                                       U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize)    \
    {                                                                                                               \
        return compressBlockDoubleFastExtDict<mls>(ms, seqStore, rep, src, srcSize);                               \
    }

// mls is a template parameter, so the hash width is fixed at compile time in each loop. Every
// value listed here needs a matching case in ZSTD_DFAST_DISPATCH and in ZSTD_fillDoubleHashTable.
ZSTD_DFAST_INSTANCES(4)
ZSTD_DFAST_INSTANCES(5)
ZSTD_DFAST_INSTANCES(6)
ZSTD_DFAST_INSTANCES(7)
#undef ZSTD_DFAST_INSTANCES

void ZSTD_fillDoubleHashTable(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm,
                              ZSTD_tableFillPurpose_e tfp)
{
    // The purpose decides the entry format: tagged for tables that are searched as an attached
    // dictionary, plain indices for tables a context searches as its own.
    const bool forCDict = tfp == ZSTD_tfp_forCDict;
    switch (ms->cParams.minMatch) {
    // Any other minMatch is treated as 4. The search dispatch does the same, so filling and
    // searching agree on the short hash.
    default:
    case 4:
        return forCDict ? fillDoubleHashTableForCDict<4>(ms, end, dtlm) : fillDoubleHashTableForCCtx<4>(ms, end, dtlm);
    case 5:
        return forCDict ? fillDoubleHashTableForCDict<5>(ms, end, dtlm) : fillDoubleHashTableForCCtx<5>(ms, end, dtlm);
    case 6:
        return forCDict ? fillDoubleHashTableForCDict<6>(ms, end, dtlm) : fillDoubleHashTableForCCtx<6>(ms, end, dtlm);
    case 7:
        return forCDict ? fillDoubleHashTableForCDict<7>(ms, end, dtlm) : fillDoubleHashTableForCCtx<7>(ms, end, dtlm);
    }
}

// Expands to the whole body of a search function and uses its parameters by name, so the functions
// below must keep the names ms, seqStore, rep, src and srcSize.
#define ZSTD_DFAST_DISPATCH(mode)                                                                                   \
    switch (ms->cParams.minMatch) {                                                                                 \
    default:                                                                                                        \
    case 4:                                                                                                         \
        return ZSTD_compressBlock_doubleFast_##mode##_4(ms, seqStore, rep, src, srcSize);                          \
    case 5:                                                                                                         \
        return ZSTD_compressBlock_doubleFast_##mode##_5(ms, seqStore, rep, src, srcSize);                          \
    case 6:                                                                                                         \
        return ZSTD_compressBlock_doubleFast_##mode##_6(ms, seqStore, rep, src, srcSize);                          \
    case 7:                                                                                                         \
        return ZSTD_compressBlock_doubleFast_##mode##_7(ms, seqStore, rep, src, srcSize);                          \
    }

// Also the fallback of the external-segment search once that segment is out of the window, so it
// must accept the same tables and offsets.
size_t ZSTD_compressBlock_doubleFast(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                     const void* src, size_t srcSize)
{
    ZSTD_DFAST_DISPATCH(noDict)
}

// Needs ms->dictMatchState to be set, with its tables filled for the ZSTD_tfp_forCDict purpose,
// because the search reads tags from them.
size_t ZSTD_compressBlock_doubleFast_dictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore,
                                                    U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize)
{
    ZSTD_DFAST_DISPATCH(dictMatchState)
}

// For a window whose older part lies in a separate memory area reached through window.dictBase;
// both parts share the tables of ms.
size_t ZSTD_compressBlock_doubleFast_extDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                             const void* src, size_t srcSize)
{
    ZSTD_DFAST_DISPATCH(extDict)
}
#undef ZSTD_DFAST_DISPATCH

} // namespace zstd_compress
