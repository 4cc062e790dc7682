// The desktop-window layer base on a real session, with a back end and
// graphics hooks that only count what they are asked to do: the tool windows
// of a session, the frame pass on a headless ImGui context, the event pump,
// the close request and the placement of the composited image.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../input/input_test_support.h"
#include "compositor/sim_compositor_manager.h"
#include "rendering/sim_api_layer_debug_window_base.h"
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
  std::uint32_t windowWidth() const override { return 1600; }
  std::uint32_t windowHeight() const override { return 1200; }
  void imguiNewFrame() override {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600.0f, 1200.0f);
    io.DeltaTime = 1.0f / 72.0f;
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

}  // namespace
}  // namespace tessaly
