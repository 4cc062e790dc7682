/*
 * Draws the Record & Replay section for the session being rendered and turns button presses into
 * requests to its capturer. render looks the capturer up again in each frame, and doRender picks
 * the idle, record or replay controls by its current state. File choices run through chooseFile,
 * whose answer arrives later in a callback: it stores the path, then asks for the new state or
 * sets a flag that a later frame shows. A replay may need two dialogs in a row, first for the
 * recording to play, then for the file to save to.
 */
#include "sim_session_capture_window.h"

#include <imgui.h>

#include <cstdio>

#include "platform/sim_file_dialog_service.h"
#include "platform/sim_platform_utils.h"
#include "sim_session_capture_service.h"
#include "sim_session_capturer.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// Static, so the reference handed to the dialog service stays valid after the call returns.
const std::vector<ExtensionInfo>& ktqFileTypes() {
  static const std::vector<ExtensionInfo> types{{L"KTQ File", L"*.ktq"}};
  return types;
}

using State = ISessionCapturer::State;

}  // namespace

SessionCaptureWindow::SessionCaptureWindow()
    : IWindow(WINDOW_ID, "Record & Replay",
              "Record an arbitrary series of actions, save it locally, and play it back at a later time.",
              ImGui::StyleIcons::SessionCapture, sim_ui_constants::SESSION_CAPTURE_WINDOW_PRIORITY, 0, 0) {}

// The layout needs a shared pointer to this window, which does not exist yet while the constructor
// runs, so it is made at the first render.
void SessionCaptureWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo*) {
  if (!layout_) {
    layout_ = std::make_shared<FlatWindowLayout>(sharedFromThis<IWindow>());
  }
  IWindow::render(session, nullptr);
}

SessionCaptureWindowSection::SessionCaptureWindowSection()
    : IWindowSection("Record & Replay", sim_ui_constants::SESSION_CAPTURE_WINDOW_SECTION_PRIORITY, false) {}

void SessionCaptureWindowSection::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo*) {
  const double t = captureClockNow();
  // The text is rebuilt when more than a tenth of a second has passed; frames in between draw the
  // stored text again.
  if (t - lastTimeUpdate > 0.1) {
    lastTimeUpdate = t;
    std::snprintf(timeText, sizeof(timeText), "Current Time: %0.1f", t);
  }
  ImGui::TextUnformatted(timeText);
  auto capturer = SessionCaptureService::instance().getCapturer(session);
  // The capturer may be gone already, or there may be no session: the clock is still drawn, the
  // controls are not.
  if (!capturer) {
    return;
  }
  // A capturer driven by the configuration gets a status line and no buttons, so the user cannot
  // change its state from here.
  if (capturer->isUserInteractable()) {
    doRender(capturer);
  } else {
    ImGui::Text("%s is auto runing in progress.", "Record & Replay");
  }
}

