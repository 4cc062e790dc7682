// Prints tasks, round trips and timer operations per second for veloxa and
// its peers: Boost asio's thread pool, std::promise/std::future, libevent.
// Each contender runs several rounds, alternating with its peer, and its
// fastest round counts, so a round slowed by other load on the machine does
// not stand for the whole run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <malloc.h>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <event2/event.h>

#include <veloxa/executors/CPUThreadPoolExecutor.h>
#include <veloxa/futures/HeapTimekeeper.h>
#include <veloxa/futures/ThreadWheelTimekeeper.h>

#include "../support/best_of.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kTasks = 1000000;
constexpr int kProducers = 4;
constexpr int kThreads = 4;
constexpr int kRoundTrips = 100000;
constexpr int kTimers = 100000;

template <class Post>
void producersInto(Post post) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kTasks / kProducers; ++i) post();
    });
  }
  for (auto& t : producers) t.join();
}

constexpr int kPoolRounds = 5;
constexpr int kTripRounds = 3;
constexpr int kTimerRounds = 5;

// Seconds from the first task posted to the pool's join, pool made beforehand.
double veloxaPoolRound() {
  veloxa::CPUThreadPoolExecutor pool(kThreads);
  auto start = Clock::now();
  producersInto([&] { pool.add([] {}); });
  pool.join();
  return seconds(start);
}

double asioPoolRound() {
  boost::asio::thread_pool pool(kThreads);
  auto start = Clock::now();
  producersInto([&] { boost::asio::post(pool, [] {}); });
  pool.join();
  return seconds(start);
}

void poolTasks() {
  double veloxaBest = 1e30;
  double asioBest = 1e30;
  for (int round = 0; round < kPoolRounds; ++round) {
    veloxaBest = std::min(veloxaBest, veloxaPoolRound());
    asioBest = std::min(asioBest, asioPoolRound());
  }
  std::printf("pool tasks/s (1M empty, 4 producers, 4 threads): veloxa %.0f  asio thread_pool %.0f\n",
              kTasks / veloxaBest, kTasks / asioBest);
}

void roundTrips() {
  // One pool serves both contenders, so both pay the same hand-off to it.
  veloxa::CPUThreadPoolExecutor pool(1);
  pool.add([] {});
  double veloxaBest = 1e30;
  double stdBest = 1e30;
  for (int round = 0; round < kTripRounds; ++round) {
    veloxaBest = std::min(veloxaBest, bench::bestOf(1, [&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        veloxa::Promise<int> p;
        auto f = p.getSemiFuture().via(&pool).thenValue([](int v) { return v + 1; });
        p.setValue(i);
        f.wait(std::chrono::seconds(10));
      }
    }));
    stdBest = std::min(stdBest, bench::bestOf(1, [&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        std::promise<int> p;
        auto f = p.get_future();
        pool.add([&p, i] { p.set_value(i + 1); });
        f.get();
      }
    }));
  }
  pool.join();
  std::printf("promise->future->thenValue round trips/s on a pool: veloxa %.0f  std::future %.0f\n",
              kRoundTrips / veloxaBest, kRoundTrips / stdBest);
}

// One round of each: 100k timers scheduled, every other one cancelled.
// A round's figure counts the same 150k calls on every side, timed on the
// calling thread. The heap timekeeper leaves its heap work to its worker
// thread; its round also reports the rate up to the moment that worker has
// applied every request (a zero-delay timer asked for last fires only after
// the worker has taken in all earlier requests).
struct HeapRound {
  double callerRate;
  double appliedRate;
};

HeapRound heapTimekeeperRound(const std::vector<int>& delays) {
  veloxa::HeapTimekeeper tk;
  std::vector<veloxa::SemiFuture<veloxa::Unit>> futures;
  futures.reserve(kTimers);
  auto start = Clock::now();
  for (int i = 0; i < kTimers; ++i) futures.push_back(tk.after(std::chrono::milliseconds(delays[i])));
  for (int i = 0; i < kTimers; i += 2) futures[i].cancel();
  double callerSeconds = seconds(start);
  tk.after(std::chrono::microseconds(0)).wait(std::chrono::seconds(60));
  double appliedSeconds = seconds(start);
  return {(kTimers + kTimers / 2) / callerSeconds, (kTimers + kTimers / 2) / appliedSeconds};
}

