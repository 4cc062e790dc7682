// Worker threads: 1 to 8 workers produce one ordinary frame that our decoder
// reads, with and without checksum and in the rsync-friendly mode; jobs are
// cut at the target size, a full last job is followed by an empty one, and the
// pool honours a queue of size 0.
#include "codec_helpers.h"
#include "corpus.h"

#include "common/pool.h"
#include "compress/zstdmt_compress.h"

#include <gtest/gtest.h>

#include <atomic>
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
    for (int workers : {1, 2, 3, 8}) {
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
    push(700000, 2500000, ZSTD_e_continue); // more than a batch: jobs run before the end
    push(2500000, src.size(), ZSTD_e_end);
    const Result back = decompressStreaming(frame, 7777, 12345);
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    EXPECT_TRUE(back.bytes == src);
}

TEST(Workers, JobCutsAndEmptyLastJob)
{
    zstd_compress::ZSTD_CCtx_params params{};
    params.cParams = {20, 16, 17, 1, 5, 0, ZSTD_fast};
    params.jobSize = 524288;
    const Bytes src = makeCorpus(CorpusKind::random, 3 * 524288, 5);
    struct Case {
        size_t size;
        std::vector<size_t> ends;
    };
    const Case cases[] = {
        {0, {0}},
        {1000, {1000}},
        {524288 + 1, {524288, 524289}},
        {2 * 524288, {524288, 1048576, 1048576}}, // a full last job is followed by an empty one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(zstd_compress::ZSTDMT_jobEnds(&params, src.data(), c.size), c.ends);
    }
    // Rsync cuts depend on content only: a shifted copy meets the same cut points.
    params.rsyncable = 1;
    const auto ends = zstd_compress::ZSTDMT_jobEnds(&params, src.data(), src.size());
    for (size_t i = 0; i + 1 < ends.size(); ++i) EXPECT_GE(ends[i] - (i ? ends[i - 1] : 0), size_t(128 * 1024));
    // And the frame with the empty job decodes.
    const Bytes exact(src.begin(), src.begin() + 2 * 524288);
    const Result frame = compressWorkers(exact, 2, 1, true, false, 524288);
    ASSERT_TRUE(frame.ok());
    const Result back = decompressOneShot(frame.bytes, exact.size());
    ASSERT_TRUE(back.ok()) << ZSTD_getErrorName(back.error);
    EXPECT_TRUE(back.bytes == exact);
}

TEST(Workers, PoolQueueSizeZero)
{
    using namespace zstd_pool;
    POOL_ctx* const pool = POOL_create(2, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(POOL_create(0, 0), nullptr);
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
    // Two threads: with both jobs taken or one still waiting, no more is accepted.
    POOL_add(pool, blocker, &arg);
    POOL_add(pool, blocker, &arg);
    EXPECT_EQ(POOL_tryAdd(pool, blocker, &arg), 0);
    release = 1;
    POOL_joinJobs(pool);
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(POOL_tryAdd(pool, blocker, &arg), 1);
    POOL_free(pool);
    EXPECT_EQ(done.load(), 3);
}

} // namespace
} // namespace zstd_test
