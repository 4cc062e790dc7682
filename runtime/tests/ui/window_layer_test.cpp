// The desktop-window layer base on a real session, with a back end and
// graphics hooks that only count what they are asked to do: the tool windows
// of a session, the frame pass on a headless ImGui context, the event pump,
// the close request and the placement of the composited image.

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cfloat>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../input/input_test_support.h"
#include "compositor/sim_compositor_manager.h"
#include "rendering/sim_api_layer_debug_window_base.h"
#include "session_capture/sim_session_capture_window.h"
#include "settings/sim_settings_service.h"
#include "sim_api_stack.h"
#include "sim_configuration_registry.h"
#include "ui_subsystem/sim_tour_service.h"
#include "ui_subsystem/sim_window_manager.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

class CountingBackEnd : public IWindowSubsystem {
 public:
  void create() override {
    ++creates;
    configureWindow(1.0f);
  }
  void destroy() override { destroyWindow(); }
  void showWindow(bool show) override { shown = show; }
  std::uint32_t windowWidth() const override { return static_cast<std::uint32_t>(display.x); }
  std::uint32_t windowHeight() const override { return static_cast<std::uint32_t>(display.y); }
  void imguiNewFrame() override {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 72.0f;
    io.MousePos = mouse;
    io.MouseDown[0] = mouseDown;
  }
  void createInput() override { ++inputsCreated; }
  void destroyInput() override { ++inputsDestroyed; }
  void processInput(const XrSessionData&, long long period, bool mouseBlocked) override {
    ++inputFrames;
    lastPeriod = period;
    lastMouseBlocked = mouseBlocked;
  }
  void setResizeCallback(std::function<void()>) override {}
  void processNativeEvents() override { ++pumps; }

  // The window's size, and the pointer over it (none by default).
  ImVec2 display{1600.0f, 1200.0f};
  ImVec2 mouse{-FLT_MAX, -FLT_MAX};
  bool mouseDown = false;

  int creates = 0;
  bool shown = false;
  int inputsCreated = 0;
  int inputsDestroyed = 0;
  int inputFrames = 0;
  long long lastPeriod = 0;
  bool lastMouseBlocked = false;
  int pumps = 0;
};

class CountingLayer : public XrApiLayerDebugWindowBase {
 public:
  explicit CountingLayer(std::shared_ptr<CountingBackEnd> backEnd)
      : XrApiLayerDebugWindowBase(XrApiStack::getInstance(), XrApiLayerType::DebugWindowVulkan, backEnd) {
    pumpEventsOnPoll_ = true;
  }
  void gfxSetup() override { ++setups; }
  void gfxCleanup() override { ++cleanups; }
  bool gfxPrepareFrame(XrSession, const XrSessionData::FrameDesc&) override { return prepare; }
  void gfxImGuiNewFrame() override {}
  void gfxImGuiEndFrame() override { ++rendered; }
  void gfxCompleteFrame(XrSession, const XrSessionData::FrameDesc&) override { ++completed; }
  void gfxDisableBlending() override {}
  ImTextureID gfxGetImguiLayerTexture(XrSwapchain, std::uint32_t, std::uint32_t) const override { return nullptr; }
  ImTextureID gfxGetImguiRefCompTexture(std::uint8_t) const override { return nullptr; }

  bool prepare = true;
  int setups = 0;
  int cleanups = 0;
  int rendered = 0;
  int completed = 0;
};

class WindowLayerTest : public test::InputTest {
 protected:
  void SetUp() override {
    test::InputTest::SetUp();
    fs::remove(fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "ui.json");
    ConfigurationRegistry::instance()->getPersistJson("ui.json", ConfigurationCacheBehavior::Reload);
    session_ = makeSession(true);
    backEnd_ = std::make_shared<CountingBackEnd>();
    layer_ = std::make_unique<CountingLayer>(backEnd_);
    CompositorService::instance()->lastFrameDesc_.predictedDisplayPeriod = 1000000000LL / 72;
  }
  void TearDown() override {
    layer_->cleanupSession();
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::GetIO().IniFilename = nullptr;
    }
    layer_.reset();
    test::InputTest::TearDown();
  }

  XrFrameEndInfo endInfo() const {
    XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
    info.displayTime = 1;
    info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    return info;
  }

  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<CountingBackEnd> backEnd_;
  std::unique_ptr<CountingLayer> layer_;
};

