// The tool-window framework, the ImGui helpers and themes, the tour registry
// and the ImGui set-up with its fonts and layout file, on a headless ImGui
// context (frames are built and rendered to draw lists, nothing is shown).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../input/input_test_support.h"
#include "sim_configuration_registry.h"
#include "ui_subsystem/sim_theme_service.h"
#include "ui_subsystem/sim_tour_service.h"
#include "ui_subsystem/sim_ui_assets.h"
#include "ui_subsystem/sim_ui_icons.h"
#include "ui_subsystem/sim_window_manager.h"
#include "ui_subsystem/sim_window_subsystem.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// A back end without a native window: only the shared ImGui set-up.
class HeadlessWindowSubsystem : public IWindowSubsystem {
 public:
  // Creating this back end also brings up the ImGui context: the set-up tests make none of their
  // own and use ImGui::GetIO() right after create(). The scale of 1 is what getDpiScale() reports
  // afterwards.
  void create() override { configureWindow(1.0f); }
  void destroy() override { destroyWindow(); }
  void showWindow(bool) override {}
  std::uint32_t windowWidth() const override { return 1600; }
  std::uint32_t windowHeight() const override { return 1200; }
  void imguiNewFrame() override {}
  void processInput(const XrSessionData&, long long, bool) override {}
  void setResizeCallback(std::function<void()>) override {}
};

// A headless ImGui context with the runtime's fonts; frames run a callback.
class ImGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With no file name ImGui neither loads nor saves a layout, so window positions from one test
    // cannot reach the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1600.0f, 1200.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // No renderer back end is there to build the font atlas, and ImGui::NewFrame() requires a
    // built one.
    io.Fonts->Build();
    ImGui::setDarkTheme();
  }
  void TearDown() override { ImGui::DestroyContext(); }

  template <class F>
  void frame(F&& body) {
    // Whatever the body opens with Begin it must close with End before Render, which ends the
    // frame. Checks on window sizes and names can run after this, since ImGui keeps its windows
    // between frames.
    ImGui::NewFrame();
    body();
    ImGui::Render();
  }

  test::LogCapture logs_;
};

// The log is a plain pointer to a vector in the test body, while the section itself is registered
// with a shared service. A test must therefore clear the sections before its vector goes out of
// scope.
class RecordingSection : public IWindowSection {
 public:
  RecordingSection(const char* name, int priority, std::vector<std::string>* log)
      : IWindowSection(name, priority, false), log_(log) {}
  // Drawing writes the bare name and the two notifications write a prefixed one, so a single list
  // shows both what happened and in which order.
  void render(const std::shared_ptr<XrSessionData>&, const XrFrameEndInfo*) override { log_->push_back(name_); }
  void onDisplay() override { log_->push_back("display " + name_); }
  void onOffDisplay() override { log_->push_back("off " + name_); }

 private:
  std::vector<std::string>* log_;
};

// A window that can force its sections' headers open or closed before drawing.
class TestWindow : public IWindow {
 public:
  TestWindow(const char* id, int width = 0, int height = 0, bool flat = false)
      : IWindow(id, "Test", "a test window", ImGui::StyleIcons::Settings, 100, width, height), flat_(flat) {}
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* info) override {
    // ImGui keeps a header's open state as an integer in the current window's storage, under the
    // id made from its label. Writing it here, before the base class draws the headers, decides
    // how they appear in this same frame. The labels in the map must match the section names.
    for (const auto& [label, open] : headers) {
      ImGui::GetStateStorage()->SetInt(ImGui::GetID(label.c_str()), open ? 1 : 0);
    }
    if (flat_ && !layout_) {
      // The layout needs a shared pointer to this window, which does not exist yet while the
      // constructor runs, so it is made at the first drawing and kept from then on.
      layout_ = std::make_shared<FlatWindowLayout>(sharedFromThis<IWindow>());
    }
    IWindow::render(session, info);
  }
  void onClose() override { ++closed; }
  std::map<std::string, bool> headers;
  int closed = 0;

 private:
  bool flat_;
};

