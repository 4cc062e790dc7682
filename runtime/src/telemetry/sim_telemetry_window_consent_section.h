#pragma once

// The "Telemetry" section of the Settings window: the user gives or withdraws
// consent to share additional usage data and sees the identifiable
// information telemetry carries. While no choice is stored it asks once per
// process with a modal pop-up.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class TelemetryWindowConsentSection : public IWindowSection {
 public:
  TelemetryWindowConsentSection();
  ~TelemetryWindowConsentSection() override = default;

  // The once-per-process consent check and the consent modal.
  void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  // The section's content inside the Settings window.
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  bool consentChecked() const { return consentChecked_; }

  // The three parts of the consent text.
  static const char* introduction();
  static const char* optOutNote();
  static const char* closing();

 private:
  bool consentChecked_ = false;
};

}  // namespace tessaly
