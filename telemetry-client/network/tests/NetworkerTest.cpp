// The session networker, its requests and the HTTP client stack against a
// loopback HTTPS server, with the analytics main queue on its own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <thread>

#include <TestSupport.h>
#include <toolcraft/deskmetrics/async/Async.h>
#include <toolcraft/deskmetrics/os/SystemInfo.h>

#include "Sarvo/SarvoSecretary/SarvoSecretary.h"
#include "SarvoCurl/tests/TestSupport.h"
#include "network/SessionNetworker.h"

using namespace std::chrono_literals;
using orsolo::sarvo::SarvoService;
using Clock = std::chrono::steady_clock;

namespace {

// Forwards to the real client and notes when each attempt was sent.
class CountingService : public SarvoService {
 public:
  explicit CountingService(std::shared_ptr<SarvoService> next) : next_(std::move(next)) {}
  std::unique_ptr<orsolo::sarvo::SarvoRequestToken> sendRequest(
      const orsolo::sarvo::SarvoRequest& r, std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> b,
      std::unique_ptr<orsolo::sarvo::SarvoCallbacks> c, std::shared_ptr<veloxa::SequencedExecutor> e) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Noted before forwarding, so an attempt counts even when the client refuses it.
      sends_.push_back(Clock::now());
      requests_.push_back(r);
    }
    // Forwarded without the lock, so a callback that runs during the send could still read the
    // counters.
    return next_->sendRequest(r, std::move(b), std::move(c), std::move(e));
  }
  std::vector<Clock::time_point> sends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }
  std::vector<orsolo::sarvo::SarvoRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::shared_ptr<SarvoService> next_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> sends_;
  std::vector<orsolo::sarvo::SarvoRequest> requests_;
};

// What one request reported: the body or the error record's texts.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  // Counts successes and errors together, so a test can tell that nothing was reported at all.
  int calls = 0;
  std::string body;
  std::string errorText;
  std::string errorId;
  int errorCode = 0;
  Clock::time_point at;

  SimpleHttpRequest::SuccessCallback success() {
    // Captures the plain address of this Outcome, which must therefore outlive the last callback
    // of the request.
    return [this](const std::shared_ptr<umz::session::Session>&, const char* d, unsigned long n) {
      std::lock_guard<std::mutex> l(m);
      body.assign(d, n);
      ++calls;
      at = Clock::now();
      cv.notify_all();
    };
  }
  SimpleHttpRequest::ErrorCallback error() {
    return [this](const std::shared_ptr<umz::session::Session>&, TError e) {
      std::lock_guard<std::mutex> l(m);
      errorText = e.text;
      errorId = e.id;
      errorCode = e.code();
      ++calls;
      at = Clock::now();
      cv.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> l(m);
    // The predicate also covers a report that came before the wait began. False means the limit
    // passed without one.
    return cv.wait_for(l, limit, [&] { return calls > 0; });
  }
};

// Polls every 5 ms up to a limit, so a future that is not fulfilled fails its test instead of
// hanging the run.
template <class T>
bool waitReady(veloxa::Future<T>& f, std::chrono::seconds limit = 60s) {
  auto end = Clock::now() + limit;
  while (!f.isReady() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return f.isReady();
}

// Expects a future that is ready. The bracketed texts keep it usable as a failure message when
// there is no exception to quote.
template <class T>
std::string failureText(veloxa::Future<T>& f) {
  if (!f.hasException()) return "<no exception>";
  auto* e = f.result().exception().get_exception();
  return e ? e->what() : "<not a std::exception>";
}

// Linux lists each thread of the process as a directory here, with the thread's name in its comm
// file. An entry without a readable comm file yields no line and is passed over.
bool threadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) found = true;
  }
  closedir(dir);
  return found;
}

std::unique_ptr<NetworkRequestConfig> jsonPost(const std::string& url, std::chrono::milliseconds connect = 3000ms,
                                               std::chrono::milliseconds total = 5000ms) {
  auto c = NetworkRequestConfig::newConfig();
  c->setUrl(url);
  Json::Value v;
  // The data member is set first but written second: jsoncpp keeps object members sorted by key,
  // so "app_id" precedes "data" in the text.
  v["message"]["data"]["events"][0]["name"] = "app_start";
  v["message"]["app_id"] = 12345;
  c->setPostData(v);
  c->setConnectionTimeout(connect);
  c->setRequestTimeout(total);
  return c;
}

