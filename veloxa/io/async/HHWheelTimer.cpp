/*
 * Keeps time-outs in four wheels of buckets, each wheel 256 times coarser than the one before, and
 * arms one underlying time-out for the next tick that needs work. scheduleTimeout turns a delay
 * into a due tick and place picks the bucket. On wake-up, timeoutExpired walks expireTick_ up to
 * the current tick, cascades coarse buckets into finer ones, gathers due callbacks in runNow_ and
 * runs them, then arms again. count_ covers callbacks in the buckets and in runNow_, and bitmap_
 * marks wheel 0 buckets in use.
 */
#include <veloxa/io/async/HHWheelTimer.h>

#include <algorithm>
#include <vector>

#include <glog/logging.h>

#include <veloxa/ExceptionString.h>

namespace veloxa {

HHWheelTimerBase::Callback::~Callback() {
  if (isScheduled()) cancelTimeout();
}

// Drops the time-out without calling callbackCanceled; does nothing when not scheduled.
void HHWheelTimerBase::Callback::cancelTimeout() {
  if (wheel_) wheel_->cancelImpl(this);
}

// The interval must be above zero, as both reciprocals divide by it.
HHWheelTimerBase::HHWheelTimerBase(TimeoutManager* manager, std::chrono::milliseconds interval,
                                   InternalEnum internal, std::chrono::milliseconds defaultTimeout)
    : AsyncTimeout(manager, internal),
      divMs_(reciprocal(static_cast<std::uint64_t>(interval.count()))),
      divNs_(reciprocal(static_cast<std::uint64_t>(interval.count()) * 1000000)),
      interval_(interval),
      defaultTimeout_(defaultTimeout),
      startTime_(Clock::now()) {}

HHWheelTimerBase::~HHWheelTimerBase() {
  cancelAll();
  // Tells a timeoutExpired still on the stack that its timer is gone.
  if (processingGuard_) *processingGuard_ = true;
  for (Callback* cb : runNow_) cb->wheel_ = nullptr;
  runNow_.clear();
}

// Whole intervals since the start: with 10 ms ticks, 25 ms after the start is tick 2.
std::int64_t HHWheelTimerBase::tickOf(Clock::time_point t) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - startTime_).count();
  return static_cast<std::int64_t>(divide(static_cast<std::uint64_t>(ns), divNs_));
}

// Distance from base picks the wheel, the due tick picks the bucket. With base 100, due 150 goes
// to wheel 0 bucket 150, and due 1000 to wheel 1 bucket 3 (1000 >> 8). Only wheel 0 sets bitmap
// bits; elsewhere bucket_ stays -1.
void HHWheelTimerBase::place(Callback* cb, std::int64_t due, std::int64_t base, std::int64_t current) {
  std::int64_t diff = due - base;
  Bucket* list;
  cb->bucket_ = -1;
  if (diff < 0) {
    int b = static_cast<int>(current & kMask);
    list = &buckets_[0][b];
    bitmap_[b / 64] |= 1ull << (b % 64);
    cb->bucket_ = b;
  } else if (diff <= kMask) {
    int b = static_cast<int>(due & kMask);
    list = &buckets_[0][b];
    bitmap_[b / 64] |= 1ull << (b % 64);
    cb->bucket_ = b;
  } else if (diff < (1ll << 16)) {
    list = &buckets_[1][(due >> 8) & kMask];
  } else if (diff < (1ll << 24)) {
    list = &buckets_[2][(due >> 16) & kMask];
  } else {
    // Beyond 2^32 ticks the callback takes the farthest bucket; cascade places it again from its
    // real expiration.
    std::int64_t x = diff < (1ll << 32) ? due : static_cast<std::int64_t>(static_cast<std::uint32_t>(base - 1));
    list = &buckets_[3][(x >> 24) & kMask];
  }
  cb->pos_ = list->insert(list->end(), cb);
  cb->list_ = list;
}

