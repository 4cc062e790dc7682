// The worker pool: threads wait on a ring of queued jobs. Every structure
// comes from the caller's allocator.
#include "pool.h"

#include "zstd_internal.h"

#include <pthread.h>
#include <ctime>

#include <cstring>

namespace zstd_pool {

using zstd_internal::customFree;
using zstd_internal::customMalloc;

// Runs queued callbacks on a set of threads, with one mutex guarding the ring, the counters and
// the shutdown flag. Producers add a job at the tail and signal queuePopCond; a thread takes it
// from the head, runs it with the mutex released, and signals queuePushCond both on taking and on
// finishing. Resizing changes how many jobs may run at once and starts threads if needed, but does
// not end surplus ones. Freeing sets the flag, wakes everybody, joins the threads and only then
// releases memory.
struct POOL_job {
    POOL_function function;
    void* opaque;
};

struct POOL_ctx {
    ZSTD_customMem customMem;
    pthread_t* threads;
    size_t threadCapacity; // threads started
    // Caps the number of busy threads, not which ones: any started thread may take a job while
    // numThreadsBusy is below it.
    size_t threadLimit;    // threads allowed to run jobs
    POOL_job* queue;
    size_t queueHead;
    size_t queueTail;
    size_t queueSize;
    size_t numThreadsBusy;
    // Needed besides head and tail, since in a one-slot ring the two are equal whether or not a
    // job waits.
    int queueEmpty;
    pthread_mutex_t queueMutex;
    pthread_cond_t queuePushCond;
    pthread_cond_t queuePopCond;
    int shutdown;
};

namespace {

// The zeroing matters: POOL_free on a half-built pool relies on threadCapacity being 0 until
// threads are recorded.
void* callocWith(size_t size, ZSTD_customMem customMem)
{
    void* const p = customMalloc(size, customMem);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

void* poolThread(void* opaque)
{
    POOL_ctx* const ctx = static_cast<POOL_ctx*>(opaque);
    for (;;) {
        pthread_mutex_lock(&ctx->queueMutex);
        // Tested again after each wakeup, as another thread may have taken the job or the limit
        // may have changed. Shutdown is looked at only when no job can be taken, so queued jobs
        // are drained first.
        while (ctx->queueEmpty || ctx->numThreadsBusy >= ctx->threadLimit) {
            if (ctx->shutdown) {
                // Jobs still queued were taken by the threads within the limit.
                pthread_mutex_unlock(&ctx->queueMutex);
                return opaque;
            }
            pthread_cond_wait(&ctx->queuePopCond, &ctx->queueMutex);
        }
        // Copied out under the mutex, because the slot can be reused once the head moves on.
        const POOL_job job = ctx->queue[ctx->queueHead];
        ctx->queueHead = (ctx->queueHead + 1) % ctx->queueSize;
        ctx->numThreadsBusy++;
        ctx->queueEmpty = ctx->queueHead == ctx->queueTail;
        pthread_cond_signal(&ctx->queuePushCond);
        pthread_mutex_unlock(&ctx->queueMutex);

        job.function(job.opaque);

        pthread_mutex_lock(&ctx->queueMutex);
        // No queuePopCond signal is needed here: this thread goes straight back to test the queue
        // itself.
        ctx->numThreadsBusy--;
        pthread_cond_signal(&ctx->queuePushCond);
        pthread_mutex_unlock(&ctx->queueMutex);
    }
}

bool isQueueFull(const POOL_ctx* ctx)
{
    // One slot stays unused. A requested size of 3 gives 4 slots and is full at 3 jobs: head 0,
    // tail 3, (3 + 1) % 4 = 0.
    if (ctx->queueSize > 1) return ctx->queueHead == ((ctx->queueTail + 1) % ctx->queueSize);
    return ctx->numThreadsBusy == ctx->threadLimit || !ctx->queueEmpty;
}

void freeThreadsAndQueue(POOL_ctx* ctx)
{
    pthread_mutex_destroy(&ctx->queueMutex);
    pthread_cond_destroy(&ctx->queuePushCond);
    pthread_cond_destroy(&ctx->queuePopCond);
    customFree(ctx->queue, ctx->customMem);
    customFree(ctx->threads, ctx->customMem);
    // The context goes last, since it holds the pointers and the allocator used for the others.
    customFree(ctx, ctx->customMem);
}

// Called with the mutex held.
int resizeInternal(POOL_ctx* ctx, size_t numThreads)
{
    if (numThreads <= ctx->threadCapacity) {
        if (numThreads == 0) return 1;
        // Lowering the limit leaves running jobs alone; surplus threads just wait.
        ctx->threadLimit = numThreads;
        return 0;
    }
    pthread_t* const threads = static_cast<pthread_t*>(callocWith(numThreads * sizeof(pthread_t), ctx->customMem));
    if (threads == nullptr) return 1;
    std::memcpy(threads, ctx->threads, ctx->threadCapacity * sizeof(pthread_t));
    customFree(ctx->threads, ctx->customMem);
    ctx->threads = threads;
    for (size_t i = ctx->threadCapacity; i < numThreads; ++i) {
        // New threads block on the mutex held by the caller until the resize is done. On failure
        // the ones already started stay counted, so that they get joined later, and the limit
        // keeps its old value.
        if (pthread_create(&threads[i], nullptr, poolThread, ctx) != 0) {
            ctx->threadCapacity = i;
            return 1;
        }
    }
    ctx->threadCapacity = numThreads;
    ctx->threadLimit = numThreads;
    return 0;
}

} // namespace

POOL_ctx* POOL_create_advanced(size_t numThreads, size_t queueSize, ZSTD_customMem customMem)
{
    if (numThreads == 0) return nullptr;
    POOL_ctx* const ctx = static_cast<POOL_ctx*>(callocWith(sizeof(POOL_ctx), customMem));
    if (ctx == nullptr) return nullptr;
    ctx->customMem = customMem;
    ctx->queueSize = queueSize + 1;
    ctx->queue = static_cast<POOL_job*>(callocWith(ctx->queueSize * sizeof(POOL_job), customMem));
    ctx->queueEmpty = 1;
    const int initError = pthread_mutex_init(&ctx->queueMutex, nullptr) |
                          pthread_cond_init(&ctx->queuePushCond, nullptr) |
                          pthread_cond_init(&ctx->queuePopCond, nullptr);
    ctx->threads = static_cast<pthread_t*>(callocWith(numThreads * sizeof(pthread_t), customMem));
    if (initError != 0 || ctx->queue == nullptr || ctx->threads == nullptr) {
        POOL_free(ctx);
        return nullptr;
    }
    // Set before the first thread starts, because threads read it as soon as they run.
    ctx->threadLimit = numThreads;
    for (size_t i = 0; i < numThreads; ++i) {
        if (pthread_create(&ctx->threads[i], nullptr, poolThread, ctx) != 0) {
            ctx->threadCapacity = i;
            POOL_free(ctx);
            return nullptr;
        }
    }
    ctx->threadCapacity = numThreads;
    return ctx;
}

POOL_ctx* POOL_create(size_t numThreads, size_t queueSize)
{
    return POOL_create_advanced(numThreads, queueSize, ZSTD_customMem{nullptr, nullptr, nullptr});
}

void POOL_free(POOL_ctx* ctx)
{
    if (ctx == nullptr) return;
    pthread_mutex_lock(&ctx->queueMutex);
    ctx->shutdown = 1;
    pthread_cond_broadcast(&ctx->queuePushCond);
    pthread_cond_broadcast(&ctx->queuePopCond);
    pthread_mutex_unlock(&ctx->queueMutex);
    // Joined with the mutex released, as each thread must lock it to see the flag and leave.
    for (size_t i = 0; i < ctx->threadCapacity; ++i) pthread_join(ctx->threads[i], nullptr);
    freeThreadsAndQueue(ctx);
}

int POOL_resize(POOL_ctx* ctx, size_t numThreads)
{
    if (ctx == nullptr) return 1;
    pthread_mutex_lock(&ctx->queueMutex);
    const int result = resizeInternal(ctx, numThreads);
    // Wakes all waiters, since a higher limit may let several of them take queued jobs.
    pthread_cond_broadcast(&ctx->queuePopCond);
    pthread_mutex_unlock(&ctx->queueMutex);
    return result;
}

int POOL_waitForFreeThread(POOL_ctx* ctx)
{
    pthread_mutex_lock(&ctx->queueMutex);
    // A thread taking or finishing a job signals push. The wait is bounded so
    // that a producer sharing the pool with others, whose signal another one
    // took, still sees the queue move on.
    while (!ctx->shutdown && !ctx->queueEmpty && ctx->numThreadsBusy < ctx->threadLimit) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 1000000;
        // tv_nsec must stay below one second: 999500000 + 1000000 carries into tv_sec and leaves
        // 500000.
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&ctx->queuePushCond, &ctx->queueMutex, &deadline);
    }
    // Only a snapshot: another producer may fill the queue once the mutex is released, so
    // POOL_tryAdd can still refuse.
    const int room = !ctx->shutdown && !isQueueFull(ctx);
    pthread_mutex_unlock(&ctx->queueMutex);
    return room;
}

int POOL_tryAdd(POOL_ctx* ctx, POOL_function function, void* opaque)
{
    pthread_mutex_lock(&ctx->queueMutex);
    if (isQueueFull(ctx)) {
        pthread_mutex_unlock(&ctx->queueMutex);
        return 0;
    }
    if (!ctx->shutdown) {
        ctx->queueEmpty = 0;
        ctx->queue[ctx->queueTail] = POOL_job{function, opaque};
        ctx->queueTail = (ctx->queueTail + 1) % ctx->queueSize;
        pthread_cond_signal(&ctx->queuePopCond);
    }
    pthread_mutex_unlock(&ctx->queueMutex);
    return 1;
}

} // namespace zstd_pool
