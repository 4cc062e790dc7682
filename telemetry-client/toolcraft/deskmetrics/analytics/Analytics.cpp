#include "toolcraft/deskmetrics/analytics/Analytics.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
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

// An upload body under construction, written straight into the byte
// vector that becomes the request's body (so it is never copied on its way
// out). Room for the expected size is reserved at once; the vector's length
// runs ahead of the writing in steps (64 KiB for bodies), so that each step
// is zeroed just before it is written and pages beyond the body are never
// touched.
// finish() cuts the vector to the written length.
class BodyOut {
 public:
  BodyOut(std::vector<char>& bytes, std::size_t expected, std::size_t step = 65536) : bytes_(bytes), step_(step) {
    bytes_.clear();
    bytes_.reserve(expected);
    at_ = end_ = bytes_.data();
  }
  BodyOut& operator+=(char c) {
    if (at_ == end_) grow(1);
    *at_++ = c;
    return *this;
  }
  template <std::size_t N>
  BodyOut& operator+=(const char (&text)[N]) {
    append(text, text + N - 1);
    return *this;
  }
  BodyOut& operator+=(const std::string& text) {
    append(text.data(), text.data() + text.size());
    return *this;
  }
  void append(const char* begin, const char* end) {
    std::size_t n = static_cast<std::size_t>(end - begin);
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    std::memcpy(at_, begin, n);
    at_ += n;
  }
  void finish() { bytes_.resize(static_cast<std::size_t>(at_ - bytes_.data())); }

 private:
  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(at_ - bytes_.data());
    bytes_.resize(bytes_.size() + std::max(n, step_));
    at_ = bytes_.data() + used;
    end_ = bytes_.data() + bytes_.size();
  }

  std::vector<char>& bytes_;
  std::size_t step_;
  char* at_;
  char* end_;
};

// Integers as jsoncpp writes them: plain decimal digits.
template <typename Integer>
void appendInteger(Integer value, BodyOut& out) {
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

// "%.17g" of a double whose magnitude lies in [1, 2^53), written as jsoncpp
// writes it (".0" when no fraction shows); false, with nothing written, when
// the value lies outside that range or its rounding needs the general path.
// Event times take this path. In that range "%.17g" shows the integer part's
// k digits and 17 - k fraction digits, trailing zeros dropped; the value is
// an exact binary fraction m / 2^s, so the 17 significant digits are m * 10^f
// / 2^s rounded to the nearest integer, computed exactly in 128 bits. An exact
// tie, or a rounding that carries into an 18th digit, is left to the general
// path.
bool appendEventTime(double value, BodyOut& out) {
  double magnitude = std::fabs(value);
  if (!(magnitude >= 1.0 && magnitude < 9007199254740992.0)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  std::uint64_t mantissa = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
  int shift = 1075 - static_cast<int>(bits >> 52);  // magnitude = mantissa / 2^shift, shift in [0, 52]
  std::uint64_t whole = static_cast<std::uint64_t>(magnitude);
  static constexpr std::uint64_t kPowers[] = {1ULL,
                                              10ULL,
                                              100ULL,
                                              1000ULL,
                                              10000ULL,
                                              100000ULL,
                                              1000000ULL,
                                              10000000ULL,
                                              100000000ULL,
                                              1000000000ULL,
                                              10000000000ULL,
                                              100000000000ULL,
                                              1000000000000ULL,
                                              10000000000000ULL,
                                              100000000000000ULL,
                                              1000000000000000ULL,
                                              10000000000000000ULL,
                                              100000000000000000ULL};
  int k = 1;
  while (k < 16 && whole >= kPowers[k]) ++k;
  int f = 17 - k;
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPowers[f];
  unsigned __int128 digits17 = scaled >> shift;
  if (shift > 0) {
    unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest == half) return false;
    if (rest > half) ++digits17;
  }
  if (digits17 >= kPowers[17]) return false;
  char text[24];
  auto written = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(digits17));
  if (written.ptr - text != 17) return false;
  const char* fractionEnd = text + 17;
  while (fractionEnd > text + k && fractionEnd[-1] == '0') --fractionEnd;
  if (value < 0) out += '-';
  out.append(text, text + k);
  if (fractionEnd == text + k) {
    out += ".0";
  } else {
    out += '.';
    out.append(text + k, fractionEnd);
  }
  return true;
}

