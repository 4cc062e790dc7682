#pragma once

// The "Settings" tool window; its sections come from the settings service and
// other parts of the runtime. It also hosts the three modal popups that greet
// the user: the welcome page on a first run, the release notes after an
// update and a daily tip. One window object shows at most one of them.

#include <cstdint>
#include <string>
#include <vector>

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class SettingsWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "settings";
  SettingsWindow();

  // Updates the sections, draws an open popup and opens one when it is due.
  void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  void defineWelcomeNotesPopup();
  void defineReleaseNotesPopup();
  void defineDidYouKnowPopup();

  const std::vector<std::string>& tips() const { return tips_; }
  std::int32_t tipIndex() const { return tipIndex_; }

 private:
  std::vector<std::string> tips_;
  std::int32_t tipIndex_ = 0;
  bool releaseNotesOpened_ = false;
  bool welcomeOpened_ = false;
  bool tipsConsidered_ = false;
  bool showAgain_ = false;
  bool doNotShowAgain_ = false;
};

}  // namespace tessaly
