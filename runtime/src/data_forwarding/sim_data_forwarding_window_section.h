#pragma once

// The settings window's section that connects a real headset's controllers:
// while not connected it picks an attached device, shows whether the
// forwarding application is installed and running, installs it and connects
// (keeps the headset awake, starts the application when needed, forwards the
// port and hands a new client to the data-forwarding manager); while connected
// it offers disconnecting, a three-second calibration countdown and the
// thumbstick-movement switch. Setup instructions follow in both states.

#include <filesystem>

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class DataForwardingWindowSection : public IWindowSection {
 public:
  DataForwardingWindowSection();
  void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  const std::filesystem::path& apkPath() const { return apkPath_; }

 private:
  void connect(const std::shared_ptr<XrSessionData>& session, bool running);

  int selectedDevice_ = 0;
  std::filesystem::path apkPath_;
  bool launchWarningRequested_ = false;
  bool connectRequested_ = false;
  std::int64_t calibrationStartNs_ = 0;
  bool calibrating_ = false;
};

}  // namespace tessaly