TEST_F(ImGuiTest, WindowNameCarriesIconTitleGrabAndId) {
  auto settings = std::make_shared<TestWindow>("settings");
  frame([&] { renderWindow(settings, nullptr, nullptr); });
  const std::string expected = std::string(ImGui::StyleIcons::Settings) + " Test" + ImGui::StyleIcons::GrabIndicator + "###settings";
  ImGuiWindow* window = ImGui::FindWindowByName(expected.c_str());
  ASSERT_NE(window, nullptr);
  // ImGui restarts its hash at the ### marker, so icon and title can change without the window
  // losing its identity, position or size.
  EXPECT_EQ(window->ID, ImHashStr("###settings")) << "the ImGui id comes from the part after ###";
}

TEST_F(ImGuiTest, PresetSizeOnlyWhenBothDimensionsAreGiven) {
  auto sized = std::make_shared<TestWindow>("sized", 400, 300);
  // A width without a height is the edge case: the preset needs the pair, so the zero height must
  // not lead to a size taken from half the values.
  auto unsized = std::make_shared<TestWindow>("unsized", 400, 0);
  frame([&] {
    renderWindow(sized, nullptr, nullptr);
    renderWindow(unsized, nullptr, nullptr);
  });
  EXPECT_EQ(ImGui::FindWindowByID(ImHashStr("###sized"))->Size.x, 400.0f);
  EXPECT_EQ(ImGui::FindWindowByID(ImHashStr("###sized"))->Size.y, 300.0f);
  EXPECT_NE(ImGui::FindWindowByID(ImHashStr("###unsized"))->Size.y, 300.0f);
}

TEST_F(ImGuiTest, CloseButtonHidesTheWindowForThatFrame) {
  auto window = std::make_shared<TestWindow>("closable", 400, 300);
  window->setVisible(true);
  // A fixed position puts the window at x 100 to 500, well inside the display. The first frame is
  // needed before the button can be located, because the window has no position or size until it
  // has been drawn.
  ImGui::SetNextWindowPos(ImVec2(100.0f, 100.0f));
  frame([&] { EXPECT_TRUE(renderWindow(window, nullptr, nullptr)); });
  ImGuiWindow* imguiWindow = ImGui::FindWindowByID(ImHashStr("###closable"));
  ASSERT_NE(imguiWindow, nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button = ImGui::GetFontSize();
  // ImGui draws the close button as a square of the font size at the right end of the title bar,
  // inset by the frame padding. Its centre is thus 500 minus the padding minus half the font size
  // in x.
  const ImVec2 centre(imguiWindow->Pos.x + imguiWindow->Size.x - style.FramePadding.x - button * 0.5f,
                      imguiWindow->Pos.y + style.FramePadding.y + button * 0.5f);
  ImGuiIO& io = ImGui::GetIO();
  std::vector<bool> results;
  // The four frames are hover, press, release and rest. ImGui buttons fire on release, so the
  // third frame reports the close. The fourth returns true again although the visible flag is
  // already off: the result tells of the click, not of the flag.
  for (bool down : {false, true, false, false}) {
    io.MousePos = centre;
    io.MouseDown[0] = down;
    frame([&] { results.push_back(renderWindow(window, nullptr, nullptr)); });
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, true}));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->closed, 1);
}

TEST_F(ImGuiTest, CurrentWindowId) {
  frame([] {
    ImGui::Begin("Release Notes###ReleaseNotes");
    EXPECT_EQ(ImGui::extractCurrentWindowId(), "ReleaseNotes");
    ImGui::End();
    // With nothing after the marker there is no id to cut out, so the whole name comes back,
    // marker included, just as a name without a marker comes back whole.
    ImGui::Begin("Marker only###");
    EXPECT_EQ(ImGui::extractCurrentWindowId(), "Marker only###");
    ImGui::End();
    ImGui::Begin("Plain");
    EXPECT_EQ(ImGui::extractCurrentWindowId(), "Plain");
    ImGui::End();
  });
}

