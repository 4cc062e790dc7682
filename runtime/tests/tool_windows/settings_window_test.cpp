// The Settings window: which greeting popup opens for the stored user data
// and what closing it stores; the Device section's controls on the
// simulated headset; the section set-up.

#include <gtest/gtest.h>

#include <algorithm>

#include <openxr/tessaly_openxr.h>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_device_profile.h"
#include "settings/sim_settings_service.h"
#include "settings/sim_settings_window.h"
#include "sim_configuration_registry.h"
#include "time/sim_time_service.h"
#include "tool_window_support.h"
#include "ui_subsystem/sections/sim_device_window_section.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly::test {
namespace {

// ImGui hashes a label only from "###" on, so these ids match whatever title is displayed in front
// of them.
constexpr const char* kWelcome = "###WelcomePage";
constexpr const char* kReleaseNotes = "###ReleaseNotes";
constexpr const char* kTips = "###Tips";

ConfigurationRegistry* registry() { return ConfigurationRegistry::instance(); }
// Returns a fresh copy on each call, so a check sees the current store. Indexing a missing key
// adds a null to the copy only, never to the stored data.
nlohmann::json persistent() { return nlohmann::json(registry()->getPersistJson()); }
std::string runningVersion() { return SettingsService::instance()->getVersion(); }
std::int64_t now() { return TimeService::instance()->getEpochTimeSec(); }

class SettingsWindowTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    // An empty object stands for a first start. The registry is shared by the tests, so it is
    // emptied here and again in TearDown.
    registry()->saveJson(nlohmann::json::object());
  }
  void TearDown() override {
    // Sections registered by setupUI() sit in a shared service and would otherwise still be there
    // for the next test.
    WindowService::instance()->clearSections();
    registry()->saveJson(nlohmann::json::object());
    ToolWindowTest::TearDown();
  }

  // One frame of the window's per-frame update, as the desktop-window layer runs it.
  void update(SettingsWindow& window) {
    frame([&] { window.update(session_, nullptr); });
  }
  // The popup open after one more frame of the window, or "" for none.
  std::string openPopup(SettingsWindow& window) {
    std::string open;
    // ImGui resolves popup ids against the current window, so the question has to be asked inside
    // the frame, after the update. Were several popups open, the last in the list would be
    // returned.
    frame([&] {
      window.update(session_, nullptr);
      for (const char* id : {kWelcome, kReleaseNotes, kTips}) {
        if (ImGui::IsPopupOpen(id)) {
          open = id;
        }
      }
    });
    return open;
  }

  // Stays null in the plain settings tests, so the window is updated without a session there.
  // DeviceSectionTest fills it.
  std::shared_ptr<XrSessionData> session_;
};