// A double as jsoncpp writes it: printf's "%.17g" (which to_chars with that
// precision reproduces exactly, without printf's cost), with ".0" added when
// neither a point nor an exponent shows. Infinities and NaN take jsoncpp's
// own path.
void appendDouble(double value, BodyOut& out) {
  if (appendEventTime(value, out)) return;
  if (!std::isfinite(value)) {
    out += Json::valueToString(value);
    return;
  }
  char digits[40];
  auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17);
  out.append(digits, written.ptr);
  if (std::find_if(digits, written.ptr, [](char c) { return c == '.' || c == 'e'; }) == written.ptr) out += ".0";
}

// Appends a JSON string. Text that needs no escape goes out as it stands;
// anything else is quoted by jsoncpp's compact writer, so the bytes are the
// ones it writes.
void appendQuoted(const char* begin, const char* end, BodyOut& out) {
  bool plain = true;
  for (const char* c = begin; c != end; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out.append(begin, end);
    out += '"';
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::string quoted = Json::FastWriter().write(Json::Value(begin, end));
#pragma GCC diagnostic pop
  out.append(quoted.data(), quoted.data() + quoted.size() - 1);
}

void appendQuoted(const std::string& text, BodyOut& out) { appendQuoted(text.data(), text.data() + text.size(), out); }

// The compact form of jsoncpp's writer, written without its per-object key
// lists.
void appendCompact(const Json::Value& value, BodyOut& out) {
  switch (value.type()) {
    case Json::nullValue:
      out += "null";
      break;
    case Json::intValue:
      appendInteger(value.asLargestInt(), out);
      break;
    case Json::uintValue:
      appendInteger(value.asLargestUInt(), out);
      break;
    case Json::realValue:
      appendDouble(value.asDouble(), out);
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        appendQuoted(begin, end, out);
      } else {
        out += "\"\"";
      }
      break;
    }
    case Json::booleanValue:
      if (value.asBool()) {
        out += "true";
      } else {
        out += "false";
      }
      break;
    case Json::arrayValue: {
      // Walked in index order by iterator: indexing looks every element up.
      out += '[';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendCompact(*it, out);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        appendQuoted(name, end, out);
        out += ':';
        appendCompact(*it, out);
      }
      out += '}';
      break;
    }
  }
}

// Key order of jsoncpp's objects: bytes compared unsigned, a prefix first.
bool keyBefore(const char* a, std::size_t an, const char* b, std::size_t bn) {
  int c = std::memcmp(a, b, std::min(an, bn));
  return c < 0 || (c == 0 && an < bn);
}

// Writes one element of "data" straight from an event, as the compact
// writer writes the element that the value form builds. False (nothing usable
// written) when the extras are neither an object nor null.
bool appendEventElement(const std::string& name, const Json::Value& extras, std::int64_t time,
                        const std::string& appName, BodyOut& out) {
  if (!extras.isObject() && !extras.isNull()) return false;
  static const char kAppName[] = "app_name";
  const std::size_t kAppNameLength = sizeof kAppName - 1;
  out += "{\"extra\":{";
  bool first = true;
  bool appNameWritten = false;
  auto writeAppName = [&] {
    if (!first) out += ',';
    first = false;
    out += "\"app_name\":";
    appendQuoted(appName, out);
    appNameWritten = true;
  };
  if (extras.isObject()) {
    for (auto it = extras.begin(); it != extras.end(); ++it) {
      const char* end = nullptr;
      const char* key = it.memberName(&end);
      std::size_t length = static_cast<std::size_t>(end - key);
      if (!appNameWritten && !keyBefore(key, length, kAppName, kAppNameLength)) {
        writeAppName();
        if (length == kAppNameLength && std::memcmp(key, kAppName, length) == 0) continue;
      }
      if (!first) out += ',';
      first = false;
      appendQuoted(key, end, out);
      out += ':';
      appendCompact(*it, out);
    }
  }
  if (!appNameWritten) writeAppName();
  out += "},\"name\":";
  appendQuoted(name, out);
  out += ",\"time\":";
  appendDouble(static_cast<double>(time) / 1000000.0, out);
  out += '}';
  return true;
}

