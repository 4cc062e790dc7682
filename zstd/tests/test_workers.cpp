// Worker threads: 1 to 8 workers produce one ordinary frame that our decoder
// reads, with and without checksum and in the rsync-friendly mode; a flush
// hands out everything given so far; jobs are cut at the target size or at
// content-defined points, an end with nothing new posts an empty last job;
// long-distance matches reach across jobs; input that stays put is read in
// place with the same frame as a result; the pool honours a queue of size 0
// and lets a producer wait for a free thread.
#include "codec_helpers.h"
#include "corpus.h"

#include "common/pool.h"
#include "compress/zstdmt_compress.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

namespace zstd_test {
namespace {

Result compressWorkers(const Bytes& src, int workers, int level, bool checksum, bool rsync, size_t jobSize,
                       size_t inStep = 0)
{
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, checksum);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_rsyncable, rsync);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, int(jobSize));
    Result out;
    if (inStep == 0) {
        out.bytes.resize(ZSTD_compressBound(src.size()));
        const size_t n = ZSTD_compress2(cctx.get(), out.bytes.data(), out.bytes.size(), src.data(), src.size());
        if (ZSTD_isError(n)) return {{}, n};
        out.bytes.resize(n);
        return out;
    }
    Bytes buffer(4099);
    size_t pos = 0;
    for (;;) {
        const size_t chunk = std::min(inStep, src.size() - pos);
        const bool last = pos + chunk == src.size();
        ZSTD_inBuffer input{src.data() + pos, chunk, 0};
        size_t r;
        do {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            r = ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(r)) return {{}, r};
            out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
        } while (last ? r != 0 : input.pos < input.size);
        pos += chunk;
        if (last) return out;
    }
}

TEST(Workers, OneToEightWorkersMakeOneOrdinaryFrame)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 3000000, 21);
    for (int workers : {1, 2, 4, 8}) {
        for (bool checksum : {false, true}) {
            for (bool rsync : {false, true}) {
                SCOPED_TRACE("workers " + std::to_string(workers) + " checksum " + std::to_string(checksum) +
                             " rsync " + std::to_string(rsync));
                const Result frame = compressWorkers(src, workers, 3, checksum, rsync, 600000);
                ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
                EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.bytes.data(), frame.bytes.size()), frame.bytes.size());
                EXPECT_EQ(ZSTD_getFrameContentSize(frame.bytes.data(), frame.bytes.size()), src.size());
                const Result back = decompressOneShot(frame.bytes, src.size());
                ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
                ASSERT_TRUE(back.bytes == src);
            }
        }
    }
}

// Higher levels, a stream without a pledged size, and the worker-count rule:
// frames of at most 512 KiB are compressed on the calling thread and equal
// the frames made without workers.
TEST(Workers, StreamsLevelsAndSmallFrames)
{
    const Bytes src = makeCorpus(CorpusKind::text, 1500000, 22);
    for (int level : {1, 7, 16}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Result frame = compressWorkers(src, 4, level, true, false, 524288, 70000);
        ASSERT_TRUE(frame.ok()) << ZSTD_getErrorName(frame.error);
        const Result back = decompressStreaming(frame.bytes, 5000, 9000);
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        ASSERT_TRUE(back.bytes == src);
    }
    const Bytes small(src.begin(), src.begin() + 524288);
    const Result threaded = compressWorkers(small, 4, 3, false, false, 0);
    const Result plain = compressWorkers(small, 0, 3, false, false, 0);
    ASSERT_TRUE(threaded.ok() && plain.ok());
    EXPECT_TRUE(threaded.bytes == plain.bytes);
}

