// The multithreaded compressor. The input is cut into jobs of the target job
// size (in the rsync-friendly mode also at synchronization points of a rolling
// hash, so that equal content gives equal cuts); each job is compressed on a
// worker thread with its own context, the last bytes of the previous job
// loaded as prefix, and written as blocks without a frame header. The frame
// header, the jobs' blocks in order and the checksum make one ordinary frame.
#include "zstdmt_compress.h"

#include "../common/pool.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace zstd_compress {

namespace {

inline constexpr size_t ZSTDMT_JOBSIZE_MIN = 512 * 1024;
inline constexpr size_t ZSTDMT_JOBSIZE_MAX = size_t(1) << 30;
inline constexpr U32 ZSTDMT_JOBLOG_MAX = 30;
inline constexpr size_t RSYNC_LENGTH = 32;
inline constexpr size_t RSYNC_MIN_BLOCK_SIZE = 128 * 1024;
inline constexpr U64 kRsyncPrime = 0xCF1BBCDCB7A56463ULL;

size_t targetJobSize(const ZSTD_CCtx_params* params)
{
    if (params->jobSize != 0) return std::clamp(params->jobSize, ZSTDMT_JOBSIZE_MIN, ZSTDMT_JOBSIZE_MAX);
    const U32 jobLog = std::min<U32>(std::max<U32>(20, params->cParams.windowLog + 2), ZSTDMT_JOBLOG_MAX);
    return size_t(1) << jobLog;
}

size_t targetPrefixSize(const ZSTD_CCtx_params* params)
{
    static constexpr int reverseLogByStrategy[ZSTD_btultra2 + 1] = {3, 3, 3, 3, 3, 2, 2, 1, 1, 0};
    const int r = (params->overlapLog >= 1 && params->overlapLog <= 9) ? 9 - params->overlapLog
                                                                          : reverseLogByStrategy[params->cParams.strategy];
    const U32 overlapLog = r >= 8 ? 0 : params->cParams.windowLog - U32(r);
    return overlapLog ? size_t(1) << overlapLog : 0;
}

// Contexts are reused from job to job: their tables stay allocated.
struct CCtxPool {
    std::mutex mutex;
    std::vector<ZSTD_CCtx*> available;
    ~CCtxPool()
    {
        for (ZSTD_CCtx* cctx : available) ZSTD_freeCCtx(cctx);
    }
    ZSTD_CCtx* get()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!available.empty()) {
                ZSTD_CCtx* const cctx = available.back();
                available.pop_back();
                return cctx;
            }
        }
        return ZSTD_createCCtx();
    }
    void release(ZSTD_CCtx* cctx)
    {
        std::lock_guard<std::mutex> lock(mutex);
        available.push_back(cctx);
    }
};

struct Job {
    CCtxPool* contexts;
    const ZSTD_CCtx_params* params;
    const BYTE* prefix;
    size_t prefixSize;
    const BYTE* src;
    size_t srcSize;
    bool first;
    bool last;
    std::unique_ptr<BYTE[]> out; // left uninitialized: the job writes what it returns
    size_t outCapacity;
    size_t result;
};

void runJob(void* opaque)
{
    Job* const job = static_cast<Job*>(opaque);
    ZSTD_CCtx* const cctx = job->contexts->get();
    job->outCapacity = ZSTD_compressBound(job->srcSize) + ZSTD_BLOCKHEADERSIZE;
    job->out.reset(new (std::nothrow) BYTE[job->outCapacity]);
    if (cctx == nullptr || job->out == nullptr) {
        if (cctx) job->contexts->release(cctx);
        job->result = ZSTD_ERROR(memoryAllocation);
        return;
    }
    job->result = ZSTD_compressJob(cctx, job->params, job->prefix, job->prefixSize, job->src, job->srcSize,
                                   job->first, job->last, job->out.get(), job->outCapacity);
    job->contexts->release(cctx);
}

} // namespace

std::vector<size_t> ZSTDMT_jobEnds(const ZSTD_CCtx_params* params, const BYTE* src, size_t srcSize, bool endOfFrame)
{
    const size_t jobSize = std::max(targetJobSize(params), targetPrefixSize(params));
    std::vector<size_t> ends;
    size_t start = 0;
    // Rolling hash of the last 32 bytes; a position whose hash has every hit-mask bit set is a cut.
    const U64 hitMask = (U64(1) << (highbit32(U32(jobSize >> 10)) + 10)) - 1;
    U64 primePower = 1;
    for (size_t i = 0; i < RSYNC_LENGTH - 1; ++i) primePower *= prime8bytes;
    while (start < srcSize) {
        size_t end = std::min(srcSize, start + jobSize);
        if (params->rsyncable && end - start > RSYNC_MIN_BLOCK_SIZE) {
            const size_t scanFrom = start + RSYNC_MIN_BLOCK_SIZE;
            U64 hash = 0;
            for (size_t i = scanFrom - RSYNC_LENGTH; i < scanFrom; ++i) hash = hash * kRsyncPrime + src[i] + 10;
            for (size_t pos = scanFrom; pos < end; ++pos) {
                if ((hash & hitMask) == hitMask) {
                    end = pos;
                    break;
                }
                hash -= (src[pos - RSYNC_LENGTH] + 10) * primePower;
                hash = hash * kRsyncPrime + src[pos] + 10;
            }
        }
        ends.push_back(end);
        start = end;
    }
    // A full last job is followed by an empty one, as a stream that learns of
    // the end only after posting it would do.
    if (endOfFrame &&
        (ends.empty() || ends.back() - (ends.size() > 1 ? ends[ends.size() - 2] : 0) == jobSize))
        ends.push_back(srcSize);
    return ends;
}

