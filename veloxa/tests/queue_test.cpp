#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/concurrency/UnboundedQueue.h>

namespace {

// CPU-pool shape: many producers and consumers, 64 entries, no blocking.
using CpuQueue = veloxa::UnboundedQueue<std::uint64_t, false, false, false, 6>;

template <class Q>
void runProducersConsumers(int producers, int consumers, int perProducer) {
  Q q;
  std::vector<std::vector<std::uint64_t>> got(consumers);
  std::vector<std::thread> threads;
  const int total = producers * perProducer;
  std::atomic<int> remaining{total};
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      while (remaining.fetch_sub(1) > 0) got[c].push_back(q.dequeue());
    });
  }
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) q.enqueue((std::uint64_t(p) << 32) | std::uint64_t(i));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> count(std::size_t(producers) * perProducer, 0);
  for (auto& v : got) {
    std::vector<std::int64_t> last(producers, -1);
    for (auto item : v) {
      int p = int(item >> 32), i = int(item & 0xffffffff);
      ++count[std::size_t(p) * perProducer + i];
      // Each consumer sees every producer's items in that producer's order.
      EXPECT_GT(i, last[p]);
      last[p] = i;
    }
  }
  for (int n : count) ASSERT_EQ(n, 1);  // every item exactly once
  EXPECT_EQ(q.size(), 0u);
}

TEST(UnboundedQueue, EightProducersEightConsumersEveryItemOnceInOrder) {
  runProducersConsumers<CpuQueue>(8, 8, 20000);
}

TEST(UnboundedQueue, OtherConfigurations) {
  runProducersConsumers<veloxa::UMPSCQueue<std::uint64_t, true>>(4, 1, 20000);
  runProducersConsumers<veloxa::USPSCQueue<std::uint64_t, true>>(1, 1, 50000);
  runProducersConsumers<veloxa::UMPMCQueue<std::uint64_t, true, 6>>(4, 4, 20000);
}

// Segments of two entries: every second item ends a segment, so a consumer
// frees (or retires) a segment while its producer may still be finishing the
// enqueue of that segment's last item. A single producer and consumer use no
// hazard pointers: the producer must be done with a segment before the
// consumer can take its last item.
TEST(UnboundedQueue, EverySecondItemEndsASegment) {
  runProducersConsumers<veloxa::USPSCQueue<std::uint64_t, false, 1>>(1, 1, 100000);
  runProducersConsumers<veloxa::USPSCQueue<std::uint64_t, true, 1>>(1, 1, 100000);
  runProducersConsumers<veloxa::UMPSCQueue<std::uint64_t, true, 1>>(2, 1, 20000);
  runProducersConsumers<veloxa::UMPMCQueue<std::uint64_t, false, 1>>(2, 2, 20000);
}

TEST(UnboundedQueue, TicketSixtyFourLandsInTheSecondSegment) {
  CpuQueue q;
  q.enqueue(0);  // ticket 0 allocates the next segment early
  EXPECT_EQ(q.tailMinTicketForTesting(), 0u);
  for (std::uint64_t i = 1; i < 64; ++i) q.enqueue(i);
  EXPECT_EQ(q.tailMinTicketForTesting(), 64u);  // ticket 63 moved the tail
  q.enqueue(64);
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(q.dequeue(), i);
  EXPECT_EQ(q.headMinTicketForTesting(), 64u);
  EXPECT_EQ(q.dequeue(), 64u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(UnboundedQueue, AConsumerAheadOfItsProducerGetsThatTicketsItem) {
  veloxa::UMPMCQueue<int, true> q;
  std::atomic<int> got{-1};
  std::thread consumer([&] { got = q.dequeue(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), -1);
  q.enqueue(7);
  consumer.join();
  EXPECT_EQ(got.load(), 7);
}

struct Counted {
  static inline std::atomic<int> alive{0};
  int v;
  explicit Counted(int x) : v(x) { ++alive; }
  Counted(const Counted& o) : v(o.v) { ++alive; }
  Counted(Counted&& o) noexcept : v(o.v) { ++alive; }
  ~Counted() { --alive; }
};

TEST(UnboundedQueue, DestroyedWithItemsStillQueued) {
  {
    veloxa::UnboundedQueue<Counted, false, false, false, 6> q;
    for (int i = 0; i < 300; ++i) q.enqueue(Counted(i));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(q.dequeue().v, i);
    EXPECT_EQ(q.size(), 200u);
  }
  {
    veloxa::USPSCQueue<std::unique_ptr<Counted>, true> q;
    for (int i = 0; i < 600; ++i) q.enqueue(std::make_unique<Counted>(i));
    EXPECT_EQ(q.dequeue()->v, 0);
  }
  { CpuQueue empty; }
  EXPECT_EQ(Counted::alive.load(), 0);
}

}  // namespace