// A flush hands out everything given so far: the output up to it decodes to
// exactly that input. Streams longer than a batch of jobs run jobs on the way.
TEST(Workers, FlushAndLongStreams)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 2600000, 23);
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 2);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    Bytes frame;
    Bytes buffer(50000);
    auto push = [&](size_t from, size_t to, ZSTD_EndDirective op) {
        ZSTD_inBuffer input{src.data() + from, to - from, 0};
        size_t r;
        do {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            r = ZSTD_compressStream2(cctx.get(), &output, &input, op);
            ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
            frame.insert(frame.end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
        } while (op == ZSTD_e_continue ? input.pos < input.size : r != 0);
    };
    push(0, 300000, ZSTD_e_continue);
    push(300000, 700000, ZSTD_e_flush);
    {
        // Everything so far, and nothing more, comes out of the flushed part.
        DCtxPtr dctx(ZSTD_createDStream());
        Bytes out(800000);
        ZSTD_inBuffer in{frame.data(), frame.size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        for (int round = 0; round < 1000; ++round) {
            const size_t before = o.pos;
            const size_t hint = ZSTD_decompressStream(dctx.get(), &o, &in);
            ASSERT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
            if (in.pos == in.size && o.pos == before) break;
        }
        EXPECT_EQ(in.pos, in.size);
        EXPECT_EQ(o.pos, 700000u);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 700000, src.begin()));
    }
    push(700000, 2500000, ZSTD_e_continue); // more jobs than workers: they run before the end
    push(2500000, src.size(), ZSTD_e_end);
    const Result back = decompressStreaming(frame, 7777, 12345);
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    EXPECT_TRUE(back.bytes == src);
}

