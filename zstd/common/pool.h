// A fixed pool of POSIX threads taking jobs from a bounded queue.
#pragma once

#include "zstd.h"

#include <cstddef>

namespace zstd_pool {

struct POOL_ctx;
using POOL_function = void (*)(void* opaque);

// numThreads >= 1 (0 gives null); the queue holds queueSize + 1 jobs, so that
// with queueSize 0 one job can wait, accepted only while no job waits and a
// thread is free. Null on failure.
POOL_ctx* POOL_create_advanced(size_t numThreads, size_t queueSize, ZSTD_customMem customMem);
POOL_ctx* POOL_create(size_t numThreads, size_t queueSize);
// Stops the pool: the queued jobs still run, then every thread is joined. Null accepted.
void POOL_free(POOL_ctx* ctx);
// Changes the number of threads allowed to run jobs, starting threads when
// more are asked for than were ever started. 0 on success, 1 on failure.
int POOL_resize(POOL_ctx* ctx, size_t numThreads);
// Waits while a queued job has a free thread about to take it (a thread
// being woken): returns 1 when a job can be queued now, 0 when the queue is
// full because every thread is busy (then at once) or the pool stops.
int POOL_waitForFreeThread(POOL_ctx* ctx);
// Queues the job when possible at once, never blocking: 1 when queued, 0 when full.
int POOL_tryAdd(POOL_ctx* ctx, POOL_function function, void* opaque);

} // namespace zstd_pool
