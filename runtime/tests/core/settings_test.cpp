/*
 * Checks that SettingsManager reads and writes its values through the process-wide
 * ConfigurationRegistry. The tests set a value on one side and read it on the other, through a
 * getter or in the persistent JSON. The registry outlives each test, so the fixture empties that
 * JSON before and after, while each fixture test gets a SettingsManager of its own. The hand joint
 * files need a fresh registry, so that check runs in a child process.
 */
#include <gtest/gtest.h>

#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "test_support.h"
#include "time/sim_time_service.h"

#include <cstdlib>
#include <unordered_map>

namespace tessaly {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { registry()->saveJson(nlohmann::json::object()); }
  void TearDown() override { registry()->saveJson(nlohmann::json::object()); }
  static ConfigurationRegistry* registry() { return ConfigurationRegistry::instance(); }
  // Builds a separate json, so looking up a missing key with [] adds a null to that temporary and
  // not to the registry.
  static nlohmann::json persistent() { return nlohmann::json(registry()->getPersistJson()); }
  SettingsManager settings_;
};

TEST_F(SettingsTest, VersionMarks) {
  EXPECT_EQ(settings_.getVersion(), "1.72.0 (Public)");
  EXPECT_TRUE(settings_.isNewUser());
  EXPECT_FALSE(settings_.isNewVersion());

  settings_.updateVersion(false);
  EXPECT_FALSE(persistent().contains("version"));
  settings_.updateVersion(true);
  EXPECT_EQ(persistent()["version"], "1.72.0 (Public)");
  EXPECT_FALSE(settings_.isNewUser());
  EXPECT_FALSE(settings_.isNewVersion());

  // The running version is 1.72.0, and newVersion is true when the stored one is older. 1.71.0 is,
  // since 71 < 72; 1.80.0 is not. The number 5 is no version string and counts as none stored,
  // which makes a new user.
  struct Case {
    nlohmann::json stored;
    bool newUser;
    bool newVersion;
  } cases[] = {
      {"1.71.0 (Public)", false, true},
      {"1.80.0 (Public)", false, false},
      {"1.9.0 (Public)", false, true},  // compared by numbers: 9 < 72
      {"1.72 (Public)", false, false},
      {"2.0.0 (Public)", false, false},
      {"1.72.0.1", false, false},
      {"beta", false, false},  // no number: byte order
      {"", false, true},
      {5, true, false},
  };
  for (const auto& c : cases) {
    registry()->setValue("version"_jp, c.stored);
    EXPECT_EQ(settings_.isNewUser(), c.newUser) << c.stored;
    EXPECT_EQ(settings_.isNewVersion(), c.newVersion) << c.stored;
  }
}

TEST_F(SettingsTest, TipsAreDueOncePerDay) {
  EXPECT_TRUE(settings_.shouldDisplayTips());
  settings_.updateTipsLastDisplayedTime();
  EXPECT_FALSE(settings_.shouldDisplayTips());
  const std::int64_t now = TimeService::instance()->getEpochTimeSec();
  // Tips are due once more than 86400 seconds have passed. This write makes it 86395, the next one
  // 86406; the 5 seconds of slack keep the result the same if the clock ticks between reading now
  // and the check.
  registry()->setValue("tips/last_displayed_time"_jp, now - 86400 + 5);
  EXPECT_FALSE(settings_.shouldDisplayTips());
  registry()->setValue("tips/last_displayed_time"_jp, now - 86401 - 5);
  EXPECT_TRUE(settings_.shouldDisplayTips());
  // The stored time still makes a tip due, so the false below shows that the switch wins.
  settings_.setTipsDisabled(true);
  EXPECT_FALSE(settings_.shouldDisplayTips());
  EXPECT_EQ(persistent()["tips"]["disabled"], true);

  EXPECT_EQ(settings_.getNextTipIndex(), 0);
  settings_.setNextTipIndex(3);
  EXPECT_EQ(settings_.getNextTipIndex(), 3);
}