// Sets neither time-outs nor a body, and a GET may be retried, unlike the POST above.
std::unique_ptr<NetworkRequestConfig> get(const std::string& url) {
  auto c = NetworkRequestConfig::newConfig();
  c->setUrl(url);
  return c;
}

class Networker : public ::testing::Test {
 protected:
  // One certificate authority and one server process serve all tests of the suite, so the counters
  // kept by the server last from test to test. That is why each test that reads them uses a key of
  // its own.
  static void SetUpTestSuite() {
    ca_ = new sarvo_test::TestCA();
    // The server script's path comes from the environment; without it the suite fails here instead
    // of in every test.
    const char* script = std::getenv("UPLOAD_TEST_SERVER");
    ASSERT_NE(script, nullptr);
    server_ = new sarvo_test::ServerProcess({"python3", script, ca_->serverCert, ca_->serverKey}, {"PORT"});
    ASSERT_NE(server_->port(0), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  void SetUp() override {
    // The queue has to be running before a request is made, since every outcome is delivered
    // through it.
    analytics_ = std::thread([] { asyncRun(); });
    session_ = std::make_shared<umz::session::Session>("tok-1", "Quest 3", ca_->caCert);
  }
  void TearDown() override {
    // The order matters. The session is torn down while the queue still runs, what that leaves
    // behind is flushed, and only then is the loop stopped and its thread joined. A test that has
    // already torn the session down skips the first step.
    if (session_->isValid()) session_->teardown();
    asyncFlush(5000000);
    asyncStop();
    analytics_.join();
    session_.reset();
    asyncCleanup();
  }

  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(server_->port(0)) + path;
  }
  static int hits(const std::string& key) {
    // The key is the middle part of a "/hit/<key>/<status>" path. An answer that is not a number
    // makes stoi throw, which fails the test.
    return std::stoi(fetch("/hits/" + key));
  }
  // A plain GET through a separate service, for the server's counters.
  static std::string fetch(const std::string& path) {
    // A service of its own keeps these look-ups out of the session's client, so they neither show
    // in a CountingService nor depend on a client the test has shut down.
    auto executor = std::make_shared<sarvo_test::ThreadExecutor>();
    auto service = std::make_shared<ombrix::SarvoCurlService>("t", executor, ca_->caCert);
    auto record = std::make_shared<sarvo_test::Record>();
    service->sendRequest(orsolo::sarvo::SarvoRequest("GET", url(path)), nullptr,
                         std::make_unique<sarvo_test::RecordingCallbacks>(record), executor);
    record->waitFinal();
    service->teardown();
    service.reset();
    // Waits until the local pointer is the last reference to the executor; draining lets tasks
    // that still hold one finish first.
    while (executor.use_count() > 1) {
      executor->drain();
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> l(record->m);
    return record->body;
  }
  SessionNetworker& networker() { return session_->get<SessionNetworker>(); }
  // Builds a request the networker does not track, so the test can send it through a service of
  // its choice. The caller must keep the returned pointer, as a transfer holds its request weakly.
  std::shared_ptr<SimpleHttpRequest> direct(const std::string& name, std::unique_ptr<NetworkRequestConfig> config,
                                            Outcome& outcome) {
    return std::make_shared<SimpleHttpRequest>(name, session_, std::move(config), networker().userAgent(),
                                               outcome.success(), outcome.error());
  }

  static inline sarvo_test::TestCA* ca_ = nullptr;
  static inline sarvo_test::ServerProcess* server_ = nullptr;
  std::thread analytics_;
  std::shared_ptr<umz::session::Session> session_;
};

TEST_F(Networker, AnUploadGoesOutWithItsExactMethodHeadersAndBody) {
  auto config = jsonPost(url("/echo/logging_client_events"));
  // Taken before the configuration is moved away, to compare with what the server received.
  std::string json(config->postData.begin(), config->postData.end());
  auto future = networker().newFutureHttpRequestWithConfig("SkelderBatchUpload", std::move(config));
  ASSERT_TRUE(waitReady(future));
  ASSERT_TRUE(future.hasValue()) << failureText(future);
  std::string echo(future.value().begin(), future.value().end());

  const std::string agent = "OmbrixDevmetra/72.0.0.507.353 [QVAN/OmbrixDevmetra;QVAV/72.0.0.507.353;QVLC/en_US;"
                            "QVSN/linux;QVSV/" + dmxGetOSVersion() + ";QVDV/Quest 3]";
  // A search from the end limited to position 0 is a starts-with test.
  EXPECT_EQ(echo.rfind("POST /echo/logging_client_events\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("\nContent-Type: application/json\n"), std::string::npos) << echo;
  // The configuration sets no such header; the token is the one the fixture gave the session.
  EXPECT_NE(echo.find("\nAuthorization: OAuth tok-1\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\nUser-Agent: " + agent + "\n"), std::string::npos) << echo;
  std::size_t blank = echo.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  // The echo puts a blank line between headers and body, so the rest must equal the posted bytes,
  // including the final line feed.
  EXPECT_EQ(echo.substr(blank + 2), json);
  EXPECT_EQ(json, "{\"message\":{\"app_id\":12345,\"data\":{\"events\":[{\"name\":\"app_start\"}]}}}\n");
  EXPECT_EQ(networker().requestCount(), 0u);

  // Without a device model the ";QVDV/" token is left out.
  auto plain = std::make_shared<umz::session::Session>("tok-2", "", ca_->caCert);
  EXPECT_EQ(plain->get<SessionNetworker>().userAgent(),
            "OmbrixDevmetra/72.0.0.507.353 [QVAN/OmbrixDevmetra;QVAV/72.0.0.507.353;QVLC/en_US;QVSN/linux;QVSV/" +
                dmxGetOSVersion() + "]");
  // The fixture tears down its own session only, so this one is ended by hand.
  plain->teardown();
}

TEST_F(Networker, UploadTimeOutsReachTheTransportAndAStalledServerEndsItAfterFiveSeconds) {
  telemetry_test::ScopedCapture capture;
  auto counting = std::make_shared<CountingService>(networker().client());
  Outcome outcome;
  auto request = direct("SkelderBatchUpload", jsonPost(url("/hang")), outcome);
  auto started = Clock::now();
  request->start(counting);
  ASSERT_TRUE(outcome.wait());
  // Slightly under the five-second request time-out, to allow for timer granularity.
  EXPECT_GE(outcome.at - started, 4900ms);
  // 28 is curl's code for an operation that timed out.
  EXPECT_NE(outcome.errorText.find("TransientError domain: CURLcode code: 28"), std::string::npos) << outcome.errorText;
  auto sent = counting->requests();
  ASSERT_EQ(sent.size(), 1u);  // a POST is attempted once
  EXPECT_EQ(sent[0].connectionTimeout(), 3000ms);
  EXPECT_EQ(sent[0].requestTimeout(), 5000ms);
  EXPECT_EQ(sent[0].method(), "POST");
  EXPECT_TRUE(sent[0].findHeader("User-Agent").has_value());
}

// A request whose finish is still running while the session is torn down on
// another thread (its callback waits for the teardown) leaves nothing behind:
// the torn-down scope hands out no new networker for its removal, which
// would hold the session and never be torn down.
TEST_F(Networker, ARequestFinishingAcrossTheSessionTeardownMakesNothingInTheTornDownScope) {
  std::mutex m;
  std::condition_variable cv;
  bool inCallback = false;
  bool tornDown = false;
  // Runs inside the request's callback on the analytics queue, which holds finish() between its
  // report and the removal from the networker. Waiting releases the mutex, so the test thread can
  // set tornDown meanwhile.
  const auto holdUntilTornDown = [&] {
    std::unique_lock<std::mutex> lock(m);
    inCallback = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return tornDown; });
  };
  auto request = std::make_shared<SimpleHttpRequest>(
      "Probe", session_, jsonPost(url("/status/204")), networker().userAgent(),
      [&](const std::shared_ptr<umz::session::Session>&, const char*, unsigned long) { holdUntilTornDown(); },
      [&](const std::shared_ptr<umz::session::Session>&, TError) { holdUntilTornDown(); });
  request->start(networker().client());
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inCallback; }));
  }
  // At this moment finish() has found the session valid and is still in its callback. Its later
  // look-up of the networker meets a torn-down scope, and the resulting exception is caught during
  // the removal.
  session_->teardown();
  EXPECT_EQ(session_->singletonCount(), 0u);
  {
    // Changed under the mutex, so the waiting callback cannot miss it between its check and its
    // sleep.
    std::lock_guard<std::mutex> lock(m);
    tornDown = true;
  }
  cv.notify_all();
  // The queue runs one task at a time: once this one has run, the finish has returned.
  std::promise<void> drained;
  _dispatch_async([&] { drained.set_value(); }, __FILE__, __LINE__);
  ASSERT_EQ(drained.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(session_->isValid());
  // Checked again because the removal has been attempted since the first count.
  EXPECT_EQ(session_->singletonCount(), 0u);
}

