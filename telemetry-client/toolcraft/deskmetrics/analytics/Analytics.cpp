#include "toolcraft/deskmetrics/analytics/Analytics.h"

#include <cctype>
#include <stdexcept>

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/async/Async.h>
#include <toolcraft/deskmetrics/core/Error.h>
#include <toolcraft/deskmetrics/os/SystemInfo.h>
#include <veloxa/futures/FutureException.h>

#include "network/NetworkRequestConfig.h"
#include "network/SessionNetworker.h"
#include "toolcraft/deskmetrics/analytics/AnalyticsDiskLogs.h"
#include "toolcraft/deskmetrics/session/Session.h"

namespace umz {
namespace {

oqxlog::Channel analyticsChannel("Analytics");

std::unique_ptr<Analytics> instance;
AnalyticsSettings currentSettings;
std::atomic<std::uint32_t> sequenceNumber{0};

std::int64_t systemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describe(const veloxa::exception_wrapper& e) {
  if (auto* ex = e.get_exception()) return ex->what();
  return "unknown error";
}

}  // namespace

std::int64_t Analytics::steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Analytics::configure(AnalyticsSettings settings) { currentSettings = std::move(settings); }
const AnalyticsSettings& Analytics::settings() { return currentSettings; }

Analytics* Analytics::initializeAnalyticsData(std::string appName, std::string appVersion) {
  if (instance) {
    OQXLOG_WARNING(analyticsChannel, "Analytics should only be initialized once.");
    return instance.get();
  }
  instance.reset(new Analytics(std::move(appName), std::move(appVersion)));
  return instance.get();
}

Analytics* Analytics::get() {
  if (!instance) {
    UMZ_LOG_FATAL("false", "Analytics has to be initialized before use");
    return nullptr;
  }
  return instance.get();
}

void Analytics::tearDownAnalyticsData() {
  if (!instance) {
    OQXLOG_ERROR(analyticsChannel, "Analytics has to be initialized before teardown.");
    return;
  }
  instance.reset();
}

Analytics::Analytics(std::string appName, std::string appVersion)
    : appName_(appName), appVersion_(std::move(appVersion)) {
  auto [p, f] = veloxa::makePromiseContract<veloxa::Unit>();
  p.setValue();
  previousFlush_ = std::move(f);
  for (char& c : appName) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') c = '_';
  }
  sessionId_ = appName + "_" + std::to_string(systemMicros());
  std::int64_t now = steadyNow();
  nextFlushTime_ = now - currentSettings.flushIntervalMicros * 1000;
  lastBufferChange_ = now;
  lastMessageBuild_ = now;
  lastDiskWrite_ = now;
  eventBuffer_.reserve(128);
}

Analytics::~Analytics() {
  if (writerThread_.joinable()) {
    writerRunning_ = false;
    writerThread_.join();
  }
}

void Analytics::addEvent(std::string name, Extras extras) {
  _dispatch_async(
      [this, name = std::move(name), extras = std::move(extras)]() mutable {
        Json::Value value = extras();
        std::int64_t time = systemMicros();
        eventBuffer_.emplace_back(std::move(name), std::move(value), time);
        lastBufferChange_ = steadyNow();
      },
      __FILE__, __LINE__);
}

void Analytics::addFlushHandler(FlushHandler handler) { addFlushHandler(std::move(handler), nullptr); }

void Analytics::addFlushHandler(FlushHandler handler, const void* owner) {
  _dispatch_async(
      [this, handler = std::move(handler), owner]() mutable {
        flushHandlers_.push_back(std::move(handler));
        flushHandlerOwners_.push_back(owner);
      },
      __FILE__, __LINE__);
}

