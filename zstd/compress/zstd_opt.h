// The optimal parsers: btopt, btultra and btultra2 price every path through a
// block with the binary-tree match gatherer and keep the cheapest.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

void ZSTD_updateTree(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iend);

// Statistics and prices of the optimal parser, in 1/256 bit (level 0 for
// btopt, 2 for btultra and btultra2).
void ZSTD_prepareStats(optState_t* optPtr, const BYTE* src, size_t srcSize, int optLevel);
U32 ZSTD_scaleStats(unsigned* table, U32 lastEltIndex, U32 logTarget);
U32 ZSTD_literalPrice(const BYTE* literals, U32 litLength, const optState_t* optPtr, int optLevel);
U32 ZSTD_litLengthPrice(U32 litLength, const optState_t* optPtr, int optLevel);
U32 ZSTD_matchPrice(U32 offBase, U32 matchLength, const optState_t* optPtr, int optLevel);

#define ZSTD_OPT_DECLARE(name)                                                                                      \
    size_t name(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src, size_t srcSize);

ZSTD_OPT_DECLARE(ZSTD_compressBlock_btopt)
ZSTD_OPT_DECLARE(ZSTD_compressBlock_btultra)
ZSTD_OPT_DECLARE(ZSTD_compressBlock_btultra2)
ZSTD_OPT_DECLARE(ZSTD_compressBlock_btopt_extDict)
ZSTD_OPT_DECLARE(ZSTD_compressBlock_btultra_extDict)
ZSTD_OPT_DECLARE(ZSTD_compressBlock_btopt_dictMatchState)
ZSTD_OPT_DECLARE(ZSTD_compressBlock_btultra_dictMatchState)
#undef ZSTD_OPT_DECLARE

size_t ZSTD_compressBlock_opt0(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                               size_t srcSize, ZSTD_dictMode_e dictMode);
size_t ZSTD_compressBlock_opt2(ZSTD_matchState_t* ms, SeqStore_t* seqStore, U32 rep[ZSTD_REP_NUM], const void* src,
                               size_t srcSize, ZSTD_dictMode_e dictMode);

} // namespace zstd_compress
