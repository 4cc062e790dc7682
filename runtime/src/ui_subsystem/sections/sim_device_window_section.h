#pragma once

// The Settings window's "Device" section: the headset model used at the next
// start, and the running headset's IPD, display refresh rate and user
// presence, applied to the simulated headset in the frame they change.

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class DeviceWindowSection : public IWindowSection {
 public:
  DeviceWindowSection();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

// The Settings window's "Experimental" section: a header with nothing in it yet.
class ExperimentalWindowSection : public IWindowSection {
 public:
  ExperimentalWindowSection();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override {}
};

}  // namespace tessaly