void Analytics::removeFlushHandlers(const void* owner) {
  _dispatch_async(
      [this, owner] {
        for (std::size_t i = flushHandlers_.size(); i-- > 0;) {
          if (flushHandlerOwners_[i] != owner) continue;
          flushHandlers_.erase(flushHandlers_.begin() + static_cast<std::ptrdiff_t>(i));
          flushHandlerOwners_.erase(flushHandlerOwners_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      },
      __FILE__, __LINE__);
}

void Analytics::runAnalytics() {
  ombrix::TaskHandle handle =
      _dispatch_repeatedly(currentSettings.tickMicros, [this] { analyticsTick(); }, __FILE__, __LINE__);
  // A second start replaces the running tick instead of adding one.
  _dispatch_async(
      [this, handle]() mutable {
        if (!tickHandle_.empty()) tickHandle_.cancel();
        tickHandle_ = handle;
      },
      __FILE__, __LINE__);
  _dispatch_async(
      [this] {
        uploadLeftoverMessages();
        analyticsTick();
      },
      __FILE__, __LINE__);
  if (handle.empty()) {
    OQXLOG_ERROR(analyticsChannel, "Could not start analytics timer, are we shutting down?");
  }
  if (writerRunning_ && writerThread_.joinable()) return;
  writerRunning_ = true;
  writerThread_ = std::thread([this] {
    const auto period = std::chrono::milliseconds(currentSettings.cacheWriteMillis);
    while (writerRunning_) {
      updateMessageCacheImmediate();
      auto until = std::chrono::steady_clock::now() + period;
      while (writerRunning_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(period, std::chrono::milliseconds(20)));
      }
    }
  });
}

void Analytics::analyticsTick() {
  if (tickHandle_.empty()) return;
  std::int64_t now = steadyNow();
  if ((now >= nextFlushTime_ || eventBuffer_.size() > 128) && previousFlush_.isReady()) {
    nextFlushTime_ = now + currentSettings.flushIntervalMicros * 1000;
    previousFlush_ = flushBuffer(currentSettings.tickFlushLimitMicros);
    return;
  }
  if (lastBufferChange_ > lastMessageBuild_) {
    Json::Value message = eventBuffer_.empty() ? Json::Value() : constructMessage(eventBuffer_);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    pendingMessage_ = std::move(message);
    lastMessageBuild_ = steadyNow();
    return;
  }
  if (eventBuffer_.empty()) uploadLeftoverMessages();
}

veloxa::SemiFuture<veloxa::Unit> Analytics::flushBuffer(std::uint64_t limitMicros) {
  auto [promise, result] = veloxa::makePromiseContract<veloxa::Unit>();
  auto batch = std::make_shared<std::vector<Event>>(std::move(eventBuffer_));
  eventBuffer_ = std::vector<Event>();
  eventBuffer_.reserve(128);
  if (batch->empty()) {
    promise.setValue();
    return std::move(result);
  }
  Json::Value message = constructMessage(*batch);
  // Puts the batch back (behind anything buffered meanwhile) and refreshes
  // the snapshot, so that the disk cache keeps the held-back events.
  auto requeue = [this](std::vector<Event>& events) {
    for (auto& e : events) eventBuffer_.push_back(std::move(e));
    Json::Value snapshot = eventBuffer_.empty() ? Json::Value() : constructMessage(eventBuffer_);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    pendingMessage_ = std::move(snapshot);
    lastMessageBuild_ = steadyNow();
  };
  for (auto& handler : flushHandlers_) {
    if (!handler(message)) {
      requeue(*batch);
      promise.setValue();
      return std::move(result);
    }
  }
  if (message.isNull() || (message.isObject() && message.empty())) {
    promise.setValue();
    return std::move(result);
  }
  veloxa::Future<std::vector<char>> response{nullptr};
  try {
    response = postMessage(std::move(message));
  } catch (const std::exception& e) {
    OQXLOG_ERROR(analyticsChannel, "Error flushing buffer: ", e.what());
    // The batch goes back rather than being lost with the failed start.
    requeue(*batch);
    promise.setValue();
    return std::move(result);
  }
  veloxa::SemiFuture<std::vector<char>> limited = std::move(response).semi();
  if (limitMicros != 0) {
    limited = std::move(limited).within(std::chrono::microseconds(limitMicros));
  }
  auto done = std::make_shared<veloxa::Promise<veloxa::Unit>>(std::move(promise));
  std::move(limited)
      .via(&veloxa::InlineExecutor::instance())
      .thenTry([this, batch, done, requeue](veloxa::Try<std::vector<char>>&& t) mutable {
        if (t.hasValue()) {
          _dispatch_async(
              [this] {
                Json::Value snapshot = eventBuffer_.empty() ? Json::Value() : constructMessage(eventBuffer_);
                std::lock_guard<std::mutex> lock(cacheMutex_);
                pendingMessage_ = std::move(snapshot);
                lastMessageBuild_ = steadyNow();
              },
              __FILE__, __LINE__);
        } else {
          std::string description = describe(t.exception());
          _dispatch_async(
              [batch, requeue, description]() mutable {
                requeue(*batch);
                OQXLOG_ERROR(analyticsChannel, "Error uploading skelder logs: ", description);
              },
              __FILE__, __LINE__);
        }
        done->setValue();
      });
  return std::move(result);
}

void Analytics::flushEvents() {
  nextFlushTime_ = steadyNow() + currentSettings.flushIntervalMicros * 1000;
  _dispatch_async([this] { flushBuffer(0); }, __FILE__, __LINE__);
  asyncFlush(0);
}

void Analytics::prepareTeardown() {
  _dispatch_async([this] { tickHandle_.cancel(); }, __FILE__, __LINE__);
  asyncFlush(0);
  while (!previousFlush_.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  asyncFlush(0);
  auto last = flushBuffer(currentSettings.teardownFlushLimitMicros);
  while (!last.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  asyncFlush(0);
  if (writerThread_.joinable()) {
    writerRunning_ = false;
    writerThread_.join();
    updateMessageCacheImmediate();
  }
}

void Analytics::updateMessageCacheImmediate() {
  Json::Value message;
  std::int64_t taken;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (lastDiskWrite_ >= lastMessageBuild_) return;
    message = std::move(pendingMessage_);
    pendingMessage_ = Json::Value();
    taken = steadyNow();
  }
  if (message.isNull()) {
    AnalyticsDiskLogs::clearDiskCache(sessionId_);
  } else {
    AnalyticsDiskLogs::updateDiskCache(sessionId_, std::move(message));
  }
  lastDiskWrite_ = taken;
}

void Analytics::uploadLeftoverMessages() {
  if (!AnalyticsDiskLogs::diskLogs) return;
  AnalyticsDiskLogs::resumeFromDiskCache(sessionId_, [this](Json::Value message) {
    for (auto& handler : flushHandlers_) {
      if (!handler(message)) {
        // Held back: the file stays for a later pass instead of being
        // counted as delivered.
        auto [p, f] = veloxa::makePromiseContract<std::vector<char>>();
        p.setException(LeftoverHeldBack());
        return std::move(f).via(&veloxa::InlineExecutor::instance());
      }
    }
    return postMessage(std::move(message));
  });
}

Json::Value Analytics::constructMessage(const std::vector<Event>& batch) const {
  Json::Value data(Json::arrayValue);
  for (const auto& [name, extras, time] : batch) {
    Json::Value event(Json::objectValue);
    event["name"] = name;
    event["extra"] = extras;
    event["time"] = static_cast<double>(time) / 1000000.0;
    event["extra"]["app_name"] = appName_;
    data.append(std::move(event));
  }
  std::string deviceId = getMachineIdBestEffort();
  Json::Int64 now = systemMicros();
  Json::Value message(Json::objectValue);
  message["app_id"] = Json::UInt64(currentSettings.appId);
  message["app_ver"] = appVersion_;
  message["device_id"] = deviceId;
  message["log_type"] = "client_event";
  message["seq"] = Json::UInt(sequenceNumber.fetch_add(1));
  message["session_id"] = sessionId_;
  message["time"] = now;
  message["raw_client_time"] = now;
  message["uid"] = "0";
  message["ombrix_userid"] = "0";
  message["ombrix_access_token"] = "";
  message["data"] = std::move(data);
  Json::Value root(Json::objectValue);
  root["message"] = std::move(message);
  return root;
}

veloxa::Future<std::vector<char>> Analytics::postMessage(Json::Value message) {
  std::shared_ptr<session::Session> session =
      currentSettings.session ? currentSettings.session() : session::Session::getSystemSession();
  if (!session) throw std::runtime_error("no analytics session");
  auto config = NetworkRequestConfig::newConfig();
  std::string url = currentSettings.uploadBaseUrl + "/logging_client_events";
  OQXLOG_TRACE(analyticsChannel, "Analytics::postMessage: url = ", url);
  config->setUrl(url);
  // Without a token no credentials line is sent at all.
  if (!session->accessToken().empty()) config->addHeader("Authorization", "OAuth " + session->accessToken());
  config->setPostData(message);
  config->setConnectionTimeout(std::chrono::milliseconds(3000));
  config->setRequestTimeout(std::chrono::milliseconds(5000));
  SessionNetworker& networker = session->get<SessionNetworker>();
  std::shared_ptr<SessionNetworker> strong = networker.shared_from_this();
  return strong->newFutureHttpRequestWithConfig("SkelderBatchUpload", std::move(config));
}

}  // namespace umz