TEST_F(ImGuiTest, CollapsingHeadersReportOnlyChanges) {
  std::vector<std::string> log;
  auto window = std::make_shared<TestWindow>("sections_window");
  WindowService::instance()->registerSectionToWindow("sections_window", std::make_shared<RecordingSection>("A", 20, &log));
  WindowService::instance()->registerSectionToWindow("sections_window", std::make_shared<RecordingSection>("B", 10, &log));
  // Both headers are forced shut so that the first frame does not depend on how a header starts
  // out. Closed sections are not drawn and, having never been open, report nothing.
  window->headers = {{"A", false}, {"B", false}};
  frame([&] { renderWindow(window, nullptr, nullptr); });
  EXPECT_TRUE(log.empty());
  window->headers["A"] = true;
  frame([&] { renderWindow(window, nullptr, nullptr); });
  frame([&] { renderWindow(window, nullptr, nullptr); });
  window->headers["A"] = false;
  frame([&] { renderWindow(window, nullptr, nullptr); });
  // Opening A draws it and then reports the display, the second open frame only draws it, and
  // closing it reports once without drawing. B stays shut and leaves no entry.
  EXPECT_EQ(log, (std::vector<std::string>{"A", "display A", "A", "off A"}));
  // The service outlives this test and its sections point at the local log, so they have to go
  // before the log does.
  WindowService::instance()->clearSections();
}

TEST_F(ImGuiTest, FlatLayoutDrawsEverySectionInPriorityOrder) {
  std::vector<std::string> log;
  auto window = std::make_shared<TestWindow>("flat_window", 0, 0, true);
  // The sections are registered as low, high, mid, which is neither the expected order nor its
  // reverse, so only sorting by priority can give the right result.
  for (auto [name, priority] : {std::pair{"low", 1}, std::pair{"high", 3}, std::pair{"mid", 2}}) {
    WindowService::instance()->registerSectionToWindow("flat_window", std::make_shared<RecordingSection>(name, priority, &log));
  }
  frame([&] { renderWindow(window, nullptr, nullptr); });
  EXPECT_EQ(log, (std::vector<std::string>{"high", "mid", "low"})) << "no headers and no display reports";
  WindowService::instance()->clearSections();
}

TEST_F(ImGuiTest, LightAfterDarkKeepsTheDarkStatusColours) {
  ImGui::setDarkTheme();
  // A copy is taken, so switching the theme afterwards cannot change the value being compared.
  const ImVec4 darkError = ImGui::StyleColors::GetErrorActive();
  EXPECT_NEAR(darkError.x, 0.9559735f, 1e-6f);
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 10.0f);
  EXPECT_NEAR(ImGui::StyleColors::GetSuccessMixed().x, 0.3669749f, 1e-5f);
  ImGui::setLightTheme();
  // The light theme changes the foreground but leaves the error colour alone, so that colour
  // depends on which theme was set before it.
  EXPECT_EQ(ImGui::StyleColors::GetErrorActive().x, darkError.x);
  EXPECT_EQ(ImGui::StyleColors::GetForeground().x, 0.0f);
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 0.7758223f, 1e-6f);
  ImGui::setClassicTheme();
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_ButtonActive].x, 0.3564003f, 1e-6f);
  EXPECT_NEAR(ImGui::StyleColors::GetPrimaryColorActive().x, 0.3564003f, 1e-6f);
}

TEST_F(ImGuiTest, ThemeNames) {
  EXPECT_EQ(ImGui::themeNameToTheme("Light"), ImGui::Theme::Light);
  EXPECT_EQ(ImGui::themeNameToTheme("Classic"), ImGui::Theme::Classic);
  // Names are matched with their case, and a name that does not match gives an empty result
  // instead of a default theme.
  EXPECT_EQ(ImGui::themeNameToTheme("light"), std::nullopt);
  EXPECT_EQ(ImGui::themeToThemeName(ImGui::Theme::Dark), "Dark");
  EXPECT_EQ(ImGui::themeToThemeName(static_cast<ImGui::Theme>(3)), std::nullopt);
}

