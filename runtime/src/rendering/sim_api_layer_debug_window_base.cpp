/*
 * Shows a session's composited frames in a desktop window, with an ImGui menu and tool windows
 * around them. setSession makes the window the first time, shows it, sets up the graphics and
 * registers the tool windows; endFrame then feeds the input and draws a window frame;
 * cleanupSession drops what belongs to the session and hides the window, which the destructor
 * destroys. When pumpEventsOnPoll_ is set, endFrame leaves its display period in
 * pendingFramePeriod_ and onPopEvent takes it to pump the native events, the two meeting only
 * under frameMutex_.
 */
#include "rendering/sim_api_layer_debug_window_base.h"

#include <imgui_internal.h>

#include <utility>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_device_profile.h"
#include "logs/sim_log.h"
#include "settings/sim_settings_service.h"
#include "settings/sim_settings_window.h"
#include "sim_handle_manager.h"
#include "sim_process_end.h"
#include "sim_xr_enum_names.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "ui_subsystem/sim_about_window.h"
#include "ui_subsystem/sim_graphics_details_window.h"
#include "ui_subsystem/sim_input_data_window.h"
#include "ui_subsystem/sim_log_window.h"
#include "ui_subsystem/sim_mr_window.h"
#include "ui_subsystem/sim_tour_service.h"
#include "ui_subsystem/sim_window_manager.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

constexpr const char* kMainAreaStep = "home.mainArea";
constexpr const char* kBothEyesStep = "home.bothEyes";

// Process-wide: the tour steps are registered by the first layer only, and
// the "Composition" window's size is remembered from frame to frame.
bool tourStepsRegistered = false;
std::optional<ImVec2> compositionSize;

// The headset's recommended left-eye resolution; 1 x 1 without a device profile.
ImVec2 recommendedEyeSize(const std::shared_ptr<XrSessionData>& session) {
  if (auto instance = session ? session->instanceData() : nullptr) {
    if (const DeviceProfile* profile = instance->deviceProfile()) {
      const auto [width, height] = profile->recommendedEyeResolution(EyeType::Left);
      return ImVec2(static_cast<float>(width), static_cast<float>(height));
    }
  }
  // Both sides must stay above zero, because calcImageSize divides by them.
  return ImVec2(1.0f, 1.0f);
}

}  // namespace

XrApiLayerDebugWindowBase::XrApiLayerDebugWindowBase(XrApiStack* stack, XrApiLayerType type,
                                                     std::shared_ptr<IWindowSubsystem> windowSubsystem)
    : XrApiLayerBase(stack, type), windowSubsystem_(std::move(windowSubsystem)) {
  if (!tourStepsRegistered) {
    registerHomeTourSteps();
    tourStepsRegistered = true;
  }
}

void XrApiLayerDebugWindowBase::registerHomeTourSteps() {
  // The end of every session clears all steps, so each session registers the
  // main area's steps again (the first one already has them from the constructor).
  TourService* tour = TourService::instance();
  // A step is added only when it is absent, so the first session, which gets here from the
  // constructor and again from setSession, ends up with one of each. The rectangles start empty;
  // the drawing code reports them by step name through setRect.
  if (!tour->step(kMainAreaStep)) {
    tour->registerTourStep(std::make_shared<TourStep>(
        kMainAreaStep, "Here is the display area where you can see the game play", ImVec2(), ImRect(), 10, nullptr,
        nullptr));
  }
  if (!tour->step(kBothEyesStep)) {
    tour->registerTourStep(std::make_shared<TourStep>(kBothEyesStep, "Click here to swith to 2 eyes.", ImVec2(),
                                                      ImRect(), 40, nullptr, nullptr));
  }
}

XrApiLayerDebugWindowBase::~XrApiLayerDebugWindowBase() {
  // The instance holds a bare pointer to this layer, so it has to be taken back while the session
  // can still be reached. After cleanupSession session_ is empty and this part is skipped, the
  // observer being gone already.
  if (auto session = session_.lock()) {
    if (auto instance = session->instanceData()) {
      instance->removeEventObserver(this);
    }
  }
  if (windowCreated_ && windowSubsystem_) {
    windowSubsystem_->destroy();
  }
  windowSubsystem_.reset();
}

