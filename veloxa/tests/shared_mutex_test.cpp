/*
 * Checks the shared mutex by reading its state word and the reader slots as threads take and
 * release it. A first reader is counted inline in the word, while later ones may defer by storing
 * the mutex address in a slot outside it. A writer moves deferred readers into the count before it
 * sleeps. The directed tests force these states one at a time, and the stress runs mix the locking
 * calls at random over data the mutex guards.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/SharedMutex.h>

using namespace std::chrono_literals;
using veloxa::SharedMutexToken;

namespace {

using WP = veloxa::SharedMutexWritePriority;
using RP = veloxa::SharedMutexReadPriority;

// Extracts the inline reader count by masking its field and dividing by the value of one reader.
// Deferred readers do not show here until a writer transfers them.
template <class M>
std::uint32_t sharedCount(const M& m) {
  return (m.stateForTesting() & M::kHasS) / M::kIncrHasS;
}

// Polls once a millisecond with no time limit, so a condition that never comes true hangs the
// test.
template <class Pred>
void waitUntil(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

TEST(SharedMutex, MaxDeferredReadersByCpuCount) {
  // Twice the CPU count, rounded up to a power of two and kept between 2 and 512: 10 CPUs give 20,
  // then 32, and 300 give 600, cut to 512.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 2}, {1, 2}, {2, 4}, {8, 16}, {10, 32}, {256, 512}, {300, 512}};
  for (auto [cpus, slots] : cases) {
    EXPECT_EQ(veloxa::shared_mutex_detail::maxDeferredReadersForCpuCount(cpus), slots) << cpus;
  }
}

TEST(SharedMutex, FirstReaderInlineSecondDeferred) {
  WP m;
  SharedMutexToken t1, t2;
  m.lock_shared(t1);
  EXPECT_EQ(t1.state_, SharedMutexToken::State::LockedInlineShared);
  EXPECT_EQ(sharedCount(m), 1u);
  // With one reader already inside, the second goes to a slot, so the inline count stays at 1.
  m.lock_shared(t2);
  EXPECT_EQ(t2.state_, SharedMutexToken::State::LockedDeferredShared);
  EXPECT_NE(m.stateForTesting() & WP::kMayDefer, 0u);
  EXPECT_EQ(sharedCount(m), 1u);
  EXPECT_EQ(WP::slotValueForTesting(t2.slot_), reinterpret_cast<std::uintptr_t>(&m));
  // A tokenless deferred reader marks its slot with bit 0.
  std::thread([&] {
    m.lock_shared();
    bool found = false;
    for (std::uint32_t s = 0; s < veloxa::shared_mutex_detail::getMaxDeferredReaders(); ++s) {
      // The mutex address is aligned, which leaves bit 0 free to tell tokenless readers from those
      // with a token.
      found |= WP::slotValueForTesting(s) == (reinterpret_cast<std::uintptr_t>(&m) | 1);
    }
    EXPECT_TRUE(found);
    m.unlock_shared();
  }).join();
  // The token remembers its slot, and releasing it empties that slot without touching the inline
  // count.
  m.unlock_shared(t2);
  EXPECT_EQ(WP::slotValueForTesting(t2.slot_), 0u);
  m.unlock_shared(t1);
  EXPECT_EQ(sharedCount(m), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(SharedMutex, ExclusiveWaitsForDeferredReadersAndTransfersThem) {
  WP m;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      m.lock_shared();  // the first goes inline, the others defer
      ++holding;
      waitUntil([&] { return release.load(); });
      m.unlock_shared();
    });
    // Admits the readers one by one, so that the first is surely inline before the next tries to
    // defer.
    waitUntil([&] { return holding.load() == i + 1; });
  }
  // With few slots (few CPUs) a reader may have found its slots taken and
  // counted itself inline instead; most sit in slots.
  EXPECT_LT(sharedCount(m), 4u);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    m.lock();
    writerIn = true;
    m.unlock();
  });
  // After its spin and yield phases the writer has moved the three deferred
  // readers into the count and sleeps until they leave.
  waitUntil([&] { return sharedCount(m) == 4; });
  EXPECT_FALSE(writerIn.load());
  // Masking bit 0 ignores the tokenless mark, so the check is that no slot still holds an address
  // after the transfer.
  for (std::uint32_t s = 0; s < veloxa::shared_mutex_detail::getMaxDeferredReaders(); ++s) {
    EXPECT_EQ(WP::slotValueForTesting(s) & ~std::uintptr_t(1), 0u) << s;
  }
  release = true;
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  // The readers now leave through the count, and the writer's unlock leaves at most waiting bits
  // behind.
  EXPECT_EQ(m.stateForTesting() & ~WP::kWaitingAny, 0u);
}

TEST(SharedMutex, TryLockFailsAfterItsSpinAndBlocksReadersMeanwhile) {
  WP m;
  std::atomic<bool> release{false}, holding{false};
  std::thread reader([&] {
    m.lock_shared();
    holding = true;
    waitUntil([&] { return release.load(); });
    m.unlock_shared();
  });
  waitUntil([&] { return holding.load(); });
  auto start = std::chrono::steady_clock::now();
  // The reader holds on throughout, so the attempt spins for its full duration before giving up.
  EXPECT_FALSE(m.try_lock());
  EXPECT_GE(std::chrono::steady_clock::now() - start, veloxa::detail::kSpinDuration);
  // A failed attempt has to take back the bits it set, or later readers would be held off by a
  // writer that is gone.
  EXPECT_EQ(m.stateForTesting() & (WP::kHasE | WP::kBegunE | WP::kPrevDefer), 0u);
  // Shared locking still works after the failed attempt.
  m.lock_shared();
  m.unlock_shared();
  release = true;
  reader.join();
  EXPECT_TRUE(m.try_lock());
  // Held exclusively: a second try fails.
  std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
  m.unlock();
}

TEST(SharedMutex, ReaderPriorityLetsReadersInWhileExclusiveHasBegun) {
  RP m;
  SharedMutexToken first;
  m.lock_shared(first);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    m.lock();
    writerIn = true;
    m.unlock();
  });
  // The begun bit without the held bit shows that the writer has announced itself and is waiting
  // for the first reader.
  waitUntil([&] { return (m.stateForTesting() & RP::kBegunE) != 0; });
  EXPECT_EQ(m.stateForTesting() & RP::kHasE, 0u);
  SharedMutexToken second;
  m.lock_shared(second);  // gets in while the writer waits
  // With a writer begun the reader is counted inline rather than deferred, so the count rises to
  // 2.
  EXPECT_EQ(second.state_, SharedMutexToken::State::LockedInlineShared);
  EXPECT_EQ(sharedCount(m), 2u);
  EXPECT_FALSE(writerIn.load());
  m.unlock_shared(second);
  m.unlock_shared(first);
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

TEST(SharedMutex, DowngradeKeepsWritersOut) {
  WP m;
  m.lock();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    m.lock();
    writerIn = true;
    m.unlock();
  });
  // Gives the writer time to block on the exclusive lock before the downgrade.
  std::this_thread::sleep_for(5ms);
  // The change from exclusive to shared must leave no gap in which the waiting writer could get
  // in.
  m.unlock_and_lock_shared();
  EXPECT_EQ(sharedCount(m), 1u);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(writerIn.load());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

TEST(SharedMutex, HolderMisuseRaisesSystemErrors) {
  WP m;
  std::shared_lock<WP> holder(m);
  EXPECT_TRUE(holder.owns_lock());
  try {
    // The holder already owns the lock, so a second lock must be reported as a deadlock instead of
    // being attempted.
    holder.lock();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  holder.unlock();
  try {
    // Ownership was given up above, so this fails in the holder without releasing the mutex twice.
    holder.unlock();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EPERM, std::generic_category()));
  }
  std::shared_lock<WP> empty;
  try {
    // A holder with no mutex attached fails with the same code as an unlock without ownership.
    empty.lock();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EPERM, std::generic_category()));
  }
  {
    std::shared_lock<WP> a(m);
    std::shared_lock<WP> b(m);  // deferred into a slot
    EXPECT_EQ(b.token().state_, SharedMutexToken::State::LockedDeferredShared);
  }
  // Leaving the block released b's slot through its token and a through the inline count.
  EXPECT_EQ(m.stateForTesting() & WP::kHasS, 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(SharedMutex, DestructionClearsStaleTokenlessSlots) {
  // Raw storage lets the destructor be called by hand while the address stays valid to compare
  // with the slots.
  alignas(WP) unsigned char storage[sizeof(WP)];
  auto* m = new (storage) WP();
  m->lock_shared();  // inline, never released
  m->lock_shared();  // deferred tokenless, never released
  auto tokenless = reinterpret_cast<std::uintptr_t>(m) | 1;
  auto countSlots = [&] {
    int n = 0;
    for (std::uint32_t s = 0; s < veloxa::shared_mutex_detail::getMaxDeferredReaders(); ++s)
      n += WP::slotValueForTesting(s) == tokenless;
    return n;
  };
  EXPECT_EQ(countSlots(), 1);
  // The destructor must clear the slot. Otherwise a mutex built later at the same address would
  // appear to have a reader.
  m->~WP();
  EXPECT_EQ(countSlots(), 0);
}

// Readers check that a writer's two-step update is never seen half done;
// writers check they are alone.
template <class M>
void stress(int threads, int opsPerThread) {
  M m;
  std::atomic<int> writers{0}, readers{0};
  // Plain longs guarded by m. They are equal whenever no writer is inside, so a difference seen by
  // a reader means exclusion failed.
  long a = 0, b = 0;
  std::atomic<long> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A fixed seed for each thread repeats the same choice of operations from run to run, though
      // not their interleaving.
      std::minstd_rand rng(unsigned(t) + 1);
      for (int i = 0; i < opsPerThread; ++i) {
        // Of 100 values, 0 to 4 write, 5 to 49 read with a token, 50 to 74 read without one, and
        // 75 to 99 use a holder. Among the writers, 0 only tries the lock and 1 downgrades.
        unsigned r = rng() % 100;
        if (r < 5) {
          bool locked = true;
          if (r == 0) {
            locked = m.try_lock();
          } else {
            m.lock();
          }
          if (!locked) continue;
          // Both counters are raised after locking and lowered before unlocking, so a nonzero one
          // here means another thread really is inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++failures;
          ++a;
          ++b;
          // Lowered while the lock is still exclusive; after a downgrade or unlock, an arriving
          // reader would count it as a failure.
          writers.fetch_sub(1);
          if (r == 1) {
            m.unlock_and_lock_shared();
            readers.fetch_add(1);
            // Other readers may be inside by now, but no writer can be, so the pair must still
            // match.
            if (a != b) ++failures;
            readers.fetch_sub(1);
            m.unlock_shared();
          } else {
            m.unlock();
          }
        } else if (r < 50) {
          SharedMutexToken token;
          m.lock_shared(token);
          readers.fetch_add(1);
          if (writers.load() != 0 || a != b) ++failures;
          readers.fetch_sub(1);
          m.unlock_shared(token);
        } else if (r < 75) {
          m.lock_shared();
          readers.fetch_add(1);
          if (writers.load() != 0 || a != b) ++failures;
          readers.fetch_sub(1);
          m.unlock_shared();
        } else {
          std::shared_lock<M> holder(m);
          readers.fetch_add(1);
          if (writers.load() != 0 || a != b) ++failures;
          readers.fetch_sub(1);
          // An early unlock checks that the holder's destructor does not release a second time.
          if (r == 99) holder.unlock();
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Waiting and may-defer bits may outlast the last holder; a leftover count or exclusive bit
  // would mean a lost release.
  EXPECT_EQ(m.stateForTesting() & ~M::kWaitingAny & ~M::kMayDefer, 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(SharedMutexStress, WritePriority) { stress<WP>(8, 100000); }
TEST(SharedMutexStress, ReadPriority) { stress<RP>(8, 100000); }
TEST(SharedMutexStress, SuppressTSAN) { stress<veloxa::SharedMutexSuppressTSAN>(4, 20000); }

}  // namespace
