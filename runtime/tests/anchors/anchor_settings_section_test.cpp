// The "SpatialEntities" section on a headless ImGui context with scripted
// input. The file dialog is the runtime's own, running a stand-in zenity put
// first on PATH that records its argument vector and answers as told; the
// scene path lands in the persistent data file, read back from disk.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tool_windows/tool_window_support.h"
#include "platform/sim_file_dialog_service.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_settings_section.h"
#include "ui_subsystem/sim_mr_window.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

const std::string kError = " * ERROR when attempting to load scene.";
const std::string kRestart = " * Current settings will not be loaded until the simulator is restarted.";
const std::string kCurrent = "The current Local Scene (JSON) in use is:";

// A zenity of ours, first on PATH while it lives: each run appends its
// arguments (one per line, then "--end--") to a log and answers with the
// prepared text and exit status.
class StandinZenity {
 public:
  StandinZenity() : folder_("tessaly_zenity") {
    const fs::path script = folder_.path() / "zenity";
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                          << log().string()
                          << "'; done\n"
                             "echo --end-- >> '"
                          << log().string()
                          << "'\n"
                             "cat '"
                          << (folder_.path() / "answer").string()
                          << "'\n"
                             "exit $(cat '"
                          << (folder_.path() / "status").string() << "')\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    setenv("PATH", (folder_.path().string() + ":" + savedPath_).c_str(), 1);
    answer("", 1);
  }
  ~StandinZenity() { setenv("PATH", savedPath_.c_str(), 1); }

  void answer(const std::string& output, int status) {
    std::ofstream(folder_.path() / "answer") << output;
    std::ofstream(folder_.path() / "status") << status;
  }
  // Each run's argument vector.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all(1);
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        all.emplace_back();
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    return all;
  }

 private:
  fs::path log() const { return folder_.path() / "calls"; }
  TempHome folder_;
  std::string savedPath_;
};

nlohmann::json persistentFile() {
  std::ifstream in(fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "persistent_data.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

class AnchorSettingsSectionTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    makeInstance();
    session_ = makeSession();
    section_ = std::make_shared<AnchorSettingsSection>();
  }
  void TearDown() override {
    WindowService::instance()->clearSections();
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    ToolWindowTest::TearDown();
  }
  std::string render() {
    return drawn([&] { section_->render(session_, nullptr); });
  }
  std::string press(const char* label) {
    return ToolWindowTest::press(captureId(label), [&] { section_->render(session_, nullptr); });
  }
  static bool has(const std::string& drawn, const std::string& text) { return drawn.find(text) != std::string::npos; }

  StandinZenity zenity_;
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<AnchorSettingsSection> section_;
};

TEST_F(AnchorSettingsSectionTest, CancelShowsTheErrorAndAPickedPathFillsTheField) {
  const std::string first = render();
  EXPECT_FALSE(has(first, kCurrent)) << "no scene chosen yet: " << first;
  EXPECT_FALSE(has(first, kError));
  EXPECT_FALSE(has(first, kRestart));
  EXPECT_TRUE(has(first, "File")) << first;

  zenity_.answer("", 1);
  press("...");
  const std::vector<std::string> expectedArguments = {"--file-selection", "--title", "Load Scene File",
                                                      "--file-filter=JSON File | *.json"};
  ASSERT_EQ(zenity_.runs().size(), 1u);
  EXPECT_EQ(zenity_.runs()[0], expectedArguments);
  EXPECT_TRUE(has(render(), kError));
  EXPECT_TRUE(section_->loadFailed());

  zenity_.answer("/rooms/office room.json\n", 0);
  press("...");
  EXPECT_EQ(zenity_.runs().size(), 2u);
  EXPECT_EQ(section_->sceneFilePath(), "/rooms/office room.json");
  EXPECT_FALSE(has(render(), kError)) << "a picked file removes the error line";

  // A later cancel keeps the picked path and shows the error again.
  zenity_.answer("", 1);
  press("...");
  EXPECT_EQ(section_->sceneFilePath(), "/rooms/office room.json");
  EXPECT_TRUE(has(render(), kError));
}