TEST_F(WindowLayerTest, SessionUiIsBuiltAtBeginAndSavedAtEnd) {
  layer_->setSession(session_->getHandle());
  EXPECT_EQ(backEnd_->creates, 1);
  EXPECT_TRUE(backEnd_->shown);
  EXPECT_EQ(backEnd_->inputsCreated, 1);
  EXPECT_EQ(layer_->setups, 1);
  WindowManager* windows = WindowService::instance();
  std::vector<std::pair<std::string, int>> registered;
  windows->forEach([&](const std::shared_ptr<IWindow>& w) { registered.emplace_back(w->id(), w->priority()); }, true);
  EXPECT_EQ(registered, (std::vector<std::pair<std::string, int>>{{"settings", 8000},
                                                                   {"device_input", 7000},
                                                                   {"mixed_reality", 6000},
                                                                   {"graphics_details", 5000},
                                                                   {"log", 3000},
                                                                   {"about", 1000}}));
  auto about = windows->getSectionsByWindowId("about");
  ASSERT_NE(about, nullptr);
  ASSERT_EQ(about->size(), 3u);
  EXPECT_EQ((*about)[0]->name(), "System Path");
  EXPECT_EQ((*about)[1]->name(), "Extensions Configs Profiles");
  EXPECT_EQ((*about)[2]->name(), "Version Copyright");
  ASSERT_NE(windows->getSectionsByWindowId("settings"), nullptr);
  std::vector<std::string> settingsSections;
  for (const auto& section : *windows->getSectionsByWindowId("settings")) {
    settingsSections.push_back(section->name());
  }
  EXPECT_EQ(settingsSections, (std::vector<std::string>{"Telemetry", "Device", "Connect Physical Lumo Controllers", "Experimental", "Theme"}));
  ASSERT_NE(windows->getSectionsByWindowId("mixed_reality"), nullptr);
  EXPECT_EQ((*windows->getSectionsByWindowId("mixed_reality"))[0]->name(), "KQZ");
  EXPECT_TRUE(TourService::instance()->step("home.mainArea"));
  EXPECT_TRUE(windows->getWindowById("settings")->isVisible()) << "restored from the default layout";

  layer_->cleanupSession();
  EXPECT_FALSE(backEnd_->shown) << "hidden, not destroyed";
  EXPECT_EQ(backEnd_->inputsDestroyed, 1);
  EXPECT_EQ(layer_->cleanups, 1);
  EXPECT_EQ(windows->getWindowById("settings"), nullptr);
  EXPECT_EQ(windows->getSectionsByWindowId("about"), nullptr);
  EXPECT_TRUE(TourService::instance()->steps().empty());
  std::ifstream file(fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "ui.json");
  const nlohmann::json stored = nlohmann::json::parse(file);
  EXPECT_EQ(stored["visible"].size(), 6u) << stored.dump();
  EXPECT_EQ(stored["visible"]["settings"], true);
  EXPECT_EQ(stored["visible"]["log"], false);

  layer_->cleanupSession();
  EXPECT_EQ(layer_->cleanups, 1) << "a second clean-up finds no session";
  layer_->setSession(session_->getHandle());
  EXPECT_EQ(backEnd_->creates, 1) << "the window is made once";
  EXPECT_EQ(layer_->setups, 2);
  // The main area's tour steps belong to every session, not only the first.
  EXPECT_TRUE(TourService::instance()->step("home.mainArea"));
  EXPECT_TRUE(TourService::instance()->step("home.bothEyes"));
  EXPECT_TRUE(TourService::instance()->step("about.doc"));
}

