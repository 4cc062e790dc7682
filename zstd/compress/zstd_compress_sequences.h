// The sequences section: choice of each code table's encoding type, table
// descriptions and the interleaved sequences bit stream.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

// Disallowed is 0 so that the policy can be tested as a condition. Pass allowed only if the
// default distribution covers each counted code.
enum ZSTD_defaultPolicy_e { ZSTD_defaultDisallowed = 0, ZSTD_defaultAllowed = 1 };

// repeatMode is both input and output: it says whether prevCTable may be reused and is updated for
// the next block.
symbolEncodingType_e ZSTD_selectEncodingType(FSE_repeat* repeatMode, const unsigned* count, unsigned max,
                                             size_t mostFrequent, size_t nbSeq, unsigned FSELog,
                                             const FSE_CTable* prevCTable, const S16* defaultNorm,
                                             U32 defaultNormLog, ZSTD_defaultPolicy_e isDefaultAllowed,
                                             ZSTD_strategy strategy);

// Run after the type is chosen. Returns the description size or an error, and may lower one entry
// of count.
size_t ZSTD_buildCTable(void* dst, size_t dstCapacity, FSE_CTable* nextCTable, U32 FSELog, symbolEncodingType_e type,
                        unsigned* count, U32 max, const BYTE* codeTable, size_t nbSeq, const S16* defaultNorm,
                        U32 defaultNormLog, U32 defaultMax, const FSE_CTable* prevCTable, size_t prevCTableSize,
                        void* entropyWorkspace, size_t entropyWorkspaceSize);

// The tables must be built from the same codes passed here, and nbSeq must not be 0.
size_t ZSTD_encodeSequences(void* dst, size_t dstCapacity, const FSE_CTable* CTable_MatchLength,
                            const BYTE* mlCodeTable, const FSE_CTable* CTable_OffsetBits, const BYTE* ofCodeTable,
                            const FSE_CTable* CTable_LitLength, const BYTE* llCodeTable, const SeqDef* sequences,
                            size_t nbSeq);

size_t ZSTD_crossEntropyCost(const S16* norm, unsigned accuracyLog, const unsigned* count, unsigned max);
// Unlike the cross-entropy cost, this one returns an error for codes the table lacks, so test the
// result.
size_t ZSTD_fseBitCost(const FSE_CTable* ctable, const unsigned* count, unsigned max);

} // namespace zstd_compress
