// Frame decoding and the decompression context: frame header parsing, frame
// sizes, the one-shot decoder, the block-by-block step machine, and
// streaming decompression with internal input and window buffers.
#include "zstd_decompress_internal.h"
#include "zstd_ddict.h"

#include <algorithm>
#include <cstdlib>

namespace zstd_decompress {

namespace {

// The extra byte puts the default limit at 134217729, just above 128 MiB, so a frame asking for a
// window of exactly 1 << 27 still passes the "greater than" test in ZSTD_decompressStream. That
// limit applies to the buffered path only.
inline constexpr size_t ZSTD_MAXWINDOWSIZE_DEFAULT = (size_t(1) << 27) + 1;
// The two workspace constants act together: stream buffers are reallocated smaller only after 128
// consecutive buffered frames that each needed at most a third of the space held. A single small
// frame therefore does not cause an allocation.
inline constexpr size_t ZSTD_WORKSPACETOOLARGE_FACTOR = 3;
inline constexpr size_t ZSTD_WORKSPACETOOLARGE_MAXDURATION = 128;
inline constexpr int ZSTD_NO_FORWARD_PROGRESS_MAX = 16;

// The number of bytes that must be present before the header's full length can be worked out. The
// last of these bytes is the frame header descriptor, which is why the header parsers read index
// minInputSize - 1.
constexpr size_t startingInputLength(ZSTD_format_e format)
{
    return format == ZSTD_f_zstd1 ? ZSTD_FRAMEHEADERSIZE_PREFIX_STANDARD : ZSTD_FRAMEHEADERSIZE_PREFIX_MAGICLESS;
}

inline bool isSkippableMagic(U32 magic) { return (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START; }

void initDCtxInternal(ZSTD_DCtx* dctx)
{
    // Buffer pointers and sizes are set to the "nothing allocated" state, so the first buffered
    // frame finds its needs larger than zero and allocates. No buffer is freed here, so running
    // this on a context that owns buffers would leak them.
    dctx->format = ZSTD_f_zstd1;
    dctx->inBuff = nullptr;
    dctx->inBuffSize = 0;
    dctx->outBuff = nullptr;
    dctx->outBuffSize = 0;
    dctx->streamStage = zdss_init;
    dctx->noForwardProgress = 0;
    dctx->oversizedDuration = 0;
    dctx->maxWindowSize = ZSTD_MAXWINDOWSIZE_DEFAULT;
    dctx->outBufferMode = ZSTD_bm_buffered;
    dctx->forceIgnoreChecksum = 0;
    dctx->ddictIsCold = 0;
    dctx->dictID = 0;
    dctx->lhSize = 0;
    dctx->hostageByte = 0;
    dctx->expected = 0;
}

ZSTD_DCtx* createDCtxInternal(ZSTD_customMem customMem)
{
    // A custom allocator must supply both functions or neither. The two negations turn the
    // pointers into booleans, and the XOR rejects the case where exactly one is null.
    if (!customMem.customAlloc ^ !customMem.customFree) return nullptr;
    auto* const dctx = static_cast<ZSTD_DCtx*>(customMalloc(sizeof(ZSTD_DCtx), customMem));
    if (dctx == nullptr) return nullptr;
    // Zeroing first gives null dictionary pointers and a cleared refMultipleDDicts, which
    // initDCtxInternal does not set itself. ZSTD_freeDCtx relies on those pointers being null or
    // valid.
    std::memset(static_cast<void*>(dctx), 0, sizeof(*dctx));
    dctx->customMem = customMem;
    initDCtxInternal(dctx);
    return dctx;
}

size_t copyRawBlock(void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    // Capacity is checked before the null test, so a null destination with zero capacity gives
    // dstSizeTooSmall for a non-empty block and succeeds with 0 for an empty one.
    RETURN_ERROR_IF(srcSize > dstCapacity, dstSizeTooSmall);
    if (dst == nullptr) {
        if (srcSize == 0) return 0;
        return ZSTD_ERROR(dstBufferNull);
    }
    // memmove is needed because in-place decoding can make the source and destination overlap. The
    // size test also keeps a null source away from the call when there is nothing to copy.
    if (srcSize) std::memmove(dst, src, srcSize);
    return srcSize;
}

size_t setRleBlock(void* dst, size_t dstCapacity, BYTE b, size_t regenSize)
{
    RETURN_ERROR_IF(regenSize > dstCapacity, dstSizeTooSmall);
    if (dst == nullptr) {
        if (regenSize == 0) return 0;
        return ZSTD_ERROR(dstBufferNull);
    }
    if (regenSize) std::memset(dst, b, regenSize);
    return regenSize;
}

// Size of a skippable frame, or an error.
size_t readSkippableFrameSize(const void* src, size_t srcSize)
{
    RETURN_ERROR_IF(srcSize < ZSTD_SKIPPABLEHEADERSIZE, srcSizeWrong);
    // The length field follows the 4-byte magic and counts only the user data, so the 8 header
    // bytes have to be added to get the whole frame.
    const U32 sizeU32 = readLE32(static_cast<const BYTE*>(src) + ZSTD_FRAMEIDSIZE);
    // Detects 32-bit wraparound: a length of 0xFFFFFFFA plus 8 becomes 2, which is smaller than
    // the length itself, so the frame is refused. The sum is then redone in size_t.
    RETURN_ERROR_IF(U32(sizeU32 + ZSTD_SKIPPABLEHEADERSIZE) < sizeU32, frameParameterUnsupported);
    const size_t skippableSize = size_t(sizeU32) + ZSTD_SKIPPABLEHEADERSIZE;
    RETURN_ERROR_IF(skippableSize > srcSize, srcSizeWrong);
    return skippableSize;
}

size_t findFrameCompressedSizeInternal(const void* src, size_t srcSize, ZSTD_format_e format)
{
    // Skippable frames have no blocks, so they must be sized from their length field before the
    // block walk below. Magicless input has no magic number to test and goes straight to the
    // header parser.
    if (format == ZSTD_f_zstd1 && srcSize >= ZSTD_SKIPPABLEHEADERSIZE && isSkippableMagic(readLE32(src)))
        return readSkippableFrameSize(src, srcSize);

    const BYTE* ip = static_cast<const BYTE*>(src);
    const BYTE* const ipstart = ip;
    size_t remainingSize = srcSize;
    ZSTD_frameHeader zfh;
    const size_t ret = ZSTD_getFrameHeader_advanced(&zfh, src, srcSize, format);
    FORWARD_IF_ERROR(ret);
    // A positive result is the number of bytes the header needs, which here means that the input
    // ends inside the header.
    RETURN_ERROR_IF(ret > 0, srcSizeWrong);
    ip += zfh.headerSize;
    remainingSize -= zfh.headerSize;

    // Walks from block header to block header without decoding anything. cBlockSize is the space
    // the block takes in the input, so the walk stays in step for run-length blocks too, whose
    // output is larger than their input.
    for (;;) {
        blockProperties_t blockProperties;
        const size_t cBlockSize = ZSTD_getcBlockSize(ip, remainingSize, &blockProperties);
        FORWARD_IF_ERROR(cBlockSize);
        // Checked before the subtraction below, because remainingSize is unsigned and would wrap
        // to a huge value if the block ran past the input.
        RETURN_ERROR_IF(ZSTD_BLOCKHEADERSIZE + cBlockSize > remainingSize, srcSizeWrong);
        ip += ZSTD_BLOCKHEADERSIZE + cBlockSize;
        remainingSize -= ZSTD_BLOCKHEADERSIZE + cBlockSize;
        if (blockProperties.lastBlock) break;
    }
    if (zfh.checksumFlag) {
        RETURN_ERROR_IF(remainingSize < 4, srcSizeWrong);
        ip += 4;
    }
    return size_t(ip - ipstart);
}

// One whole frame from *srcPtr into dst; advances the input.
size_t decompressFrame(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void** srcPtr, size_t* srcSizePtr)
{
    // Works on local copies of the input position and size. They are written back only after the
    // whole frame has decoded, so on an error the caller's cursor still points at the frame's
    // start.
    const BYTE* ip = static_cast<const BYTE*>(*srcPtr);
    BYTE* const ostart = static_cast<BYTE*>(dst);
    // Avoids pointer arithmetic when the capacity is zero, since dst may then be null.
    BYTE* const oend = dstCapacity != 0 ? ostart + dstCapacity : ostart;
    BYTE* op = ostart;
    size_t remainingSrcSize = *srcSizePtr;

    // The smallest possible frame is a minimal header plus one block header. This guarantees that
    // the prefix read by ZSTD_frameHeaderSize_internal is present; the check is repeated below
    // with the real header size.
    RETURN_ERROR_IF(remainingSrcSize < frameHeaderSizeMin(dctx->format) + ZSTD_BLOCKHEADERSIZE, srcSizeWrong);
    const size_t frameHeaderSize =
        ZSTD_frameHeaderSize_internal(ip, startingInputLength(dctx->format), dctx->format);
    FORWARD_IF_ERROR(frameHeaderSize);
    RETURN_ERROR_IF(remainingSrcSize < frameHeaderSize + ZSTD_BLOCKHEADERSIZE, srcSizeWrong);
    FORWARD_IF_ERROR(ZSTD_decodeFrameHeader(dctx, ip, frameHeaderSize));
    ip += frameHeaderSize;
    remainingSrcSize -= frameHeaderSize;

    for (;;) {
        // Reset to the full output end for each block, since the in-place limit depends on where
        // that block's input lies.
        BYTE* oBlockEnd = oend;
        blockProperties_t blockProperties;
        const size_t cBlockSize = ZSTD_getcBlockSize(ip, remainingSrcSize, &blockProperties);
        FORWARD_IF_ERROR(cBlockSize);
        ip += ZSTD_BLOCKHEADERSIZE;
        remainingSrcSize -= ZSTD_BLOCKHEADERSIZE;
        RETURN_ERROR_IF(cBlockSize > remainingSrcSize, srcSizeWrong);

        // In-place decoding: a block whose input lies inside the output
        // range may only write up to its own input.
        const uintptr_t ipAddr = reinterpret_cast<uintptr_t>(ip);
        if (ipAddr >= reinterpret_cast<uintptr_t>(op) && ipAddr < reinterpret_cast<uintptr_t>(oBlockEnd))
            oBlockEnd = op + (ipAddr - reinterpret_cast<uintptr_t>(op));

        size_t decodedSize;
        switch (blockProperties.blockType) {
        case bt_compressed:
            decodedSize = ZSTD_decompressBlock_internal(dctx, op, size_t(oBlockEnd - op), ip, cBlockSize, true,
                                                        not_streaming);
            break;
        case bt_raw:
            // Raw blocks get the full output range instead of the in-place limit: copyRawBlock
            // uses memmove, so writing over the block's own input still gives the right bytes.
            decodedSize = copyRawBlock(op, size_t(oend - op), ip, cBlockSize);
            break;
        case bt_rle:
            // A run-length block holds one input byte, while origSize gives the number of times to
            // repeat it. The capacity test therefore has to use origSize and not cBlockSize.
            decodedSize = setRleBlock(op, size_t(oBlockEnd - op), *ip, blockProperties.origSize);
            break;
        case bt_reserved:
        default:
            return ZSTD_ERROR(corruptionDetected);
        }
        FORWARD_IF_ERROR(decodedSize);
        // The hash covers decoded bytes in output order and must be updated before op moves on.
        if (dctx->validateChecksum && decodedSize) XXH64_update(&dctx->xxhState, op, decodedSize);
        if (decodedSize) op += decodedSize;
        ip += cBlockSize;
        remainingSrcSize -= cBlockSize;
        if (blockProperties.lastBlock) break;
    }

    // Only checked when the header declared a size. A frame that ends early or produces too much
    // is reported as corrupt even if every block decoded.
    if (dctx->fParams.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
        RETURN_ERROR_IF(U64(op - ostart) != dctx->fParams.frameContentSize, corruptionDetected);
    if (dctx->fParams.checksumFlag) {
        RETURN_ERROR_IF(remainingSrcSize < 4, checksumWrong);
        // Ignoring the checksum skips only the comparison. The four bytes must still be present
        // and are still consumed, otherwise the next frame would be looked for in the wrong place.
        if (!dctx->forceIgnoreChecksum) {
            const U32 checkCalc = U32(XXH64_digest(&dctx->xxhState));
            RETURN_ERROR_IF(readLE32(ip) != checkCalc, checksumWrong);
        }
        ip += 4;
        remainingSrcSize -= 4;
    }
    *srcPtr = ip;
    *srcSizePtr = remainingSrcSize;
    return size_t(op - ostart);
}

} // namespace
} // namespace zstd_decompress

// Referenced dictionaries by id: open addressing over a power-of-two table.
struct ZSTD_DDictHashSet {
    // A null slot means empty and ends a probe sequence. The table stores borrowed pointers, so
    // each dictionary must stay alive for as long as the set may be searched.
    const ZSTD_DDict** ddictPtrTable;
    // Must stay a power of two, because indexes are reduced with size - 1 as a bit mask. It starts
    // at 64 and only ever doubles.
    size_t ddictPtrTableSize;
    size_t ddictPtrCount;
};

namespace zstd_decompress {
namespace {

inline constexpr size_t DDICT_HASHSET_TABLE_BASE_SIZE = 64;
inline constexpr size_t DDICT_HASHSET_MAX_LOAD_FACTOR_COUNT_MULT = 4;

size_t ddictHashSetGetIndex(const ZSTD_DDictHashSet* hashSet, U32 dictID)
{
    BYTE id[4];
    // Writing the id in little-endian order before hashing makes the slot independent of the
    // host's byte order.
    writeLE32(id, dictID);
    return size_t(XXH64(id, sizeof(id), 0)) & (hashSet->ddictPtrTableSize - 1);
}

size_t ddictHashSetEmplace(ZSTD_DDictHashSet* hashSet, const ZSTD_DDict* ddict)
{
    const U32 dictID = ZSTD_getDictID_fromDDict(ddict);
    size_t idx = ddictHashSetGetIndex(hashSet, dictID);
    const size_t idxRangeMask = hashSet->ddictPtrTableSize - 1;
    // Linear probing stops only at an empty slot or a matching id, so a full table could loop
    // forever. The growing wrapper keeps the table far from full; this guards the direct call.
    RETURN_ERROR_IF(hashSet->ddictPtrCount == hashSet->ddictPtrTableSize, generic);
    while (hashSet->ddictPtrTable[idx] != nullptr) {
        if (ZSTD_getDictID_fromDDict(hashSet->ddictPtrTable[idx]) == dictID) {
            hashSet->ddictPtrTable[idx] = ddict; // same id: replaced
            return 0;
        }
        // Moves on to the next slot and wraps at the end: in a table of 64, index 63 is followed
        // by (63 + 1) & 63 = 0.
        idx = (idx + 1) & idxRangeMask;
    }
    hashSet->ddictPtrTable[idx] = ddict;
    hashSet->ddictPtrCount++;
    return 0;
}

size_t ddictHashSetEmplaceGrowing(ZSTD_DDictHashSet* hashSet, const ZSTD_DDict* ddict)
{
    // Keeps the load at about a quarter. With 64 slots the 16th entry still goes in (15 * 4 = 60),
    // but with 16 stored the next call sees 64 >= 64 and doubles the table to 128 first.
    if (hashSet->ddictPtrCount * DDICT_HASHSET_MAX_LOAD_FACTOR_COUNT_MULT >= hashSet->ddictPtrTableSize) {
        const size_t newTableSize = hashSet->ddictPtrTableSize * 2;
        const ZSTD_DDict** const newTable =
            static_cast<const ZSTD_DDict**>(std::calloc(newTableSize, sizeof(ZSTD_DDict*)));
        RETURN_ERROR_IF(newTable == nullptr, memoryAllocation);
        const ZSTD_DDict** const oldTable = hashSet->ddictPtrTable;
        const size_t oldTableSize = hashSet->ddictPtrTableSize;
        hashSet->ddictPtrTable = newTable;
        hashSet->ddictPtrTableSize = newTableSize;
        // The count restarts at zero because re-inserting the old entries counts them again. They
        // cannot simply be copied across, since the wider mask changes their slots.
        hashSet->ddictPtrCount = 0;
        for (size_t i = 0; i < oldTableSize; ++i)
            if (oldTable[i] != nullptr) RETURN_ERROR_IF(ERR_isError(ddictHashSetEmplace(hashSet, oldTable[i])), generic);
        std::free(oldTable);
    }
    return ddictHashSetEmplace(hashSet, ddict);
}

const ZSTD_DDict* ddictHashSetGet(const ZSTD_DDictHashSet* hashSet, U32 dictID)
{
    size_t idx = ddictHashSetGetIndex(hashSet, dictID);
    const size_t idxRangeMask = hashSet->ddictPtrTableSize - 1;
    // Ends because the growth rule leaves empty slots in the table. Returns null when the id is
    // not stored, and the caller then keeps its current dictionary.
    for (;;) {
        const ZSTD_DDict* const ddict = hashSet->ddictPtrTable[idx];
        if (ddict == nullptr || ZSTD_getDictID_fromDDict(ddict) == dictID) return ddict;
        idx = (idx + 1) & idxRangeMask;
    }
}

void freeDDictHashSet(ZSTD_DDictHashSet* hashSet)
{
    if (hashSet == nullptr) return;
    // Frees only the table and the set. The dictionaries it points to belong to whoever created
    // them.
    std::free(hashSet->ddictPtrTable);
    std::free(hashSet);
}

// In multiple-dictionary mode the frame's id picks the dictionary.
void selectFrameDDict(ZSTD_DCtx* dctx, U32 frameDictID)
{
    // The lookup needs an active dictionary already in place, and a frame with id 0 names none, so
    // both cases leave the current choice alone.
    if (!dctx->refMultipleDDicts || dctx->ddictSet == nullptr || dctx->ddict == nullptr || frameDictID == 0) return;
    const ZSTD_DDict* const frameDDict = ddictHashSetGet(dctx->ddictSet, frameDictID);
    // The selection stays in dctx->ddict for later frames. If the id is not found, the current
    // dictionary remains and ZSTD_decodeFrameHeader rejects the frame when the ids differ.
    if (frameDDict != nullptr) dctx->ddict = frameDDict;
}

size_t decompressMultiFrame(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    void* const dststart = dst;
    bool moreThan1Frame = false;

    // Decodes frames back to back until fewer bytes remain than a frame prefix needs. Leftover
    // bytes then fail the check after the loop instead of being ignored.
    while (srcSize >= startingInputLength(dctx->format)) {
        if (dctx->format == ZSTD_f_zstd1 && srcSize >= 4 && isSkippableMagic(readLE32(src))) {
            const size_t skippableSize = readSkippableFrameSize(src, srcSize);
            FORWARD_IF_ERROR(skippableSize);
            src = static_cast<const BYTE*>(src) + skippableSize;
            srcSize -= skippableSize;
            continue;
        }

        {
            ZSTD_frameHeader zfh;
            // A header that fails to parse is not reported here; decompressFrame reads the same
            // bytes again and returns the error. Selection has to come before the begin call,
            // which copies the dictionary's id and tables into the context.
            if (ZSTD_getFrameHeader_advanced(&zfh, src, srcSize, dctx->format) == 0) selectFrameDDict(dctx, zfh.dictID);
        }
        // Repeated for every frame, because entropy tables, repeat offsets and history must not
        // carry over from one frame to the next.
        FORWARD_IF_ERROR(ZSTD_decompressBegin_usingDDict(dctx, dctx->ddict));
        ZSTD_checkContinuity(dctx, dst, dstCapacity);
        const size_t res = decompressFrame(dctx, dst, dstCapacity, &src, &srcSize);
        // Trailing bytes that do not begin a frame.
        RETURN_ERROR_IF(ERR_getErrorCode(res) == ZSTD_ErrorCode::prefixUnknown && moreThan1Frame, srcSizeWrong);
        FORWARD_IF_ERROR(res);
        // The zero test avoids arithmetic on a null destination when a frame is empty.
        if (res != 0) dst = static_cast<BYTE*>(dst) + res;
        dstCapacity -= res;
        moreThan1Frame = true;
    }
    RETURN_ERROR_IF(srcSize, srcSizeWrong); // input not entirely consumed
    return size_t(static_cast<BYTE*>(dst) - static_cast<BYTE*>(dststart));
}

// ---- streaming ------------------------------------------------------------------------------------

size_t decodingBufferSize(unsigned long long windowSize, unsigned long long frameContentSize)
{
    // With a 1 MiB window and no declared size, the sum is 1048576 + 131072 + 131072 + 64 =
    // 1310784 bytes. The block term shrinks with small windows, while the literals term stays at
    // the full block maximum.
    const size_t blockSize = size_t(std::min<unsigned long long>(windowSize, ZSTD_BLOCKSIZE_MAX));
    // A window, a block, the literals kept after a block and two copy over-runs.
    const unsigned long long neededRBSize = windowSize + blockSize + ZSTD_BLOCKSIZE_MAX + WILDCOPY_OVERLENGTH * 2;
    // An unknown content size is the largest 64-bit value, so the window-based size wins. A small
    // declared size wins otherwise, and the buffer then holds the whole frame without wrapping.
    return size_t(std::min(frameContentSize, neededRBSize));
}

// One block-by-block step into the window buffer; picks the next stream stage.
size_t decompressContinueStream(ZSTD_DStream* zds, const void* src, size_t srcSize)
{
    const bool isSkipFrame = zds->stage == ZSTDds_skipFrame;
    const size_t dstSize = isSkipFrame ? 0 : zds->outBuffSize - zds->outStart;
    const size_t decodedSize = ZSTD_decompressContinue(zds, zds->outBuff + zds->outStart, dstSize, src, srcSize);
    FORWARD_IF_ERROR(decodedSize);
    // Headers and checksums produce no output, so control goes straight back to reading. Skipped
    // frames pass through the flush stage with nothing to flush, which also leads back to reading.
    if (!decodedSize && !isSkipFrame) {
        zds->streamStage = zdss_read;
    } else {
        zds->outEnd = zds->outStart + decodedSize;
        zds->streamStage = zdss_flush;
    }
    return 0;
}

// The step after a whole block: a last block ends the frame (its declared
// size must have been produced) and leads to the checksum or to the next
// frame; any other block leads to the next block header.
size_t finishBlock(ZSTD_DCtx* dctx, bool lastBlock)
{
    if (!lastBlock) {
        dctx->expected = ZSTD_BLOCKHEADERSIZE;
        dctx->stage = ZSTDds_decodeBlockHeader;
        return 0;
    }
    // The declared size is compared with the running total in decodedSize, which
    // ZSTD_decompressContinue updates before it calls this function.
    if (dctx->fParams.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
        RETURN_ERROR_IF(dctx->decodedSize != dctx->fParams.frameContentSize, corruptionDetected);
    if (dctx->fParams.checksumFlag) {
        dctx->expected = 4;
        dctx->stage = ZSTDds_checkChecksum;
    } else {
        // An expected size of 0 is the end-of-frame signal. ZSTD_decompressStream tests for it
        // both in its read stage and when working out its return value.
        dctx->expected = 0;
        dctx->stage = ZSTDds_getFrameHeaderSize;
    }
    return 0;
}

} // namespace

// ---- frame headers ---------------------------------------------------------------------------------

size_t ZSTD_frameHeaderSize_internal(const void* src, size_t srcSize, ZSTD_format_e format)
{
    const size_t minInputSize = startingInputLength(format);
    RETURN_ERROR_IF(srcSize < minInputSize, srcSizeWrong);
    // The descriptor byte alone fixes the header length: bits 0-1 select the dictionary id size,
    // bit 5 marks a single segment and bits 6-7 select the content size field.
    const BYTE fhd = static_cast<const BYTE*>(src)[minInputSize - 1];
    const U32 dictID = fhd & 3;
    const U32 singleSegment = (fhd >> 5) & 1;
    const U32 fcsId = fhd >> 6;
    // Descriptor 0xA7 has id code 3, the single-segment bit and size code 2, giving prefix + 0 + 4
    // + 4 + 0. A single segment with size code 0 still carries a one-byte size, which the last
    // term adds, so a header is at least one byte longer than its prefix.
    return minInputSize + !singleSegment + ZSTD_did_fieldSize[dictID] + ZSTD_fcs_fieldSize[fcsId] +
           (singleSegment && !fcsId);
}

// Has three kinds of result: 0 when the header was parsed, a positive total byte count when more
// input is needed, or an error code. The fields in zfhPtr are complete only when 0 is returned.
size_t ZSTD_getFrameHeader_advanced(ZSTD_frameHeader* zfhPtr, const void* src, size_t srcSize, ZSTD_format_e format)
{
    const BYTE* const ip = static_cast<const BYTE*>(src);
    const size_t minInputSize = startingInputLength(format);
    RETURN_ERROR_IF(src == nullptr && srcSize > 0, generic);

    if (srcSize < minInputSize) {
        if (srcSize > 0 && format != ZSTD_f_zstd1_magicless) {
            // The bytes present must begin one of the magic numbers.
            const size_t toCopy = std::min<size_t>(4, srcSize);
            BYTE hbuf[4];
            // Lays the few bytes present over a full magic number. If the result still equals the
            // magic, those bytes are a valid beginning; otherwise the same test is made against
            // the skippable magic. Wrong input is thus refused from its first bytes.
            writeLE32(hbuf, ZSTD_MAGICNUMBER);
            std::memcpy(hbuf, src, toCopy);
            if (readLE32(hbuf) != ZSTD_MAGICNUMBER) {
                writeLE32(hbuf, ZSTD_MAGIC_SKIPPABLE_START);
                std::memcpy(hbuf, src, toCopy);
                RETURN_ERROR_IF(!isSkippableMagic(readLE32(hbuf)), prefixUnknown);
            }
        }
        return minInputSize;
    }

    std::memset(static_cast<void*>(zfhPtr), 0, sizeof(*zfhPtr));
    if (format != ZSTD_f_zstd1_magicless && readLE32(src) != ZSTD_MAGICNUMBER) {
        if (isSkippableMagic(readLE32(src))) {
            // A skippable frame needs its length field as well, so the caller is asked for the
            // full 8 bytes before any field is filled in.
            if (srcSize < ZSTD_SKIPPABLEHEADERSIZE) return ZSTD_SKIPPABLEHEADERSIZE;
            zfhPtr->frameType = ZSTD_skippableFrame;
            // For skippable frames the content size field holds the length of the user data to
            // skip, not a decoded size. Callers have to look at frameType before using it.
            zfhPtr->frameContentSize = readLE32(ip + ZSTD_FRAMEIDSIZE);
            zfhPtr->headerSize = ZSTD_SKIPPABLEHEADERSIZE;
            return 0;
        }
        return ZSTD_ERROR(prefixUnknown);
    }

    const size_t fhsize = ZSTD_frameHeaderSize_internal(src, srcSize, format);
    if (srcSize < fhsize) return fhsize;
    zfhPtr->headerSize = U32(fhsize);

    // From here on all header bytes are known to be present. pos moves through the optional fields
    // in their stored order: window byte, dictionary id, content size.
    const BYTE fhdByte = ip[minInputSize - 1];
    size_t pos = minInputSize;
    const U32 dictIDSizeCode = fhdByte & 3;
    const U32 checksumFlag = (fhdByte >> 2) & 1;
    const U32 singleSegment = (fhdByte >> 5) & 1;
    const U32 fcsID = fhdByte >> 6;
    U64 windowSize = 0;
    U32 dictID = 0;
    U64 frameContentSize = ZSTD_CONTENTSIZE_UNKNOWN;
    RETURN_ERROR_IF((fhdByte & 0x08) != 0, frameParameterUnsupported); // reserved bit

    if (!singleSegment) {
        const BYTE wlByte = ip[pos++];
        // The upper five bits give the power of two and the lower three add eighths of it. For
        // 0x53 the exponent is 10 + 10 = 20, and 3 eighths of 1 MiB are added: 1048576 + 393216 =
        // 1441792.
        const U32 windowLog = (wlByte >> 3) + ZSTD_WINDOWLOG_ABSOLUTEMIN;
        RETURN_ERROR_IF(windowLog > ZSTD_WINDOWLOG_MAX, frameParameterWindowTooLarge);
        windowSize = U64(1) << windowLog;
        windowSize += (windowSize >> 3) * (wlByte & 7);
    }
    switch (dictIDSizeCode) {
    default:
    case 0:
        break;
    case 1:
        dictID = ip[pos];
        pos++;
        break;
    case 2:
        dictID = readLE16(ip + pos);
        pos += 2;
        break;
    case 3:
        dictID = readLE32(ip + pos);
        pos += 4;
        break;
    }
    switch (fcsID) {
    default:
    case 0:
        // Size code 0 means a one-byte size in a single-segment frame, and no size at all
        // otherwise, which leaves the value at unknown.
        if (singleSegment) frameContentSize = ip[pos];
        break;
    case 1:
        // The two-byte form is stored with an offset of 256, since smaller sizes fit the one-byte
        // form. A stored 0 means 256 and a stored 65535 means 65791.
        frameContentSize = readLE16(ip + pos) + 256;
        break;
    case 2:
        frameContentSize = readLE32(ip + pos);
        break;
    case 3:
        frameContentSize = readLE64(ip + pos);
        break;
    }
    // A single-segment frame has no window byte. Its whole content acts as the window, so this has
    // to wait until the content size has been read.
    if (singleSegment) windowSize = frameContentSize;

    zfhPtr->frameType = ZSTD_frame;
    zfhPtr->frameContentSize = frameContentSize;
    zfhPtr->windowSize = windowSize;
    // No block may decode to more than the window or the format's block maximum. A single-segment
    // frame of 500 bytes gets a limit of 500, which the step machine enforces on every block.
    zfhPtr->blockSizeMax = unsigned(std::min<U64>(windowSize, ZSTD_BLOCKSIZE_MAX));
    zfhPtr->dictID = dictID;
    zfhPtr->checksumFlag = checksumFlag;
    return 0;
}

size_t ZSTD_getFrameHeader(ZSTD_frameHeader* zfhPtr, const void* src, size_t srcSize)
{
    return ZSTD_getFrameHeader_advanced(zfhPtr, src, srcSize, ZSTD_f_zstd1);
}

// ---- frame start ---------------------------------------------------------------------------------------

size_t ZSTD_decompressBegin(ZSTD_DCtx* dctx)
{
    // Prepares the step machine to ask for a frame prefix first. Callers that have already read
    // the header, like ZSTD_decompressStream, overwrite expected and stage afterwards.
    dctx->expected = startingInputLength(dctx->format);
    dctx->stage = ZSTDds_getFrameHeaderSize;
    dctx->processedCSize = 0;
    dctx->decodedSize = 0;
    dctx->previousDstEnd = nullptr;
    dctx->prefixStart = nullptr;
    dctx->virtualStart = nullptr;
    dctx->dictEnd = nullptr;
    dctx->entropy.hufTable[0] = zstd_huf::HUF_DTABLE_INIT(ZSTD_HUFFDTABLE_CAPACITY_LOG);
    // Clearing both entropy flags marks that no literal or sequence tables exist yet in this
    // frame. ZSTD_decompressBegin_usingDDict sets them again when a dictionary supplies tables.
    dctx->litEntropy = 0;
    dctx->fseEntropy = 0;
    dctx->dictID = 0;
    dctx->bType = bt_reserved;
    for (unsigned i = 0; i < ZSTD_REP_NUM; i++) dctx->entropy.rep[i] = repStartValue[i];
    // The table pointers go back to the context's own storage, so no pointer set while decoding an
    // earlier frame survives.
    dctx->LLTptr = dctx->entropy.LLTable;
    dctx->MLTptr = dctx->entropy.MLTable;
    dctx->OFTptr = dctx->entropy.OFTable;
    dctx->HUFptr = dctx->entropy.hufTable;
    return 0;
}

size_t ZSTD_decompressBegin_usingDDict(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict)
{
    // The plain start must run first, as it clears the id, flags and history pointers that the
    // dictionary then fills in. A null dictionary is valid and leaves that plain state.
    FORWARD_IF_ERROR(ZSTD_decompressBegin(dctx));
    if (ddict == nullptr) return 0;
    dctx->dictID = ddict->dictID;
    if (ddict->entropyPresent) {
        // The tables are copied because decoding a frame can overwrite the context's tables, while
        // the dictionary is const and may be used again for later frames.
        std::memcpy(&dctx->entropy, &ddict->entropy, sizeof(dctx->entropy));
        dctx->litEntropy = 1;
        dctx->fseEntropy = 1;
        dctx->LLTptr = dctx->entropy.LLTable;
        dctx->MLTptr = dctx->entropy.MLTable;
        dctx->OFTptr = dctx->entropy.OFTable;
        dctx->HUFptr = dctx->entropy.hufTable;
    }
    if (ddict->dictSize) {
        // The content becomes the segment just before the output.
        const BYTE* const content = ddict->dictContent;
        // These pointers refer directly to the dictionary's memory, so the dictionary has to stay
        // alive until the frame has been decoded.
        dctx->dictEnd = content + ddict->dictSize;
        dctx->virtualStart = content;
        dctx->prefixStart = content;
        dctx->previousDstEnd = content + ddict->dictSize;
    }
    return 0;
}

size_t ZSTD_decodeFrameHeader(ZSTD_DCtx* dctx, const void* src, size_t headerSize)
{
    // Parses straight into dctx->fParams, which block decoding and the end-of-frame checks read
    // later.
    const size_t result = ZSTD_getFrameHeader_advanced(&dctx->fParams, src, headerSize, dctx->format);
    FORWARD_IF_ERROR(result);
    RETURN_ERROR_IF(result > 0, srcSizeWrong);
    // A frame that names a dictionary needs exactly that one.
    RETURN_ERROR_IF(dctx->fParams.dictID && dctx->dictID != dctx->fParams.dictID, dictionaryWrong);
    dctx->validateChecksum = dctx->fParams.checksumFlag && !dctx->forceIgnoreChecksum;
    // The hash state is reset for each frame here, before the first block updates it. With
    // validation off it is neither reset nor updated.
    if (dctx->validateChecksum) XXH64_reset(&dctx->xxhState, 0);
    dctx->processedCSize += headerSize;
    return 0;
}

// ---- block-by-block step machine -----------------------------------------------------------------------

size_t ZSTD_nextSrcSizeToDecompressWithInputSize(ZSTD_DCtx* dctx, size_t inputSize)
{
    // Outside block bodies the exact expected size is required, because headers and checksums
    // cannot be handled in parts.
    if (!(dctx->stage == ZSTDds_decompressBlock || dctx->stage == ZSTDds_decompressLastBlock)) return dctx->expected;
    if (dctx->bType != bt_raw) return dctx->expected;
    // Raw blocks pass through in pieces.
    return std::min(std::max(inputSize, size_t(1)), dctx->expected);
}

ZSTD_nextInputType_e ZSTD_nextInputType(const ZSTD_DCtx* dctx)
{
    switch (dctx->stage) {
    default:
    case ZSTDds_getFrameHeaderSize:
    case ZSTDds_decodeFrameHeader:
        return ZSTDnit_frameHeader;
    case ZSTDds_decodeBlockHeader:
        return ZSTDnit_blockHeader;
    case ZSTDds_decompressBlock:
        return ZSTDnit_block;
    case ZSTDds_decompressLastBlock:
        return ZSTDnit_lastBlock;
    case ZSTDds_checkChecksum:
        return ZSTDnit_checksum;
    case ZSTDds_decodeSkippableHeader:
    case ZSTDds_skipFrame:
        return ZSTDnit_skippableFrame;
    }
}

size_t ZSTD_decompressContinue(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    // The caller must pass exactly the size asked for. For raw blocks any non-zero amount up to
    // the expected size is accepted, since the query above returns that same amount.
    RETURN_ERROR_IF(srcSize != ZSTD_nextSrcSizeToDecompressWithInputSize(dctx, srcSize), srcSizeWrong);
    ZSTD_checkContinuity(dctx, dst, dstCapacity);
    dctx->processedCSize += srcSize;

    switch (dctx->stage) {
    case ZSTDds_getFrameHeaderSize:
        if (dctx->format == ZSTD_f_zstd1 && isSkippableMagic(readLE32(src))) {
            // The bytes received are kept because the skippable header is longer than the prefix.
            // After a 5-byte prefix, 8 - 5 = 3 more bytes are requested to complete the length
            // field.
            std::memcpy(dctx->headerBuffer, src, srcSize);
            dctx->expected = ZSTD_SKIPPABLEHEADERSIZE - srcSize;
            dctx->stage = ZSTDds_decodeSkippableHeader;
            return 0;
        }
        dctx->headerSize = ZSTD_frameHeaderSize_internal(src, srcSize, dctx->format);
        FORWARD_IF_ERROR(dctx->headerSize);
        std::memcpy(dctx->headerBuffer, src, srcSize);
        dctx->expected = dctx->headerSize - srcSize;
        dctx->stage = ZSTDds_decodeFrameHeader;
        return 0;

    case ZSTDds_decodeFrameHeader:
        // The first step already stored headerSize - srcSize bytes, so the remainder goes directly
        // behind them and the full header can be parsed in one piece.
        std::memcpy(dctx->headerBuffer + (dctx->headerSize - srcSize), src, srcSize);
        FORWARD_IF_ERROR(ZSTD_decodeFrameHeader(dctx, dctx->headerBuffer, dctx->headerSize));
        dctx->expected = ZSTD_BLOCKHEADERSIZE;
        dctx->stage = ZSTDds_decodeBlockHeader;
        return 0;

    case ZSTDds_decodeBlockHeader: {
        blockProperties_t bp;
        const size_t cBlockSize = ZSTD_getcBlockSize(src, ZSTD_BLOCKHEADERSIZE, &bp);
        FORWARD_IF_ERROR(cBlockSize);
        // Limits the input size of the next block. Streaming relies on this, because its input
        // buffer is sized from the same blockSizeMax.
        RETURN_ERROR_IF(cBlockSize > dctx->fParams.blockSizeMax, corruptionDetected);
        dctx->expected = cBlockSize;
        dctx->bType = bp.blockType;
        dctx->rleSize = bp.origSize;
        // A block with no body must be finished at once. Waiting for its body would mean expected
        // is 0, which the stream loop would take for the end of the frame.
        if (cBlockSize) {
            dctx->stage = bp.lastBlock ? ZSTDds_decompressLastBlock : ZSTDds_decompressBlock;
            return 0;
        }
        // An empty block.
        return finishBlock(dctx, bp.lastBlock);
    }

    case ZSTDds_decompressLastBlock:
    case ZSTDds_decompressBlock: {
        size_t rSize;
        switch (dctx->bType) {
        case bt_compressed:
            rSize = ZSTD_decompressBlock_internal(dctx, dst, dstCapacity, src, srcSize, true, is_streaming);
            dctx->expected = 0;
            break;
        case bt_raw:
            rSize = copyRawBlock(dst, dstCapacity, src, srcSize);
            FORWARD_IF_ERROR(rSize);
            // Only raw blocks may leave something in expected. A 1000-byte block fed 300 bytes has
            // 700 left, and the stage stays the same until it reaches 0.
            dctx->expected -= rSize;
            break;
        case bt_rle:
            rSize = setRleBlock(dst, dstCapacity, *static_cast<const BYTE*>(src), dctx->rleSize);
            dctx->expected = 0;
            break;
        case bt_reserved:
        default:
            return ZSTD_ERROR(corruptionDetected);
        }
        FORWARD_IF_ERROR(rSize);
        // Bounds the decoded size as well. The header step checked only the input size, which is a
        // single byte for a run-length block whatever it expands to.
        RETURN_ERROR_IF(rSize > dctx->fParams.blockSizeMax, corruptionDetected);
        dctx->decodedSize += rSize;
        if (dctx->validateChecksum && rSize) XXH64_update(&dctx->xxhState, dst, rSize);
        // Records where this output ended, so that the continuity check on the next call can tell
        // whether its destination follows on directly or starts a new segment.
        dctx->previousDstEnd = static_cast<char*>(dst) + rSize;

        if (dctx->expected > 0) return rSize; // a raw block arriving in parts

        FORWARD_IF_ERROR(finishBlock(dctx, dctx->stage == ZSTDds_decompressLastBlock));
        return rSize;
    }

    case ZSTDds_checkChecksum:
        // Reached whenever the frame carries a checksum, even if validation is off, so that its
        // four bytes are consumed before the frame ends.
        if (dctx->validateChecksum) {
            const U32 h32 = U32(XXH64_digest(&dctx->xxhState));
            RETURN_ERROR_IF(readLE32(src) != h32, checksumWrong);
        }
        dctx->expected = 0;
        dctx->stage = ZSTDds_getFrameHeaderSize;
        return 0;

    case ZSTDds_decodeSkippableHeader:
        std::memcpy(dctx->headerBuffer + (ZSTD_SKIPPABLEHEADERSIZE - srcSize), src, srcSize);
        // The length field becomes the amount to skip, and the skip stage then expects it as one
        // step. ZSTD_decompressStream counts those bytes across calls without storing them.
        dctx->expected = readLE32(dctx->headerBuffer + ZSTD_FRAMEIDSIZE);
        dctx->fParams.frameContentSize = dctx->expected;
        dctx->stage = ZSTDds_skipFrame;
        return 0;

    case ZSTDds_skipFrame:
        dctx->expected = 0;
        dctx->stage = ZSTDds_getFrameHeaderSize;
        return 0;
    }
    return ZSTD_ERROR(generic); // every stage is handled above
}

} // namespace zstd_decompress

// ---- public interface -------------------------------------------------------------------------------------

using namespace zstd_decompress;

ZSTD_DCtx* ZSTD_createDCtx() { return createDCtxInternal(ZSTD_customMem{nullptr, nullptr, nullptr}); }

size_t ZSTD_freeDCtx(ZSTD_DCtx* dctx)
{
    if (dctx != nullptr) {
        ZSTD_freeDDict(dctx->ddictLocal);
        freeDDictHashSet(dctx->ddictSet);
    }
    if (dctx == nullptr) return 0;
    // The allocator is copied out first because it is stored inside the context that the last
    // customFree releases.
    const ZSTD_customMem cMem = dctx->customMem;
    customFree(dctx->inBuff, cMem); // the output buffer shares this allocation
    dctx->inBuff = nullptr;
    customFree(dctx, cMem);
    return 0;
}

ZSTD_DStream* ZSTD_createDStream() { return ZSTD_createDCtx(); }

size_t ZSTD_freeDStream(ZSTD_DStream* zds) { return ZSTD_freeDCtx(zds); }

unsigned long long ZSTD_getFrameContentSize(const void* src, size_t srcSize)
{
    ZSTD_frameHeader zfh;
    // Any non-zero result, whether an error or a request for more header bytes, is reported as an
    // error, so the caller has to supply the complete header.
    if (ZSTD_getFrameHeader(&zfh, src, srcSize) != 0) return ZSTD_CONTENTSIZE_ERROR;
    if (zfh.frameType == ZSTD_skippableFrame) return 0;
    return zfh.frameContentSize;
}

size_t ZSTD_findFrameCompressedSize(const void* src, size_t srcSize)
{
    return findFrameCompressedSizeInternal(src, srcSize, ZSTD_f_zstd1);
}

size_t ZSTD_decompressDCtx(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize)
{
    return decompressMultiFrame(dctx, dst, dstCapacity, src, srcSize);
}

size_t ZSTD_initDStream(ZSTD_DStream* zds)
{
    // Restarts at a frame boundary but keeps the buffers, the dictionary and the settings. The
    // result is a hint for how many bytes to supply first.
    zds->streamStage = zdss_init;
    zds->noForwardProgress = 0;
    return startingInputLength(zds->format);
}

size_t ZSTD_decompressStream(ZSTD_DStream* zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input)
{
    RETURN_ERROR_IF(input->pos > input->size, srcSizeWrong);
    RETURN_ERROR_IF(output->pos > output->size, dstSizeTooSmall);

    const char* const src = static_cast<const char*>(input->src);
    // The non-zero tests here and below avoid adding to a pointer that may be null when a buffer
    // is empty.
    const char* const istart = input->pos != 0 ? src + input->pos : src;
    const char* const iend = input->size != 0 ? src + input->size : src;
    const char* ip = istart;
    char* const dst = static_cast<char*>(output->dst);
    char* const ostart = output->pos != 0 ? dst + output->pos : dst;
    char* const oend = output->size != 0 ? dst + output->size : dst;
    char* op = ostart;
    bool someMoreWork = true;

    // Each pass runs one stage, and streamStage carries the position over to the next call. The
    // usual path is init, loadHeader, read, optionally load, then flush and back to read. The loop
    // stops when input runs out, the output is full or a frame ends.
    while (someMoreWork) {
        switch (zds->streamStage) {
        case zdss_init:
            zds->streamStage = zdss_loadHeader;
            zds->lhSize = zds->inPos = zds->outStart = zds->outEnd = 0;
            zds->hostageByte = 0;
            [[fallthrough]];

        case zdss_loadHeader: {
            // Runs again after each load, because the first bytes only reveal how long the header
            // is. With lhSize at 0 it simply asks for the prefix.
            const size_t hSize = ZSTD_getFrameHeader_advanced(&zds->fParams, zds->headerBuffer, zds->lhSize, zds->format);
            FORWARD_IF_ERROR(hSize);
            if (hSize != 0) {
                // The header is still incomplete.
                const size_t toLoad = hSize - zds->lhSize;
                const size_t remainingInput = size_t(iend - ip);
                if (toLoad > remainingInput) {
                    if (remainingInput > 0) {
                        std::memcpy(zds->headerBuffer + zds->lhSize, ip, remainingInput);
                        zds->lhSize += remainingInput;
                    }
                    input->pos = input->size;
                    // Parses the partial header once more, now with the new bytes, so that a wrong
                    // magic number is reported in this call instead of after more input arrives.
                    FORWARD_IF_ERROR(
                        ZSTD_getFrameHeader_advanced(&zds->fParams, zds->headerBuffer, zds->lhSize, zds->format));
                    // The hint covers the rest of the header and the first block header. With 2
                    // bytes of a standard frame loaded it is max(6, 5) - 2 + 3 = 7.
                    return std::max(frameHeaderSizeMin(zds->format), hSize) - zds->lhSize + ZSTD_BLOCKHEADERSIZE;
                }
                std::memcpy(zds->headerBuffer + zds->lhSize, ip, toLoad);
                zds->lhSize = hSize;
                ip += toLoad;
                break;
            }

            // Single pass: the whole frame is in this call's input and its
            // content fits the caller's output.
            if (zds->fParams.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
                zds->fParams.frameType != ZSTD_skippableFrame && U64(oend - op) >= zds->fParams.frameContentSize &&
                size_t(ip - istart) == zds->lhSize) {
                // The frame is known to start at istart because the whole header came from this
                // call. An error result is a huge size_t that fails the comparison below, so an
                // incomplete frame continues on the buffered path.
                const size_t cSize = ZSTD_findFrameCompressedSize(istart, size_t(iend - istart));
                if (cSize <= size_t(iend - istart)) {
                    const size_t decompressedSize = ZSTD_decompressDCtx(zds, op, size_t(oend - op), istart, cSize);
                    FORWARD_IF_ERROR(decompressedSize);
                    ip = istart + cSize;
                    op = op ? op + decompressedSize : op;
                    // Makes the code after the loop see a finished frame, since the one-shot
                    // decoder does not touch expected.
                    zds->expected = 0;
                    zds->streamStage = zdss_init;
                    someMoreWork = false;
                    break;
                }
            }

            selectFrameDDict(zds, zds->fParams.dictID);
            FORWARD_IF_ERROR(ZSTD_decompressBegin_usingDDict(zds, zds->ddict));
            // The header is already complete in headerBuffer, so the machine's own header stages
            // are bypassed and it starts at the first block header, or at the skip for a skippable
            // frame.
            if (zds->format == ZSTD_f_zstd1 && isSkippableMagic(readLE32(zds->headerBuffer))) {
                zds->expected = readLE32(zds->headerBuffer + ZSTD_FRAMEIDSIZE);
                zds->stage = ZSTDds_skipFrame;
            } else {
                FORWARD_IF_ERROR(ZSTD_decodeFrameHeader(zds, zds->headerBuffer, zds->lhSize));
                zds->expected = ZSTD_BLOCKHEADERSIZE;
                zds->stage = ZSTDds_decodeBlockHeader;
            }

            // Gives tiny and skippable frames, whose window may be 0, a window of at least 1 KiB
            // before the limit check and the buffer sizing.
            zds->fParams.windowSize = std::max<unsigned long long>(zds->fParams.windowSize, 1u << 10);
            RETURN_ERROR_IF(zds->fParams.windowSize > zds->maxWindowSize, frameParameterWindowTooLarge);

            {
                // The input buffer must also hold a split block header or the 4-byte checksum,
                // which can be larger than the block limit of a very small frame.
                const size_t neededInBuffSize = std::max<size_t>(zds->fParams.blockSizeMax, 4);
                const size_t neededOutBuffSize = decodingBufferSize(zds->fParams.windowSize, zds->fParams.frameContentSize);
                const bool tooSmall = zds->inBuffSize < neededInBuffSize || zds->outBuffSize < neededOutBuffSize;
                // Counts consecutive frames for which the buffers were at least three times too
                // large. One frame that makes better use of them resets the count.
                if (zds->inBuffSize + zds->outBuffSize >=
                    (neededInBuffSize + neededOutBuffSize) * ZSTD_WORKSPACETOOLARGE_FACTOR)
                    zds->oversizedDuration++;
                else
                    zds->oversizedDuration = 0;
                const bool tooLarge = zds->oversizedDuration >= ZSTD_WORKSPACETOOLARGE_MAXDURATION;
                if (tooSmall || tooLarge) {
                    const size_t bufferSize = neededInBuffSize + neededOutBuffSize;
                    customFree(zds->inBuff, zds->customMem);
                    zds->inBuff = nullptr;
                    zds->outBuff = nullptr;
                    // The sizes are cleared along with the pointers before allocating, so if the
                    // allocation fails the context does not claim space it no longer has.
                    zds->inBuffSize = 0;
                    zds->outBuffSize = 0;
                    zds->inBuff = static_cast<char*>(customMalloc(bufferSize, zds->customMem));
                    RETURN_ERROR_IF(zds->inBuff == nullptr, memoryAllocation);
                    zds->inBuffSize = neededInBuffSize;
                    // Both buffers share one allocation with the input part first, so freeing
                    // inBuff releases both and outBuff must never be freed by itself.
                    zds->outBuff = zds->inBuff + zds->inBuffSize;
                    zds->outBuffSize = neededOutBuffSize;
                }
            }
            zds->streamStage = zdss_read;
            [[fallthrough]];
        }

        case zdss_read: {
            const size_t neededInSize = ZSTD_nextSrcSizeToDecompressWithInputSize(zds, size_t(iend - ip));
            if (neededInSize == 0) { // end of frame
                zds->streamStage = zdss_init;
                someMoreWork = false;
                break;
            }
            if (size_t(iend - ip) >= neededInSize) { // a whole block (or piece of a raw block) is present
                // Decodes directly from the caller's input, so the copy into inBuff happens only
                // for pieces split across calls.
                FORWARD_IF_ERROR(decompressContinueStream(zds, ip, neededInSize));
                ip += neededInSize;
                break;
            }
            if (ip == iend) {
                someMoreWork = false;
                break;
            }
            zds->streamStage = zdss_load;
            [[fallthrough]];
        }

        case zdss_load: {
            const size_t neededInSize = zds->expected;
            // inPos counts the bytes gathered by earlier calls: with 1000 needed and 400 held, 600
            // more are wanted.
            const size_t toLoad = neededInSize - zds->inPos;
            const bool isSkipFrame = zds->stage == ZSTDds_skipFrame;
            size_t loadedSize;
            if (isSkipFrame) {
                // Skipped data is only counted, not stored, so a skippable frame may be far larger
                // than the input buffer. The skip step never reads its source bytes.
                loadedSize = std::min(toLoad, size_t(iend - ip));
            } else {
                RETURN_ERROR_IF(toLoad > zds->inBuffSize - zds->inPos, corruptionDetected);
                loadedSize = limitCopy(zds->inBuff + zds->inPos, toLoad, ip, size_t(iend - ip));
            }
            if (loadedSize != 0) {
                ip += loadedSize;
                zds->inPos += loadedSize;
            }
            if (loadedSize < toLoad) { // not enough input yet
                someMoreWork = false;
                break;
            }
            // Cleared before decoding so that the next piece starts at the front of inBuff and the
            // size hint at the end does not subtract bytes already used.
            zds->inPos = 0;
            FORWARD_IF_ERROR(decompressContinueStream(zds, zds->inBuff, neededInSize));
            break;
        }

        case zdss_flush: {
            const size_t toFlushSize = zds->outEnd - zds->outStart;
            const size_t flushedSize = limitCopy(op, size_t(oend - op), zds->outBuff + zds->outStart, toFlushSize);
            if (flushedSize) op += flushedSize;
            zds->outStart += flushedSize;
            if (flushedSize == toFlushSize) {
                zds->streamStage = zdss_read;
                // Restart the ring when the next block may not fit after the output start.
                if (U64(zds->outBuffSize) < zds->fParams.frameContentSize &&
                    zds->outStart + zds->fParams.blockSizeMax > zds->outBuffSize)
                    zds->outStart = zds->outEnd = 0;
                break;
            }
            someMoreWork = false; // the caller's output is full
            break;
        }
        }
    }

    input->pos = size_t(ip - src);
    output->pos = size_t(op - dst);

    if (ip == istart && op == ostart) {
        // Calls that neither read nor write are tolerated for a while. From the 16th in a row, a
        // full output or an empty input becomes an error, which ends a caller loop that would
        // otherwise spin forever.
        zds->noForwardProgress++;
        if (zds->noForwardProgress >= ZSTD_NO_FORWARD_PROGRESS_MAX) {
            RETURN_ERROR_IF(op == oend, noForwardProgressDestFull);
            RETURN_ERROR_IF(ip == iend, noForwardProgressInputEmpty);
        }
    } else {
        zds->noForwardProgress = 0;
    }

    size_t nextSrcSizeHint = zds->expected;
    if (!nextSrcSizeHint) { // the frame is complete
        if (zds->outEnd == zds->outStart) { // and flushed
            if (zds->hostageByte) {
                if (input->pos >= input->size) {
                    // The held-back byte was not supplied again. Going back to the read stage
                    // keeps the finished frame pending, so the next call arrives here once more
                    // and can release the byte.
                    zds->streamStage = zdss_read;
                    return 1;
                }
                input->pos++; // release the byte held back
            }
            return 0;
        }
        // Output still pending: hold the frame's last input byte back so the
        // caller does not take the frame as finished.
        if (!zds->hostageByte) {
            // The byte has already been decoded, so only the reported position moves back.
            // hostageByte ensures this happens once per frame, and the byte is counted as consumed
            // when the flush is complete.
            input->pos--;
            zds->hostageByte = 1;
        }
        return 1;
    }
    // For a block that is not the last, the hint includes the next block header, letting the
    // caller read both together. With a 1000-byte block and 400 bytes buffered it is 1000 + 3 -
    // 400 = 603.
    nextSrcSizeHint += ZSTD_BLOCKHEADERSIZE * (ZSTD_nextInputType(zds) == ZSTDnit_block);
    nextSrcSizeHint -= zds->inPos;
    return nextSrcSizeHint;
}

size_t ZSTD_DCtx_loadDictionary(ZSTD_DCtx* dctx, const void* dict, size_t dictSize)
{
    // Dictionaries may change only between frames, because a frame in progress can still point
    // into the old dictionary's content.
    RETURN_ERROR_IF(dctx->streamStage != zdss_init, stageWrong);
    ZSTD_freeDDict(dctx->ddictLocal);
    // Both pointers are cleared before the new dictionary is built, so a failure leaves the
    // context with no dictionary and not with a freed one. Passing null or a zero size is the way
    // to remove the dictionary.
    dctx->ddictLocal = nullptr;
    dctx->ddict = nullptr;
    if (dict == nullptr || dictSize == 0) return 0;
    dctx->ddictLocal = ZSTD_createDDict(dict, dictSize);
    RETURN_ERROR_IF(dctx->ddictLocal == nullptr, dictionaryCorrupted);
    dctx->ddict = dctx->ddictLocal;
    return 0;
}

size_t ZSTD_DCtx_refDDict(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict)
{
    RETURN_ERROR_IF(dctx->streamStage != zdss_init, stageWrong);
    ZSTD_freeDDict(dctx->ddictLocal);
    dctx->ddictLocal = nullptr;
    // The dictionary is only referenced, so the caller keeps ownership and must keep it alive.
    // ddictLocal, by contrast, is owned by the context and was freed just above.
    dctx->ddict = ddict;
    // Dictionaries join the set only while the multiple-dictionary setting is on, so that
    // parameter has to be set before the references are made. Passing null clears the active
    // dictionary but leaves the set as it is.
    if (ddict != nullptr && dctx->refMultipleDDicts) {
        if (dctx->ddictSet == nullptr) {
            dctx->ddictSet = static_cast<ZSTD_DDictHashSet*>(std::calloc(1, sizeof(ZSTD_DDictHashSet)));
            RETURN_ERROR_IF(dctx->ddictSet == nullptr, memoryAllocation);
            dctx->ddictSet->ddictPtrTable =
                static_cast<const ZSTD_DDict**>(std::calloc(DDICT_HASHSET_TABLE_BASE_SIZE, sizeof(ZSTD_DDict*)));
            if (dctx->ddictSet->ddictPtrTable == nullptr) {
                // Drops the half-built set, because a set without a table would be dereferenced by
                // the next lookup or insertion.
                freeDDictHashSet(dctx->ddictSet);
                dctx->ddictSet = nullptr;
                return ZSTD_ERROR(memoryAllocation);
            }
            dctx->ddictSet->ddictPtrTableSize = DDICT_HASHSET_TABLE_BASE_SIZE;
        }
        FORWARD_IF_ERROR(ddictHashSetEmplaceGrowing(dctx->ddictSet, ddict));
    }
    return 0;
}

size_t ZSTD_DCtx_setParameter(ZSTD_DCtx* dctx, ZSTD_dParameter param, int value)
{
    // Settings are refused while a frame is in progress, as with the dictionary calls, so
    // dictionary selection cannot change partway through a frame.
    RETURN_ERROR_IF(dctx->streamStage != zdss_init, stageWrong);
    switch (param) {
    case ZSTD_d_refMultipleDDicts:
        RETURN_ERROR_IF(value != 0 && value != 1, parameterOutOfBound);
        dctx->refMultipleDDicts = value;
        return 0;
    }
    return ZSTD_ERROR(parameterUnsupported);
}
