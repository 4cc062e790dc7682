// Sub-blocks for a target compressed block size: a block's sequences are
// written as several compressed blocks, each closed once its estimated size
// passes the target. The entropy tables are described in the first sub-block
// that needs them; the later ones repeat them.
#include "zstd_compress_internal.h"
#include "zstd_compress_literals.h"
#include "zstd_compress_sequences.h"

#include "hist.h"

namespace zstd_compress {

namespace {

// Literals section of a sub-block. Returns its size, or 0 when the sub-block
// should not be written yet.
size_t compressSubBlockLiterals(const HUF_CElt* hufTable, const ZSTD_hufCTablesMetadata_t* hufMetadata,
                                const BYTE* literals, size_t litSize, void* dst, size_t dstSize, bool writeEntropy,
                                int* entropyWritten)
{
    // The header length is fixed before the compressed size is known, because the payload is
    // written right behind it. The 200 bytes leave room for a Huffman table description: 900
    // literals take a 4-byte header with the description, as 900 >= 824, and a 3-byte one without.
    const size_t header = writeEntropy ? 200 : 0;
    const size_t lhSize = 3 + (litSize >= (1024 - header)) + (litSize >= (16384 - header));
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstSize;
    BYTE* op = ostart + lhSize;
    // The shortest header goes with one Huffman stream; the longer ones go with four.
    const U32 singleStream = lhSize == 3;
    // Once the table has gone out with an earlier sub-block, the literals are marked as repeating
    // it.
    const symbolEncodingType_e hType = writeEntropy ? hufMetadata->hType : set_repeat;
    size_t cLitSize = 0;

    *entropyWritten = 0;
    // Raw and single-byte literals carry no Huffman table, so entropyWritten stays 0 and a pending
    // table waits for a later sub-block. An empty literals section takes this path too.
    if (litSize == 0 || hufMetadata->hType == set_basic) return ZSTD_noCompressLiterals(dst, dstSize, literals, litSize);
    if (hufMetadata->hType == set_rle) return ZSTD_compressRleLiteralsBlock(dst, dstSize, literals, litSize);

    if (writeEntropy && hufMetadata->hType == set_compressed) {
        // The description was serialized beforehand; it counts towards the compressed size stored
        // in the header.
        std::memcpy(op, hufMetadata->hufDesBuffer, hufMetadata->hufDesSize);
        op += hufMetadata->hufDesSize;
        cLitSize += hufMetadata->hufDesSize;
    }
    {
        const size_t cSize =
            singleStream ? zstd_huf::HUF_compress1X_usingCTable(op, size_t(oend - op), literals, litSize, hufTable, 0)
                         : zstd_huf::HUF_compress4X_usingCTable(op, size_t(oend - op), literals, litSize, hufTable, 0);
        op += cSize;
        cLitSize += cSize;
        // A failed or useless compression is reported as 0, not as an error, so the caller can
        // gather more sequences and try again.
        if (cSize == 0 || ERR_isError(cSize)) return 0;
        // Without a description the coded literals must beat raw ones.
        if (!writeEntropy && cLitSize >= litSize) return ZSTD_noCompressLiterals(dst, dstSize, literals, litSize);
        // A longer header than planned: store them raw instead.
        if (lhSize < size_t(3 + (cLitSize >= 1024) + (cLitSize >= 16384)))
            return ZSTD_noCompressLiterals(dst, dstSize, literals, litSize);
    }
    // The low two bits hold the type and the next two the size format, then come both sizes in 10,
    // 14 or 18 bits each. With a repeated table, 500 literals compressed to 300 bytes give 3 +
    // (500 << 4) + (300 << 14) = 4923203.
    switch (lhSize) {
    case 3: {
        const U32 lhc = U32(hType) + (U32(!singleStream) << 2) + (U32(litSize) << 4) + (U32(cLitSize) << 14);
        writeLE24(ostart, lhc);
        break;
    }
    case 4: {
        const U32 lhc = U32(hType) + (2 << 2) + (U32(litSize) << 4) + (U32(cLitSize) << 18);
        writeLE32(ostart, lhc);
        break;
    }
    default: {
        const U32 lhc = U32(hType) + (3 << 2) + (U32(litSize) << 4) + (U32(cLitSize) << 22);
        writeLE32(ostart, lhc);
        // The compressed size starts at bit 22, so the 32-bit write holds its low 10 bits and the
        // fifth byte the rest. For 20000 these are 544 and 19.
        ostart[4] = BYTE(cLitSize >> 10);
        break;
    }
    }
    *entropyWritten = 1;
    return size_t(op - ostart);
}

// Number of source bytes a sub-block regenerates. The caller uses it to judge whether compression
// pays and to advance through the source, so it must be exact. Matches of 5 and 8 bytes with 10
// literals give 23.
size_t seqDecompressedSize(const SeqStore_t* seqStore, const SeqDef* sequences, size_t nbSeqs, size_t litSize,
                           bool lastSubBlock)
{
    // The literals of a sub-block are all its own, so only match lengths are summed.
    size_t matchLengthSum = 0;
    for (size_t n = 0; n < nbSeqs; n++) {
        matchLengthSum += ZSTD_getSequenceLength(seqStore, sequences + n).matchLength;
    }
    return matchLengthSum + litSize;
}

// Sequences section of a sub-block; 0 when it should not be written yet.
size_t compressSubBlockSequences(const ZSTD_fseCTables_t* fseTables, const ZSTD_fseCTablesMetadata_t* fseMetadata,
                                 const SeqDef* sequences, size_t nbSeq, const BYTE* llCode, const BYTE* mlCode,
                                 const BYTE* ofCode, void* dst, size_t dstCapacity, bool writeEntropy,
                                 int* entropyWritten)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstCapacity;
    BYTE* op = ostart;
    *entropyWritten = 0;
    // Room for the longest sequence count, 3 bytes, and the byte of table modes, so the header
    // writes below need no checks of their own.
    RETURN_ERROR_IF((oend - op) < 3 + 1, dstSizeTooSmall);
    if (nbSeq < 128) {
        *op++ = BYTE(nbSeq);
    } else if (nbSeq < LONGNBSEQ) {
        // Two-byte form, high part first with its top bit set: 300 becomes 0x81 0x2C.
        op[0] = BYTE((nbSeq >> 8) + 0x80);
        op[1] = BYTE(nbSeq);
        op += 2;
    } else {
        // The two-byte form stays below 0xFF in its first byte, which leaves that value free to
        // announce a 16-bit count stored minus LONGNBSEQ.
        op[0] = 0xFF;
        writeLE16(op + 1, U16(nbSeq - LONGNBSEQ));
        op += 3;
    }
    // Without sequences the section ends after the count, with no mode byte. entropyWritten stays
    // 0, so the tables remain to be sent.
    if (nbSeq == 0) return size_t(op - ostart);

