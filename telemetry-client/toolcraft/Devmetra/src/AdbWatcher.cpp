/*
 * Keeps a set of device serials fresh from a polling thread. Starting fills the set at once and
 * launches the thread, which merges in each later poll until teardown stops it and empties the
 * set. The mutex guards the state and is held during adb queries; the set has its own spin lock,
 * so copying it need not wait for a query.
 */
#include "toolcraft/Devmetra/src/AdbWatcher.h"

#include <adb_process_handler.h>

namespace OQX::Devmetra {

AdbWatcher::AdbWatcher(bool filter, std::shared_ptr<adb_process_handler::AdbProcessHandler> handler)
    : handler_(handler ? std::move(handler) : adb_process_handler::AdbProcessHandler::create()), filter_(filter) {}

AdbWatcher::~AdbWatcher() {
  teardown();
  handler_.reset();
}

void AdbWatcher::setIntervals(Clock::duration pollPeriod, Clock::duration limitedSpan) {
  std::lock_guard<std::mutex> lock(mutex_);
  pollPeriod_ = pollPeriod;
  limitedSpan_ = limitedSpan;
}

// The set lock: a count of readers while 0 or more, -1 while a writer holds
// it. It is held only for a copy or a merge.
void AdbWatcher::lockRead() const {
  while (true) {
    std::int32_t v = setLock_.load(std::memory_order_relaxed);
    // On success this acquire sees what the last writer released; a failed or spurious exchange
    // just loops.
    if (v >= 0 && setLock_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}
void AdbWatcher::unlockRead() const { setLock_.fetch_sub(1, std::memory_order_release); }
void AdbWatcher::lockWrite() const {
  while (true) {
    // Reset each round, because a failed exchange overwrites it with the value found.
    std::int32_t expected = 0;
    if (setLock_.compare_exchange_weak(expected, -1, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}
void AdbWatcher::unlockWrite() const { setLock_.store(0, std::memory_order_release); }

void AdbWatcher::start(bool limited) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limited_ = limited;
    // Queried before the set lock is taken, so readers are not held up. This replaces the set,
    // while the polling thread only adds to it.
    std::set<std::string> attached = handler_->getAttachedDeviceSerialIds(filter_);
    lockWrite();
    devices_ = std::move(attached);
    unlockWrite();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  if (!thread_.joinable()) {
    Clock::time_point now = Clock::now();
    // Unlimited polling counts as if the span had already passed, so that a
    // later limited start stops it at its next wake.
    pollStart_ = (limited ? now : now - limitedSpan_).time_since_epoch().count();
    thread_ = std::thread([this] { runLoop(); });
  }
}

void AdbWatcher::teardown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  // Joined without the mutex, which the loop must take again to wake and see the cleared flag.
  // Clearing the set comes after, so no late merge can refill it.
  if (thread_.joinable()) thread_.join();
  lockWrite();
  devices_.clear();
  unlockWrite();
}

std::set<std::string> AdbWatcher::devices() const {
  lockRead();
  std::set<std::string> copy = devices_;
  unlockRead();
  return copy;
}

bool AdbWatcher::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool AdbWatcher::limited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limited_;
}

void AdbWatcher::runLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    std::set<std::string> attached = handler_->getAttachedDeviceSerialIds(filter_);
    lockWrite();
    devices_.insert(attached.begin(), attached.end());
    unlockWrite();
    const Clock::time_point start{Clock::duration(pollStart_.load())};
    // With a 600 s span, an unlimited start at 1000 s stores 400 s; after a limited start at 1010
    // s the difference is at least 610 s, so polling stops.
    const bool polling = !limited_ || Clock::now() - start < limitedSpan_;
    if (polling) {
      cv_.wait_until(lock, Clock::now() + pollPeriod_, [this] { return !running_; });
    } else {
      cv_.wait(lock, [this] { return !running_; });
    }
  }
}

}  // namespace OQX::Devmetra
