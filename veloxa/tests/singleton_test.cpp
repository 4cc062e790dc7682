/*
 * Exercises process-wide singletons, a block-carving allocator, a per-key uniqueness check, a
 * one-shot baton, idle futex waits and a reference-counted cancellation state. The singleton tests
 * count constructor runs in namespace-scope atomics, and both counters and instances last as long
 * as the process, so the exact counts hold for one run per process. Where threads race, each
 * writes to its own slot or to an atomic, and results are read after the joins.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/CancellationToken.h>
#include <veloxa/detail/MemoryIdler.h>
#include <veloxa/detail/StaticSingletonManager.h>
#include <veloxa/detail/UniqueInstance.h>
#include <veloxa/memory/ReentrantAllocator.h>
#include <veloxa/synchronization/Baton.h>

using namespace std::chrono_literals;

namespace {

// Counts constructions of Slow across all tags, so making a second tagged instance raises it to 2.
std::atomic<int> slowMakes{0};
struct Slow {
  Slow() {
    ++slowMakes;
    // The pause keeps the first construction running long enough for the other threads to ask for
    // the same instance meanwhile; without it they would often arrive after the work was done.
    std::this_thread::sleep_for(20ms);
  }
  int value = 42;
};
struct TagA {};
struct TagB {};

TEST(StaticSingleton, MadeOncePerTypeAndTag) {
  Slow* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread stores into its own array element, so no lock is needed, and the joins make the
    // stores visible to the checks.
    threads.emplace_back([&, i] { seen[i] = &veloxa::detail::createGlobal<Slow, TagA>(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slowMakes.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->value, 42);
  // Another tag is another instance.
  EXPECT_NE((&veloxa::detail::createGlobal<Slow, TagB>()), seen[0]);
  EXPECT_EQ(slowMakes.load(), 2);
  // Making the TagB instance must leave the TagA entry where it was.
  EXPECT_EQ((&veloxa::detail::createGlobal<Slow, TagA>()), seen[0]);
}

// Counts attempts, including the one that throws. The post-increment yields 0 on the first
// attempt, which throws, and 1 on the second, which succeeds.
std::atomic<int> throwingMakes{0};
struct ThrowsOnce {
  ThrowsOnce() {
    if (throwingMakes++ == 0) throw std::runtime_error("first make fails");
  }
};

TEST(StaticSingleton, ThrowingMakerLeavesTheEntryEmpty) {
  EXPECT_THROW(veloxa::detail::createGlobal<ThrowsOnce>(), std::runtime_error);
  // The failed attempt must not be remembered as an instance, so this call runs the constructor
  // again. The call after it finds the stored object, which is why the total stays at 2.
  auto& made = veloxa::detail::createGlobal<ThrowsOnce>();
  EXPECT_EQ(&made, &veloxa::detail::createGlobal<ThrowsOnce>());
  EXPECT_EQ(throwingMakes.load(), 2);
}

TEST(ReentrantAllocator, BlocksAndOwnMappings) {
  veloxa::detail::reentrant_allocator_base alloc{veloxa::reentrant_allocator_options()};
  // One byte below the 4096 that gets its own mapping further down. Alignment 1 means that
  // neighbouring pieces touch without padding.
  auto* first = static_cast<unsigned char*>(alloc.allocate(4095, 1));
  // Carved from a 64 KiB block right after its 16-byte header.
  auto* block = first - 16;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
  auto* big = static_cast<unsigned char*>(alloc.allocate(4096, 1));
  EXPECT_TRUE(big < block || big >= block + 65536);  // its own mapping
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 4096, 0u);
  alloc.deallocate(big, 4096);
  // Fifteen more 4095-byte pieces fill the block; the next opens a new one.
  unsigned char* last = first;
  // The arithmetic is exact: 16 header bytes plus 16 pieces of 4095 bytes make 65536, so not one
  // byte is left for a seventeenth piece.
  for (int i = 0; i < 15; ++i) {
    auto* p = static_cast<unsigned char*>(alloc.allocate(4095, 1));
    EXPECT_EQ(p, last + 4095);
    last = p;
  }
  auto* next = static_cast<unsigned char*>(alloc.allocate(4095, 1));
  EXPECT_TRUE(next < block || next >= block + 65536);
  // Alignment is honoured inside a block.
  auto* aligned = static_cast<unsigned char*>(alloc.allocate(8, 64));
  // The piece before this one ends at block offset 16 + 4095 = 4111, which is no multiple of 64,
  // so the allocator has to skip ahead, to 4160 at the earliest.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
  EXPECT_NE(alloc.allocate(0, 8), nullptr);
  // Copies share the blocks.
  veloxa::detail::reentrant_allocator_base copy(alloc);
  EXPECT_TRUE(copy == alloc);
}

TEST(ReentrantAllocator, ConcurrentCarvingHandsOutDisjointPieces) {
  veloxa::detail::reentrant_allocator_base alloc{veloxa::reentrant_allocator_options()};
  // The outer vector is sized up front and never grows, so each thread can append to its own inner
  // vector without a lock.
  std::vector<std::vector<std::uint64_t*>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Four threads take 20000 pieces of 24 bytes, 480000 bytes in all. That cannot fit in seven
      // 64 KiB blocks, so the race also covers the moments when a new block is opened.
      for (int i = 0; i < 5000; ++i) {
        auto* p = static_cast<std::uint64_t*>(alloc.allocate(24, 8));
        // Stamps all three words with the thread number in the upper half and the index in the
        // lower, so thread 2 at index 5 writes 0x200000005. If two pieces overlapped, one stamp
        // would overwrite the other and the check after the joins would see it.
        p[0] = p[1] = p[2] = std::uint64_t(t) << 32 | std::uint64_t(i);
        got[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5000; ++i) {
      auto* p = got[t][i];
      ASSERT_EQ(p[0], std::uint64_t(t) << 32 | std::uint64_t(i));
      ASSERT_EQ(p[2], p[0]);
    }
  }
}

template <class T, class Tag, class Maker>
struct PerThreadThing {
  // A static member of a class template is instantiated only when something uses it. Taking its
  // address in touch() is that use, so the check belongs to the program's static initialisation,
  // normally before any test body runs.
  static inline veloxa::detail::UniqueInstance unique{
      veloxa::detail::UniqueInstance::TemplateTag<PerThreadThing>{}, veloxa::tag<T, Tag>,
      veloxa::tag<Maker>};
  static void touch() { (void)&unique; }
};
struct MakerOne {};
struct MakerTwo {};

// The two uses differ in tag as well as in maker, so the differing makers must not count as a
// clash. There is nothing to compare: the test passes if the process does not abort.
TEST(UniqueInstance, SameArgumentsAreAccepted) {
  PerThreadThing<int, TagA, MakerOne>::touch();
  PerThreadThing<int, TagB, MakerTwo>::touch();  // another key
}

TEST(UniqueInstanceDeathTest, DifferingTrailingArgumentsAbort) {
  // The threadsafe style runs the test binary afresh for the child, so the result does not depend
  // on threads or state in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using veloxa::detail::UniqueInstance;
  // Both objects share the key of long and TagA, so building the second with another maker must
  // abort. The message is matched as a regular expression, hence the escaped parentheses and dots,
  // and names the first registration before the second.
  EXPECT_DEATH(
      {
        UniqueInstance a(UniqueInstance::TemplateTag<PerThreadThing>{}, veloxa::tag<long, TagA>,
                         veloxa::tag<MakerOne>);
        UniqueInstance b(UniqueInstance::TemplateTag<PerThreadThing>{}, veloxa::tag<long, TagA>,
                         veloxa::tag<MakerTwo>);
      },
      "Overloaded unique instance over <long, \\(anonymous namespace\\)::TagA, \\.\\.\\.> with "
      "differing trailing arguments:\n"
      "  \\(anonymous namespace\\)::PerThreadThing<long, \\(anonymous namespace\\)::TagA, "
      "\\(anonymous namespace\\)::MakerOne>\n"
      "  \\(anonymous namespace\\)::PerThreadThing<long, \\(anonymous namespace\\)::TagA, "
      "\\(anonymous namespace\\)::MakerTwo>\n");
}

TEST(Baton, PostBeforeWaitAndAcrossThreads) {
  veloxa::Baton<> early;
  early.post();
  EXPECT_TRUE(early.ready());
  auto start = std::chrono::steady_clock::now();
  early.wait();
  EXPECT_TRUE(early.try_wait_for(0ms));
  // A generous bound: it only has to tell an immediate return from a real wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  veloxa::Baton<> late;
  // Posting only once the state reads WAITING makes sure that the post meets a sleeping waiter. An
  // earlier post would take the other path, and the final state would not be LATE_DELIVERY.
  std::thread poster([&] {
    while (late.stateForTesting() != veloxa::Baton<>::WAITING) std::this_thread::sleep_for(1ms);
    late.post();
  });
  late.wait();
  poster.join();
  EXPECT_EQ(late.stateForTesting(), veloxa::Baton<>::LATE_DELIVERY);
}

TEST(Baton, TimeOutLeavesStateFourAndLaterPostDoesNothing) {
  veloxa::Baton<> b;
  EXPECT_FALSE(b.try_wait_for(10ms));
  EXPECT_EQ(b.stateForTesting(), veloxa::Baton<>::TIMED_OUT);
  b.post();
  EXPECT_EQ(b.stateForTesting(), veloxa::Baton<>::TIMED_OUT);
  // A deadline already passed answers false without waiting.
  veloxa::Baton<> past;
  EXPECT_FALSE(past.try_wait_until(std::chrono::steady_clock::now() - 1s));
}

TEST(Baton, ManyHandOffs) {
  for (int i = 0; i < 200; ++i) {
    veloxa::Baton<> b;
    std::thread t([&] { b.post(); });
    // Odd rounds use the plain wait and even rounds the timed one, so both meet posts that land
    // before, during or after the waiter settles.
    if (i % 2) {
      b.wait();
    } else {
      EXPECT_TRUE(b.try_wait_for(60s));
    }
    // The thread refers to this round's baton, so it must end before the baton goes out of scope.
    t.join();
  }
}

TEST(MemoryIdler, VariedIdleTimeoutAndIdleWaits) {
  using veloxa::detail::MemoryIdler;
  EXPECT_EQ(MemoryIdler::defaultIdleTimeout.load(), std::chrono::seconds(5));
  EXPECT_FALSE(FLAGS_veloxa_memory_idler_purge_arenas);
  for (int i = 0; i < 50; ++i) {
    // The time-out is varied from call to call, so the test takes 50 samples and checks the range:
    // from the 5 s default up to, but not including, one and a half times that.
    auto t = MemoryIdler::getVariationTimeout();
    EXPECT_GE(t, std::chrono::seconds(5));
    EXPECT_LT(t, std::chrono::milliseconds(7500));
  }
  veloxa::detail::Futex word{7};
  // The word holds 7 while the caller expects 8, so the wait has to return at once instead of
  // sleeping.
  EXPECT_EQ(MemoryIdler::futexWait(word, 8), veloxa::detail::FutexResult::VALUE_CHANGED);
  // A short idle time-out passes the idle point, then waits for the deadline.
  auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_EQ(MemoryIdler::futexWaitUntil(word, 7, deadline, ~0u, 5ms),
            veloxa::detail::FutexResult::TIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // Negative idle time-outs skip idling.
  EXPECT_EQ(MemoryIdler::futexWaitUntil(word, 7, std::chrono::steady_clock::now() + 5ms, ~0u,
                                        std::chrono::milliseconds(-1)),
            veloxa::detail::FutexResult::TIMEDOUT);
}

// The state deletes itself, so the count is static and can be read after the object is gone. The
// objects must come from new.
struct CountedState : veloxa::detail::CancellationState {
  static inline int destroyed = 0;
  ~CountedState() override { ++destroyed; }
};

TEST(CancellationState, RequestOnceAndDeleteOnLastDrop) {
  using CS = veloxa::detail::CancellationState;
  auto* s = new CountedState();
  EXPECT_EQ(s->stateForTesting(), CS::kSourceReferenceCountIncrement);
  // The answer tells whether cancellation had already been requested, so the first caller gets
  // false and later callers true.
  EXPECT_FALSE(s->requestCancellation());
  EXPECT_EQ(s->stateForTesting(),
            CS::kSourceReferenceCountIncrement | CS::kCancellationRequestedFlag);
  EXPECT_TRUE(s->requestCancellation());
  EXPECT_TRUE(s->isCancellationRequested());
  EXPECT_EQ(s->stateForTesting(),
            CS::kSourceReferenceCountIncrement | CS::kCancellationRequestedFlag);
  s->addSourceReference();
  s->removeSourceReference();
  EXPECT_EQ(CountedState::destroyed, 0);
  // Drops the last reference and deletes the object; s must not be used after this.
  s->removeSourceReference();
  EXPECT_EQ(CountedState::destroyed, 1);

  // Racing requests: exactly one answers false.
  auto* raced = CS::create();
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!raced->requestCancellation()) ++firsts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 1);
  raced->lock();
  EXPECT_NE(raced->stateForTesting() & CS::kLockedFlag, 0u);
  raced->unlock();
  // Cancellation was requested above, so this call must refuse. False means that the lock was not
  // taken, so no unlock follows.
  EXPECT_FALSE(raced->tryLockAndCancelUnlessCancelled());
  raced->removeSourceReference();
}

}  // namespace
