#include "telemetry/sim_telemetry_service.h"

#include "logs/sim_log.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"

namespace tessaly {

namespace {

const char* const kRuntimeName = "Tessaly";
const char* const kRuntimeVersion = "72";

const JsonPointer& consentFullKey() {
  static const JsonPointer key = "telemetry/consent_full"_jp;
  return key;
}

}  // namespace

TelemetryManager* TelemetryService::instance() {
  struct make_shared_enabler : TelemetryService {};
  return ServiceManager::getInstance().getService<TelemetryService, make_shared_enabler>().get();
}

TelemetryManager::TelemetryManager() : implementation_(std::make_shared<NoopTelemetryImplementation>()) {}

void TelemetryManager::startTelemetry() {
  if (initialized_.exchange(true)) {
    SIM_LOG(Error, "Telemetry is not properly initialized...");
    return;
  }
  implementation_->startSession(kRuntimeName, kRuntimeVersion);
  implementation_->sendEvent(Event::SessionStarted, "", "");
}

void TelemetryManager::createInstance(const XrApplicationInfo& applicationInfo) {
  applicationInfo_ = applicationInfo;
  if (!initialized_.exchange(true)) {
    implementation_->startSession(kRuntimeName, kRuntimeVersion);
  }
  implementation_->sendEvent(Event::InstanceCreated, "", "");
}

void TelemetryManager::destroyInstance() {
  if (!initialized_.exchange(false)) {
    SIM_LOG(Error, "destroyInstance called while the telemetry system is not initialized");
    return;
  }
  implementation_->sendEvent(Event::InstanceDestroyed, "", "");
  implementation_->closeSession();
}

void TelemetryManager::startSession(const std::shared_ptr<XrSessionData>&) { startCommand("xrCreateSession"); }

void TelemetryManager::startCommand(const char*) {
  if (!initialized_.load()) {
    SIM_LOG(Error, "startCommand called while the telemetry system is not initialized");
  }
}

void TelemetryManager::endCommand(const char*, XrResult) {
  if (!initialized_.load()) {
    SIM_LOG(Error, "endCommand called when the telemetry system is not initialized");
  }
}

bool TelemetryManager::isFullConsent() const {
  if (isTelemetryDisabled()) {
    return false;
  }
  return ConfigurationRegistry::instance()->getBoolValue(consentFullKey()).value_or(false);
}

bool TelemetryManager::shouldRequestConsent() const {
  if (isTelemetryDisabled()) {
    return false;
  }
  return !ConfigurationRegistry::instance()->getBoolValue(consentFullKey()).has_value();
}

void TelemetryManager::setFullConsent(bool full) {
  ConfigurationRegistry::instance()->setValue(consentFullKey(), full);
  implementation_->sendEvent(Event::ConsentUpdated, full ? "Full" : "Anonymous", "");
}

void TelemetryManager::autoCaptureEnabled(const std::string&, std::int32_t, std::int32_t, bool) {
  implementation_->sendEvent(Event::AutoCaptureEnabled, "", "");
}

}  // namespace tessaly
