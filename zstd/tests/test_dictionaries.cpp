// Dictionaries: raw content and a formatted dictionary built here from our
// own entropy writers shrink small records in every way of using them
// (attached, copied, reloaded, dedicated search) and decode with them; a
// frame that names a dictionary needs exactly that one, and damaged tables
// are refused.
#include "codec_helpers.h"
#include "dictionary_builder.h"

#include "common/error_private.h"
#include "common/fse.h"
#include "common/huf.h"
#include "common/zstd_internal.h"
#include "compress/hist.h"
#include "compress/zstd_compress_internal.h"
#include "decompress/zstd_decompress_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace zstd_test {
namespace {

using namespace zstd_mem;

// Small records sharing their structure and vocabulary.
std::string record(unsigned i)
{
    // The text depends on i alone, so a test can rebuild the same bytes at will. The state changes
    // every fifth record while the device changes with each one. Record 12, for example, is a
    // controller_right (12 % 5 = 2) that is idle (12 / 5 = 2), with serial TSL-100444, x 5.25, y
    // 1.0, battery 52 and timestamp 1700000132.
    static const char* const names[] = {"headset", "controller_left", "controller_right", "tracker", "eye_gaze"};
    static const char* const states[] = {"tracking", "lost", "idle", "calibrating"};
    return "{\"device\":\"" + std::string(names[i % 5]) + "\",\"serial\":\"TSL-" + std::to_string(100000 + i * 37) +
           "\",\"state\":\"" + states[(i / 5) % 4] + "\",\"pose\":{\"x\":" + std::to_string(i % 7) + ".25,\"y\":1." +
           std::to_string(i % 3) + ",\"z\":-0.5},\"battery\":" + std::to_string(40 + i % 60) + ",\"timestamp\":" +
           std::to_string(1700000000 + i * 11) + "}";
}

// Joins records first to first + count - 1 with no separator. A count of zero gives an empty
// buffer. Tests take dictionary and input from different ranges of i when the two should share
// vocabulary but not whole records.
Bytes recordsBytes(unsigned first, unsigned count)
{
    std::string all;
    for (unsigned i = first; i < first + count; ++i) all += record(i);
    return Bytes(all.begin(), all.end());
}


// One way of handing a dictionary to the compressor. compressRecord sets both parameters on its
// context even when it gets no dictionary, so a plain run differs from its partner in the
// dictionary alone.
struct DictMode {
    const char* name;
    int attach;    // ZSTD_c_forceAttachDict
    int dedicated; // ZSTD_c_enableDedicatedDictSearch
    bool prepared; // through ZSTD_createCDict and ZSTD_CCtx_refCDict
};

// Later tests pick entries by index: kModes[0] as the ordinary load and kModes[4] as the dedicated
// search, so a new mode belongs at the end. The dedicated entry is not prepared because its
// parameter is set on the context, and the CDicts made here with ZSTD_createCDict take nothing but
// a level.
constexpr DictMode kModes[] = {
    {"loaded, default", 0, 0, false}, {"attach", 1, 0, true}, {"copy", 2, 0, true},
    {"reload", 3, 0, true},           {"dedicated search", 0, 1, false},
};

// Compresses src in a fresh context, so no parameter or dictionary carries over between calls. A
// null dict means no dictionary. In a prepared mode dict merely switches the dictionary on and the
// bytes come from cdict, which must then be built from the same dictionary and outlive the call. A
// library error comes back in the result with empty bytes.
Result compressRecord(const Bytes& src, const Bytes* dict, int level, const DictMode& mode, ZSTD_CDict* cdict)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_forceAttachDict, mode.attach);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableDedicatedDictSearch, mode.dedicated);
    if (dict != nullptr) {
        const size_t r = mode.prepared ? ZSTD_CCtx_refCDict(cctx.get(), cdict)
                                       : ZSTD_CCtx_loadDictionary(cctx.get(), dict->data(), dict->size());
        if (ZSTD_isError(r)) return {{}, r};
    }
    Result out;
    // ZSTD_compressBound is the worst case for one-shot compression, so an error from the next
    // call cannot be a lack of output room.
    out.bytes.resize(ZSTD_compressBound(src.size()));
    const size_t n = ZSTD_compress2(cctx.get(), out.bytes.data(), out.bytes.size(), src.data(), src.size());
    if (ZSTD_isError(n)) return {{}, n};
    out.bytes.resize(n);
    return out;
}