TEST_F(Networker, AFailingGetIsTriedThreeTimesWithGrowingPauses) {
  telemetry_test::ScopedCapture capture;
  auto counting = std::make_shared<CountingService>(networker().client());
  Outcome outcome;
  auto request = direct("Probe", get(url("/hit/retry/503")), outcome);
  request->start(counting);
  ASSERT_TRUE(outcome.wait());
  auto sends = counting->sends();
  ASSERT_EQ(sends.size(), 3u);
  // Lower bounds only: each gap is the pause plus the time the failed exchange took.
  EXPECT_GE(sends[1] - sends[0], 1000ms);
  EXPECT_GE(sends[2] - sends[1], 5000ms);
  // The server's own count confirms that each send arrived as one request.
  EXPECT_EQ(hits("retry"), 3);
  EXPECT_EQ(outcome.errorText, "Request Probe errored: TransientError domain: HTTP code: 503 detail: HTTP status 503");
  // The code that Error::HttpRequest yields; it is the same for a failed connection and for an
  // error status.
  EXPECT_EQ(outcome.errorCode, 1971012);
  EXPECT_FALSE(capture->waitFor("[SimpleHttpRequest] First retry, trying again in 1 second.").empty());
  EXPECT_FALSE(capture->waitFor("[SimpleHttpRequest] Second retry, trying again in 5 seconds.").empty());
  EXPECT_FALSE(capture->waitFor("Request Probe errored: TransientError domain: HTTP code: 503").empty());
}