TEST_F(AnchorSettingsSectionTest, LoadStoresTheSceneAndOffersTheExit) {
  zenity_.answer("/rooms/kitchen.json\n", 0);
  press("...");
  const std::string loaded = press("Load");
  EXPECT_TRUE(has(loaded, kRestart)) << "the notice shows in the frame of the press: " << loaded;
  EXPECT_EQ(persistentFile()["scene_anchor_data"], "/rooms/kitchen.json");
  EXPECT_EQ(SettingsService::instance()->getSceneDataFile(), "/rooms/kitchen.json");
  EXPECT_EQ(section_->sceneFilePath(), "") << "the field is emptied";

  for (int frame = 0; frame < 3; ++frame) {
    const std::string later = render();
    EXPECT_TRUE(has(later, kRestart)) << later;
    EXPECT_TRUE(has(later, "Exit Simulator")) << later;
    EXPECT_TRUE(has(later, kCurrent)) << later;
    EXPECT_TRUE(has(later, "/rooms/kitchen.json")) << later;
  }

  press("Exit Simulator");
  const auto pending = session_->getPendingStates();
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.back(), XR_SESSION_STATE_STOPPING);
}

TEST_F(AnchorSettingsSectionTest, LoadWithAnEmptyFieldStoresAnEmptyPath) {
  ConfigurationRegistry::instance()->setValue("scene_anchor_data"_jp, "old.json");
  EXPECT_TRUE(has(render(), kCurrent));
  EXPECT_TRUE(has(press("Load"), kRestart));
  EXPECT_EQ(persistentFile()["scene_anchor_data"], "");
  EXPECT_EQ(zenity_.runs().size(), 0u);
}

// Holds the dialog's callback instead of answering at once, as a dialog shown
// later on another thread does.
struct DeferredDialog : FileDialogService {
  void chooseFile(const std::string&, bool, bool, const std::vector<ExtensionInfo>&,
                  std::shared_ptr<Callback> callback) const override {
    held = std::move(callback);
  }
  mutable std::shared_ptr<Callback> held;
};

TEST_F(AnchorSettingsSectionTest, ADialogAnsweringAfterTheSectionIsGoneChangesNothing) {
  FileDialogService::instance();  // the runtime's own, restored at the end
  auto saved = ServiceManager::getInstance().getService<FileDialogService, DeferredDialog>();
  auto deferred = std::make_shared<DeferredDialog>();
  ServiceManager::getInstance().setService<FileDialogService>(deferred);
  press("...");
  ASSERT_NE(deferred->held, nullptr);
  std::weak_ptr<AnchorSettingsSection> watch = section_;
  section_.reset();
  EXPECT_TRUE(watch.expired()) << "the pending dialog does not keep the section alive";
  (*deferred->held)(std::string("/rooms/late.json"));
  (*deferred->held)(std::nullopt);
  ServiceManager::getInstance().setService<FileDialogService>(saved);
  section_ = std::make_shared<AnchorSettingsSection>();
}

TEST_F(AnchorSettingsSectionTest, EverySessionsSetUpLeavesOneSectionOfEachKind) {
  for (int session = 0; session < 3; ++session) AnchorService::instance()->setupUI();
  const auto sections = WindowService::instance()->getSectionsByWindowId(MrWindow::WINDOW_ID);
  ASSERT_NE(sections, nullptr);
  std::vector<std::string> names;
  for (const auto& section : *sections) names.push_back(section->name());
  EXPECT_EQ(names, (std::vector<std::string>{"KQZ", "SpatialEntities"}));
  EXPECT_EQ(sections->back()->priority(), 10);
  EXPECT_FALSE(sections->back()->isExpanded());
  EXPECT_EQ(sections->back()->windowId(), "mixed_reality");
}

}  // namespace
}  // namespace tessaly::test
