// The long-distance matcher. A gear rolling hash cuts the input at content-
// defined points; the minimum-match bytes before each point are fingerprinted
// with XXH64 and kept in buckets that rotate oldest first. Matches found this
// way become raw sequences; the block's regular match finder compresses the
// literals between them (or, for the optimal strategies, prices them as
// candidates).
#include "zstd_ldm.h"

#include "zstd_double_fast.h"
#include "zstd_fast.h"

#include <algorithm>
#include <array>

namespace zstd_compress {

namespace {

// Defaults for parameters left at zero. A bucket log of 3 gives buckets of 8 entries, and the rate
// log of 7 sizes the table at one entry per 128 bytes of window.
inline constexpr U32 LDM_BUCKET_SIZE_LOG = 3;
inline constexpr U32 LDM_MIN_MATCH_LENGTH = 64;
inline constexpr U32 LDM_HASH_RLOG = 7;
// Input is taken in pieces of 1 MiB so that index overflow and the window limit are dealt with
// between pieces, not once for the whole input.
inline constexpr size_t kLdmChunkSize = size_t(1) << 20;

// 256 pseudo-random 64-bit constants, one per byte value.
constexpr std::array<U64, 256> makeGearTable()
{
    std::array<U64, 256> table{};
    U64 state = 0x9E3779B97F4A7C15ULL;
    for (auto& entry : table) {
        state += 0x9E3779B97F4A7C15ULL;
        U64 z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        entry = z ^ (z >> 31);
    }
    table[0] = 0xf5b8f72c5f77775cULL;
    table[1] = 0x84935f266b7ac412ULL;
    table[2] = 0xb647ada9ca730cccULL;
    table[255] = 0x2b4da14f2613d8f4ULL;
    return table;
}
// Filled at compile time and constant afterwards. Changing a value moves the split points, so the
// same content would be cut at different places.
constexpr std::array<U64, 256> ZSTD_ldm_gearTab = makeGearTable();

// Carries the hash from one feed to the next. A split is declared where the bits of `rolling`
// selected by `stopMask` are all zero.
struct ldmRollingHashState_t {
    U64 rolling;
    U64 stopMask;
};

// Chooses which hash bits decide a split. The hash shifts left once per byte, so bit k depends on
// the last k + 1 bytes; the mask therefore sits at the top of the minMatchLength-bit range, where
// more of the window takes part. With a length of 64 and a rate log of 7 it covers bits 57 to 63,
// about one split per 128 bytes.
void ldmGearInit(ldmRollingHashState_t* state, const LdmParams_t* params)
{
    const unsigned maxBitsInMask = std::min(params->minMatchLength, 64u);
    const unsigned hashRateLog = params->hashRateLog;
    state->rolling = ~U32(0);
    // A rate log of 0 goes to the second branch and gives an empty mask, so every byte is a split
    // point. A rate log wider than the range also goes there and uses the low bits.
    if (hashRateLog > 0 && hashRateLog <= maxBitsInMask)
        state->stopMask = ((U64(1) << hashRateLog) - 1) << (maxBitsInMask - hashRateLog);
    else
        state->stopMask = (U64(1) << hashRateLog) - 1;
}

// Feeds bytes until `size` are consumed or 64 split points are found.
size_t ldmGearFeed(ldmRollingHashState_t* state, const BYTE* data, size_t size, size_t* splits, unsigned* numSplits)
{
    U64 hash = state->rolling;
    const U64 mask = state->stopMask;
    size_t n = 0;
    while (n < size) {
        // The shift pushes a byte's influence out of the 64-bit value after 64 steps, so nothing
        // has to be subtracted when it leaves the window.
        hash = (hash << 1) + ZSTD_ldm_gearTab[data[n] & 0xff];
        n += 1;
        if ((hash & mask) == 0) {
            // The stored value counts the bytes consumed, so the split lies just after the byte
            // that triggered it.
            splits[*numSplits] = n;
            *numSplits += 1;
            // Keeps the index inside the caller's array. The count must be below LDM_BATCH_SIZE on
            // entry, which both callers ensure by zeroing it, and the returned count tells them
            // where to resume.
            if (*numSplits == LDM_BATCH_SIZE) break;
        }
    }
    state->rolling = hash;
    return n;
}

// Buckets are consecutive runs of entries: with a bucket log of 3, hash 5 starts at entry 40.
ldmEntry_t* ldmGetBucket(const ldmState_t* ldmState, size_t hash, const LdmParams_t* params)
{
    return ldmState->hashTable + (hash << params->bucketSizeLog);
}

// Overwrites the slot under the bucket's cursor, then advances the cursor with wrap-around: in a
// bucket of 8, slot 7 is followed by slot 0. Equal entries are not looked for, so duplicates can
// coexist.
void ldmInsertEntry(ldmState_t* ldmState, size_t hash, ldmEntry_t entry, const LdmParams_t* params)
{
    BYTE* const pOffset = ldmState->bucketOffsets + hash;
    const unsigned offset = *pOffset;
    *(ldmGetBucket(ldmState, hash, params) + offset) = entry;
    *pOffset = BYTE((offset + 1) & ((1u << params->bucketSizeLog) - 1));
}

// Counts equal bytes before the two pointers. The anchor bound keeps the match from taking bytes
// that the previous sequence already covers, and the base bound keeps reads inside the segment;
// both are tested before the bytes are read.
size_t ldmCountBackwardsMatch(const BYTE* pIn, const BYTE* pAnchor, const BYTE* pMatch, const BYTE* pMatchBase)
{
    size_t matchLength = 0;
    while (pIn > pAnchor && pMatch > pMatchBase && pIn[-1] == pMatch[-1]) {
        pIn--;
        pMatch--;
        matchLength++;
    }
    return matchLength;
}

size_t ldmCountBackwardsMatch2Segments(const BYTE* pIn, const BYTE* pAnchor, const BYTE* pMatch,
                                       const BYTE* pMatchBase, const BYTE* pExtDictStart, const BYTE* pExtDictEnd)
{
    const size_t matchLength = ldmCountBackwardsMatch(pIn, pAnchor, pMatch, pMatchBase);
    // Only a walk that reached the prefix start can go on: the byte before it in the stream is the
    // last byte of the external dictionary, which lies elsewhere in memory. After 5 equal bytes,
    // the second count compares from pIn - 5 against pExtDictEnd.
    if (pMatch - matchLength != pMatchBase || pMatchBase == pExtDictStart) return matchLength;
    return matchLength + ldmCountBackwardsMatch(pIn - matchLength, pAnchor, pExtDictEnd, pExtDictStart);
}

// Indexes the bytes up to `end` for the two strategies handled here, so that data covered by a
// long match, which the block compressor was not given, can still serve as a match source. The
// result is 0 in every case.
size_t ldmFillFastTables(ZSTD_matchState_t* ms, const void* end)
{
    const BYTE* const iend = static_cast<const BYTE*>(end);
    switch (ms->cParams.strategy) {
    case ZSTD_fast:
        ZSTD_fillHashTable(ms, iend, ZSTD_dtlm_fast, ZSTD_tfp_forCCtx);
        break;
    case ZSTD_dfast:
        ZSTD_fillDoubleHashTable(ms, iend, ZSTD_dtlm_fast, ZSTD_tfp_forCCtx);
        break;
    default:
        break;
    }
    return 0;
}

// Limits how much skipped data the block compressor has to index after a long match. With
// nextToUpdate 1000 and the anchor at 5000 it moves to 4488, leaving 512 positions; with a gap of
// 1100 it leaves 76. Gaps up to 1024 are left alone.
void ldmLimitTableUpdate(ZSTD_matchState_t* ms, const BYTE* anchor)
{
    const U32 curr = U32(anchor - ms->window.base);
    if (curr > ms->nextToUpdate + 1024)
        ms->nextToUpdate = curr - std::min<U32>(512, curr - ms->nextToUpdate - 1024);
}

// Searches one chunk and appends its long matches to the store. Split points are gathered in
// batches, each fingerprint is looked up, and equal ones are verified and extended both ways.
// `anchor` marks the end of the last sequence, and the return value is the count of literals after
// it, or an error code.
size_t ldmGenerateSequencesInternal(ldmState_t* ldmState, RawSeqStore_t* rawSeqStore, const LdmParams_t* params,
                                    const void* src, size_t srcSize)
{
    const U32 minMatchLength = params->minMatchLength;
    const U32 entsPerBucket = 1u << params->bucketSizeLog;
    const U32 hBits = params->hashLog - params->bucketSizeLog;
    const U32 dictLimit = ldmState->window.dictLimit;
    const U32 lowestIndex = ldmState->window.lowLimit < dictLimit ? ldmState->window.lowLimit : dictLimit;
    // With a separate dictionary segment, indices below dictLimit are read through dictBase and
    // the others through base.
    const bool extDict = ldmState->window.lowLimit < dictLimit;
    const BYTE* const base = ldmState->window.base;
    const BYTE* const dictBase = extDict ? ldmState->window.dictBase : nullptr;
    const BYTE* const dictStart = extDict ? dictBase + lowestIndex : nullptr;
    const BYTE* const dictEnd = extDict ? dictBase + dictLimit : nullptr;
    const BYTE* const lowPrefixPtr = base + dictLimit;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* const iend = istart + srcSize;
    const BYTE* const ilimit = iend - HASH_READ_SIZE;
    const BYTE* anchor = istart;
    const BYTE* ip = istart;
    size_t* const splits = ldmState->splitIndices;
    ldmMatchCandidate_t* const candidates = ldmState->matchCandidates;
    unsigned numSplits;

    if (srcSize < minMatchLength) return size_t(iend - anchor);

    ldmRollingHashState_t hashState;
    ldmGearInit(&hashState, params);
    // A split's fingerprint starts minMatchLength bytes before its hashed position, so hashing
    // begins that far in to keep the start inside the chunk.
    ip += minMatchLength;

    while (ip < ilimit) {
        numSplits = 0;
        const size_t hashed = ldmGearFeed(&hashState, ip, size_t(ilimit - ip), splits, &numSplits);

        // A first pass computes the fingerprints and requests the buckets, giving the memory time
        // to arrive before the second pass reads them.
        for (unsigned n = 0; n < numSplits; n++) {
            const BYTE* const split = ip + splits[n] - minMatchLength;
            const U64 xxhash = XXH64(split, minMatchLength, 0);
            // The low bits pick the bucket and the high 32 bits become the checksum. With hashLog
            // 20 and a bucket log of 3, the bucket number takes 17 bits.
            const U32 hash = U32(xxhash & ((U32(1) << hBits) - 1));
            candidates[n].split = split;
            candidates[n].hash = hash;
            candidates[n].checksum = U32(xxhash >> 32);
            candidates[n].bucket = ldmGetBucket(ldmState, hash, params);
            prefetchL1(candidates[n].bucket);
        }

        for (unsigned n = 0; n < numSplits; n++) {
            size_t forwardMatchLength = 0, backwardMatchLength = 0, bestMatchLength = 0;
            const BYTE* const split = candidates[n].split;
            const U32 checksum = candidates[n].checksum;
            const U32 hash = candidates[n].hash;
            ldmEntry_t* const bucket = candidates[n].bucket;
            const ldmEntry_t* bestEntry = nullptr;
            const ldmEntry_t newEntry{U32(split - base), checksum};

            // A split inside the previous sequence is only remembered.
            if (split < anchor) {
                ldmInsertEntry(ldmState, hash, newEntry, params);
                continue;
            }

            for (const ldmEntry_t* cur = bucket; cur < bucket + entsPerBucket; cur++) {
                size_t curForwardMatchLength, curBackwardMatchLength, curTotalMatchLength;
                // The checksum rejects candidates without reading their bytes. Using <= for the
                // index also drops empty entries, whose offset is 0.
                if (cur->checksum != checksum || cur->offset <= lowestIndex) continue;
                if (extDict) {
                    const BYTE* const curMatchBase = cur->offset < dictLimit ? dictBase : base;
                    const BYTE* const pMatch = curMatchBase + cur->offset;
                    const BYTE* const matchEnd = cur->offset < dictLimit ? dictEnd : iend;
                    const BYTE* const lowMatchPtr = cur->offset < dictLimit ? dictStart : lowPrefixPtr;
                    // Equal checksums do not prove equal bytes, so they are counted; a match that
                    // starts in the dictionary may run on into the prefix.
                    curForwardMatchLength = ZSTD_count_2segments(split, pMatch, iend, matchEnd, lowPrefixPtr);
                    if (curForwardMatchLength < minMatchLength) continue;
                    curBackwardMatchLength =
                        ldmCountBackwardsMatch2Segments(split, anchor, pMatch, lowMatchPtr, dictStart, dictEnd);
                } else {
                    const BYTE* const pMatch = base + cur->offset;
                    curForwardMatchLength = ZSTD_count(split, pMatch, iend);
                    if (curForwardMatchLength < minMatchLength) continue;
                    curBackwardMatchLength = ldmCountBackwardsMatch(split, anchor, pMatch, lowPrefixPtr);
                }
                curTotalMatchLength = curForwardMatchLength + curBackwardMatchLength;
                // Candidates compete on forward plus backward length; on a tie the earlier slot
                // stays.
                if (curTotalMatchLength > bestMatchLength) {
                    bestMatchLength = curTotalMatchLength;
                    forwardMatchLength = curForwardMatchLength;
                    backwardMatchLength = curBackwardMatchLength;
                    bestEntry = cur;
                }
            }

            // Nothing matched: the split is recorded for later input and its bytes stay among the
            // pending literals.
            if (bestEntry == nullptr) {
                ldmInsertEntry(ldmState, hash, newEntry, params);
                continue;
            }

            {
                // The distance between the two fingerprint starts. Extending both sides backward
                // by the same count does not change it.
                const U32 offset = U32(split - base) - bestEntry->offset;
                RETURN_ERROR_IF(rawSeqStore->size == rawSeqStore->capacity, dstSizeTooSmall);
                rawSeq* const seq = rawSeqStore->seq + rawSeqStore->size;
                // With the anchor at 100, a split at 150, 20 equal bytes behind and 64 ahead, this
                // gives 30 literals and a match of 84, and the anchor moves to 214.
                seq->litLength = U32(split - backwardMatchLength - anchor);
                seq->matchLength = U32(forwardMatchLength + backwardMatchLength);
                seq->offset = offset;
                rawSeqStore->size++;
            }
            // Inserted after the scan: it must not replace the entry just used.
            ldmInsertEntry(ldmState, hash, newEntry, params);
            anchor = split + forwardMatchLength;

            // The match ran past the data hashed so far: skip to its end.
            if (anchor > ip + hashed) {
                // The addition after the loop then lands exactly on the anchor. The splits left in
                // the batch start inside the match and are dropped.
                ip = anchor - hashed;
                break;
            }
        }
        ip += hashed;
    }
    return size_t(iend - anchor);
}

// Lowers stored indices after the window base has moved. Subtraction stops at 0, the empty mark,
// where wrapping would produce a false index: with a reducer of 1000, 1500 becomes 500 and 900
// becomes 0.
void ldmReduceTable(ldmEntry_t* table, U32 size, U32 reducerValue)
{
    for (U32 u = 0; u < size; u++) table[u].offset = table[u].offset < reducerValue ? 0 : table[u].offset - reducerValue;
}

} // namespace

// Fills in the fields left at zero and keeps the ones that were set. hashLog must be settled
// before hashRateLog is derived from it: a window log of 27 gives hashLog 20 and a rate log of 7,
// so one split per 128 bytes yields about as many entries as the table holds.
void ZSTD_ldm_adjustParameters(LdmParams_t* params, const ZSTD_compressionParameters* cParams)
{
    params->windowLog = cParams->windowLog;
    if (params->minMatchLength == 0) params->minMatchLength = LDM_MIN_MATCH_LENGTH;
    if (params->hashLog == 0) params->hashLog = std::max<U32>(ZSTD_HASHLOG_MIN, params->windowLog - LDM_HASH_RLOG);
    if (params->hashRateLog == 0)
        params->hashRateLog = params->windowLog < params->hashLog ? 0 : params->windowLog - params->hashLog;
    if (params->bucketSizeLog == 0) params->bucketSizeLog = LDM_BUCKET_SIZE_LOG;
    // Keeps hashLog - bucketSizeLog, the width of the bucket number, from wrapping below zero.
    params->bucketSizeLog = std::min(params->bucketSizeLog, params->hashLog);
}

// Counts one cursor byte per bucket plus the entries: hashLog 20 with a bucket log of 3 gives
// 131072 + 8388608 bytes.
size_t ZSTD_ldm_getTableSize(LdmParams_t params)
{
    if (params.enableLdm != ZSTD_ps_enable) return 0;
    const size_t ldmHSize = size_t(1) << params.hashLog;
    const size_t ldmBucketSizeLog = std::min(params.bucketSizeLog, params.hashLog);
    const size_t ldmBucketSize = size_t(1) << (params.hashLog - ldmBucketSizeLog);
    return ldmBucketSize + ldmHSize * sizeof(ldmEntry_t);
}

// Matches do not overlap and have at least minMatchLength bytes, so the quotient bounds their
// number: 1 MiB at 64 gives 16384. The length is a divisor and must be set beforehand.
size_t ZSTD_ldm_getMaxNbSeq(LdmParams_t params, size_t maxChunkSize)
{
    return params.enableLdm == ZSTD_ps_enable ? maxChunkSize / params.minMatchLength : 0;
}

// Indexes a range without searching it, so that later input can match into it. Stored indices are
// relative to the window base, which must already be set for this range.
void ZSTD_ldm_fillHashTable(ldmState_t* ldmState, const BYTE* ip, const BYTE* iend, const LdmParams_t* params)
{
    const U32 minMatchLength = params->minMatchLength;
    const U32 hBits = params->hashLog - params->bucketSizeLog;
    const BYTE* const base = ldmState->window.base;
    const BYTE* const istart = ip;
    size_t* const splits = ldmState->splitIndices;
    ldmRollingHashState_t hashState;
    ldmGearInit(&hashState, params);
    while (ip < iend) {
        unsigned numSplits = 0;
        const size_t hashed = ldmGearFeed(&hashState, ip, size_t(iend - ip), splits, &numSplits);
        for (unsigned n = 0; n < numSplits; n++) {
            // A fingerprint needs minMatchLength bytes before the split; splits nearer to the
            // start would reach outside the range and are skipped.
            if (ip + splits[n] >= istart + minMatchLength) {
                const BYTE* const split = ip + splits[n] - minMatchLength;
                const U64 xxhash = XXH64(split, minMatchLength, 0);
                const U32 hash = U32(xxhash & ((U32(1) << hBits) - 1));
                ldmInsertEntry(ldmState, hash, ldmEntry_t{U32(split - base), U32(xxhash >> 32)}, params);
            }
        }
        ip += hashed;
    }
}

// Works through the input chunk by chunk, adjusting the window before each search because the
// lookup relies on its limits. It stops early when the store is full, and input past that point
// gets no long matches. Returns 0 or an error code.
size_t ZSTD_ldm_generateSequences(ldmState_t* ldmState, RawSeqStore_t* sequences, const LdmParams_t* params,
                                  const void* src, size_t srcSize)
{
    const U32 maxDist = 1u << params->windowLog;
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* const iend = istart + srcSize;
    const size_t nbChunks = (srcSize / kLdmChunkSize) + ((srcSize % kLdmChunkSize) != 0);
    size_t leftoverSize = 0;
    for (size_t chunk = 0; chunk < nbChunks && sequences->size < sequences->capacity; ++chunk) {
        const BYTE* const chunkStart = istart + chunk * kLdmChunkSize;
        const size_t remaining = size_t(iend - chunkStart);
        const BYTE* const chunkEnd = remaining < kLdmChunkSize ? iend : chunkStart + kLdmChunkSize;
        const size_t chunkSize = size_t(chunkEnd - chunkStart);
        const size_t prevSize = sequences->size;

        // Overflow correction with a cycle of one.
        if (size_t(chunkEnd - ldmState->window.base) > size_t(0xE0000000u)) {
            ZSTD_window_t* const w = &ldmState->window;
            const U32 curr = U32(chunkStart - w->base);
            const U32 newCurrent = maxDist + ZSTD_WINDOW_START_INDEX;
            // After the shift the chunk start has index maxDist + ZSTD_WINDOW_START_INDEX, so a
            // full window of history keeps valid indices.
            const U32 correction = curr - newCurrent;
            // Raising both bases lowers every index while the bytes stay where they are. The
            // limits and the table entries must drop by the same amount, or they would point at
            // other data.
            w->base += correction;
            w->dictBase += correction;
            w->lowLimit = w->lowLimit < correction + ZSTD_WINDOW_START_INDEX ? ZSTD_WINDOW_START_INDEX : w->lowLimit - correction;
            w->dictLimit = w->dictLimit < correction + ZSTD_WINDOW_START_INDEX ? ZSTD_WINDOW_START_INDEX : w->dictLimit - correction;
            ++w->nbOverflowCorrections;
            ldmReduceTable(ldmState->hashTable, 1u << params->hashLog, correction);
            ldmState->loadedDictEnd = 0;
        }
        // Keep the window within its maximum distance.
        {
            const U32 blockEndIdx = U32(chunkEnd - ldmState->window.base);
            // A loaded dictionary stays reachable until the chunk end is more than maxDist past
            // its end. After that the low limit follows the chunk: with a window log of 27 and a
            // chunk end at 135000000 it becomes 782272.
            if (blockEndIdx > maxDist + ldmState->loadedDictEnd) {
                const U32 newLowLimit = blockEndIdx - maxDist;
                if (ldmState->window.lowLimit < newLowLimit) ldmState->window.lowLimit = newLowLimit;
                if (ldmState->window.dictLimit < ldmState->window.lowLimit)
                    ldmState->window.dictLimit = ldmState->window.lowLimit;
                ldmState->loadedDictEnd = 0;
            }
        }
        const size_t newLeftoverSize = ldmGenerateSequencesInternal(ldmState, sequences, params, chunkStart, chunkSize);
        if (ERR_isError(newLeftoverSize)) return newLeftoverSize;
        if (prevSize < sequences->size) {
            // Literals carried over from earlier chunks come before the first new match: 500
            // carried and 30 of its own make 530.
            sequences->seq[prevSize].litLength += U32(leftoverSize);
            leftoverSize = newLeftoverSize;
        } else {
            // No match in this chunk, so all of it joins the carried literals.
            leftoverSize += chunkSize;
        }
    }
    return 0;
}

// Removes srcSize bytes from the front of the store by shortening the sequences in place. Skipping
// 40 bytes of a sequence with 10 literals and a match of 100 leaves no literals and a match of 70.
void ZSTD_ldm_skipSequences(RawSeqStore_t* rawSeqStore, size_t srcSize, U32 minMatch)
{
    while (srcSize > 0 && rawSeqStore->pos < rawSeqStore->size) {
        rawSeq* const seq = rawSeqStore->seq + rawSeqStore->pos;
        if (srcSize <= seq->litLength) {
            seq->litLength -= U32(srcSize);
            return;
        }
        srcSize -= seq->litLength;
        seq->litLength = 0;
        if (srcSize < seq->matchLength) {
            seq->matchLength -= U32(srcSize);
            if (seq->matchLength < minMatch) {
                // Too short to keep: its bytes join the next sequence's literals.
                if (rawSeqStore->pos + 1 < rawSeqStore->size) seq[1].litLength += seq[0].matchLength;
                rawSeqStore->pos++;
            }
            return;
        }
        srcSize -= seq->matchLength;
        seq->matchLength = 0;
        rawSeqStore->pos++;
    }
}

// Moves the read position and leaves the sequences themselves unchanged, keeping a partial step in
// posInSequence. From position 5 in a sequence of 110 bytes, 120 more bytes pass it and stop 15
// bytes into the next one.
void ZSTD_ldm_skipRawSeqStoreBytes(RawSeqStore_t* rawSeqStore, size_t nbBytes)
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
    // Ending on a boundary, or running out of sequences, leaves no partial position to keep.
    if (currPos == 0 || rawSeqStore->pos == rawSeqStore->size) rawSeqStore->posInSequence = 0;
}

