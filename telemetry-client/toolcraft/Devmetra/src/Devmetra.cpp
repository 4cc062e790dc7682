/*
 * Puts a session-checked front on the telemetry context and turns events into queued analytics
 * calls. An event gathers typed extras on the caller's thread; its destructor reads the feature
 * flags and hands both to the analytics object with a callback. That callback later builds the
 * JSON, adding or withholding data by those flags. The remaining functions forward to the open
 * context, or answer false or 0 without one.
 */
#include "toolcraft/Devmetra/src/Devmetra.h"

#include <cstdlib>
#include <cstring>

#include <json/json.h>

#include "toolcraft/Devmetra/src/MachineId.h"
#include "toolcraft/Devmetra/src/TelemetryContext.h"
#include "toolcraft/deskmetrics/analytics/Analytics.h"

namespace OQX::Devmetra {
namespace {

constexpr std::uint64_t kAllFlags = ~std::uint64_t(0);

// The extras of a sent event on their way to the analytics thread; owns the
// heap texts until they are converted or the list is dropped unsent.
class ExtraList {
 public:
  explicit ExtraList(std::vector<Event::Extra> extras) : extras_(std::move(extras)) {}
  // The source is left empty so that just one list frees the heap texts.
  ExtraList(ExtraList&& other) noexcept : extras_(std::move(other.extras_)) { other.extras_.clear(); }
  ExtraList& operator=(ExtraList&&) = delete;
  ExtraList(const ExtraList&) = delete;
  ExtraList& operator=(const ExtraList&) = delete;
  ~ExtraList() { release(); }

  // Can run twice, from the builder and again from the destructor: freed entries are retagged as
  // empty inline texts and the list is cleared.
  void release() {
    for (Event::Extra& e : extras_) {
      if (e.type == Event::Extra::HeapText) {
        std::free(e.value.heap);
        e.value.heap = nullptr;
        e.type = Event::Extra::InlineText;
        e.value.text[0] = '\0';
      }
    }
    extras_.clear();
  }
  std::vector<Event::Extra>& extras() { return extras_; }