TEST_F(WindowLayerTest, FramesCollectInputDrawAndPumpOncePerFrame) {
  layer_->setSession(session_->getHandle());
  const XrFrameEndInfo info = endInfo();
  layer_->onPopEvent(instance_->getHandle(), std::nullopt);
  EXPECT_EQ(backEnd_->pumps, 0) << "nothing is pumped before a frame ended";
  EXPECT_EQ(layer_->endFrame(session_, &info), XR_SUCCESS);
  EXPECT_EQ(backEnd_->inputFrames, 1);
  EXPECT_EQ(backEnd_->lastPeriod, 1000000000LL / 72);
  EXPECT_FALSE(backEnd_->lastMouseBlocked) << "the pointer counts as over the view until a frame says otherwise";
  EXPECT_EQ(layer_->rendered, 1);
  EXPECT_EQ(layer_->completed, 1);
  ASSERT_NE(ImGui::FindWindowByName("Composition"), nullptr);
  ASSERT_NE(ImGui::FindWindowByName("vert_menu"), nullptr);
  layer_->onPopEvent(instance_->getHandle(), std::nullopt);
  layer_->onPopEvent(instance_->getHandle(), std::nullopt);
  EXPECT_EQ(backEnd_->pumps, 1);

  layer_->prepare = false;
  logs_.clear();
  EXPECT_EQ(layer_->endFrame(session_, &info), XR_SUCCESS);
  EXPECT_TRUE(logs_.contains("gfxPrepareFrame returns false, skipping this frame!"));
  EXPECT_EQ(backEnd_->inputFrames, 2) << "input is collected for skipped frames too";
  EXPECT_EQ(layer_->completed, 1);
}

TEST_F(WindowLayerTest, CloseRequestAsksTheSessionToExitEveryFrame) {
  layer_->setSession(session_->getHandle());
  backEnd_->requestClose();
  const XrFrameEndInfo info = endInfo();
  layer_->endFrame(session_, &info);
  EXPECT_TRUE(session_->isExitRequested());
  const std::vector<XrSessionState> pending = session_->getPendingStates();
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending.back(), XR_SESSION_STATE_STOPPING);
  layer_->cleanupSession();
  layer_->setSession(session_->getHandle());
  EXPECT_FALSE(backEnd_->isCloseRequested()) << "a new session starts without the request";
}

TEST_F(WindowLayerTest, CompositedImageKeepsItsAspectRatio) {
  // Lumo 3 eyes: 1680 x 1760.
  layer_->setEyeView(XrApiLayerDebugWindowBase::BothEyes);
  auto both = layer_->calcImageSize(session_, ImVec2(1000.0f, 500.0f));
  EXPECT_NEAR(both.scale, 500.0f / 1760.0f, 1e-6f);
  EXPECT_NEAR(both.size.x, 954.5f, 0.1f);
  EXPECT_EQ(both.size.y, 500.0f);
  EXPECT_NEAR(both.offset.x, 22.7f, 0.1f);
  EXPECT_EQ(both.offset.y, 0.0f);
  layer_->setEyeView(XrApiLayerDebugWindowBase::LeftEye);
  auto left = layer_->calcImageSize(session_, ImVec2(791.0f, 1200.0f));
  EXPECT_NEAR(left.size.x, 791.0f, 1e-3f);
  EXPECT_NEAR(left.size.y, 1760.0f * 791.0f / 1680.0f, 1e-2f);
  EXPECT_NEAR(left.offset.y, (1200.0f - left.size.y) / 2.0f, 1e-2f);
  EXPECT_EQ(left.offset.x, 0.0f);
}

// The desktop window's layout through changes of its size: the tool windows
// of a session (the Record & Replay window among them) and the "Composition"
// window, on a fresh ImGui context with the default "imgui.ini" each time.
class WindowLayoutTest : public WindowLayerTest {
 protected:
  struct Rect {
    float x0, y0, x1, y1;
    bool operator==(const Rect& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
    bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    friend void PrintTo(const Rect& r, std::ostream* out) {
      *out << "(" << r.x0 << ", " << r.y0 << ") - (" << r.x1 << ", " << r.y1 << ")";
    }
  };
  using Layout = std::map<std::string, Rect>;

  void SetUp() override {
    WindowLayerTest::SetUp();
    iniFile_ = fs::path(ConfigurationRegistry::instance()->getPersistDir()) / "imgui.ini";
    fs::remove(iniFile_);
    // A user who has seen the welcome page and turned the tips off: no
    // modal popup takes the pointer.
    SettingsService::instance()->updateVersion(true);
    ConfigurationRegistry::instance()->setValue(utils::toJsonPtr(SettingsManager::kTipsDisabledKey), true);
  }
  void TearDown() override {
    finishRun();
    WindowLayerTest::TearDown();
  }