// Streams src in steps of `inStep` with the given directive for all of it,
// then ends the frame with no more input.
Bytes streamThenEnd(ZSTD_CCtx* cctx, const Bytes& src, size_t inStep, ZSTD_EndDirective op)
{
    Bytes frame;
    Bytes buffer(1 << 16);
    size_t pos = 0;
    do {
        const size_t chunk = std::min(inStep, src.size() - pos);
        ZSTD_inBuffer input{src.data() + pos, chunk, 0};
        size_t r;
        do {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            r = ZSTD_compressStream2(cctx, &output, &input, op);
            EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
            if (ZSTD_isError(r)) return {};
            frame.insert(frame.end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
        } while (op == ZSTD_e_continue ? input.pos < input.size : r != 0);
        pos += chunk;
    } while (pos < src.size());
    ZSTD_inBuffer none{nullptr, 0, 0};
    size_t r;
    do {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        r = ZSTD_compressStream2(cctx, &output, &none, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
        if (ZSTD_isError(r)) return {};
        frame.insert(frame.end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
    } while (r != 0);
    return frame;
}

std::vector<size_t> postedJobs(const ZSTD_CCtx* cctx)
{
    const zstd_compress::ZSTDMT_frameShape shape = zstd_compress::ZSTDMT_getFrameShape(cctx->mtctx);
    return std::vector<size_t>(shape.jobSizes, shape.jobSizes + shape.nbJobs);
}

// Job cuts: the target size, a full last job followed by an empty one made
// without a worker, an end with nothing at all as one empty job 0, a flush
// as a cut; every frame decodes.
TEST(Workers, JobCutsAndEmptyJobs)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 3 * 524288, 5);
    struct Case {
        const char* name;
        size_t size;
        size_t inStep;
        ZSTD_EndDirective op; // for the input, before the end with no input
        std::vector<size_t> jobs;
    };
    const Case cases[] = {
        {"nothing, then the end", 0, 1, ZSTD_e_continue, {0}},
        {"below one job", 600000 - 524288, 4000, ZSTD_e_continue, {600000 - 524288}},
        {"one job and a byte", 524288 + 1, 100000, ZSTD_e_continue, {524288, 1}},
        {"two full jobs", 2 * 524288, 70000, ZSTD_e_continue, {524288, 524288, 0}},
        {"flushed every 300000 bytes", 900000, 300000, ZSTD_e_flush, {300000, 300000, 300000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        const Bytes part(src.begin(), src.begin() + ptrdiff_t(c.size));
        const Bytes frame = streamThenEnd(cctx.get(), part, c.inStep, c.op);
        ASSERT_NE(cctx->mtctx, nullptr);
        EXPECT_EQ(postedJobs(cctx.get()), c.jobs);
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        const Result back = decompressStreaming(frame, 5000, 70000);
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        EXPECT_TRUE(back.bytes == part);
    }
    // All input at once with the end: no empty job follows the last full one.
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 3);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
    Bytes frame(ZSTD_compressBound(src.size()));
    const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(postedJobs(cctx.get()), (std::vector<size_t>{524288, 524288, 524288}));
}

// Rsync-friendly cuts depend on the content only: a copy shifted by a few
// bytes meets the same cut points once past the first, and no job is cut
// before it holds 128 KiB.
TEST(Workers, RsyncCutsFollowTheContent)
{
    const Bytes base = makeCorpus(CorpusKind::random, 6000000, 31);
    Bytes shifted = makeCorpus(CorpusKind::random, 1000, 32);
    shifted.insert(shifted.end(), base.begin(), base.end());
    auto cutsOf = [](const Bytes& src, size_t offset) {
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_rsyncable, 1);
        const Bytes frame = streamThenEnd(cctx.get(), src, 100000, ZSTD_e_continue);
        const Result back = decompressOneShot(frame, src.size());
        EXPECT_TRUE(back.ok() && back.bytes == src);
        const std::vector<size_t> jobs = postedJobs(cctx.get());
        std::vector<size_t> cuts;
        size_t end = 0;
        for (size_t i = 0; i + 1 < jobs.size(); ++i) {
            EXPECT_GT(jobs[i], size_t(128 * 1024));
            EXPECT_LE(jobs[i], size_t(524288));
            end += jobs[i];
            if (end > offset) cuts.push_back(end - offset);
        }
        return cuts;
    };
    const std::vector<size_t> a = cutsOf(base, 0);
    const std::vector<size_t> b = cutsOf(shifted, 1000);
    ASSERT_GT(a.size(), 8u);
    // Past the first common cut, the two lists are the same.
    const auto common = std::find_first_of(a.begin(), a.end(), b.begin(), b.end());
    ASSERT_NE(common, a.end());
    const auto inB = std::find(b.begin(), b.end(), *common);
    EXPECT_TRUE(std::equal(common, a.end(), inB, b.end()));
    EXPECT_LT(common - a.begin(), 5);
}

// Long-distance matching runs once over the whole frame, in job order: it
// finds repeats further back than a job and its prefix reach, also while the
// shared input buffer wraps around, and the frame decodes. (It keeps its
// window up to the end of the job it works on, so repeats are placed well
// within the window.)
TEST(Workers, LongDistanceMatchesReachAcrossJobs)
{
    const Bytes unit = makeCorpus(CorpusKind::random, 768 * 1024, 41);
    Bytes src;
    for (int i = 0; i < 8; ++i) src.insert(src.end(), unit.begin(), unit.end());
    for (int workers : {1, 2, 4}) {
        for (int ldm : {0, 1}) {
            SCOPED_TRACE("workers " + std::to_string(workers) + " ldm " + std::to_string(ldm));
            CCtxPtr cctx(ZSTD_createCCtx());
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 21);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, ldm ? 1 : 2);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
            const Bytes frame = streamThenEnd(cctx.get(), src, 200000, ZSTD_e_continue);
            ASSERT_FALSE(frame.empty());
            if (ldm) {
                EXPECT_LT(frame.size(), src.size() / 5);
            } else {
                EXPECT_GT(frame.size(), src.size() * 9 / 10);
            }
            const Result back = decompressStreaming(frame, 65536, 100000);
            ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
            EXPECT_TRUE(back.bytes == src);
        }
    }
}

