/*
 * Drives the pipeline from outside and looks at its results in three places: the server's records,
 * the cache file on disk and the in-memory buffer. startServer has to run first, because base,
 * fetch and Pipeline use the server's port or the CA file it sets. A Pipeline then brings up the
 * queue thread, session, disk logs and analytics in that order, and stop takes them down again.
 * Flushes and uploads happen on other threads, so tests poll for outcomes with eventually.
 */
#pragma once
// Shared fixture of the pipeline tests: a loopback HTTPS server with its own
// CA, a temporary home folder, the main queue on its own thread and one
// session whose networker carries the uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>
#include <toolcraft/deskmetrics/async/Async.h>

#include "SarvoCurl/tests/TestSupport.h"
#include "network/SessionNetworker.h"
#include "toolcraft/deskmetrics/analytics/Analytics.h"
#include "toolcraft/deskmetrics/analytics/AnalyticsDiskLogs.h"
#include "toolcraft/deskmetrics/session/Session.h"

namespace analytics_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a reference to the pointer so that startServer can assign it; as an inline function's
// static, it is one object shared by all source files that include this header.
inline sarvo_test::TestCA*& ca() {
  static sarvo_test::TestCA* value = nullptr;
  return value;
}
inline std::string& caFile() {
  static std::string value;
  return value;
}
inline sarvo_test::ServerProcess*& server() {
  static sarvo_test::ServerProcess* value = nullptr;
  return value;
}

// Later calls return at once, so each test can call it. A failed ASSERT leaves only this function,
// not the calling test.
inline void startServer() {
  if (server()) return;
  ca() = new sarvo_test::TestCA();
  caFile() = ca()->caCert;
  const char* script = std::getenv("ANALYTICS_TEST_SERVER");
  ASSERT_NE(script, nullptr);
  server() = new sarvo_test::ServerProcess({"python3", script, ca()->serverCert, ca()->serverKey}, {"PORT"});
  // The server holds the test's output open: it must end with the program.
  std::atexit([] {
    delete server();
    server() = nullptr;
    delete ca();
    ca() = nullptr;
  });
  ASSERT_NE(server()->port(0), 0);
}

inline std::string base(const std::string& bucket, const std::string& mode) {
  return "https://127.0.0.1:" + std::to_string(server()->port(0)) + "/" + bucket + "/" + mode;
}

