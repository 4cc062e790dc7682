/*
 * Opens, reconfigures and closes the process's telemetry session. The constructor reads the saved
 * feature mask, starts what it asks for, sets up the analytics client and then starts the thread
 * that runs its queue; the destructor undoes this with the analytics client going down before the
 * watcher and the filter. With the privacy filter on, the analytics core waits for the filter's
 * download to end, so several paths may start it. They share ReadyState, whose mutex and
 * analyticsStarted flag keep that to one start per session. Settings must be given through
 * configure before initialize, because the constructor reads them.
 */
#include "toolcraft/Devmetra/src/TelemetryContext.h"

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/async/Async.h>
#include <veloxa/Singleton.h>

#include "network/SessionNetworker.h"
#include "toolcraft/Devmetra/src/PrivacyCollectionManager.h"
#include "toolcraft/deskmetrics/analytics/Analytics.h"
#include "toolcraft/deskmetrics/analytics/AnalyticsDiskLogs.h"
#include "toolcraft/deskmetrics/session/Session.h"

namespace OQX::Devmetra {
namespace {

oqxlog::Channel lifeTimeChannel("AnalyticsLifeTime");

constexpr std::uint64_t kWatcherFlags = FeatureFlags::DeviceSerials | FeatureFlags::DeviceWatcher;
constexpr std::uint64_t kLimitFlags = FeatureFlags::DeviceSerials | FeatureFlags::WatcherTimeLimit;
constexpr std::uint64_t kAllFlags = ~std::uint64_t(0);
// How long opening a session waits for the analytics thread to run what was
// queued before it started.
constexpr std::uint64_t kStartFlushLimitMicros = 10000000;

TelemetrySettings& storedSettings() {
  static TelemetrySettings settings;
  return settings;
}

// True only when WatcherTimeLimit is set and DeviceSerials is not: asking for serials lifts the
// limit. The mask keeps both bits, so having both set fails the comparison.
bool watcherLimited(std::uint64_t flags) { return (flags & kLimitFlags) == FeatureFlags::WatcherTimeLimit; }

}  // namespace

void configure(TelemetrySettings settings) { storedSettings() = std::move(settings); }

// Each entry is a whole mask, not a set of bits to add: moving to a level also clears the flags
// that its entry lacks.
const std::uint64_t consentToFeatureTable[3] = {0x1, 0x0, 0xE};

TelemetryContext* TelemetryContext::s_Context = nullptr;

void analyticsInit(const std::string& appName, const std::string& appVersion) {
  const TelemetrySettings& settings = storedSettings();
  veloxa::SingletonVault::singleton()->registrationComplete();
  umz::session::SessionBootstrapper::initSessions(settings.accessToken, settings.extraCaFile);
  umz::AnalyticsDiskLogs::initialize(appName, appVersion);
  umz::AnalyticsSettings analytics;
  analytics.uploadBaseUrl = settings.uploadBaseUrl;
  analytics.appId = settings.appId;
  // Zero or less keeps the default that AnalyticsSettings brings along; the same holds for the
  // flush interval.
  if (settings.tickMicros > 0) analytics.tickMicros = settings.tickMicros;
  if (settings.flushIntervalMicros > 0) analytics.flushIntervalMicros = settings.flushIntervalMicros;
  umz::Analytics::configure(std::move(analytics));
  umz::Analytics::initializeAnalyticsData(appName, appVersion);
  OQXLOG_DEBUG(lifeTimeChannel, "Pre initialization finished.");
  initIsFinished();
  OQXLOG_DEBUG(lifeTimeChannel, "Post-migration initialization finished.");
}

// The caller owns the returned thread and must hand it to analyticsTeardown, since destroying a
// std::thread that is still joinable ends the process.
std::thread analyticsStartThread() {
  setAsyncTimeouts();
  return std::thread([] { asyncRun(); });
}

void analyticsTeardown(std::thread& analyticsThread) {
  if (umz::Analytics* analytics = umz::Analytics::get()) analytics->prepareTeardown();
  // The stop has to come before the join, which waits for asyncRun to return. What follows then
  // runs without the analytics thread.
  asyncStop();
  if (analyticsThread.joinable()) analyticsThread.join();
  // A failure here is only logged, so that the remaining parts are still taken down.
  RetSuccess<> sessions = umz::session::SessionBootstrapper::teardownSessions();
  if (!sessions.success()) {
    OQXLOG_ERROR(lifeTimeChannel, "Failed to teardown sessions during shutdown: ", sessions.error()->errorMessage());
  }
  umz::Analytics::tearDownAnalyticsData();
  umz::AnalyticsDiskLogs::teardown();
  SessionNetworker::shutdownSubsystems();
  veloxa::SingletonVault::singleton()->destroyInstances();
  veloxa::SingletonVault::singleton()->reenableInstances();
  asyncCleanup();
}

void TelemetryContext::initialize(const std::string& appName, const std::string& appVersion) {
  // A second call is ignored, even with another name or version, until tearDown has run. Nothing
  // locks s_Context, so callers must not run these two at the same time.
  if (s_Context) return;
  auto* context = new TelemetryContext(appName, appVersion);
  // Set only once construction has finished: code run by the constructor still finds s_Context
  // null, and a constructor that throws leaves it so.
  s_Context = context;
}

void TelemetryContext::tearDown() {
  if (!s_Context) return;
  delete s_Context;
  s_Context = nullptr;
}

TelemetryContext::TelemetryContext(const std::string& appName, const std::string& appVersion)
    : preference_(appName, appVersion),
      appName_(appName),
      readyState_(std::make_shared<ReadyState>()),
      adbWatcher_(true) {
  const TelemetrySettings& settings = storedSettings();
  PrivacySettings privacy;
  privacy.schemaBaseUrl = settings.privacySchemaBaseUrl;
  privacy.appId = settings.privacyAppId;
  privacyManager_ = std::make_shared<PrivacyCollectionManager>(std::move(privacy));
  {
    // Nothing waits on the first promise: the future starts complete.
    auto [promise, future] = veloxa::makePromiseContract<veloxa::Unit>();
    promise.setValue();
    privacyReady_ = std::move(future);
  }

  const std::uint64_t flags = preference_.features(kAllFlags);
  if (flags & kWatcherFlags) adbWatcher_.start(watcherLimited(flags));
  if (flags & FeatureFlags::FileLogSession) fileLogSession_.open(appName, appVersion);
  analyticsInit(appName, appVersion);
  if (flags & FeatureFlags::PrivacyFilter) {
    // The analytics core starts once the filter is ready.
    initPrivacyCollectionManager();
  } else {
    std::lock_guard<std::mutex> lock(readyState_->mutex);
    readyState_->analyticsStarted = true;
    umz::Analytics::get()->runAnalytics();
  }
  // Started after the handler and consent lists are queued; the flush below then gives the thread
  // up to 10,000,000 microseconds, or 10 seconds, to work through them before the session counts
  // as open.
  analyticsThread_ = analyticsStartThread();
  asyncFlush(kStartFlushLimitMicros);
}

TelemetryContext::~TelemetryContext() {
  // Read again rather than kept from the constructor, because preferenceUpdateFeatures may have
  // changed the mask since.
  const std::uint64_t flags = preference_.features(kAllFlags);
  if (flags & FeatureFlags::PrivacyFilter) waitPrivacyReady();
  {
    // A download that ends after this point finds nothing to start.
    std::lock_guard<std::mutex> lock(readyState_->mutex);
    readyState_->closed = true;
    // Started late when the filter never got ready, so that the batch it
    // holds back reaches the disk cache for a later run instead of being
    // lost with the buffer.
    if (!readyState_->analyticsStarted) {
      readyState_->analyticsStarted = true;
      umz::Analytics::get()->runAnalytics();
    }
  }
  analyticsTeardown(analyticsThread_);
  if (flags & kWatcherFlags) adbWatcher_.teardown();
  // Turned off only after the analytics thread has been joined: from here on filterFlush answers
  // false, which would hold back a batch still on its way out.
  if (flags & FeatureFlags::PrivacyFilter) privacyManager_->teardown();
}

// True means that no download is awaited any longer, not that it succeeded: the callback fulfils
// the promise after a failed download as well.
bool TelemetryContext::waitPrivacyReady() {
  if (!privacyReady_.valid()) return true;
  if (privacyReady_.isReady()) return true;
  privacyReady_.wait(std::chrono::milliseconds(storedSettings().privacyReadyWaitMillis));
  if (privacyReady_.isReady()) return true;
  OQXLOG_WARNING(lifeTimeChannel, "The privacy filter did not become ready in time; going on without it.");
  return false;
}

void TelemetryContext::initPrivacyCollectionManager() {
  std::shared_ptr<PrivacyCollectionManager> manager = privacyManager_;
  // Added on the analytics queue, so it never joins a flush under way.
  umz::Analytics::get()->addFlushHandler([manager](Json::Value& batch) { return manager->filterFlush(batch); },
                                         manager.get());
  {
    // A fresh pair for each start of the filter, since a promise can be fulfilled only once. It
    // must be in place before init, whose callback may run at once on the download thread.
    auto [promise, future] = veloxa::makePromiseContract<veloxa::Unit>();
    std::lock_guard<std::mutex> lock(readyState_->mutex);
    readyState_->promise = std::move(promise);
    privacyReady_ = std::move(future);
  }
  std::shared_ptr<ReadyState> state = readyState_;
  // The callback keeps the manager alive until its download has ended.
  manager->init([state, manager] {
    // The destructor sets closed under this same mutex, so the callback either finishes before the
    // teardown begins or sees the flag and leaves the analytics client alone.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->closed) return;
    if (!state->analyticsStarted) {
      state->analyticsStarted = true;
      if (umz::Analytics* analytics = umz::Analytics::get()) analytics->runAnalytics();
    }
    // If the filter is turned off and on again during a slow download, two callbacks share this
    // one state; the first fulfils the current promise and the second must not do so again.
    if (!state->promise.isFulfilled()) state->promise.setValue();
  });
  // The manager does not read the preferences itself, so the saved lists are handed over at each
  // start of the filter.
  manager->setBriscoConsentList(preference_.getBriscoConsentList());
  manager->setZvqConsentList(preference_.getZvqConsentList());
}

void TelemetryContext::stopPrivacyCollectionManager() {
  waitPrivacyReady();
  // The manager answers false to every batch after this, so its handler has to be removed next or
  // nothing would be sent any more.
  privacyManager_->teardown();
  // Without the filter nothing may hold batches back any longer.
  umz::Analytics::get()->removeFlushHandlers(privacyManager_.get());
  std::lock_guard<std::mutex> lock(readyState_->mutex);
  // Reached with the flag unset when the wait ran out before the callback came. Setting it here
  // keeps a late callback from starting the core again.
  if (!readyState_->analyticsStarted) {
    readyState_->analyticsStarted = true;
    umz::Analytics::get()->runAnalytics();
  }
}

std::uint64_t TelemetryContext::preferenceFeatures(std::uint64_t mask) { return preference_.features(mask); }

bool TelemetryContext::preferenceCacheInvalid() { return preference_.cacheInvalid(); }

bool TelemetryContext::updateConsent(AnalyticsConsent level) {
  const auto index = static_cast<std::uint32_t>(level);
  // The cast to unsigned turns a negative level into a large number, so this one test refuses both
  // ends of the range.
  if (index > 2) return false;
  return preferenceUpdateFeatures(consentToFeatureTable[index]);
}

bool TelemetryContext::preferenceUpdateFeatures(std::uint64_t mask) {
  const std::uint64_t old = preference_.updateFeatures(mask);
  // The bits that differ: going from 0x1 to 0xE gives 0xF, while an equal mask gives 0 and touches
  // neither the watcher nor the filter.
  const std::uint64_t changed = old ^ mask;
  if (changed & kWatcherFlags) {
    // One watcher flag is enough to keep the watcher going, so it is torn down only when both are
    // clear. Swapping one for the other calls start again with the new limit.
    if (mask & kWatcherFlags) {
      adbWatcher_.start(watcherLimited(mask));
    } else {
      adbWatcher_.teardown();
    }
  }
  if (changed & FeatureFlags::PrivacyFilter) {
    if (mask & FeatureFlags::PrivacyFilter) {
      // What is buffered goes out before the filter holds batches back.
      umz::Analytics::get()->flushEvents();
      initPrivacyCollectionManager();
    } else {
      stopPrivacyCollectionManager();
    }
    return preference_.saveToDisk();
  }
  if (mask == old) return false;
  // Saving comes last, so the new flags are already in effect for this session even when false
  // reports that the file was not written.
  return preference_.saveToDisk();
}

bool TelemetryContext::setBriscoConsentList(std::vector<std::string> names) {
  // Passed as a copy because names is still needed for the preferences. The manager exists even
  // with the filter off, so the list can be handed over at any time; a failed save does not take
  // it back.
  privacyManager_->setBriscoConsentList(names);
  preference_.updateBriscoConsent(names);
  return preference_.saveToDisk();
}

}  // namespace OQX::Devmetra
