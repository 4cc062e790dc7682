// The double-fast match finder: a long table keyed by 8 bytes and a short
// table keyed by the minimum match, one candidate per slot in each.
#pragma once

#include "zstd_fast.h"

namespace zstd_compress {

void ZSTD_fillDoubleHashTable(ZSTD_matchState_t* ms, const void* end, ZSTD_dictTableLoadMethod_e dtlm,
                              ZSTD_tableFillPurpose_e tfp);

size_t ZSTD_compressBlock_doubleFast(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                     const void* src, size_t srcSize);
size_t ZSTD_compressBlock_doubleFast_extDict(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                                             const void* src, size_t srcSize);
size_t ZSTD_compressBlock_doubleFast_dictMatchState(ZSTD_matchState_t* ms, SeqStore_t* seqStore,
                                                    U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize);

} // namespace zstd_compress
