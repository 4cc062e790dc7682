#pragma once

// The "SpatialEntities" section of the Mixed Reality window: shows the scene
// file in use and lets the user pick a new one (a JSON room description) with
// the file dialog; "Load" stores it for the next start.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim_file_dialog_service.h"
#include "ui_subsystem/sim_window.h"

namespace tessaly {

class AnchorSettingsSection : public IWindowSection {
 public:
  static constexpr int kPriority = 10;
  // The file types the dialog offers: JSON files.
  static const std::vector<ExtensionInfo> sceneFileExtensions;

  AnchorSettingsSection();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  // The dialog's answer: a path fills the field, no path shows the error line.
  void onFileChosen(const std::optional<std::string>& path);

  std::string sceneFilePath() const;
  bool restartRequired() const;
  bool loadFailed() const;

 private:
  // The dialog's callback may run on another thread than render.
  mutable std::mutex mutex_;
  std::string sceneFilePath_;
  bool restartRequired_ = false;
  bool loadFailed_ = false;
};

}  // namespace tessaly