// Decodes one frame in a fresh context, with a null dict meaning none. The capacity is a hard
// limit, so passing the exact original size also checks that the frame produces no more than that.
// A failed load and a failed decode both return empty bytes with the error code, and callers that
// expect one code need not know which step failed.
Result decompressWith(const Bytes& frame, const Bytes* dict, size_t capacity)
{
    DCtxPtr dctx(ZSTD_createDCtx());
    if (dict != nullptr) {
        const size_t r = ZSTD_DCtx_loadDictionary(dctx.get(), dict->data(), dict->size());
        if (ZSTD_isError(r)) return {{}, r};
    }
    Result out;
    out.bytes.resize(capacity);
    const size_t n = ZSTD_decompressDCtx(dctx.get(), out.bytes.data(), out.bytes.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return {{}, n};
    out.bytes.resize(n);
    return out;
}

TEST(Dictionaries, RawAndFormattedShrinkSmallRecordsInEveryMode)
{
    // The dictionary holds records 1000 to 1039 while the inputs below stay within records 0 to
    // 34, so the gain comes from shared structure and not from finding a whole record in the
    // dictionary.
    const Bytes content = recordsBytes(1000, 40);
    const Bytes formatted = formattedDictionary(0x1234567, content);
    struct Kind {
        const char* name;
        const Bytes* dict;
    };
    const Kind kinds[] = {{"raw content", &content}, {"formatted", &formatted}};
    for (const Kind& kind : kinds) {
        for (int level : {1, 2, 4, 5, 6, 10, 13, 16, 19}) {
            // A CDict fixes its level when it is created, so each level needs its own. It is built
            // once for all the modes, though just the prepared ones reference it, and it must stay
            // alive until the last of them has run.
            ZSTD_CDict* const cdict = ZSTD_createCDict(kind.dict->data(), kind.dict->size(), level);
            ASSERT_NE(cdict, nullptr);
            for (const DictMode& mode : kModes) {
                SCOPED_TRACE(std::string(kind.name) + ", level " + std::to_string(level) + ", " + mode.name);
                size_t withDict = 0, without = 0;
                for (unsigned i = 0; i < 12; ++i) {
                    // Inputs alternate between one and two records: i = 4 gives record 12 alone, i
                    // = 5 gives records 15 and 16.
                    const Bytes src = recordsBytes(i * 3, 1 + i % 2);
                    const Result plain = compressRecord(src, nullptr, level, mode, nullptr);
                    const Result framed = compressRecord(src, kind.dict, level, mode, cdict);
                    ASSERT_TRUE(plain.ok() && framed.ok()) << ZSTD_getErrorName(framed.error);
                    without += plain.bytes.size();
                    withDict += framed.bytes.size();
                    const Result back = decompressWith(framed.bytes, kind.dict, src.size());
                    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
                    ASSERT_TRUE(back.bytes == src);
                }
                // Compares totals over the twelve inputs, so a single poor record does not decide
                // the result. The dictionary must bring the size below 70 percent, in integer
                // arithmetic: with 3000 bytes without it, 2099 passes (20990 < 21000) and 2100
                // does not.
                EXPECT_LT(withDict * 10, without * 7) << withDict << " vs " << without;
            }
            ZSTD_freeCDict(cdict);
        }
    }
}

// A dictionary also helps inputs far larger than itself, streamed.
TEST(Dictionaries, StreamedInputWithDictionary)
{
    const Bytes content = recordsBytes(5000, 60);
    const Bytes src = recordsBytes(0, 3000);
    for (int level : {1, 3, 7, 12, 18}) {
        SCOPED_TRACE("level " + std::to_string(level));
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
        // The window is 2^16 = 65536 bytes, while 3000 records of at least 128 bytes come to
        // 384000 or more. The dictionary therefore falls out of reach early, and the rest of the
        // stream has to find its matches in the input itself.
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 16);
        ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_loadDictionary(cctx.get(), content.data(), content.size())));
        Bytes frame(ZSTD_compressBound(src.size()));
        size_t dstPos = 0, srcPos = 0;
        while (srcPos < src.size()) {
            // The call takes the whole buffer plus a position, so input is metered by moving the
            // end forward: at srcPos 10000 the compressor sees data up to 15000. It advances
            // srcPos and dstPos itself.
            const size_t end = std::min(src.size(), srcPos + 5000);
            const size_t r = ZSTD_compressStream2_simpleArgs(cctx.get(), frame.data(), frame.size(), &dstPos,
                                                             src.data(), end, &srcPos, ZSTD_e_continue);
            ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
        }
        size_t r;
        // With ZSTD_e_end the return value is the number of bytes still to be flushed, and zero
        // means the frame is closed. Stopping earlier could leave the frame without its last
        // block.
        do {
            r = ZSTD_compressStream2_simpleArgs(cctx.get(), frame.data(), frame.size(), &dstPos, src.data(),
                                                src.size(), &srcPos, ZSTD_e_end);
            ASSERT_FALSE(ZSTD_isError(r));
        } while (r != 0);
        frame.resize(dstPos);
        const Result back = decompressWith(frame, &content, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        ASSERT_TRUE(back.bytes == src);
    }
}

