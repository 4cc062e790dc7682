// The request secretary, its callbacks and the request record, under a
// recording fake of the layer beneath it.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "Sarvo/SarvoSecretary/SarvoSecretary.h"

using namespace orsolo::sarvo;
using namespace std::chrono_literals;

namespace {

// Stands in for the layer beneath the secretary. It keeps a copy of each request and takes over
// the callbacks without calling them, so a test plays the transfer by hand. The entries at one
// index of the two vectors come from the same call.
class RecordingService : public SarvoService {
 public:
  std::unique_ptr<SarvoRequestToken> sendRequest(const SarvoRequest& r, std::shared_ptr<SarvoBodyProvider>,
                                                 std::unique_ptr<SarvoCallbacks> c,
                                                 std::shared_ptr<veloxa::SequencedExecutor>) override {
    requests.push_back(r);
    callbacks.push_back(std::move(c));
    return std::make_unique<SarvoEmptyRequestToken>();
  }
  std::vector<SarvoRequest> requests;
  std::vector<std::unique_ptr<SarvoCallbacks>> callbacks;
};

// What the caller's side has received. Events and body grow with each callback, while summary and
// error are overwritten, so they must be checked before the next callback that replaces them.
struct Seen {
  std::vector<std::string> events;
  SarvoSummary summary;
  SarvoError error;
  std::string body;
};

// Writes into a Seen it does not own, because the secretary takes the callbacks object away from
// the test. The Seen has to stay alive for as long as callbacks are still invoked.
class CallerCallbacks : public SarvoCallbacks {
 public:
  explicit CallerCallbacks(Seen* seen) : seen_(seen) {}
  void onStarted(const SarvoRequest&) override { seen_->events.push_back("started"); }
  void onUploadProgress(std::int64_t sent, std::int64_t) override { seen_->events.push_back("up " + std::to_string(sent)); }
  void onResponse(SarvoResponse&& r) override { seen_->events.push_back("response " + std::to_string(r.statusCode())); }
  // Body chunks leave no entry in events; they only add to the body text, which is why the event
  // lists checked below go straight from the response to the end.
  void onBody(std::unique_ptr<veloxa::IOBuf> b) override {
    seen_->body.append(reinterpret_cast<const char*>(b->data()), b->length());
  }
  void onEOM(SarvoSummary&& s) override {
    seen_->events.push_back("eom");
    seen_->summary = std::move(s);
  }
  void onError(const SarvoError& e, SarvoSummary&& s) override {
    seen_->events.push_back("error");
    seen_->error = e;
    seen_->summary = std::move(s);
  }
  void onWillRetry(const SarvoError&, SarvoSummary&& s) override {
    seen_->events.push_back("retry");
    seen_->summary = std::move(s);
  }

 private:
  Seen* seen_;
};

// A new buffer has room for n bytes but a length of 0. The bytes are written first and append(n)
// then makes them count, otherwise the chunk would arrive empty.
std::unique_ptr<veloxa::IOBuf> chunk(std::size_t n) {
  auto b = veloxa::IOBuf::create(n);
  std::memset(b->writableData(), 'x', n);
  b->append(n);
  return b;
}

// Holds tasks back until the test asks for them, so delivery to observers happens at a known point
// on the test's own thread.
class QueueExecutor : public veloxa::Executor {
 public:
  void add(veloxa::Function<void()> f) override { tasks.push_back(std::move(f)); }
  // Each task leaves the queue before it runs, so a task may add further ones; the loop goes on
  // until those have run too.
  void runAll() {
    while (!tasks.empty()) {
      auto f = std::move(tasks.front());
      tasks.pop_front();
      f();
    }
  }
  std::deque<veloxa::Function<void()>> tasks;
};

// Turns each observer event into one "name:value" line, so a whole request can be compared as a
// list of strings. The value is whichever figure tells the events apart: an id, a status, a size
// or a code.
class EventLog : public SarvoObserver {
 public:
  void onRequestAdded(std::shared_ptr<const SarvoRequestAdded> e) override { add("added", e->requestId()); }
  void onRequestStarted(std::shared_ptr<const SarvoRequestStarted> e) override { add("started", e->attempts()); }
  // The chunk's size goes into the name and its sequence number into the value. Progress of 1000
  // and then 3000 bytes gives "upload 1000:1" and "upload 2000:2", the second size being the
  // difference.
  void onRequestUploadProgress(std::shared_ptr<const SarvoRequestUploadProgress> e) override {
    add("upload " + std::to_string(e->chunkSizeBytes()), e->chunkSeq());
  }
  void onRequestResponse(std::shared_ptr<const SarvoRequestResponse> e) override {
    add("response", e->sarvoResponse().statusCode());
  }
  void onRequestDownloadProgress(std::shared_ptr<const SarvoRequestDownloadProgress> e) override {
    add("body", e->chunkSizeBytes());
  }
  void onRequestSucceeded(std::shared_ptr<const SarvoRequestSucceeded> e) override { add("succeeded", e->requestId()); }
  // Logs the broad error category as a number, whereas the retry event below logs the transport's
  // own code. That is why the expected list has "errored:2" but "willretry:7".
  void onRequestErrored(std::shared_ptr<const SarvoRequestErrored> e) override {
    add("errored", std::int64_t(e->sarvoError().errorCode));
  }
  void onRequestWillRetry(std::shared_ptr<const SarvoRequestErrored> e) override {
    add("willretry", e->sarvoError().analytics.code);
  }
  std::vector<std::string> lines;

