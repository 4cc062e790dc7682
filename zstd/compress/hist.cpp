// Byte histograms: a single-table count for small inputs and a four-table
// count that avoids store-to-load stalls on runs of one byte value.
#include "hist.h"

namespace zstd_hist {

// The counting loop does not compare bytes with the limit, so a larger byte would write past the
// cleared part of count.
unsigned HIST_count_simple(unsigned* count, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize)
{
    const BYTE* ip = static_cast<const BYTE*>(src);
    const BYTE* const end = ip + srcSize;
    unsigned maxSymbolValue = *maxSymbolValuePtr;
    std::memset(count, 0, (maxSymbolValue + 1) * sizeof(*count));
    // Must return before the downward scan below, which relies on at least one non-zero count to
    // stop.
    if (srcSize == 0) {
        *maxSymbolValuePtr = 0;
        return 0;
    }
    while (ip < end) count[*ip++]++;
    while (!count[maxSymbolValue]) maxSymbolValue--;
    *maxSymbolValuePtr = maxSymbolValue;
    unsigned largestCount = 0;
    for (unsigned s = 0; s <= maxSymbolValue; s++)
        if (count[s] > largestCount) largestCount = count[s];
    return largestCount;
}

namespace {

// Selects whether countParallel reports a byte above the caller's limit or leaves that condition
// to the caller.
enum class Check { trustInput, checkMaxSymbolValue };

size_t countParallel(unsigned* count, unsigned* maxSymbolValuePtr, const void* source, size_t sourceSize,
                     Check check, U32* workSpace)
{
    const BYTE* ip = static_cast<const BYTE*>(source);
    const BYTE* const iend = ip + sourceSize;
    // Taken from the caller's limit before *maxSymbolValuePtr is overwritten, since it describes
    // the capacity of count.
    const size_t countSize = (*maxSymbolValuePtr + 1) * sizeof(*count);
    // The scan starts at 255 whatever the caller's limit is, because the workspace tables have
    // room for the full byte range.
    unsigned maxSymbolValue = 255;
    U32* const Counting1 = workSpace;
    U32* const Counting2 = Counting1 + 256;
    U32* const Counting3 = Counting2 + 256;
    U32* const Counting4 = Counting3 + 256;

    if (!sourceSize) {
        std::memset(count, 0, countSize);
        *maxSymbolValuePtr = 0;
        return 0;
    }
    std::memset(workSpace, 0, 4 * 256 * sizeof(unsigned));

    // 16 bytes per pass as four little-endian words, with a 4-byte read-ahead.
    if (sourceSize >= 4) {
        U32 cached = readLE32(ip);
        ip += 4;
        // ip is already 4 bytes past the word held in cached. With 40 input bytes, two passes run
        // and ip ends at 36 with 32 bytes counted.
        while (size_t(iend - ip) > 15) {
            U32 c = cached;
            cached = readLE32(ip);
            ip += 4;
            Counting1[BYTE(c)]++;
            Counting2[BYTE(c >> 8)]++;
            Counting3[BYTE(c >> 16)]++;
            Counting4[c >> 24]++;
            c = cached;
            cached = readLE32(ip);
            ip += 4;
            Counting1[BYTE(c)]++;
            Counting2[BYTE(c >> 8)]++;
            Counting3[BYTE(c >> 16)]++;
            Counting4[c >> 24]++;
            c = cached;
            cached = readLE32(ip);
            ip += 4;
            Counting1[BYTE(c)]++;
            Counting2[BYTE(c >> 8)]++;
            Counting3[BYTE(c >> 16)]++;
            Counting4[c >> 24]++;
            c = cached;
            cached = readLE32(ip);
            ip += 4;
            Counting1[BYTE(c)]++;
            Counting2[BYTE(c >> 8)]++;
            Counting3[BYTE(c >> 16)]++;
            Counting4[c >> 24]++;
        }
        // The last word read ahead has not been counted, so ip steps back over it. In the 40-byte
        // case it returns to 32, and the final 8 bytes are counted singly.
        ip -= 4;
    }
    while (ip < iend) Counting1[*ip++]++;

    U32 max = 0;
    for (U32 s = 0; s < 256; s++) {
        Counting1[s] += Counting2[s] + Counting3[s] + Counting4[s];
        if (Counting1[s] > max) max = Counting1[s];
    }
    while (!Counting1[maxSymbolValue]) maxSymbolValue--;
    // Checked before count is written, so on this error neither count nor the caller's limit
    // changes.
    if (check == Check::checkMaxSymbolValue && maxSymbolValue > *maxSymbolValuePtr)
        return ZSTD_ERROR(maxSymbolValueTooSmall);
    *maxSymbolValuePtr = maxSymbolValue;
    // Copies just as many entries as the caller's array holds; memmove permits count to overlap
    // the workspace.
    std::memmove(count, Counting1, countSize);
    return max;
}

} // namespace

size_t HIST_countFast_wksp(unsigned* count, unsigned* maxSymbolValuePtr, const void* source, size_t sourceSize,
                           void* workSpace, size_t workSpaceSize)
{
    // Clearing and merging four tables is not worth it for short inputs. This path does not touch
    // the workspace, so its alignment and size are checked afterwards.
    if (sourceSize < 1500) return HIST_count_simple(count, maxSymbolValuePtr, source, sourceSize);
    if (reinterpret_cast<uintptr_t>(workSpace) & 3) return ZSTD_ERROR(generic);
    if (workSpaceSize < HIST_WKSP_SIZE) return ZSTD_ERROR(workSpaceTooSmall);
    return countParallel(count, maxSymbolValuePtr, source, sourceSize, Check::trustInput,
                         static_cast<U32*>(workSpace));
}

size_t HIST_count_wksp(unsigned* count, unsigned* maxSymbolValuePtr, const void* source, size_t sourceSize,
                       void* workSpace, size_t workSpaceSize)
{
    // Here the workspace is checked even for short inputs, as the branch with a limit below 255
    // uses it at any size.
    if (reinterpret_cast<uintptr_t>(workSpace) & 3) return ZSTD_ERROR(generic);
    if (workSpaceSize < HIST_WKSP_SIZE) return ZSTD_ERROR(workSpaceTooSmall);
    // With a limit of 255 no byte can be too large, so the range check is dropped and the faster
    // entry point is used.
    if (*maxSymbolValuePtr < 255)
        return countParallel(count, maxSymbolValuePtr, source, sourceSize, Check::checkMaxSymbolValue,
                             static_cast<U32*>(workSpace));
    *maxSymbolValuePtr = 255;
    return HIST_countFast_wksp(count, maxSymbolValuePtr, source, sourceSize, workSpace, workSpaceSize);
}

} // namespace zstd_hist
