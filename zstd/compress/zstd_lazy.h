// The lazy strategies: hash-chain, row and binary-tree searchers under the
// greedy, lazy, lazy2 and btlazy2 parse, in every dictionary mode.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

U32 ZSTD_insertAndFindFirstIndex(ZSTD_matchState_t* ms, const BYTE* ip);
void ZSTD_row_update(ZSTD_matchState_t* ms, const BYTE* ip);
void ZSTD_dedicatedDictSearch_lazy_loadDictionary(ZSTD_matchState_t* ms, const BYTE* ip);

// Portable and vector forms of the row tag compare: bit k set when the tag of
// slot (head + k) mod E equals `tag` (exposed for tests).
U64 ZSTD_row_matchMaskPortable(const BYTE* tagRow, BYTE tag, U32 head, U32 rowEntries);
U64 ZSTD_row_matchMask(const BYTE* tagRow, BYTE tag, U32 head, U32 rowEntries);

#define ZSTD_LAZY_DECLARE(name)                                                                                     \
    size_t name(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize);

ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_btlazy2)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_extDict)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_extDict)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_extDict)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_btlazy2_extDict)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_extDict_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_extDict_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_extDict_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_dictMatchState)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_dictMatchState)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_dictMatchState)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_btlazy2_dictMatchState)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_dictMatchState_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_dictMatchState_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_dictMatchState_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_dedicatedDictSearch)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_dedicatedDictSearch)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_dedicatedDictSearch)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_greedy_dedicatedDictSearch_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy_dedicatedDictSearch_row)
ZSTD_LAZY_DECLARE(ZSTD_compressBlock_lazy2_dedicatedDictSearch_row)

} // namespace zstd_compress