// An end whose output did not fit is finished by end or flush calls; a
// continue before that is refused. A level changed within the frame applies
// to later jobs. A frame stating its size must hold that many bytes.
TEST(Workers, EndFlushAndSizeRules)
{
    const Bytes src = makeCorpus(CorpusKind::text, 1500000, 51);
    auto drain = [](ZSTD_CCtx* cctx, ZSTD_inBuffer* input, ZSTD_EndDirective op, Bytes* frame, size_t outSize) {
        Bytes buffer(outSize);
        size_t r;
        do {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            r = ZSTD_compressStream2(cctx, &output, input, op);
            if (ZSTD_isError(r)) return r;
            frame->insert(frame->end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
        } while (op == ZSTD_e_continue ? input->pos < input->size : r != 0);
        return r;
    };
    {
        // A level changed within the frame applies to the jobs made after it.
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        Bytes frame;
        ZSTD_inBuffer first{src.data(), 700000, 0};
        ASSERT_FALSE(ZSTD_isError(drain(cctx.get(), &first, ZSTD_e_continue, &frame, 1000)));
        ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 9)));
        ZSTD_inBuffer rest{src.data() + 700000, src.size() - 700000, 0};
        const size_t r = drain(cctx.get(), &rest, ZSTD_e_end, &frame, 3000);
        ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
        const Result back = decompressOneShot(frame, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        EXPECT_TRUE(back.bytes == src);
    }
    {
        // An end not yet flushed refuses a continue, and the context starts afresh.
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
        Bytes buffer(1000);
        ZSTD_inBuffer input{src.data(), src.size(), 0};
        size_t r = 0;
        while (input.pos < input.size) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
            ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
        }
        ASSERT_NE(r, 0u);
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        ZSTD_inBuffer none{nullptr, 0, 0};
        EXPECT_EQ(codeOf(ZSTD_compressStream2(cctx.get(), &output, &none, ZSTD_e_continue)),
                  ZSTD_ErrorCode::stageWrong);
        Bytes frame;
        ZSTD_inBuffer again{src.data(), src.size(), 0};
        ASSERT_FALSE(ZSTD_isError(drain(cctx.get(), &again, ZSTD_e_end, &frame, 7000)));
        const Result back = decompressOneShot(frame, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        EXPECT_TRUE(back.bytes == src);
    }
    for (size_t pledged : {size_t(1000000), size_t(2000000)}) {
        // Too much input is refused before it is taken; too little at the end.
        SCOPED_TRACE(pledged);
        CCtxPtr cctx(ZSTD_createCCtx());
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 2);
        ZSTD_CCtx_setPledgedSrcSize(cctx.get(), pledged);
        Bytes buffer(ZSTD_compressBound(src.size()));
        ZSTD_inBuffer input{src.data(), src.size(), 0};
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        size_t r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue);
        if (pledged < src.size()) {
            EXPECT_EQ(codeOf(r), ZSTD_ErrorCode::srcSizeWrong);
            continue;
        }
        while (!ZSTD_isError(r) && input.pos < input.size) r = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue);
        ASSERT_FALSE(ZSTD_isError(r));
        EXPECT_EQ(codeOf(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end)), ZSTD_ErrorCode::srcSizeWrong);
    }
}

// One context across frames: the worker count grows and shrinks (the pool,
// job table and context pool follow), a frame abandoned halfway is waited
// for, and each frame decodes.
TEST(Workers, ContextReusedAcrossFramesAndWorkerCounts)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 1800000, 61);
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    for (int workers : {2, 5, 1, 3}) {
        SCOPED_TRACE(workers);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
        {
            // Started and abandoned: jobs are running when the session is reset.
            Bytes buffer(100);
            ZSTD_inBuffer input{src.data(), src.size(), 0};
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_flush)));
            ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only);
        }
        Bytes frame(ZSTD_compressBound(src.size()));
        const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        frame.resize(n);
        const Result back = decompressOneShot(frame, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        EXPECT_TRUE(back.bytes == src);
    }
}

