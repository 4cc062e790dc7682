#pragma once
// Runs each task at once on the calling thread.
#include <atomic>

#include <veloxa/Executor.h>

namespace veloxa {

class InlineExecutor : public InlineLikeExecutor {
 public:
  static InlineExecutor& instance() noexcept {
    InlineExecutor* p = cache_.load(std::memory_order_acquire);
    return p ? *p : instance_slow();
  }

  // Calls the task and returns when it returns; its exception leaves here.
  void add(Function<void()> task) override { task(); }

 private:
  static InlineExecutor& instance_slow() noexcept;
  static std::atomic<InlineExecutor*> cache_;
};

}  // namespace veloxa