void XrApiLayerDebugWindowBase::setSession(XrSession session) {
  resetData();
  endedFrames_ = 0;
  drawnFrames_ = 0;
  // The window outlives a session: a second setSession finds windowCreated_ set, skips the
  // creation and only shows the window again. postCreateWindowSubsystem therefore runs once, right
  // after the window is made and before gfxSetup.
  if (!windowCreated_) {
    windowSubsystem_->create();
    postCreateWindowSubsystem();
    windowCreated_ = true;
    // Remembered for windowOfAnotherProcess, which compares it with the process that asks.
    windowMadeIn_ = process_end::thisProcess();
  }
  windowSubsystem_->clearState();
  windowSubsystem_->showWindow(true);
  auto data = ObjectRegistry::getInstance()->getPtr(session);
  session_ = data;
  if (data) {
    if (auto instance = data->instanceData()) {
      // Taken back by cleanupSession, or by the destructor if the session is still alive then.
      instance->addEventObserver(this);
    }
  }
  windowSubsystem_->createInput();
  gfxSetup();

  // The end of a session clears the tour steps, the windows and their sections, so all of them are
  // registered again here for each session.
  registerHomeTourSteps();
  SettingsService::instance()->setupUI();
  AnchorService::instance()->setupUI();
  WindowManager* windows = WindowService::instance();
  windows->registerSectionToWindow(AboutWindow::WINDOW_ID, IWindowSection::create<SystemPathWindowSection>());
  windows->registerSectionToWindow(AboutWindow::WINDOW_ID, IWindowSection::create<ExtensionsConfigsProfilesWindowSection>());
  windows->registerSectionToWindow(AboutWindow::WINDOW_ID, IWindowSection::create<VersionWindowSection>());
  windows->addWindow(std::make_shared<InputDataWindow>(windowSubsystem_));
  // This window is given a reference to the layer itself, so it must not be used after the layer
  // is gone; cleanupSession drops it from the manager with the others.
  windows->addWindow(std::make_shared<GraphicsDetailsWindow>(*this));
  windows->addWindow(std::make_shared<AboutWindow>());
  windows->addWindow(std::make_shared<SettingsWindow>());
  windows->addWindow(std::make_shared<MrWindow>());
  windows->addWindow(std::make_shared<LogWindow>());
}

bool XrApiLayerDebugWindowBase::windowOfAnotherProcess() const {
  // A forked child inherits windowCreated_ as true with the rest of the memory, so the flag alone
  // cannot tell whose window it is; the recorded process decides.
  return windowCreated_ && !process_end::madeHere(windowMadeIn_);
}

void XrApiLayerDebugWindowBase::cleanupSession() {
  // session_ is emptied further down, so a second call returns here and nothing is torn down
  // twice.
  auto session = session_.lock();
  if (!session) {
    return;
  }
  WindowManager* windows = WindowService::instance();
  // The layout has to be saved before clearWindows, since it is read from the windows' visibility.
  windows->persistLayout();
  windows->clearWindows();
  windows->clearSections();
  TourService::instance()->clearTourSteps();
  gfxCleanup();
  if (auto instance = session->instanceData()) {
    instance->removeEventObserver(this);
  }
  windowSubsystem_->destroyInput();
  // From here on saveLayout no longer saves the visibility, which was stored above while the
  // windows still existed.
  session_.reset();
  // Hidden, not destroyed, so that the next setSession can show the same window.
  windowSubsystem_->showWindow(false);
  postProcessingPass_.reset();
}

void XrApiLayerDebugWindowBase::saveLayout() {
  // Without a session shown its end saved the visibility already (and
  // dropped the windows, whose visibility would now read as none).
  if (session_.lock()) {
    WindowService::instance()->persistLayout();
  }
  // ImGui's own window positions do not depend on a session, so they are written even after one
  // has ended, provided there is a context and it has a file name set.
  if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().IniFilename != nullptr) {
    ImGui::SaveIniSettingsToDisk(ImGui::GetIO().IniFilename);
  }
}

