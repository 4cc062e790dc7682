#include <veloxa/futures/Future.h>

#include <algorithm>
#include <cstdint>

#include <gflags/gflags.h>

#include <veloxa/Singleton.h>
#include <veloxa/detail/Spin.h>
#include <veloxa/futures/HeapTimekeeper.h>
#include <veloxa/futures/ThreadWheelTimekeeper.h>

DEFINE_bool(veloxa_futures_use_thread_wheel_timekeeper, false,
            "Use ThreadWheelTimekeeper for the default Future timekeeper singleton");

namespace veloxa {
namespace {
struct TimekeeperTag {};
Singleton<Timekeeper, TimekeeperTag> timekeeperSingleton([]() -> Timekeeper* {
  if (FLAGS_veloxa_futures_use_thread_wheel_timekeeper) return new ThreadWheelTimekeeper();
  return new HeapTimekeeper();
});
}  // namespace

namespace detail {
// Each caller gets its own reference, read through the per-core cache.
std::shared_ptr<Timekeeper> getTimekeeperSingleton() {
  return Singleton<Timekeeper, TimekeeperTag>::try_get();
}
}  // namespace detail
}  // namespace veloxa

namespace veloxa::futures::detail {

bool spinForResult(const CoreBase& core, std::chrono::steady_clock::time_point deadline) noexcept {
  // Long enough to cover another thread being woken to produce the result
  // (a few microseconds here), so a quick round trip costs no sleep and no
  // wake-up; short enough that a long wait burns next to nothing. The clock
  // is read once per few probes: reading it costs more than a probe.
  constexpr std::chrono::microseconds kSpin{10};
  // A thread whose watch ended empty-handed skips it for its next waits,
  // twice as many after each further miss (up to 16): where the producer
  // needs this very processor, watching only delays it.
  constexpr std::uint32_t kMaxSkips = 16;
  struct Misses {
    std::uint32_t skip = 0;
    std::uint32_t backoff = 1;
  };
  static thread_local Misses misses;
  if (misses.skip > 0) {
    --misses.skip;
    return core.hasResult();
  }
  auto spinEnd = std::chrono::steady_clock::now() + kSpin;
  auto end = std::min(deadline, spinEnd);
  while (true) {
    for (int i = 0; i < 16; ++i) {
      if (core.hasResult()) {
        misses.backoff = 1;
        return true;
      }
      veloxa::detail::asm_volatile_pause();
    }
    if (std::chrono::steady_clock::now() >= end) break;
  }
  if (core.hasResult()) {
    misses.backoff = 1;
    return true;
  }
  if (end == spinEnd) {  // a watch cut short by the caller's deadline is no miss
    misses.skip = misses.backoff;
    misses.backoff = std::min(misses.backoff * 2, kMaxSkips);
  }
  return false;
}

const exception_wrapper& cancellationError() {
  static const exception_wrapper error{FutureCancellation()};
  return error;
}

void WaitExecutor::add(Function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (detached_) {
    lock.unlock();
    return;  // the waiter gave up; the task is dropped
  }
  queue_.push_back(std::move(task));
  cv_.notify_one();
}

void WaitExecutor::markDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  cv_.notify_one();
}

bool WaitExecutor::drive(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (done_) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() && !done_) {
      return false;
    }
  }
}

void WaitExecutor::detachAndRelease() {
  std::deque<Function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detached_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  keepAliveRelease();
}

bool WaitExecutor::keepAliveAcquire() noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WaitExecutor::keepAliveRelease() noexcept {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace veloxa::futures::detail
