// A fixed pool of POSIX threads taking jobs from a bounded queue.
#pragma once

#include <cstddef>

namespace zstd_pool {

struct POOL_ctx;
using POOL_function = void (*)(void* opaque);

// threads >= 1; the queue holds queueSize + 1 jobs (with 0, a job is accepted
// only when no job waits and a thread is free). Null on failure.
POOL_ctx* POOL_create(size_t numThreads, size_t queueSize);
// Waits for the queued and running jobs, then stops the threads.
void POOL_free(POOL_ctx* ctx);
// Blocks until the job can be queued.
void POOL_add(POOL_ctx* ctx, POOL_function function, void* opaque);
// Queues the job when possible at once; returns 1 when queued, 0 otherwise.
int POOL_tryAdd(POOL_ctx* ctx, POOL_function function, void* opaque);
// Blocks until every queued job has finished.
void POOL_joinJobs(POOL_ctx* ctx);

} // namespace zstd_pool
