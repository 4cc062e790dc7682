#pragma once

// In-process telemetry tests: a back end that records what the manager hands
// it, a telemetry service that sends to that recorder as if an upload
// endpoint were configured, and an analytics event stand-in that records its
// extras in call order.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "telemetry/sim_telemetry_service.h"

namespace tessaly::test {

struct SentEvent {
  Event event;
  std::string value;
  std::string essentialValue;
};

class RecordingBackEnd : public NoopTelemetryImplementation {
 public:
  void sendEvent(Event event, const std::string& value, const std::string& essentialValue) override {
    std::lock_guard lock(mutex);
    events.push_back({event, value, essentialValue});
  }
  void startSession(const std::string& name, const std::string& version) override {
    std::lock_guard lock(mutex);
    sessions.push_back(name + " " + version);
  }
  void closeSession() override {
    std::lock_guard lock(mutex);
    ++closes;
  }

  std::vector<SentEvent> sent() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<Event> kinds() {
    std::vector<Event> out;
    for (const auto& e : sent()) out.push_back(e.event);
    return out;
  }
  // The value of the last event of this kind ("<none>" when none was sent).
  std::string lastValue(Event kind) {
    std::string out = "<none>";
    for (const auto& e : sent()) {
      if (e.event == kind) out = e.value;
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
    sessions.clear();
    closes = 0;
  }

  std::mutex mutex;
  std::vector<SentEvent> events;
  std::vector<std::string> sessions;
  int closes = 0;
};

// The telemetry service with an endpoint "configured": everything goes to a recorder.
class RecordingTelemetryService : public TelemetryService {
 public:
  RecordingTelemetryService() {
    disabled_ = false;
    implementation_ = backEnd;
  }
  std::shared_ptr<RecordingBackEnd> backEnd = std::make_shared<RecordingBackEnd>();

  using TelemetryManager::commandEvents_;
  using TelemetryManager::disabled_;
  using TelemetryManager::errorLogs_;
  using TelemetryManager::initialized_;
  using TelemetryManager::lastRollupTime_;
  using TelemetryManager::machineIdPath_;
  using TelemetryManager::pendingCommandCalls;
  using TelemetryManager::sessionId_;
  using TelemetryManager::warningLogs_;
};

// Registers a new recording service in place of the telemetry service.
inline std::shared_ptr<RecordingTelemetryService> installRecordingTelemetry() {
  auto service = std::make_shared<RecordingTelemetryService>();
  ServiceManager::getInstance().setService<TelemetryService>(service);
  return service;
}

// Writes the consent key: true, false, or (std::monostate) removed.
inline void storeConsent(std::variant<std::monostate, bool> consent) {
  ConfigurationRegistry* registry = ConfigurationRegistry::instance();
  nlohmann::json document(registry->getPersistJson());
  if (!document.is_object()) document = nlohmann::json::object();
  if (std::holds_alternative<bool>(consent)) {
    document["telemetry"]["consent_full"] = std::get<bool>(consent);
  } else if (document.contains("telemetry")) {
    document["telemetry"].erase("consent_full");
  }
  registry->saveJson(document);
}

// An analytics event stand-in: its extras as (key, JSON value) in call order.
struct ExtraRecorder {
  std::vector<std::pair<std::string, nlohmann::json>> extras;
  template <class T>
  ExtraRecorder& setExtra(const char* key, T value) {
    extras.emplace_back(key, nlohmann::json(value));
    return *this;
  }
};

}  // namespace tessaly::test
