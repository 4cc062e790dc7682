// The analytics back end opening its session over a preference file that
// holds the analytics client's own stored flags: a stored opt-out or device
// serials flag becomes the runtime's consent, and every stored flag is
// cleared so that the runtime's consent key alone decides.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <json/json.h>

#include "runtime_test_support.h"
#include "telemetry/sim_telemetry_implementation.h"
#include "telemetry_support.h"
#include "toolcraft/Devmetra/src/Devmetra.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

TEST(TelemetryBackEnd, StoredFlagsBecomeTheConsentAndAreCleared) {
  struct Case {
    const char* name;
    std::uint64_t flags;
    std::variant<std::monostate, bool> stored;  // the consent before
    std::optional<bool> consent;                // the consent after
    const char* reported;                       // ConsentUpdated's value, or null for none
  };
  const Case cases[] = {
      {"opt-out", 0x1, true, false, "Anonymous"},
      {"device serials", 0x4, std::monostate{}, true, "Full"},
      {"both: the opt-out wins", 0x5, std::monostate{}, false, "Anonymous"},
      {"machine id only", 0x10, std::monostate{}, std::nullopt, nullptr},
      {"machine id only, decided before", 0x10, false, false, nullptr},
      {"none stored", 0x0, true, true, nullptr},
  };
  const fs::path dataHome = fs::path(std::getenv("HOME")) / ".local" / "share";
  const fs::path preferences = dataHome / "Ombrix" / getRuntimeName() / (getRuntimeName() + ".json");
  TelemetrySettings settings;
  settings.endpoint = "https://127.0.0.1:9/nothing/listens";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    storeConsent(c.stored);
    auto service = installRecordingTelemetry();
    fs::create_directories(preferences.parent_path());
    std::ofstream(preferences) << R"({"feature_flags_version": "2.0", "feature_flags": )" << c.flags << "}\n";

    TelemetryImplementation backEnd(settings);
    backEnd.startSession(getRuntimeName(), "72");
    EXPECT_EQ(OQX::Devmetra::preferenceFeatures(~std::uint64_t{0}), 0u);
    backEnd.closeSession();

    EXPECT_EQ(ConfigurationRegistry::instance()->getBoolValue("telemetry/consent_full"_jp), c.consent);
    if (c.reported != nullptr) {
      EXPECT_EQ(service->backEnd->kinds(), std::vector<Event>{Event::ConsentUpdated});
      EXPECT_EQ(service->backEnd->lastValue(Event::ConsentUpdated), c.reported);
    } else {
      EXPECT_TRUE(service->backEnd->kinds().empty());
    }
    // The cleared flags were saved.
    Json::Value saved;
    std::ifstream file(preferences);
    ASSERT_TRUE(Json::Reader().parse(file, saved));
    EXPECT_EQ(saved.get("feature_flags", 0).asUInt64(), 0u);
  }
  ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
}

}  // namespace
}  // namespace tessaly::test