void HHWheelTimerBase::scheduleTimeout(Callback* cb, std::chrono::milliseconds timeout) {
  if (cb->isScheduled()) cancelImpl(cb);
  cb->context_ = RequestContext::saveContext();
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  ++count_;
  Clock::time_point now = Clock::now();
  std::int64_t c = tickOf(now);
  cb->wheel_ = this;
  cb->expiration_ = now + timeout;
  std::int64_t base = c;
  // Ticks from expireTick_ on are still to be walked, so distance counts from there if it lies
  // behind the current tick. When idle, expireTick_ is stale and is not used.
  if (processingGuard_ || isScheduled()) base = std::min(c, expireTick_);
  std::int64_t ticks = static_cast<std::int64_t>(divide(static_cast<std::uint64_t>(timeout.count()), divMs_));
  std::int64_t due = c + ticks;
  place(cb, due, base, c);
  // timeoutExpired arms the next wake-up itself once its callbacks are done.
  if (processingGuard_) return;
  // Due lies in a later block of 256 ticks, so wake at the block boundary to cascade. At c = 10
  // with 300 ticks, k is 247 and expireTick_ becomes 256.
  if (!isScheduled() && static_cast<std::uint64_t>(due ^ (c - 1)) >= kSize) {
    std::int64_t k = kSize - ((c - 1) & kMask);
    AsyncTimeout::scheduleTimeout(interval_ * k, nullptr);
    expireTick_ = c - 1 + k;
  } else if (!isScheduled() || due < expireTick_) {
    // One tick extra, because a bucket is drained only once the current tick has passed it: from
    // tick 10, a 5-tick delay is due at 15 and drained at 16 or later.
    AsyncTimeout::scheduleTimeout(interval_ * (ticks + 1), nullptr);
    expireTick_ = due;
  }
}

namespace {
// Owns itself on the heap and is deleted after its one run. Cancelling through cancelAll also runs
// it, since callbackCanceled defaults to timeoutExpired.
class FnWrapper : public HHWheelTimerBase::Callback {
 public:
  explicit FnWrapper(Function<void()> fn) : fn_(std::move(fn)) {}
  void timeoutExpired() noexcept override {
    try {
      fn_();
    } catch (...) {
      LOG(ERROR) << "HHWheelTimerBase timeout callback threw unhandled "
                 << exceptionStr(std::current_exception()).c_str();
    }
    delete this;
  }

 private:
  Function<void()> fn_;
};
}  // namespace

void HHWheelTimerBase::scheduleTimeoutFn(Function<void()> fn, std::chrono::milliseconds timeout) {
  scheduleTimeout(new FnWrapper(std::move(fn)), timeout);
}

void HHWheelTimerBase::cancelImpl(Callback* cb) {
  if (--count_ == 0) AsyncTimeout::cancelTimeout();
  cb->list_->erase(cb->pos_);
  // The bit is cleared only if the callback still sits in its wheel 0 bucket; it may have moved to
  // runNow_ or to a list of cancelAll.
  if (cb->bucket_ != -1 && cb->list_ == &buckets_[0][cb->bucket_] && cb->list_->empty()) {
    bitmap_[cb->bucket_ / 64] &= ~(1ull << (cb->bucket_ % 64));
  }
  cb->list_ = nullptr;
  cb->wheel_ = nullptr;
  cb->expiration_ = {};
}

bool HHWheelTimerBase::cascade(int wheel, int bucket, Clock::time_point now, std::int64_t nowTick) {
  Bucket taken;
  // Emptied first, so that a callback placed back into the same bucket is not visited again in
  // this loop.
  taken.swap(buckets_[wheel][bucket]);
  for (Callback* cb : taken) {
    auto remaining = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(cb->expiration_ - now).count());
    place(cb, nowTick + static_cast<std::int64_t>(divide(static_cast<std::uint64_t>(remaining), divMs_)),
          expireTick_, nowTick);
  }
  // Bucket 0 means this wheel has wrapped, so the next coarser one is due as well.
  return bucket == 0;
}

void HHWheelTimerBase::timeoutExpired() noexcept {
  Clock::time_point now = Clock::now();
  std::int64_t c = tickOf(now);
  CHECK(!processingGuard_) << "Check failed: !processingCallbacksGuard_ ";
  bool destroyed = false;
  processingGuard_ = &destroyed;
  while (expireTick_ < c) {
    int i = static_cast<int>(expireTick_ & kMask);
    // At tick 512 only wheel 1 bucket 2 cascades; at 65536 wheel 1 bucket 0 does, and then wheel 2
    // bucket 1.
    if (i == 0 && cascade(1, static_cast<int>((expireTick_ >> 8) & kMask), now, c) &&
        cascade(2, static_cast<int>((expireTick_ >> 16) & kMask), now, c)) {
      cascade(3, static_cast<int>((expireTick_ >> 24) & kMask), now, c);
    }
    bitmap_[i / 64] &= ~(1ull << (i % 64));
    ++expireTick_;
    Bucket& b = buckets_[0][i];
    for (Callback* cb : b) cb->list_ = &runNow_;
    runNow_.splice(runNow_.end(), b);
  }
  // Positions stay valid across splice; the callbacks now live in runNow_.
  while (!runNow_.empty()) {
    Callback* cb = runNow_.front();
    runNow_.pop_front();
    --count_;
    // Cleared before the call, so the callback may schedule itself again or delete itself.
    cb->wheel_ = nullptr;
    cb->list_ = nullptr;
    cb->expiration_ = {};
    RequestContextSaverScopeGuard ctx(std::move(cb->context_));
    cb->timeoutExpired();
    // The timer's memory may be gone, so no member is touched from here on.
    if (destroyed) return;
  }
  if (count_ > 0) scheduleNextWakeUp(expireTick_);
  processingGuard_ = nullptr;
}

// From t = 300 (bucket 44) with bucket 50 in use, k is 7 and expireTick_ 306. With no later bit
// set, k is 213 and expireTick_ 512, the next cascade. A t on a boundary wakes after one tick.
void HHWheelTimerBase::scheduleNextWakeUp(std::int64_t t) {
  std::int64_t k;
  int start = static_cast<int>(t & kMask);
  if (start == 0) {
    k = 1;
  } else {
    int p = -1;
    for (int w = start / 64; w < 4 && p < 0; ++w) {
      std::uint64_t bits = bitmap_[w];
      if (w == start / 64) bits &= ~0ull << (start % 64);
      if (bits) p = w * 64 + __builtin_ctzll(bits);
    }
    k = p >= 0 ? p - start + 1 : kSize - ((t - 1) & kMask);
  }
  AsyncTimeout::scheduleTimeout(interval_ * k, nullptr);
  expireTick_ = t + k - 1;
}

std::size_t HHWheelTimerBase::cancelAll() {
  if (count_ == 0) return 0;
  std::vector<Bucket> moved;
  // Callbacks point into these lists, so the vector must not reallocate; there is at most one list
  // per callback and per bucket.
  moved.reserve(std::min<std::size_t>(count_, kWheels * kSize));
  std::size_t found = 0;
  for (int w = 0; w < kWheels && found < count_; ++w) {
    for (int b = 0; b < kSize && found < count_; ++b) {
      if (buckets_[w][b].empty()) continue;
      found += buckets_[w][b].size();
      moved.emplace_back();
      moved.back().splice(moved.back().end(), buckets_[w][b]);
      for (Callback* cb : moved.back()) cb->list_ = &moved.back();
    }
  }
  bitmap_ = {};
  std::size_t handled = 0;
  auto drain = [&](Bucket& list) {
    while (!list.empty()) {
      Callback* cb = list.front();
      if (cb->isScheduled()) {
        // Keeps cancelImpl off the bitmap, which may already hold bits of time-outs scheduled by a
        // cancelled callback.
        cb->bucket_ = -1;
        cancelImpl(cb);
      } else {
        list.pop_front();
      }
      cb->callbackCanceled();
      ++handled;
    }
  };
  for (auto& list : moved) drain(list);
  for (Callback* cb : runNow_) cb->list_ = &runNow_;
  drain(runNow_);
  return handled;
}

}  // namespace veloxa
