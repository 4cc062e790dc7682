// The About and Mixed Reality windows: their sections in order, the
// extension list, the merged configuration, the current interaction profiles,
// the documentation button and the tour steps; the KQZ status lines.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "passthrough/sim_passthrough_manager.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "tool_window_support.h"
#include "ui_subsystem/sim_about_window.h"
#include "ui_subsystem/sim_mr_window.h"
#include "ui_subsystem/sim_tour_service.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "ui_subsystem/sim_window_manager.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

// The position of `text` in `haystack` (npos when missing), for order checks.
std::size_t at(const std::string& haystack, const std::string& text) { return haystack.find(text); }

// Records the frame-end information a section is drawn with.
class ProbeSection : public IWindowSection {
 public:
  // The test reads draws and lastInfo after the window is drawn; nothing else in the probe reacts
  // to the render call, so it adds no text to the captured output.
  ProbeSection() : IWindowSection("probe", 1, false) {}
  void render(const std::shared_ptr<XrSessionData>&, const XrFrameEndInfo* info) override {
    ++draws;
    lastInfo = info;
  }
  int draws = 0;
  // Starts as an address that is never read through, so the test's check for null holds only once
  // render() has stored a null. Starting from nullptr would pass without a draw.
  const XrFrameEndInfo* lastInfo = reinterpret_cast<const XrFrameEndInfo*>(1);
};

class AboutWindowTest : public ToolWindowTest {
 protected:
  // Sections and tour steps sit in services reached through instance(), not in the fixture, so
  // they are emptied here; left in place, they would still be registered when the next test draws
  // its window.
  void TearDown() override {
    WindowService::instance()->clearSections();
    TourService::instance()->clearTourSteps();
    ToolWindowTest::TearDown();
  }
  // After this call the tour steps "about.doc" and "about.verion" can be looked up, although no
  // window has been drawn yet; the tour test builds on that.
  void registerAboutSections() {
    // Registered in another order than they show.
    WindowManager* windows = WindowService::instance();
    windows->registerSectionToWindow(AboutWindow::WINDOW_ID, IWindowSection::create<VersionWindowSection>());
    windows->registerSectionToWindow(AboutWindow::WINDOW_ID, IWindowSection::create<SystemPathWindowSection>());
    windows->registerSectionToWindow(AboutWindow::WINDOW_ID,
                                     IWindowSection::create<ExtensionsConfigsProfilesWindowSection>());
  }
};

TEST_F(AboutWindowTest, SectionsInOrderWithExtensionsProfilesAndNoFrameInfo) {
  // The list also shows extensions that were not asked for; these two are the ones expected to
  // carry "Enabled" below.
  auto instance = makeInstance({"XR_QV_render_model", "XR_EXT_hand_interaction"});
  ASSERT_TRUE(instance);
  auto session = makeSession(true, instance);
  registerAboutSections();
  auto probe = std::make_shared<ProbeSection>();
  WindowService::instance()->registerSectionToWindow(AboutWindow::WINDOW_ID, probe);
  auto about = std::make_shared<AboutWindow>();
  // A real record goes into the window, so a null seen by the probe shows that the window withheld
  // it, not that there was none to pass.
  const XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
  const std::string text = drawn([&] { about->render(session, &info); });

  EXPECT_EQ(probe->draws, 1);
  EXPECT_EQ(probe->lastInfo, nullptr) << "the sections get no frame-end information";
  // System Path, then Extensions Configs Profiles, then Version Copyright.
  ASSERT_NE(at(text, "Library Path:"), std::string::npos) << text;
  // A label in the middle of this chain stands on the right of one check and on the left of the
  // next. If it is missing, at() gives npos, the largest std::size_t, and the check with it on the
  // left fails.
  EXPECT_LT(at(text, "Library Path:"), at(text, "Config Path:"));
  EXPECT_LT(at(text, "Config Path:"), at(text, "Persistent Data Path:"));
  EXPECT_LT(at(text, "Persistent Data Path:"), at(text, "Supported OpenXR Extensions"));
  EXPECT_LT(at(text, "Supported OpenXR Extensions"), at(text, "Configuration"));
  EXPECT_LT(at(text, "Configuration"), at(text, "Current Interaction Profiles"));
  EXPECT_LT(at(text, "Current Interaction Profiles"), at(text, "Tessaly\n"));
  EXPECT_NE(at(text, "Version " + SettingsService::instance()->getVersion()), std::string::npos) << text;
  EXPECT_NE(at(text, ConfigurationRegistry::instance()->getPersistDir()), std::string::npos) << "the path itself";

  // Byte order: "VEXAX1" before "VEXA_", upper-case "EXT" before "QV";
  // "Enabled" only after the enabled names.
  const char* const ordered[] = {"XR_EXT_conformance_automation", "XR_EXT_hand_interaction Enabled",
                                 "XR_QV_common_events\n",         "XR_QV_display_refresh_rate\n",
                                 "XR_QV_palmo_controller_pro\n",  "XR_QV_render_model Enabled",
                                 "XR_VEXAX1_simulator_head_pose\n", "XR_VEXA_palmo_controller_plus\n"};
  std::size_t previous = 0;
  // A name given with a line feed must end its line, so an "Enabled" after "XR_QV_common_events"
  // would make the search fail.
  for (const char* line : ordered) {
    const std::size_t position = at(text, line);
    // This has to stop the test before the comparison: npos is greater than any real position and
    // would pass it, then spoil the following rounds as the new previous.
    ASSERT_NE(position, std::string::npos) << line << "\n" << text;
    EXPECT_GT(position, previous) << line;
    previous = position;
  }
  EXPECT_GT(verticesColoured("capture", ImGui::StyleColors::GetSuccessActive()), 0) << "\"Enabled\" in success colour";

  // Every hand, the head, gamepad and treadmill: a profile or the null path.
  for (const char* path : {"/user/hand/left", "/user/hand/right", "/user/head"}) {
    EXPECT_NE(at(text, path), std::string::npos) << path << "\n" << text;
  }
  EXPECT_NE(at(text, "<XR_NULL_PATH>"), std::string::npos) << "no profile bound yet\n" << text;
}

