// The "SpatialEntities" section on a headless ImGui context with scripted
// input. The file dialog is the runtime's own, running the stand-in zenity
// (first on PATH) that records its argument vector and answers as told, in a
// later frame; the scene path lands in the persistent data file, read back
// from disk.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tool_windows/tool_window_support.h"
#include "platform/sim_file_dialog_service.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_settings_section.h"
#include "standin_dialog.h"
#include "ui_subsystem/sim_mr_window.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

// These texts are searched for in the drawn output, so they have to match the section's wording
// exactly, the leading space and star included.
const std::string kError = " * ERROR when attempting to load scene.";
const std::string kRestart = " * Current settings will not be loaded until the simulator is restarted.";
const std::string kCurrent = "The current Local Scene (JSON) in use is:";

// Reads the file anew on each call, so it sees what was really written and not the registry's copy
// in memory. With exceptions switched off, a missing or broken file gives a discarded value
// instead of a parse error.
nlohmann::json persistentFile() {
  std::ifstream in(fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "persistent_data.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// Drives one section through whole frames: render() draws one, press() draws with a button
// activated, and pick() goes through a complete dialog. The drawn text is what the tests look at,
// next to the section's own getters and the stored settings.
class AnchorSettingsSectionTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    // Emptying the stored data before the section is made keeps a scene path from an earlier test
    // out of the first frame. TearDown empties it again for the tests that follow.
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    makeInstance();
    session_ = makeSession();
    section_ = std::make_shared<AnchorSettingsSection>();
    zenity_.install();
  }
  void TearDown() override {
    // Open dialogs are closed first, while the services and the session still exist; the base
    // class is taken down last.
    FileDialogService::instance()->closeDialogs();
    WindowService::instance()->clearSections();
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    ToolWindowTest::TearDown();
  }
  std::string render() {
    return drawn([&] { section_->render(session_, nullptr); });
  }
  std::string press(const char* label) {
    // The label is turned into an id before the press, which needs it to aim the scripted input.
    // The base class is named explicitly because this method hides the base's press.
    return ToolWindowTest::press(captureId(label), [&] { section_->render(session_, nullptr); });
  }
  static bool has(const std::string& drawn, const std::string& text) { return drawn.find(text) != std::string::npos; }
  // Frames, as the window draws them (the dialog's answers handed over
  // first), until the section no longer waits for its dialog.
  bool answered() {
    // The minute is only an upper limit for a slow machine; the loop ends in the first frame that
    // no longer waits. Running out gives false, so a lost answer fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Answers are handed over before drawing, so the frame that follows can already use them.
      FileDialogService::instance()->deliverAnswers();
      render();
      if (!section_->waitingForDialog()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string pick(const std::string& output, int status) {
    // The answer must be in place before the press, since the press is what starts the dialog
    // process.
    zenity_.answer(output, status);
    press("...");
    EXPECT_TRUE(answered());
    // answered() has already drawn the frame that took the answer, so this is a later one.
    // Whatever a test finds in it, such as the error line, has to last beyond a single frame.
    return render();
  }

  StandinDialog zenity_;
  std::shared_ptr<XrSessionData> session_;
  // Shared so that a test can drop the section while its dialog is still open and watch whether
  // anything else keeps it alive.
  std::shared_ptr<AnchorSettingsSection> section_;
};

TEST_F(AnchorSettingsSectionTest, CancelShowsTheErrorAndAPickedPathFillsTheField) {
  const std::string first = render();
  EXPECT_FALSE(has(first, kCurrent)) << "no scene chosen yet: " << first;
  EXPECT_FALSE(has(first, kError));
  EXPECT_FALSE(has(first, kRestart));
  EXPECT_TRUE(has(first, "File")) << first;

  const std::string cancelled = pick("", 1);
  // One entry per argument: the title and the filter contain spaces and must arrive whole, not
  // split by a shell.
  const std::vector<std::string> expectedArguments = {"--file-selection", "--title", "Load Scene File",
                                                      "--file-filter=JSON File | *.json"};
  ASSERT_EQ(zenity_.runs().size(), 1u);
  EXPECT_EQ(zenity_.runs()[0], expectedArguments);
  EXPECT_TRUE(has(cancelled, kError)) << cancelled;
  EXPECT_TRUE(section_->loadFailed());

  // Status 0 means a file was picked. The path has a space in it and the output ends with a
  // newline; the space must survive and the newline must be cut off.
  EXPECT_FALSE(has(pick("/rooms/office room.json\n", 0), kError)) << "a picked file removes the error line";
  EXPECT_EQ(zenity_.runs().size(), 2u);
  EXPECT_EQ(section_->sceneFilePath(), "/rooms/office room.json");

  // A later cancel keeps the picked path and shows the error again.
  EXPECT_TRUE(has(pick("", 1), kError));
  EXPECT_EQ(section_->sceneFilePath(), "/rooms/office room.json");
}

// While its dialog is open the section says it waits and "..." opens no
// second one; the answer fills the field in the first frame after it came.
TEST_F(AnchorSettingsSectionTest, TheSectionWaitsForItsDialogAndTakesTheAnswerOnce) {
  zenity_.hold();
  zenity_.answer("/rooms/hall.json\n", 0);
  press("...");
  // The dialog starts outside the drawing thread. Without this wait the frames below could run
  // before it is open, and the count of started dialogs would prove little.
  ASSERT_TRUE(zenity_.waitStarted(1, std::chrono::seconds(60)));
  for (int frame = 0; frame < 3; ++frame) {
    FileDialogService::instance()->deliverAnswers();
    // Each of the three frames presses the button again, so a section that does not refuse while
    // waiting would start up to three more dialogs.
    const std::string waiting = press("...");
    EXPECT_TRUE(has(waiting, AnchorSettingsSection::WAITING_FOR_FILE_DIALOG)) << waiting;
  }
  EXPECT_EQ(zenity_.started().size(), 1u) << "a second dialog was opened";
  EXPECT_EQ(section_->sceneFilePath(), "");

  zenity_.release();
  ASSERT_TRUE(answered());
  const std::string after = render();
  EXPECT_FALSE(has(after, AnchorSettingsSection::WAITING_FOR_FILE_DIALOG)) << after;
  EXPECT_EQ(section_->sceneFilePath(), "/rooms/hall.json");
  EXPECT_FALSE(section_->loadFailed());
  EXPECT_EQ(zenity_.started().size(), 1u);
}

TEST_F(AnchorSettingsSectionTest, LoadStoresTheSceneAndOffersTheExit) {
  pick("/rooms/kitchen.json\n", 0);
  const std::string loaded = press("Load");
  // Checked on the output of the press itself, so the restart notice may not lag a frame behind.
  EXPECT_TRUE(has(loaded, kRestart)) << "the notice shows in the frame of the press: " << loaded;
  // The path is checked in the file on disk and through the settings service, since the next start
  // depends on the first and the running program reads the second.
  EXPECT_EQ(persistentFile()["scene_anchor_data"], "/rooms/kitchen.json");
  EXPECT_EQ(SettingsService::instance()->getSceneDataFile(), "/rooms/kitchen.json");
  EXPECT_EQ(section_->sceneFilePath(), "") << "the field is emptied";

  // The notice must not be tied to the frame of the press; it has to stay for as long as the
  // section is drawn.
  for (int frame = 0; frame < 3; ++frame) {
    const std::string later = render();
    EXPECT_TRUE(has(later, kRestart)) << later;
    EXPECT_TRUE(has(later, "Exit Simulator")) << later;
    EXPECT_TRUE(has(later, kCurrent)) << later;
    EXPECT_TRUE(has(later, "/rooms/kitchen.json")) << later;
  }

  press("Exit Simulator");
  const auto pending = session_->getPendingStates();
  // back() needs at least one entry, so the list is checked first. The button does not end the
  // process here: it queues the stopping state on the session as the newest one.
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.back(), XR_SESSION_STATE_STOPPING);
}

TEST_F(AnchorSettingsSectionTest, LoadWithAnEmptyFieldStoresAnEmptyPath) {
  // The older path is written straight to the registry, so the section finds a scene in use
  // without a dialog having run. Load then replaces it with the unfilled field; it neither keeps
  // the old path nor asks for a file.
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
  // Mutable because chooseFile is const but has to keep the callback for the test to call later.
  mutable std::shared_ptr<Callback> held;
};

TEST_F(AnchorSettingsSectionTest, ADialogAnsweringAfterTheSectionIsGoneChangesNothing) {
  FileDialogService::instance();  // the runtime's own, restored at the end
  // Kept so that the real service can be put back below; the registry is shared by the whole
  // process and later tests need the real dialog.
  auto saved = ServiceManager::getInstance().getService<FileDialogService, DeferredDialog>();
  auto deferred = std::make_shared<DeferredDialog>();
  ServiceManager::getInstance().setService<FileDialogService>(deferred);
  press("...");
  ASSERT_NE(deferred->held, nullptr);
  std::weak_ptr<AnchorSettingsSection> watch = section_;
  // This drops the fixture's own reference, so an expired watch proves that the waiting callback
  // holds none. Both kinds of answer then arrive with the section gone; a callback using a plain
  // pointer to it would touch freed memory.
  section_.reset();
  EXPECT_TRUE(watch.expired()) << "the pending dialog does not keep the section alive";
  (*deferred->held)(std::string("/rooms/late.json"));
  (*deferred->held)(std::nullopt);
  ServiceManager::getInstance().setService<FileDialogService>(saved);
  section_ = std::make_shared<AnchorSettingsSection>();
}

TEST_F(AnchorSettingsSectionTest, EverySessionsSetUpLeavesOneSectionOfEachKind) {
  // The set-up runs once per session while the window service lives on, so repeating it must not
  // pile up sections. Three rounds still have to leave two.
  for (int session = 0; session < 3; ++session) AnchorService::instance()->setupUI();
  const auto sections = WindowService::instance()->getSectionsByWindowId(MrWindow::WINDOW_ID);
  ASSERT_NE(sections, nullptr);
  std::vector<std::string> names;
  for (const auto& section : *sections) names.push_back(section->name());
  // The order counts as well: "SpatialEntities" is last, which is why the checks below use back()
  // to reach it.
  EXPECT_EQ(names, (std::vector<std::string>{"KQZ", "SpatialEntities"}));
  EXPECT_EQ(sections->back()->priority(), 10);
  EXPECT_FALSE(sections->back()->isExpanded());
  EXPECT_EQ(sections->back()->windowId(), "mixed_reality");
}

}  // namespace
}  // namespace tessaly::test