TEST_F(Networker, ARefusedPostFailsOnceWithItsRecordAndAnErrorStatusFailsTheFuture) {
  telemetry_test::ScopedCapture capture;
  // Nothing is expected to listen on this port, so the connection is refused, which curl reports
  // as code 7.
  int closed = sarvo_test::freePort();
  auto future = networker().newFutureHttpRequestWithConfig(
      "SkelderBatchUpload", jsonPost("https://127.0.0.1:" + std::to_string(closed) + "/logging_client_events"));
  ASSERT_TRUE(waitReady(future));
  std::string id = failureText(future);
  EXPECT_EQ(id.rfind("OQX", 0), 0u) << id;
  // Past the three-letter prefix there may be digits only.
  EXPECT_EQ(id.find_first_not_of("0123456789", 3), std::string::npos) << id;
  std::string line = capture->waitFor("Request SkelderBatchUpload errored: TransientError domain: CURLcode code: 7 detail: ");
  // The log line carries code, id and full text, while the future shows the id alone; the id is
  // what ties the two together.
  EXPECT_NE(line.find("(1971012)"), std::string::npos) << line;
  EXPECT_NE(line.find(id), std::string::npos) << line;

  // An error page is a failure, with the same id (it depends on the format only).
  auto page = networker().newFutureHttpRequestWithConfig("SkelderBatchUpload", jsonPost(url("/status/500")));
  ASSERT_TRUE(waitReady(page));
  EXPECT_EQ(failureText(page), id);
  EXPECT_FALSE(capture->waitFor("domain: HTTP code: 500 detail: HTTP status 500").empty());
  // Longer than the one-second first pause, so a retry started by mistake would have shown up in
  // the log.
  std::this_thread::sleep_for(1500ms);
  for (const auto& l : capture->lines()) EXPECT_EQ(l.find("First retry"), std::string::npos) << l;
  EXPECT_EQ(networker().requestCount(), 0u);

  // A success status after a redirect-free exchange is still a success.
  auto fine = networker().newFutureHttpRequestWithConfig("SkelderBatchUpload", jsonPost(url("/status/204")));
  ASSERT_TRUE(waitReady(fine));
  // A 204 has no body, so the future holds an empty vector.
  EXPECT_TRUE(fine.hasValue()) << failureText(fine);
}

