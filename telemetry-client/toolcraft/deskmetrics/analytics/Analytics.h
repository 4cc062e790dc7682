#pragma once
// The analytics event pipeline: events are buffered on the main dispatch
// queue, flushed as one upload message per batch by a repeating tick (on time
// or when the buffer grows past 128 events), passed through the flush
// handlers and posted to the event-logging endpoint. A snapshot of what is
// unsent is kept in the disk cache by a writer thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/json.h>
#include <DispatchQueue/DispatchQueue.h>
#include <veloxa/Function.h>
#include <veloxa/futures/Future.h>

namespace umz::session {
class Session;
}

namespace umz {

// Where and as whom the pipeline uploads, and its intervals (the defaults
// are the production ones; tests shorten them).
struct AnalyticsSettings {
  // "https://host[:port][/prefix]"; the upload goes to base + "/logging_client_events".
  std::string uploadBaseUrl;
  // The client's numeric application id at the analytics service.
  std::uint64_t appId = 0;
  // The session whose token authorises uploads (its networker carries them);
  // unset, the bootstrapped system session.
  std::function<std::shared_ptr<session::Session>()> session;
  std::int64_t tickMicros = 30000;
  std::int64_t flushIntervalMicros = 30000000;
  std::uint64_t tickFlushLimitMicros = 30000000;
  std::uint64_t teardownFlushLimitMicros = 9000000;
  std::int64_t cacheWriteMillis = 300;
};

class Analytics {
 public:
  using Event = std::tuple<std::string, Json::Value, std::int64_t>;
  // Buffered events are shared, never changed: a batch, its re-queue and a
  // disk-cache snapshot hold the same records without copying them.
  using EventRef = std::shared_ptr<const Event>;
  using FlushHandler = std::function<bool(Json::Value&)>;
  using Extras = veloxa::Function<Json::Value()>;

  static Analytics* initializeAnalyticsData(std::string appName, std::string appVersion);
  static Analytics* get();
  static void tearDownAnalyticsData();
  // Settings used by the pipeline; set before runAnalytics.
  static void configure(AnalyticsSettings settings);
  static const AnalyticsSettings& settings();

  void addEvent(std::string name, Extras extras);
  void runAnalytics();
  // Queued on the dispatch queue, so it never overlaps a flush.
  void addFlushHandler(FlushHandler handler);
  // The same, with an owner whose handlers removeFlushHandlers drops again
  // (also queued, so never during a flush).
  void addFlushHandler(FlushHandler handler, const void* owner);
  void removeFlushHandlers(const void* owner);
  void flushEvents();
  void prepareTeardown();
  veloxa::SemiFuture<veloxa::Unit> flushBuffer(std::uint64_t limitMicros);
  void updateMessageCacheImmediate();
  void analyticsTick();
  void uploadLeftoverMessages();

  Json::Value constructMessage(const std::vector<Event>& batch) const;
  Json::Value constructMessage(const std::vector<EventRef>& batch) const;
  static veloxa::Future<std::vector<char>> postMessage(Json::Value message);
  // The body that goes out for a message: compact JSON, members in
  // ascending key order, one trailing line feed. The expected size only
  // sizes the first allocation.
  static std::vector<char> messageBody(const Json::Value& message, std::size_t expectedSize = 4096);
  // Posts a body to the event-logging endpoint; throws when the post cannot
  // be started.
  static veloxa::Future<std::vector<char>> postBody(std::vector<char> body);

  const std::string& sessionId() const { return sessionId_; }
  // Read on the dispatch queue only (tests post a task to look).
  std::size_t bufferedCount() const { return eventBuffer_.size(); }
  const std::vector<EventRef>& buffer() const { return eventBuffer_; }

  ~Analytics();

 private:
  Analytics(std::string appName, std::string appVersion);
  static std::int64_t steadyNow();
  // Moves the events handed over by addEvent into the buffer (on the queue).
  void drainIntake();
  // Makes the current buffer the snapshot the cache writer stores next.
  void refreshSnapshot();
  Json::Value messageOf(Json::Value data) const;
  // The body of the message of a batch, written without building the
  // message; false when an event's extras cannot be written this way.
  bool batchBody(const std::vector<EventRef>& batch, std::vector<char>& body) const;

  struct Intake {
    std::string name;
    Extras extras;
  };

  // The record behind every buffered EventRef: the event and, once
  // `written` is set, the bytes of its element of "data" in the upload body
  // (written by the element writer thread; never changed after that).
  struct Buffered : Event {
    using Event::Event;
    std::atomic<bool> written{false};
    std::vector<char> element;
  };
  // Writes the body elements of buffered events on a thread of its own, while
  // the queue goes on with later events; a flush joins the written elements
  // and writes any that are not ready yet itself.
  void elementWriterLoop();
  void stopElementWriter();

  // Reached by flush outcomes, which may arrive after the pipeline is gone:
  // they act on the owner only while it is set, under the mutex, and the
  // destructor clears it first.
  struct Lifeline {
    std::mutex mutex;
    Analytics* owner = nullptr;
    // Uploads whose outcome has not been handed to the queue yet.
    std::atomic<int> uploadsInFlight{0};
  };
  std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
  veloxa::SemiFuture<veloxa::Unit> previousFlush_{nullptr};
  std::string appName_;
  std::string appVersion_;
  std::string sessionId_;
  std::atomic<std::int64_t> nextFlushTime_;
  std::atomic<std::int64_t> lastBufferChange_;
  std::atomic<std::int64_t> lastMessageBuild_;
  std::atomic<std::int64_t> lastDiskWrite_;
  std::atomic<bool> writerRunning_{false};
  std::mutex cacheMutex_;
  std::thread writerThread_;
  // The events of the snapshot to store next (built into the message by the
  // writer); empty means the cache entry is to be cleared.
  std::vector<EventRef> pendingSnapshot_;
  ombrix::TaskHandle tickHandle_;
  std::vector<FlushHandler> flushHandlers_;
  // The owner of each handler, in the same order (null: none).
  std::vector<const void*> flushHandlerOwners_;
  std::vector<EventRef> eventBuffer_;
  // Events handed over by callers and not yet taken by the queue; a drain
  // task is posted whenever the list stops being empty.
  std::mutex intakeMutex_;
  std::vector<Intake> intake_;
  std::vector<Intake> draining_;
  std::mutex elementMutex_;
  std::condition_variable elementWake_;
  std::vector<std::shared_ptr<Buffered>> elementQueue_;
  bool elementWriterStop_ = false;
  std::thread elementWriter_;
  std::uint64_t appId_ = 0;
  std::string deviceId_;
  std::int64_t snapshotPeriodNanos_ = 0;
};

}  // namespace umz
