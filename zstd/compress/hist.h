// Byte histograms.
#pragma once

#include "../common/error_private.h"
#include "../common/mem.h"

namespace zstd_hist {

using namespace zstd_mem;

inline constexpr size_t HIST_WKSP_SIZE_U32 = 1024;
inline constexpr size_t HIST_WKSP_SIZE = HIST_WKSP_SIZE_U32 * sizeof(unsigned);

// Counts bytes of src; returns the largest count. *maxSymbolValuePtr is lowered
// to the highest symbol present. Every byte must be <= *maxSymbolValuePtr.
unsigned HIST_count_simple(unsigned* count, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize);
// Input trusted to fit the counts. Returns the largest count or an error.
size_t HIST_countFast_wksp(unsigned* count, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize,
                           void* workSpace, size_t workSpaceSize);
// Checks that no byte exceeds *maxSymbolValuePtr (maxSymbolValueTooSmall).
size_t HIST_count_wksp(unsigned* count, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize,
                       void* workSpace, size_t workSpaceSize);

} // namespace zstd_hist