 private:
  void add(const std::string& what, std::int64_t value) { lines.push_back(what + ":" + std::to_string(value)); }
};

// The same request is sent twice with an id already set, which shows that the secretary numbers
// its own copy by itself and ignores the id it was given.
TEST(SarvoSecretary, NumbersAndStampsACopyOfEachRequest) {
  auto next = std::make_shared<RecordingService>();
  SarvoSecretary secretary(next);
  SarvoRequest original("GET", "https://127.0.0.1/a");
  setProperty(original, kRequestIdKey, std::int64_t(77));
  Seen seen;
  auto before = std::chrono::steady_clock::now();
  secretary.sendRequest(original, nullptr, std::make_unique<CallerCallbacks>(&seen), nullptr);
  secretary.sendRequest(original, std::make_shared<SarvoBufferBodyProvider>(SarvoBuffer::fromString("b")),
                        std::make_unique<CallerCallbacks>(&seen), nullptr);
  // Must stop the test on failure, since the lines after it index both entries.
  ASSERT_EQ(next->requests.size(), 2u);
  EXPECT_EQ(getProperty(next->requests[0], kRequestIdKey), 1);
  EXPECT_EQ(getProperty(next->requests[1], kRequestIdKey), 2);
  EXPECT_GE(next->requests[0].addedTime(), before);
  EXPECT_EQ(getProperty(original, kRequestIdKey), 77);  // the caller's object is untouched
  EXPECT_EQ(original.addedTime(), std::chrono::steady_clock::time_point());

  // A second secretary counts from 1 again.
  auto other = std::make_shared<RecordingService>();
  SarvoSecretary second(other);
  second.sendRequest(original, nullptr, std::make_unique<CallerCallbacks>(&seen), nullptr);
  EXPECT_EQ(getProperty(other->requests[0], kRequestIdKey), 1);

  // The body-provider names reach the statistics.
  next->callbacks[0]->onEOM(SarvoSummary());
  // Both requests report into the same Seen, so each summary is checked before the other request's
  // end replaces it. A request without a body provider has an empty name.
  EXPECT_EQ(seen.summary.layeredInfo.getLayeredInfo<SarvoRequestStats>()->bodyProviderName, "");
  next->callbacks[1]->onEOM(SarvoSummary());
  EXPECT_EQ(seen.summary.layeredInfo.getLayeredInfo<SarvoRequestStats>()->bodyProviderName, "Buffer");
}

// Plays one successful attempt by hand and checks the statistics attached to the final summary.
TEST(SarvoSecretary, RecordsTheTimelineAndByteCountsOfAnAttempt) {
  auto next = std::make_shared<RecordingService>();
  SarvoSecretary secretary(next);
  Seen seen;
  secretary.sendRequest(SarvoRequest("POST", "https://127.0.0.1/u"), nullptr, std::make_unique<CallerCallbacks>(&seen),
                        nullptr);
  SarvoCallbacks& cb = *next->callbacks[0];
  // What reaches the next layer must be the secretary's forwarding wrapper, not the caller's
  // object itself; otherwise nothing could be recorded on the way.
  auto* inner = dynamic_cast<SarvoForwardingRequestCallbacks*>(&cb);
  ASSERT_NE(inner, nullptr);

  cb.onStarted(next->requests[0]);
  // The pauses keep neighbouring time stamps apart, because the strict comparisons at the end
  // would fail on two equal readings of the clock.
  std::this_thread::sleep_for(2ms);
  cb.onUploadProgress(1000, 3000);
  std::this_thread::sleep_for(2ms);
  cb.onUploadProgress(3000, 3000);
  std::this_thread::sleep_for(2ms);
  cb.onResponse(SarvoResponse(200, {{"Content-Length", "150"}}, {}));
  std::this_thread::sleep_for(2ms);
  cb.onBody(chunk(100));
  std::this_thread::sleep_for(2ms);
  cb.onBody(chunk(50));
  std::this_thread::sleep_for(2ms);
  cb.onEOM(SarvoSummary());

  EXPECT_EQ(seen.events, (std::vector<std::string>{"started", "up 1000", "up 3000", "response 200", "eom"}));
  EXPECT_EQ(seen.body.size(), 150u);  // chunks reach the caller whole
  auto stats = seen.summary.layeredInfo.getLayeredInfo<SarvoRequestStats>();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->requestId, 1);
  EXPECT_EQ(stats->attempts, 1);
  // Upload progress is a running total, so 1000 and then 3000 means 3000 bytes sent, not 4000.
  // Body chunks are added up instead: 100 + 50 = 150.
  EXPECT_EQ(stats->bytesSent, 3000);
  EXPECT_EQ(stats->bytesReceived, 150);
  // An attempt without any error shows -1 and an empty domain.
  EXPECT_EQ(stats->errorCode, -1);
  EXPECT_EQ(stats->errorDomain, "");
  // For a first attempt, adding the request and adding the attempt are the same moment.
  EXPECT_EQ(stats->tsAdded, stats->tsAttemptAdded);
  EXPECT_LT(stats->tsAdded, stats->tsStarted);
  EXPECT_LT(stats->tsStarted, stats->tsFirstUploadProgress);
  EXPECT_LT(stats->tsFirstUploadProgress, stats->tsLastUploadProgress);
  EXPECT_LT(stats->tsLastUploadProgress, stats->tsResponse);
  EXPECT_LT(stats->tsResponse, stats->tsFirstBody);
  EXPECT_LT(stats->tsFirstBody, stats->tsLastBody);
  EXPECT_LT(stats->tsLastBody, stats->tsFinished);
}