TEST_F(SettingsTest, SceneDataFileIsResolvedAgainstTheConfigurationFolder) {
  EXPECT_EQ(settings_.getSceneDataFile(), "");
  settings_.setSceneDataFile("scenes/room.json");
  EXPECT_EQ(persistent()["scene_anchor_data"], "scenes/room.json");
  EXPECT_EQ(settings_.getSceneDataFile(), (fs::path(registry()->getConfigDir()) / "scenes/room.json").string());
  settings_.setSceneDataFile("/abs/room.json");
  EXPECT_EQ(settings_.getSceneDataFile(), "/abs/room.json");
}

TEST_F(SettingsTest, FileNamesAreCachedOnFirstRead) {
  registry()->setValue("tracking/hand/mesh_path"_jp, "mesh_a.json");
  EXPECT_EQ(settings_.getHandMeshesFile(), "mesh_a.json");
  registry()->setValue("tracking/hand/mesh_path"_jp, "mesh_b.json");
  EXPECT_EQ(settings_.getHandMeshesFile(), "mesh_a.json");
  EXPECT_EQ(settings_.getMovementTrackingDataFile(), "");
  EXPECT_EQ(settings_.getHandJointsFile(), "");
}

TEST_F(SettingsTest, BodyLockedControllers) {
  EXPECT_FALSE(settings_.getUseBodyLockedControllerMode());
  settings_.setUseBodyLockedControllerMode(true);
  EXPECT_TRUE(settings_.getUseBodyLockedControllerMode());
  EXPECT_EQ(persistent()["input_simulation"]["body_lock_controllers"], true);
}

// The gesture files come from the core configuration in use, whatever its
// name; a file of the shipped name beside it is not read. Runs in a fresh
// process whose configuration registry is rooted in a temporary folder.
int handJointsChild() {
  test::TempDir dir;
  test::writeFile(dir / "sim_core_configuration.json", R"({"tracking": {"hand": {"joints_path": "ignored.json"}}})");
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "custom.json").c_str(), 1);
  // An object keeps its keys, an array uses its indices as keys ("0", "1"), and the paths come
  // back as written, not joined to a folder.
  struct Case {
    const char* value;
    std::unordered_map<std::string, fs::path> expected;
  } cases[] = {
      {R"({"open": "open.json", "fist": "fist.json"})", {{"open", "open.json"}, {"fist", "fist.json"}}},
      {R"(["a.json", "b.json"])", {{"0", "a.json"}, {"1", "b.json"}}},
      {R"("one.json")", {{"", "one.json"}}},
      {"null", {}},
      // An entry that is not a string is skipped; the others stay.
      {R"({"open": "open.json", "bad": 3, "fist": ["x"]})", {{"open", "open.json"}}},
      {R"(["a.json", 7])", {{"0", "a.json"}}},
  };
  // One object serves every case, so a result kept from the first file would fail the later ones.
  SettingsManager settings;
  // A failed expectation in the child would not reach the parent, so mismatches are counted and
  // become the exit code; there are at most 8, which fits.
  int failures = 0;
  for (const auto& c : cases) {
    test::writeFile(dir / "custom.json", std::string(R"({"tracking": {"hand": {"joints_path": )") + c.value + "}}}");
    if (settings.getHandJointsFiles() != c.expected) ++failures;
  }
  test::writeFile(dir / "custom.json", "{}");
  if (!settings.getHandJointsFiles().empty()) ++failures;
  // The user's data is not consulted.
  ConfigurationRegistry::instance()->setValue("tracking/hand/joints_path"_jp, "user.json");
  if (!settings.getHandJointsFiles().empty()) ++failures;
  return failures;
}

TEST(SettingsHandJointsDeathTest, ReadAfreshFromTheCoreConfigurationInUse) {
  // This style starts the test binary anew for the child; a plain fork would inherit a registry
  // that earlier tests may have set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(handJointsChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaly
