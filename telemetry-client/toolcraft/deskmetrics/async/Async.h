#pragma once
// The process-wide main dispatch queue and the helpers the client reaches it
// through. Tasks carry their caller's source position for stall reports.
#include <cstdint>
#include <memory>

#include <DispatchQueue/DispatchQueue.h>

// The process-wide main queue, created on first request.
std::shared_ptr<ombrix::DispatchQueueExecutor>& dispatch_get_main_queue();

ombrix::TaskHandle _dispatch_async(veloxa::Function<void()> func, const char* file, std::int32_t line);
ombrix::TaskHandle _dispatch_after(std::int64_t delay, veloxa::Function<void()> func, const char* file,
                                   std::int32_t line);
ombrix::TaskHandle _dispatch_repeatedly(std::int64_t period, veloxa::Function<void()> func, const char* file,
                                        std::int32_t line);

// Runs the main queue on the calling thread until asyncStop.
void asyncRun();
void asyncStop();
// Drops the process-wide reference; the next request makes a fresh queue.
void asyncCleanup();
// Waits until every immediate task queued before the call has run, or the
// timeout in microseconds has passed (0: no limit). Never on the worker.
void asyncFlush(std::uint64_t timeout);
// Arms the stall watcher: a warning after 10 s, a stall report after 100 s
// and a report when a stalled task finishes, all on "ThreadLoop".
void setAsyncTimeouts();
void initIsFinished();

namespace ombrix::detail {
// The three reports, also used with shorter durations in tests.
void reportLongTask(const char* file, std::int32_t line, std::int64_t elapsed);
void reportStall(const char* file, std::int32_t line, std::int64_t elapsed);
void reportStalledTaskFinished(const char* file, std::int32_t line, std::int64_t elapsed);
}  // namespace ombrix::detail
