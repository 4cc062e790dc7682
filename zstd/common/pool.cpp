// The worker pool: threads wait on a ring of queued jobs; adding waits while
// the ring is full (or, with queue size 0, while a job waits or every thread
// is busy).
#include "pool.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace zstd_pool {

struct POOL_job {
    POOL_function function;
    void* opaque;
};

struct POOL_ctx {
    pthread_t* threads;
    size_t threadCount;
    POOL_job* queue;
    size_t queueHead;
    size_t queueTail;
    size_t queueSize;
    size_t numThreadsBusy;
    int queueEmpty;
    pthread_mutex_t queueMutex;
    pthread_cond_t queuePushCond;
    pthread_cond_t queuePopCond;
    int shutdown;
};

namespace {

void* poolThread(void* opaque)
{
    POOL_ctx* const ctx = static_cast<POOL_ctx*>(opaque);
    for (;;) {
        pthread_mutex_lock(&ctx->queueMutex);
        while (ctx->queueEmpty && !ctx->shutdown) pthread_cond_wait(&ctx->queuePopCond, &ctx->queueMutex);
        if (ctx->queueEmpty && ctx->shutdown) {
            pthread_mutex_unlock(&ctx->queueMutex);
            return opaque;
        }
        const POOL_job job = ctx->queue[ctx->queueHead];
        ctx->queueHead = (ctx->queueHead + 1) % ctx->queueSize;
        ctx->numThreadsBusy++;
        ctx->queueEmpty = ctx->queueHead == ctx->queueTail;
        pthread_cond_signal(&ctx->queuePushCond);
        pthread_mutex_unlock(&ctx->queueMutex);

        job.function(job.opaque);

        pthread_mutex_lock(&ctx->queueMutex);
        ctx->numThreadsBusy--;
        pthread_cond_broadcast(&ctx->queuePushCond);
        pthread_mutex_unlock(&ctx->queueMutex);
    }
}

bool isQueueFull(const POOL_ctx* ctx)
{
    if (ctx->queueSize > 1) return ctx->queueHead == ((ctx->queueTail + 1) % ctx->queueSize);
    return ctx->numThreadsBusy == ctx->threadCount || !ctx->queueEmpty;
}

void addInternal(POOL_ctx* ctx, POOL_function function, void* opaque)
{
    ctx->queueEmpty = 0;
    ctx->queue[ctx->queueTail] = POOL_job{function, opaque};
    ctx->queueTail = (ctx->queueTail + 1) % ctx->queueSize;
    pthread_cond_signal(&ctx->queuePopCond);
}

} // namespace

POOL_ctx* POOL_create(size_t numThreads, size_t queueSize)
{
    if (numThreads == 0) return nullptr;
    POOL_ctx* const ctx = static_cast<POOL_ctx*>(std::calloc(1, sizeof(POOL_ctx)));
    if (ctx == nullptr) return nullptr;
    ctx->queueSize = queueSize + 1;
    ctx->queue = static_cast<POOL_job*>(std::calloc(ctx->queueSize, sizeof(POOL_job)));
    ctx->queueEmpty = 1;
    pthread_mutex_init(&ctx->queueMutex, nullptr);
    pthread_cond_init(&ctx->queuePushCond, nullptr);
    pthread_cond_init(&ctx->queuePopCond, nullptr);
    ctx->threads = static_cast<pthread_t*>(std::calloc(numThreads, sizeof(pthread_t)));
    if (ctx->queue == nullptr || ctx->threads == nullptr) {
        POOL_free(ctx);
        return nullptr;
    }
    for (size_t i = 0; i < numThreads; ++i) {
        if (pthread_create(&ctx->threads[i], nullptr, poolThread, ctx) != 0) {
            ctx->threadCount = i;
            POOL_free(ctx);
            return nullptr;
        }
    }
    ctx->threadCount = numThreads;
    return ctx;
}

void POOL_joinJobs(POOL_ctx* ctx)
{
    pthread_mutex_lock(&ctx->queueMutex);
    while (!ctx->queueEmpty || ctx->numThreadsBusy > 0) pthread_cond_wait(&ctx->queuePushCond, &ctx->queueMutex);
    pthread_mutex_unlock(&ctx->queueMutex);
}

void POOL_free(POOL_ctx* ctx)
{
    if (ctx == nullptr) return;
    pthread_mutex_lock(&ctx->queueMutex);
    ctx->shutdown = 1;
    pthread_mutex_unlock(&ctx->queueMutex);
    pthread_cond_broadcast(&ctx->queuePushCond);
    pthread_cond_broadcast(&ctx->queuePopCond);
    for (size_t i = 0; i < ctx->threadCount; ++i) pthread_join(ctx->threads[i], nullptr);
    pthread_mutex_destroy(&ctx->queueMutex);
    pthread_cond_destroy(&ctx->queuePushCond);
    pthread_cond_destroy(&ctx->queuePopCond);
    std::free(ctx->queue);
    std::free(ctx->threads);
    std::free(ctx);
}

void POOL_add(POOL_ctx* ctx, POOL_function function, void* opaque)
{
    pthread_mutex_lock(&ctx->queueMutex);
    while (isQueueFull(ctx) && !ctx->shutdown) pthread_cond_wait(&ctx->queuePushCond, &ctx->queueMutex);
    if (!ctx->shutdown) addInternal(ctx, function, opaque);
    pthread_mutex_unlock(&ctx->queueMutex);
}

int POOL_tryAdd(POOL_ctx* ctx, POOL_function function, void* opaque)
{
    pthread_mutex_lock(&ctx->queueMutex);
    if (isQueueFull(ctx)) {
        pthread_mutex_unlock(&ctx->queueMutex);
        return 0;
    }
    addInternal(ctx, function, opaque);
    pthread_mutex_unlock(&ctx->queueMutex);
    return 1;
}

} // namespace zstd_pool
