/*
 * Parks real threads on futex words and on ParkingLot addresses, then checks who is woken, who
 * times out and what is left in the wait queue. The helpers look directly into the parking lot's
 * buckets, so a test can hold back its wake until the sleeper is known to be queued instead of
 * guessing with a sleep. Most checks pair the return value of the wake with the result the sleeper
 * reports. A test that ends with sleepers still queued would disturb later ones, so each thread is
 * woken or timed out and then joined.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/detail/Futex.h>
#include <veloxa/synchronization/ParkingLot.h>

using veloxa::detail::Futex;
using veloxa::detail::FutexResult;
using veloxa::parking_lot_detail::Bucket;
using namespace std::chrono_literals;

namespace {

// Futex words and ParkingLot<int> addresses are looked up with the same key function, which lets
// these helpers serve both kinds of test.
Bucket& bucketOf(const void* p) { return Bucket::bucketFor(veloxa::ParkingLot<int>::keyOf(p)); }

// Number of sleepers of p in its bucket's list.
int sleepersOn(const void* p) {
  // Unrelated addresses can share a bucket, so the walk counts only nodes with this key. The
  // bucket's mutex keeps nodes from being linked or unlinked during the walk.
  auto& b = bucketOf(p);
  std::lock_guard<std::mutex> lock(b.mutex_);
  int n = 0;
  auto key = veloxa::ParkingLot<int>::keyOf(p);
  for (auto* node = b.head_; node; node = node->next_) n += node->key_ == key;
  return n;
}

// Waits for exactly n sleepers, not at least n, and has no deadline of its own.
void waitForSleepers(const void* p, int n) {
  while (sleepersOn(p) != n) std::this_thread::sleep_for(1ms);
}

TEST(Futex, StaleExpectedValueDoesNotSleep) {
  Futex f{5};
  // The count is compared with its earlier value, so the check is that a refused wait leaves no
  // trace in the bucket.
  auto before = bucketOf(&f).count_.load();
  EXPECT_EQ(veloxa::detail::futexWait(&f, 4), FutexResult::VALUE_CHANGED);
  EXPECT_EQ(bucketOf(&f).count_.load(), before);
  EXPECT_EQ(sleepersOn(&f), 0);
  // A wake without sleepers wakes nobody.
  EXPECT_EQ(veloxa::detail::futexWake(&f), 0);
}

// A wake reaches a sleeper only if their masks share a bit. The sleeper uses 0x1: 0x1 & 0x4 is 0,
// so it stays queued, while 0x1 & 0xf is 1, so it wakes.
TEST(Futex, WakeMasksSelectSleepers) {
  Futex f{0};
  std::atomic<int> result{-1};
  std::thread t([&] { result = int(veloxa::detail::futexWait(&f, 0, 0x1)); });
  waitForSleepers(&f, 1);
  EXPECT_EQ(veloxa::detail::futexWake(&f, INT_MAX, 0x4), 0);
  EXPECT_EQ(sleepersOn(&f), 1);
  EXPECT_EQ(veloxa::detail::futexWake(&f, INT_MAX, 0xf), 1);
  t.join();
  EXPECT_EQ(result.load(), int(FutexResult::AWOKEN));
  EXPECT_EQ(bucketOf(&f).count_.load(), 0u);
}

TEST(Futex, WakeOneTakesTheOldestSleeper) {
  Futex f{0};
  std::atomic<int> firstDone{0}, secondDone{0};
  std::thread first([&] {
    EXPECT_EQ(veloxa::detail::futexWait(&f, 0), FutexResult::AWOKEN);
    firstDone = 1;
  });
  // The second thread starts only once the first is queued; otherwise the scheduler would decide
  // which of them is the oldest.
  waitForSleepers(&f, 1);
  std::thread second([&] {
    EXPECT_EQ(veloxa::detail::futexWait(&f, 0), FutexResult::AWOKEN);
    secondDone = 1;
  });
  waitForSleepers(&f, 2);
  EXPECT_EQ(veloxa::detail::futexWake(&f, 1), 1);
  // This join returns only if the single wake went to the first thread. The second is then still
  // queued, so its flag must be 0.
  first.join();
  EXPECT_EQ(secondDone.load(), 0);
  EXPECT_EQ(sleepersOn(&f), 1);
  // A count below 1 acts as 1.
  EXPECT_EQ(veloxa::detail::futexWake(&f, 0), 1);
  second.join();
}

TEST(Futex, DeadlinesTimeOutAndLeaveNoNode) {
  Futex f{0};
  // A deadline already past must time out even though the word still holds the expected value.
  auto pastSteady = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(veloxa::detail::futexWaitUntil(&f, 0, pastSteady), FutexResult::TIMEDOUT);
  auto soonSystem = std::chrono::system_clock::now() + 20ms;
  EXPECT_EQ(veloxa::detail::futexWaitUntil(&f, 0, soonSystem), FutexResult::TIMEDOUT);
  EXPECT_GE(std::chrono::system_clock::now(), soonSystem);
  EXPECT_EQ(sleepersOn(&f), 0);
  EXPECT_EQ(bucketOf(&f).count_.load(), 0u);
  // A deadline wait still wakes on a wake.
  std::atomic<int> result{-1};
  std::thread t([&] {
    // The long deadline is only a backstop: the result has to be AWOKEN, so running into it would
    // fail the test.
    result = int(veloxa::detail::futexWaitUntil(&f, 0, std::chrono::steady_clock::now() + 60s));
  });
  waitForSleepers(&f, 1);
  EXPECT_EQ(veloxa::detail::futexWake(&f), 1);
  t.join();
  EXPECT_EQ(result.load(), int(FutexResult::AWOKEN));
}

TEST(Futex, WordsSharingABucketDoNotDisturbEachOther) {
  // Static storage keeps the large array off the stack and starts each word at 0, the value the
  // sleeper expects. The mask below gives 4096 possible buckets, so 5000 words must produce at
  // least one collision.
  static Futex words[5000];
  std::map<std::size_t, Futex*> byBucket;
  Futex* a = nullptr;
  Futex* b = nullptr;
  for (auto& w : words) {
    std::size_t bucket = veloxa::ParkingLot<int>::keyOf(&w) & 0xfff;
    auto [it, inserted] = byBucket.emplace(bucket, &w);
    if (!inserted) {
      a = it->second;
      b = &w;
      break;
    }
  }
  ASSERT_NE(a, nullptr);
  // Confirms that the mask used in the search agrees with the bucket the library really picks.
  ASSERT_EQ(&bucketOf(a), &bucketOf(b));
  std::thread t([&] { EXPECT_EQ(veloxa::detail::futexWait(a, 0), FutexResult::AWOKEN); });
  waitForSleepers(a, 1);
  EXPECT_EQ(veloxa::detail::futexWake(b), 0);
  EXPECT_EQ(sleepersOn(a), 1);
  EXPECT_EQ(veloxa::detail::futexWake(a), 1);
  t.join();
}

TEST(Futex, WakeRacingWithTimeOutAgrees) {
  // Whenever the waker counts a sleeper as woken, that sleeper reports
  // being woken too, never a time-out.
  Futex f{0};
  for (int i = 0; i < 200; ++i) {
    // Deadlines run from 50 to 290 microseconds ahead, and the wake is aimed 0 to 80 microseconds
    // before them. Varying both makes the wake land before, during and after the time-out; it may
    // even come before the thread has parked, in which case it wakes nobody.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50 + i % 7 * 40);
    std::atomic<int> result{-1};
    std::thread t([&] { result = int(veloxa::detail::futexWaitUntil(&f, 0, deadline)); });
    std::this_thread::sleep_until(deadline - std::chrono::microseconds(i % 5 * 20));
    int woken = veloxa::detail::futexWake(&f);
    t.join();
    if (woken == 1) {
      EXPECT_EQ(result.load(), int(FutexResult::AWOKEN)) << i;
    } else {
      EXPECT_NE(result.load(), int(FutexResult::AWOKEN)) << i;
    }
    ASSERT_EQ(sleepersOn(&f), 0);
  }
}

TEST(ParkingLot, LotsWithTheSameAddressAreSeparate) {
  veloxa::ParkingLot<int> lot1, lot2;
  int word = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The predicate returns true, so the thread goes on to sleep. The 7 is stored with the sleeper
    // and handed to the unpark callback.
    EXPECT_EQ(lot1.park(&word, 7, [] { return true; }), veloxa::ParkResult::Unpark);
    done = true;
  });
  waitForSleepers(&word, 1);
  int offered = 0;
  // Both lots derive the same key from the address and so search the same bucket; the callback
  // must still not be offered the other lot's sleeper.
  lot2.unpark(&word, [&](int) {
    ++offered;
    return veloxa::UnparkControl::RemoveBreak;
  });
  EXPECT_EQ(offered, 0);
  lot1.unpark(&word, [&](int data) {
    EXPECT_EQ(data, 7);
    ++offered;
    return veloxa::UnparkControl::RemoveBreak;
  });
  t.join();
  EXPECT_EQ(offered, 1);
  EXPECT_TRUE(done.load());
}

}  // namespace