void XrApiLayerDebugWindowBase::onPopEvent(XrInstance /*instance*/, const std::optional<XrEventImpl>& /*event*/) {
  // The event itself is ignored: a poll that found nothing pumps just the same.
  if (!pumpEventsOnPoll_) {
    return;
  }
  // The frame lock guards the flag alone: the pump runs outside it, so that
  // an xrEndFrame on another thread never waits for the window system.
  std::int64_t period = 0;
  {
    std::lock_guard lock(frameMutex_);
    // Taking the period leaves zero behind, so of several polls after one frame only the first
    // pumps. Frames ended between two polls overwrite each other's period: three frames and then
    // one poll make one pump.
    period = std::exchange(pendingFramePeriod_, 0);
  }
  if (period >= 1 && !windowSubsystem_->tryProcessNativeEvents()) {
    // The window is busy on another thread (its session beginning or
    // ending): the next poll pumps.
    std::lock_guard lock(frameMutex_);
    // A frame may have ended while the lock was free; its newer period is kept. If 11111111 was
    // taken and endFrame has stored 13888888 since, the latter stays.
    if (pendingFramePeriod_ == 0) {
      pendingFramePeriod_ = period;
    }
  }
}

XrResult XrApiLayerDebugWindowBase::endFrame(const std::shared_ptr<XrSessionData>& session,
                                             const XrFrameEndInfo* frameEndInfo) {
  // A null frameEndInfo counts as zero layers, so the loop below never dereferences it.
  const std::uint32_t layerCount = frameEndInfo != nullptr ? frameEndInfo->layerCount : 0;
  SIM_LOG(Verbose, "  %u layers", layerCount);
  for (std::uint32_t i = 0; i < layerCount; ++i) {
    const XrCompositionLayerBaseHeader* layer = frameEndInfo->layers[i];
    SIM_LOG(Verbose, "    layer %u: %s", i, layer != nullptr ? convertXrEnumToString(layer->type) : "null");
  }
  const XrSessionData::FrameDesc frame = CompositorService::instance()->lastFrameDesc_;
  if (pumpEventsOnPoll_) {
    std::lock_guard lock(frameMutex_);
    pendingFramePeriod_ = frame.predictedDisplayPeriod;
  }
  // Input is handled before the frame can be skipped, so skipped frames still feed the simulation.
  // compositionHovered_ is the answer of the last drawn frame, because renderCompositedFrame sets
  // it only later in this method.
  windowSubsystem_->processInput(*session, frame.predictedDisplayPeriod, !compositionHovered_);

  // This counts every ended frame and drawnFrames_ only those that got past gfxPrepareFrame: 90
  // ended and 88 drawn means two were skipped. setSession sets both back to zero.
  ++endedFrames_;
  // A window frame skipped (its predecessor still on the GPU, a swapchain
  // rebuild pending) is routine: the next one shows the newer frame.
  if (!gfxPrepareFrame(session->getHandle(), frame)) {
    SIM_LOG(Verbose, "gfxPrepareFrame returns false, skipping this frame!");
    return XR_SUCCESS;
  }
  ++drawnFrames_;
  if (ImGui::GetCurrentContext() != nullptr) {
    // The graphics and window back ends go first because ImGui::NewFrame works from the display
    // size and input events they have supplied.
    gfxImGuiNewFrame();
    windowSubsystem_->imguiNewFrame();
    ImGui::NewFrame();

    const ImVec2 menu = populateMainMenu(session, frameEndInfo);

    // The area right of the menu. This ImGui build has no docking, so there
    // is no dock space: the "Composition" window and the tool windows keep
    // the positions of "imgui.ini". The area behind every window has the
    // background colour: the graphics layer clears the window's image to it
    // at the start of each frame, so nothing is drawn there. (A window of
    // its own would cover the "Composition" window, which never comes to the
    // front.)
    (void)menu;

    renderCompositedFrame(session, frameEndInfo);

    WindowService::instance()->forEach(
        [&](const std::shared_ptr<IWindow>& window) {
          // Hidden windows are updated too, so their data is current when the user shows them;
          // only the drawing depends on visibility.
          window->update(session, frameEndInfo);
          if (window->isVisible()) {
            renderWindow(window, session, frameEndInfo);
          }
        },
        false);

    // Closing the desktop window only raises a flag; here it becomes a request to the session, and
    // the window stays until the session is cleaned up.
    if (windowSubsystem_->isCloseRequested()) {
      session->requestExitSession();
    }
    ImGui::Render();
    gfxImGuiEndFrame();
  }
  // Outside the ImGui block, so that each successful gfxPrepareFrame is matched by a completion
  // even without an ImGui context.
  gfxCompleteFrame(session->getHandle(), frame);
  return XR_SUCCESS;
}