TEST_F(Networker, ACancelledGetIsNotSentAgain) {
  auto counting = std::make_shared<CountingService>(networker().client());
  Outcome outcome;
  auto request = direct("Probe", get(url("/hang")), outcome);
  request->start(counting);
  // Gives the request time to reach the server, so the cancel meets a transfer in flight.
  std::this_thread::sleep_for(300ms);
  request->cancel();
  ASSERT_TRUE(outcome.wait());
  // Cancel is final, so the first failure is reported without a pause. Domain and detail are
  // empty, which explains the double space.
  EXPECT_EQ(outcome.errorText, "Request Probe errored: Cancel domain:  code: 0 detail: ");

  // Cancelled while it waits for its retry: the retry is not sent either.
  telemetry_test::ScopedCapture capture;
  Outcome waiting;
  auto second = direct("Waiting", get(url("/hit/waiting/503")), waiting);
  second->start(counting);
  // This line is logged as the pause begins, so the cancel below falls between two attempts, when
  // there is no token to cancel.
  ASSERT_FALSE(capture->waitFor("First retry, trying again in 1 second.").empty());
  second->cancel();
  std::this_thread::sleep_for(1500ms);
  // One send for the hanging request and one for this one; the sleep has outlasted the one-second
  // pause.
  EXPECT_EQ(counting->sends().size(), 2u);
  EXPECT_EQ(hits("waiting"), 1);
  // A request cancelled during its pause ends silently, with neither callback.
  EXPECT_EQ(waiting.calls, 0);
}

// Counts the secretary's error events by their code.
class ErrorObserver : public orsolo::sarvo::SarvoObserver {
 public:
  void onRequestErrored(std::shared_ptr<const orsolo::sarvo::SarvoRequestErrored> e) override {
    // Events arrive on the observer's executor while the test thread polls seen().
    std::lock_guard<std::mutex> l(m);
    codes.push_back(e->sarvoError().errorCode);
  }
  std::vector<orsolo::sarvo::SarvoErrorCode> seen() {
    std::lock_guard<std::mutex> l(m);
    return codes;
  }
  std::mutex m;
  std::vector<orsolo::sarvo::SarvoErrorCode> codes;
};