double wheelTimekeeperRound(const std::vector<int>& delays) {
  veloxa::ThreadWheelTimekeeper tk;
  std::vector<veloxa::SemiFuture<veloxa::Unit>> futures;
  futures.reserve(kTimers);
  auto start = Clock::now();
  for (int i = 0; i < kTimers; ++i) futures.push_back(tk.after(std::chrono::milliseconds(delays[i])));
  for (int i = 0; i < kTimers; i += 2) futures[i].cancel();
  return (kTimers + kTimers / 2) / seconds(start);
}

// libevent reads a coarse clock when it adds a timer unless the base asks
// for the precise one (the steady clock the heap timekeeper reads). The
// default base is the peer; the precise one is reported beside it.
double libeventRound(const std::vector<int>& delays, bool preciseTimer = false) {
  event_base* base = nullptr;
  if (preciseTimer) {
    event_config* config = event_config_new();
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    base = event_base_new_with_config(config);
    event_config_free(config);
  } else {
    base = event_base_new();
  }
  std::vector<event*> events(kTimers);
  auto start = Clock::now();
  for (int i = 0; i < kTimers; ++i) {
    events[i] = evtimer_new(base, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval tv{delays[i] / 1000, (delays[i] % 1000) * 1000};
    evtimer_add(events[i], &tv);
  }
  for (int i = 0; i < kTimers; i += 2) evtimer_del(events[i]);
  double rate = (kTimers + kTimers / 2) / seconds(start);
  for (auto* e : events) event_free(e);
  event_base_free(base);
  return rate;
}

void timers() {
  // The rounds measure the timer services, not the kernel's page faults:
  // the allocator keeps the memory rounds free (no trimming of the heap top,
  // no separate mappings for the big vectors), so after the untimed first
  // round no contender touches fresh pages, whichever contender ran before
  // it and in whatever order that one freed its memory.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ms(1000, 60000);
  std::vector<int> delays(kTimers);
  for (auto& d : delays) d = ms(rng);
  // Each contender runs one untimed round first, so none of them pays for
  // the process's first touch of its heap pages in the timed rounds.
  heapTimekeeperRound(delays);
  wheelTimekeeperRound(delays);
  libeventRound(delays);
  libeventRound(delays, true);
  double veloxaRate = 0;
  double veloxaAppliedRate = 0;
  double wheelRate = 0;
  double libeventRate = 0;
  double libeventPreciseRate = 0;
  for (int round = 0; round < kTimerRounds; ++round) {
    HeapRound heap = heapTimekeeperRound(delays);
    veloxaRate = std::max(veloxaRate, heap.callerRate);
    veloxaAppliedRate = std::max(veloxaAppliedRate, heap.appliedRate);
    libeventRate = std::max(libeventRate, libeventRound(delays));
    libeventPreciseRate = std::max(libeventPreciseRate, libeventRound(delays, true));
    wheelRate = std::max(wheelRate, wheelTimekeeperRound(delays));
  }
  std::printf(
      "timer ops/s (100k scheduled, half cancelled): veloxa heap timekeeper %.0f  libevent %.0f"
      "  (veloxa heap timekeeper until its worker has applied them %.0f;"
      " veloxa thread-wheel timekeeper %.0f; libevent on the precise clock %.0f)\n",
      veloxaRate, libeventRate, veloxaAppliedRate, wheelRate, libeventPreciseRate);
}

}  // namespace

// With no argument every section runs; "pool", "trips" or "timers" runs
// only that one (for profiling a single path).
int main(int argc, char** argv) {
  auto wants = [&](const char* name) { return argc < 2 || std::strcmp(argv[1], name) == 0; };
  if (wants("pool")) poolTasks();
  if (wants("trips")) roundTrips();
  if (wants("timers")) timers();
  return 0;
}
