#pragma once
// The analytics client as the runtime sees it: open and close one telemetry
// session, build events with typed extras (destroying an event sends it),
// and read or rewrite the stored feature flags and consent.
//
// With no session open every operation does nothing and answers false or 0.
#include <cstdint>
#include <string>
#include <vector>

namespace OQX::Devmetra {

// Where and as whom the client talks to the analytics service. Nothing is
// built in: the caller gives every value. An empty access token sends no
// credentials; the token is kept in memory only and never logged.
struct TelemetrySettings {
  // "https://host[:port][/prefix]" of the event-logging endpoint.
  std::string uploadBaseUrl;
  // "https://host[:port][/prefix]" of the privacy collection schema.
  std::string privacySchemaBaseUrl;
  // The numeric application ids of the upload message and the schema query.
  std::uint64_t appId = 0;
  std::uint64_t privacyAppId = 0;
  std::string accessToken;
  // An extra certificate-authority file trusted besides the built-in ones.
  std::string extraCaFile;
  // How long closing a session or clearing the privacy flag waits for the
  // privacy filter to become ready, in milliseconds.
  std::uint64_t privacyReadyWaitMillis = 10000;
  // Analytics pipeline intervals in microseconds (0 keeps the default):
  // the buffer tick and the time between timed flushes.
  std::int64_t tickMicros = 0;
  std::int64_t flushIntervalMicros = 0;
};

// The settings used by the next startSession.
void configure(TelemetrySettings settings);

enum class AnalyticsConsent : std::uint32_t { OptOut = 0, Basic = 1, Full = 2 };

// Feature flags stored in the application's preference file.
namespace FeatureFlags {
constexpr std::uint64_t OptOut = 0x1;
constexpr std::uint64_t FileLogSession = 0x2;
constexpr std::uint64_t DeviceSerials = 0x4;
constexpr std::uint64_t Unused8 = 0x8;
constexpr std::uint64_t MachineId = 0x10;
constexpr std::uint64_t DeviceWatcher = 0x20;
constexpr std::uint64_t WatcherTimeLimit = 0x40;
constexpr std::uint64_t PrivacyFilter = 0x10000000;
}  // namespace FeatureFlags

void startSession(const std::string& appName, const std::string& appVersion, const char* startEventName = nullptr);
// configure(settings), then startSession.
void startSession(const std::string& appName, const std::string& appVersion, const char* startEventName,
                  const TelemetrySettings& settings);
void closeSession(const char* closeEventName = nullptr);
void flushEvents();
// Stores the mask and saves the preference file; answers whether the save
// succeeded (false too when nothing changed or no session is open).
bool preferenceUpdateFeatures(std::uint64_t mask);
std::uint64_t preferenceFeatures(std::uint64_t mask);
bool preferenceCacheInvalid();
bool updateAnalyticsConsent(AnalyticsConsent consent);
// Answers whether the preference file was saved.
bool setBriscoConsentList(std::vector<std::string> names);
// True while a session is open.
bool isSessionOpen();

// One event under construction; destroying it sends it when it has a name
// and a session is open. The name text is not copied: it must outlive the
// event.
class Event {
 public:
  struct Extra {
    enum Type : std::uint8_t { Int = 1, UInt = 2, Real = 3, InlineText = 4, HeapText = 5, Bool = 6 };
    char key[32];
    union {
      std::int64_t i;
      std::uint64_t u;
      double d;
      char text[32];
      char* heap;
      bool b;
    } value;
    Type type;
  };

  explicit Event(const char* name);
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  Event& setExtra(const char* key, const char* value);
  Event& setExtra(const char* key, const std::string& value);
  Event& setExtra(const char* key, std::int32_t value);
  Event& setExtra(const char* key, std::int64_t value);
  Event& setExtra(const char* key, std::uint64_t value);
  Event& setExtra(const char* key, double value);
  Event& setExtra(const char* key, float value);
  Event& setExtra(const char* key, bool value);

  // True when destroying the event now would send it.
  explicit operator bool() const;

  const char* name() const { return name_; }
  const std::vector<Extra>& extras() const { return extras_; }

 private:
  Extra& append(const char* key, Extra::Type type);

  std::vector<Extra> extras_;
  const char* name_;
};

Event createEvent(const char* name);

}  // namespace OQX::Devmetra
