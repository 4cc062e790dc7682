#pragma once

// The runtime side of usage telemetry. The manager turns what happens in the
// runtime (its start, the application's instance, the consent choice, tool-UI
// activity, per-command statistics, logged warnings and errors, IPD changes)
// into events, decides from the user's consent what may leave the runtime and
// hands every event to a back end. Nothing leaves the machine unless the core
// configuration names an upload endpoint ("telemetry/endpoint"); without one
// telemetry is disabled and the back end that sends nothing stays in place.

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim_service.h"
#include "time/sim_time.h"

// Every telemetry event the runtime reports. Values 0 to 5 and 17 are the
// essential events, sent whatever the consent.
enum class Event : std::int32_t {
  ConsentUpdated = 0,
  InstanceCreated = 1,
  SessionStarted = 2,
  InstanceDestroyed = 3,
  SimulatorCrashed = 4,
  SimulatorHardCrashed = 5,
  WindowOpened = 6,
  WindowClosed = 7,
  SectionOnDisplay = 8,
  SectionOffDisplay = 9,
  ButtonClicked = 10,
  UrlClicked = 11,
  LogsRollup = 12,
  CommandsRollup = 13,
  ComboSelectionChanged = 14,
  IpdChanged = 15,
  PopupShown = 16,
  AutoCaptureEnabled = 17,
};

namespace tessaly {

class XrSessionData;
struct CommandThreadState;
struct CommandThreadCounters;

// The event's label text; "event_not_mapped_to_string" for values outside the enumeration.
const char* eventName(Event event);
// Whether the event is sent even without Full consent.
bool isEssentialEvent(Event event);

// The runtime's name for the analytics session: "Tessaly" with every
// character that is not a letter, digit or underscore replaced by "_".
const std::string& getRuntimeName();
// The wall-clock time as "UTC: %Y-%m-%d+%H:%M:%S".
std::string getNowStr();
// The process-wide event counter: 0 for the first call, then 1, 2 and so on.
std::int32_t getEventId();
// The start of the command being measured on the calling thread: set to now
// when `restart` is true or when the thread never started one.
XrTimeImpl getCommandStart(bool restart);

// Where and as whom telemetry uploads go; all empty by default. Read from the
// core configuration (or the persistent user data) when the service starts.
struct TelemetrySettings {
  std::string endpoint;         // "telemetry/endpoint": the base URL of the uploads
  std::string privacyEndpoint;  // "telemetry/privacy_endpoint": the privacy schema's URL
  std::string appId;            // "telemetry/app_id"
  std::string accessToken;      // "telemetry/access_token": a secret, never logged
  std::string caFile;           // "telemetry/ca_file": an extra certificate authority file

  static TelemetrySettings fromConfiguration();
};

// The back end that sends nothing: the manager's events stop here. The
// analytics back end derives from it.
class NoopTelemetryImplementation {
 public:
  virtual ~NoopTelemetryImplementation() = default;
  virtual void sendEvent(Event event, const std::string& value, const std::string& essentialValue) {}
  virtual void startSession(const std::string& applicationName, const std::string& applicationVersion) {}
  virtual void closeSession() {}
};

class TelemetryManager {
 public:
  // The statistics of one command since the last commands rollup.
  struct EventInfo {
    std::uint64_t calls_ = 0;
    std::int64_t durationNs_ = 0;
    std::unordered_map<XrResult, std::uint32_t> failures_;
  };

  TelemetryManager();
  virtual ~TelemetryManager();

  // Life cycle and commands.
  void startTelemetry();
  void createInstance(const XrApplicationInfo& applicationInfo);
  void destroyInstance();
  void startSession(const std::shared_ptr<XrSessionData>& session);
  // The name is the command's name, a text that stays unchanged while the
  // process runs (the command hooks pass their literals): each thread maps
  // the name's address to the command's counters once.
  void startCommand(const char* name);
  void endCommand(const char* name, XrResult result);

  // Consent, held as a boolean under "telemetry/consent_full".
  bool isFullConsent() const;
  bool shouldRequestConsent() const;
  void setFullConsent(bool full);

  // Reports of the tool UI and session capture.
  void windowOpened(const std::string& windowName, const std::string& windowId);
  void windowClosed(const std::string& windowName, const std::string& windowId);
  void sectionOnDisplay(const std::string& sectionName);
  void sectionOffDisplay(const std::string& sectionName);
  void buttonClicked(const std::string& windowId, const std::string& buttonLabel);
  void urlClicked(const std::string& urlIdentifier);
  void popupShown(const std::string& popupId);
  void comboSelected(const std::string& windowId, const std::string& comboLabel, const std::string& oldItem,
                     const std::string& newItem);
  void autoCaptureEnabled(const std::string& execState, std::int32_t delayStartMs, std::int32_t quitBufferMs,
                          bool quitWhenComplete);
  void ipdChanged(float oldValue, float newValue);