  // A new desktop window (its back end, layer and ImGui context) for the
  // session, starting at 1600 x 1200 from the default layout file.
  void startRun() {
    finishRun();
    fs::remove(iniFile_);
    runBackEnd_ = std::make_shared<CountingBackEnd>();
    runLayer_ = std::make_unique<CountingLayer>(runBackEnd_);
    runLayer_->setSession(session_->getHandle());
    WindowService::instance()->addWindow(std::make_shared<SessionCaptureWindow>());
  }
  // Ends the run without writing the layout file (unless `save`).
  void finishRun(bool save = false) {
    if (!runLayer_) {
      return;
    }
    if (save) {
      runLayer_->saveLayout();
    }
    runLayer_->cleanupSession();
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::GetIO().IniFilename = nullptr;
    }
    runLayer_.reset();
    runBackEnd_.reset();
  }
  void frames(int count) {
    const XrFrameEndInfo info = endInfo();
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(runLayer_->endFrame(session_, &info), XR_SUCCESS);
    }
  }
  // A few frames at each size in turn.
  void resizeThrough(const std::vector<ImVec2>& sizes) {
    for (const ImVec2& size : sizes) {
      runBackEnd_->display = size;
      frames(3);
    }
  }
  // The top-level windows drawn in the last frame, by ImGui id text (what
  // follows "###", or the whole name), as ImGui drew them.
  static Layout drawnLayout() {
    Layout layout;
    for (ImGuiWindow* window : GImGui->Windows) {
      if (!window->Active || (window->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup |
                                               ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_ChildMenu)) != 0) {
        continue;
      }
      const std::string name = window->Name;
      const auto id = name.find("###");
      layout[id == std::string::npos ? name : name.substr(id + 3)] =
          Rect{window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x, window->Pos.y + window->Size.y};
    }
    return layout;
  }
  Layout layoutAfter(const std::vector<ImVec2>& sizes) {
    startRun();
    resizeThrough(sizes);
    Layout layout = drawnLayout();
    finishRun();
    return layout;
  }
  static std::string text(const Layout& layout) {
    std::string out;
    for (const auto& [name, r] : layout) {
      out += "  " + name + " (" + std::to_string(static_cast<int>(r.x0)) + ", " +
             std::to_string(static_cast<int>(r.y0)) + ") - (" + std::to_string(static_cast<int>(r.x1)) + ", " +
             std::to_string(static_cast<int>(r.y1)) + ")\n";
    }
    return out;
  }

  fs::path iniFile_;
  std::shared_ptr<CountingBackEnd> runBackEnd_;
  std::unique_ptr<CountingLayer> runLayer_;
};

// After any sequence of sizes the windows stand as they do when the window
// goes from its first size to the last directly: a panel that a smaller
// window pushed inside it goes back to its place when the window grows, so
// that no panel is left under another.
TEST_F(WindowLayoutTest, ResizesEndInTheLayoutOfTheLastSizeReachedDirectly) {
  struct Row {
    const char* name;
    std::vector<ImVec2> sizes;  // after the first, 1600 x 1200
  };
  const std::vector<Row> rows{
      {"900x700, then 1900x1400", {{900.0f, 700.0f}, {1900.0f, 1400.0f}}},
      {"700x500 (the composited view pushed left too), then 1900x1400", {{700.0f, 500.0f}, {1900.0f, 1400.0f}}},
      {"900x700, 1200x900, back to 1600x1200", {{900.0f, 700.0f}, {1200.0f, 900.0f}, {1600.0f, 1200.0f}}},
      {"1900x1400, then 900x700", {{1900.0f, 1400.0f}, {900.0f, 700.0f}}},
      {"700x500, then 900x700", {{700.0f, 500.0f}, {900.0f, 700.0f}}},
  };
  const ImVec2 first(1600.0f, 1200.0f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ImVec2> through{first};
    through.insert(through.end(), row.sizes.begin(), row.sizes.end());
    const Layout after = layoutAfter(through);
    const Layout direct = layoutAfter({first, row.sizes.back()});
    ASSERT_EQ(after.count("session_capture"), 1u) << text(after);
    ASSERT_EQ(after.count("graphics_details"), 1u) << text(after);
    EXPECT_EQ(after, direct) << "through the sizes:\n" << text(after) << "directly:\n" << text(direct);
    std::cout << row.name << ":\n" << text(after);
    // A window as large as the default one holds the default layout, whose
    // panels lie side by side.
    if (row.sizes.back().x >= first.x && row.sizes.back().y >= first.y) {
      for (auto a = after.begin(); a != after.end(); ++a) {
        for (auto b = std::next(a); b != after.end(); ++b) {
          EXPECT_FALSE(a->second.overlaps(b->second)) << a->first << " and " << b->first << "\n" << text(after);
        }
      }
    }
  }
}

