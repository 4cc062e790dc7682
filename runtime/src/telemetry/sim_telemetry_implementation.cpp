#include "telemetry/sim_telemetry_implementation.h"

#include <charconv>

#include "toolcraft/Devmetra/src/Devmetra.h"

namespace tessaly {

namespace {

constexpr const char* kFullMessage = "tessaly_message";
constexpr const char* kEssentialMessage = "tessaly_message_essential";
// Stored feature flags of the analytics client: the user opted out, and the
// client adds the serial numbers of connected devices.
constexpr std::uint64_t kOptOutFlag = 0x1;
constexpr std::uint64_t kDeviceSerialsFlag = 0x4;

// The decimal id of the configuration; 0 when it holds no number.
std::uint64_t numericId(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

TelemetryImplementation::TelemetryImplementation(TelemetrySettings settings) : settings_(std::move(settings)) {}

TelemetryImplementation::~TelemetryImplementation() = default;

void TelemetryImplementation::sendEvent(Event event, const std::string& value, const std::string& essentialValue) {
  sendEvent(event, value.c_str(), essentialValue.empty() ? nullptr : essentialValue.c_str());
}

void TelemetryImplementation::sendEvent(Event event, const char* value, const char* essentialValue) {
  TelemetryManager* telemetry = TelemetryService::instance();
  const char* name = eventName(event);
  if (telemetry->isFullConsent()) {
    OQX::Devmetra::Event message = OQX::Devmetra::createEvent(kFullMessage);
    if (value != nullptr) {
      message.setExtra("event_value", value);
    }
    telemetry->populateMap(message, name);
  }
  if (isEssentialEvent(event)) {
    OQX::Devmetra::Event message = OQX::Devmetra::createEvent(kEssentialMessage);
    if (essentialValue != nullptr) {
      message.setExtra("event_value", essentialValue);
    }
    telemetry->populateMap(message, name);
  }
}

void TelemetryImplementation::startSession(const std::string& applicationName,
                                           const std::string& applicationVersion) {
  OQX::Devmetra::TelemetrySettings settings;
  settings.uploadBaseUrl = settings_.endpoint;
  settings.privacySchemaBaseUrl = settings_.privacyEndpoint;
  settings.appId = numericId(settings_.appId);
  settings.privacyAppId = settings.appId;
  settings.accessToken = settings_.accessToken;
  settings.extraCaFile = settings_.caFile;
  OQX::Devmetra::startSession(applicationName, applicationVersion, nullptr, settings);
  // A consent choice stored by the analytics client becomes the runtime's own,
  // then the client's flags are cleared so that the consent key alone decides.
  if (OQX::Devmetra::preferenceFeatures(kOptOutFlag | kDeviceSerialsFlag) != 0) {
    TelemetryService::instance()->setFullConsent(OQX::Devmetra::preferenceFeatures(kOptOutFlag) == 0);
  }
  OQX::Devmetra::preferenceUpdateFeatures(0);
}

void TelemetryImplementation::closeSession() { OQX::Devmetra::closeSession(nullptr); }

std::shared_ptr<NoopTelemetryImplementation> createAnalyticsImplementation(const TelemetrySettings& settings) {
  return std::make_shared<TelemetryImplementation>(settings);
}

}  // namespace tessaly