TEST_F(SettingsWindowTest, StoredDataChoosesTheGreeting) {
  struct Case {
    const char* name;
    nlohmann::json stored;
    const char* popup;
  };
  const std::string running = runningVersion();
  // The fixed versions must lie on either side of the running one; once that passes 2.0.0, the
  // last row needs a higher number. Rows about the version disable tips, so that a due tip cannot
  // hide the result. A day is 86400 seconds, so 86401 is just past it, while 3600 is far enough
  // below that a slow run does not matter.
  const Case cases[] = {
      {"first start", nlohmann::json::object(), kWelcome},
      {"a version that is no string", {{"version", 172}}, kWelcome},
      {"older by its minor number", {{"version", "1.9.0 (Public)"}, {"tips", {{"disabled", true}}}}, kReleaseNotes},
      {"same version, tips disabled", {{"version", running}, {"tips", {{"disabled", true}}}}, ""},
      {"same version, never a tip", {{"version", running}}, kTips},
      {"same version, tip a day ago", {{"version", running}, {"tips", {{"last_displayed_time", now() - 86401}}}}, kTips},
      {"same version, tip an hour ago", {{"version", running}, {"tips", {{"last_displayed_time", now() - 3600}}}}, ""},
      {"a newer version", {{"version", "2.0.0 (Public)"}, {"tips", {{"disabled", true}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored before the window is built, so the window finds the data whether it reads it when
    // constructed or on its first update.
    registry()->saveJson(c.stored);
    SettingsWindow window;
    // Several frames are run so that the rows expecting no popup would also catch one that opens
    // late.
    for (int i = 0; i < 3; ++i) {
      update(window);
    }
    EXPECT_EQ(openPopup(window), c.popup);
    frame([] {
      // The ImGui context outlives the window, so a popup left open would be found by the next
      // row. The size check is needed because ImGui asserts when asked to close to level 0 with no
      // popup open.
      if (GImGui->OpenPopupStack.Size > 0) {
        ImGui::ClosePopupToLevel(0, false);
      }
    });
  }
}

TEST_F(SettingsWindowTest, ClosingTheWelcomeStoresTheVersionAndNoTipFollows) {
  SettingsWindow window;
  update(window);
  ASSERT_EQ(openPopup(window), kWelcome);
  // The window is updated during the escape as well, since it has to run to notice the closing and
  // store the version.
  escape([&] { window.update(session_, nullptr); });
  EXPECT_EQ(persistent()["version"], runningVersion());
  // With the running version now stored and no tip recorded, a new window would show a tip. That
  // none appears here shows that this window has used up its one greeting.
  for (int i = 0; i < 3; ++i) {
    update(window);
  }
  EXPECT_EQ(openPopup(window), "") << "one greeting per window";
  EXPECT_FALSE(persistent().contains("tips"));
}

TEST_F(SettingsWindowTest, ReleaseNotesComeBackWhileShowAgainIsTicked) {
  // The old version makes the notes due, and disabling tips leaves them as the only possible
  // greeting.
  registry()->saveJson({{"version", "1.9.0 (Public)"}, {"tips", {{"disabled", true}}}});
  {
    SettingsWindow window;
    update(window);
    ASSERT_EQ(openPopup(window), kReleaseNotes);
    const auto body = [&] { window.update(session_, nullptr); };
    press(idIn(kReleaseNotes, "Show Again"), body, false);
    escape(body);
    EXPECT_EQ(persistent()["version"], "1.9.0 (Public)") << "ticked: nothing stored";
  }
  SettingsWindow next;  // the next session's window
  update(next);
  ASSERT_EQ(openPopup(next), kReleaseNotes);
  // This time the box is left alone, so closing stores the running version, and the notes would
  // not be due again.
  escape([&] { next.update(session_, nullptr); });
  EXPECT_EQ(persistent()["version"], runningVersion());
}

TEST_F(SettingsWindowTest, TipsStartAtTheStoredIndexAndNextWraps) {
  struct Case {
    nlohmann::json stored;
    int shown;
  };
  // With seven tips, 15 starts at 15 % 7 = 1 and -1 wraps round to the last tip, 6. In C++ -1 % 7
  // is -1, so a bare remainder would not be enough. The null row stands for a missing index.
  for (const Case& c : {Case{6, 6}, Case{15, 1}, Case{-1, 6}, Case{nullptr, 0}}) {
    SCOPED_TRACE(c.stored.dump());
    nlohmann::json data = {{"version", runningVersion()}};
    // The null row leaves out "tips" altogether instead of storing a JSON null.
    if (!c.stored.is_null()) {
      data["tips"]["next_index"] = c.stored;
    }
    registry()->saveJson(data);
    SettingsWindow window;
    ASSERT_EQ(window.tips().size(), 7u);
    update(window);
    ASSERT_EQ(openPopup(window), kTips);
    EXPECT_EQ(window.tipIndex(), c.shown);
    const auto body = [&] { window.update(session_, nullptr); };
    press(idIn(kTips, "Next"), body, false);
    // Closing stores the tip after the one on screen. Starting at 6, Next shows (6 + 1) % 7 = 0,
    // and closing stores 1.
    const int after = (c.shown + 1) % 7;
    EXPECT_EQ(window.tipIndex(), after);
    // In the null row "tips" is still missing here; the lookup then yields null, for which
    // contains() returns false.
    EXPECT_FALSE(persistent()["tips"].contains("last_displayed_time")) << "stored only on close";
    escape(body);
    EXPECT_EQ(openPopup(window), "");
    EXPECT_EQ(persistent()["tips"]["next_index"], (after + 1) % 7);
    EXPECT_EQ(persistent()["tips"]["disabled"], false);
    // The clock may move on between the closing and this check, hence the tolerance of five
    // seconds.
    EXPECT_NEAR(persistent()["tips"]["last_displayed_time"].get<double>(), static_cast<double>(now()), 5.0);
  }
  EXPECT_EQ(SettingsWindow().tips().front(),
            "You can use Lumo controllers to control the Tessaly! Look for the data forwarding window in the menu bar "
            "to get started.");
}

TEST_F(SettingsWindowTest, DoNotShowAgainDisablesTips) {
  registry()->saveJson({{"version", runningVersion()}});
  SettingsWindow window;
  update(window);
  ASSERT_EQ(openPopup(window), kTips);
  const auto body = [&] { window.update(session_, nullptr); };
  press(idIn(kTips, "Do Not Show Again"), body, false);
  escape(body);
  // The choice is checked twice: as stored data, and as the service reads it when deciding whether
  // a tip is due.
  EXPECT_EQ(persistent()["tips"]["disabled"], true);
  EXPECT_FALSE(SettingsService::instance()->shouldDisplayTips());
}

TEST_F(SettingsWindowTest, SetupRegistersEachSectionOnceInItsOrder) {
  SettingsService::instance()->setupUI();
  // The second call must add nothing. The exact comparison of the names below would fail on a
  // duplicate as well as on a changed order.
  SettingsService::instance()->setupUI();
  auto sections = WindowService::instance()->getSectionsByWindowId(SettingsWindow::WINDOW_ID);
  ASSERT_TRUE(sections);
  std::vector<std::string> names;
  for (const auto& section : *sections) {
    names.push_back(section->name());
    EXPECT_FALSE(section->isExpanded());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Telemetry", "Device", "Connect Physical Lumo Controllers", "Experimental", "Theme"}));
}

// The Device section drawn for a focused session of a Lumo 3 instance.
class DeviceSectionTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    SettingsWindowTest::SetUp();
    session_ = makeSession();
    profile_ = instance_->deviceProfile();
    rates_ = profile_->displayRefreshRates();
    // The clamping test works between the first two rates, so a profile with only one could not be
    // tested.
    ASSERT_GE(rates_.size(), 2u);
    // Starts from an IPD in mid-range and a listed rate, so that drawing the section has nothing
    // to correct and a test sees only its own changes.
    setHeadset([&](Headset::State& s) {
      s.ipd = (profile_->minIpd() + profile_->maxIpd()) / 2.0f;
      s.displayRefreshRate = rates_[0];
    });
  }
  template <class Change>
  void setHeadset(Change change) {
    // Changes a copy of the next state and writes it back whole, so fields the caller does not
    // touch keep their values, including those set by earlier updates.
    Headset::State state = headset_->nextState();
    change(state);
    headset_->updateState(state);
  }
  std::string render() {
    return drawn([&] { section_.render(session_, nullptr); });
  }
  std::string press(const char* label) {
    return ToolWindowTest::press(captureId(label), [&] { section_.render(session_, nullptr); });
  }

  DeviceWindowSection section_;
  const DeviceProfile* profile_ = nullptr;
  std::vector<float> rates_;
};

TEST_F(DeviceSectionTest, PickingAnotherHeadsetStoresItAndOffersTheExit) {
  const std::string before = render();
  EXPECT_EQ(before.find("(*)"), std::string::npos) << before;
  EXPECT_EQ(before.find("Exit Simulator"), std::string::npos);

  // Open the list and pick its first entry (not the running Lumo 3).
  press("##PickDevice");
  const auto names = device_profile::getDeviceNames();
  // Picking the running model would change nothing, so the first entry has to be a different one.
  ASSERT_NE(device_profile::getProfileByIndex(0), DeviceProfileType::VexaLumo3);
  int index = 0;
  // Rebuilds the row's id the way ImGui nests it: the popup's name, then the row index pushed as
  // an int, then the device name. A different nesting in the section would make the press miss.
  const ImGuiID row = idIn(ImHashData(&index, sizeof(index), ImHashStr("##Combo_00")), names[0]);
  const std::string after = ToolWindowTest::press(row, [&] { section_.render(session_, nullptr); });
  EXPECT_EQ(persistent()["device_profile"], names[0]);
  const std::string shown = render();
  EXPECT_NE(shown.find(" (*)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("Current device is still ") + device_profile::getDeviceName(DeviceProfileType::VexaLumo3)),
            std::string::npos)
      << shown;
  EXPECT_EQ(instance_->deviceProfile()->type(), DeviceProfileType::VexaLumo3) << "the running profile stays";

  press("Exit Simulator");
  // The button only queues a state change on the session; the newest pending state is the one that
  // matters.
  const auto pending = session_->getPendingStates();
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.back(), XR_SESSION_STATE_STOPPING);

  // Choosing the running model again hides the hint.
  DeviceProfile::saveDeviceProfileType(DeviceProfileType::VexaLumo3);
  EXPECT_EQ(render().find("(*)"), std::string::npos);
}

TEST_F(DeviceSectionTest, IpdAndRateReachTheHeadsetClampedAndNearest) {
  // Lies nine tenths of the way from the first rate to the second; with 70 and 80 it would be 79.
  // The nearest rate is thus the upper one, and always taking the lower would fail.
  const float between = rates_[1] - 0.1f * (rates_[1] - rates_[0]);
  setHeadset([&](Headset::State& s) {
    s.ipd = profile_->maxIpd() + 0.02f;
    s.displayRefreshRate = between;
  });
  render();
  EXPECT_FLOAT_EQ(headset_->nextState().ipd, profile_->maxIpd());
  EXPECT_EQ(headset_->nextState().displayRefreshRate, rates_[1]);

  // Nothing changes when the headset already holds a listed rate and an IPD in range.
  const Headset::State settled = headset_->nextState();
  render();
  // Compared exactly, because drawing again must not shift the IPD even by a rounding error.
  EXPECT_EQ(headset_->nextState().ipd, settled.ipd);
  EXPECT_EQ(headset_->nextState().displayRefreshRate, settled.displayRefreshRate);
}

TEST_F(DeviceSectionTest, EachModelStartsAtARateItOffersAndDrawingQueuesNothing) {
  const std::pair<DeviceProfileType, float> models[] = {
      {DeviceProfileType::Unknown, 80.0f},   {DeviceProfileType::OmbrixTarnelS, 80.0f},
      {DeviceProfileType::VexaLumo2, 72.0f}, {DeviceProfileType::VexaLumoPro, 72.0f},
      {DeviceProfileType::VexaLumo3, 72.0f},
  };
  for (const auto& [type, rate] : models) {
    SCOPED_TRACE(static_cast<int>(type));
    // A headset of its own for this instance, as a new process would have.
    freshService<ControllerService>();
    // The extension is requested so that a rate change could be reported as an event; without it,
    // a count of zero would prove little.
    auto instance = makeInstance({"XR_QV_display_refresh_rate"}, type);
    auto headset = instance->getHeadset();
    ASSERT_NE(headset, nullptr);
    EXPECT_EQ(headset->currentState().displayRefreshRate, rate);
    const auto offered = instance->deviceProfile()->displayRefreshRates();
    // A starting rate missing from the list would be moved to the nearest listed one as soon as
    // the section is drawn, and that change is what this test rules out.
    EXPECT_NE(std::find(offered.begin(), offered.end(), rate), offered.end());

    auto session = makeSession(true, instance);
    drawn([&] { section_.render(session, nullptr); });
    // Has to run between drawing and reading the queue, so that a change made by drawing would
    // have taken effect and be counted.
    ControllerService::instance()->updateControllerStates();  // what xrPollEvent does next
    int refreshEvents = 0;
    // Empties the whole queue but counts only rate changes, as other events may be waiting too.
    while (auto event = instance->popEvent()) {
      refreshEvents += event->type() == XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV ? 1 : 0;
    }
    EXPECT_EQ(refreshEvents, 0);
    EXPECT_EQ(headset->currentState().displayRefreshRate, rate);
    // Each row makes its own instance beside the fixture's, so it also destroys that handle before
    // the next model starts.
    InstanceHandles::destroyHandle(instance->getHandle());
  }
}

TEST_F(DeviceSectionTest, PresenceAloneToggles) {
  const Headset::State before = headset_->nextState();
  ASSERT_TRUE(before.userPresent);
  press("##user_present");
  EXPECT_FALSE(headset_->nextState().userPresent);
  // Compared with the state before the press, to show that the toggle leaves the rest of the
  // headset state as it was. This relies on SetUp's in-range values, which drawing does not
  // correct.
  EXPECT_EQ(headset_->nextState().ipd, before.ipd);
  EXPECT_EQ(headset_->nextState().displayRefreshRate, before.displayRefreshRate);
  press("##user_present");
  EXPECT_TRUE(headset_->nextState().userPresent);
}

}  // namespace
}  // namespace tessaly::test