ImVec2 XrApiLayerDebugWindowBase::populateMainMenu(const std::shared_ptr<XrSessionData>& session,
                                                   const XrFrameEndInfo* /*frameEndInfo*/) {
  WindowManager* windows = WindowService::instance();
  const bool expanded = windows->isMenuExpanded();
  const float scale = windowSubsystem_->getDpiScale();
  const float pad = 4.0f * scale;
  const float collapsedWidth = ImGui::GetCursorPosX() + scale * ImGui::ICON_PADDING + 2.0f * pad;
  // The collapsed width holds the icon and a pad on either side; expanding adds 104 units for the
  // label and one more pad. At scale 1 that is 104 + 4 = 108 pixels more, at scale 2 it is 208 + 8
  // = 216.
  const float width = expanded ? collapsedWidth + scale * 104.0f + pad : collapsedWidth;
  const ImVec2 work = ImGui::GetMainViewport()->WorkSize;

  // Position and size are set without a condition, so they hold in every frame and the menu
  // follows the height of the viewport.
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(width, work.y));
  // The two style variables and two colours pushed here are popped after ImGui::End; a push added
  // here needs its pop there, or the style leaks into the windows drawn next.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pad, pad));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(pad, pad));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::StyleColors::GetBackground());
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetForeground());
  ImGui::Begin("vert_menu", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings);

  if (ImGui::renderItem(ImGui::StyleIcons::Exit, "Exit Session", "Exit Session", false, scale, expanded)) {
    session->requestExitSession();
  }
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  windows->forEach(
      [&](const std::shared_ptr<IWindow>& window) {
        if (ImGui::renderItem(window->icon().c_str(), window->title().c_str(), window->description().c_str(),
                              window->isVisible(), scale, expanded)) {
          // The menu is drawn before endFrame goes through the windows, so a window switched on
          // here already appears in the same frame.
          window->setVisible(!window->isVisible());
        }
        ImGui::Spacing();
      },
      true);

  const ImGuiStyle& style = ImGui::GetStyle();
  // Jumps to the bottom of the menu and leaves room for four rows: the three eye choices and the
  // collapse or expand item. With a work height of 1200, rows of 24, and rounding and spacing of 4
  // each, the group starts at 1200 - 96 - 4 - 4 = 1096. A fifth item would need a larger factor.
  ImGui::SetCursorPosY(work.y - 4.0f * ImGui::GetFrameHeightWithSpacing() - style.FrameRounding - style.ItemSpacing.y);
  if (ImGui::renderItem(ImGui::StyleIcons::LeftEye, "Left Eye", "Left Eye", eyeView_ == LeftEye, scale, expanded)) {
    eyeView_ = LeftEye;
  }
  ImGui::Spacing();
  if (ImGui::renderItem(ImGui::StyleIcons::BothEyes, "Both Eyes", "Both Eyes", eyeView_ == BothEyes, scale, expanded)) {
    eyeView_ = BothEyes;
  }
  TourService::instance()->setRect(kBothEyesStep);
  ImGui::Spacing();
  if (ImGui::renderItem(ImGui::StyleIcons::RightEye, "Right Eye", "Right Eye", eyeView_ == RightEye, scale, expanded)) {
    eyeView_ = RightEye;
  }
  ImGui::Spacing();
  if (expanded) {
    if (ImGui::renderItem(ImGui::StyleIcons::Collapse, "Collapse Menu", "Collapse Menu", false, scale, expanded)) {
      windows->setMenuExpanded(false);
    }
  } else if (ImGui::renderItem(ImGui::StyleIcons::Expand, "Expand Menu", "Expand Menu", false, scale, expanded)) {
    windows->setMenuExpanded(true);
  }

  // Read before ImGui::End, while the menu is still the current window.
  const ImVec2 size = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
  return size;
}

