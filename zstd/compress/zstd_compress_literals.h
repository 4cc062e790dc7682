// The literals section of a compressed block: raw, RLE or Huffman-coded.
#pragma once

#include "zstd_compress_internal.h"

namespace zstd_compress {

size_t ZSTD_noCompressLiterals(void* dst, size_t dstCapacity, const void* src, size_t srcSize);
size_t ZSTD_compressRleLiteralsBlock(void* dst, size_t dstCapacity, const void* src, size_t srcSize);
// Writes the literals section; returns its size or an error.
size_t ZSTD_compressLiterals(void* dst, size_t dstCapacity, const void* src, size_t srcSize, void* entropyWorkspace,
                             size_t entropyWorkspaceSize, const ZSTD_hufCTables_t* prevHuf, ZSTD_hufCTables_t* nextHuf,
                             ZSTD_strategy strategy, int disableLiteralCompression, int suspectUncompressible,
                             int bmi2);

} // namespace zstd_compress