// A window the user drags while the desktop window is small takes the place
// it was dragged to, and keeps it when the window grows.
TEST_F(WindowLayoutTest, AWindowDraggedInASmallWindowKeepsItsNewPlace) {
  startRun();
  resizeThrough({{1600.0f, 1200.0f}, {900.0f, 700.0f}});
  const Rect before = drawnLayout().at("settings");
  // Its title bar, away from the collapse and close buttons, taken and moved
  // right and down by (300, 100).
  const ImVec2 grab((before.x0 + before.x1) / 2.0f, before.y0 + 8.0f);
  runBackEnd_->mouse = grab;
  runBackEnd_->mouseDown = true;
  frames(2);
  runBackEnd_->mouse = ImVec2(grab.x + 300.0f, grab.y + 100.0f);
  frames(2);
  runBackEnd_->mouseDown = false;
  frames(2);
  const Rect dragged = drawnLayout().at("settings");
  EXPECT_EQ(dragged.x0, before.x0 + 300.0f) << text(drawnLayout());
  EXPECT_EQ(dragged.y0, before.y0 + 100.0f) << text(drawnLayout());
  runBackEnd_->mouse = ImVec2(-FLT_MAX, -FLT_MAX);
  resizeThrough({{1900.0f, 1400.0f}});
  EXPECT_EQ(drawnLayout().at("settings"), dragged) << text(drawnLayout());
}

// A window first shown while the desktop window is small is pushed inside
// it at once; its place is still the layout file's, which it takes when the
// window grows.
TEST_F(WindowLayoutTest, AWindowFirstShownInASmallWindowTakesItsPlaceWhenItGrows) {
  startRun();
  resizeThrough({{1600.0f, 1200.0f}, {900.0f, 700.0f}});
  WindowService::instance()->getWindowById("about")->setVisible(true);
  frames(3);
  EXPECT_NE(drawnLayout().at("about").y0, 702.0f) << "pushed inside the small window\n" << text(drawnLayout());
  resizeThrough({{1900.0f, 1400.0f}});
  const Layout grown = drawnLayout();
  EXPECT_EQ(grown.at("about").x0, 446.0f) << text(grown);
  EXPECT_EQ(grown.at("about").y0, 702.0f) << text(grown);
}

// The layout file written while the window is small holds the windows'
// places, not the positions the small window pushed them to: the next start
// at the default size shows the default layout.
TEST_F(WindowLayoutTest, TheLayoutFileOfASmallWindowHoldsThePlaces) {
  startRun();
  resizeThrough({{1600.0f, 1200.0f}, {700.0f, 500.0f}});
  const Layout small = drawnLayout();
  EXPECT_NE(small.at("session_capture").y0, 872.0f) << "pushed inside the small window\n" << text(small);
  EXPECT_NE(small.at("Composition").x0, 809.0f) << "pushed inside the small window\n" << text(small);
  finishRun(true);
  std::ifstream file(iniFile_);
  const std::string ini((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const char* entry : {"[Window][###session_capture]\nPos=142,872\n", "[Window][###graphics_details]\nPos=142,550\n",
                            "[Window][Composition]\nPos=809,0\n"}) {
    EXPECT_NE(ini.find(entry), std::string::npos) << entry << " in\n" << ini;
  }
}

}  // namespace
}  // namespace tessaly
