// FSE decoding of byte symbols: the decoding-table builder and the two-state
// decoder of FSE-compressed Huffman weights.
#include "fse.h"

namespace zstd_fse {

// Decodes FSE-compressed bytes in three steps: the normalized counts are read from the head of the
// input, turned into a decoding table, and the rest of the input is decoded with it. Counts, table
// and build scratch lie one after another in the caller's single workspace, so each size check
// comes before the writes it covers. Two states share the table and one bit stream and take turns,
// the first state leading. The fastMode flag found while building the table later selects the bit
// reader for the whole stream.
size_t FSE_buildDTable_internal(FSE_DTable* dt, const S16* normalizedCounter, unsigned maxSymbolValue,
                                unsigned tableLog, void* workSpace, size_t wkspSize)
{
    if (maxSymbolValue > FSE_MAX_SYMBOL_VALUE) return ZSTD_ERROR(maxSymbolValueTooLarge);
    if (tableLog > FSE_MAX_TABLELOG) return ZSTD_ERROR(tableLogTooLarge);
    if (wkspSize < FSE_BUILD_DTABLE_WKSP_SIZE(tableLog, maxSymbolValue)) return ZSTD_ERROR(maxSymbolValueTooLarge);

    FSE_decode_t* const tableDecode = reinterpret_cast<FSE_decode_t*>(dt + 1);
    U16* const symbolNext = static_cast<U16*>(workSpace);
    const U32 maxSV1 = maxSymbolValue + 1;
    const U32 tableSize = 1u << tableLog;
    U32 highThreshold = tableSize - 1;

    FSE_DTableHeader header{U16(tableLog), 1};
    // Half the table. A count above it would give some cells 0 bits to read: with tableLog 6 and
    // count 33, nextState reaches 64 and nbBits is 6 - 6 = 0. Counts below it leave at least 1 bit
    // in each cell, which the fast reader relies on.
    const S16 largeLimit = S16(1 << (tableLog - 1));
    bool hasLowProb = false;
    for (U32 s = 0; s < maxSV1; s++) {
        if (normalizedCounter[s] == -1) {
            // A count of -1 takes one cell from the top of the table downwards. Its nextState of 1
            // later gives nbBits = tableLog and newState 0, a full reload of the state.
            tableDecode[highThreshold--].symbol = BYTE(s);
            symbolNext[s] = 1;
            hasLowProb = true;
        } else {
            if (normalizedCounter[s] >= largeLimit) header.fastMode = 0;
            symbolNext[s] = U16(normalizedCounter[s]);
        }
    }
    std::memcpy(dt, &header, sizeof(header));

    // Spread the symbols over the cells below the low-probability ones.
    const U32 tableMask = tableSize - 1;
    // For tables of 16 cells or more the step is odd, so it shares no factor with the power-of-two
    // size and visits each cell once before returning to 0. With 64 cells it is 32 + 8 + 3 = 43.
    const U32 step = (tableSize >> 1) + (tableSize >> 3) + 3;
    U32 position = 0;
    for (U32 s = 0; s < maxSV1; s++) {
        for (int i = 0; i < normalizedCounter[s]; i++) {
            tableDecode[position].symbol = BYTE(s);
            // Steps over the cells already given to low-probability symbols, so those are not
            // overwritten.
            do {
                position = (position + step) & tableMask;
            } while (position > highThreshold);
        }
    }
    // The walk ends at 0 only if the counts filled the free cells exactly; another end position
    // means they do not add up to the table size.
    if (hasLowProb && position != 0) return ZSTD_ERROR(generic);

    for (U32 u = 0; u < tableSize; u++) {
        const BYTE symbol = tableDecode[u].symbol;
        // Cells of one symbol are numbered upwards from its count, in table order. With tableLog 6
        // and count 3 they get 3, 4 and 5, hence 5, 4 and 4 bits and newState 32, 0 and 16:
        // together the ranges 32-63, 0-15 and 16-31 cover all 64 states once.
        const U32 nextState = symbolNext[symbol]++;
        tableDecode[u].nbBits = BYTE(tableLog - highbit32(nextState));
        tableDecode[u].newState = U16((nextState << tableDecode[u].nbBits) - tableSize);
    }
    return 0;
}

namespace {

struct FSE_DState_t {
    size_t state;
    const FSE_decode_t* table;
};

void initDState(FSE_DState_t* st, BIT_DStream_t* bd, const FSE_DTable* dt)
{
    FSE_DTableHeader header;
    std::memcpy(&header, dt, sizeof(header));
    // The initial state is a plain tableLog-bit number, so the order of the two init calls decides
    // which state gets which bits.
    st->state = BIT_readBits(bd, header.tableLog);
    BIT_reloadDStream(bd);
    st->table = reinterpret_cast<const FSE_decode_t*>(dt + 1);
}

template <bool Fast>
BYTE decodeSymbol(FSE_DState_t* st, BIT_DStream_t* bd)
{
    // The symbol belongs to the current state; the bits read only choose the next one. The cell is
    // copied before the state is replaced.
    const FSE_decode_t d = st->table[st->state];
    const size_t lowBits = Fast ? BIT_readBitsFast(bd, d.nbBits) : BIT_readBits(bd, d.nbBits);
    st->state = d.newState + lowBits;
    return d.symbol;
}

template <bool Fast>
size_t decompressUsingDTable(BYTE* dst, size_t capacity, const void* src, size_t srcSize, const FSE_DTable* dt)
{
    BYTE* op = dst;
    BYTE* const omax = dst + capacity;
    BIT_DStream_t bd;
    FORWARD_IF_ERROR(BIT_initDStream(&bd, src, srcSize));
    FSE_DState_t s1, s2;
    initDState(&s1, &bd, dt);
    initDState(&s2, &bd, dt);

    // Four symbols per reload while more than three output bytes remain.
    while (BIT_reloadDStream(&bd) == BIT_DStream_unfinished && size_t(omax - op) > 3) {
        op[0] = decodeSymbol<Fast>(&s1, &bd);
        op[1] = decodeSymbol<Fast>(&s2, &bd);
        op[2] = decodeSymbol<Fast>(&s1, &bd);
        op[3] = decodeSymbol<Fast>(&s2, &bd);
        op += 4;
    }
    // Tail: alternate, and finish with the other state once the stream
    // has been read past its start.
    for (;;) {
        // Room for two bytes is required because an overflow after the first symbol makes the
        // other state write one more.
        if (omax - op < 2) return ZSTD_ERROR(dstSizeTooSmall);
        *op++ = decodeSymbol<Fast>(&s1, &bd);
        if (BIT_reloadDStream(&bd) == BIT_DStream_overflow) {
            *op++ = decodeSymbol<Fast>(&s2, &bd);
            break;
        }
        if (omax - op < 2) return ZSTD_ERROR(dstSizeTooSmall);
        *op++ = decodeSymbol<Fast>(&s2, &bd);
        if (BIT_reloadDStream(&bd) == BIT_DStream_overflow) {
            *op++ = decodeSymbol<Fast>(&s1, &bd);
            break;
        }
    }
    return size_t(op - dst);
}

} // namespace

size_t FSE_decompress_wksp_bmi2(void* dst, size_t dstCapacity, const void* cSrc, size_t cSrcSize, unsigned maxLog,
                                void* workSpace, size_t wkspSize, int /*bmi2*/)
{
    if (wkspSize < sizeof(S16) * (FSE_MAX_SYMBOL_VALUE + 1) + 4) return ZSTD_ERROR(generic);
    BYTE* const wksp = static_cast<BYTE*>(workSpace);
    S16* const ncount = reinterpret_cast<S16*>(wksp);
    const size_t ncountBytes = sizeof(S16) * (FSE_MAX_SYMBOL_VALUE + 1);
    unsigned maxSymbolValue = FSE_MAX_SYMBOL_VALUE;
    unsigned tableLog = 0;

    const size_t headerSize = FSE_readNCount(ncount, &maxSymbolValue, &tableLog, cSrc, cSrcSize);
    if (ERR_isError(headerSize)) return headerSize;
    if (tableLog > maxLog) return ZSTD_ERROR(tableLogTooLarge);

    const size_t dtableBytes = FSE_DTABLE_SIZE_U32(tableLog) * sizeof(FSE_DTable);
    // Checked before buildWkspSize is computed, so that the subtraction there cannot wrap below
    // zero.
    if (ncountBytes + dtableBytes + FSE_BUILD_DTABLE_WKSP_SIZE(tableLog, maxSymbolValue) > wkspSize)
        return ZSTD_ERROR(tableLogTooLarge);
    // The decoding table follows the counts (4-byte aligned), the build scratch follows the table.
    FSE_DTable* const dtable = reinterpret_cast<FSE_DTable*>(wksp + ncountBytes);
    void* const buildWksp = wksp + ncountBytes + dtableBytes;
    const size_t buildWkspSize = wkspSize - ncountBytes - dtableBytes;
    FORWARD_IF_ERROR(FSE_buildDTable_internal(dtable, ncount, maxSymbolValue, tableLog, buildWksp, buildWkspSize));

    const BYTE* const ip = static_cast<const BYTE*>(cSrc) + headerSize;
    const size_t remaining = cSrcSize - headerSize;
    FSE_DTableHeader header;
    std::memcpy(&header, dtable, sizeof(header));
    if (header.fastMode)
        return decompressUsingDTable<true>(static_cast<BYTE*>(dst), dstCapacity, ip, remaining, dtable);
    return decompressUsingDTable<false>(static_cast<BYTE*>(dst), dstCapacity, ip, remaining, dtable);
}

} // namespace zstd_fse
