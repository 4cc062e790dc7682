// The analytics pipeline end to end against a loopback HTTPS collector and
// the caller's cost of queuing one event, each beside its peer, run in
// interleaved rounds; a contender's figure is its best round. The collector
// answers every upload with a two-byte body and counts the events it
// receives: a round ends when the last one has arrived.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <toolcraft/deskmetrics/async/Async.h>

#include "collector.h"
#include "network/SessionNetworker.h"
#include "toolcraft/deskmetrics/analytics/Analytics.h"
#include "toolcraft/deskmetrics/analytics/AnalyticsDiskLogs.h"
#include "toolcraft/deskmetrics/session/Session.h"

namespace {

using Clock = std::chrono::steady_clock;


double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process (every thread) in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Json::Value extrasOf(int i) {
  Json::Value e(Json::objectValue);
  e["index"] = i;
  e["screen"] = "main_menu";
  return e;
}

bench::Collector* collector = nullptr;
// Events sent by either contender so far; the collector must count as many.
long eventsSent = 0;

// Waits until the collector has received every event sent so far and no
// upload is open.
void waitDelivered(SessionNetworker& networker) {
  auto t0 = Clock::now();
  while (collector->events() < eventsSent || networker.requestCount() != 0) {
    if (seconds(t0) > 60) {
      std::cerr << "the pipeline did not deliver every event within 60 s\n";
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

double pipelineRound(umz::Analytics& a, SessionNetworker& networker, int events, double& cpu) {
  collector->takeSizes();
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < events; ++i) a.addEvent("bench_event", [i] { return extrasOf(i); });
  eventsSent += events;
  // The round ends when the collector has received the last event; the wait
  // goes on until the upload is over, so that rounds never overlap.
  waitDelivered(networker);
  double t = std::chrono::duration<double>(collector->lastReceipt() - t0).count();
  cpu = cpuSeconds() - c0;
  return t;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

double bareRound(const std::string& url, const std::string& caFile, const std::vector<int>& sizes, double& cpu) {
  // The same messages, built before the clock starts, posted one after the
  // other on one reused connection.
  std::vector<std::string> bodies;
  int index = 0;
  for (int size : sizes) {
    Json::Value data(Json::arrayValue);
    for (int i = 0; i < size; ++i) {
      Json::Value e;
      e["name"] = "bench_event";
      e["extra"] = extrasOf(index++);
      e["extra"]["app_name"] = "Bench App";
      e["time"] = 1765700000.123456;
      data.append(e);
    }
    Json::Value m;
    m["message"]["data"] = data;
    m["message"]["app_id"] = Json::UInt64(1234567890123456ULL);
    bodies.push_back(Json::FastWriter().write(m));
  }
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: OAuth bench-token");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  for (const auto& body : bodies) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(h) != CURLE_OK) std::cerr << "bare post failed\n";
  }
  double t = seconds(t0);
  cpu = cpuSeconds() - c0;
  for (int size : sizes) eventsSent += size;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return t;
}

// The peer of addEvent: the same name and deferred builder handed to a
// consumer thread through a mutex-guarded deque.
struct HandOff {
  struct Item {
    std::string name;
    veloxa::Function<Json::Value()> extras;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> q;
  bool stop = false;
  std::vector<std::pair<std::string, Json::Value>> sink;
  std::thread consumer{[this] {
    std::unique_lock<std::mutex> l(m);
    while (true) {
      cv.wait(l, [&] { return stop || !q.empty(); });
      if (q.empty()) return;
      Item item = std::move(q.front());
      q.pop_front();
      l.unlock();
      sink.emplace_back(std::move(item.name), item.extras());
      l.lock();
    }
  }};
  void push(std::string name, veloxa::Function<Json::Value()> extras) {
    {
      std::lock_guard<std::mutex> l(m);
      q.push_back(Item{std::move(name), std::move(extras)});
    }
    cv.notify_one();
  }
  void drain() {
    while (true) {
      {
        std::lock_guard<std::mutex> l(m);
        if (q.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~HandOff() {
    {
      std::lock_guard<std::mutex> l(m);
      stop = true;
    }
    cv.notify_all();
    consumer.join();
  }
};

}  // namespace

int main() {
  int events = 129 * 40;
  if (const char* e = std::getenv("ANALYTICS_BENCH_EVENTS")) events = std::max(129, std::atoi(e));
  // Rounds are short; many of them let the best one stand clear of the
  // other load on a shared machine.
  int rounds = 15;
  if (const char* e = std::getenv("ANALYTICS_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  const int calls = 20000;

  char tmpl[] = "/tmp/analytics_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                    " -out " + cert + " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) {
    std::cerr << "openssl failed\n";
    return 1;
  }
  bench::Collector server(cert, key);
  if (server.port() == 0) {
    std::cerr << "the collector did not start\n";
    return 1;
  }
  collector = &server;
  int port = server.port();
  std::string baseUrl = "https://127.0.0.1:" + std::to_string(port);

  setenv("HOME", dir.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  std::thread queue([] { asyncRun(); });
  auto session = std::make_shared<umz::session::Session>("bench-token", "", cert);
  umz::AnalyticsSettings settings;
  settings.uploadBaseUrl = baseUrl;
  settings.appId = 1234567890123456ULL;
  settings.session = [session] { return session; };
  settings.tickMicros = 1000;
  umz::Analytics::configure(settings);
  umz::AnalyticsDiskLogs::initialize("Bench App", "1.0");
  umz::Analytics* a = umz::Analytics::initializeAnalyticsData("Bench App", "1.0");
  a->runAnalytics();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SessionNetworker& networker = session->get<SessionNetworker>();

  double load0[3] = {0, 0, 0};
  getloadavg(load0, 3);
  // Warm-up, then interleaved rounds: the pipeline end to end, the bare loop
  // with the same batches, the caller's cost of addEvent and the hand-off.
  {
    double cpu = 0;
    pipelineRound(*a, networker, 129 * 4, cpu);
  }
  double bestAdd = 1e30, bestHand = 1e30;
  HandOff hand;
  struct Figures {
    double pipeline = 1e30, bare = 1e30, pipelineCpu = 1e30, bareCpu = 1e30;
    std::size_t batches = 0;
  };
  // One round of each contender; with addCost, the caller's cost of addEvent
  // and of the hand-off as well.
  auto round = [&](Figures& f, bool addCost) {
    double pipelineCpu = 0, bareCpu = 0;
    double p = pipelineRound(*a, networker, events, pipelineCpu);
    std::vector<int> sizes = collector->takeSizes();
    f.batches = sizes.size();
    double b = bareRound(baseUrl + "/logging_client_events", cert, sizes, bareCpu);
    collector->takeSizes();
    f.pipeline = std::min(f.pipeline, p);
    f.bare = std::min(f.bare, b);
    f.pipelineCpu = std::min(f.pipelineCpu, pipelineCpu);
    f.bareCpu = std::min(f.bareCpu, bareCpu);
    if (!addCost) return;
    // The caller's cost of queuing one event, with the pipeline running (its
    // queue builds, buffers and flushes the events meanwhile); everything is
    // delivered before the next round starts.
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) a->addEvent("bench_event", [i] { return extrasOf(i); });
    bestAdd = std::min(bestAdd, seconds(t0));
    eventsSent += calls;
    waitDelivered(networker);
    auto t1 = Clock::now();
    for (int i = 0; i < calls; ++i) hand.push("bench_event", [i] { return extrasOf(i); });
    bestHand = std::min(bestHand, seconds(t1));
    hand.drain();
  };
  Figures plain, filtered;
  for (int r = 0; r < rounds; ++r) round(plain, true);
  // Then with a flush handler that lets every message pass, as a privacy
  // filter that keeps everything does: the message is built as a value.
  a->addFlushHandler([](Json::Value&) { return true; });
  for (int r = 0; r < rounds; ++r) round(filtered, false);
  double load1[3] = {0, 0, 0};
  getloadavg(load1, 3);

  // Let the pipeline send what gathered before it stops.
  a->prepareTeardown();
  umz::Analytics::tearDownAnalyticsData();
  asyncFlush(0);
  umz::AnalyticsDiskLogs::teardown();
  session->teardown();
  asyncFlush(5000000);
  asyncStop();
  queue.join();
  std::filesystem::remove_all(dir);

  std::printf("analytics_pipeline: %d events per round, %d rounds, best round each; load average %.2f -> %.2f\n",
              events, rounds, load0[0], load1[0]);
  auto print = [&](const char* what, const Figures& f) {
    std::printf("  %s\n", what);
    std::printf("    pipeline addEvent -> receipt       : %10.0f events/s (%zu batches, tick 1 ms)\n",
                events / f.pipeline, f.batches);
    std::printf("    bare libcurl loop, same batches    : %10.0f events/s\n", events / f.bare);
    std::printf("    ratio pipeline / bare              : %10.2f (target >= 0.8)\n", f.bare / f.pipeline);
    std::printf("    CPU per event, pipeline / bare     : %10.2f / %.2f us (every thread of this process)\n",
                f.pipelineCpu * 1e6 / events, f.bareCpu * 1e6 / events);
  };
  print("without flush handlers:", plain);
  print("with a pass-through flush handler:", filtered);
  std::printf("  addEvent caller cost                 : %10.1f ns\n", bestAdd * 1e9 / calls);
  std::printf("  mutex + deque hand-off               : %10.1f ns\n", bestHand * 1e9 / calls);
  std::printf("  ratio addEvent / hand-off            : %10.2f (target <= 2)\n", bestAdd / bestHand);
  return 0;
}
