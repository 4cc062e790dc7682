/*
 * Moves the one head word between states by compare-and-swap: it holds either a count or the index
 * of the newest waiting node, so it cannot record units and waiters at once. try_wait_until()
 * takes a unit, or pushes a pool node and sleeps on that node's handoff; post() pops the newest
 * node and posts its handoff, or raises the count when nobody waits. A waiter that times out
 * unlinks itself through tryRemoveNode(), which sets the lock bit while it walks the stack; the
 * loops that change the head yield until that bit clears.
 */
#include <veloxa/synchronization/LifoSem.h>

#include <glog/logging.h>

#include <veloxa/detail/StaticSingletonManager.h>

namespace veloxa {

namespace detail {

namespace {
struct NodePoolHolder {
  alignas(128) LifoSemNodePool pool{1u << 20};
};
}  // namespace

LifoSemNodePool& lifoSemNodePool() { return createGlobal<NodePoolHolder, LifoSemRawNode>().pool; }

std::uint32_t allocLifoSemNode(LifoSemNodePool& pool) {
  std::uint32_t idx = pool.allocIndex();
  if (idx == 0) {
    LOG(FATAL) << "LifoSem: all " << pool.capacity()
               << " waiter nodes are in use; no node is left for another waiting thread";
  }
  auto& node = pool[idx];
  // A handoff still READY from an earlier wait would end the next one at once.
  node.handoff.reset();
  node.next.store(0, std::memory_order_relaxed);
  return idx;
}

}  // namespace detail

using detail::LifoSemHead;

bool LifoSem::post() {
  auto& pool = detail::lifoSemNodePool();
  while (true) {
    LifoSemHead h{head_.load(std::memory_order_acquire)};
    if (h.isLocked()) {
      sched_yield();
      continue;
    }
    if (h.isNodeIdx()) {
      auto& node = pool[h.idx()];
      // Another thread may pop and reuse this node before the swap. A pop raises the sequence
      // number, so the swap then fails even if the same index is on top again, and a stale next is
      // not installed.
      std::uint32_t next = node.next.load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(h.bits, h.withPop(next), std::memory_order_acq_rel)) {
        node.handoff.post();
        return true;
      }
    } else if (head_.compare_exchange_weak(h.bits, h.withValueIncr(1), std::memory_order_acq_rel)) {
      return false;
    }
  }
}

bool LifoSem::try_wait() {
  while (true) {
    LifoSemHead h{head_.load(std::memory_order_acquire)};
    if (h.isLocked()) {
      sched_yield();
      continue;
    }
    if (h.isNodeIdx() || h.value() == 0) return false;
    if (head_.compare_exchange_weak(h.bits, h.withValueDecr(1), std::memory_order_acq_rel)) {
      return true;
    }
  }
}

bool LifoSem::try_wait_until(std::chrono::steady_clock::time_point deadline) {
  if (try_wait()) return true;
  auto& pool = detail::lifoSemNodePool();
  std::uint32_t idx = detail::allocLifoSemNode(pool);
  auto& node = pool[idx];
  // Decrement, or push the node.
  while (true) {
    LifoSemHead h{head_.load(std::memory_order_acquire)};
    if (h.isLocked()) {
      sched_yield();
      continue;
    }
    // A post may have raised the count since try_wait() failed; queueing regardless would
    // overwrite that unit.
    if (!h.isNodeIdx() && h.value() > 0) {
      if (head_.compare_exchange_weak(h.bits, h.withValueDecr(1), std::memory_order_acq_rel)) {
        pool.recycleIndex(idx);
        return true;
      }
      continue;
    }
    // The link must be in place before the swap publishes the node, and is rewritten on each retry
    // because the top may have changed; 0 ends the stack.
    node.next.store(h.isNodeIdx() ? h.idx() : 0, std::memory_order_relaxed);
    if (head_.compare_exchange_weak(h.bits, h.withPush(idx), std::memory_order_acq_rel)) break;
  }
  if (node.handoff.try_wait_until(deadline)) {
    pool.recycleIndex(idx);
    return true;
  }
  if (tryRemoveNode(idx)) {
    pool.recycleIndex(idx);
    return false;
  }
  // A poster popped the node just now: its post is on the way.
  node.handoff.wait();
  pool.recycleIndex(idx);
  return true;
}

// Answers false when a poster has already popped idx. With the stack 7, 5, 3, removing 5 links 7
// to 3 and keeps 7 on top; removing 7 makes 5 the top.
bool LifoSem::tryRemoveNode(std::uint32_t idx) {
  auto& pool = detail::lifoSemNodePool();
  LifoSemHead h{0};
  while (true) {
    h.bits = head_.load(std::memory_order_acquire);
    if (h.isLocked()) {
      sched_yield();
      continue;
    }
    if (!h.isNodeIdx()) return false;
    if (head_.compare_exchange_weak(h.bits, h.withLock(), std::memory_order_acq_rel)) break;
  }
  bool found = false;
  std::uint64_t unlocked;
  std::uint32_t mine = pool[idx].next.load(std::memory_order_relaxed);
  if (h.idx() == idx) {
    found = true;
    unlocked = h.withPop(mine);
  } else {
    for (std::uint32_t cur = h.idx(); cur != 0;) {
      auto& n = pool[cur];
      std::uint32_t next = n.next.load(std::memory_order_relaxed);
      if (next == idx) {
        n.next.store(mine, std::memory_order_relaxed);
        found = true;
        break;
      }
      cur = next;
    }
    // The sequence number rises even though the top index stays, so a post() that read a link
    // before the lock fails its swap.
    unlocked = (h.bits & ~LifoSemHead::kIsLocked) + LifoSemHead::kSeqIncr;
  }
  // A plain store is enough: no other thread changes the head while the lock bit is set.
  head_.store(unlocked, std::memory_order_release);
  return found;
}

std::uint32_t LifoSem::valueGuess() const {
  LifoSemHead h{head_.load(std::memory_order_acquire)};
  return h.isNodeIdx() ? 0 : h.value();
}

std::uint32_t LifoSem::waiterCountForTesting() {
  auto& pool = detail::lifoSemNodePool();
  LifoSemHead h{head_.load(std::memory_order_acquire)};
  if (!h.isNodeIdx()) return 0;
  std::uint32_t n = 0;
  for (std::uint32_t cur = h.idx(); cur != 0; cur = pool[cur].next.load()) ++n;
  return n;
}

}  // namespace veloxa