TEST_F(Networker, TeardownReturnsWithinThreeSecondsAndLaterRequestsFailAtOnce) {
  auto& client = session_->get<ombrix::SarvoCurl>();
  // The top of the client's stack is the secretary, which is where observers are registered.
  auto* secretary = dynamic_cast<orsolo::sarvo::SarvoSecretary*>(client.currentTop().get());
  ASSERT_NE(secretary, nullptr);
  auto observerExecutor = std::make_shared<sarvo_test::ThreadExecutor>();
  auto observer = std::make_shared<ErrorObserver>();
  // The executor is handed over as a plain pointer, so the shared pointer above has to stay alive
  // while the observer is registered.
  secretary->observers()->addObserver(observerExecutor.get(), observer);

  std::vector<veloxa::Future<std::vector<char>>> futures;
  for (int i = 0; i < 2; ++i) {
    futures.push_back(networker().newFutureHttpRequestWithConfig("SkelderBatchUpload",
                                                                 jsonPost(url("/hang"), 3000ms, 60000ms)));
  }
  EXPECT_EQ(networker().requestCount(), 2u);
  std::this_thread::sleep_for(300ms);
  auto started = Clock::now();
  networker().teardown();
  auto took = Clock::now() - started;
  // The flush cannot complete while the server hangs, so its whole three seconds pass. The upper
  // bound is wide, to tolerate a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(networker().requestCount(), 0u);
  // The transfers end as cancelled. A request the networker dropped before
  // its cancel came back fails its future as a broken promise; one still
  // alive when the cancel arrives fails it with the cancel's record id.
  for (auto& f : futures) {
    ASSERT_TRUE(waitReady(f, 10s));
    std::string text = failureText(f);
    EXPECT_TRUE(text.find("Broken promise") != std::string::npos || text.rfind("OQX", 0) == 0) << text;
  }
  // Polls for up to five seconds, since the events may come after the futures have failed.
  for (int i = 0; i < 500 && observer->seen().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observer->seen(), (std::vector<orsolo::sarvo::SarvoErrorCode>{orsolo::sarvo::SarvoErrorCode::Cancel,
                                                                          orsolo::sarvo::SarvoErrorCode::Cancel}));

  // The networker still accepts requests now, but its client refuses them.
  client.teardown();
  Outcome later;
  started = Clock::now();
  networker().newHttpRequestWithConfig("Later", get(url("/echo")), later.success(), later.error());
  ASSERT_TRUE(later.wait());
  // Below the one-second first pause: even a single retry would exceed it.
  EXPECT_LT(later.at - started, 900ms);  // not retried
  EXPECT_EQ(later.errorText, "Request Later errored: FatalError domain:  code: 0 detail: SarvoCurlService disabled");
  secretary->observers()->removeObserver(1);
  observerExecutor->drain();
}

TEST_F(Networker, ARetryAfterTheScopeWasTornDownDoesNothingAndTheFutureBreaks) {
  telemetry_test::ScopedCapture capture;
  auto future = networker().newFutureHttpRequestWithConfig("Probe", get(url("/hit/invalid/503")));
  // Makes sure the first attempt has failed and the request is waiting for its retry when the
  // scope goes down.
  ASSERT_FALSE(capture->waitFor("First retry, trying again in 1 second.").empty());
  session_->teardown();
  EXPECT_FALSE(session_->isValid());
  // The waiting retry holds the last reference to the request. When the pause ends it finds the
  // session invalid and returns, and the promise goes with the request.
  ASSERT_TRUE(waitReady(future, 10s));
  EXPECT_NE(failureText(future).find("Broken promise"), std::string::npos) << failureText(future);
  std::this_thread::sleep_for(1500ms);
  // The retry would have been due after one second; the server has still seen one request.
  EXPECT_EQ(hits("invalid"), 1);
}

TEST_F(Networker, OversizedBodiesEndTheRequestWithoutUnboundedMemory) {
  long before = sarvo_test::residentKiB();
  auto huge = networker().newFutureHttpRequestWithConfig("Big", jsonPost(url("/huge")));
  auto announce = networker().newFutureHttpRequestWithConfig("Big", jsonPost(url("/announce")));
  ASSERT_TRUE(waitReady(huge));
  ASSERT_TRUE(waitReady(announce));
  EXPECT_TRUE(huge.hasException());
  EXPECT_TRUE(announce.hasException());
  // The unit is KiB, so the bound is 256 MiB. Two bodies capped at 16 MiB each stay far below it,
  // which leaves room for other allocations.
  EXPECT_LT(sarvo_test::residentKiB() - before, 256 * 1024);
  // The future fails inside the error callback, just before finish() removes the request from the
  // table; the pause lets that removal happen.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(networker().requestCount(), 0u);
}

// Collects the secretary's events on one executor.
class CountingObserver : public orsolo::sarvo::SarvoObserver {
 public:
  void onRequestAdded(std::shared_ptr<const orsolo::sarvo::SarvoRequestAdded>) override { ++added; }
  void onRequestSucceeded(std::shared_ptr<const orsolo::sarvo::SarvoRequestSucceeded> e) override {
    // Stored before the counter goes up, because the test looks at stats once it has seen the
    // success counted.
    stats = e->sarvoSummary().layeredInfo.getLayeredInfo<orsolo::sarvo::SarvoRequestStats>();
    ++succeeded;
  }
  // Atomic, as the test thread polls them while the observer's executor writes.
  std::atomic<int> added{0}, succeeded{0};
  std::shared_ptr<const orsolo::sarvo::SarvoRequestStats> stats;
};

