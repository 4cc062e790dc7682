/*
 * Builds the one shared InlineExecutor on first use and caches its address for later calls.
 */
#include <veloxa/executors/InlineExecutor.h>

namespace veloxa {

std::atomic<InlineExecutor*> InlineExecutor::cache_{nullptr};

InlineExecutor& InlineExecutor::instance_slow() noexcept {
  static InlineExecutor instance;
  cache_.store(&instance, std::memory_order_release);
  return instance;
}

}  // namespace veloxa
