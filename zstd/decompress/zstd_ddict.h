// A prepared decoding dictionary: its content, id and entropy tables.
#pragma once

#include "zstd_decompress_internal.h"

struct ZSTD_DDict_s {
    zstd_mem::BYTE* buffer;          // the whole dictionary, copied
    const zstd_mem::BYTE* dictContent; // the part that precedes every frame's output
    size_t dictSize;
    zstd_decompress::ZSTD_entropyDTables_t entropy;
    zstd_mem::U32 dictID;
    zstd_mem::U32 entropyPresent;
};

namespace zstd_decompress {

// Reads the entropy part of a formatted dictionary into `entropy`; returns the
// bytes consumed (magic number and id included) or dictionaryCorrupted.
size_t ZSTD_loadDEntropy(ZSTD_entropyDTables_t* entropy, const void* dict, size_t dictSize);

} // namespace zstd_decompress
