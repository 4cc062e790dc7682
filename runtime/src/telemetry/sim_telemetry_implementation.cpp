#include "telemetry/sim_telemetry_implementation.h"

namespace tessaly {

TelemetryImplementation::TelemetryImplementation(TelemetrySettings settings) : settings_(std::move(settings)) {}

TelemetryImplementation::~TelemetryImplementation() = default;

void TelemetryImplementation::sendEvent(Event event, const std::string& value, const std::string& essentialValue) {
  sendEvent(event, value.c_str(), essentialValue.empty() ? nullptr : essentialValue.c_str());
}

void TelemetryImplementation::sendEvent(Event /*event*/, const char* /*value*/, const char* /*essentialValue*/) {}

void TelemetryImplementation::startSession(const std::string& /*applicationName*/,
                                           const std::string& /*applicationVersion*/) {}

void TelemetryImplementation::closeSession() {}

std::shared_ptr<NoopTelemetryImplementation> createAnalyticsImplementation(const TelemetrySettings& settings) {
  return std::make_shared<TelemetryImplementation>(settings);
}

}  // namespace tessaly