// One element of a message's "data", filled into a new element of the
// array. The fixed keys are string literals that the values refer to
// instead of copying them.
void addEventValue(Json::Value& data, const std::string& name, const Json::Value& extras, std::int64_t time,
                   const std::string& appName) {
  static const Json::StaticString kExtra("extra");
  static const Json::StaticString kAppName("app_name");
  static const Json::StaticString kName("name");
  static const Json::StaticString kTime("time");
  Json::Value& event = data.append(Json::Value(Json::objectValue));
  Json::Value& extra = event[kExtra];
  extra = extras;
  extra[kAppName] = appName;
  event[kName] = name;
  event[kTime] = static_cast<double>(time) / 1000000.0;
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
  lifeline_->owner = this;
  auto [p, f] = veloxa::makePromiseContract<veloxa::Unit>();
  p.setValue();
  previousFlush_ = std::move(f);
  for (char& c : appName) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') c = '_';
  }
  sessionId_ = appName + "_" + std::to_string(systemMicros());
  appId_ = currentSettings.appId;
  deviceId_ = getMachineIdBestEffort();
  // The writer stores a snapshot at most once a period, so one is not taken
  // more often than that.
  snapshotPeriodNanos_ = currentSettings.cacheWriteMillis * 1000000;
  std::int64_t now = steadyNow();
  nextFlushTime_ = now - currentSettings.flushIntervalMicros * 1000;
  lastBufferChange_ = now;
  lastMessageBuild_ = now;
  lastDiskWrite_ = now;
  eventBuffer_.reserve(128);
}

Analytics::~Analytics() {
  {
    std::lock_guard<std::mutex> lock(lifeline_->mutex);
    lifeline_->owner = nullptr;
  }
  stopElementWriter();
  if (writerThread_.joinable()) {
    writerRunning_ = false;
    writerThread_.join();
  }
}

void Analytics::addEvent(std::string name, Extras extras) {
  bool post;
  {
    std::lock_guard<std::mutex> lock(intakeMutex_);
    post = intake_.empty();
    intake_.push_back(Intake{std::move(name), std::move(extras)});
  }
  // One task takes every event handed over until it runs; events are never
  // taken later than a task of their own would have run.
  if (post) _dispatch_async([this] { drainIntake(); }, __FILE__, __LINE__);
}

void Analytics::drainIntake() {
  {
    std::lock_guard<std::mutex> lock(intakeMutex_);
    intake_.swap(draining_);
  }
  // With flush handlers the message is built as a value and the written
  // elements would go unused: nothing is handed to the element writer.
  bool writeAhead = flushHandlers_.empty();
  if (writeAhead && !elementWriter_.joinable()) elementWriter_ = std::thread([this] { elementWriterLoop(); });
  // Handed to the element writer in small groups, so that it works on the
  // first events while the queue builds the later ones.
  constexpr std::size_t kGroup = 256;
  std::vector<std::shared_ptr<Buffered>> group;
  group.reserve(kGroup);
  auto handOver = [&] {
    if (group.empty()) return;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(elementMutex_);
      wake = elementQueue_.empty();
      if (wake) {
        elementQueue_.swap(group);
      } else {
        elementQueue_.insert(elementQueue_.end(), group.begin(), group.end());
      }
    }
    group.clear();
    if (wake) elementWake_.notify_one();
  };
  for (Intake& item : draining_) {
    Json::Value value = item.extras();
    std::int64_t time = systemMicros();
    auto record = std::make_shared<Buffered>(std::move(item.name), std::move(value), time);
    if (writeAhead) group.push_back(record);
    eventBuffer_.push_back(std::move(record));
    if (group.size() == kGroup) handOver();
  }
  handOver();
  draining_.clear();
  lastBufferChange_ = steadyNow();
}

void Analytics::elementWriterLoop() {
  std::vector<std::shared_ptr<Buffered>> work;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(elementMutex_);
      elementWake_.wait(lock, [&] { return elementWriterStop_ || !elementQueue_.empty(); });
      if (elementWriterStop_) return;
      work.swap(elementQueue_);
    }
    for (auto& record : work) {
      const auto& [name, extras, time] = static_cast<const Event&>(*record);
      BodyOut out(record->element, 192, 192);
      if (!appendEventElement(name, extras, time, appName_, out)) continue;
      out.finish();
      record->written.store(true, std::memory_order_release);
    }
    work.clear();
  }
}