 private:
  std::vector<Event::Extra> extras_;
};

// The tag picks the union member to read. The JSON value copies texts, so the heap ones can be
// freed afterwards.
Json::Value extraValue(const Event::Extra& e) {
  switch (e.type) {
    case Event::Extra::Int:
      return Json::Value(Json::Int64(e.value.i));
    case Event::Extra::UInt:
      return Json::Value(Json::UInt64(e.value.u));
    case Event::Extra::Real:
      return Json::Value(e.value.d);
    case Event::Extra::InlineText:
      return Json::Value(e.value.text);
    case Event::Extra::HeapText:
      return Json::Value(e.value.heap);
    case Event::Extra::Bool:
      return Json::Value(e.value.b);
  }
  return Json::Value();
}

// Builds the extra object of an event on the analytics thread.
Json::Value buildExtras(ExtraList& list, std::uint64_t flags) {
  Json::Value object;
  if (flags & FeatureFlags::MachineId) {
    std::string id = getOrCreateMachineId();
    if (!id.empty()) object["machine_id"] = id;
  }
  if (flags & FeatureFlags::DeviceSerials) {
    // Stays null unless a serial is appended, so with no devices the key is still present, with a
    // null value.
    Json::Value serials;
    if (TelemetryContext* context = TelemetryContext::s_Context) {
      for (const std::string& serial : context->adbWatcher().devices()) serials.append(serial);
    }
    object["adb_device_serials"] = serials;
  }
  // Replaces everything gathered so far: flags 0x15 collect the machine id and serials above, yet
  // the result holds just the opt-out label.
  if (flags & FeatureFlags::OptOut) {
    list.release();
    object = Json::Value(Json::objectValue);
    object["event_label"] = "optout";
    return object;
  }
  // Written last, so an extra named like a key set above replaces it, and of two extras with the
  // same key the later wins.
  for (Event::Extra& e : list.extras()) object[e.key] = extraValue(e);
  list.release();
  return object;
}

}  // namespace

bool isSessionOpen() { return TelemetryContext::s_Context != nullptr; }

void startSession(const std::string& appName, const std::string& appVersion, const char* startEventName) {
  if (TelemetryContext::s_Context) return;
  TelemetryContext::initialize(appName, appVersion);
  // The machine-id file exists from the first session on.
  (void)getOrCreateMachineId();
  // The temporary event is destroyed at the end of this statement, which sends it; the context
  // must therefore exist already.
  if (startEventName) Event(startEventName).setExtra("event_label", "start_app");
}

void startSession(const std::string& appName, const std::string& appVersion, const char* startEventName,
                  const TelemetrySettings& settings) {
  // Checked before configuring, so a call during an open session leaves the settings alone.
  if (TelemetryContext::s_Context) return;
  configure(settings);
  startSession(appName, appVersion, startEventName);
}

void closeSession(const char* closeEventName) {
  if (!TelemetryContext::s_Context) return;
  // Queued at the end of this statement, before the teardown; without a context the destructor
  // would drop it.
  if (closeEventName) Event(closeEventName).setExtra("event_label", "close_app");
  TelemetryContext::tearDown();
}

void flushEvents() {
  if (!TelemetryContext::s_Context) return;
  if (umz::Analytics* analytics = umz::Analytics::get()) analytics->flushEvents();
}

bool preferenceUpdateFeatures(std::uint64_t mask) {
  TelemetryContext* context = TelemetryContext::s_Context;
  if (!context) return false;
  return context->preferenceUpdateFeatures(mask);
}

std::uint64_t preferenceFeatures(std::uint64_t mask) {
  TelemetryContext* context = TelemetryContext::s_Context;
  if (!context) return 0;
  return context->preferenceFeatures(mask);
}

bool preferenceCacheInvalid() {
  TelemetryContext* context = TelemetryContext::s_Context;
  if (!context) return false;
  return context->preferenceCacheInvalid();
}

bool updateAnalyticsConsent(AnalyticsConsent consent) {
  TelemetryContext* context = TelemetryContext::s_Context;
  if (!context) return false;
  return context->updateConsent(consent);
}

bool setBriscoConsentList(std::vector<std::string> names) {
  TelemetryContext* context = TelemetryContext::s_Context;
  if (!context) return false;
  return context->setBriscoConsentList(std::move(names));
}

Event::Event(const char* name) : name_(name) {}

// The source loses its name and extras, so its destructor sends nothing and the event goes out
// once.
Event::Event(Event&& other) noexcept : extras_(std::move(other.extras_)), name_(other.name_) {
  other.extras_.clear();
  other.name_ = nullptr;
}

Event createEvent(const char* name) { return Event(name); }

Event::operator bool() const { return name_ != nullptr && TelemetryContext::s_Context != nullptr; }

// The extras move into an owning list first, so heap texts are freed on the early returns as well.
Event::~Event() {
  ExtraList list(std::move(extras_));
  TelemetryContext* context = TelemetryContext::s_Context;
  if (!name_ || !context) return;
  // Taken now, on the caller's thread: a later change of preferences does not affect an event
  // already queued.
  const std::uint64_t flags = context->preferenceFeatures(kAllFlags);
  umz::Analytics* analytics = umz::Analytics::get();
  if (!analytics) return;
  // The name is copied here, since the caller's text need only outlive the event, not the queue.
  analytics->addEvent(std::string(name_), [list = std::move(list), flags]() mutable { return buildExtras(list, flags); });
  name_ = nullptr;
}

// The reference lasts only until the next append, which may move the vector's storage. Keys are
// cut to 31 characters, so longer ones that share those collide in the JSON.
Event::Extra& Event::append(const char* key, Extra::Type type) {
  Extra& e = extras_.emplace_back();
  std::memset(&e, 0, sizeof e);
  std::strncpy(e.key, key, sizeof e.key - 1);
  e.key[sizeof e.key - 1] = '\0';
  e.type = type;
  return e;
}

Event& Event::setExtra(const char* key, const char* value) {
  const std::size_t length = std::strlen(value);
  // The inline buffer holds 32 bytes with the terminator: 31 characters stay inline, 32 go to a
  // 33-byte heap block. The value must not be null.
  if (length < sizeof(Extra::value.text)) {
    Extra& e = append(key, Extra::InlineText);
    std::memcpy(e.value.text, value, length + 1);
  } else {
    Extra& e = append(key, Extra::HeapText);
    e.value.heap = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(e.value.heap, value, length + 1);
  }
  return *this;
}

// Goes through the C-string form, so a text with a NUL inside ends there.
Event& Event::setExtra(const char* key, const std::string& value) { return setExtra(key, value.c_str()); }

Event& Event::setExtra(const char* key, std::int32_t value) { return setExtra(key, static_cast<std::int64_t>(value)); }

Event& Event::setExtra(const char* key, std::int64_t value) {
  append(key, Extra::Int).value.i = value;
  return *this;
}

Event& Event::setExtra(const char* key, std::uint64_t value) {
  append(key, Extra::UInt).value.u = value;
  return *this;
}

Event& Event::setExtra(const char* key, double value) {
  append(key, Extra::Real).value.d = value;
  return *this;
}

// Widening keeps the float's own rounding: 0.1f is stored as about 0.100000001.
Event& Event::setExtra(const char* key, float value) { return setExtra(key, static_cast<double>(value)); }

// Has its own tag so that the JSON shows true or false instead of a number.
Event& Event::setExtra(const char* key, bool value) {
  append(key, Extra::Bool).value.b = value;
  return *this;
}

}  // namespace OQX::Devmetra