TEST_F(AboutWindowTest, AnEmptyConfigurationShowsAsBraces) {
  struct EmptyConfiguration : ConfigurationRegistry {
    nlohmann::json getUnifiedJson() override { return nlohmann::json::object(); }
  };
  ConfigurationRegistry::instance();
  // The registry in place is kept and set back before the expectation runs, so later tests get the
  // real configuration even when this one fails.
  auto original = ServiceManager::getInstance().getService<ConfigurationRegistry, EmptyConfiguration>();
  ServiceManager::getInstance().setService<ConfigurationRegistry>(std::make_shared<EmptyConfiguration>());
  auto section = IWindowSection::create<ExtensionsConfigsProfilesWindowSection>();
  // The section is drawn directly, without its window and with no session, so it must cope with a
  // null session.
  const std::string text = drawn([&] { section->render(nullptr, nullptr); });
  ServiceManager::getInstance().setService<ConfigurationRegistry>(original);
  // The braces must follow the heading on the next line, one level in; a "{}" elsewhere in the
  // text would not do.
  EXPECT_NE(at(text, "> Configuration\n    {}\n"), std::string::npos) << text;
}

TEST_F(AboutWindowTest, VersionStepsFollowTheirWidgetsAndComeBackEachSession) {
  // The second round fails if registering the sections again does not bring back the steps that
  // the first round cleared.
  for (int session = 0; session < 2; ++session) {
    registerAboutSections();
    TourService* tour = TourService::instance();
    ASSERT_TRUE(tour->step("about.doc"));
    ASSERT_TRUE(tour->step("about.verion"));
    EXPECT_EQ(tour->step("about.doc")->priority(), 200);
    EXPECT_EQ(tour->step("about.verion")->priority(), 100);
    EXPECT_FALSE(tour->step("about.doc")->window().lock()) << "registered before its window exists";
    EXPECT_EQ(tour->step("about.doc")->rect().GetWidth(), 0.0f);
    auto about = std::make_shared<AboutWindow>();
    // One draw is enough to give both steps their rectangles, which were empty until now.
    drawn([&] { about->render(nullptr, nullptr); });
    const ImRect version = tour->step("about.verion")->rect();
    const ImRect doc = tour->step("about.doc")->rect();
    EXPECT_GT(version.GetWidth(), 0.0f);
    // ImGui's y grows downwards, so the button's top edge must have a larger y than the version
    // line's bottom edge.
    EXPECT_GT(doc.Min.y, version.Max.y) << "the button is below the version line";
    // The anchor is 20 to the right of the button's left edge: with Min.x at 8 it would be at 28.
    EXPECT_EQ(tour->step("about.doc")->anchor().x, doc.Min.x + 20.0f);
    // The session ends: windows, sections and steps go.
    WindowService::instance()->clearSections();
    // Without this the next round would find steps that already have a window and a width, and its
    // checks for neither would fail.
    tour->clearTourSteps();
  }
}

TEST_F(AboutWindowTest, DocumentationButtonRunsTheBrowserOpenerWithTheAddress) {
  const TempHome bin("tessaly_opener");
  const fs::path record = bin.path() / "record.txt";
  const fs::path opener = bin.path() / "xdg-open";
  // The script records the number of its arguments, then each on its own line, as printf repeats
  // its format: one address gives "1", then the address. The stream is a temporary, so the file is
  // written and closed before it is run.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << "'\n";
  chmod(opener.c_str(), 0755);
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The folder goes in front, so its xdg-open is found before one installed on the machine.
  setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);

  auto section = IWindowSection::create<VersionWindowSection>();
  press(captureId("Link to Online Documentation"), [&] { section->render(nullptr, nullptr); });
  setenv("PATH", path.c_str(), 1);
  // Read without waiting, so the opener must have finished by the time press() returns. The
  // leading 1 also catches an address split into several arguments.
  EXPECT_EQ(readFile(record), std::string("1\n") + sim_ui_constants::DOCUMENTATION_URL + "\n");
}

