/*
 * Serves ids from a per-thread block, drawing on the shared epoch when the low 16 bits are zero:
 * new thread or spent block.
 */
#include <veloxa/concurrency/ProcessLocalUniqueId.h>

#include <atomic>

namespace veloxa {

namespace {
std::atomic<std::uint64_t> epoch{0};
thread_local std::uint64_t nextId = 0;
}  // namespace

std::uint64_t processLocalUniqueId() {
  std::uint64_t id = nextId;
  if ((id & 0xffff) == 0) {
    id = epoch.fetch_add(1, std::memory_order_relaxed) << 16;
    if (id == 0) id = 1;
  }
  nextId = id + 1;
  return id;
}

}  // namespace veloxa