// Plays a failed attempt and a second one through the same callbacks object, then compares what
// the statistics, the caller and two observers have seen.
TEST(SarvoSecretary, ObserversOnTwoExecutorsSeeEveryEventAndAfterARetryTheFirstErrorStays) {
  auto next = std::make_shared<RecordingService>();
  SarvoSecretary secretary(next);
  QueueExecutor e1, e2;
  auto log1 = std::make_shared<EventLog>();
  auto log2 = std::make_shared<EventLog>();
  secretary.observers()->addObserver(&e1, log1);
  secretary.observers()->addObserver(&e2, log2);

  Seen seen;
  secretary.sendRequest(SarvoRequest("POST", "https://127.0.0.1/u"), nullptr, std::make_unique<CallerCallbacks>(&seen),
                        nullptr);
  SarvoCallbacks& cb = *next->callbacks[0];
  cb.onStarted(next->requests[0]);
  cb.onUploadProgress(1000, 3000);
  cb.onUploadProgress(3000, 3000);
  cb.onWillRetry(SarvoError(SarvoErrorCode::TransientError, "CURLcode", 7, "refused"), SarvoSummary());
  auto retryStats = seen.summary.layeredInfo.getLayeredInfo<SarvoRequestStats>();
  ASSERT_NE(retryStats, nullptr);
  // The summary given with the retry already carries the code of the failure that caused it.
  EXPECT_EQ(retryStats->errorCode, 7);
  std::this_thread::sleep_for(2ms);
  cb.onStarted(next->requests[0]);
  cb.onResponse(SarvoResponse(503, {}, {}));
  cb.onBody(chunk(100));
  cb.onBody(chunk(50));
  cb.onError(SarvoError(SarvoErrorCode::TransientError, "HTTP", 503, "late"), SarvoSummary());

  auto stats = seen.summary.layeredInfo.getLayeredInfo<SarvoRequestStats>();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->errorDomain, "CURLcode");  // the first error stays
  EXPECT_EQ(stats->errorCode, 7);
  EXPECT_GT(stats->tsAttemptAdded, stats->tsAdded);  // the retry's own attempt
  EXPECT_EQ(stats->bytesReceived, 150);
  // The 3000 bytes uploaded by the first attempt are not carried over into the second one's count.
  EXPECT_EQ(stats->bytesSent, 0);
  // Nothing uploaded in this attempt: the upload stamps stay at tsAdded.
  EXPECT_EQ(stats->tsFirstUploadProgress, stats->tsAdded);
  // The caller is handed the last error, 503, although the statistics keep the first one, 7.
  EXPECT_EQ(seen.error.analytics.code, 503);

  // Both logs stay empty up to here. Each executor has its own queue, so equal lists show that
  // both observers got every event in the same order.
  e1.runAll();
  e2.runAll();
  const std::vector<std::string> expected{"added:1",    "started:1",  "upload 1000:1", "upload 2000:2",
                                          "willretry:7", "started:1", "response:503",  "body:100",
                                          "body:50",     "errored:2"};
  EXPECT_EQ(log1->lines, expected);
  EXPECT_EQ(log2->lines, expected);
}

}  // namespace
