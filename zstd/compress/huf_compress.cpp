// Huffman encoding of literals: sorting, tree building, height limiting,
// canonical codes, the tree description writer, the one- and four-stream
// coders and the literal-level decisions (reuse of the previous table, worth
// compressing or not).
#include "../common/huf.h"
#include "hist.h"

namespace zstd_huf {

using namespace zstd_fse;

namespace {

inline constexpr unsigned MAX_FSE_TABLELOG_FOR_HUFF_HEADER = 6;
// Leaves use the indices below this one and internal nodes start here, so one array holds the
// whole tree.
inline constexpr int STARTNODE = HUF_SYMBOLVALUE_MAX + 1;
inline constexpr int RANK_POSITION_TABLE_SIZE = 192;
inline constexpr U32 RANK_POSITION_LOG_BUCKETS_BEGIN = 166; // first slot of a logarithmic bucket's cursor
inline constexpr U32 RANK_POSITION_DISTINCT_COUNT_CUTOFF = 165;

// Serves for leaves and internal nodes alike. parent is an index counted from huffNode, and byte
// has a meaning for leaves only.
struct NodeElt {
    U32 count;
    U16 parent;
    BYTE byte;
    BYTE nbBits;
};

// base is where a bucket begins in the sorted array and curr is the next free place, so curr -
// base gives the bucket size after filling.
struct RankPos {
    U16 base;
    U16 curr;
};

struct BuildCTableWksp {
    // With 256 symbols the 512 entries are used in full: one sentinel in front, 256 leaves and 255
    // internal nodes.
    NodeElt huffNodeTbl[2 * (HUF_SYMBOLVALUE_MAX + 1)];
    RankPos rankPosition[RANK_POSITION_TABLE_SIZE];
};
// Ties the workspace constant given to callers to the real layout; a change to a field here has to
// be matched there.
static_assert(sizeof(BuildCTableWksp) == HUF_CTABLE_WORKSPACE_SIZE);

struct CompressWeightsWksp {
    FSE_CTable CTable[FSE_CTABLE_SIZE_U32(MAX_FSE_TABLELOG_FOR_HUFF_HEADER, HUF_TABLELOG_MAX)];
    U32 scratchBuffer[FSE_BUILD_CTABLE_WORKSPACE_SIZE(HUF_TABLELOG_MAX, MAX_FSE_TABLELOG_FOR_HUFF_HEADER) /
                      sizeof(U32)];
    unsigned count[HUF_TABLELOG_MAX + 1];
    S16 norm[HUF_TABLELOG_MAX + 1];
};

struct WriteCTableWksp {
    CompressWeightsWksp wksp;
    BYTE bitsToWeight[HUF_TABLELOG_MAX + 1];
    // One entry fewer than the alphabet, because the weight of the last symbol is not written.
    BYTE huffWeight[HUF_SYMBOLVALUE_MAX];
};
static_assert(sizeof(WriteCTableWksp) <= HUF_WRITECTABLE_WKSP_SIZE);

// The histogram and the new code table live through the whole compression and stay outside the
// union. The union members belong to steps that run one after another, so each step may overwrite
// the data of the one before.
struct CompressTablesAndWksp {
    unsigned count[HUF_SYMBOLVALUE_MAX + 1];
    HUF_CElt CTable[HUF_CTABLE_SIZE_ST(HUF_SYMBOLVALUE_MAX)];
    union {
        BuildCTableWksp buildCTable_wksp;
        WriteCTableWksp writeCTable_wksp;
        U32 hist_wksp[zstd_hist::HIST_WKSP_SIZE_U32];
    } wksps;
};
static_assert(sizeof(CompressTablesAndWksp) == HUF_COMPRESS_WKSP_MIN);

// Aligns a workspace pointer up to `align`, shrinking its size; null when too small.
void* alignWorkspace(void* workspace, size_t* workspaceSizePtr, size_t align)
{
    const size_t mask = align - 1;
    const size_t rem = reinterpret_cast<uintptr_t>(workspace) & mask;
    // The outer mask turns a full step into 0 when the pointer is already aligned. An address with
    // remainder 5 for align 8 gives 3.
    const size_t add = (align - rem) & mask;
    if (*workspaceSizePtr < add) {
        *workspaceSizePtr = 0;
        return nullptr;
    }
    *workspaceSizePtr -= add;
    return static_cast<BYTE*>(workspace) + add;
}

// An element keeps the code length in its low 8 bits and the code itself left-aligned at the top
// of the word.
inline size_t getNbBits(HUF_CElt elt) { return elt & 0xFF; }
inline size_t getCode(HUF_CElt elt)
{
    const size_t nbBits = getNbBits(elt);
    return nbBits ? size_t(elt >> (64 - nbBits)) : 0;
}
// Replaces the whole element, so the length has to be set before setValue, which takes it from
// there and merges the code in.
inline void setNbBits(HUF_CElt* elt, size_t nbBits) { *elt = nbBits; }
inline void setValue(HUF_CElt* elt, size_t value)
{
    const size_t nbBits = getNbBits(*elt);
    // A length of 0 would shift by the full 64 bits, which is undefined, so absent symbols keep an
    // all-zero element.
    if (nbBits > 0) *elt |= HUF_CElt(value) << (64 - nbBits);
}

// ---- weights -----------------------------------------------------------------

size_t compressWeights(void* dst, size_t dstSize, const BYTE* weightTable, size_t wtSize, CompressWeightsWksp* wksp)
{
    // Writes the distribution of the weights followed by their FSE stream. Results of 0 and 1 mean
    // no usable output, and HUF_writeCTable_wksp accepts only larger values.
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* op = ostart;
    BYTE* const oend = ostart + dstSize;
    unsigned maxSymbolValue = HUF_TABLELOG_MAX;
    U32 tableLog = MAX_FSE_TABLELOG_FOR_HUFF_HEADER;

    if (wtSize <= 1) return 0;
    const unsigned maxCount = zstd_hist::HIST_count_simple(wksp->count, &maxSymbolValue, weightTable, wtSize);
    if (maxCount == wtSize) return 1; // every weight the same: not worth a table
    if (maxCount == 1) return 0;      // no weight repeats: not compressible

    tableLog = FSE_optimalTableLog(tableLog, wtSize, maxSymbolValue);
    // Low-probability marking is off, so a rare weight gets a share of 1 instead of -1. The result
    // can't be 0 here, as inputs with a single repeated weight have already returned.
    FORWARD_IF_ERROR(FSE_normalizeCount(wksp->norm, tableLog, wksp->count, wtSize, maxSymbolValue, 0));
    const size_t hSize = FSE_writeNCount(op, size_t(oend - op), wksp->norm, maxSymbolValue, tableLog);
    FORWARD_IF_ERROR(hSize);
    op += hSize;
    FORWARD_IF_ERROR(FSE_buildCTable_wksp(wksp->CTable, wksp->norm, maxSymbolValue, tableLog, wksp->scratchBuffer,
                                          sizeof(wksp->scratchBuffer)));
    const size_t cSize = FSE_compress_usingCTable(op, size_t(oend - op), weightTable, wtSize, wksp->CTable);
    FORWARD_IF_ERROR(cSize);
    if (cSize == 0) return 0;
    op += cSize;
    return size_t(op - ostart);
}

// ---- sorting and tree --------------------------------------------------------------

U32 rankBucket(U32 count)
{
    // Counts up to 164 have a bucket of their own. From 165 on the bucket is the bit position plus
    // 158, so 165 to 255 share bucket 165 and 256 to 511 share bucket 166.
    return count < RANK_POSITION_DISTINCT_COUNT_CUTOFF ? count
                                                       : highbit32(count) + (RANK_POSITION_DISTINCT_COUNT_CUTOFF - 7);
}

void insertionSort(NodeElt* arr, int low, int high)
{
    for (int i = low + 1; i <= high; i++) {
        const NodeElt key = arr[i];
        int j = i - 1;
        // The strict comparison leaves equal counts in their existing order.
        while (j >= low && arr[j].count < key.count) {
            arr[j + 1] = arr[j];
            j--;
        }
        arr[j + 1] = key;
    }
}

int quickSortPartition(NodeElt* arr, int low, int high)
{
    // Larger counts are moved to the left of the pivot, giving decreasing order. On return the
    // pivot is at its final index, so the caller leaves it out of both halves.
    const U32 pivot = arr[high].count;
    int i = low - 1;
    for (int j = low; j < high; j++) {
        if (arr[j].count > pivot) {
            i++;
            const NodeElt t = arr[i];
            arr[i] = arr[j];
            arr[j] = t;
        }
    }
    const NodeElt t = arr[i + 1];
    arr[i + 1] = arr[high];
    arr[high] = t;
    return i + 1;
}

void simpleQuickSort(NodeElt* arr, int low, int high)
{
    if (high - low < 8) {
        insertionSort(arr, low, high);
        return;
    }
    while (low < high) {
        const int idx = quickSortPartition(arr, low, high);
        // Recursion takes the smaller side and the loop continues with the larger one, which keeps
        // the stack depth logarithmic even for badly split input.
        if (idx - low < high - idx) {
            simpleQuickSort(arr, low, idx - 1);
            low = idx + 1;
        } else {
            simpleQuickSort(arr, idx + 1, high);
            high = idx - 1;
        }
    }
}

// Orders symbols by decreasing count: exact buckets for small counts, one
// bucket per power of two above, those sorted afterwards.
void sortByCount(NodeElt* huffNode, const unsigned* count, U32 maxSymbolValue, RankPos* rankPosition)
{
    std::memset(rankPosition, 0, sizeof(RankPos) * RANK_POSITION_TABLE_SIZE);
    for (U32 n = 0; n <= maxSymbolValue; n++) rankPosition[rankBucket(count[n])].base++;
    // Summing from the top makes slot b hold the number of symbols in bucket b and above, which is
    // the start of bucket b - 1. For counts 5, 3, 5 the cursor in slot 6 starts at 0 and takes
    // symbols 0 and 2, and the one in slot 4 starts at 2 and takes symbol 1.
    for (int n = RANK_POSITION_TABLE_SIZE - 1; n > 0; n--) {
        rankPosition[n - 1].base = U16(rankPosition[n - 1].base + rankPosition[n].base);
        rankPosition[n - 1].curr = rankPosition[n - 1].base;
    }
    // The cursor of bucket b lives in slot b + 1 (its start is the number of
    // symbols in higher buckets).
    for (U32 n = 0; n <= maxSymbolValue; n++) {
        const U32 c = count[n];
        const U32 pos = rankPosition[rankBucket(c) + 1].curr++;
        huffNode[pos].count = c;
        huffNode[pos].byte = BYTE(n);
    }
    // Buckets below this contain a single count value and are in order already. Slot n describes
    // bucket n - 1, hence the start at 166 for bucket 165.
    for (U32 n = RANK_POSITION_LOG_BUCKETS_BEGIN; n < U32(RANK_POSITION_TABLE_SIZE); n++) {
        const int bucketSize = rankPosition[n].curr - rankPosition[n].base;
        if (bucketSize > 1) simpleQuickSort(huffNode + rankPosition[n].base, 0, bucketSize - 1);
    }
}

// Builds the tree over the sorted leaves; returns the index of the last
// leaf with a non-zero count. Lengths end up in nbBits.
int buildTree(NodeElt* huffNode, U32 maxSymbolValue)
{
    // The caller must provide one entry in front of huffNode, which is where the sentinel goes.
    NodeElt* const huffNode0 = huffNode - 1;
    // The scan has no lower limit and needs a non-zero count to stop. In compressInternal, input
    // made of one repeated byte has already returned before a tree is built.
    int nonNullRank = int(maxSymbolValue);
    while (huffNode[nonNullRank].count == 0) nonNullRank--;
    int lowS = nonNullRank;
    // A tree with n leaves has n - 1 internal nodes, created from STARTNODE upward, so the root
    // has the highest index. Four leaves put it at STARTNODE + 2.
    const int nodeRoot = STARTNODE + lowS - 1;
    int lowN = STARTNODE;
    int nodeNb = STARTNODE;
    huffNode[nodeNb].count = huffNode[lowS].count + huffNode[lowS - 1].count;
    huffNode[lowS].parent = huffNode[lowS - 1].parent = U16(nodeNb);
    nodeNb++;
    lowS -= 2;
    // Nodes not built yet get a huge count so that a real leaf or node is chosen first. The
    // sentinel is larger still, so lowS stays put once the leaves run out.
    for (int n = nodeNb; n <= nodeRoot; n++) huffNode[n].count = 1u << 30;
    huffNode0[0].count = 1u << 31; // sentinel below leaf 0

    while (nodeNb <= nodeRoot) {
        // Leaves are taken from the smallest upward and internal nodes arise in non-decreasing
        // order, so the smallest item is at one of the two fronts. Counts 5, 3, 1, 1 merge to 2,
        // then 5, then 10, which gives lengths 1, 2, 3, 3.
        const int n1 = huffNode[lowS].count < huffNode[lowN].count ? lowS-- : lowN++;
        const int n2 = huffNode[lowS].count < huffNode[lowN].count ? lowS-- : lowN++;
        huffNode[nodeNb].count = huffNode[n1].count + huffNode[n2].count;
        huffNode[n1].parent = huffNode[n2].parent = U16(nodeNb);
        nodeNb++;
    }

    huffNode[nodeRoot].nbBits = 0;
    // A parent has a higher index than its children, so walking down from the root finds the
    // parent's depth already set.
    for (int n = nodeRoot - 1; n >= STARTNODE; n--) huffNode[n].nbBits = BYTE(huffNode[huffNode[n].parent].nbBits + 1);
    for (int n = 0; n <= nonNullRank; n++) huffNode[n].nbBits = BYTE(huffNode[huffNode[n].parent].nbBits + 1);
    return nonNullRank;
}

// Limits code lengths to targetNbBits while keeping the Kraft sum at 1.
U32 setMaxHeight(NodeElt* huffNode, U32 lastNonNull, U32 targetNbBits)
{
    // Leaves are sorted by decreasing count, so the last one has the longest code. If it fits the
    // target, the tree is kept and its real height is returned.
    const U32 largestBits = huffNode[lastNonNull].nbBits;
    if (largestBits <= targetNbBits) return largestBits;

    int totalCost = 0;
    // Costs are first counted in units of the longest code. Cutting lengths 1, 2, 3, 3 to 2 makes
    // baseCost 2, and both long codes add 2 - 1 = 1, for a total of 2.
    const U32 baseCost = 1u << (largestBits - targetNbBits);
    int n = int(lastNonNull);
    while (huffNode[n].nbBits > targetNbBits) {
        totalCost += int(baseCost - (1u << (largestBits - huffNode[n].nbBits)));
        huffNode[n].nbBits = BYTE(targetNbBits);
        n--;
    }
    while (huffNode[n].nbBits == targetNbBits) --n;
    // Converts the debt to units of one code of target length; in the example 2 becomes 1.
    totalCost >>= (largestBits - targetNbBits);

    const U32 noSymbol = 0xF0F0F0F0;
    // rankLast[d] is the index of the least frequent symbol whose code is d bits shorter than the
    // target, or noSymbol when there is none.
    U32 rankLast[HUF_TABLELOG_MAX + 2];
    std::memset(rankLast, 0xF0, sizeof(rankLast));
    {
        U32 currentNbBits = targetNbBits;
        for (int pos = n; pos >= 0; pos--) {
            if (huffNode[pos].nbBits >= currentNbBits) continue;
            currentNbBits = huffNode[pos].nbBits;
            rankLast[targetNbBits - currentNbBits] = U32(pos);
        }
    }

    while (totalCost > 0) {
        // Lengthening a symbol d bits short of the target repays 2^(d-1) units, so this starts
        // with the largest step not above the debt: 5 gives d = 3, which repays 4. In the example,
        // debt 1 gives d = 1 and the length 1 becomes 2, so the codes end as 2, 2, 2, 2.
        U32 nBitsToDecrease = highbit32(U32(totalCost)) + 1;
        for (; nBitsToDecrease > 1; nBitsToDecrease--) {
            const U32 highPos = rankLast[nBitsToDecrease];
            const U32 lowPos = rankLast[nBitsToDecrease - 1];
            if (highPos == noSymbol) continue;
            if (lowPos == noSymbol) break;
            // One symbol at this distance repays as much as two at the next smaller one. The
            // cheaper choice is the one whose occurrences gain fewer extra bits in total.
            const U32 highTotal = huffNode[highPos].count;
            const U32 lowTotal = 2 * huffNode[lowPos].count;
            if (highTotal <= lowTotal) break;
        }
        while (nBitsToDecrease <= HUF_TABLELOG_MAX && rankLast[nBitsToDecrease] == noSymbol) nBitsToDecrease++;
        if (nBitsToDecrease > HUF_TABLELOG_MAX) break; // cannot happen with a consistent cost
        // If the search had to move to a larger distance, the step may exceed the debt and make it
        // negative; the second loop settles that.
        totalCost -= 1 << (nBitsToDecrease - 1);
        huffNode[rankLast[nBitsToDecrease]].nbBits++;
        // The lengthened symbol now belongs to the next smaller distance. If that group was empty,
        // it becomes its last member.
        if (rankLast[nBitsToDecrease - 1] == noSymbol) rankLast[nBitsToDecrease - 1] = rankLast[nBitsToDecrease];
        if (rankLast[nBitsToDecrease] == 0) {
            rankLast[nBitsToDecrease] = noSymbol;
        } else {
            rankLast[nBitsToDecrease]--;
            // The neighbour to the left is the new last member only if it has the same length;
            // otherwise the group is used up.
            if (huffNode[rankLast[nBitsToDecrease]].nbBits != targetNbBits - nBitsToDecrease)
                rankLast[nBitsToDecrease] = noSymbol;
        }
    }

    // Too much was repaid, so symbols of target length are shortened by one bit, each giving back
    // one unit. The most frequent ones come first, being next in order after the last symbol that
    // is one bit shorter.
    while (totalCost < 0) {
        if (rankLast[1] == noSymbol) {
            while (huffNode[n].nbBits == targetNbBits) n--;
            huffNode[n + 1].nbBits--;
            rankLast[1] = U32(n + 1);
            totalCost++;
            continue;
        }
        huffNode[rankLast[1] + 1].nbBits--;
        rankLast[1]++;
        totalCost++;
    }
    return targetNbBits;
}

void buildCTableFromTree(HUF_CElt* CTable, const NodeElt* huffNode, int nonNullRank, U32 maxSymbolValue,
                         U32 maxNbBits)
{
    HUF_CElt* const ct = CTable + 1;
    U16 nbPerRank[HUF_TABLELOG_MAX + 1] = {};
    U16 valPerRank[HUF_TABLELOG_MAX + 1] = {};
    const int alphabetSize = int(maxSymbolValue + 1);
    // Zero-count leaves are left out here. Their length is 0 from the cleared workspace, so they
    // receive no code.
    for (int n = 0; n <= nonNullRank; n++) nbPerRank[huffNode[n].nbBits]++;
    {
        U16 min = 0;
        // The first code of a length follows from the number of longer codes, halved at every
        // level. For lengths 1, 2, 3, 3 the starts are 0 at length 3, 1 at length 2 and 1 at
        // length 1, giving 000, 001, 01 and 1.
        for (int n = int(maxNbBits); n > 0; n--) {
            valPerRank[n] = min;
            min = U16(min + nbPerRank[n]);
            min >>= 1;
        }
    }
    for (int n = 0; n < alphabetSize; n++) setNbBits(&ct[huffNode[n].byte], huffNode[n].nbBits);
    // Codes are handed out in symbol order, not by frequency, so that the lengths alone suffice to
    // rebuild them, as HUF_readCTable does. The lengths must all be in place first.
    for (int n = 0; n < alphabetSize; n++) setValue(&ct[n], valPerRank[getNbBits(ct[n])]++);
    // Slot 0 holds the table log, which is why symbol s is found at index s + 1.
    CTable[0] = maxNbBits;
}

// ---- streams -------------------------------------------------------------------

size_t compress1XInternal(void* dst, size_t dstSize, const void* src, size_t srcSize, const HUF_CElt* CTable)
{
    const BYTE* const ip = static_cast<const BYTE*>(src);
    const HUF_CElt* const ct = CTable + 1;
    BIT_CStream_t bitC;
    if (dstSize < 8) return 0;
    if (ERR_isError(BIT_initCStream(&bitC, dst, dstSize))) return 0;

    // Symbols are coded from the last to the first, so that the backward
    // reader meets them in order. At most 4 x 12 bits between flushes.
    size_t n = srcSize;
    // The odd bytes at the end of the input are coded first, which leaves a multiple of 4 for the
    // main loop.
    const size_t tail = srcSize & 3;
    for (size_t i = 0; i < tail; i++) {
        const HUF_CElt e = ct[ip[--n]];
        BIT_addBitsFast(&bitC, getCode(e), unsigned(getNbBits(e)));
    }
    BIT_flushBits(&bitC);
    while (n > 0) {
        for (int k = 0; k < 4; k++) {
            const HUF_CElt e = ct[ip[--n]];
            BIT_addBitsFast(&bitC, getCode(e), unsigned(getNbBits(e)));
        }
        BIT_flushBits(&bitC);
    }
    return BIT_closeCStream(&bitC);
}

size_t compress4XInternal(void* dst, size_t dstSize, const void* src, size_t srcSize, const HUF_CElt* CTable)
{
    // Rounded up, so the last segment takes what is left: 13 bytes split into 4, 4, 4 and 1.
    const size_t segmentSize = (srcSize + 3) / 4;
    const BYTE* ip = static_cast<const BYTE*>(src);
    const BYTE* const iend = ip + srcSize;
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstSize;
    if (dstSize < 6 + 1 + 1 + 1 + 8) return 0; // jump table + 3 minimal streams + last one
    if (srcSize < 12) return 0;
    // The first 6 bytes hold three 16-bit stream sizes. The fourth size isn't stored, as it
    // follows from the total.
    BYTE* op = ostart + 6;
    for (int i = 0; i < 3; i++) {
        const size_t cSize = compress1XInternal(op, size_t(oend - op), ip, segmentSize, CTable);
        if (cSize == 0 || cSize > 65535) return 0;
        writeLE16(ostart + 2 * i, U16(cSize));
        op += cSize;
        ip += segmentSize;
    }
    const size_t cSize = compress1XInternal(op, size_t(oend - op), ip, size_t(iend - ip), CTable);
    if (cSize == 0 || cSize > 65535) return 0;
    op += cSize;
    return size_t(op - ostart);
}

enum class Streams { single, four };

size_t compressCTableInternal(BYTE* const ostart, BYTE* op, BYTE* const oend, const void* src, size_t srcSize,
                              Streams nbStreams, const HUF_CElt* CTable)
{
    const size_t cSize = nbStreams == Streams::single
                             ? compress1XInternal(op, size_t(oend - op), src, srcSize, CTable)
                             : compress4XInternal(op, size_t(oend - op), src, srcSize, CTable);
    FORWARD_IF_ERROR(cSize);
    if (cSize == 0) return 0;
    op += cSize;
    // The size counts from ostart and so includes a table description written before op. At least
    // two bytes must be saved; otherwise the caller gets 0.
    if (size_t(op - ostart) >= srcSize - 1) return 0; // not worth it
    return size_t(op - ostart);
}

inline constexpr size_t SUSPECT_INCOMPRESSIBLE_SAMPLE_SIZE = 4096;
inline constexpr size_t SUSPECT_INCOMPRESSIBLE_SAMPLE_RATIO = 10;

size_t compressInternal(void* dst, size_t dstSize, const void* src, size_t srcSize, unsigned maxSymbolValue,
                        unsigned huffLog, Streams nbStreams, void* workSpace, size_t wkspSize,
                        HUF_CElt* oldHufTable, HUF_repeat* repeat, int flags)
{
    // The elements of the code table need 8-byte alignment. A failed alignment sets wkspSize to 0
    // and is caught by the size check below, before table is used.
    CompressTablesAndWksp* const table =
        static_cast<CompressTablesAndWksp*>(alignWorkspace(workSpace, &wkspSize, alignof(U64)));
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstSize;
    BYTE* op = ostart;

    if (wkspSize < sizeof(CompressTablesAndWksp)) return ZSTD_ERROR(workSpaceTooSmall);
    if (!srcSize) return 0;
    if (!dstSize) return 0;
    if (srcSize > HUF_BLOCKSIZE_MAX) return ZSTD_ERROR(srcSizeWrong);
    if (huffLog > HUF_TABLELOG_MAX) return ZSTD_ERROR(tableLogTooLarge);
    if (maxSymbolValue > HUF_SYMBOLVALUE_MAX) return ZSTD_ERROR(maxSymbolValueTooLarge);
    if (!maxSymbolValue) maxSymbolValue = HUF_SYMBOLVALUE_MAX;
    if (!huffLog) huffLog = HUF_TABLELOG_DEFAULT;

    // A table marked valid is used without a histogram, and no description is written because op
    // still equals ostart.
    if ((flags & HUF_flags_preferRepeat) && repeat && *repeat == HUF_repeat_valid)
        return compressCTableInternal(ostart, op, oend, src, srcSize, nbStreams, oldHufTable);

    // Cheap early exit for data that looks random at both ends.
    if ((flags & HUF_flags_suspectUncompressible) &&
        srcSize >= SUSPECT_INCOMPRESSIBLE_SAMPLE_SIZE * SUSPECT_INCOMPRESSIBLE_SAMPLE_RATIO) {
        const BYTE* const s = static_cast<const BYTE*>(src);
        unsigned maxSymbolValueBegin = maxSymbolValue;
        size_t largestTotal = zstd_hist::HIST_count_simple(table->count, &maxSymbolValueBegin, s,
                                                           SUSPECT_INCOMPRESSIBLE_SAMPLE_SIZE);
        unsigned maxSymbolValueEnd = maxSymbolValue;
        largestTotal += zstd_hist::HIST_count_simple(table->count, &maxSymbolValueEnd,
                                                     s + srcSize - SUSPECT_INCOMPRESSIBLE_SAMPLE_SIZE,
                                                     SUSPECT_INCOMPRESSIBLE_SAMPLE_SIZE);
        // Adds the highest counts of the two samples and compares them with 8192 / 128 + 4 = 68.
        // Evenly spread bytes would give about 16 per sample, so a low total points to random
        // data.
        if (largestTotal <= ((2 * SUSPECT_INCOMPRESSIBLE_SAMPLE_SIZE) >> 7) + 4) return 0;
    }

    {
        const size_t largest = zstd_hist::HIST_count_wksp(table->count, &maxSymbolValue, src, srcSize,
                                                          table->wksps.hist_wksp, sizeof(table->wksps.hist_wksp));
        FORWARD_IF_ERROR(largest);
        // The whole input is one byte value: that byte is stored and a size of 1 tells the caller
        // so.
        if (largest == srcSize) {
            *ostart = static_cast<const BYTE*>(src)[0];
            return 1;
        }
        if (largest <= (srcSize >> 7) + 4) return 0; // heuristic: probably not compressible
    }

    // A table in the check state may lack codes for some bytes of this input. It is dropped here,
    // before the reuse branches that would encode with it.
    if (repeat && *repeat == HUF_repeat_check && !HUF_validateCTable(oldHufTable, table->count, maxSymbolValue))
        *repeat = HUF_repeat_none;
    if ((flags & HUF_flags_preferRepeat) && repeat && *repeat != HUF_repeat_none)
        return compressCTableInternal(ostart, op, oend, src, srcSize, nbStreams, oldHufTable);

    // With the optimal-depth flag, the search uses table->CTable as scratch and may leave the
    // table of another log there, so the table is built again below.
    huffLog = HUF_optimalTableLog(huffLog, srcSize, maxSymbolValue, &table->wksps, sizeof(table->wksps),
                                  table->CTable, table->count, flags);
    {
        const size_t maxBits = HUF_buildCTable_wksp(table->CTable, table->count, maxSymbolValue, huffLog,
                                                    &table->wksps.buildCTable_wksp,
                                                    sizeof(table->wksps.buildCTable_wksp));
        FORWARD_IF_ERROR(maxBits);
        // The tree may be lower than the limit asked for. The weights in the description depend on
        // the real height, so that value is carried on.
        huffLog = U32(maxBits);
    }
    {
        const size_t ctableSize = HUF_CTABLE_SIZE_ST(maxSymbolValue);
        const size_t unusedSize = HUF_CTABLE_SIZE_ST(HUF_SYMBOLVALUE_MAX) - ctableSize;
        // The table is copied whole into oldHufTable, and a later HUF_validateCTable relies on
        // length 0 for symbols without a code. Old contents must not remain there.
        std::memset(table->CTable + ctableSize, 0, unusedSize * sizeof(HUF_CElt));
    }

    const size_t hSize = HUF_writeCTable_wksp(op, dstSize, table->CTable, maxSymbolValue, huffLog,
                                              &table->wksps.writeCTable_wksp,
                                              sizeof(table->wksps.writeCTable_wksp));
    FORWARD_IF_ERROR(hSize);

    if (repeat && *repeat != HUF_repeat_none) {
        const size_t oldSize = HUF_estimateCompressedSize(oldHufTable, table->count, maxSymbolValue);
        const size_t newSize = HUF_estimateCompressedSize(table->CTable, table->count, maxSymbolValue);
        // Reusing the old table saves the description, so the new one must win by more than hSize.
        // The old table is also taken when the description alone would nearly fill the source
        // size.
        if (oldSize <= hSize + newSize || hSize + 12 >= srcSize)
            return compressCTableInternal(ostart, op, oend, src, srcSize, nbStreams, oldHufTable);
    }

    if (hSize + 12ul >= srcSize) return 0;
    op += hSize;
    // Tells the caller that the output carries a new table. The copy that follows keeps it
    // available for later inputs.
    if (repeat) *repeat = HUF_repeat_none;
    if (oldHufTable) std::memcpy(oldHufTable, table->CTable, sizeof(table->CTable));
    return compressCTableInternal(ostart, op, oend, src, srcSize, nbStreams, table->CTable);
}

} // namespace

// ---- public entry points ----------------------------------------------------------

size_t HUF_buildCTable_wksp(HUF_CElt* CTable, const unsigned* count, U32 maxSymbolValue, U32 maxNbBits,
                            void* workSpace, size_t wkspSize)
{
    BuildCTableWksp* const wksp = static_cast<BuildCTableWksp*>(alignWorkspace(workSpace, &wkspSize, sizeof(U32)));
    if (wkspSize < sizeof(BuildCTableWksp)) return ZSTD_ERROR(workSpaceTooSmall);
    if (maxNbBits == 0) maxNbBits = HUF_TABLELOG_DEFAULT;
    if (maxSymbolValue > HUF_SYMBOLVALUE_MAX) return ZSTD_ERROR(maxSymbolValueTooLarge);
    NodeElt* const huffNode0 = wksp->huffNodeTbl;
    NodeElt* const huffNode = huffNode0 + 1;
    // Clearing also sets the lengths of zero-count leaves to 0, which buildCTableFromTree copies
    // for absent symbols.
    std::memset(huffNode0, 0, sizeof(wksp->huffNodeTbl));

    // These steps depend on each other: the tree needs sorted leaves, the height limit needs the
    // tree's lengths, and the codes need the final lengths.
    sortByCount(huffNode, count, maxSymbolValue, wksp->rankPosition);
    const int nonNullRank = buildTree(huffNode, maxSymbolValue);
    maxNbBits = setMaxHeight(huffNode, U32(nonNullRank), maxNbBits);
    if (maxNbBits > HUF_TABLELOG_MAX) return ZSTD_ERROR(generic);
    buildCTableFromTree(CTable, huffNode, nonNullRank, maxSymbolValue, maxNbBits);
    return maxNbBits;
}

size_t HUF_writeCTable_wksp(void* dst, size_t maxDstSize, const HUF_CElt* CTable, unsigned maxSymbolValue,
                            unsigned huffLog, void* workspace, size_t workspaceSize)
{
    const HUF_CElt* const ct = CTable + 1;
    BYTE* const op = static_cast<BYTE*>(dst);
    WriteCTableWksp* const wksp =
        static_cast<WriteCTableWksp*>(alignWorkspace(workspace, &workspaceSize, sizeof(U32)));
    if (workspaceSize < sizeof(WriteCTableWksp)) return ZSTD_ERROR(generic);
    if (maxSymbolValue > HUF_SYMBOLVALUE_MAX) return ZSTD_ERROR(maxSymbolValueTooLarge);
    if (maxDstSize < 1) return ZSTD_ERROR(dstSizeTooSmall);

    wksp->bitsToWeight[0] = 0;
    // A weight is huffLog + 1 minus the length, so shorter codes weigh more and 0 stays free for
    // absent symbols. With huffLog 3, lengths 1, 2, 3, 3 become 3, 2, 1, 1.
    for (U32 n = 1; n < huffLog + 1; n++) wksp->bitsToWeight[n] = BYTE(huffLog + 1 - n);
    // Stops before maxSymbolValue: the last weight can be deduced, since the code space has to be
    // filled exactly.
    for (U32 n = 0; n < maxSymbolValue; n++) wksp->huffWeight[n] = wksp->bitsToWeight[getNbBits(ct[n])];

    // FSE-compressed weights when that is clearly shorter.
    {
        const size_t hSize =
            compressWeights(op + 1, maxDstSize - 1, wksp->huffWeight, maxSymbolValue, &wksp->wksp);
        FORWARD_IF_ERROR(hSize);
        // The first byte tells the two forms apart: a compressed size stays below 127 here, while
        // the raw form starts at 128.
        if (hSize > 1 && hSize < maxSymbolValue / 2) {
            op[0] = BYTE(hSize);
            return hSize + 1;
        }
    }
    // Raw 4-bit weights.
    if (maxSymbolValue > (256 - 128)) return ZSTD_ERROR(generic);
    // Two weights share a byte after the header byte; maxSymbolValue 5 needs 3 + 1 = 4 bytes.
    if (((maxSymbolValue + 1) / 2) + 1 > maxDstSize) return ZSTD_ERROR(dstSizeTooSmall);
    op[0] = BYTE(128 + (maxSymbolValue - 1));
    wksp->huffWeight[maxSymbolValue] = 0; // padding nibble
    for (U32 n = 0; n < maxSymbolValue; n += 2)
        op[(n / 2) + 1] = BYTE((wksp->huffWeight[n] << 4) + wksp->huffWeight[n + 1]);
    return ((maxSymbolValue + 1) / 2) + 1;
}

// Rebuilds a code table from its description and returns the number of bytes read. On success
// *maxSymbolValuePtr changes from the caller's limit to the highest symbol described.
size_t HUF_readCTable(HUF_CElt* CTable, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize,
                      unsigned* hasZeroWeights)
{
    BYTE huffWeight[HUF_SYMBOLVALUE_MAX + 1];
    U32 rankVal[HUF_TABLELOG_ABSOLUTEMAX + 1];
    U32 tableLog = 0;
    U32 nbSymbols = 0;
    HUF_CElt* const ct = CTable + 1;
    const size_t readSize = HUF_readStats(huffWeight, HUF_SYMBOLVALUE_MAX + 1, rankVal, &nbSymbols, &tableLog, src, srcSize);
    FORWARD_IF_ERROR(readSize);
    *hasZeroWeights = rankVal[0] > 0;
    RETURN_ERROR_IF(tableLog > HUF_TABLELOG_MAX, tableLogTooLarge);
    RETURN_ERROR_IF(nbSymbols > *maxSymbolValuePtr + 1, maxSymbolValueTooSmall);
    CTable[0] = tableLog;
    // Symbols beyond the described ones must read as having no code, so the full range is cleared
    // first.
    for (U32 n = 0; n <= HUF_SYMBOLVALUE_MAX; n++) ct[n] = 0;
    // Code lengths from weights, then canonical codes per length.
    for (U32 n = 0; n < nbSymbols; n++) {
        const U32 w = huffWeight[n];
        // Inverse of the mapping in HUF_writeCTable_wksp: with tableLog 3, weight 3 gives length 1
        // and weight 1 gives length 3.
        setNbBits(&ct[n], w ? tableLog + 1 - w : 0);
    }
    U16 nbPerRank[HUF_TABLELOG_MAX + 2] = {};
    U16 valPerRank[HUF_TABLELOG_MAX + 2] = {};
    for (U32 n = 0; n < nbSymbols; n++) nbPerRank[getNbBits(ct[n])]++;
    {
        U16 min = 0;
        // Must assign codes just as buildCTableFromTree does; a difference would yield streams
        // that don't match the description.
        for (U32 n = tableLog; n > 0; n--) {
            valPerRank[n] = min;
            min = U16(min + nbPerRank[n]);
            min >>= 1;
        }
    }
    for (U32 n = 0; n < nbSymbols; n++) setValue(&ct[n], valPerRank[getNbBits(ct[n])]++);
    *maxSymbolValuePtr = nbSymbols - 1;
    return readSize;
}

U32 HUF_getNbBitsFromCTable(const HUF_CElt* CTable, U32 symbolValue)
{
    if (symbolValue > HUF_SYMBOLVALUE_MAX) return 0;
    return U32(getNbBits(CTable[symbolValue + 1]));
}

// Sums length times count and rounds down to bytes. The table description and stream overhead are
// not included, so HUF_optimalTableLog adds the description size itself.
size_t HUF_estimateCompressedSize(const HUF_CElt* CTable, const unsigned* count, unsigned maxSymbolValue)
{
    const HUF_CElt* const ct = CTable + 1;
    size_t nbBits = 0;
    for (unsigned s = 0; s <= maxSymbolValue; ++s) nbBits += getNbBits(ct[s]) * count[s];
    return nbBits >> 3;
}

int HUF_validateCTable(const HUF_CElt* CTable, const unsigned* count, unsigned maxSymbolValue)
{
    const HUF_CElt* const ct = CTable + 1;
    int bad = 0;
    // A symbol that occurs but has length 0 makes the table unusable. The bitwise operators avoid
    // a branch per symbol.
    for (unsigned s = 0; s <= maxSymbolValue; ++s) bad |= (count[s] != 0) & (getNbBits(ct[s]) == 0);
    return !bad;
}

unsigned HUF_cardinality(const unsigned* count, unsigned maxSymbolValue)
{
    unsigned cardinality = 0;
    for (unsigned i = 0; i < maxSymbolValue + 1; i++)
        if (count[i] != 0) cardinality += 1;
    return cardinality;
}

// Gives a depth with room for the given number of symbols: 5 symbols give 2 + 1 = 3 bits. The
// argument must be at least 1.
unsigned HUF_minTableLog(unsigned symbolCardinality) { return highbit32(symbolCardinality) + 1; }

unsigned HUF_optimalTableLog(unsigned maxTableLog, size_t srcSize, unsigned maxSymbolValue, void* workSpace,
                             size_t wkspSize, HUF_CElt* table, const unsigned* count, int flags)
{
    // The quick choice leaves the log one bit under the source's bit position, while
    // FSE_optimalTableLog takes off two.
    if (!(flags & HUF_flags_optimalDepth))
        return FSE_optimalTableLog_internal(maxTableLog, srcSize, maxSymbolValue, 1);

    // Try every log from the minimum and keep the one with the smallest
    // description + estimated stream size.
    BYTE* const dst = static_cast<BYTE*>(workSpace) + HUF_WRITECTABLE_WKSP_SIZE;
    // The front of the workspace serves as scratch and the rest receives trial descriptions, so
    // wkspSize must exceed HUF_WRITECTABLE_WKSP_SIZE. Building may overwrite both parts, since its
    // result goes to table.
    const size_t dstSize = wkspSize - HUF_WRITECTABLE_WKSP_SIZE;
    const unsigned cardinality = HUF_cardinality(count, maxSymbolValue);
    const unsigned minTableLog = HUF_minTableLog(cardinality);
    // Two below zero wraps to nearly the largest size, so the first valid trial wins and optSize +
    // 1 in the comparison doesn't wrap.
    size_t optSize = size_t(0) - 2;
    unsigned optLog = maxTableLog;
    for (unsigned optLogGuess = minTableLog; optLogGuess <= maxTableLog; optLogGuess++) {
        const size_t maxBits = HUF_buildCTable_wksp(table, count, maxSymbolValue, optLogGuess, workSpace, wkspSize);
        if (ERR_isError(maxBits)) continue;
        // The tree no longer reaches the allowed depth, so higher limits would give the same table
        // again.
        if (maxBits < optLogGuess && optLogGuess > minTableLog) break;
        const size_t hSize =
            HUF_writeCTable_wksp(dst, dstSize, table, maxSymbolValue, unsigned(maxBits), workSpace, wkspSize);
        if (ERR_isError(hSize)) continue;
        const size_t newSize = HUF_estimateCompressedSize(table, count, maxSymbolValue) + hSize;
        // One byte of worsening is tolerated before giving up, as rounding in the estimate can
        // hide a small gain at the next log.
        if (newSize > optSize + 1) break;
        if (newSize < optSize) {
            optSize = newSize;
            optLog = optLogGuess;
        }
    }
    return optLog;
}

size_t HUF_compress1X_usingCTable(void* dst, size_t dstSize, const void* src, size_t srcSize,
                                  const HUF_CElt* CTable, int /*flags*/)
{
    return compress1XInternal(dst, dstSize, src, srcSize, CTable);
}

size_t HUF_compress4X_usingCTable(void* dst, size_t dstSize, const void* src, size_t srcSize,
                                  const HUF_CElt* CTable, int /*flags*/)
{
    return compress4XInternal(dst, dstSize, src, srcSize, CTable);
}

// hufTable is both input and output: it may supply the codes for this call, and it is overwritten
// when a new table is chosen. *repeat tells on return whether the old one was kept.
size_t HUF_compress1X_repeat(void* dst, size_t dstSize, const void* src, size_t srcSize, unsigned maxSymbolValue,
                             unsigned huffLog, void* workSpace, size_t wkspSize, HUF_CElt* hufTable,
                             HUF_repeat* repeat, int flags)
{
    return compressInternal(dst, dstSize, src, srcSize, maxSymbolValue, huffLog, Streams::single, workSpace,
                            wkspSize, hufTable, repeat, flags);
}

// Same contract as the single-stream form, but inputs under 12 bytes give 0 once encoding is
// reached, and 6 bytes go to the stream sizes.
size_t HUF_compress4X_repeat(void* dst, size_t dstSize, const void* src, size_t srcSize, unsigned maxSymbolValue,
                             unsigned huffLog, void* workSpace, size_t wkspSize, HUF_CElt* hufTable,
                             HUF_repeat* repeat, int flags)
{
    return compressInternal(dst, dstSize, src, srcSize, maxSymbolValue, huffLog, Streams::four, workSpace,
                            wkspSize, hufTable, repeat, flags);
}

} // namespace zstd_huf
