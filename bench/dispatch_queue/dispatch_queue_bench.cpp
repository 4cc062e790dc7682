// Prints, in one run:
//  - tasks per second posted from 4 threads onto one serial dispatch queue
//    (each thread's order checked on the worker) beside a Boost asio strand
//    on a one-thread io_context;
//  - log lines per second through the output worker into a file beside
//    fprintf of the same lines into the same file.
// DISPATCH_BENCH_TASKS (per thread) and DISPATCH_BENCH_LINES change the sizes;
// DISPATCH_BENCH_ROUNDS the number of interleaved rounds (best of them is
// printed); DISPATCH_BENCH_ONLY=queue or =log runs one half alone (for
// profiling).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <unistd.h>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <DispatchQueue/DispatchQueue.h>
#include <Logging/OutputWorker.h>
#include <Logging/oqxlog.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

constexpr int kProducers = 4;

// Checked on the single thread that runs the tasks.
struct OrderCheck {
  std::vector<std::uint64_t> next = std::vector<std::uint64_t>(kProducers, 0);
  std::uint64_t wrong = 0;
  std::uint64_t ran = 0;
  void see(int producer, std::uint64_t i) {
    if (next[producer] != i) ++wrong;
    next[producer] = i + 1;
    ++ran;
  }
};

// Posts n tasks from each producer through post(task); answers tasks/s, the
// time running until the last task ran. With a window, producers keep at
// most that many tasks waiting in total (the steady state of a queue whose
// worker keeps up); without one they post as fast as they can and the
// waiting tasks pile up in memory (a flood).
template <class Post>
double runProducers(std::uint64_t n, std::uint64_t window, Post post, OrderCheck& check,
                    std::promise<void>& allRan) {
  const std::uint64_t total = n * kProducers;
  std::atomic<std::uint64_t> posted{0};
  std::atomic<std::uint64_t> ran{0};
  auto start = Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < n; ++i) {
        if (window) {
          while (posted.load(std::memory_order_relaxed) - ran.load(std::memory_order_relaxed) >= window) {
            std::this_thread::yield();
          }
          posted.fetch_add(1, std::memory_order_relaxed);
        }
        post([&check, &allRan, &ran, p, i, total] {
          check.see(p, i);
          ran.store(check.ran, std::memory_order_relaxed);
          if (check.ran == total) allRan.set_value();
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  allRan.get_future().wait();
  return double(total) / seconds(Clock::now() - start);
}

double dispatchQueueRun(std::uint64_t n, std::uint64_t window, std::uint64_t& wrong) {
  auto queue = ombrix::DispatchQueueExecutor::create();
  std::thread worker([queue] { queue->run(); });
  OrderCheck check;
  std::promise<void> allRan;
  double rate = runProducers(n, window, [&](auto&& task) { queue->dispatch(std::move(task), __FILE__, __LINE__); },
                             check, allRan);
  queue->stop();
  worker.join();
  wrong += check.wrong;
  return rate;
}

double strandRun(std::uint64_t n, std::uint64_t window, std::uint64_t& wrong) {
  boost::asio::io_context io(1);
  auto guard = boost::asio::make_work_guard(io);
  auto strand = boost::asio::make_strand(io);
  std::thread runner([&] { io.run(); });
  OrderCheck check;
  std::promise<void> allRan;
  double rate = runProducers(n, window, [&](auto&& task) { boost::asio::post(strand, std::move(task)); }, check, allRan);
  guard.reset();
  io.stop();
  runner.join();
  wrong += check.wrong;
  return rate;
}

// ---------------------------------------------------------------------------
// Logging

// The worker's lines go into a buffered file.
class FilePlugin : public oqxlog::OutputPlugin {
 public:
  explicit FilePlugin(FILE* f) : file_(f) {}
  std::string GetUniquePluginName() const override { return "BenchFile"; }
  bool RequiresImmediateLogging() const override { return false; }
  void Write(oqxlog::Level, const char*, const std::string& header, const std::string& message) override {
    // Only the worker thread writes: the stream's lock is not needed.
    fwrite_unlocked(header.data(), 1, header.size(), file_);
    fwrite_unlocked(message.data(), 1, message.size(), file_);
    fputc_unlocked('\n', file_);
    // Only this thread writes the count: a plain store, no locked add.
    written.store(written.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::atomic<std::uint64_t> written{0};

 private:
  FILE* file_;
};

oqxlog::Channel benchChannel("Bench");

double workerRun(const char* path, std::uint64_t lines, std::uint64_t& lost) {
  FILE* f = std::fopen(path, "w");
  auto plugin = std::make_shared<FilePlugin>(f);
  auto& worker = oqxlog::OutputWorkerSingleton::GetInstance();
  worker.AddPlugin(plugin);
  // The queue holds 1000 messages; the caller stays within it so that every
  // line is written (a real caller that outruns the worker loses lines).
  constexpr std::uint64_t kWindow = 800;
  auto start = Clock::now();
  // The writer looks at the worker's count only when its last look says
  // the window is full: reading it for every line would move its cache line
  // between the two threads once per line, a cost of the harness alone.
  std::uint64_t seenWritten = 0;
  for (std::uint64_t i = 0; i < lines; ++i) {
    while (i - seenWritten >= kWindow) {
      seenWritten = plugin->written.load(std::memory_order_acquire);
      if (i - seenWritten >= kWindow) std::this_thread::yield();
    }
    OQXLOG_INFO(benchChannel, "line ", i, " of the benchmark: a log message of typical length");
  }
  while (plugin->written.load(std::memory_order_acquire) < lines) {
    if (Clock::now() - start > std::chrono::seconds(60)) break;
    std::this_thread::yield();
  }
  std::fflush(f);
  double rate = double(lines) / seconds(Clock::now() - start);
  lost += lines - plugin->written.load();
  worker.RemovePlugin(plugin);
  std::fclose(f);
  return rate;
}

// The same lines (time, label, channel, text) formatted and written by the
// caller.
double fprintfRun(const char* path, std::uint64_t lines) {
  FILE* f = std::fopen(path, "w");
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < lines; ++i) {
    auto now = std::chrono::system_clock::now();
    std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t t = micros / 1000000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d/%m %H:%M:%S", &tm);
    std::fprintf(f, "%s.%03d {INFO}    [Bench] line %llu of the benchmark: a log message of typical length\n", stamp,
                 int(micros % 1000000 / 1000), static_cast<unsigned long long>(i));
  }
  std::fflush(f);
  double rate = double(lines) / seconds(Clock::now() - start);
  std::fclose(f);
  return rate;
}

// CPU time of the whole process (every thread), in seconds.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double best(const std::vector<double>& v) {
  double b = 0;
  for (double x : v) b = std::max(b, x);
  return b;
}

}  // namespace

int main() {
  const std::uint64_t tasks = envOr("DISPATCH_BENCH_TASKS", 250000);
  const std::uint64_t lines = envOr("DISPATCH_BENCH_LINES", 300000);
  const int kRounds = int(std::max<std::uint64_t>(1, envOr("DISPATCH_BENCH_ROUNDS", 3)));
  const char* only = std::getenv("DISPATCH_BENCH_ONLY");
  const bool runQueue = !only || std::string(only) != "log";
  const bool runLog = !only || std::string(only) != "queue";

  std::uint64_t queueWrong = 0, strandWrong = 0;
  for (std::uint64_t window : {std::uint64_t(10000), std::uint64_t(0)}) {
    if (!runQueue) break;
    std::vector<double> queueRates, strandRates;
    // CPU time per task, every thread of the process (posters, the worker,
    // and the posters' waits when a window is set): steadier than the rates
    // on a loaded machine.
    double queueCpu = 1e9, strandCpu = 1e9;
    const double total = double(tasks * kProducers);
    for (int r = 0; r < kRounds; ++r) {
      double cpu = processCpuSeconds();
      queueRates.push_back(dispatchQueueRun(tasks, window, queueWrong));
      queueCpu = std::min(queueCpu, (processCpuSeconds() - cpu) / total);
      cpu = processCpuSeconds();
      strandRates.push_back(strandRun(tasks, window, strandWrong));
      strandCpu = std::min(strandCpu, (processCpuSeconds() - cpu) / total);
    }
    if (window) {
      std::printf("serial queue, %d posting threads x %llu tasks, at most %llu waiting (best of %d):\n", kProducers,
                  static_cast<unsigned long long>(tasks), static_cast<unsigned long long>(window), kRounds);
    } else {
      std::printf("serial queue, %d posting threads x %llu tasks, flood: no limit on waiting tasks (best of %d):\n",
                  kProducers, static_cast<unsigned long long>(tasks), kRounds);
    }
    std::printf("  dispatch queue      %12.0f tasks/s\n", best(queueRates));
    std::printf("  asio strand         %12.0f tasks/s\n", best(strandRates));
    std::printf("  ratio queue/strand  %12.2f (target > 1)\n", best(queueRates) / best(strandRates));
    std::printf("  CPU time per task (least of the rounds, all threads): dispatch queue %.0f ns, asio strand %.0f ns\n",
                queueCpu * 1e9, strandCpu * 1e9);
  }
  if (runQueue) std::printf("  order errors: dispatch queue %llu, asio strand %llu\n", static_cast<unsigned long long>(queueWrong),
              static_cast<unsigned long long>(strandWrong));

  if (!runLog) return queueWrong == 0 && strandWrong == 0 ? 0 : 1;
  // Without the standard-error plugin, so only the file receives lines.
  oqxlog::OutputWorkerSingleton::GetInstance().RemovePlugin(std::make_shared<oqxlog::OutputDbgView>());
  char path[] = "/tmp/dispatch-queue-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  std::uint64_t lost = 0;
  std::vector<double> workerRates, fprintfRates;
  // CPU time per line, all threads together (the writer and the worker, or
  // the caller alone): less sensitive than the rates to other load.
  double workerCpu = 1e9, fprintfCpu = 1e9, writerCpu = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    double cpu = processCpuSeconds();
    double callerCpu = threadCpuSeconds();
    workerRates.push_back(workerRun(path, lines, lost));
    workerCpu = std::min(workerCpu, (processCpuSeconds() - cpu) / double(lines));
    writerCpu = std::min(writerCpu, (threadCpuSeconds() - callerCpu) / double(lines));
    cpu = processCpuSeconds();
    fprintfRates.push_back(fprintfRun(path, lines));
    fprintfCpu = std::min(fprintfCpu, (processCpuSeconds() - cpu) / double(lines));
  }
  std::remove(path);
  std::printf("log lines into a file, %llu lines (best of %d):\n", static_cast<unsigned long long>(lines), kRounds);
  std::printf("  output worker       %12.0f lines/s  lost %llu\n", best(workerRates),
              static_cast<unsigned long long>(lost));
  std::printf("  fprintf             %12.0f lines/s\n", best(fprintfRates));
  std::printf("  ratio worker/fprintf %11.2f (target >= 0.8)\n", best(workerRates) / best(fprintfRates));
  std::printf("  CPU time per line (least of the rounds): output worker %.0f ns (all threads; %.0f ns the "
              "writer's, waits included), fprintf %.0f ns\n",
              workerCpu * 1e9, writerCpu * 1e9, fprintfCpu * 1e9);
  return queueWrong == 0 && strandWrong == 0 ? 0 : 1;
}
