// The same POSTs through the analytics session's networker and the whole
// client stack (request, secretary, curl service, loop), with the callbacks
// on the analytics main queue as the client runs them.
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <toolcraft/deskmetrics/async/Async.h>

#include "network/SessionNetworker.h"

double runNetworker(const std::string& url, const std::string& caFile, const std::string& body, long total,
                    int inFlight, long* failed) {
  std::thread analytics([] { asyncRun(); });
  auto session = std::make_shared<umz::session::Session>("bench-token", "", caFile);
  SessionNetworker& networker = session->get<SessionNetworker>();
  std::mutex m;
  std::condition_variable cv;
  long done = 0, bad = 0;
  std::atomic<long> issued{0};
  std::function<void()> issue;
  // Issue the next request first and wake the waiter under the lock, so the
  // last count is the last touch of this frame.
  auto end = [&](bool ok) {
    issue();
    std::lock_guard<std::mutex> l(m);
    ++done;
    if (!ok) ++bad;
    cv.notify_all();
  };
  issue = [&] {
    if (issued.fetch_add(1) >= total) return;
    auto config = NetworkRequestConfig::newConfig();
    config->setUrl(url);
    config->isPost = true;
    config->contentType = "application/json";
    config->postData.assign(body.begin(), body.end());
    networker.newHttpRequestWithConfig(
        "BenchUpload", std::move(config),
        [&](const std::shared_ptr<umz::session::Session>&, const char*, unsigned long n) {
          if (n != body.size()) std::fprintf(stderr, "networker POST answered %lu bytes\n", n);
          end(n == body.size());
        },
        [&](const std::shared_ptr<umz::session::Session>&, const TError& e) {
          std::fprintf(stderr, "networker POST failed: %s\n", e.text.c_str());
          end(false);
        });
  };
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < inFlight; ++i) issue();
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done >= total; });
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failed = bad;
  session->teardown();
  asyncFlush(5000000);
  asyncStop();
  analytics.join();
  session.reset();
  asyncCleanup();
  return double(total) / secs;
}
