// Prints tasks, round trips and timer operations per second for veloxa and
// its peers: Boost asio's thread pool, std::promise/std::future, libevent.
// Each contender runs several rounds, alternating with its peer, and its
// fastest round counts, so a round slowed by other load on the machine does
// not stand for the whole run. The timer contenders each run in several
// fresh processes in turn, so no one placement of a process on the machine
// decides their comparison.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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
constexpr int kTimerRounds = 3;
constexpr int kTimerProcesses = 5;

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

// What one fresh process measures for one contender.
enum class TimerContender { kHeap, kLibevent, kLibeventPrecise, kWheel };
constexpr const char* kContenderNames[] = {"heap", "libevent", "libevent-precise", "wheel"};

// Runs in a child process: one untimed round, then the timed rounds of one
// contender; prints its best rate (and, for the heap timekeeper, its best
// rate until the worker has applied every request).
int timerChild(TimerContender contender) {
  // The rounds measure the timer services, not the kernel's page faults:
  // the allocator keeps the memory rounds free (no trimming of the heap top,
  // no separate mappings for the big vectors), so after the untimed first
  // round the contender touches no fresh pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ms(1000, 60000);
  std::vector<int> delays(kTimers);
  for (auto& d : delays) d = ms(rng);
  double best = 0;
  double bestApplied = 0;
  for (int round = 0; round <= kTimerRounds; ++round) {
    double rate = 0;
    double applied = 0;
    switch (contender) {
      case TimerContender::kHeap: {
        HeapRound heap = heapTimekeeperRound(delays);
        rate = heap.callerRate;
        applied = heap.appliedRate;
        break;
      }
      case TimerContender::kLibevent:
        rate = libeventRound(delays);
        break;
      case TimerContender::kLibeventPrecise:
        rate = libeventRound(delays, true);
        break;
      case TimerContender::kWheel:
        rate = wheelTimekeeperRound(delays);
        break;
    }
    if (round == 0) continue;  // untimed: first touch of the process's heap pages
    best = std::max(best, rate);
    bestApplied = std::max(bestApplied, applied);
  }
  std::printf("%.0f %.0f\n", best, bestApplied);
  return 0;
}

// Runs one contender's child process; answers its best rate and best
// applied rate (zeros if the child failed).
std::pair<double, double> runTimerChild(TimerContender contender) {
  int fds[2];
  if (pipe(fds) != 0) return {0, 0};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const char* name = kContenderNames[static_cast<int>(contender)];
    execl("/proc/self/exe", "veloxa_futures_bench", "timer-child", name, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  double rate = 0;
  double applied = 0;
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %lf", &rate, &applied) != 2) {
    std::fprintf(stderr, "timer child %s failed\n", kContenderNames[static_cast<int>(contender)]);
    return {0, 0};
  }
  return {rate, applied};
}

// Each contender runs in several fresh processes, alternating with the
// others in turn, and its best process counts. A process's speed depends on
// where the machine places it (on a shared or virtual machine some
// processors run markedly slower for seconds at a time), and a process
// mostly stays where it started: rounds inside one process all share its
// placement, fresh processes sample new ones.
void timers() {
  constexpr TimerContender kOrder[] = {TimerContender::kHeap, TimerContender::kLibevent,
                                       TimerContender::kLibeventPrecise, TimerContender::kWheel};
  constexpr int kCount = 4;
  double best[kCount] = {};
  double bestApplied = 0;
  std::vector<double> heapRates;
  std::vector<double> libeventRates;
  for (int process = 0; process < kTimerProcesses; ++process) {
    for (int k = 0; k < kCount; ++k) {
      // Who goes first rotates, so no contender always follows another.
      TimerContender c = kOrder[(k + process) % kCount];
      auto [rate, applied] = runTimerChild(c);
      int i = static_cast<int>(c);
      best[i] = std::max(best[i], rate);
      if (c == TimerContender::kHeap) {
        bestApplied = std::max(bestApplied, applied);
        heapRates.push_back(rate);
      } else if (c == TimerContender::kLibevent) {
        libeventRates.push_back(rate);
      }
    }
  }
  std::printf(
      "timer ops/s (100k scheduled, half cancelled): veloxa heap timekeeper %.0f  libevent %.0f"
      "  (veloxa heap timekeeper until its worker has applied them %.0f;"
      " veloxa thread-wheel timekeeper %.0f; libevent on the precise clock %.0f)\n",
      best[0], best[1], bestApplied, best[3], best[2]);
  auto list = [](const std::vector<double>& rates) {
    std::string text;
    for (double r : rates) {
      char figure[32];
      std::snprintf(figure, sizeof figure, "%s%.2fM", text.empty() ? "" : " / ", r / 1e6);
      text += figure;
    }
    return text;
  };
  std::printf("  best of %d rounds in each of %d processes: heap timekeeper %s; libevent %s\n",
              kTimerRounds, kTimerProcesses, list(heapRates).c_str(), list(libeventRates).c_str());
}

}  // namespace

// With no argument every section runs; "pool", "trips" or "timers" runs
// only that one (for profiling a single path). "timer-child <contender>"
// is the timers section's own child process.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "timer-child") == 0) {
    for (int i = 0; i < 4; ++i) {
      if (std::strcmp(argv[2], kContenderNames[i]) == 0) return timerChild(static_cast<TimerContender>(i));
    }
    return 2;
  }
  auto wants = [&](const char* name) { return argc < 2 || std::strcmp(argv[1], name) == 0; };
  if (wants("pool")) poolTasks();
  if (wants("trips")) roundTrips();
  if (wants("timers")) timers();
  return 0;
}
