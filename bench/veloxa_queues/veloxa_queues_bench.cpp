// Prints items per second of veloxa's unbounded queue beside Boost's
// lock-free queue and a mutex + deque + condition variable queue; LIFO
// semaphore hand-offs beside std::counting_semaphore; ThreadLocal::get
// beside a plain thread_local.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include <veloxa/ThreadLocal.h>
#include <veloxa/concurrency/UnboundedQueue.h>
#include <veloxa/synchronization/LifoSem.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t itemsPerProducer() {
  const char* env = std::getenv("VELOXA_BENCH_ITEMS");
  return env ? std::strtoull(env, nullptr, 10) : 1000000;
}

// Runs p producers and c consumers over n items per producer; answers items
// per second. Push and pop are the queue's operations; pop answers false
// when nothing could be taken yet (non-blocking peers).
template <class Push, class Pop>
double runQueue(int p, int c, std::uint64_t n, Push push, Pop pop) {
  const std::uint64_t total = n * std::uint64_t(p);
  std::atomic<std::int64_t> remaining{std::int64_t(total)};
  std::atomic<std::uint64_t> sum{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < c; ++i) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      std::uint64_t local = 0;
      while (remaining.fetch_sub(1, std::memory_order_relaxed) > 0) {
        std::uint64_t v;
        while (!pop(v)) {
        }
        local += v;
      }
      sum += local;
    });
  }
  for (int i = 0; i < p; ++i) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::uint64_t k = 1; k <= n; ++k) push(k);
    });
  }
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double s = seconds(Clock::now() - start);
  if (sum.load() != std::uint64_t(p) * n * (n + 1) / 2) std::fprintf(stderr, "item sum mismatch\n");
  return double(total) / s;
}

// A mutex + deque queue whose consumers wait on a condition variable.
struct StdQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::uint64_t> q;
  void push(std::uint64_t v) {
    {
      std::lock_guard<std::mutex> g(m);
      q.push_back(v);
    }
    cv.notify_one();
  }
  bool pop(std::uint64_t& v) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return !q.empty(); });
    v = q.front();
    q.pop_front();
    return true;
  }
};

void queues() {
  const std::uint64_t n = itemsPerProducer();
  struct Shape {
    const char* name;
    int p, c;
  };
  std::printf("%-34s %14s %14s %14s\n", "queue items/s", "veloxa", "boost lockfree", "std mutex+cv");
  for (Shape s : {Shape{"1 producer, 1 consumer", 1, 1}, Shape{"4 producers, 4 consumers", 4, 4}}) {
    // The thread pool's shape: many producers and consumers, 64 entries
    // per segment, consumers spin then yield.
    veloxa::UnboundedQueue<std::uint64_t, false, false, false, 6> vq;
    double v = runQueue(
        s.p, s.c, n, [&](std::uint64_t x) { vq.enqueue(x); },
        [&](std::uint64_t& x) {
          x = vq.dequeue();
          return true;
        });
    boost::lockfree::queue<std::uint64_t> bq(1024);
    double b = runQueue(
        s.p, s.c, n, [&](std::uint64_t x) { bq.push(x); },
        [&](std::uint64_t& x) { return bq.pop(x); });
    StdQueue sq;
    double st = runQueue(
        s.p, s.c, n, [&](std::uint64_t x) { sq.push(x); },
        [&](std::uint64_t& x) { return sq.pop(x); });
    std::printf("%-34s %14.0f %14.0f %14.0f\n", s.name, v, b, st);
  }
  {
    // Blocking consumers: veloxa's consumers sleep on the entry; Boost's
    // queue cannot block, so its consumers yield; std waits on the
    // condition variable.
    veloxa::UnboundedQueue<std::uint64_t, false, false, true, 8> vq;
    double v = runQueue(
        4, 4, n, [&](std::uint64_t x) { vq.enqueue(x); },
        [&](std::uint64_t& x) {
          x = vq.dequeue();
          return true;
        });
    boost::lockfree::queue<std::uint64_t> bq(1024);
    double b = runQueue(
        4, 4, n, [&](std::uint64_t x) { bq.push(x); },
        [&](std::uint64_t& x) {
          if (bq.pop(x)) return true;
          std::this_thread::yield();
          return false;
        });
    StdQueue sq;
    double st = runQueue(
        4, 4, n, [&](std::uint64_t x) { sq.push(x); },
        [&](std::uint64_t& x) { return sq.pop(x); });
    std::printf("%-34s %14.0f %14.0f %14.0f\n", "4 and 4, blocking consumers", v, b, st);
  }
}

// Ping-pong between two threads: each round is two hand-offs.
template <class Sem>
double pingPong(Sem& a, Sem& b, int rounds) {
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      a.acquire();
      b.release();
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    a.release();
    b.acquire();
  }
  double s = seconds(Clock::now() - start);
  other.join();
  return 2.0 * rounds / s;
}

// Four posters and four waiters: posts taken per second.
template <class Sem>
double manyToMany(Sem& sem, int perPoster) {
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < perPoster; ++k) sem.acquire();
    });
    threads.emplace_back([&] {
      for (int k = 0; k < perPoster; ++k) sem.release();
    });
  }
  for (auto& t : threads) t.join();
  return 4.0 * perPoster / seconds(Clock::now() - start);
}

struct LifoAdapter {
  veloxa::LifoSem sem;
  void acquire() { sem.wait(); }
  void release() { sem.post(); }
};

void semaphores() {
  constexpr int kRounds = 200000;
  LifoAdapter la, lb;
  std::counting_semaphore<> sa(0), sb(0);
  double l = pingPong(la, lb, kRounds);
  double s = pingPong(sa, sb, kRounds);
  std::printf("\n%-34s %14s %14s\n", "semaphore hand-offs/s", "LifoSem", "counting_sem");
  std::printf("%-34s %14.0f %14.0f\n", "ping-pong, 2 threads", l, s);
  LifoAdapter lm;
  std::counting_semaphore<> sm(0);
  double l4 = manyToMany(lm, 500000);
  double s4 = manyToMany(sm, 500000);
  std::printf("%-34s %14.0f %14.0f\n", "4 posters, 4 waiters", l4, s4);
}

thread_local std::uint64_t plainCounter = 0;

void threadLocals() {
  constexpr std::uint64_t kIters = 200000000;
  veloxa::ThreadLocal<std::uint64_t> tl;
  *tl = 0;
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < kIters; ++i) {
    ++*tl.get();
    asm volatile("" ::: "memory");
  }
  double t1 = seconds(Clock::now() - start);
  start = Clock::now();
  for (std::uint64_t i = 0; i < kIters; ++i) {
    ++plainCounter;
    asm volatile("" ::: "memory");
  }
  double t2 = seconds(Clock::now() - start);
  std::printf("\n%-34s %14s %14s\n", "thread-local ns/access", "ThreadLocal", "thread_local");
  std::printf("%-34s %14.2f %14.2f   (ratio %.2f)\n", "get and increment", t1 * 1e9 / kIters,
              t2 * 1e9 / kIters, t1 / t2);
}

}  // namespace

int main() {
  queues();
  semaphores();
  threadLocals();
}