TEST_F(ImGuiTest, ThemeSectionAppliesTheStoredTheme) {
  auto* configuration = ConfigurationRegistry::instance();
  configuration->setValue("ui/theme"_jp, "Light");
  {
    // Constructing the section is enough to read the stored name and apply that theme, so the
    // value has to be in the configuration before this line.
    ThemeWindowSection section;
    EXPECT_EQ(section.selectedTheme(), 1);
    EXPECT_EQ(ImGui::StyleColors::GetForeground().x, 0.0f) << "the light theme is active";
  }
  configuration->setValue("ui/theme"_jp, "Purple");
  {
    ThemeWindowSection section;
    EXPECT_EQ(section.selectedTheme(), 0) << "an unknown name counts as nothing stored";
    EXPECT_NEAR(ImGui::StyleColors::GetForeground().x, 0.7758223f, 1e-6f);
  }
  // The value 5 belongs to no theme, so the stored text must still be the earlier "Purple" rather
  // than an empty or made-up name.
  ThemeService::instance()->persistTheme(static_cast<ImGui::Theme>(5));
  EXPECT_EQ(configuration->getStringValue("ui/theme"_jp), "Purple") << "an invalid theme writes nothing";
  ThemeService::instance()->persistTheme(ImGui::Theme::Classic);
  EXPECT_EQ(ThemeService::instance()->getPersistedTheme(), ImGui::Theme::Classic);
}

TEST_F(ImGuiTest, TourStepsOrderedByPriority) {
  TourService tour;
  tour.registerTourStep(std::make_shared<TourStep>("b", "second", ImVec2(), ImRect(), 40, nullptr, nullptr));
  tour.registerTourStep(std::make_shared<TourStep>("a", "first", ImVec2(), ImRect(), 10, nullptr, nullptr));
  // The repeated id comes with priority 5, which would put it first if it were accepted. The text
  // "first" in front shows that the earlier registration wins and the later one is dropped with a
  // log line.
  tour.registerTourStep(std::make_shared<TourStep>("a", "again", ImVec2(), ImRect(), 5, nullptr, nullptr));
  ASSERT_EQ(tour.steps().size(), 2u);
  EXPECT_EQ(tour.steps()[0]->id(), "a");
  EXPECT_EQ(tour.steps()[0]->text(), "first");
  EXPECT_EQ(logs_.count("inserted duplicated tourStep id=a"), 1);

  frame([&] {
    ImGui::SetNextWindowPos(ImVec2(200.0f, 100.0f));
    ImGui::Begin("tour");
    ImGui::Button("anchor");
    // The call has to come inside the window and right after the button, while that is still
    // ImGui's last item. An id without a step, as in the next call, is let pass.
    tour.setRect("b");
    tour.setRect("unknown");
    ImGui::End();
  });
  const ImRect rect = tour.step("b")->rect();
  EXPECT_GT(rect.GetWidth(), 0.0f);
  // The anchor lies 20 pixels right of and below the rectangle's top left corner, so it exists
  // only once setRect has run for the step.
  EXPECT_EQ(tour.step("b")->anchor().x, rect.Min.x + 20.0f);
  EXPECT_EQ(tour.step("b")->anchor().y, rect.Min.y + 20.0f);
  EXPECT_EQ(tour.step("a")->rect().GetWidth(), 0.0f) << "never drawn: zero";

  tour.clearTourSteps();
  EXPECT_TRUE(tour.steps().empty());
  // Clearing also forgets the ids, otherwise this second "a" would be turned away as a duplicate.
  tour.registerTourStep(std::make_shared<TourStep>("a", "first", ImVec2(), ImRect(), 10, nullptr, nullptr));
  EXPECT_EQ(tour.steps().size(), 1u);
}

TEST(UiIcons, NamedIconsHaveShapes) {
  // The upper bound is included, so the last icon must stay below the largest ImWchar value or the
  // loop would not end.
  for (ImWchar c = ui_icons::kFirstIcon; c <= ui_icons::kLastIcon; ++c) {
    int covered = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        covered += ui_icons::iconCoverage(c, x, y, 16) > 127 ? 1 : 0;
      }
    }
    // Of the 16 by 16 = 256 samples, those above 127 count as covered. None would mean a blank
    // icon and all 256 a solid block, and both fail.
    EXPECT_GT(covered, 0) << std::hex << c;
    EXPECT_LT(covered, 256) << std::hex << c;
  }
  // The record icon: a filled centre inside a ring.
  EXPECT_EQ(ui_icons::iconCoverage(0xE004, 8, 8, 16), 255);
  EXPECT_EQ(ui_icons::iconCoverage(0xE004, 0, 0, 16), 0);
  EXPECT_EQ(ui_icons::iconCoverage(0xE016, 8, 8, 16), 0);
}

