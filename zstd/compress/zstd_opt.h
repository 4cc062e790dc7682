// The optimal parsers: btopt, btultra and btultra2 price every path through a
// block with the binary-tree match gatherer and keep the cheapest.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

void ZSTD_updateTree(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iend);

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