// A frame large enough for worker threads: the first job begins with the
// dictionary (its id in the frame header for a formatted one), later jobs
// with the previous job's end; the frame needs the dictionary to decode.
TEST(Dictionaries, WorkersBeginTheFrameWithTheDictionary)
{
    const Bytes content = recordsBytes(5000, 200);
    const Bytes formatted = formattedDictionary(4242, content);
    // The input opens with the dictionary's own content, so the first job has long matches that
    // reach back before the start of the frame. That is what makes decoding without the dictionary
    // fail further down, even for raw content that leaves no id in the header.
    Bytes src = content;
    const Bytes more = recordsBytes(0, 12000);
    src.insert(src.end(), more.begin(), more.end());
    ZSTD_CDict* const cdict = ZSTD_createCDict(formatted.data(), formatted.size(), 3);
    ASSERT_NE(cdict, nullptr);
    struct Case {
        const char* name;
        const Bytes* dict;
        bool prepared;
        uint32_t id;
    };
    const Case cases[] = {
        {"raw content, loaded", &content, false, 0},
        {"formatted, loaded", &formatted, false, 4242},
        {"formatted, prepared", &formatted, true, 4242},
    };
    for (const Case& c : cases) {
        for (int workers : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            CCtxPtr cctx(ZSTD_createCCtx());
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
            // The 12200 records take at least 128 bytes each, over 1.5 MB, so jobs of 524288 bytes
            // split the input into three or more. That covers both the job that starts from the
            // dictionary and those that follow another job.
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
            ASSERT_FALSE(ZSTD_isError(c.prepared ? ZSTD_CCtx_refCDict(cctx.get(), cdict)
                                                 : ZSTD_CCtx_loadDictionary(cctx.get(), c.dict->data(),
                                                                            c.dict->size())));
            Bytes frame(ZSTD_compressBound(src.size()));
            const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
            ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
            frame.resize(n);
            ASSERT_NE(cctx->mtctx, nullptr); // the workers made it
            zstd_decompress::ZSTD_frameHeader header{};
            // Zero means the header was parsed in full; a positive result would be the number of
            // bytes needed. A dictID of 0 means the frame names no dictionary, as expected for raw
            // content.
            ASSERT_EQ(zstd_decompress::ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
            EXPECT_EQ(header.dictID, c.id);
            const Result back = decompressWith(frame, c.dict, src.size());
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            EXPECT_TRUE(back.bytes == src);
            const Result without = decompressWith(frame, nullptr, src.size());
            EXPECT_FALSE(without.ok());
            // A frame with an id is refused by its header. Raw content has no id to compare, so
            // its failure shows up later in the data, and the test asks for no particular code
            // there.
            if (c.id != 0) {
                EXPECT_EQ(codeOf(without.error), ZSTD_ErrorCode::dictionaryWrong);
            }
        }
    }
    ZSTD_freeCDict(cdict);
}

TEST(Dictionaries, FramesNeedTheirDictionary)
{
    const Bytes content = recordsBytes(1000, 40);
    const Bytes formatted = formattedDictionary(777, content);
    // Same content as the 777 dictionary under another id, so a refusal can come from the id alone
    // and not from a difference in the content.
    const Bytes other = formattedDictionary(778, content);
    const Bytes src = recordsBytes(3, 2);
    const Result named = compressRecord(src, &formatted, 3, kModes[0], nullptr);
    const Result raw = compressRecord(src, &content, 3, kModes[0], nullptr);
    ASSERT_TRUE(named.ok() && raw.ok());

    DCtxPtr probe(ZSTD_createDCtx());
    struct Case {
        const char* name;
        const Bytes* frame;
        const Bytes* dict;
        ZSTD_ErrorCode expected;
    };
    // Raw content carries no id, so it cannot satisfy a frame that names 777 even though the bytes
    // match. The raw-content frame names nothing, so decoding without a dictionary gets past the
    // header and fails when a match points before the start of the output, hence
    // corruptionDetected and not dictionaryWrong.
    const Case cases[] = {
        {"named frame, no dictionary", &named.bytes, nullptr, ZSTD_ErrorCode::dictionaryWrong},
        {"named frame, another id", &named.bytes, &other, ZSTD_ErrorCode::dictionaryWrong},
        {"named frame, raw content of the same bytes", &named.bytes, &content, ZSTD_ErrorCode::dictionaryWrong},
        {"named frame, its dictionary", &named.bytes, &formatted, ZSTD_ErrorCode::noError},
        {"raw-content frame, no dictionary", &raw.bytes, nullptr, ZSTD_ErrorCode::corruptionDetected},
        {"raw-content frame, its dictionary", &raw.bytes, &content, ZSTD_ErrorCode::noError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 100 spare bytes keep a tight output buffer from being the cause of an error, so the
        // code compared below is about the dictionary.
        const Result back = decompressWith(*c.frame, c.dict, src.size() + 100);
        EXPECT_EQ(codeOf(back.error), c.expected) << ZSTD_getErrorName(back.error);
        if (c.expected == ZSTD_ErrorCode::noError) {
            EXPECT_TRUE(back.bytes == src);
        }
    }
}

// With several dictionaries referenced, each frame uses the one it names;
// the set grows past its first table of 64.
TEST(Dictionaries, ReferencedDictionariesChosenByFrameId)
{
    const Bytes content = recordsBytes(2000, 30);
    std::vector<Bytes> dicts;
    std::vector<ZSTD_DDict*> ddicts;
    for (uint32_t id = 1; id <= 20; ++id) {
        // The ids run 1007, 2007, up to 20007 over identical content, so the id is the one thing
        // that tells the dictionaries apart.
        dicts.push_back(formattedDictionary(id * 1000 + 7, content));
        ddicts.push_back(ZSTD_createDDict(dicts.back().data(), dicts.back().size()));
        ASSERT_NE(ddicts.back(), nullptr);
    }
    DCtxPtr dctx(ZSTD_createDCtx());
    // This has to come before the references: without it each ZSTD_DCtx_refDDict replaces the one
    // before. The context does not own the DDicts, so they must live until the last decode.
    ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_refMultipleDDicts, 1)));
    for (ZSTD_DDict* ddict : ddicts) ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_refDDict(dctx.get(), ddict)));
    // Visits indices 0, 3, up to 18 and so skips 19, the last one referenced. A decoder that just
    // kept the latest reference would fail on every frame here.
    for (size_t i = 0; i < dicts.size(); i += 3) {
        SCOPED_TRACE("dictionary " + std::to_string(i));
        const Bytes src = recordsBytes(unsigned(i), 2);
        const Result frame = compressRecord(src, &dicts[i], 3, kModes[0], nullptr);
        ASSERT_TRUE(frame.ok());
        Bytes out(src.size() + 10);
        const size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.bytes.data(), frame.bytes.size());
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        out.resize(n);
        EXPECT_TRUE(out == src);
        // And streamed, byte by byte.
        ZSTD_initDStream(dctx.get());
        // Nothing is referenced again after ZSTD_initDStream, so this half also relies on the set
        // of dictionaries surviving the start of a new stream.
        Bytes streamed;
        ZSTD_inBuffer input{frame.bytes.data(), frame.bytes.size(), 0};
        uint8_t byte;
        size_t hint = 1;
        while (hint != 0) {
            ZSTD_outBuffer output{&byte, 1, 0};
            // Shows the decoder one more byte than it has consumed: at position 7 the size is 8.
            // At the end of the frame std::min leaves an empty input, and the loop goes on
            // draining output one byte at a time until the hint is 0.
            ZSTD_inBuffer in1{frame.bytes.data(), std::min(frame.bytes.size(), input.pos + 1), input.pos};
            hint = ZSTD_decompressStream(dctx.get(), &output, &in1);
            ASSERT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
            input.pos = in1.pos;
            if (output.pos) streamed.push_back(byte);
        }
        EXPECT_TRUE(streamed == src);
    }
    // A single-dictionary context refuses frames of the others.
    DCtxPtr single(ZSTD_createDCtx());
    // With a single reference to id 1007 there is no set to search, so the frame made with id 2007
    // must be refused.
    ZSTD_DCtx_refDDict(single.get(), ddicts[0]);
    const Bytes src = recordsBytes(5, 1);
    const Result frame = compressRecord(src, &dicts[1], 3, kModes[0], nullptr);
    Bytes out(src.size());
    EXPECT_EQ(codeOf(ZSTD_decompressDCtx(single.get(), out.data(), out.size(), frame.bytes.data(), frame.bytes.size())),
              ZSTD_ErrorCode::dictionaryWrong);
    // The references gave the contexts no ownership, so the test frees the DDicts itself, after
    // the last decode that uses them.
    for (ZSTD_DDict* ddict : ddicts) ZSTD_freeDDict(ddict);
}