void SessionCaptureWindowSection::doRender(const std::shared_ptr<ISessionCapturer>& capturer) {
  switch (capturer->getState()) {
    case State::IDLE:
      drawIdleUI(capturer);
      break;
    case State::RECORD:
      drawRecordUI(capturer);
      break;
    case State::REPLAY:
      drawReplayUI(capturer);
      break;
  }
  // The flag is set in a dialog callback and used up here, because ImGui identifies a popup by the
  // ID stack it was opened in: OpenPopup and BeginPopupModal must run in the same window.
  if (showFileMatchError) {
    showFileMatchError = false;
    ImGui::OpenPopup("###FileMatchError");
  }
  // ImGui takes the ID from the ### on, so this longer title matches the name given to OpenPopup.
  // EndPopup belongs inside the branch: it may be called only when BeginPopupModal returned true.
  if (ImGui::BeginPopupModal("Replay file is the same as recording###FileMatchError", nullptr,
                             ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Text("The replay file must not be the same as the recording file:\n%s", capturer->getRecordPath().c_str());
    ImGui::SetItemDefaultFocus();
    if (ImGui::Button("OK", ImVec2(120, 0))) {
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void SessionCaptureWindowSection::drawIdleUI(const std::shared_ptr<ISessionCapturer>& capturer) {
  std::string path = capturer->getRecordPath();
  // ImGui wants a writable, null-terminated array even for a read-only field, so the path is
  // copied and ended by hand. An empty path gives a one-byte buffer, and the hint shows instead.
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  ImGui::InputTextWithHint("File", "The record file path", buffer.data(), buffer.size(),
                           ImGuiInputTextFlags_ReadOnly);
  // One file dialog at a time: while one is open (this section's or another
  // one's) the buttons that lead to a dialog wait for it (ImGui's disabled
  // look stops the mouse; the checks stop keyboard activation too).
  const bool dialogOpen = FileDialogService::instance()->dialogOpen();
  ImGui::BeginDisabled(dialogOpen);
  ImGui::SameLine();
  if (ImGui::Button("...") && !dialogOpen) {
    // No follow-up: picking a file here sets the path and starts nothing.
    pickRecordFile(capturer, nullptr);
  }
  if (ImGui::trackedButton("Record") && !dialogOpen) {
    pressRecord(capturer);
  }
  if (ImGui::trackedButton("Replay") && !dialogOpen) {
    pressReplay(capturer);
  }
  ImGui::EndDisabled();
  // Shown only for a dialog this section opened, while dialogOpen above covers those of other
  // sections too.
  if (waitingForDialog) {
    ImGui::TextUnformatted(WAITING_FOR_FILE_DIALOG);
  }
  drawErrorUI();
}

// With a path already set, recording is requested at once; otherwise the save dialog comes first
// and its answer makes the request.
void SessionCaptureWindowSection::pressRecord(const std::shared_ptr<ISessionCapturer>& capturer) {
  showError = false;
  if (!capturer->getRecordPath().empty()) {
    capturer->setPendingState(State::RECORD);
  } else {
    supplyRecordFile(capturer);
  }
}

// The follow-up is the second half of the press: it checks that the recording exists and opens the
// dialog for the replay file. It runs at once when a record path is set, or after the user has
// picked one.
void SessionCaptureWindowSection::pressReplay(const std::shared_ptr<ISessionCapturer>& capturer) {
  std::weak_ptr<IWindowSection> weakSelf = shared_from_this();
  auto followUp = std::make_shared<std::function<void()>>([this, weakSelf, capturer] {
    if (weakSelf.expired()) {
      return;
    }
    // Checked when the follow-up runs, not at the press, because the path may only just have come
    // from the dialog.
    if (PlatformUtils::getInstance()->exists(capturer->getRecordPath())) {
      supplyReplayFile(capturer);
    } else {
      errorMessage = RECORD_FILE_DOES_NOT_EXIST;
      showError = true;
    }
  });
  showError = false;
  if (!capturer->getRecordPath().empty()) {
    (*followUp)();
  } else {
    pickRecordFile(capturer, followUp);
  }
}

void SessionCaptureWindowSection::chooseFile(const char* title, bool save, bool secondFlag,
                                             std::function<void(const std::optional<std::string>&)> onAnswer) {
  // The answer comes in a later frame, possibly after the session ended and
  // took this section with it: the callback holds the section weakly.
  std::weak_ptr<IWindowSection> weakSelf = shared_from_this();
  // Set before the dialog is asked for, so that an answer given from inside the call would still
  // clear it.
  waitingForDialog = true;
  auto callback = std::make_shared<FileDialogService::Callback>(
      [this, weakSelf, onAnswer = std::move(onAnswer)](const std::optional<std::string>& path) {
        if (weakSelf.expired()) {
          return;
        }
        // Cleared before onAnswer, which may open the next dialog and set the flag again: in the
        // other order the second dialog would lose its waiting text.
        waitingForDialog = false;
        onAnswer(path);
      });
  FileDialogService::instance()->chooseFile(title, save, secondFlag, ktqFileTypes(), callback);
}

void SessionCaptureWindowSection::supplyRecordFile(const std::shared_ptr<ISessionCapturer>& capturer) {
  // This lambda uses `this` without a check of its own, as chooseFile calls it only after its weak
  // pointer test. The captured pointer keeps the capturer alive until the answer.
  chooseFile("Save Recording", true, true, [this, capturer](const std::optional<std::string>& path) {
    if (path) {
      capturer->setRecordPath(*path);
      capturer->setPendingState(State::RECORD);
    } else {
      errorMessage = NO_RECORD_FILE_SUPPLIED_TO_RECORD;
      showError = true;
    }
  });
}

void SessionCaptureWindowSection::pickRecordFile(const std::shared_ptr<ISessionCapturer>& capturer,
                                                 const std::shared_ptr<std::function<void()>>& followUp) {
  chooseFile("Open Recording", false, false, [this, capturer, followUp](const std::optional<std::string>& path) {
    if (path) {
      capturer->setRecordPath(*path);
      // Both levels are tested: the pointer is null when no follow-up was given, and calling an
      // empty std::function throws.
      if (followUp && *followUp) {
        (*followUp)();
      }
    } else {
      errorMessage = NO_RECORD_FILE_PICKED_TO_REPLY;
      showError = true;
    }
  });
}

void SessionCaptureWindowSection::supplyReplayFile(const std::shared_ptr<ISessionCapturer>& capturer) {
  chooseFile("Save Replaying", true, true, [this, capturer](const std::optional<std::string>& path) {
    if (path) {
      capturer->setReplayPath(*path);
      // Compared after it is set, so that both paths are in the form the capturer keeps. On a
      // match no replay is requested, and the popup tells the user why.
      if (capturer->getReplayPath() == capturer->getRecordPath()) {
        showFileMatchError = true;
      } else {
        capturer->setPendingState(State::REPLAY);
      }
    } else {
      errorMessage = NO_REPLAY_FILE_PICKED_TO_REPLY;
      showError = true;
    }
  });
}

// The message stays over the following frames until Record or Replay is pressed again, which
// clears showError.
void SessionCaptureWindowSection::drawErrorUI() {
  if (!showError) {
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetErrorActive());
  ImGui::TextUnformatted(errorMessage.c_str());
  ImGui::PopStyleColor();
}

void SessionCaptureWindowSection::drawRecordUI(const std::shared_ptr<ISessionCapturer>& capturer) {
  ImGui::Text("Recording to %s", capturer->getRecordPath().c_str());
  if (ImGui::trackedButton("Stop Recording")) {
    capturer->setPendingState(State::IDLE);
  }
  ImGui::TextUnformatted("# of frames to capture");
  if (ImGui::InputInt(" ", &framesToCapture, 1, 2)) {
    // Typed values are held to 1 to 120: 0 becomes 1, 500 becomes 120.
    framesToCapture = framesToCapture < 1 ? 1 : (framesToCapture > 120 ? 120 : framesToCapture);
  }
  if (ImGui::trackedButton("Take Snapshot(s)")) {
    capturer->captureNextFrames(framesToCapture);
  }
  const uint32_t remaining = capturer->getNumFramesToCapture();
  if (remaining > 0) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetSuccessActive());
    // Shows the frames taken so far: 5 asked for with 3 remaining gives 2. At zero remaining the
    // text disappears.
    ImGui::Text("Capture %d", framesToCapture - static_cast<int32_t>(remaining));
    ImGui::PopStyleColor();
  }
}

// A replay can run without a replay file; the text then says that nothing is saved.
void SessionCaptureWindowSection::drawReplayUI(const std::shared_ptr<ISessionCapturer>& capturer) {
  const std::string replayPath = capturer->getReplayPath();
  if (!replayPath.empty()) {
    ImGui::Text("Saving replay to %s", replayPath.c_str());
  } else {
    ImGui::TextUnformatted("Not saving a replay file");
  }
  if (ImGui::Button("Stop Replay")) {
    capturer->setPendingState(State::IDLE);
  }
  const uint32_t remaining = capturer->getNumFramesToCapture();
  if (remaining > 0) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetSuccessActive());
    // The total comes from the capturer, not from framesToCapture, since the user does not choose
    // the groups here: a group of 8 with 6 remaining shows 2.
    ImGui::Text("Capture %d", static_cast<int32_t>(capturer->getTotalFramesToCapture() - remaining));
    ImGui::PopStyleColor();
  }
}

}  // namespace tessaly
