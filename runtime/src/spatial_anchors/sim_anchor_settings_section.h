#pragma once

// The "SpatialEntities" section of the Mixed Reality window: shows the scene
// file in use and lets the user pick a new one (a JSON room description) with
// the file dialog; "Load" stores it for the next start. The dialog answers
// in a later frame; meanwhile the section says it waits.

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
  static constexpr const char* WAITING_FOR_FILE_DIALOG = "Waiting for the file dialog...";

  AnchorSettingsSection();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  // The dialog's answer: a path fills the field, no path shows the error line.
  // Either ends the wait.
  void onFileChosen(const std::optional<std::string>& path);

  std::string sceneFilePath() const;
  bool restartRequired() const;
  bool loadFailed() const;
  // A dialog this section asked for has not answered yet.
  bool waitingForDialog() const;

 private:
  // Guards the fields the dialog's callback writes.
  mutable std::mutex mutex_;
  std::string sceneFilePath_;
  bool restartRequired_ = false;
  bool loadFailed_ = false;
  bool waitingForDialog_ = false;
};

}  // namespace tessaly
