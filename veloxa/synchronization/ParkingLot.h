#pragma once
// A process-wide table of 4096 wait buckets on which threads sleep keyed by
// an address; a lot is only an identity, all lots share the buckets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace veloxa {

namespace parking_lot_detail {

struct WaitNodeBase {
  const std::uint64_t key_;
  const std::uint64_t lotid_;
  WaitNodeBase* next_{nullptr};
  WaitNodeBase* prev_{nullptr};
  // Set by the waker under the node mutex (and under the bucket mutex).
  bool signaled_;
  std::mutex mutex_;
  std::condition_variable cond_;

  WaitNodeBase(std::uint64_t key, std::uint64_t lotid)
      : key_(key), lotid_(lotid), signaled_(false) {}

  // Sleeps until signaled or the deadline; answers false on time-out.
  template <class Clock, class Duration>
  bool wait(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!signaled_) {
      if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
        cond_.wait(lock);
        continue;
      }
      if (Clock::now() >= deadline) return false;
      cond_.wait_until(lock, deadline);
    }
    return true;
  }

  void wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
    cond_.notify_one();
  }
};

// Thomas Wang's 64-bit integer mix.
constexpr std::uint64_t twang_mix64(std::uint64_t key) {
  key = (~key) + (key << 21);
  key = key ^ (key >> 24);
  key = key * 265;
  key = key ^ (key >> 14);
  key = key * 21;
  key = key ^ (key >> 28);
  key = key + (key << 31);
  return key;
}

struct Bucket {
  static constexpr std::size_t kNumBuckets = 4096;

  std::mutex mutex_;
  WaitNodeBase* head_{nullptr};
  WaitNodeBase* tail_{nullptr};
  std::atomic<std::uint64_t> count_{0};

  static Bucket& bucketFor(std::uint64_t key);

  void push_back(WaitNodeBase* node) {
    if (tail_) {
      node->prev_ = tail_;
      tail_->next_ = node;
      tail_ = node;
    } else {
      head_ = tail_ = node;
    }
  }

  void erase(WaitNodeBase* node) {
    count_.fetch_sub(1, std::memory_order_relaxed);
    if (head_ == node && tail_ == node) {
      head_ = tail_ = nullptr;
    } else if (head_ == node) {
      head_ = node->next_;
      head_->prev_ = nullptr;
    } else if (tail_ == node) {
      tail_ = node->prev_;
      tail_->next_ = nullptr;
    } else {
      node->next_->prev_ = node->prev_;
      node->prev_->next_ = node->next_;
    }
    node->next_ = node->prev_ = nullptr;
  }
};

std::uint64_t nextLotId();

}  // namespace parking_lot_detail

enum class ParkResult { Skip, Unpark, Timeout };

enum class UnparkControl { RetainContinue, RemoveContinue, RetainBreak, RemoveBreak };

template <class Data>
class ParkingLot {
  struct WaitNode : parking_lot_detail::WaitNodeBase {
    const Data data_;
    template <class D>
    WaitNode(std::uint64_t key, std::uint64_t lotid, D&& data)
        : WaitNodeBase(key, lotid), data_(std::forward<D>(data)) {}
  };

 public:
  ParkingLot() : lotid_(parking_lot_detail::nextLotId()) {}

  static std::uint64_t keyOf(const void* address) {
    return parking_lot_detail::twang_mix64(reinterpret_cast<std::uintptr_t>(address));
  }

  // Sleeps on address while toPark() (checked under the bucket lock) holds,
  // until an unpark picks this sleeper or the deadline passes.
  template <class D, class ToPark, class Clock, class Duration>
  ParkResult park_until(const void* address, D&& data, ToPark&& toPark,
                        std::chrono::time_point<Clock, Duration> deadline) {
    const std::uint64_t key = keyOf(address);
    auto& bucket = parking_lot_detail::Bucket::bucketFor(key);
    WaitNode node(key, lotid_, std::forward<D>(data));
    bucket.count_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(bucket.mutex_);
      if (!std::forward<ToPark>(toPark)()) {
        lock.unlock();
        bucket.count_.fetch_sub(1, std::memory_order_relaxed);
        return ParkResult::Skip;
      }
      bucket.push_back(&node);
    }
    if (node.wait(deadline)) return ParkResult::Unpark;
    std::lock_guard<std::mutex> lock(bucket.mutex_);
    if (node.signaled_) return ParkResult::Unpark;  // the waker already removed it
    bucket.erase(&node);
    return ParkResult::Timeout;
  }

  template <class D, class ToPark>
  ParkResult park(const void* address, D&& data, ToPark&& toPark) {
    return park_until(address, std::forward<D>(data), std::forward<ToPark>(toPark),
                      std::chrono::steady_clock::time_point::max());
  }

  // Offers every sleeper of address, oldest first, to func(data), which
  // decides whether to wake it and whether to go on.
  template <class Func>
  void unpark(const void* address, Func&& func) {
    const std::uint64_t key = keyOf(address);
    auto& bucket = parking_lot_detail::Bucket::bucketFor(key);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (bucket.count_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> lock(bucket.mutex_);
    for (auto* iter = bucket.head_; iter;) {
      auto* node = static_cast<WaitNode*>(iter);
      iter = iter->next_;
      if (node->key_ != key || node->lotid_ != lotid_) continue;
      UnparkControl result = func(node->data_);
      if (result == UnparkControl::RemoveContinue || result == UnparkControl::RemoveBreak) {
        bucket.erase(node);
        node->wake();
      }
      if (result == UnparkControl::RetainBreak || result == UnparkControl::RemoveBreak) return;
    }
  }

 private:
  const std::uint64_t lotid_;
};

}  // namespace veloxa