namespace {

// The current sequence cut to the bytes left in the block; the store moves past them.
rawSeq maybeSplitSequence(RawSeqStore_t* rawSeqStore, U32 remaining, U32 minMatch)
{
    // This is a copy, so cutting it leaves the store alone; the skip further down makes the
    // matching change there.
    rawSeq sequence = rawSeqStore->seq[rawSeqStore->pos];
    if (remaining >= sequence.litLength + sequence.matchLength) {
        rawSeqStore->pos++;
        return sequence;
    }
    if (remaining <= sequence.litLength) {
        // Offset 0 tells the caller that the rest of the block holds no usable long match.
        sequence.offset = 0;
    } else if (remaining < sequence.litLength + sequence.matchLength) {
        // With 50 bytes left, 20 literals and a match of 100, this block gets a match of 30 and
        // the store keeps the other 70.
        sequence.matchLength = remaining - sequence.litLength;
        if (sequence.matchLength < minMatch) sequence.offset = 0;
    }
    ZSTD_ldm_skipSequences(rawSeqStore, remaining, minMatch);
    return sequence;
}

} // namespace

// Compresses one block around the prepared matches. The chosen block compressor handles each
// literal run, and the repeat offsets pass from run to run. Returns the literals left at the end
// of the block, and leaves the store positioned for the next one.
size_t ZSTD_ldm_blockCompress(RawSeqStore_t* rawSeqStore, ZSTD_matchState_t* ms, SeqStore_t* seqStore,
                              U32 rep[ZSTD_REP_NUM], ZSTD_paramSwitch_e useRowMatchFinder, const void* src,
                              size_t srcSize)
{
    const ZSTD_compressionParameters* const cParams = &ms->cParams;
    const unsigned minMatch = cParams->minMatch;
    const ZSTD_blockCompressor blockCompressor =
        ZSTD_selectBlockCompressor(cParams->strategy, useRowMatchFinder, ZSTD_matchState_dictMode(ms));
    const BYTE* const istart = static_cast<const BYTE*>(src);
    const BYTE* const iend = istart + srcSize;
    const BYTE* ip = istart;

    // The optimal parsers take the long matches as candidates.
    if (cParams->strategy >= ZSTD_btopt) {
        ms->ldmSeqStore = rawSeqStore;
        const size_t lastLLSize = blockCompressor(ms, seqStore, rep, src, srcSize);
        ms->ldmSeqStore = nullptr;
        // The parser advances a copy of the store, so the real position has to be moved here.
        ZSTD_ldm_skipRawSeqStoreBytes(rawSeqStore, srcSize);
        return lastLLSize;
    }

    while (rawSeqStore->pos < rawSeqStore->size && ip < iend) {
        const rawSeq sequence = maybeSplitSequence(rawSeqStore, U32(iend - ip), minMatch);
        if (sequence.offset == 0) break; // the rest of the block is literals
        // Both table steps come before the compressor runs, since ip may just have jumped over a
        // long match.
        ldmLimitTableUpdate(ms, ip);
        ldmFillFastTables(ms, ip);
        {
            const size_t newLitLength = blockCompressor(ms, seqStore, rep, ip, sequence.litLength);
            ip += sequence.litLength;
            // The match is stored with a full offset, so it enters the front of the repeat
            // history, and the next run must start from that history.
            rep[2] = rep[1];
            rep[1] = rep[0];
            rep[0] = sequence.offset;
            // The compressor's unstored tail becomes the literal run of the long match, hence the
            // pointer stepped back from ip.
            ZSTD_storeSeq(seqStore, newLitLength, ip - newLitLength, iend, OFFSET_TO_OFFBASE(sequence.offset),
                          sequence.matchLength);
            ip += sequence.matchLength;
        }
    }
    // What follows the last long match, or the whole block if there was none, is compressed in the
    // regular way.
    ldmLimitTableUpdate(ms, ip);
    ldmFillFastTables(ms, ip);
    return blockCompressor(ms, seqStore, rep, ip, size_t(iend - ip));
}

} // namespace zstd_compress