class MixedRealityWindowTest : public ToolWindowTest {
 protected:
  void TearDown() override {
    WindowService::instance()->clearSections();
    ToolWindowTest::TearDown();
  }
};

// A passthrough record with frames and starting points of the test's choosing.
class FakePassthrough : public XrPassthroughQVData {
 public:
  // The handle is a made-up number, there only to give the base class a value; it must not reach
  // code that would use it as a real one.
  FakePassthrough(bool received, std::vector<XrPosef> points)
      : XrPassthroughQVData(reinterpret_cast<XrPassthroughQV>(0x1234)), received_(received), points_(std::move(points)) {}
  // Independent of the starting points, so a record can have points without having received data.
  bool hasReceivedData() const override { return received_; }
  std::vector<XrPosef> getStartingPoints() const override { return points_; }

 private:
  bool received_;
  std::vector<XrPosef> points_;
};

class FakePassthroughService : public PassthroughService {
 public:
  // Ignores the session, so the section can be drawn with a null one and still get the record set
  // by the test.
  std::shared_ptr<XrPassthroughQVData> getPassthrough(const std::shared_ptr<XrSessionData>&) const override {
    return passthrough;
  }
  std::shared_ptr<XrPassthroughQVData> passthrough;
};

TEST_F(MixedRealityWindowTest, KqzLinesFollowThePassthroughRecord) {
  auto original = ServiceManager::getInstance().getService<PassthroughService>();
  auto fake = std::make_shared<FakePassthroughService>();
  ServiceManager::getInstance().setService<PassthroughService>(fake);

  XrPosef point{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.5f, -2.0f}};
  struct Case {
    std::shared_ptr<XrPassthroughQVData> record;
    std::string text;
    bool connected;
  };
  // A null record and one without data read the same. Points are listed in either state and
  // repeated when equal; only the position is printed, with three decimals, so 0.5 becomes
  // "0.500".
  const Case cases[] = {
      {nullptr, "Not connected to KQZ", false},
      {std::make_shared<FakePassthrough>(false, std::vector<XrPosef>{}), "Not connected to KQZ", false},
      {std::make_shared<FakePassthrough>(true, std::vector<XrPosef>{}), "Connected to KQZ", true},
      {std::make_shared<FakePassthrough>(true, std::vector<XrPosef>{point}),
       "Connected to KQZ\nStarting point: (1.000, 0.500, -2.000)", true},
      {std::make_shared<FakePassthrough>(false, std::vector<XrPosef>{point, point}),
       "Not connected to KQZ\nStarting point: (1.000, 0.500, -2.000)\nStarting point: (1.000, 0.500, -2.000)", false},
  };
  // One section serves all the cases, so its text must follow the record at each draw and not a
  // state kept from the first.
  KqzWindowSection section;
  for (const Case& c : cases) {
    fake->passthrough = c.record;
    const std::string text = drawn([&] { section.render(nullptr, nullptr); });
    EXPECT_EQ(text, c.text);  // the log ends without a line feed
    // The colour depends on the connection alone: the last case lists two points and is still
    // drawn in the error colour.
    const ImVec4 colour = c.connected ? ImGui::StyleColors::GetSuccessActive() : ImGui::StyleColors::GetErrorActive();
    EXPECT_GT(verticesColoured("capture", colour), 0) << c.text;
  }
  // The loop uses only EXPECT checks, so a failing case still gets here and the original service
  // is put back.
  ServiceManager::getInstance().setService<PassthroughService>(original);
}

TEST_F(MixedRealityWindowTest, AnchorServiceRegistersEachSectionOnceAndTheWindowDrawsThemFlat) {
  AnchorService::instance()->setupUI();
  // The repeated call is the point of the test: the size of 2 below would be 4 if each call added
  // its sections.
  AnchorService::instance()->setupUI();
  auto sections = WindowService::instance()->getSectionsByWindowId(MrWindow::WINDOW_ID);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ(sections->front()->name(), "KQZ");
  EXPECT_EQ(sections->front()->priority(), 20);
  EXPECT_EQ(sections->back()->name(), "SpatialEntities");
  auto window = std::make_shared<MrWindow>();
  EXPECT_EQ(window->priority(), 6000);
  const std::string text = drawn([&] { window->render(nullptr, nullptr); });
  // rfind with position 0 can match only at the very start, so a header drawn before the first
  // section would fail this.
  EXPECT_EQ(text.rfind("Not connected to KQZ", 0), 0u) << "no header: the flat layout; " << text;
  // Shows that the second section was drawn, so the missing name checked next means no header, not
  // a missing section.
  EXPECT_NE(text.find("Load"), std::string::npos) << text;
  EXPECT_EQ(text.find("SpatialEntities"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessaly::test