    // The mode byte is reserved here and filled once the branch below has settled the modes.
    BYTE* const seqHead = op++;
    if (writeEntropy) {
        // Each mode takes two bits, and the lowest two bits of the byte stay zero. A compressed
        // literal length table (2), a default offset table (0) and a single-code match length
        // table (1) give 128 + 0 + 4 = 132.
        const U32 LLtype = fseMetadata->llType;
        const U32 Offtype = fseMetadata->ofType;
        const U32 MLtype = fseMetadata->mlType;
        *seqHead = BYTE((LLtype << 6) + (Offtype << 4) + (MLtype << 2));
        std::memcpy(op, fseMetadata->fseTablesBuffer, fseMetadata->fseTablesSize);
        op += fseMetadata->fseTablesSize;
    } else {
        // Later sub-blocks name the repeat mode for all three tables: 192 + 48 + 12 = 252.
        const U32 repeat = set_repeat;
        *seqHead = BYTE((repeat << 6) + (repeat << 4) + (repeat << 2));
    }
    {
        const size_t bitstreamSize =
            ZSTD_encodeSequences(op, size_t(oend - op), fseTables->matchlengthCTable, mlCode, fseTables->offcodeCTable,
                                 ofCode, fseTables->litlengthCTable, llCode, sequences, nbSeq);
        FORWARD_IF_ERROR(bitstreamSize);
        op += bitstreamSize;
        // Some decoders reject a table description when fewer than 4 bytes lie between its start
        // and the end of the section. A 2-byte description with a 1-byte stream is therefore
        // refused, while a zero lastCountSize skips the test.
        if (writeEntropy && fseMetadata->lastCountSize && fseMetadata->lastCountSize + bitstreamSize < 4) return 0;
    }
    // Some decoders read 4 bytes past a sequences section.
    if (op - seqHead < 4) return 0;
    *entropyWritten = 1;
    return size_t(op - ostart);
}

// Writes one block as header, literals section and sequences section. If either section yields 0
// the whole attempt yields 0; the written flags may be set by then, so they mean something only
// when the returned size is positive.
size_t compressSubBlock(const ZSTD_entropyCTables_t* entropy, const ZSTD_entropyCTablesMetadata_t* entropyMetadata,
                        const SeqDef* sequences, size_t nbSeq, const BYTE* literals, size_t litSize,
                        const BYTE* llCode, const BYTE* mlCode, const BYTE* ofCode, void* dst, size_t dstCapacity,
                        bool writeLitEntropy, bool writeSeqEntropy, int* litEntropyWritten, int* seqEntropyWritten,
                        U32 lastBlock)
{
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstCapacity;
    // The header is skipped now and written at the end, when the size of both sections is known.
    BYTE* op = ostart + ZSTD_BLOCKHEADERSIZE;
    {
        const size_t cLitSize = compressSubBlockLiterals(entropy->huf.CTable, &entropyMetadata->hufMetadata, literals,
                                                         litSize, op, size_t(oend - op), writeLitEntropy,
                                                         litEntropyWritten);
        FORWARD_IF_ERROR(cLitSize);
        if (cLitSize == 0) return 0;
        op += cLitSize;
    }
    {
        const size_t cSeqSize = compressSubBlockSequences(&entropy->fse, &entropyMetadata->fseMetadata, sequences,
                                                          nbSeq, llCode, mlCode, ofCode, op, size_t(oend - op),
                                                          writeSeqEntropy, seqEntropyWritten);
        FORWARD_IF_ERROR(cSeqSize);
        if (cSeqSize == 0) return 0;
        op += cSeqSize;
    }
    {
        const size_t cSize = size_t(op - ostart) - ZSTD_BLOCKHEADERSIZE;
        // Bit 0 is the last-block flag, bits 1 and 2 the block type, and the size starts at bit 3.
        // A 100-byte block that is not the last gives 0 + 4 + 800 = 804.
        writeLE24(ostart, lastBlock + (U32(bt_compressed) << 1) + U32(cSize << 3));
    }
    return size_t(op - ostart);
}

// Estimated bytes for one kind of code: state bits priced by the table in use, plus the extra
// bits. The table description is not included; the caller adds it.
size_t estimateSubBlockSizeSymbolType(symbolEncodingType_e type, const BYTE* codeTable, unsigned maxCode,
                                      size_t nbSeq, const FSE_CTable* fseCTable, const U8* additionalBits,
                                      const S16* defaultNorm, U32 defaultNormLog, void* workspace, size_t wkspSize)
{
    unsigned* const countWksp = static_cast<unsigned*>(workspace);
    unsigned max = maxCode;
    size_t cSymbolTypeSizeEstimateInBits = 0;
    // The histogram covers just the pending sequences and lowers max from the limit passed in to
    // the largest code present.
    zstd_hist::HIST_countFast_wksp(countWksp, &max, codeTable, nbSeq, workspace, wkspSize);
    if (type == set_basic) {
        // A null additionalBits marks offset codes, whose default distribution stops at
        // DefaultMaxOff. Length codes are covered up to maxCode. An offset code beyond the default
        // table turns into an error, which the fallback below handles.
        cSymbolTypeSizeEstimateInBits = max <= (additionalBits ? maxCode : DefaultMaxOff)
                                            ? ZSTD_crossEntropyCost(defaultNorm, defaultNormLog, countWksp, max)
                                            : ZSTD_ERROR(generic);
    } else if (type == set_rle) {
        // A single-code table spends no state bits, but its extra bits are still added below.
        cSymbolTypeSizeEstimateInBits = 0;
    } else if (type == set_compressed || type == set_repeat) {
        cSymbolTypeSizeEstimateInBits = ZSTD_fseBitCost(fseCTable, countWksp, max);
    }
    // If the cost cannot be computed, 10 bytes per sequence are assumed, so 5 sequences count as
    // 50. The test must precede the loop, because adding extra bits would alter the error value.
    if (ERR_isError(cSymbolTypeSizeEstimateInBits)) return nbSeq * 10;
    // Offset codes equal their own number of extra bits, so they are summed directly when there is
    // no lookup table.
    for (size_t n = 0; n < nbSeq; ++n)
        cSymbolTypeSizeEstimateInBits += additionalBits ? additionalBits[codeTable[n]] : codeTable[n];
    return cSymbolTypeSizeEstimateInBits / 8;
}

size_t estimateSubBlockSizeSequences(const BYTE* ofCodeTable, const BYTE* llCodeTable, const BYTE* mlCodeTable,
                                     size_t nbSeq, const ZSTD_fseCTables_t* fseTables,
                                     const ZSTD_fseCTablesMetadata_t* fseMetadata, void* workspace, size_t wkspSize,
                                     bool writeEntropy)
{
    // A fixed allowance for the section header; the true count field may be shorter or longer.
    const size_t sequencesSectionHeaderSize = 3;
    size_t cSeqSizeEstimate = 0;
    if (nbSeq == 0) return sequencesSectionHeaderSize;
    // The three estimates run one after another in the same workspace, each replacing the counts
    // of the one before.
    cSeqSizeEstimate += estimateSubBlockSizeSymbolType(fseMetadata->ofType, ofCodeTable, MaxOff, nbSeq,
                                                       fseTables->offcodeCTable, nullptr, OF_defaultNorm,
                                                       OF_DEFAULTNORMLOG, workspace, wkspSize);
    cSeqSizeEstimate += estimateSubBlockSizeSymbolType(fseMetadata->llType, llCodeTable, MaxLL, nbSeq,
                                                       fseTables->litlengthCTable, LL_bits, LL_defaultNorm,
                                                       LL_DEFAULTNORMLOG, workspace, wkspSize);
    cSeqSizeEstimate += estimateSubBlockSizeSymbolType(fseMetadata->mlType, mlCodeTable, MaxML, nbSeq,
                                                       fseTables->matchlengthCTable, ML_bits, ML_defaultNorm,
                                                       ML_DEFAULTNORMLOG, workspace, wkspSize);
    // The descriptions are charged until a committed sub-block has carried them, so the first
    // sub-block tends to hold fewer sequences than later ones.
    if (writeEntropy) cSeqSizeEstimate += fseMetadata->fseTablesSize;
    return cSeqSizeEstimate + sequencesSectionHeaderSize;
}

size_t estimateSubBlockSizeLiterals(const BYTE* literals, size_t litSize, const ZSTD_hufCTables_t* huf,
                                    const ZSTD_hufCTablesMetadata_t* hufMetadata, void* workspace, size_t wkspSize,
                                    bool writeEntropy)
{
    unsigned* const countWksp = static_cast<unsigned*>(workspace);
    unsigned maxSymbolValue = 255;
    const size_t literalSectionHeaderSize = 3;
    if (hufMetadata->hType == set_basic) return litSize;
    if (hufMetadata->hType == set_rle) return 1;
    if (hufMetadata->hType == set_compressed || hufMetadata->hType == set_repeat) {
        const size_t largest =
            zstd_hist::HIST_count_wksp(countWksp, &maxSymbolValue, literals, litSize, workspace, wkspSize);
        // If the histogram fails, the raw size serves as the estimate, so the split goes on.
        if (ERR_isError(largest)) return litSize;
        // Sums code length times count over the pending literals, using the table built for the
        // whole block.
        size_t cLitSizeEstimate = zstd_huf::HUF_estimateCompressedSize(huf->CTable, countWksp, maxSymbolValue);
        if (writeEntropy) cLitSizeEstimate += hufMetadata->hufDesSize;
        return cLitSizeEstimate + literalSectionHeaderSize;
    }
    return 0;
}

// Estimated size of the pending sub-block with its block header. It is computed afresh from the
// first pending sequence at each call, so the work grows with the length of the sub-block.
size_t estimateSubBlockSize(const BYTE* literals, size_t litSize, const BYTE* ofCodeTable, const BYTE* llCodeTable,
                            const BYTE* mlCodeTable, size_t nbSeq, const ZSTD_entropyCTables_t* entropy,
                            const ZSTD_entropyCTablesMetadata_t* entropyMetadata, void* workspace, size_t wkspSize,
                            bool writeLitEntropy, bool writeSeqEntropy)
{
    size_t cSizeEstimate = 0;
    cSizeEstimate += estimateSubBlockSizeLiterals(literals, litSize, &entropy->huf, &entropyMetadata->hufMetadata,
                                                  workspace, wkspSize, writeLitEntropy);
    cSizeEstimate += estimateSubBlockSizeSequences(ofCodeTable, llCodeTable, mlCodeTable, nbSeq, &entropy->fse,
                                                   &entropyMetadata->fseMetadata, workspace, wkspSize,
                                                   writeSeqEntropy);
    return cSizeEstimate + ZSTD_BLOCKHEADERSIZE;
}

// Tells whether any of the three tables has data of its own to send. Default and repeated tables
// have none, so nothing is lost if no sub-block announced them; a single-code table still needs
// its one byte.
bool needSequenceEntropyTables(const ZSTD_fseCTablesMetadata_t* fseMetadata)
{
    if (fseMetadata->llType == set_compressed || fseMetadata->llType == set_rle) return true;
    if (fseMetadata->mlType == set_compressed || fseMetadata->mlType == set_rle) return true;
    if (fseMetadata->ofType == set_compressed || fseMetadata->ofType == set_rle) return true;
    return false;
}

// Grows a pending sub-block one sequence at a time, tries to write it once the estimate passes the
// target, and commits it only if it saves space. The entropy tables come from nextCBlock and serve
// all sub-blocks. Source bytes left uncommitted end up in a raw block.
size_t compressSubBlockMulti(const SeqStore_t* seqStorePtr, const ZSTD_compressedBlockState_t* prevCBlock,
                             ZSTD_compressedBlockState_t* nextCBlock,
                             const ZSTD_entropyCTablesMetadata_t* entropyMetadata, const ZSTD_CCtx_params* cctxParams,
                             void* dst, size_t dstCapacity, const void* src, size_t srcSize, U32 lastBlock,
                             void* workspace, size_t wkspSize)
{
    const SeqDef* const sstart = seqStorePtr->sequencesStart;
    const SeqDef* const send = seqStorePtr->sequences;
    // sp, lp, ip, op and the three code pointers all mark the start of the pending sub-block. They
    // must move together, and only on a commit; otherwise codes, literals and source bytes fall
    // out of step.
    const SeqDef* sp = sstart;
    const BYTE* const lstart = seqStorePtr->litStart;
    const BYTE* const lend = seqStorePtr->lit;
    const BYTE* lp = lstart;
    const BYTE* ip = static_cast<const BYTE*>(src);
    const BYTE* const iend = ip + srcSize;
    BYTE* const ostart = static_cast<BYTE*>(dst);
    BYTE* const oend = ostart + dstCapacity;
    BYTE* op = ostart;
    const BYTE* llCodePtr = seqStorePtr->llCode;
    const BYTE* mlCodePtr = seqStorePtr->mlCode;
    const BYTE* ofCodePtr = seqStorePtr->ofCode;
    const size_t targetCBlockSize = cctxParams->targetCBlockSize;
    size_t litSize = 0, seqCount = 0;
    // Only a newly built Huffman table needs sending. Default, repeated and single-byte modes have
    // no description to track.
    bool writeLitEntropy = entropyMetadata->hufMetadata.hType == set_compressed;
    // Starts true whatever the table types, because the first sub-block with sequences must state
    // the real modes before later ones can repeat them.
    bool writeSeqEntropy = true;
    size_t lastLitSize = 0;

    while (sp + seqCount < send) {
        const ZSTD_SequenceLength seqLen = ZSTD_getSequenceLength(seqStorePtr, sp + seqCount);
        const bool lastSequence = sp + seqCount + 1 == send;
        seqCount++;
        // The last sequence also takes the literals that follow its match. With 50 literals left
        // from lp and 30 already pending, it adds 20 even if its own literal length is 12.
        litSize += lastSequence ? size_t(lend - lp) - litSize : seqLen.litLength;
        if (lastSequence) lastLitSize = 0;
        (void)lastLitSize;
        const size_t cBlockSizeEstimate = estimateSubBlockSize(
            lp, litSize, ofCodePtr, llCodePtr, mlCodePtr, seqCount, &nextCBlock->entropy, entropyMetadata, workspace,
            wkspSize, writeLitEntropy, writeSeqEntropy);
        // The target triggers a write and is not an upper limit: the sequence that crosses it is
        // included. The last sequence forces an attempt whatever the estimate.
        if (cBlockSizeEstimate > targetCBlockSize || lastSequence) {
            int litEntropyWritten = 0;
            int seqEntropyWritten = 0;
            const size_t decompressedSize = seqDecompressedSize(seqStorePtr, sp, seqCount, litSize, lastSequence);
            // The last-block flag is set only for the sub-block that ends the sequences. If that
            // one is not committed, the raw block below carries the flag instead.
            const size_t cSize = compressSubBlock(&nextCBlock->entropy, entropyMetadata, sp, seqCount, lp, litSize,
                                                  llCodePtr, mlCodePtr, ofCodePtr, op, size_t(oend - op),
                                                  writeLitEntropy, writeSeqEntropy, &litEntropyWritten,
                                                  &seqEntropyWritten, lastBlock && lastSequence);
            FORWARD_IF_ERROR(cSize);
            // Without a gain nothing moves: the output is overwritten by the next attempt, which
            // has one more sequence. A sub-block as large as its content is refused as well.
            if (cSize > 0 && cSize < decompressedSize) {
                ip += decompressedSize;
                lp += litSize;
                op += cSize;
                llCodePtr += seqCount;
                mlCodePtr += seqCount;
                ofCodePtr += seqCount;
                litSize = 0;
                sp += seqCount;
                seqCount = 0;
                // The flags are cleared only on a commit, since a discarded attempt never reaches
                // the decoder. A sub-block may be committed with raw literals, in which case the
                // Huffman table is still owed to a later one.
                if (litEntropyWritten) writeLitEntropy = false;
                if (seqEntropyWritten) writeSeqEntropy = false;
            }
        }
    }
    // No sub-block carried the new Huffman table, so the decoder does not have it. The previous
    // table is put back, or the next block could repeat one that was never sent.
    if (writeLitEntropy) std::memcpy(&nextCBlock->entropy.huf, &prevCBlock->entropy.huf, sizeof(prevCBlock->entropy.huf));
    // Returning 0 gives up the whole attempt, including anything already written to dst, because
    // nextCBlock would hold sequence tables unknown to the decoder. Default and repeated types
    // pass, as they need no description.
    if (writeSeqEntropy && needSequenceEntropyTables(&entropyMetadata->fseMetadata)) return 0; // tables never written

    if (ip < iend) {
        // What the committed sub-blocks did not cover goes out raw.
        const size_t rSize = size_t(iend - ip);
        // The room for header and content is checked before either is written.
        RETURN_ERROR_IF(size_t(oend - op) < rSize + ZSTD_BLOCKHEADERSIZE, dstSizeTooSmall);
        // Same layout as a compressed block's header: 1000 raw bytes ending the frame give 1 + 0 +
        // 8000 = 8001.
        writeLE24(op, lastBlock + (U32(bt_raw) << 1) + U32(rSize << 3));
        std::memcpy(op + ZSTD_BLOCKHEADERSIZE, ip, rSize);
        op += ZSTD_BLOCKHEADERSIZE + rSize;
        // Sequences were left out: replay the committed ones for the next block's offsets.
        if (sp < send) {
            Repcodes_t rep;
            // The replay starts from the previous block's offsets because the sequences that went
            // out raw must not count: a raw block leaves the decoder's offset history unchanged.
            // Keeping offsets advanced over them would make later repeat codes resolve differently
            // on each side.
            std::memcpy(&rep, prevCBlock->rep, sizeof(rep));
            for (const SeqDef* seq = sstart; seq < sp; ++seq)
                ZSTD_updateRep(rep.rep, seq->offBase, ZSTD_getSequenceLength(seqStorePtr, seq).litLength == 0);
            std::memcpy(nextCBlock->rep, &rep, sizeof(rep));
        }
    }
    return size_t(op - ostart);
}

} // namespace

// Builds the entropy tables and their descriptions once for the whole block, then splits it into
// sub-blocks that share them. The statistics step fills nextCBlock and entropyMetadata, so it must
// come first; the split then reuses the same workspace for its histograms. The result is the total
// bytes written, 0 if the attempt was given up, or an error.
size_t ZSTD_compressSuperBlock(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                               unsigned lastBlock)
{
    ZSTD_entropyCTablesMetadata_t entropyMetadata;
    FORWARD_IF_ERROR(ZSTD_buildBlockEntropyStats(&zc->seqStore, &zc->blockState.prevCBlock->entropy,
                                                 &zc->blockState.nextCBlock->entropy, &zc->appliedParams,
                                                 &entropyMetadata, zc->entropyWorkspace, ENTROPY_WORKSPACE_SIZE));
    return compressSubBlockMulti(&zc->seqStore, zc->blockState.prevCBlock, zc->blockState.nextCBlock,
                                 &entropyMetadata, &zc->appliedParams, dst, dstCapacity, src, srcSize, lastBlock,
                                 zc->entropyWorkspace, ENTROPY_WORKSPACE_SIZE);
}

} // namespace zstd_compress
