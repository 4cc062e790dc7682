/*
 * Draws the scene file picker and hands the choice to the settings. A path travels from the
 * dialog's callback through onFileChosen into sceneFilePath_, appears in the read-only field on a
 * later frame, and goes to the settings when "Load" is pressed. The callback and render share
 * these fields under mutex_, which is held only for short reads and writes, not across calls to
 * the settings, the dialog service or ImGui.
 */
#include "spatial_anchors/sim_anchor_settings_section.h"

#include <imgui.h>

#include "settings/sim_settings_service.h"
#include "sim_session_data.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

const std::vector<ExtensionInfo> AnchorSettingsSection::sceneFileExtensions{{L"JSON File", L"*.json"}};

AnchorSettingsSection::AnchorSettingsSection() : IWindowSection("SpatialEntities", kPriority, false) {}

// A chosen path also clears an earlier error line; without one, the path already in the field
// stays.
void AnchorSettingsSection::onFileChosen(const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  waitingForDialog_ = false;
  if (path) {
    sceneFilePath_ = *path;
    loadFailed_ = false;
  } else {
    loadFailed_ = true;
  }
}

// Returns a copy made under the lock, so the caller can go on using it while the callback stores a
// new path.
std::string AnchorSettingsSection::sceneFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sceneFilePath_;
}

bool AnchorSettingsSection::restartRequired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restartRequired_;
}

bool AnchorSettingsSection::loadFailed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadFailed_;
}

bool AnchorSettingsSection::waitingForDialog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingForDialog_;
}

void AnchorSettingsSection::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo*) {
  SettingsManager* settings = SettingsService::instance();
  ImGui::Text("%s", "");
  const std::string current = settings->getSceneDataFile();
  if (!current.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetSuccessActive());
    ImGui::TextWrapped("The current Local Scene (JSON) in use is:");
    ImGui::PopStyleColor();
    // The path is passed as an argument to "%s", so a percent sign in a file name is not read as a
    // format.
    ImGui::TextWrapped("%s", current.c_str());
    ImGui::Text("%s", "");
  }
  ImGui::TextWrapped(
      "(Select a new room to populate the scene: create a new JSON file with the scene recording tool and load it "
      "here.)");

  std::string field = sceneFilePath();
  // InputText wants a writable buffer, which the local copy provides; the size passed includes the
  // terminating NUL.
  ImGui::InputText("File", field.data(), field.size() + 1, ImGuiInputTextFlags_ReadOnly);
  ImGui::SameLine();
  // One file dialog at a time: while one is open (this section's or another
  // one's) "..." waits for it (ImGui's disabled look stops the mouse; the
  // check stops keyboard activation too).
  const bool dialogOpen = FileDialogService::instance()->dialogOpen();
  ImGui::BeginDisabled(dialogOpen);
  if (ImGui::trackedButton("...") && !dialogOpen) {
    // The dialog answers in a later frame, possibly after this section is
    // gone: the callback holds it weakly.
    std::weak_ptr<AnchorSettingsSection> weak =
        std::static_pointer_cast<AnchorSettingsSection>(shared_from_this());
    // Locking the weak pointer keeps the section alive while onFileChosen runs; if the section is
    // gone, the answer is dropped.
    auto callback = std::make_shared<FileDialogService::Callback>([weak](const std::optional<std::string>& path) {
      if (auto section = weak.lock()) {
        section->onFileChosen(path);
      }
    });
    {
      // Set before the dialog is requested, so that an answer cannot be overwritten by a late
      // true. The lock ends with this block because onFileChosen takes the same non-recursive
      // mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      waitingForDialog_ = true;
    }
    FileDialogService::instance()->chooseFile("Load Scene File", false, true, sceneFileExtensions, callback);
  }
  // BeginDisabled needs its matching end even when its argument was false, so this call stays
  // outside the condition.
  ImGui::EndDisabled();
  if (waitingForDialog()) {
    ImGui::TextWrapped("%s", WAITING_FOR_FILE_DIALOG);
  }

  if (loadFailed()) {
    ImGui::Text("%s", "");
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetErrorActive());
    ImGui::TextWrapped(" * ERROR when attempting to load scene.");
    ImGui::PopStyleColor();
  }

  if (ImGui::trackedButton("Load")) {
    std::string chosen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taking the path and emptying the field happen in one locked step, so a path the callback
      // stores afterwards is kept for the next "Load".
      chosen.swap(sceneFilePath_);
      restartRequired_ = true;
    }
    settings->setSceneDataFile(chosen);
  }

  // Nothing in this class sets the flag back, so the notice stays once "Load" has been pressed.
  if (restartRequired()) {
    ImGui::Text("%s", "");
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetSuccessActive());
    ImGui::TextWrapped(" * Current settings will not be loaded until the simulator is restarted.");
    ImGui::PopStyleColor();
    ImGui::Text("%s", "");
    ImGui::SetCursorPosX(8.0f * ImGui::GetFontSize());
    // The button is evaluated first, so it is drawn without a session too; a click then does
    // nothing.
    if (ImGui::trackedButton("Exit Simulator") && session != nullptr) {
      session->requestExitSession();
    }
  }
}

}  // namespace tessaly
