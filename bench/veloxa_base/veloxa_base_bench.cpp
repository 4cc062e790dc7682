// Prints, in one run: shared mutex operations per second with 95 % reads at
// 1, 2, 4 and 8 threads (veloxa::SharedMutex, std::shared_mutex,
// absl::Mutex in reader mode); text-to-number conversions beside
// std::from_chars; building and appending strings with veloxa::qvstring
// beside std::string. Set VELOXA_BENCH_MS to change the time per mutex run.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

#include <veloxa/Conv.h>
#include <veloxa/QVString.h>
#include <veloxa/SharedMutex.h>

namespace {

using Clock = std::chrono::steady_clock;

// Emits no instructions, but tells the compiler that v is read and memory may change. The value
// must therefore really be computed, and the measured work cannot be optimised away.
template <class T>
void keep(const T& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

// Locking -------------------------------------------------------------------

struct VeloxaLock {
  veloxa::SharedMutex m;
  void read(long& sink, const long& value) {
    // The token filled by lock_shared has to be the one given to unlock_shared, so it lives on the
    // stack of this one read.
    veloxa::SharedMutexToken token;
    m.lock_shared(token);
    sink += value;
    m.unlock_shared(token);
  }
  void write(long& value) {
    m.lock();
    ++value;
    m.unlock();
  }
};

// The three wrappers have the same read and write shape, so opsPerSecond runs an identical loop
// over each and only the lock differs.
struct StdLock {
  std::shared_mutex m;
  void read(long& sink, const long& value) {
    m.lock_shared();
    sink += value;
    m.unlock_shared();
  }
  void write(long& value) {
    m.lock();
    ++value;
    m.unlock();
  }
};

struct AbslLock {
  absl::Mutex m;
  void read(long& sink, const long& value) {
    m.ReaderLock();
    sink += value;
    m.ReaderUnlock();
  }
  void write(long& value) {
    m.Lock();
    ++value;
    m.Unlock();
  }
};

template <class Lock>
double opsPerSecond(int threads, int millis) {
  // One lock and one counter are shared by all threads, so every operation contends for the same
  // mutex.
  Lock lock;
  alignas(64) long value = 0;
  std::atomic<bool> go{false}, stop{false};
  std::vector<long> counts(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A different, never zero seed per thread (1, 7920, 15839 and so on) gives each its own
      // sequence, the same in every run and for every lock.
      std::minstd_rand rng(unsigned(t) * 7919 + 1);
      long sink = 0, ops = 0;
      // Threads spin here until all have been created, which keeps thread start-up out of the
      // timed span.
      while (!go.load(std::memory_order_acquire)) {
      }
      while (!stop.load(std::memory_order_relaxed)) {
        // The stop flag is looked at once per 64 operations, so reading it adds little to each.
        for (int i = 0; i < 64; ++i) {
          // Five of the 100 possible remainders lead to a write, which makes the 95 % reads.
          if (rng() % 100 < 5) {
            lock.write(value);
          } else {
            lock.read(sink, value);
          }
        }
        ops += 64;
      }
      keep(sink);
      // Written once at the end, not per operation, so neighbouring slots do not pass a cache line
      // between threads during the run. The join makes the value visible to the summing loop.
      counts[t] = ops;
    });
  }
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  stop = true;
  for (auto& th : pool) th.join();
  // Taken after the joins, since threads still finish their batch of 64 once stop is set and those
  // operations are counted too.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  return double(total) / secs;
}

// Conversions -----------------------------------------------------------------

template <class F>
double nsPerItem(std::size_t items, int rounds, F&& f) {
  // Keeps the fastest round, as other load can only slow a round down. A round of 200,000 items in
  // 2 ms gives 10 ns per item.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / double(items));
  }
  return best;
}

