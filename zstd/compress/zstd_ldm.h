// The long-distance matcher: content-defined split points fingerprinted into
// a bucketed table find long matches far back in a large window.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

// Bounds the split points handled at once. It sizes both arrays in ldmState_t, and the hash feed
// stops when it is reached.
inline constexpr size_t LDM_BATCH_SIZE = 64;

// An offset of 0 marks an empty slot. The checksum is compared before any bytes of the match are
// read.
struct ldmEntry_t {
    U32 offset;
    U32 checksum;
};

// Holds a split between the hashing pass and the lookup pass of a batch.
struct ldmMatchCandidate_t {
    const BYTE* split;
    U32 hash;
    U32 checksum;
    ldmEntry_t* bucket;
};

struct ldmState_t {
    // The matcher's own window; `offset` values in the table are relative to its base.
    ZSTD_window_t window;
    ldmEntry_t* hashTable;
    U32 loadedDictEnd;
    // One byte per bucket: the slot that the next insertion overwrites.
    BYTE* bucketOffsets;
    size_t splitIndices[LDM_BATCH_SIZE];
    ldmMatchCandidate_t matchCandidates[LDM_BATCH_SIZE];
};

void ZSTD_ldm_adjustParameters(LdmParams_t* params, const ZSTD_compressionParameters* cParams);
size_t ZSTD_ldm_getTableSize(LdmParams_t params);
size_t ZSTD_ldm_getMaxNbSeq(LdmParams_t params, size_t maxChunkSize);

void ZSTD_ldm_fillHashTable(ldmState_t* state, const BYTE* ip, const BYTE* iend, const LdmParams_t* params);
size_t ZSTD_ldm_generateSequences(ldmState_t* ldms, RawSeqStore_t* sequences, const LdmParams_t* params,
                                  const void* src, size_t srcSize);
void ZSTD_ldm_skipSequences(RawSeqStore_t* rawSeqStore, size_t srcSize, U32 minMatch);
void ZSTD_ldm_skipRawSeqStoreBytes(RawSeqStore_t* rawSeqStore, size_t nbBytes);
size_t ZSTD_ldm_blockCompress(RawSeqStore_t* rawSeqStore, ZSTD_matchState_t* ms, SeqStore_t* seqStore,
                              U32 rep[ZSTD_REP_NUM], ZSTD_paramSwitch_e useRowMatchFinder, const void* src,
                              size_t srcSize);

} // namespace zstd_compress