  // Getters of the identifiable information.
  std::string getMachineId();
  std::string getSessionId();
  virtual std::string getMachineOs() const;
  const std::string& getRuntimeVersion() const;
  std::optional<std::string> getConsentedAppName() const;
  std::optional<std::string> getConsentedAppVersion() const;
  std::optional<std::string> getConsentedDeviceProfile() const;
  std::string getEngineName() const;
  std::string getEngineVersion() const;
  std::string getApiVersion() const;
  bool getBatchMode() const;

  // Adds the ten common extras to an analytics event and returns it.
  template <class AnalyticsEvent>
  AnalyticsEvent& populateMap(AnalyticsEvent& event, const char* name);

  // Disabled when no upload endpoint is configured.
  virtual bool isTelemetryDisabled() const;

  // Warnings and errors of the logging call, kept for the logs rollup.
  virtual void logError(const std::string& text);
  virtual void logWarning(const std::string& text);

  virtual void sendEventsRollup();
  virtual void sendCommandsRollup();
  virtual void sendLogsRollup();
  virtual void sendIpdChangeRollup();

  const XrApplicationInfo& applicationInfo() const { return applicationInfo_; }
  const std::filesystem::path& machineIdPath() const { return machineIdPath_; }

 protected:
  virtual bool loadMachineId(std::string& id);
  virtual bool saveMachineId(const std::string& id);
  virtual bool checkValidUuid(const std::string& text) const;
  virtual std::string generateNewUuid() const;

  void send(Event event, const std::string& value);
  // Moves the commands counted by each thread into `commandEvents_`; the caller holds `mutex_`.
  void collectCommandCounts();
  // The calls counted since the last commands rollup.
  std::uint64_t pendingCommandCalls();
  // The consent key read through a value kept with the configuration's change
  // count: the registry is asked again whenever any configuration changed.
  std::optional<bool> storedConsent() const;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  std::shared_ptr<NoopTelemetryImplementation> implementation_;
  bool disabled_ = true;
  std::filesystem::path machineIdPath_;
  // Guards the two cached ids: events are built on any thread that reports.
  std::recursive_mutex idMutex_;
  std::string machineId_;
  std::string sessionId_;
  XrApplicationInfo applicationInfo_{};
  std::atomic<bool> initialized_{false};
  std::atomic<int> startedIn_{0};  // the process whose instance started the telemetry session
  std::mutex mutex_;
  XrTimeImpl sessionStartTime_;
  std::atomic<XrTimeImpl> lastRollupTime_{};
  std::unordered_map<std::string, EventInfo, NameHash, std::equal_to<>> commandEvents_;
  // Successful commands are counted by each thread in counters of its own,
  // without `mutex_`, and moved into `commandEvents_` when a rollup is built.
  std::unordered_map<std::uint64_t, std::unique_ptr<CommandThreadCounters>> threadCounters_;  // by thread number
  std::vector<std::string> warningLogs_;
  std::vector<std::string> errorLogs_;
  float ipdOldValue_ = 0.0f;
  float ipdNewValue_ = 0.0f;

 private:
  // Configuration change count (high bits) and consent state (low two bits:
  // 0 none, 2 false, 3 true) of the last read of the consent key.
  mutable std::atomic<std::uint64_t> consentCache_{0};
  // isFullConsent, inlined into the command measurement.
  bool fullConsent() const;
  // Tells this manager's counters in a thread's cache from those of earlier managers.
  const std::uint64_t number_;

  // Finds or adds the calling thread's counters for this manager.
  [[gnu::noinline]] void attachThread(CommandThreadState& thread);
  [[gnu::noinline]] void countUnderMutex(const char* name, std::int64_t durationNs, XrResult result);
};

// The process-wide telemetry service of the registry. Its constructor reads
// the telemetry settings and installs the analytics back end when an endpoint
// is configured.
class TelemetryService : public TelemetryManager, public IService {
 public:
  static TelemetryManager* instance();
  ~TelemetryService() override;

 protected:
  TelemetryService();
};

template <class AnalyticsEvent>
AnalyticsEvent& TelemetryManager::populateMap(AnalyticsEvent& event, const char* name) {
  const std::string now = getNowStr();
  const std::string machineId = getMachineId();
  const std::string machineOs = getMachineOs();
  const std::string sessionId = getSessionId();
  event.setExtra("event_label", name);
  event.setExtra("session_duration",
                 static_cast<std::uint64_t>((XrTimeImpl::now() - sessionStartTime_) / 1000000));
  event.setExtra("client_event_time", now.c_str());
  event.setExtra("event_id", getEventId());
  event.setExtra("internal_build", false);
  event.setExtra("machine_id", machineId.c_str());
  event.setExtra("machine_os", machineOs.c_str());
  event.setExtra("runtime_version", getRuntimeVersion().c_str());
  event.setExtra("session_id", sessionId.c_str());
  event.setExtra("batch_mode", getBatchMode());
  return event;
}

}  // namespace tessaly