void Analytics::stopElementWriter() {
  {
    std::lock_guard<std::mutex> lock(elementMutex_);
    elementWriterStop_ = true;
  }
  elementWake_.notify_one();
  if (elementWriter_.joinable()) elementWriter_.join();
}

void Analytics::refreshSnapshot() {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  pendingSnapshot_ = eventBuffer_;
  lastMessageBuild_ = steadyNow();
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
  // The period is read here, on the starting thread, so that the writer
  // never reads the settings while they may change.
  const auto period = std::chrono::milliseconds(currentSettings.cacheWriteMillis);
  writerThread_ = std::thread([this, period] {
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
    if (now - lastMessageBuild_ >= snapshotPeriodNanos_) refreshSnapshot();
    return;
  }
  if (eventBuffer_.empty()) uploadLeftoverMessages();
}

veloxa::SemiFuture<veloxa::Unit> Analytics::flushBuffer(std::uint64_t limitMicros) {
  auto [promise, result] = veloxa::makePromiseContract<veloxa::Unit>();
  auto batch = std::make_shared<std::vector<EventRef>>(std::move(eventBuffer_));
  eventBuffer_ = std::vector<EventRef>();
  eventBuffer_.reserve(128);
  if (batch->empty()) {
    promise.setValue();
    return std::move(result);
  }
  // Puts the batch back (behind anything buffered meanwhile) and refreshes
  // the snapshot, so that the disk cache keeps the held-back events.
  auto requeue = [this](std::vector<EventRef>& events) {
    eventBuffer_.insert(eventBuffer_.end(), std::make_move_iterator(events.begin()),
                        std::make_move_iterator(events.end()));
    events.clear();
    refreshSnapshot();
  };
  // Without flush handlers nobody looks at the message as a value: its body
  // is written straight from the events.
  std::vector<char> body;
  if (!flushHandlers_.empty() || !batchBody(*batch, body)) {
    Json::Value message = constructMessage(*batch);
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
    body = messageBody(message, 256 + batch->size() * 160);
  }
  veloxa::Future<std::vector<char>> response{nullptr};
  try {
    response = postBody(std::move(body));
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
  lifeline_->uploadsInFlight.fetch_add(1);
  std::move(limited)
      .via(&veloxa::InlineExecutor::instance())
      .thenTry([lifeline = lifeline_, batch, done](veloxa::Try<std::vector<char>>&& t) mutable {
        // The outcome may come after teardown: it reaches the pipeline only
        // through the lifeline.
        if (t.hasValue()) {
          _dispatch_async(
              [lifeline] {
                std::lock_guard<std::mutex> lock(lifeline->mutex);
                if (Analytics* self = lifeline->owner) self->refreshSnapshot();
              },
              __FILE__, __LINE__);
        } else {
          std::string description = describe(t.exception());
          _dispatch_async(
              [lifeline, batch, description]() mutable {
                std::lock_guard<std::mutex> lock(lifeline->mutex);
                if (Analytics* self = lifeline->owner) {
                  self->eventBuffer_.insert(self->eventBuffer_.end(), std::make_move_iterator(batch->begin()),
                                            std::make_move_iterator(batch->end()));
                  batch->clear();
                  self->refreshSnapshot();
                }
                OQXLOG_ERROR(analyticsChannel, "Error uploading skelder logs: ", description);
              },
              __FILE__, __LINE__);
        }
        lifeline->uploadsInFlight.fetch_sub(1);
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
  // Explicit flushes are not kept in previousFlush_: their uploads are waited
  // for as well (each ends within the request's own time-outs), so that a
  // failed one is back in the buffer for the final flush below.
  while (lifeline_->uploadsInFlight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
  std::vector<EventRef> events;
  std::int64_t taken;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (lastDiskWrite_ >= lastMessageBuild_) return;
    events.swap(pendingSnapshot_);
    taken = steadyNow();
  }
  // The message is built here, on the writer's thread, not on the queue.
  if (events.empty()) {
    AnalyticsDiskLogs::clearDiskCache(sessionId_);
  } else {
    AnalyticsDiskLogs::updateDiskCache(sessionId_, constructMessage(events));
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
  for (const auto& [name, extras, time] : batch) addEventValue(data, name, extras, time, appName_);
  return messageOf(std::move(data));
}

Json::Value Analytics::constructMessage(const std::vector<EventRef>& batch) const {
  Json::Value data(Json::arrayValue);
  for (const EventRef& event : batch) {
    const auto& [name, extras, time] = *event;
    addEventValue(data, name, extras, time, appName_);
  }
  return messageOf(std::move(data));
}

Json::Value Analytics::messageOf(Json::Value data) const {
  Json::Int64 now = systemMicros();
  Json::Value message(Json::objectValue);
  message["app_id"] = Json::UInt64(appId_);
  message["app_ver"] = appVersion_;
  message["device_id"] = deviceId_;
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

bool Analytics::batchBody(const std::vector<EventRef>& batch, std::vector<char>& bytes) const {
  BodyOut body(bytes, 256 + batch.size() * 160);
  body += "{\"message\":{\"app_id\":";
  appendInteger(Json::LargestUInt(appId_), body);
  body += ",\"app_ver\":";
  appendQuoted(appVersion_, body);
  body += ",\"data\":[";
  bool first = true;
  for (const EventRef& event : batch) {
    if (!first) body += ',';
    first = false;
    // Every buffered record is a Buffered (made by drainIntake).
    const auto& record = static_cast<const Buffered&>(*event);
    if (record.written.load(std::memory_order_acquire)) {
      body.append(record.element.data(), record.element.data() + record.element.size());
      continue;
    }
    const auto& [name, extras, time] = *event;
    if (!appendEventElement(name, extras, time, appName_, body)) return false;
  }
  body += "],\"device_id\":";
  appendQuoted(deviceId_, body);
  // Taken in the same order as when the message is built as a value.
  Json::LargestUInt seq = Json::UInt(sequenceNumber.fetch_add(1));
  Json::LargestInt now = systemMicros();
  body += ",\"log_type\":\"client_event\",\"ombrix_access_token\":\"\",\"ombrix_userid\":\"0\",\"raw_client_time\":";
  appendInteger(now, body);
  body += ",\"seq\":";
  appendInteger(seq, body);
  body += ",\"session_id\":";
  appendQuoted(sessionId_, body);
  body += ",\"time\":";
  appendInteger(now, body);
  body += ",\"uid\":\"0\"}}\n";
  body.finish();
  return true;
}

std::vector<char> Analytics::messageBody(const Json::Value& message, std::size_t expectedSize) {
  std::vector<char> bytes;
  BodyOut body(bytes, expectedSize);
  appendCompact(message, body);
  body += '\n';
  body.finish();
  return bytes;
}

veloxa::Future<std::vector<char>> Analytics::postMessage(Json::Value message) {
  // The body jsoncpp's compact writer would give, written in one pass.
  return postBody(messageBody(message));
}

veloxa::Future<std::vector<char>> Analytics::postBody(std::vector<char> body) {
  std::shared_ptr<session::Session> session =
      currentSettings.session ? currentSettings.session() : session::Session::getSystemSession();
  if (!session) throw std::runtime_error("no analytics session");
  auto config = NetworkRequestConfig::newConfig();
  std::string url = currentSettings.uploadBaseUrl + "/logging_client_events";
  OQXLOG_TRACE(analyticsChannel, "Analytics::postMessage: url = ", url);
  config->setUrl(url);
  // Without a token no credentials line is sent at all.
  if (!session->accessToken().empty()) config->addHeader("Authorization", "OAuth " + session->accessToken());
  config->contentType = "application/json";
  config->postData = std::move(body);
  config->isPost = true;
  config->setConnectionTimeout(std::chrono::milliseconds(3000));
  config->setRequestTimeout(std::chrono::milliseconds(5000));
  SessionNetworker& networker = session->get<SessionNetworker>();
  std::shared_ptr<SessionNetworker> strong = networker.shared_from_this();
  return strong->newFutureHttpRequestWithConfig("SkelderBatchUpload", std::move(config));
}

}  // namespace umz
