#pragma once

// The analytics back end of the telemetry service: each runtime event becomes
// one or two events of the analytics client, the full message (only with Full
// consent) and the essential message (for the essential events, whatever the
// consent); it also opens and closes the analytics session.

#include <memory>
#include <string>

#include "telemetry/sim_telemetry_service.h"

namespace tessaly {

class TelemetryImplementation : public NoopTelemetryImplementation {
 public:
  explicit TelemetryImplementation(TelemetrySettings settings);
  ~TelemetryImplementation() override;

  void sendEvent(Event event, const std::string& value, const std::string& essentialValue) override;
  // Either value may be null (no value).
  void sendEvent(Event event, const char* value, const char* essentialValue);
  void startSession(const std::string& applicationName, const std::string& applicationVersion) override;
  void closeSession() override;

 private:
  TelemetrySettings settings_;
};

// The back end the service installs when an upload endpoint is configured.
std::shared_ptr<NoopTelemetryImplementation> createAnalyticsImplementation(const TelemetrySettings& settings);

}  // namespace tessaly