void benchConversions() {
  std::mt19937_64 rng(42);
  std::vector<std::string> ints, doubles;
  for (int i = 0; i < 200000; ++i) {
    // Cuts the number to its first 1 to 18 digits: 1234567 with 3 digits becomes "123", and a
    // number shorter than the cut stays whole. Eighteen digits fit a 64-bit integer, with or
    // without the minus sign.
    int digits = 1 + int(rng() % 18);
    std::int64_t v = std::int64_t(rng() % 1000000000000000000ull);
    std::string s = std::to_string(v).substr(0, std::size_t(digits));
    if (rng() % 4 == 0) s = "-" + s;
    ints.push_back(s);
    char buf[64];
    // Between 1 and 17 significant digits, 17 being enough to tell any two doubles apart. The 1 +
    // in the divisor rules out division by zero.
    std::snprintf(buf, sizeof buf, "%.*g", 1 + int(rng() % 17),
                  double(rng() % 1000000) / double(1 + rng() % 1000) * (rng() % 2 ? 1 : -1));
    doubles.push_back(buf);
  }
  const std::size_t n = ints.size();
  double vInt = nsPerItem(n, 5, [&] {
    std::int64_t sum = 0;
    for (auto& s : ints) sum += veloxa::to<std::int64_t>(s);
    keep(sum);
  });
  double sInt = nsPerItem(n, 5, [&] {
    std::int64_t sum = 0;
    for (auto& s : ints) {
      std::int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      sum += v;
    }
    keep(sum);
  });
  double vDbl = nsPerItem(n, 5, [&] {
    double sum = 0;
    for (auto& s : doubles) sum += veloxa::to<double>(s);
    keep(sum);
  });
  double sDbl = nsPerItem(n, 5, [&] {
    double sum = 0;
    for (auto& s : doubles) {
      double v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      sum += v;
    }
    keep(sum);
  });
  std::printf("\nConversions (ns per value, lower is better; %zu values each)\n", n);
  std::printf("  %-28s %10s %16s %8s\n", "", "veloxa::to", "std::from_chars", "ratio");
  std::printf("  %-28s %10.2f %16.2f %7.2fx\n", "to<int64_t>, 1-18 digits", vInt, sInt,
              sInt / vInt);
  // Here all values have the same length. The random number lies between 10^18 and just under
  // 10^19, so it has 19 digits and no leading zero, and cutting it gives exactly the length asked
  // for: 4 digits of 1234567890123456789 are "1234".
  for (std::size_t digits : {4u, 9u, 18u}) {
    std::vector<std::string> fixed;
    for (std::size_t i = 0; i < n; ++i)
      fixed.push_back(std::to_string(rng() % 9000000000000000000ull + 1000000000000000000ull)
                          .substr(0, digits));
    double v = nsPerItem(n, 5, [&] {
      std::int64_t sum = 0;
      for (auto& s : fixed) sum += veloxa::to<std::int64_t>(s);
      keep(sum);
    });
    double f = nsPerItem(n, 5, [&] {
      std::int64_t sum = 0;
      for (auto& s : fixed) {
        std::int64_t x = 0;
        std::from_chars(s.data(), s.data() + s.size(), x);
        sum += x;
      }
      keep(sum);
    });
    char label[64];
    std::snprintf(label, sizeof label, "to<int64_t>, %zu digits", digits);
    std::printf("  %-28s %10.2f %16.2f %7.2fx\n", label, v, f, f / v);
  }
  std::printf("  %-28s %10.2f %16.2f %7.2fx\n", "to<double>", vDbl, sDbl, sDbl / vDbl);
}

// Strings ---------------------------------------------------------------------

template <class S>
double buildAndAppend(const std::string& text, std::size_t iterations) {
  // Pointer and length are taken once, so both string types are built from the same raw bytes by
  // the same constructor and append calls.
  const char* p = text.data();
  const std::size_t len = text.size();
  return nsPerItem(iterations, 5, [&] {
    std::size_t total = 0;
    for (std::size_t i = 0; i < iterations; ++i) {
      S s(p, len);
      // Forces the built string to exist before the append, so the two steps cannot be merged into
      // one.
      keep(s);
      s.append(p, len);
      total += s.size();
      keep(s);
    }
    keep(total);
  });
}

// The same loop without the append; the difference between the two figures shows what appending
// costs.
template <class S>
double buildOnly(const std::string& text, std::size_t iterations) {
  const char* p = text.data();
  const std::size_t len = text.size();
  return nsPerItem(iterations, 5, [&] {
    std::size_t total = 0;
    for (std::size_t i = 0; i < iterations; ++i) {
      S s(p, len);
      keep(s);
      total += s.size();
    }
    keep(total);
  });
}

void benchStrings() {
  std::printf("\nStrings (ns per operation, lower is better)\n");
  std::printf("  %-26s %10s %12s %8s\n", "", "qvstring", "std::string", "ratio");
  // The append doubles the length, so these rows also cover results of 16, 32, 40, 46 and 200
  // characters.
  for (std::size_t len : {8u, 16u, 20u, 23u, 100u}) {
    std::string text(len, 'x');
    for (std::size_t i = 0; i < len; ++i) text[i] = char('a' + i % 26);
    const std::size_t iters = 2000000;
    double qb = buildOnly<veloxa::qvstring>(text, iters);
    double sb = buildOnly<std::string>(text, iters);
    double qa = buildAndAppend<veloxa::qvstring>(text, iters);
    double sa = buildAndAppend<std::string>(text, iters);
    char label[64];
    std::snprintf(label, sizeof label, "build %zu chars", len);
    std::printf("  %-26s %10.2f %12.2f %7.2fx\n", label, qb, sb, sb / qb);
    std::snprintf(label, sizeof label, "build + append %zu chars", len);
    std::printf("  %-26s %10.2f %12.2f %7.2fx\n", label, qa, sa, sa / qa);
  }
}

}  // namespace

int main() {
  int millis = 500;
  // At least 50 ms per run. Text that is not a number reads as 0 and so also gives 50.
  if (const char* env = std::getenv("VELOXA_BENCH_MS")) millis = std::max(50, std::atoi(env));
  std::printf("veloxa_base: %u hardware threads\n", std::thread::hardware_concurrency());
  std::printf("\nShared mutex, 95%% reads (million operations per second, higher is better)\n");
  std::printf("  %-8s %14s %18s %16s %10s\n", "threads", "veloxa", "std::shared_mutex",
              "absl::Mutex(R)", "vs std");
  for (int threads : {1, 2, 4, 8}) {
    double v = opsPerSecond<VeloxaLock>(threads, millis) / 1e6;
    double s = opsPerSecond<StdLock>(threads, millis) / 1e6;
    double a = opsPerSecond<AbslLock>(threads, millis) / 1e6;
    // Operations per second are better when higher, so the ratio is veloxa over std. The tables in
    // nanoseconds divide the other way round, and in all of them a ratio above 1 means veloxa is
    // faster.
    std::printf("  %-8d %14.2f %18.2f %16.2f %9.2fx\n", threads, v, s, a, v / s);
  }
  benchConversions();
  benchStrings();
  return 0;
}