// Input that is all there and stays put (the one-shot entry, or stable input
// ended at once) is read by the jobs in place. The frame is the one made by
// copying the same input through the shared input buffer, byte for byte, also
// where that buffer wraps around, in the rsync-friendly mode and when the
// output is taken in small pieces.
TEST(Workers, InputReadInPlaceGivesTheCopiedInputsFrame)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 2400000, 71);
    struct Case {
        const char* name;
        int workers;
        int level;
        int jobSize;
        bool checksum;
        bool rsync;
        size_t outStep; // 0: one-shot entry; else stable input ended at once, output in pieces of this size
        bool ldm = false; // long-distance matching with a window of 512 KiB
    };
    const Case cases[] = {
        {"level 3", 4, 3, 1100000, true, false, 0},
        {"one worker: the shared buffer wraps", 1, 1, 524288, true, false, 0},
        {"eight workers, small jobs", 8, 5, 524288, false, false, 0},
        {"lazy2 with its overlap", 3, 7, 700000, true, false, 0},
        {"binary tree", 2, 13, 1000000, false, false, 0},
        {"rsync-friendly cuts", 2, 3, 524288, true, true, 0},
        {"stable input, output in pieces", 3, 3, 524288, true, false, 3000},
        {"long-distance matching, the shared buffer wraps", 1, 1, 524288, true, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto makeCtx = [&] {
            CCtxPtr cctx(ZSTD_createCCtx());
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, c.level);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, c.workers);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, c.jobSize);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, c.checksum);
            ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_rsyncable, c.rsync);
            if (c.ldm) {
                ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
                ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 19);
            }
            return cctx;
        };
        // Copied: buffered input, all of it with the end, a large enough output.
        CCtxPtr copying = makeCtx();
        Bytes copied(ZSTD_compressBound(src.size()));
        {
            ZSTD_inBuffer input{src.data(), src.size(), 0};
            ZSTD_outBuffer output{copied.data(), copied.size(), 0};
            size_t r;
            do {
                r = ZSTD_compressStream2(copying.get(), &output, &input, ZSTD_e_end);
                ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
            } while (r != 0);
            copied.resize(output.pos);
        }
        ASSERT_FALSE(zstd_compress::ZSTDMT_readsInputInPlace(copying->mtctx));

        CCtxPtr inPlace = makeCtx();
        Bytes frame;
        if (c.outStep == 0) {
            frame.resize(ZSTD_compressBound(src.size()));
            const size_t n = ZSTD_compress2(inPlace.get(), frame.data(), frame.size(), src.data(), src.size());
            ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
            frame.resize(n);
        } else {
            ZSTD_CCtx_setParameter(inPlace.get(), ZSTD_c_stableInBuffer, 1);
            Bytes buffer(c.outStep);
            ZSTD_inBuffer input{src.data(), src.size(), 0};
            size_t r;
            do {
                ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
                r = ZSTD_compressStream2(inPlace.get(), &output, &input, ZSTD_e_end);
                ASSERT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
                frame.insert(frame.end(), buffer.begin(), buffer.begin() + ptrdiff_t(output.pos));
            } while (r != 0);
        }
        ASSERT_TRUE(zstd_compress::ZSTDMT_readsInputInPlace(inPlace->mtctx));
        EXPECT_EQ(postedJobs(inPlace.get()), postedJobs(copying.get()));
        EXPECT_GT(postedJobs(inPlace.get()).size(), 2u);
        EXPECT_TRUE(frame == copied) << frame.size() << " bytes vs " << copied.size();
        const Result back = decompressOneShot(frame, src.size());
        ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
        EXPECT_TRUE(back.bytes == src);
    }
}