XrApiLayerDebugWindowBase::ImagePlacement XrApiLayerDebugWindowBase::calcImageSize(
    const std::shared_ptr<XrSessionData>& session, const ImVec2& windowSize) const {
  const ImVec2 eye = recommendedEyeSize(session);
  // Two eyes stand side by side, which doubles the width but not the height.
  const float iw = eyeView_ == BothEyes ? eye.x * 2.0f : eye.x;
  const float ih = eye.y;
  ImagePlacement placement;
  // Fits the image into the window without distorting it and centres it along the side with room
  // to spare. With eyes of 1000 x 1000 and a window of 1600 x 1000, one eye is narrower than the
  // window (1 < 1.6): scale 1, offset 300 from the left. Both eyes are wider (2 > 1.6): scale 0.8,
  // size 1600 x 800, offset 100 from the top.
  if (iw / ih < windowSize.x / windowSize.y) {
    placement.scale = windowSize.y / ih;
    placement.size = ImVec2(iw * placement.scale, ih * placement.scale);
    placement.offset = ImVec2((windowSize.x - iw * placement.scale) / 2.0f, 0.0f);
  } else {
    placement.scale = windowSize.x / iw;
    placement.size = ImVec2(iw * placement.scale, ih * placement.scale);
    placement.offset = ImVec2(0.0f, (windowSize.y - ih * placement.scale) / 2.0f);
  }
  return placement;
}

void XrApiLayerDebugWindowBase::renderCompositedFrame(const std::shared_ptr<XrSessionData>& session,
                                                      const XrFrameEndInfo* /*frameEndInfo*/) {
  if (!compositionSize) {
    const ImVec2 eye = recommendedEyeSize(session);
    compositionSize = ImVec2(2.0f * eye.x, eye.y);
  }
  // ImGui settles the window's size only in Begin, so the placement uses the size read at the end
  // of the previous frame; while the user resizes, the image follows one frame behind.
  const ImagePlacement placement = calcImageSize(session, *compositionSize);

  // The condition applies these values only when ImGui has no stored settings for the window, so a
  // place and size the user chose are kept.
  ImGui::SetNextWindowPos(ImVec2(50.0f, 100.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(*compositionSize, ImGuiCond_FirstUseEver);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::StyleColors::GetBackground());
  // Its background is the background colour the frame starts with: it is
  // not drawn again under the image.
  ImGui::Begin("Composition", nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground);
  compositionHovered_ = ImGui::IsWindowHovered();

  ImGui::SetCursorPos(placement.offset);
  // Only recorded here: the callback runs when the draw list is rendered, so this layer must still
  // exist then. It turns blending off for the images, so that their alpha does not mix them with
  // what lies behind.
  ImGui::GetWindowDrawList()->AddCallback(&XrApiLayerDebugWindowBase::imguiDisableBlendingCallback, this);
  // An eye without a composited image yet is left empty.
  auto image = [](ImTextureID texture, const ImVec2& size) {
    if (texture != nullptr) {
      ImGui::Image(texture, size, ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f));
    } else {
      // The placeholder takes the same room as the image, so the right eye keeps its place while
      // the left one has no texture yet.
      ImGui::Dummy(size);
    }
  };
  if (eyeView_ == BothEyes) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1.0f, 0.0f));
    const ImVec2 half(placement.size.x / 2.0f, placement.size.y);
    image(gfxGetImguiRefCompTexture(0), half);
    // A negative spacing makes SameLine use ItemSpacing.x, set to 1 just above: with halves of 800
    // pixels the right eye starts 801 pixels after the left one.
    ImGui::SameLine(0.0f, -1.0f);
    image(gfxGetImguiRefCompTexture(1), half);
    ImGui::PopStyleVar();
  } else {
    image(gfxGetImguiRefCompTexture(eyeView_ == RightEye ? 1 : 0), placement.size);
    TourService::instance()->setRect(kMainAreaStep);
  }
  // Restores the renderer's usual state, as whatever is drawn after the images needs blending
  // again.
  ImGui::GetWindowDrawList()->AddCallback(ImDrawCallback_ResetRenderState, nullptr);

  compositionSize = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

void XrApiLayerDebugWindowBase::imguiDisableBlendingCallback(const ImDrawList* /*drawList*/, const ImDrawCmd* command) {
  // The user data is the layer passed to AddCallback; ImGui takes a plain function pointer, so
  // this static method has to find its object that way.
  if (command != nullptr && command->UserCallbackData != nullptr) {
    static_cast<XrApiLayerDebugWindowBase*>(command->UserCallbackData)->gfxDisableBlending();
  }
}

}  // namespace tessaly
