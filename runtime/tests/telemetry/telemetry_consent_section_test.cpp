// The "Telemetry" section of the Settings window on a headless ImGui context:
// the consent modal that asks once per process ahead of the window's own
// welcome pop-up, what its buttons store and report, and the section's rows.

#include <gtest/gtest.h>

#include <cstdio>
#include <variant>

#include "settings/sim_settings_window.h"
#include "telemetry/sim_telemetry_window_consent_section.h"
#include "telemetry_support.h"
#include "tool_window_support.h"
#include "ui_subsystem/sim_about_window.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly::test {
namespace {

constexpr const char* kConsentModal = "###TelemetryConsentModal";
constexpr const char* kConsentWindow = "Help improve Tessaly###TelemetryConsentModal";
constexpr const char* kWelcome = "###WelcomePage";

class ConsentSectionTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());  // a new user, nothing decided
    service_ = installRecordingTelemetry();
    WindowService::instance()->clearSections();
  }
  void TearDown() override {
    WindowService::instance()->clearSections();
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    ToolWindowTest::TearDown();
  }

  // The pop-up open after one more update of the window: the modal, the welcome or "".
  std::string openPopup(SettingsWindow& window) {
    std::string open;
    frame([&] {
      window.update(nullptr, nullptr);
      for (const char* id : {kConsentModal, kWelcome}) {
        if (ImGui::IsPopupOpen(id)) open = id;
      }
    });
    return open;
  }

  // A fresh consent section as the only section of the Settings window, no pop-up open.
  void registerSection() {
    frame([] {
      if (GImGui->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
    });
    WindowService::instance()->clearSections();
    WindowService::instance()->registerSectionToWindow(SettingsWindow::WINDOW_ID,
                                                       std::make_shared<TelemetryWindowConsentSection>());
  }

  std::shared_ptr<RecordingTelemetryService> service_;
};

TEST_F(ConsentSectionTest, TheModalAsksFirstAndTheWelcomeWaits) {
  struct Case {
    const char* name;
    const char* button;
    bool stored;
    const char* reported;
  };
  const Case cases[] = {
      {"share", "Share Additional Data", true, "Full"},
      {"do not share", "Do Not Share Data", false, "Anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    service_->backEnd->clear();
    registerSection();
    SettingsWindow window;

    EXPECT_EQ(openPopup(window), kConsentModal);
    EXPECT_EQ(openPopup(window), kConsentModal) << "the welcome waits while the modal is open";
    EXPECT_NE(ImGui::FindWindowByName(kConsentWindow), nullptr);
    press(idIn(kConsentWindow, c.button), [&] { window.update(nullptr, nullptr); }, false);

    EXPECT_EQ(ConfigurationRegistry::instance()->getBoolValue("telemetry/consent_full"_jp), c.stored);
    // The choice is reported first; under Full consent the welcome that opens
    // right after the modal closed is reported as a pop-up shown.
    const auto sent = service_->backEnd->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].event, Event::ConsentUpdated);
    EXPECT_EQ(sent[0].value, c.reported);
    EXPECT_EQ(sent.size(), c.stored ? 2u : 1u);
    // The modal is gone for the rest of the process; the welcome comes now.
    EXPECT_EQ(openPopup(window), kWelcome);
    for (int i = 0; i < 3; ++i) {
      frame([&] { window.update(nullptr, nullptr); });
    }
    frame([&] {
      window.update(nullptr, nullptr);
      EXPECT_FALSE(ImGui::IsPopupOpen(kConsentModal));
    });
  }
}

