/*
 * Checks how CPUs are mapped to stripes and how the per-stripe allocator places small chunks. The
 * spreader tests replace the CPU lookup with a fake that reports fakeCpu, so the stripe for a
 * chosen CPU can be predicted on any machine. The allocator tests look at addresses, reuse and the
 * guard that supplies stripe settings to CoreAllocator. Where an untouched allocator or a fatal
 * error is needed, the work is done in a child process.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/concurrency/CacheLocality.h>

namespace {

unsigned fakeCpu = 0;
int fakeGetcpu(unsigned* cpu, unsigned* node, void*) {
  // Either pointer may be null when the caller wants just one of the two values.
  if (cpu) *cpu = fakeCpu;
  if (node) *node = fakeCpu;
  return 0;
}
veloxa::Getcpu::Func pickFake() { return &fakeGetcpu; }
const veloxa::CacheLocality& eightCpus() {
  // Static, because the function returns a reference that must outlive the call.
  static const veloxa::CacheLocality l = veloxa::CacheLocality::uniform(8);
  return l;
}

TEST(CacheLocality, DescriptionsFromClasses) {
  auto u = veloxa::CacheLocality::uniform(4);
  EXPECT_EQ(u.numCpus, 4u);
  EXPECT_EQ(u.numCachesByLevel, std::vector<std::size_t>{1});
  EXPECT_EQ(u.localityIndexByCpu, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Two cores with two hyperthreads each, numbered apart: siblings become
  // neighbours in the locality order.
  veloxa::CacheLocality ht({{0, 0}, {1, 0}, {0, 0}, {1, 0}});
  // Each CPU lists its cache class per level: classes 0 and 1 at the first level make two caches,
  // and class 0 throughout the second makes one.
  EXPECT_EQ(ht.numCachesByLevel, (std::vector<std::size_t>{2, 1}));
  // CPUs 0 and 2 share a core and take places 0 and 1; CPUs 1 and 3 take 2 and 3.
  EXPECT_EQ(ht.localityIndexByCpu, (std::vector<std::size_t>{0, 2, 1, 3}));
  EXPECT_GE(veloxa::CacheLocality::system<>().numCpus, 1u);
}

TEST(AccessSpreader, StripeTable) {
  // A private state keeps the fake CPU source out of the one the process itself uses.
  auto* state = new veloxa::detail::AccessSpreaderBase::GlobalState();
  ASSERT_TRUE(veloxa::detail::AccessSpreaderBase::initialize(*state, &pickFake, &eightCpus));
  using AS = veloxa::AccessSpreader<std::atomic>;
  // Eight CPUs over four stripes puts two neighbours on each. Larger CPU numbers wrap: 9 acts as 1
  // and gives stripe 0, 266 acts as 2 and gives stripe 1.
  const std::pair<unsigned, std::size_t> fourStripes[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2},
                                                          {5, 2}, {6, 3}, {7, 3}, {9, 0}, {266, 1}};
  for (auto [cpu, stripe] : fourStripes) {
    fakeCpu = cpu;
    EXPECT_EQ(AS::current(4, *state), stripe) << cpu;
  }
  for (unsigned cpu : {0u, 5u, 200u}) {
    fakeCpu = cpu;
    EXPECT_EQ(AS::current(0, *state), 0u);
    EXPECT_EQ(AS::current(1, *state), 0u);
    // Stripe counts above 256 behave like 256.
    EXPECT_EQ(AS::current(1000, *state), AS::current(256, *state));
  }
  // The cached lookup refreshes its CPU only every 32nd call.
  fakeCpu = 2;
  EXPECT_EQ(AS::cachedCurrent(8, *state), 2u);
  fakeCpu = 6;
  // The first call read CPU 2. These 31 calls still answer from the cache, and the one after them
  // notices CPU 6.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(AS::cachedCurrent(8, *state), 2u) << i;
  EXPECT_EQ(AS::cachedCurrent(8, *state), 6u);
  delete state;
}

TEST(AccessSpreader, SequentialThreadIds) {
  // The spreader's start-up lookup asked first, on the loading thread.
  EXPECT_EQ(veloxa::SequentialThreadId::get(), 1u);
  unsigned first = 0, second = 0;
  // Joined before the next thread starts, so the ids are handed out in a known order. The second
  // thread gets a new id although the first has exited.
  std::thread([&] { first = veloxa::SequentialThreadId::get(); }).join();
  std::thread([&] { second = veloxa::SequentialThreadId::get(); }).join();
  EXPECT_GT(first, 1u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(veloxa::SequentialThreadId::get(), 1u);
}

TEST(CoreMalloc, SmallChunksAvoid128ByteAlignment) {
  // Stripe allocator 0 of a fresh child: its 8-byte class is untouched.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child reports through its exit status, since test failures recorded there would not
    // reach the parent.
    int failures = 0;
    auto* first = static_cast<unsigned char*>(veloxa::coreMalloc(8, 1, 0));
    auto block = reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t(4095);
    // Offset 0 of the 4096-byte block is 128-byte aligned, so the first chunk starts at 8.
    failures += reinterpret_cast<std::uintptr_t>(first) != block + 8;
    void* chunk = first;
    for (int i = 2; i <= 16; ++i) chunk = veloxa::coreMalloc(8, 1, 0);
    // Chunks 1 to 15 fill offsets 8 to 120. The 16th would land on 128, which is skipped, so it
    // sits at 136.
    failures += reinterpret_cast<std::uintptr_t>(chunk) != block + 136;
    // Freed and allocated again: the same address.
    veloxa::coreFree(chunk);
    failures += veloxa::coreMalloc(8, 1, 0) != chunk;
    ::_exit(failures);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CoreMalloc, SizesAndStripes) {
  // The sizes straddle 8, 16 and 32, and end at 64.
  for (std::size_t size : {1u, 8u, 9u, 16u, 17u, 32u, 33u, 64u}) {
    for (std::size_t stripe = 0; stripe < 4; ++stripe) {
      void* p = veloxa::coreMalloc(size, 4, stripe);
      EXPECT_NE(reinterpret_cast<std::uintptr_t>(p) % 128, 0u);
      std::memset(p, 0xab, size);
      veloxa::coreFree(p);
    }
  }
  void* big = veloxa::coreMalloc(100, 4, 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 128, 0u);
  // Writes 128 bytes although 100 were requested, so the size must have been rounded up.
  std::memset(big, 0, 128);
  veloxa::coreFree(big);
  veloxa::coreFree(nullptr);

  // Must be active before the vector allocates; declared first, it also outlives the vector.
  veloxa::CoreAllocatorGuard guard(4, 2);
  std::vector<int, veloxa::CoreAllocator<int>> v;
  for (int i = 0; i < 100; ++i) v.push_back(i);
  EXPECT_EQ(v[99], 99);
}

TEST(CoreMallocDeathTest, GuardMisuseIsFatal) {
  // This style runs the statement in a newly started test process, not in a plain fork of this
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        veloxa::CoreAllocatorGuard a(2, 0);
        veloxa::CoreAllocatorGuard b(2, 1);
      },
      "CoreAllocator::Guard cannot be used recursively");
  EXPECT_DEATH(veloxa::detail::coreMallocFromGuard(8),
               "CoreAllocator::allocator called without an active Guard");
}

}  // namespace
