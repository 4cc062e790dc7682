// Decoding dictionaries: raw content, or the formatted kind (magic number,
// id, entropy tables, three repeat offsets, then content). A dictionary's
// content becomes the older window segment in front of each frame's output.
#include "zstd_ddict.h"

#include "../common/error_private.h"

#include <new>

namespace zstd_decompress {

// A cursor walks the dictionary from front to back: Huffman table, three FSE tables, three repeat
// offsets. Each part's size is known only once it is parsed, so the order is fixed. On an error,
// `entropy` may be left partly filled.
size_t ZSTD_loadDEntropy(ZSTD_entropyDTables_t* entropy, const void* dict, size_t dictSize)
{
    const BYTE* dictPtr = static_cast<const BYTE*>(dict);
    const BYTE* const dictEnd = dictPtr + dictSize;
    // Guarantees at least one byte after the 8-byte header, so the skip below stays in bounds.
    RETURN_ERROR_IF(dictSize <= 8, dictionaryCorrupted);
    dictPtr += 8; // magic number and id

    // The first cell tells the Huffman reader how large a table it may build, so it must be set
    // before the call.
    entropy->hufTable[0] = zstd_huf::HUF_DTABLE_INIT(ZSTD_HUFFDTABLE_CAPACITY_LOG);
    {
        U32 workspace[zstd_huf::HUF_DECOMPRESS_WORKSPACE_SIZE / sizeof(U32)];
        const size_t hSize = zstd_huf::HUF_readDTableX2_wksp(entropy->hufTable, dictPtr, size_t(dictEnd - dictPtr),
                                                             workspace, sizeof(workspace), 0);
        RETURN_ERROR_IF(ERR_isError(hSize), dictionaryCorrupted);
        dictPtr += hSize;
    }

    struct Table {
        ZSTD_seqSymbol* dt;
        unsigned maxSymbol;
        unsigned maxLog;
        const U32* base;
        const U8* bits;
    };
    // Rows follow the stored order: offsets, match lengths, literal lengths.
    const Table tables[3] = {
        {entropy->OFTable, MaxOff, OffFSELog, OF_base, OF_bits},
        {entropy->MLTable, MaxML, MLFSELog, ML_base, ML_bits},
        {entropy->LLTable, MaxLL, LLFSELog, LL_base, LL_bits},
    };
    for (const Table& t : tables) {
        S16 ncount[MaxSeq + 1];
        // In: the largest symbol allowed. Out: the largest symbol present.
        unsigned maxSymbol = t.maxSymbol;
        unsigned tableLog = 0;
        const size_t headerSize =
            zstd_fse::FSE_readNCount(ncount, &maxSymbol, &tableLog, dictPtr, size_t(dictEnd - dictPtr));
        RETURN_ERROR_IF(ERR_isError(headerSize), dictionaryCorrupted);
        RETURN_ERROR_IF(maxSymbol > t.maxSymbol, dictionaryCorrupted);
        // The destination table is sized for `maxLog`, so a larger log must be refused before
        // building.
        RETURN_ERROR_IF(tableLog > t.maxLog, dictionaryCorrupted);
        ZSTD_buildFSETable(t.dt, ncount, maxSymbol, t.base, t.bits, tableLog, entropy->workspace,
                           sizeof(entropy->workspace));
        dictPtr += headerSize;
    }

    // Three 4-byte little-endian offsets must still fit.
    RETURN_ERROR_IF(dictPtr + 12 > dictEnd, dictionaryCorrupted);
    {
        const size_t dictContentSize = size_t(dictEnd - (dictPtr + 12));
        for (unsigned i = 0; i < 3; i++) {
            const U32 rep = readLE32(dictPtr);
            dictPtr += 4;
            // An offset must land inside the content. With 100 bytes left before the offsets,
            // content is 88 bytes: 88 reaches its first byte, while 0 and 89 are rejected.
            RETURN_ERROR_IF(rep == 0 || rep > dictContentSize, dictionaryCorrupted);
            entropy->rep[i] = rep;
        }
    }
    return size_t(dictPtr - static_cast<const BYTE*>(dict));
}

} // namespace zstd_decompress

using namespace zstd_decompress;

ZSTD_DDict* ZSTD_createDDict(const void* dict, size_t dictSize)
{
    // The braces zero the fields, so a raw dictionary keeps id 0 and `entropyPresent` 0.
    ZSTD_DDict* const ddict = new (std::nothrow) ZSTD_DDict{};
    if (ddict == nullptr) return nullptr;
    // An empty dictionary keeps a null buffer and still succeeds.
    if (dictSize) {
        ddict->buffer = static_cast<BYTE*>(std::malloc(dictSize));
        if (ddict->buffer == nullptr) {
            delete ddict;
            return nullptr;
        }
        std::memcpy(ddict->buffer, dict, dictSize);
    }
    ddict->dictContent = ddict->buffer;
    ddict->dictSize = dictSize;
    ddict->entropy.hufTable[0] = zstd_huf::HUF_DTABLE_INIT(ZSTD_HUFFDTABLE_CAPACITY_LOG);
    // Raw content unless the dictionary magic number leads.
    if (dictSize >= 8 && readLE32(dict) == ZSTD_MAGIC_DICTIONARY) {
        ddict->dictID = readLE32(static_cast<const BYTE*>(dict) + ZSTD_FRAMEIDSIZE);
        const size_t eaten = ZSTD_loadDEntropy(&ddict->entropy, ddict->buffer, dictSize);
        if (ERR_isError(eaten)) {
            // Releases the copied buffer along with the struct.
            ZSTD_freeDDict(ddict);
            return nullptr;
        }
        ddict->entropyPresent = 1;
        // With `dictSize` 1000 and `eaten` 140, content is the last 860 bytes; `buffer` keeps the
        // start of the allocation for freeing.
        ddict->dictContent = ddict->buffer + eaten;
        ddict->dictSize = dictSize - eaten;
    }
    return ddict;
}

size_t ZSTD_freeDDict(ZSTD_DDict* ddict)
{
    if (ddict == nullptr) return 0;
    // Frees `buffer`, not `dictContent`, which may point into the middle of the allocation.
    std::free(ddict->buffer);
    delete ddict;
    return 0;
}

// Zero also results from a null pointer or raw content.
unsigned ZSTD_getDictID_fromDDict(const ZSTD_DDict* ddict) { return ddict ? ddict->dictID : 0; }
