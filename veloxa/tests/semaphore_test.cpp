/*
 * Drives the blocking primitives from real threads and checks that no wakeup, critical section or
 * pool index is lost or handed out twice. Waiters are started, given time to block or polled until
 * they have, then released by a post, store or notify and joined before results are read.
 * Single-threaded tests pin down the state words, the saturation limits and the arithmetic of the
 * index pool that supplies LifoSem's waiter nodes.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/concurrency/IndexedMemPool.h>
#include <veloxa/synchronization/AtomicNotification.h>
#include <veloxa/synchronization/DistributedMutex.h>
#include <veloxa/synchronization/LifoSem.h>
#include <veloxa/synchronization/SaturatingSemaphore.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Has no state of its own; it lets the same test body run for both template arguments.
template <class S>
struct SaturatingSemaphoreTest : testing::Test {};
using Kinds = testing::Types<veloxa::SaturatingSemaphore<true>, veloxa::SaturatingSemaphore<false>>;
TYPED_TEST_SUITE(SaturatingSemaphoreTest, Kinds);

TYPED_TEST(SaturatingSemaphoreTest, PostOnceWakesEveryWaiterAndStays) {
  TypeParam sem;
  EXPECT_FALSE(sem.try_wait_until(Clock::now() - 1s));  // deadline in the past
  // The smallest time point catches deadline arithmetic that would overflow when the current time
  // is subtracted from it.
  EXPECT_FALSE(sem.try_wait_until(Clock::time_point::min()));
  EXPECT_FALSE(sem.try_wait_for(5ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      sem.wait();
      ++woken;
    });
  }
  // Gives the waiters time to block. One that arrives later still passes, because the posted state
  // stays set.
  std::this_thread::sleep_for(20ms);
  sem.post();
  sem.post();  // no further effect
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  // A posted semaphore succeeds even though the deadline has already been reached.
  EXPECT_TRUE(sem.try_wait_until(Clock::now()));
  EXPECT_EQ(sem.stateForTesting(), 1u);
  // Resetting is left until the waiters have joined; earlier, a late one could find the state
  // cleared and block forever.
  sem.reset();
  EXPECT_FALSE(sem.try_wait());
}

TEST(AtomicNotification, WaitNotifyAndTimeout) {
  std::atomic<std::uint32_t> word{0};
  EXPECT_EQ(veloxa::atomic_wait_until(&word, 0u, Clock::now() + 10ms), std::cv_status::timeout);
  // A changed value does not wait at all.
  EXPECT_EQ(veloxa::atomic_wait_until(&word, 7u, Clock::now() + 10s), std::cv_status::no_timeout);
  // The loop rechecks the word because a wait may return without a change.
  std::thread waiter([&] {
    while (word.load() == 0) veloxa::atomic_wait(&word, 0u);
  });
  std::this_thread::sleep_for(10ms);
  // The store must come before the notify. In the other order the waiter could wake, still read 0,
  // and sleep again with no further notify coming.
  word.store(1);
  veloxa::atomic_notify_one(&word);
  waiter.join();
  std::atomic<std::uint64_t> wide{5};
  std::thread w2([&] {
    while (wide.load() == 5) veloxa::atomic_wait(&wide, std::uint64_t(5));
  });
  std::this_thread::sleep_for(10ms);
  wide.store(6);
  veloxa::atomic_notify_all(&wide);
  w2.join();
}

TEST(DistributedMutex, UncontendedRunsInlineAndLeavesTheWordZero) {
  veloxa::DistributedMutex m;
  EXPECT_EQ(m.lock_combine([] { return 41 + 1; }), 42);
  EXPECT_EQ(m.stateForTesting(), 0u);
  // The exception has to reach the caller and the lock has to be released on the way, so the word
  // is zero again afterwards.
  EXPECT_THROW(m.lock_combine([]() -> int { throw std::range_error("x"); }), std::range_error);
  EXPECT_EQ(m.stateForTesting(), 0u);
  int v = 0;
  m.lock_combine([&] { ++v; });
  EXPECT_EQ(v, 1);
}

TEST(DistributedMutex, EightThreadsEachSectionOnceWithItsOwnResultOrException) {
  veloxa::DistributedMutex m;
  constexpr int kThreads = 8, kIters = 20000;
  // Deliberately not atomic: overlapping sections could lose increments, which the final total
  // would reveal.
  std::uint64_t counter = 0;  // guarded by m
  int inside = 0;             // guarded by m: must never exceed 1
  std::atomic<int> overlaps{0}, wrong{0}, thrown{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        const bool fail = i % 97 == 0;
        try {
          // Returning the caller's own t and i exposes a result delivered to the wrong thread.
          auto r = m.lock_combine([&, i]() -> std::pair<int, int> {
            if (++inside != 1) ++overlaps;
            ++counter;
            // Must run before the throw, or a failing section would leave the count raised and
            // later sections would look like overlaps.
            --inside;
            if (fail) throw std::runtime_error(std::to_string(t) + ":" + std::to_string(i));
            return {t, i};
          });
          // Reaching this line with fail set means the expected exception never arrived.
          if (fail || r.first != t || r.second != i) ++wrong;
        } catch (const std::runtime_error& e) {
          if (!fail || e.what() != std::to_string(t) + ":" + std::to_string(i)) ++wrong;
          ++thrown;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, std::uint64_t(kThreads) * kIters);  // each section exactly once
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Rounds up the number of multiples of 97 below kIters: (20000 + 96) / 97 = 207 per thread, 1656
  // in total.
  EXPECT_EQ(thrown.load(), kThreads * ((kIters + 96) / 97));
  EXPECT_EQ(m.stateForTesting(), 0u);
}

TEST(LifoSem, ValueWithoutWaitersAndSaturation) {
  veloxa::LifoSem sem;
  EXPECT_FALSE(sem.try_wait());
  EXPECT_FALSE(sem.post());  // nobody waits: the value rises
  EXPECT_EQ(sem.valueGuess(), 1u);
  EXPECT_TRUE(sem.try_wait_for(0ms));
  EXPECT_FALSE(sem.try_wait_for(5ms));

  // The value starts one below its 32-bit maximum. The first increment reaches 0xFFFFFFFF and the
  // second leaves it there, but both advance the sequence number, giving 2.
  veloxa::detail::LifoSemHead h{0xFFFFFFFEull};
  veloxa::detail::LifoSemHead once{h.withValueIncr(1)};
  veloxa::detail::LifoSemHead twice{once.withValueIncr(1)};
  EXPECT_EQ(once.value(), 0xFFFFFFFFu);
  EXPECT_EQ(twice.value(), 0xFFFFFFFFu);
  EXPECT_FALSE(twice.isNodeIdx());
  EXPECT_EQ(twice.seq(), 2u);
  veloxa::LifoSem full(0xFFFFFFFFu);
  full.post();
  EXPECT_EQ(full.valueGuess(), 0xFFFFFFFFu);
}

TEST(LifoSem, ThreeWaitersAreWokenNewestFirst) {
  veloxa::LifoSem sem;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Each thread is started only after the previous one is counted as waiting, which fixes the
  // arrival order as 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      sem.wait();
      std::lock_guard<std::mutex> g(m);
      order.push_back(i);
    });
    while (sem.waiterCountForTesting() != std::uint32_t(i + 1)) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sem.post());  // handed to a waiter
    // Waits until the woken thread has recorded itself. Posting again sooner would let two woken
    // threads race for the mutex and scramble the order.
    while (true) {
      std::lock_guard<std::mutex> g(m);
      if (order.size() == std::size_t(i + 1)) break;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST(LifoSem, TimeoutsRacingPostsLoseNoPost) {
  veloxa::LifoSem sem;
  constexpr int kWaiters = 4, kPosts = 4000;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      while (!done) {
        // The timeout is short so that waiters often give up just as a post is choosing one of
        // them.
        if (sem.try_wait_for(std::chrono::microseconds(50))) ++taken;
      }
    });
  }
  for (int i = 0; i < kPosts; ++i) {
    sem.post();
    // The pauses let waiters time out and queue again, so posts meet both waiting and absent
    // threads.
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
  }
  std::this_thread::sleep_for(20ms);
  done = true;
  for (auto& t : waiters) t.join();
  // A post either wakes a waiter or raises the value, so draining the value and adding the
  // successful waits must give exactly kPosts.
  int left = 0;
  while (sem.try_wait()) ++left;
  EXPECT_EQ(taken.load() + left, kPosts);
  EXPECT_EQ(sem.waiterCountForTesting(), 0u);
}

TEST(IndexedMemPool, CapacityLazyPagesExhaustionAndReuse) {
  using Pool = veloxa::IndexedMemPool<std::uint64_t, 32, 200>;
  // Capacity is padded for indices parked in other local lists: 1048576 + (32 - 1) x 200 =
  // 1054776. The second case would overflow 32 bits and is capped instead.
  EXPECT_EQ(Pool::maxIndexForCapacity(1u << 20), 1054776u);
  EXPECT_EQ(Pool::maxIndexForCapacity(0xFFFFFFF0u), 0xFFFFFFFEu);
  // The waiter-node pool maps about 25 MB up front.
  auto& nodes = veloxa::detail::lifoSemNodePool();
  EXPECT_EQ(nodes.capacity(), 1054776u);
  // Slots take 24 bytes, and there is one more than the highest index because index 0 means
  // failure. The upper bound allows for rounding up to a page.
  EXPECT_GE(nodes.mappedBytes(), 24u * 1054777u);
  EXPECT_LT(nodes.mappedBytes(), 24u * 1054777u + 4096u);

  veloxa::IndexedMemPool<std::uint64_t, 1, 4> small(3);  // 3 slots
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(small.allocIndex());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(small.allocIndex(), 0u);  // exhausted
  small.recycleIndex(2);
  EXPECT_EQ(small.allocIndex(), 2u);
  // Full local lists move to the global list and come back.
  veloxa::IndexedMemPool<std::uint64_t, 1, 2> chained(10);
  std::vector<std::uint32_t> all;
  for (std::uint32_t i = 0; i < 10; ++i) all.push_back(chained.allocIndex());
  for (auto idx : all) chained.recycleIndex(idx);
  // Indices run from 1 to 10, so entry 0 stays unused.
  std::vector<bool> seen(11);
  for (int i = 0; i < 10; ++i) {
    auto idx = chained.allocIndex();
    ASSERT_NE(idx, 0u);
    EXPECT_FALSE(seen[idx]);
    seen[idx] = true;
  }
}

TEST(LifoSemDeathTest, AnExhaustedNodePoolFailsLoudly) {
  // The loop has no exit of its own; the statement ends when allocation kills the child process
  // with the expected message.
  EXPECT_DEATH(
      {
        veloxa::detail::LifoSemNodePool pool(1);
        for (;;) veloxa::detail::allocLifoSemNode(pool);
      },
      "waiter nodes are in use");
}

}  // namespace
