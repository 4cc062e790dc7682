/*
 * Draws the sections registered for the settings window and decides which greeting popup is due.
 * Each update() first updates the sections, then runs the three define methods, which draw their
 * popup only while it is open, and last considers opening one. The welcome page goes before the
 * release notes, and both before a tip; the opened and considered flags, which are not reset, hold
 * one window object to a single greeting. The close buttons store the outcome through
 * SettingsManager, and that decides what a later window object shows.
 */
#include "settings/sim_settings_window.h"

#include "platform/sim_platform_utils.h"
#include "settings/sim_settings_service.h"
#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_ui_assets.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "ui_subsystem/sim_window_manager.h"
#include "utils/sim_imgui_utils.h"
#include "utils/sim_string_utils.h"

namespace tessaly {

namespace {

// ImGui builds an ID from the part starting at "###" only, so these match the titled names given
// to BeginPopupModal(). The part after "###" must stay equal in both places, or the popup is
// opened but never drawn.
constexpr const char* kWelcomePopup = "###WelcomePage";
constexpr const char* kReleaseNotesPopup = "###ReleaseNotes";
constexpr const char* kTipsPopup = "###Tips";
// The close button sits this far left of the popup's right edge.
constexpr float kCloseButtonInset = 55.0f;

// Puts the next item on the line of the previous one, at an offset from the window's left edge:
// 745 in a popup 800 wide. It must therefore come directly before the item it places.
void closeButtonLine() { ImGui::SameLine(ImGui::GetWindowWidth() - kCloseButtonInset, -1.0f); }

}  // namespace

SettingsWindow::SettingsWindow()
    : IWindow(WINDOW_ID, "Settings", "Project settings", ImGui::StyleIcons::Settings,
              sim_ui_constants::SETTINGS_WINDOW_PRIORITY, 0, 0) {
  // The size is passed along, so the embedded text needs no terminating NUL. Each line of it is
  // one tip.
  std::string text(ui_assets::tips, ui_assets::tips_size);
  tips_ = utils::split(utils::trim(text), "\n");
}

void SettingsWindow::update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {
  if (auto sections = WindowService::instance()->getSectionsByWindowId(WINDOW_ID)) {
    for (const auto& section : *sections) {
      section->update(session, frameEndInfo);
    }
  }
  // These run before the decision below, so a popup opened there is first drawn by the next
  // update().
  defineWelcomeNotesPopup();
  defineReleaseNotesPopup();
  defineDidYouKnowPopup();

  SettingsManager* settings = SettingsService::instance();
  if (!releaseNotesOpened_ && !welcomeOpened_) {
    // No flag is set here, so the question is only put off until the other popup has closed.
    if (ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
      return;
    }
    if (settings->isNewUser()) {
      welcomeOpened_ = true;
      ImGui::OpenPopupTracked(kWelcomePopup);
    } else if (settings->isNewVersion()) {
      releaseNotesOpened_ = true;
      ImGui::OpenPopupTracked(kReleaseNotesPopup);
    }
  }
  // The flags stay set after their popup closes, so a user who saw the welcome page or the release
  // notes gets no tip from this window object.
  if (tipsConsidered_ || releaseNotesOpened_ || welcomeOpened_) {
    return;
  }
  if (ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
    return;
  }
  // Set before asking, so the tip is considered once per window object; one that falls due later
  // in the session is not shown.
  tipsConsidered_ = true;
  if (settings->shouldDisplayTips() && !tips_.empty()) {
    // Edited user data may hold any number: it is taken modulo the tip count.
    const auto count = static_cast<std::int32_t>(tips_.size());
    // In C++ the remainder keeps the sign of the left operand. With 5 tips, -1 gives -1, then 4,
    // then 4; 7 gives 2, then 7, then 2.
    tipIndex_ = ((settings->getNextTipIndex() % count) + count) % count;
    ImGui::OpenPopupTracked(kTipsPopup);
  }
}

void SettingsWindow::defineWelcomeNotesPopup() {
  // A height of 0 lets ImGui fit the window to its content.
  ImGui::SetNextWindowSize(ImVec2(800.0f, 0.0f), ImGuiCond_Once);
  // EndPopup() may be called only when BeginPopupModal() returned true, hence the plain return.
  if (!ImGui::BeginPopupModal("Welcome to Tessaly!###WelcomePage", nullptr, 0)) {
    return;
  }
  ImGui::TextWrapped(
      "Tessaly enables testing and debugging of XR apps without using a headset, making day-to-day development "
      "easier and faster.");
  ImGui::TextWrapped("Here is a few things you can try to get started: ");
  ImGui::Indent();
  ImGui::TextWrapped("- Inputs: Test inputs by using your keyboard/mouse, an Xbox controller, or your Lumo controllers.");
  ImGui::TextWrapped("- Mixed Reality: Preview your MR app in a variety of simulated environments.");
  ImGui::TextWrapped("- Record & Replay: Accelerate or automate testing by recording and replaying a sequence of inputs.");
  ImGui::TextWrapped(
      "- Multiplayer: Test multiplayer apps with a single computer by launching multiple instances of Tessaly.");
  ImGui::Unindent();
  ImGui::NewLine();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetPrimaryColorActive());
  ImGui::TextWrapped("To learn more about Tessaly's features, read the documentation here!");
  ImGui::PopStyleColor();
  // IsItemClicked() asks about the last item drawn, so no other item may come between the text and
  // this test.
  if (ImGui::IsItemClicked()) {
    TelemetryService::instance()->urlClicked("welcome_page_link");
    PlatformUtils::getInstance()->openUrl(sim_ui_constants::WELCOME_PAGE_URL);
  }
  ImGui::NewLine();
  ImGui::NewLine();
  closeButtonLine();
  if (ImGui::PopupCloseButton()) {
    // The version is stored only on closing. If the session ends with the page still open, the
    // user counts as new again next time.
    SettingsService::instance()->updateVersion(true);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void SettingsWindow::defineReleaseNotesPopup() {
  ImGui::SetNextWindowSize(ImVec2(500.0f, 0.0f), ImGuiCond_Once);
  if (!ImGui::BeginPopupModal("Release Notes###ReleaseNotes", nullptr, 0)) {
    return;
  }
  SettingsManager* settings = SettingsService::instance();
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::StyleColors::GetSecondaryStatic());
  // EndChildFrame() must follow whatever BeginChildFrame() returns, so the result is not tested.
  ImGui::BeginChildFrame(123, ImVec2(-1.0f, 60.0f));
  ImGui::Text("Thank you for installing Tessaly Version %s", settings->getVersion().c_str());
  if (ImGui::Button("Open Online Release Notes")) {
    TelemetryService::instance()->urlClicked("release_notes_link");
    PlatformUtils::getInstance()->openUrl(sim_ui_constants::RELEASE_NOTES_URL);
  }
  ImGui::EndChildFrame();
  ImGui::PopStyleColor();
  ImGui::NewLine();
  ImGui::Checkbox("Show Again", &showAgain_);
  closeButtonLine();
  if (ImGui::PopupCloseButton()) {
    // A ticked box stores nothing, so the notes come back at the next start.
    settings->updateVersion(!showAgain_);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void SettingsWindow::defineDidYouKnowPopup() {
  ImGui::SetNextWindowSize(ImVec2(350.0f, 0.0f), ImGuiCond_Once);
  if (!ImGui::BeginPopupModal("Did you know?###Tips", nullptr, 0)) {
    return;
  }
  const auto count = static_cast<std::int32_t>(tips_.size());
  if (tipIndex_ >= 0 && tipIndex_ < count) {
    // Passing the tip as an argument keeps a percent sign in it from being read as a format.
    ImGui::TextWrapped("%s", tips_[static_cast<std::size_t>(tipIndex_)].c_str());
  }
  ImGui::NewLine();
  ImGui::Checkbox("Do Not Show Again", &doNotShowAgain_);
  ImGui::NewLine();
  if (ImGui::PopupCloseButton()) {
    SettingsManager* settings = SettingsService::instance();
    settings->updateTipsLastDisplayedTime();
    settings->setTipsDisabled(doNotShowAgain_);
    // Stores the tip after the one last shown: with 5 tips, closing on index 4 stores 0.
    settings->setNextTipIndex(count > 0 ? (tipIndex_ + 1) % count : 0);
    ImGui::CloseCurrentPopup();
  }
  // The item that follows is the Next button, so here the offset places that one.
  closeButtonLine();
  // Next moves only the index in memory; the position reaches the configuration when the popup is
  // closed.
  if (ImGui::Button("Next") && count > 0) {
    tipIndex_ = (tipIndex_ + 1) % count;
  }
  ImGui::EndPopup();
}

}  // namespace tessaly