// A plain request through a separate service, for the server's records.
inline std::string fetch(const std::string& path, const std::string& body = std::string()) {
  auto executor = std::make_shared<sarvo_test::ThreadExecutor>();
  auto service = std::make_shared<ombrix::SarvoCurlService>("", executor, ca()->caCert);
  auto record = std::make_shared<sarvo_test::Record>();
  std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> provider;
  orsolo::sarvo::SarvoRequest request(body.empty() ? "GET" : "POST",
                                      "https://127.0.0.1:" + std::to_string(server()->port(0)) + path);
  // An empty body sends a GET and any other a JSON POST, where the conversion supplies both the
  // request and the provider that streams its body.
  if (!body.empty()) {
    auto config = NetworkRequestConfig::newConfig();
    config->setUrl(request.url());
    config->postData.assign(body.begin(), body.end());
    config->isPost = true;
    config->contentType = "application/json";
    auto data = NetworkRequestConfig::convertToSarvoRequest(std::move(config));
    request = data.request;
    provider = data.body;
  }
  service->sendRequest(request, provider, std::make_unique<sarvo_test::RecordingCallbacks>(record), executor);
  record->waitFinal();
  service->teardown();
  service.reset();
  // Keeps draining until this function holds the last reference to the executor, so no task or
  // callback still uses it on return.
  while (executor.use_count() > 1) {
    executor->drain();
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> l(record->m);
  return record->body;
}

// The posts the server recorded under bucket.
inline Json::Value posts(const std::string& bucket) {
  Json::Value value;
  Json::Reader().parse(fetch("/log/" + bucket), value);
  return value;
}

// Event names of every recorded post, in arrival order.
inline std::vector<std::string> postedNames(const std::string& bucket) {
  std::vector<std::string> names;
  Json::Value all = posts(bucket);
  // Each record carries the posted body as a string, so it is parsed a second time to reach the
  // events.
  for (const auto& post : all) {
    Json::Value body;
    Json::Reader().parse(post["body"].asString(), body);
    for (const auto& e : body["message"]["data"]) names.push_back(e["name"].asString());
  }
  return names;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  // The condition is tested once more after the deadline, so it is evaluated at least once even
  // with a limit of zero.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A missing file reads as an empty string, which cachedNames then fails to parse and reports as no
// names.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string tempHome() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/analytics_home_XXXXXX";
  return mkdtemp(tmpl);
}

inline std::string logsDir(const std::string& home, const std::string& app) {
  return home + "/.local/share/Ombrix/" + app + "/logs";
}

// Event names held by a cache file (empty when missing or unreadable).
inline std::vector<std::string> cachedNames(const std::string& path) {
  std::vector<std::string> names;
  Json::Value v;
  if (!Json::Reader().parse(readFile(path), v)) return names;
  for (const auto& e : v["message"]["data"]) names.push_back(e["name"].asString());
  return names;
}

// One running pipeline in this process.
class Pipeline {
 public:
  // With `systemSession` the pipeline is given no session and finds the
  // bootstrapped system session, as the client runs it.
  Pipeline(const std::string& home, const std::string& app, umz::AnalyticsSettings settings,
           const std::string& token = "tok-7", bool systemSession = false)
      : home_(home), app_(app), systemSession_(systemSession) {
    // The environment is set before the queue thread starts and before the disk logs look up their
    // folder. With XDG_DATA_HOME unset, the data folder falls back to .local/share under this
    // home, where logsDir expects it.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    queue_ = std::thread([] { asyncRun(); });
    if (systemSession_) {
      umz::session::SessionBootstrapper::initSessions(token, caFile());
      settings.session = nullptr;
    } else {
      session_ = std::make_shared<umz::session::Session>(token, "", caFile());
      auto session = session_;
      auto offered = offered_;
      // Captures the session and the flag by value, so the callback does not depend on this
      // object's lifetime.
      settings.session = [session, offered]() -> std::shared_ptr<umz::session::Session> {
        return offered->load() ? session : nullptr;
      };
    }
    // Settings go in before the pipeline is created. Nothing here calls runAnalytics; that is left
    // to the test.
    umz::Analytics::configure(std::move(settings));
    umz::AnalyticsDiskLogs::initialize(app, "1.2.3");
    analytics_ = umz::Analytics::initializeAnalyticsData(app, "1.2.3");
  }
  ~Pipeline() { stop(); }

  // Does nothing the second time, so a test may stop the pipeline early and the destructor can
  // still call it. The queue is flushed once while the disk logs still exist and again after the
  // session is torn down; asyncStop must precede the join, which waits for asyncRun to return.
  void stop() {
    if (!analytics_) return;
    analytics_->prepareTeardown();
    umz::Analytics::tearDownAnalyticsData();
    analytics_ = nullptr;
    asyncFlush(10000000);
    umz::AnalyticsDiskLogs::teardown();
    if (systemSession_) {
      umz::session::SessionBootstrapper::teardownSessions();
    } else if (session_->isValid()) {
      session_->teardown();
    }
    asyncFlush(10000000);
    asyncStop();
    queue_.join();
    session_.reset();
    asyncCleanup();
  }

  // While withdrawn, the pipeline finds no session to upload with, so no
  // post can be started.
  void offerSession(bool offered) { offered_->store(offered); }

  umz::Analytics& operator*() { return *analytics_; }
  umz::Analytics* operator->() { return analytics_; }

  // Runs f on the dispatch queue and waits for it.
  template <class F>
  auto onQueue(F f) {
    // The result type must be default-constructible and not void. Never call this from the queue
    // thread: it would wait for a task that cannot run until it returns.
    decltype(f()) out;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    _dispatch_async(
        [&] {
          out = f();
          // Notifying under the mutex keeps the waiter from returning, and so destroying the
          // condition variable, before notify_all has finished.
          std::lock_guard<std::mutex> l(m);
          done = true;
          cv.notify_all();
        },
        __FILE__, __LINE__);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
    return out;
  }
  std::vector<std::string> bufferedNames() {
    return onQueue([this] {
      std::vector<std::string> names;
      for (const auto& e : analytics_->buffer()) names.push_back(std::get<0>(*e));
      return names;
    });
  }
  void add(const std::string& name, Json::Value extras = Json::Value(Json::objectValue)) {
    analytics_->addEvent(name, [extras] { return extras; });
  }
  // Needs a running pipeline, because stop clears analytics_; take the path beforehand to read the
  // file after a stop.
  std::string cacheFile() { return logsDir(home_, app_) + "/" + analytics_->sessionId() + ".json"; }

 private:
  std::string home_;
  std::string app_;
  bool systemSession_ = false;
  std::thread queue_;
  std::shared_ptr<umz::session::Session> session_;
  std::shared_ptr<std::atomic<bool>> offered_ = std::make_shared<std::atomic<bool>>(true);
  umz::Analytics* analytics_ = nullptr;
};

inline umz::AnalyticsSettings quickSettings(const std::string& url) {
  umz::AnalyticsSettings s;
  s.uploadBaseUrl = url;
  s.appId = 1234567890123456ULL;
  s.tickMicros = 10000;
  // One hour, so no timed flush falls within a short test. The LL suffix is needed because
  // 3600000000 does not fit in a 32-bit int.
  s.flushIntervalMicros = 3600LL * 1000000;
  s.cacheWriteMillis = 50;
  return s;
}

}  // namespace analytics_test
