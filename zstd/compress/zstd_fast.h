// The fast match finder: one hash table, one candidate per position.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

enum ZSTD_dictTableLoadMethod_e { ZSTD_dtlm_fast = 0, ZSTD_dtlm_full = 1 };
enum ZSTD_tableFillPurpose_e { ZSTD_tfp_forCCtx = 0, ZSTD_tfp_forCDict = 1 };

// The two enum arguments vary independently, giving four combinations of load method and fill
// purpose.
void ZSTD_fillHashTable(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm,
                        ZSTD_tableFillPurpose_e tfp);

// rep decays to a plain U32 pointer, so anything written through it lands in the caller's array.
// The three block compressors share one signature, so a single function pointer type can hold
// them.
size_t ZSTD_compressBlock_fast(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                               size_t srcSize);
size_t ZSTD_compressBlock_fast_dictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                              const void* src, size_t srcSize);
size_t ZSTD_compressBlock_fast_extDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                       const void* src, size_t srcSize);

} // namespace zstd_compress
