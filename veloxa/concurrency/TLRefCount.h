/*
 * Each thread adds its changes to its own LocalRefCount through update(), without writing a shared
 * counter. useGlobal() announces the switch in state_, then folds the local counts into
 * globalCount_ with collect(); from then on update() answers false and the operators work on
 * globalCount_. Local mode never reports zero, so useGlobal() has to come before anyone relies on
 * operator-- to find the last reference.
 */
#pragma once
// A reference count kept per thread while it is read-mostly, then switched to
// one global count (useGlobal) before it may reach zero.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <veloxa/ThreadLocal.h>

namespace veloxa {

class TLRefCount {
 public:
  using Int = std::int64_t;

  TLRefCount()
      : collectGuard_(this, [](void*) {}), localCount_([this] { return new LocalRefCount(*this); }) {}
  TLRefCount(const TLRefCount&) = delete;
  TLRefCount& operator=(const TLRefCount&) = delete;

  // In local mode both answer 42, a positive placeholder.
  Int operator++() noexcept {
    if (localCount_->update(1)) return 42;
    waitForTransition();
    Int value = globalCount_.load(std::memory_order_acquire);
    do {
      if (value == 0) return 0;  // a count that reached zero is never revived
    } while (!globalCount_.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel));
    return value + 1;
  }
  Int operator--() noexcept {
    if (localCount_->update(-1)) return 42;
    waitForTransition();
    return globalCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
  Int operator*() const noexcept {
    if (state_.load(std::memory_order_acquire) != State::GLOBAL) return 42;
    return globalCount_.load(std::memory_order_acquire);
  }

  void useGlobal() noexcept {
    TLRefCount* one[] = {this};
    useGlobal(one);
  }

  // Switches all counts together: one visit of all threads per count.
  template <class Container>
  static void useGlobal(const Container& counts) noexcept {
    // Held until return, so a count may occur only once in the container: its mutex would
    // otherwise be locked twice.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (TLRefCount* c : counts) {
      locks.emplace_back(c->globalMutex_);
      c->state_.store(State::GLOBAL_TRANSITION, std::memory_order_relaxed);
    }
    // Pairs with the fence in update(): either the updating thread sees the transition, or
    // collect() sees its new count.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (TLRefCount* c : counts) {
      std::weak_ptr<void> guard = c->collectGuard_;
      c->collectGuard_.reset();
      // A thread may hold a copy of the guard without having been visited yet, so the visits
      // repeat until no local count holds one.
      while (!guard.expired()) {
        auto accessor = c->localCount_.accessAllThreads();
        for (auto& local : accessor) local.collect();
      }
      c->state_.store(State::GLOBAL, std::memory_order_release);
    }
  }

 private:
  enum class State : std::int32_t { LOCAL = 0, GLOBAL_TRANSITION = 1, GLOBAL = 2 };

  // useGlobal() keeps globalMutex_ until GLOBAL is published. Waiting for it once ensures that
  // globalCount_ includes the local counts; a partial sum could show a false zero.
  void waitForTransition() noexcept {
    if (state_.load(std::memory_order_acquire) == State::GLOBAL_TRANSITION) {
      std::lock_guard<std::mutex> g(globalMutex_);
    }
  }

  class LocalRefCount {
   public:
    explicit LocalRefCount(TLRefCount& owner) : owner_(owner) {
      std::lock_guard<std::mutex> g(owner.globalMutex_);
      collectGuard_ = owner.collectGuard_;
    }
    ~LocalRefCount() { collect(); }

    void collect() noexcept {
      {
        std::lock_guard<std::mutex> g(mutex_);
        // An empty guard means already collected, so a visit and the destructor cannot add the
        // same count twice.
        if (!collectGuard_) return;
        collectCount_ = count_.load(std::memory_order_relaxed);
        owner_.globalCount_.fetch_add(collectCount_, std::memory_order_acq_rel);
        collectGuard_.reset();
      }
      while (inUpdate_.load(std::memory_order_acquire)) std::this_thread::yield();
    }

    bool update(Int delta) noexcept {
      if (owner_.state_.load(std::memory_order_acquire) != State::LOCAL) return false;
      inUpdate_.store(true, std::memory_order_relaxed);
      Int count = count_.load(std::memory_order_relaxed) + delta;
      count_.store(count, std::memory_order_release);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      bool applied = true;
      if (owner_.state_.load(std::memory_order_acquire) != State::LOCAL) {
        std::lock_guard<std::mutex> g(mutex_);
        // If the count went from 4 to 5 and collect() took 5, the update is included; if it took
        // 4, false makes the caller repeat the change on globalCount_.
        if (!collectGuard_) applied = collectCount_ == count;
      }
      inUpdate_.store(false, std::memory_order_release);
      return applied;
    }

   private:
    std::atomic<Int> count_{0};
    std::atomic<bool> inUpdate_{false};
    TLRefCount& owner_;
    std::mutex mutex_;
    Int collectCount_{0};
    std::shared_ptr<void> collectGuard_;
  };

  std::atomic<State> state_{State::LOCAL};
  // Starts with one reference: local counts of +3 and -1 give 3 after the switch.
  std::atomic<Int> globalCount_{1};
  std::mutex globalMutex_;
  // Owns nothing, as its deleter is empty; its copies only show which local counts are still
  // uncollected.
  std::shared_ptr<void> collectGuard_;
  // Last, so the local counts are collected before the rest goes.
  ThreadLocal<LocalRefCount, TLRefCount> localCount_;
};

}  // namespace veloxa