// A one-shot call whose output does not fit fails, and no job reads the
// caller's input any more once it has returned: the input may go at once (a
// late read shows under the address sanitizer). The context then makes the
// next frame as usual.
TEST(Workers, InputReadInPlaceIsReleasedWhenTheCallFails)
{
    const Bytes src = makeCorpus(CorpusKind::mixed, 4000000, 72);
    CCtxPtr cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 4);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 524288);
    for (size_t capacity : {size_t(10), size_t(300000)}) {
        SCOPED_TRACE(capacity);
        auto doomed = std::make_unique<Bytes>(src);
        Bytes small(capacity);
        const size_t n = ZSTD_compress2(cctx.get(), small.data(), small.size(), doomed->data(), doomed->size());
        EXPECT_EQ(codeOf(n), ZSTD_ErrorCode::dstSizeTooSmall);
        std::fill(doomed->begin(), doomed->end(), uint8_t(0xA5));
        doomed.reset();
    }
    Bytes frame(ZSTD_compressBound(src.size()));
    const size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), src.data(), src.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    frame.resize(n);
    const Result back = decompressOneShot(frame, src.size());
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    EXPECT_TRUE(back.bytes == src);
}

TEST(Workers, PoolQueueSizeZero)
{
    using namespace zstd_pool;
    POOL_ctx* const pool = POOL_create(2, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(POOL_create(0, 0), nullptr);
    std::atomic<int> release{0};
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    struct Arg {
        std::atomic<int>* release;
        std::atomic<int>* started;
        std::atomic<int>* done;
    } arg{&release, &started, &done};
    auto blocker = [](void* p) {
        Arg* a = static_cast<Arg*>(p);
        a->started->fetch_add(1);
        while (a->release->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        a->done->fetch_add(1);
    };
    auto addWhenAccepted = [&](int expectedStarted) {
        while (POOL_tryAdd(pool, blocker, &arg) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (started.load() < expectedStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Two threads, both busy: nothing more is accepted, not even to wait.
    addWhenAccepted(1);
    addWhenAccepted(2);
    EXPECT_EQ(POOL_tryAdd(pool, blocker, &arg), 0);
    // A third thread takes one job more; its slot frees the queue's one place.
    EXPECT_EQ(POOL_resize(pool, 3), 0);
    addWhenAccepted(3);
    EXPECT_EQ(POOL_tryAdd(pool, blocker, &arg), 0);
    EXPECT_EQ(POOL_resize(pool, 0), 1);
    EXPECT_EQ(POOL_resize(nullptr, 2), 1);
    release = 1;
    addWhenAccepted(4);
    // Freeing runs what was accepted, then stops the threads.
    POOL_free(pool);
    EXPECT_EQ(done.load(), 4);
}

// A producer whose job the pool refused waits only until a free thread has
// taken the job queued before it, and then gets its job in at once; with
// every thread busy it is told so at once.
TEST(Workers, PoolProducerWaitsForAFreeThread)
{
    using namespace zstd_pool;
    POOL_ctx* const pool = POOL_create(2, 0);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> release{0};
    std::atomic<int> done{0};
    struct Arg {
        std::atomic<int>* release;
        std::atomic<int>* done;
    } arg{&release, &done};
    auto blocker = [](void* p) {
        Arg* a = static_cast<Arg*>(p);
        while (a->release->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        a->done->fetch_add(1);
    };
    EXPECT_EQ(POOL_waitForFreeThread(pool), 1);
    ASSERT_EQ(POOL_tryAdd(pool, blocker, &arg), 1);
    // Queued, with an idle thread to take it: the wait ends once it is taken.
    ASSERT_EQ(POOL_waitForFreeThread(pool), 1);
    EXPECT_EQ(POOL_tryAdd(pool, blocker, &arg), 1);
    ASSERT_EQ(POOL_waitForFreeThread(pool), 0); // both threads busy
    EXPECT_EQ(POOL_tryAdd(pool, blocker, &arg), 0);
    release = 1;
    POOL_free(pool);
    EXPECT_EQ(done.load(), 2);
}

} // namespace
} // namespace zstd_test