// The ImGui set-up of the back end: layout file, DPI scale and fonts.
class ImGuiSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "imgui.ini";
    // The directory must exist before a test can write its own layout file there, because
    // std::ofstream does not create directories.
    fs::create_directories(ini_.parent_path());
    fs::remove(ini_);
  }
  void TearDown() override {
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::GetIO().IniFilename = nullptr;  // the tests look at the file, ImGui must not rewrite it
      ImGui::DestroyContext();
    }
    fs::remove(ini_);
  }
  fs::path ini_;
  test::LogCapture logs_;
};

TEST_F(ImGuiSetupTest, FirstStartWritesTheDefaultLayout) {
  HeadlessWindowSubsystem window;
  EXPECT_EQ(window.getDpiScale(), 0.0f);
  int fontChanges = 0;
  // The callback has to be in place before create(), since the fonts are loaded there and it is
  // called once for them.
  window.setFontChangedCallback([&] { ++fontChanges; });
  window.create();
  EXPECT_EQ(window.getDpiScale(), 1.0f);
  EXPECT_EQ(fontChanges, 1);
  ASSERT_TRUE(fs::exists(ini_));
  // The expected text is built with an explicit length, so the file is compared byte for byte over
  // its full size.
  EXPECT_EQ(test::readFile(ini_), std::string(ui_assets::default_layout, ui_assets::default_layout_size));
  EXPECT_TRUE(logs_.contains("Loading imgui.ini from: " + ini_.string()));
  // ImGui stores only the pointer to this name, not a copy, so the string behind it must live as
  // long as the context uses it.
  EXPECT_EQ(std::string(ImGui::GetIO().IniFilename), ini_.string());
  EXPECT_TRUE(ImGui::GetIO().ConfigWindowsMoveFromTitleBarOnly);
}

TEST_F(ImGuiSetupTest, AnExistingLayoutIsNeverOverwritten) {
  // A file that exists but is empty still counts as a layout: presence decides, not content. A
  // default written here would make the size non-zero.
  std::ofstream(ini_).close();  // empty
  HeadlessWindowSubsystem window;
  window.create();
  EXPECT_EQ(fs::file_size(ini_), 0u);
}

TEST_F(ImGuiSetupTest, FontsCarryTheIconGlyphs) {
  HeadlessWindowSubsystem window;
  window.create();
  ASSERT_NE(ImGui::kFonts[0], nullptr);
  EXPECT_EQ(ImGui::kFonts[0]->FontSize, 18.0f);
  EXPECT_EQ(ImGui::kFonts[1]->FontSize, 16.0f);
  EXPECT_EQ(ImGui::kFonts[2]->FontSize, 18.0f);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], ImGui::kFonts[0]) << "the first font is ImGui's default";
  for (ImWchar c = ImGui::StyleIcons::FIRST_ICON; c <= ImGui::StyleIcons::LAST_ICON; ++c) {
    // FindGlyphNoFallback gives null for a missing glyph, where the ordinary lookup would give the
    // replacement glyph and hide the gap. The third font is expected to have no icons, and the 'W'
    // below shows that it is loaded all the same.
    EXPECT_NE(ImGui::kFonts[0]->FindGlyphNoFallback(c), nullptr);
    EXPECT_NE(ImGui::kFonts[1]->FindGlyphNoFallback(c), nullptr);
    EXPECT_EQ(ImGui::kFonts[2]->FindGlyphNoFallback(c), nullptr);
  }
  EXPECT_NE(ImGui::kFonts[2]->FindGlyphNoFallback('W'), nullptr);
  // The record icon's centre is painted into the atlas.
  const ImFontGlyph* glyph = ImGui::kFonts[0]->FindGlyphNoFallback(0xE004);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  // Glyph corners are stored as fractions of the texture, so their mean times the size is the
  // middle pixel. With U0 0.25, U1 0.27 and a width of 512 that is 133.12, cut to 133.
  const int x = static_cast<int>((glyph->U0 + glyph->U1) * 0.5f * static_cast<float>(width));
  const int y = static_cast<int>((glyph->V0 + glyph->V1) * 0.5f * static_cast<float>(height));
  // The alpha texture has one byte per pixel, stored row by row.
  EXPECT_EQ(pixels[y * width + x], 255);
}

}  // namespace
}  // namespace tessaly
