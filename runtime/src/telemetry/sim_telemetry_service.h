#pragma once

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sim_service.h"

namespace tessaly {

class XrSessionData;

// Every telemetry event the runtime reports.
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

// The telemetry back end that sends nothing. The analytics back end derives
// from it; until it exists every event stops here.
class NoopTelemetryImplementation {
 public:
  virtual ~NoopTelemetryImplementation() = default;
  virtual void sendEvent(Event event, const std::string& value, const std::string& essentialValue) {}
  virtual void startSession(const std::string& applicationName, const std::string& applicationVersion) {}
  virtual void closeSession() {}
};

// The runtime side of usage telemetry: the life cycle that the loader entry,
// the telemetry layer and the command hooks drive, the consent key, and the
// reports of the tool UI. Events go to the back end, which for now sends
// nothing anywhere.
class TelemetryManager {
 public:
  TelemetryManager();
  virtual ~TelemetryManager() = default;

  // Life cycle and commands.
  void startTelemetry();
  void createInstance(const XrApplicationInfo& applicationInfo);
  void destroyInstance();
  void startSession(const std::shared_ptr<XrSessionData>& session);
  void startCommand(const char* name);
  void endCommand(const char* name, XrResult result);

  // Consent, held under "telemetry/consent_full".
  bool isFullConsent() const;
  bool shouldRequestConsent() const;
  void setFullConsent(bool full);
  virtual bool isTelemetryDisabled() const { return false; }

  // Reports of the tool UI and session capture.
  void windowOpened(const std::string& windowName, const std::string& windowId) {}
  void windowClosed(const std::string& windowName, const std::string& windowId) {}
  void sectionOnDisplay(const std::string& sectionName) {}
  void sectionOffDisplay(const std::string& sectionName) {}
  void buttonClicked(const std::string& windowId, const std::string& buttonLabel) {}
  void urlClicked(const std::string& urlIdentifier) {}
  void popupShown(const std::string& popupId) {}
  void comboSelected(const std::string& windowId, const std::string& comboLabel, const std::string& oldItem,
                     const std::string& newItem) {}
  void autoCaptureEnabled(const std::string& execState, std::int32_t delayStartMs, std::int32_t quitBufferMs,
                          bool quitWhenComplete);
  void ipdChanged(float oldValue, float newValue) {}

  // Warnings and errors of the logging call.
  virtual void logError(const std::string& text) {}
  virtual void logWarning(const std::string& text) {}

  const XrApplicationInfo& applicationInfo() const { return applicationInfo_; }

 protected:
  std::shared_ptr<NoopTelemetryImplementation> implementation_;
  std::atomic<bool> initialized_{false};
  XrApplicationInfo applicationInfo_{};
};

class TelemetryService : public TelemetryManager, public IService {
 public:
  static TelemetryManager* instance();

 protected:
  TelemetryService() = default;
};

}  // namespace tessaly
