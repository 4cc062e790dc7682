#pragma once
// The analytics event pipeline: events are buffered on the main dispatch
// queue, flushed as one upload message per batch by a repeating tick (on time
// or when the buffer grows past 128 events), passed through the flush
// handlers and posted to the event-logging endpoint. A snapshot of what is
// unsent is kept in the disk cache by a writer thread of its own.
#include <atomic>
#include <chrono>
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
  static veloxa::Future<std::vector<char>> postMessage(Json::Value message);

  const std::string& sessionId() const { return sessionId_; }
  // Read on the dispatch queue only (tests post a task to look).
  std::size_t bufferedCount() const { return eventBuffer_.size(); }
  const std::vector<Event>& buffer() const { return eventBuffer_; }

  ~Analytics();

 private:
  Analytics(std::string appName, std::string appVersion);
  static std::int64_t steadyNow();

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
  Json::Value pendingMessage_;
  ombrix::TaskHandle tickHandle_;
  std::vector<FlushHandler> flushHandlers_;
  // The owner of each handler, in the same order (null: none).
  std::vector<const void*> flushHandlerOwners_;
  std::vector<Event> eventBuffer_;
};

}  // namespace umz
