// POSTs per second (1 KiB JSON, 64 in flight) to Debian's nghttpd echoing
// uploads over TLS and HTTP/2 on loopback:
//   1. through the curl service, its multi-perform loop and request adapters;
//   2. through a bare libcurl multi loop with the same transfer options;
//   3. nghttp2's h2load against the same server (the ceiling).
//   4. through the session networker and the whole client stack, measured in
//      rounds interleaved with the bare loop (best of each).
// HTTP_BENCH_REQUESTS sets the number of POSTs per run (default 20000),
// HTTP_BENCH_ROUNDS the number of interleaved rounds (default 3).
// HTTP_BENCH_ONLY=service|bare|networker runs that contender once, without
// warm-up, and nothing else: for a profiler (valgrind --tool=callgrind, perf)
// that counts the whole process.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_port.h"
#include "SarvoCurl/SarvoCurlService.h"

double runNetworker(const std::string& url, const std::string& caFile, const std::string& body, long total,
                    int inFlight, long* failed);

namespace {

using Clock = std::chrono::steady_clock;

class ThreadExecutor : public veloxa::SequencedExecutor {
 public:
  ThreadExecutor() : thread_([this] { run(); }) {}
  ~ThreadExecutor() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Tasks handed to the executor so far.
  long added() {
    std::lock_guard<std::mutex> l(m_);
    return added_;
  }
  void add(veloxa::Function<void()> f) override {
    bool wake;
    {
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(std::move(f));
      ++added_;
      wake = sleeping_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      sleeping_ = true;
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      sleeping_ = false;
      if (q_.empty()) return;
      std::deque<veloxa::Function<void()>> batch;
      batch.swap(q_);
      l.unlock();
      // Each task is released as soon as it has run, so a task that waits
      // for the ones before it finds them gone too.
      for (auto& f : batch) {
        f();
        f = nullptr;
      }
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<veloxa::Function<void()>> q_;
  long added_ = 0;
  bool stop_ = false;
  bool sleeping_ = false;
  std::thread thread_;
};

using bench::freePort;
using bench::waitForPort;

std::string jsonBody() {
  std::string s = "{\"events\":[";
  int i = 0;
  for (; s.size() < 1000; ++i) s += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"k\":\"v\"}";
  s += "]}";
  s.resize(1023);
  s += "}";
  return s;  // 1024 bytes
}

struct Counter {
  std::mutex m;
  std::condition_variable cv;
  long done = 0, failed = 0;
};

class BenchCallbacks : public orsolo::sarvo::SarvoCallbacks {
 public:
  BenchCallbacks(Counter* c, std::function<void()> next) : c_(c), next_(std::move(next)) {}
  void onStarted(const orsolo::sarvo::SarvoRequest&) override {}
  void onUploadProgress(std::int64_t, std::int64_t) override {}
  void onResponse(orsolo::sarvo::SarvoResponse&&) override {}
  void onBody(std::unique_ptr<veloxa::IOBuf> b) override { bytes_ += b->length(); }
  void onEOM(orsolo::sarvo::SarvoSummary&&) override { end(bytes_ == 1024); }
  void onError(const orsolo::sarvo::SarvoError&, orsolo::sarvo::SarvoSummary&&) override { end(false); }
  void onWillRetry(const orsolo::sarvo::SarvoError&, orsolo::sarvo::SarvoSummary&&) override {}

 private:
  // The next request is issued before this one counts as done, and the
  // waiter is woken under the lock: once the last count is in, nothing here
  // touches the runner's stack any more.
  void end(bool ok) {
    next_();
    std::lock_guard<std::mutex> l(c_->m);
    ++c_->done;
    if (!ok) ++c_->failed;
    c_->cv.notify_all();
  }
  Counter* c_;
  std::function<void()> next_;
  std::size_t bytes_ = 0;
};

// Executor tasks per request in the last service run.
double lastTasksPerRequest = 0;

double runService(const std::string& url, const std::string& caFile, long total, int inFlight, long* failed) {
  auto executor = std::make_shared<ThreadExecutor>();
  auto service = std::make_shared<ombrix::SarvoCurlService>("bench-token", executor, caFile);
  service->setUserAgent("http_transfers_bench");
  const std::string body = jsonBody();
  Counter counter;
  std::atomic<long> issued{0};
  std::function<void()> issue;
  issue = [&] {
    if (issued.fetch_add(1) >= total) return;
    orsolo::sarvo::SarvoRequest r("POST", url);
    r.addHeader("Content-Type", "application/json");
    service->sendRequest(r, orsolo::sarvo::SarvoBodyProvider::fromString(std::string(body)),
                         std::make_unique<BenchCallbacks>(&counter, [&] { issue(); }), executor);
  };
  auto start = Clock::now();
  for (int i = 0; i < inFlight; ++i) issue();
  {
    std::unique_lock<std::mutex> l(counter.m);
    counter.cv.wait(l, [&] { return counter.done >= total; });
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *failed = counter.failed;
  // The last callback may still be running on the executor when the count
  // is reached: wait for it before the locals it uses go, and again after
  // teardown, so the executor is released here and not on its own thread.
  auto barrier = [&] {
    std::promise<void> reached;
    auto f = reached.get_future();
    executor->add([&reached] { reached.set_value(); });
    f.wait();
  };
  barrier();
  lastTasksPerRequest = double(executor->added() - 1) / double(total);
  service->teardown();
  barrier();
  service.reset();
  // Requests hold the executor: let its own thread drop the last of them
  // before the executor is released here (it cannot join itself).
  while (executor.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return double(total) / secs;
}

struct BareTransfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::size_t read = 0;
  std::size_t received = 0;
};

size_t bareRead(char* out, size_t size, size_t n, void* user) {
  static const std::string body = jsonBody();
  auto* t = static_cast<BareTransfer*>(user);
  std::size_t k = std::min(size * n, body.size() - t->read);
  std::memcpy(out, body.data() + t->read, k);
  t->read += k;
  return k;
}
size_t bareWrite(char*, size_t size, size_t n, void* user) {
  static_cast<BareTransfer*>(user)->received += size * n;
  return size * n;
}
size_t bareHeader(char*, size_t size, size_t n, void*) { return size * n; }
int bareProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

double runBare(const std::string& url, const std::string& ca, long total, int inFlight, long* failed) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  long issued = 0, done = 0;
  *failed = 0;
  auto add = [&] {
    auto* t = new BareTransfer();
    t->easy = curl_easy_init();
    CURL* h = t->easy;
    curl_easy_setopt(h, CURLOPT_PRIVATE, t);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 4L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    t->headers = curl_slist_append(t->headers, "Transfer-Encoding: chunked");
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    t->headers = curl_slist_append(t->headers, "Authorization: OAuth bench-token");
    t->headers = curl_slist_append(t->headers, "User-Agent: http_transfers_bench");
    t->headers = curl_slist_append(t->headers, "X-QV-Server-Cluster: True");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, bareProgress);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, bareRead);
    curl_easy_setopt(h, CURLOPT_READDATA, t);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, bareHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bareWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    curl_multi_add_handle(multi, h);
    ++issued;
  };
  auto start = Clock::now();
  for (int i = 0; i < inFlight && issued < total; ++i) add();
  while (done < total) {
    int running = 0;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      BareTransfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (msg->data.result != CURLE_OK || t->received != 1024) ++*failed;
      curl_multi_remove_handle(multi, msg->easy_handle);
      curl_easy_cleanup(msg->easy_handle);
      curl_slist_free_all(t->headers);
      delete t;
      ++done;
      if (issued < total) add();
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  curl_multi_cleanup(multi);
  return double(total) / secs;
}

// CPU time (user and system, every thread of this process; not the server's)
// spent by a run, per POST: less at the mercy of other load on the machine
// than the rates.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Run>
double cpuMicrosPerPost(long total, double& best, Run run) {
  const double before = processCpuSeconds();
  const double rate = run();
  const double micros = (processCpuSeconds() - before) * 1e6 / double(total);
  if (best == 0 || micros < best) best = micros;
  return rate;
}

double runH2load(const std::string& url, const std::string& bodyFile, long total, int inFlight) {
  std::string cmd = "h2load -n " + std::to_string(total) + " -c 1 -m " + std::to_string(inFlight) + " -d " +
                    bodyFile + " -H 'Content-Type: application/json' " + url + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  auto pos = out.find("req/s");
  if (pos == std::string::npos) return 0;
  auto start = out.rfind(", ", pos);
  return std::atof(out.c_str() + start + 2);
}

}  // namespace

int main() {
  long total = 20000;
  if (const char* e = std::getenv("HTTP_BENCH_REQUESTS")) total = std::max(64L, std::atol(e));
  const int inFlight = 64;
  char tmpl[] = "/tmp/http_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string key = dir + "/key.pem", cert = dir + "/cert.pem", bodyFile = dir + "/body.json";
  std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                    " -out " + cert + " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) {
    std::cerr << "openssl failed\n";
    return 1;
  }
  std::ofstream(bodyFile) << jsonBody();
  std::filesystem::create_directories(dir + "/docroot");
  int port = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    std::string p = std::to_string(port), doc = dir + "/docroot";
    execlp("nghttpd", "nghttpd", "--echo-upload", "-d", doc.c_str(), p.c_str(), key.c_str(), cert.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!waitForPort(port)) {
    std::cerr << "nghttpd did not start\n";
    return 1;
  }
  std::ifstream caIn(cert);
  std::string ca((std::istreambuf_iterator<char>(caIn)), std::istreambuf_iterator<char>());
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upload";