TEST_F(ConsentSectionTest, NoModalWhenDecidedOrDisabled) {
  struct Case {
    const char* name;
    std::variant<std::monostate, bool> stored;
    bool disabled;
  };
  const Case cases[] = {
      {"decided", true, false},
      {"decided anonymous", false, false},
      {"disabled", std::monostate{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    storeConsent(c.stored);
    service_->disabled_ = c.disabled;
    registerSection();
    SettingsWindow window;
    EXPECT_EQ(openPopup(window), kWelcome);
  }
}

TEST_F(ConsentSectionTest, RowsFollowTheConsent) {
  XrApplicationInfo info{};
  std::snprintf(info.applicationName, sizeof(info.applicationName), "%s", "RowsApp");
  info.applicationVersion = 12;
  std::snprintf(info.engineName, sizeof(info.engineName), "%s", "RowsEngine");
  info.engineVersion = 34;
  info.apiVersion = XR_MAKE_VERSION(1, 0, 20);
  service_->startTelemetry();
  service_->createInstance(info);
  struct Case {
    const char* name;
    std::variant<std::monostate, bool> stored;
    bool disabled;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"full", true, false,
       {"Share Additional Data", "Identifiable Information", "Session ID", "Runtime Version", "Developer ID",
        "Machine OS", "Linux", "App Name", "RowsApp", "App Version", "12", "Engine Name", "RowsEngine",
        "Engine Version", "34", "Api Version", "1.0.20"},
       {"Telemetry is disabled."}},
      {"anonymous", false, false,
       {"Share Additional Data", "Session ID", "Developer ID", "Engine Name", "RowsEngine", "Engine Version",
        "Api Version", "1.0.20"},
       {"App Name", "RowsApp", "App Version"}},
      {"undecided", std::monostate{}, false, {"Share Additional Data"}, {"App Name", "App Version"}},
      {"disabled", true, true, {"Telemetry is disabled.", "Session ID"}, {"Share Additional Data", "App Name"}},
  };
  TelemetryWindowConsentSection section;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeConsent(c.stored);
    service_->disabled_ = c.disabled;
    const std::string text = drawn([&] { section.render(nullptr, nullptr); });
    for (const char* item : c.present) EXPECT_NE(text.find(item), std::string::npos) << item << "\n" << text;
    for (const char* item : c.absent) EXPECT_EQ(text.find(item), std::string::npos) << item << "\n" << text;
  }
  // With Full consent all nine rows are drawn, in this order.
  storeConsent(true);
  service_->disabled_ = false;
  const std::string text = drawn([&] { section.render(nullptr, nullptr); });
  std::size_t at = text.find("Identifiable Information");
  for (const char* row : {"Session ID", "Runtime Version", "Developer ID", "Machine OS", "App Name", "App Version",
                          "Engine Name", "Engine Version", "Api Version"}) {
    const std::size_t next = text.find(row, at);
    EXPECT_NE(next, std::string::npos) << row << " after the previous row\n" << text;
    if (next != std::string::npos) at = next;
  }
  // The check box writes the consent and reports it.
  storeConsent(false);
  service_->disabled_ = false;
  service_->backEnd->clear();
  // The check box sits in the child region "right_side" of the capture window.
  char child[128];
  std::snprintf(child, sizeof(child), "capture/right_side_%08X", ImHashStr("right_side", 0, ImHashStr("capture")));
  press(idIn(child, "Share Additional Data"), [&] { section.render(nullptr, nullptr); });
  EXPECT_TRUE(service_->isFullConsent());
  EXPECT_EQ(service_->backEnd->lastValue(Event::ConsentUpdated), "Full");
}

// The About window's configuration view: the access token is a secret.
TEST_F(ConsentSectionTest, TheConfigurationViewMasksTheAccessToken) {
  struct Case {
    const char* name;
    nlohmann::json token;
    const char* shown;  // the token's line as drawn
  };
  const Case cases[] = {
      {"a token", "secret-token-4711", "\"access_token\": \"********\""},
      {"an empty token", "", "\"access_token\": \"\""},
  };
  auto section = IWindowSection::create<ExtensionsConfigsProfilesWindowSection>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationRegistry::instance()->setValue("telemetry/access_token"_jp, c.token);
    ConfigurationRegistry::instance()->setValue("telemetry/endpoint"_jp, "https://127.0.0.1:9/");
    const std::string text = drawn([&] { section->render(nullptr, nullptr); });
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-token-4711"), std::string::npos);
    EXPECT_NE(text.find("https://127.0.0.1:9/"), std::string::npos) << "other settings show as they are";
  }
}

}  // namespace
}  // namespace tessaly::test
