#pragma once
// The open telemetry session: owns the application's preferences, the device
// watcher and the privacy filter, and brings the analytics client up and
// down in a fixed order. One per process, reached through s_Context.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <veloxa/futures/Future.h>

#include "toolcraft/Devmetra/src/AdbWatcher.h"
#include "toolcraft/Devmetra/src/Devmetra.h"
#include "toolcraft/Devmetra/src/Preference.h"

class PrivacyCollectionManager;

namespace OQX::Devmetra {

// Remembers the name and version of a file log session; writes nothing.
class FileLogSession {
 public:
  void open(std::string name, std::string version) {
    name_ = std::move(name);
    version_ = std::move(version);
  }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
};

// Feature masks of the consent levels 0, 1 and 2.
extern const std::uint64_t consentToFeatureTable[3];

// The start and stop sequences of the analytics client.
void analyticsInit(const std::string& appName, const std::string& appVersion);
std::thread analyticsStartThread();
void analyticsTeardown(std::thread& analyticsThread);

class TelemetryContext {
 public:
  static TelemetryContext* s_Context;

  static void initialize(const std::string& appName, const std::string& appVersion);
  static void tearDown();

  std::uint64_t preferenceFeatures(std::uint64_t mask);
  bool preferenceCacheInvalid();
  bool updateConsent(AnalyticsConsent level);
  bool preferenceUpdateFeatures(std::uint64_t mask);
  bool setBriscoConsentList(std::vector<std::string> names);

  Preference& preference() { return preference_; }
  AdbWatcher& adbWatcher() { return adbWatcher_; }
  const FileLogSession& fileLogSession() const { return fileLogSession_; }
  // Null until the privacy filter was first started.
  PrivacyCollectionManager* privacyCollectionManager() const { return privacyManager_.get(); }

  ~TelemetryContext();

 private:
  // What the privacy filter's ready callback reaches: it may run on the
  // download thread after the context stopped waiting for it, so it lives
  // as long as either side and the context marks it closed when it goes.
  struct ReadyState {
    std::mutex mutex;
    bool closed = false;
    // Whether the analytics core was started (it starts once per session).
    bool analyticsStarted = false;
    veloxa::Promise<veloxa::Unit> promise;
  };

  TelemetryContext(const std::string& appName, const std::string& appVersion);
  void initPrivacyCollectionManager();
  // Waits, at most the configured time, for the privacy filter to be ready.
  bool waitPrivacyReady();
  void stopPrivacyCollectionManager();

  Preference preference_;
  FileLogSession fileLogSession_;
  std::thread analyticsThread_;
  std::string appName_;
  std::shared_ptr<PrivacyCollectionManager> privacyManager_;
  veloxa::SemiFuture<veloxa::Unit> privacyReady_{nullptr};
  std::shared_ptr<ReadyState> readyState_;
  AdbWatcher adbWatcher_;
};

}  // namespace OQX::Devmetra