  if (const char* only = std::getenv("HTTP_BENCH_ONLY")) {
    const std::string which = only;
    long failedOnly = 0;
    double rate = -1;
    if (which == "service") rate = runService(url, cert, total, inFlight, &failedOnly);
    if (which == "bare") rate = runBare(url, ca, total, inFlight, &failedOnly);
    if (which == "networker") rate = runNetworker(url, cert, jsonBody(), total, inFlight, &failedOnly);
    if (rate < 0) {
      std::fprintf(stderr, "HTTP_BENCH_ONLY is service, bare or networker\n");
    } else {
      std::printf("http_transfers %s: %ld POSTs, %.0f POSTs/s (%ld failed)\n", only, total, rate, failedOnly);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return rate < 0 ? 1 : 0;
  }

  long rounds = 3;
  if (const char* e = std::getenv("HTTP_BENCH_ROUNDS")) rounds = std::max(1L, std::atol(e));
  long failedService = 0, failedBare = 0, failed = 0;
  // One short warm-up of each, then interleaved rounds (the order swapped
  // every round); each contender's figure is its best round, so a round
  // slowed by other load on the machine does not stand for the whole run.
  runService(url, cert, 512, inFlight, &failed);
  runBare(url, ca, 512, inFlight, &failed);
  double service = 0, bare = 0, h2load = 0;
  double serviceCpu = 0, bareCpu = 0;
  auto timedService = [&] {
    return cpuMicrosPerPost(total, serviceCpu, [&] { return runService(url, cert, total, inFlight, &failed); });
  };
  auto timedBare = [&] {
    return cpuMicrosPerPost(total, bareCpu, [&] { return runBare(url, ca, total, inFlight, &failed); });
  };
  std::vector<double> ratios;
  for (long r = 0; r < rounds; ++r) {
    double s = 0, b = 0;
    if (r % 2 == 0) {
      s = timedService();
      failedService += failed;
      b = timedBare();
      failedBare += failed;
    } else {
      b = timedBare();
      failedBare += failed;
      s = timedService();
      failedService += failed;
    }
    service = std::max(service, s);
    bare = std::max(bare, b);
    ratios.push_back(b > 0 ? s / b : 0.0);
    h2load = std::max(h2load, runH2load(url, bodyFile, total, inFlight));
  }

  std::printf("http_transfers: %ld POSTs of 1 KiB JSON, %d in flight, TLS + HTTP/2 to nghttpd --echo-upload on loopback\n",
              total, inFlight);
  std::printf("  best of %ld interleaved rounds\n", rounds);
  std::printf("  curl service + loop : %10.0f POSTs/s (%ld failed)\n", service, failedService);
  std::printf("  bare libcurl multi  : %10.0f POSTs/s (%ld failed)\n", bare, failedBare);
  std::printf("  h2load (ceiling)    : %10.0f POSTs/s\n", h2load);
  std::printf("  service / bare      : %10.2f (target >= 0.90)\n", bare > 0 ? service / bare : 0.0);
  std::printf("  executor tasks/POST : %10.2f (service, last round)\n", lastTasksPerRequest);
  std::printf("  per-round ratios    :");
  for (double x : ratios) std::printf(" %.2f", x);
  std::printf("\n");
  std::printf("  CPU per POST        : service %.1f us, bare %.1f us (best round each; this process only)\n",
              serviceCpu, bareCpu);

  // Networker and whole stack against the bare loop, interleaved rounds.
  long failedNetworker = 0, failedRound = 0;
  double bestNetworker = 0, bestBare = 0, networkerCpu = 0, roundBareCpu = 0;
  runNetworker(url, cert, jsonBody(), 512, inFlight, &failedRound);
  for (int round = 0; round < 3; ++round) {
    bestNetworker = std::max(bestNetworker, cpuMicrosPerPost(total, networkerCpu, [&] {
                               return runNetworker(url, cert, jsonBody(), total, inFlight, &failedRound);
                             }));
    failedNetworker += failedRound;
    bestBare = std::max(bestBare, cpuMicrosPerPost(total, roundBareCpu, [&] {
                          return runBare(url, ca, total, inFlight, &failedRound);
                        }));
  }
  std::printf("  session networker + whole stack : %10.0f POSTs/s (%ld failed; best of 3)\n", bestNetworker,
              failedNetworker);
  std::printf("  bare libcurl multi (same rounds): %10.0f POSTs/s (best of 3)\n", bestBare);
  std::printf("  networker / bare                : %10.2f (target >= 0.80)\n",
              bestBare > 0 ? bestNetworker / bestBare : 0.0);
  std::printf("  CPU per POST                    : networker %.1f us, bare %.1f us (best round each)\n",
              networkerCpu, roundBareCpu);

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