namespace {

// Compresses data as jobs on the workers; the prefixSize bytes before data
// are the first job's history. The jobs keep their outputs.
size_t runJobs(const ZSTD_CCtx_params* params, const BYTE* data, size_t dataSize, size_t prefixSize,
               bool firstOfFrame, bool endOfFrame, std::vector<Job>& jobs, CCtxPool* contexts)
{
    const std::vector<size_t> ends = ZSTDMT_jobEnds(params, data, dataSize, endOfFrame);
    const size_t prefixTarget = targetPrefixSize(params);
    jobs = std::vector<Job>(ends.size());
    size_t start = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        Job& job = jobs[i];
        job.contexts = contexts;
        job.params = params;
        job.first = firstOfFrame && i == 0;
        job.last = endOfFrame && i + 1 == ends.size();
        job.src = data + start;
        job.srcSize = ends[i] - start;
        const size_t previousSize = i ? start - (i > 1 ? ends[i - 2] : 0) : prefixSize;
        job.prefixSize = job.first ? 0 : std::min(prefixTarget, previousSize);
        job.prefix = job.src - job.prefixSize;
        job.result = 0;
        start = ends[i];
    }
    zstd_pool::POOL_ctx* const pool = zstd_pool::POOL_create(size_t(std::max(params->nbWorkers, 1)), 0);
    RETURN_ERROR_IF(pool == nullptr, memoryAllocation);
    for (Job& job : jobs) zstd_pool::POOL_add(pool, runJob, &job);
    zstd_pool::POOL_joinJobs(pool);
    zstd_pool::POOL_free(pool);
    for (const Job& job : jobs) FORWARD_IF_ERROR(job.result);
    return 0;
}

size_t writeHeader(const ZSTD_CCtx_params* params, U64 pledgedSrcSize, BYTE* header, size_t capacity)
{
    ZSTD_CCtx_params headerParams = *params;
    if (pledgedSrcSize == ZSTD_CONTENTSIZE_UNKNOWN) headerParams.fParams.contentSizeFlag = 0;
    return ZSTD_writeFrameHeader(header, capacity, &headerParams,
                                 pledgedSrcSize == ZSTD_CONTENTSIZE_UNKNOWN ? 0 : pledgedSrcSize, 0);
}

} // namespace

size_t ZSTDMT_compressFrame(const ZSTD_CCtx_params* params, const BYTE* src, size_t srcSize, U64 pledgedSrcSize,
                            BYTE* dst, size_t dstCapacity, bool* inDst, std::vector<BYTE>& out)
{
    CCtxPool contexts;
    std::vector<Job> jobs;
    FORWARD_IF_ERROR(runJobs(params, src, srcSize, 0, true, true, jobs, &contexts));
    BYTE header[ZSTD_FRAMEHEADERSIZE_MAX];
    const size_t headerSize = writeHeader(params, pledgedSrcSize, header, sizeof(header));
    FORWARD_IF_ERROR(headerSize);
    size_t total = headerSize + (params->fParams.checksumFlag ? 4 : 0);
    for (const Job& job : jobs) total += job.result;
    *inDst = dst != nullptr && dstCapacity >= total;
    BYTE* op;
    if (*inDst) {
        op = dst;
    } else {
        out.resize(total);
        op = out.data();
    }
    std::memcpy(op, header, headerSize);
    op += headerSize;
    for (const Job& job : jobs) {
        std::memcpy(op, job.out.get(), job.result);
        op += job.result;
    }
    if (params->fParams.checksumFlag) writeLE32(op, U32(XXH64(src, srcSize, 0)));
    return total;
}

size_t ZSTDMT_targetJobSize(const ZSTD_CCtx_params* params)
{
    return std::max(targetJobSize(params), targetPrefixSize(params));
}

size_t ZSTDMT_compressStreamChunk(ZSTDMT_streamState* st, const ZSTD_CCtx_params* params, bool endOfFrame,
                                  U64 pledgedSrcSize, std::vector<BYTE>& out)
{
    CCtxPool contexts;
    std::vector<Job> jobs;
    const BYTE* const data = st->buffer.data() + st->prefixSize;
    const size_t dataSize = st->buffer.size() - st->prefixSize;
    if (!st->headerWritten) {
        BYTE header[ZSTD_FRAMEHEADERSIZE_MAX];
        const size_t headerSize = writeHeader(params, pledgedSrcSize, header, sizeof(header));
        FORWARD_IF_ERROR(headerSize);
        out.insert(out.end(), header, header + headerSize);
        st->headerWritten = true;
        XXH64_reset(&st->xxh, 0);
    }
    if (dataSize == 0 && !endOfFrame) return 0;
    FORWARD_IF_ERROR(runJobs(params, data, dataSize, st->prefixSize, !st->started, endOfFrame, jobs, &contexts));
    st->started = true;
    for (const Job& job : jobs) out.insert(out.end(), job.out.get(), job.out.get() + job.result);
    if (params->fParams.checksumFlag && dataSize) XXH64_update(&st->xxh, data, dataSize);
    if (endOfFrame) {
        if (params->fParams.checksumFlag) {
            BYTE le[4];
            writeLE32(le, U32(XXH64_digest(&st->xxh)));
            out.insert(out.end(), le, le + 4);
        }
        return 0;
    }
    // The end of what was compressed is the next job's history.
    const size_t keep = std::min(targetPrefixSize(params), st->buffer.size());
    st->buffer.erase(st->buffer.begin(), st->buffer.end() - ptrdiff_t(keep));
    st->prefixSize = keep;
    return 0;
}

} // namespace zstd_compress