TEST(Dictionaries, DamagedTablesAreRefused)
{
    const Bytes content = recordsBytes(1000, 20);
    const Bytes formatted = formattedDictionary(99, content);
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    // The Huffman description starts at byte 8; the repeat offsets sit right before the content.
    const size_t repsAt = formatted.size() - content.size() - 12;
    // The offsets are little-endian, so 0x7F at repsAt + 3 is the top byte of the first one and
    // makes it at least 0x7F000000, far beyond the content.
    const Case cases[] = {
        {"Huffman header", 8, 0xFF},
        {"repeat offset zero", repsAt, 0},
        {"repeat offset beyond content", repsAt + 3, 0x7F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = formatted;
        damaged[c.offset] = c.value;
        // A case holds a single byte, and clearing just the low byte could leave a nonzero offset,
        // so the zero case clears all four.
        if (c.offset == repsAt) std::fill(damaged.begin() + ptrdiff_t(repsAt), damaged.begin() + ptrdiff_t(repsAt) + 4, 0);
        DCtxPtr dctx(ZSTD_createDCtx());
        EXPECT_EQ(codeOf(ZSTD_DCtx_loadDictionary(dctx.get(), damaged.data(), damaged.size())),
                  ZSTD_ErrorCode::dictionaryCorrupted);
        // The create functions return no error code, so a null pointer is how they report the
        // refusal.
        EXPECT_EQ(ZSTD_createDDict(damaged.data(), damaged.size()), nullptr);
        EXPECT_EQ(ZSTD_createCDict(damaged.data(), damaged.size(), 3), nullptr);
    }
}

// A damaged formatted dictionary given to a compression context is refused
// at load and called corrupted, as the decoder calls it; the context then
// holds no dictionary, and its next compression (one shot or streamed) runs
// without one.
TEST(Dictionaries, DamagedTablesLoadedForCompressionAreCorrupted)
{
    const Bytes content = recordsBytes(1000, 20);
    const Bytes formatted = formattedDictionary(99, content);
    const size_t repsAt = formatted.size() - content.size() - 12;
    struct Case {
        const char* name;
        Bytes dict;
    };
    // Overwrites bytes in a fresh copy, so the cases do not add up and the size stays the same.
    // The offset plus the number of bytes must fit within the dictionary.
    auto damaged = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        Bytes out = formatted;
        std::copy(bytes.begin(), bytes.end(), out.begin() + ptrdiff_t(offset));
        return out;
    };
    // The two cuts test lengths where the others test values. The first keeps 8 bytes of header
    // and 4 of the Huffman description; the second keeps one repeat offset of three, 4 bytes where
    // 12 are needed.
    const Case cases[] = {
        {"Huffman header", damaged(8, {0xFF})},
        {"repeat offset zero", damaged(repsAt, {0, 0, 0, 0})},
        {"repeat offset beyond content", damaged(repsAt, {0, 0, 0, 0x7F})},
        {"cut inside the Huffman table", Bytes(formatted.begin(), formatted.begin() + 12)},
        {"cut before the repeat offsets", Bytes(formatted.begin(), formatted.begin() + ptrdiff_t(repsAt) + 4)},
    };
    const Bytes src = recordsBytes(0, 4);
    for (const Case& c : cases) {
        // Both modes load through the context, the path under test here; a prepared mode would
        // need a CDict, which cannot be created from damaged tables.
        for (const DictMode& mode : {kModes[0], kModes[4]}) {
            for (const bool streamed : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + mode.name + (streamed ? ", streamed" : ", one shot"));
                CCtxPtr cctx(ZSTD_createCCtx());
                ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 7);
                ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableDedicatedDictSearch, mode.dedicated);
                const size_t loaded = ZSTD_CCtx_loadDictionary(cctx.get(), c.dict.data(), c.dict.size());
                EXPECT_EQ(codeOf(loaded), ZSTD_ErrorCode::dictionaryCorrupted) << ZSTD_getErrorName(loaded);
                Bytes dst(ZSTD_compressBound(src.size()));
                size_t compressed = 0;
                size_t produced = 0;
                // The two calls return different things: ZSTD_compressStream2 gives the bytes left
                // to flush, so the frame size is out.pos, while ZSTD_compress2 gives the frame
                // size itself. As dst has the worst-case size, one ZSTD_e_end call is enough to
                // finish the frame.
                if (streamed) {
                    ZSTD_outBuffer out{dst.data(), dst.size(), 0};
                    ZSTD_inBuffer in{src.data(), src.size(), 0};
                    compressed = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
                    produced = out.pos;
                } else {
                    compressed = ZSTD_compress2(cctx.get(), dst.data(), dst.size(), src.data(), src.size());
                    produced = compressed;
                }
                ASSERT_FALSE(ZSTD_isError(compressed)) << ZSTD_getErrorName(compressed);
                ASSERT_TRUE(!streamed || compressed == 0); // the frame is complete
                dst.resize(produced);
                // Decoding without a dictionary shows that nothing of the refused one got into the
                // frame. If the decode fails, its bytes are empty and differ from src, so no
                // separate error check is needed.
                EXPECT_EQ(decompressWith(dst, nullptr, src.size()).bytes, src);
            }
        }
    }
}

} // namespace
} // namespace zstd_test