TEST_F(Networker, TheClientStackRunsCallbacksOnItsOwnThreadAndCarriesStatistics) {
  auto& client = session_->get<ombrix::SarvoCurl>();
  auto* secretary = dynamic_cast<orsolo::sarvo::SarvoSecretary*>(client.currentTop().get());
  ASSERT_NE(secretary, nullptr);
  EXPECT_EQ(secretary->nextService(), client.curlService());
  auto observerExecutor = std::make_shared<sarvo_test::ThreadExecutor>();
  auto observer = std::make_shared<CountingObserver>();
  secretary->observers()->addObserver(observerExecutor.get(), observer);

  // Shows that the transfer thread starts with the first request, not when the client is created.
  EXPECT_FALSE(threadNamed("SarvoCurl0"));
  auto record = std::make_shared<sarvo_test::Record>();
  auto token = client.sendRequest(orsolo::sarvo::SarvoRequest("GET", url("/echo/stats")), nullptr,
                                  std::make_unique<sarvo_test::RecordingCallbacks>(record), nullptr);
  ASSERT_TRUE(record->waitFinal());
  EXPECT_TRUE(threadNamed("SarvoCurl0"));
  {
    std::lock_guard<std::mutex> l(record->m);
    ASSERT_TRUE(record->eom);
    auto stats = record->summary.layeredInfo.getLayeredInfo<orsolo::sarvo::SarvoRequestStats>();
    ASSERT_NE(stats, nullptr);
    // Numbering starts at 1 for a new client stack, and this is its first request.
    EXPECT_EQ(stats->requestId, 1);
    EXPECT_EQ(stats->bytesReceived, std::int64_t(record->body.size()));
    // Time stamps may be equal when a small body arrives in one piece, hence no strict comparison.
    EXPECT_LE(stats->tsFirstBody, stats->tsLastBody);
    EXPECT_LE(stats->tsLastBody, stats->tsFinished);
  }
  // The observers hear of the success after the request's own callbacks.
  for (int i = 0; i < 500 && observer->succeeded == 0; ++i) {
    observerExecutor->drain();
    std::this_thread::sleep_for(10ms);
  }
  observerExecutor->drain();
  EXPECT_EQ(observer->added, 1);
  EXPECT_EQ(observer->succeeded, 1);
  ASSERT_NE(observer->stats, nullptr);
  EXPECT_EQ(observer->stats->requestId, 1);

  // Teardown stops the loop and the executor; a second one is harmless.
  client.teardown();
  client.teardown();
  auto refused = std::make_shared<sarvo_test::Record>();
  // Uses the observer's executor for the callbacks, because the client's own has been stopped and
  // could not run them.
  auto none = client.sendRequest(orsolo::sarvo::SarvoRequest("GET", url("/echo")), nullptr,
                                 std::make_unique<sarvo_test::RecordingCallbacks>(refused), observerExecutor);
  ASSERT_TRUE(refused->waitFinal());
  EXPECT_EQ(refused->error.description(), "FatalError domain:  code: 0 detail: SarvoCurlService disabled");
  observerExecutor->drain();
}

TEST(VerboseNetworkLog, IsOwnerOnlyEvenWhenTheFileExisted) {
  // A writable array, since mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/verbose_log_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/network.log";
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // log is opened.
  std::ofstream(path) << "old";
  // Readable by everyone at first, so the check below proves that opening narrows an existing
  // file's mode.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(SessionNetworker::openVerboseLog(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old text was truncated, and nothing has been logged since.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(SessionNetworker::verboseLogWriter, nullptr);
  // The directory does not exist, and opening creates files but not directories.
  EXPECT_FALSE(SessionNetworker::openVerboseLog(dir + "/missing/network.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
