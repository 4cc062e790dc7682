#pragma once

// The Record & Replay tool window: names the recording, starts and stops a
// recording, asks for snapshots of composited frames, starts and stops a
// replay into a replay file. It only asks the capturer for states; the
// capturer applies them at the application's next xrPollEvent. The file
// dialogs answer in a later frame; meanwhile the section says it waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class ISessionCapturer;

class SessionCaptureWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "session_capture";
  SessionCaptureWindow();
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
};

class SessionCaptureWindowSection : public IWindowSection {
 public:
  static constexpr const char* NO_RECORD_FILE_SUPPLIED_TO_RECORD = "Please supply a file to record.";
  static constexpr const char* NO_RECORD_FILE_PICKED_TO_REPLY = "Please pick a record file to replay.";
  static constexpr const char* NO_REPLAY_FILE_PICKED_TO_REPLY = "Please supply a file to save the replay.";
  static constexpr const char* RECORD_FILE_DOES_NOT_EXIST = "The picked record file doesn't exist.";
  static constexpr const char* WAITING_FOR_FILE_DIALOG = "Waiting for the file dialog...";

  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  // What the buttons do, apart from drawing.
  void pressRecord(const std::shared_ptr<ISessionCapturer>& capturer);
  void pressReplay(const std::shared_ptr<ISessionCapturer>& capturer);
  void supplyRecordFile(const std::shared_ptr<ISessionCapturer>& capturer);
  void pickRecordFile(const std::shared_ptr<ISessionCapturer>& capturer,
                      const std::shared_ptr<std::function<void()>>& followUp);
  void supplyReplayFile(const std::shared_ptr<ISessionCapturer>& capturer);

  int32_t framesToCapture = 5;
  bool showFileMatchError = false;
  bool showError = false;
  std::string errorMessage;
  // A file dialog this section asked for has not answered yet.
  bool waitingForDialog = false;

 protected:
  SessionCaptureWindowSection();

 private:
  void doRender(const std::shared_ptr<ISessionCapturer>& capturer);
  void drawIdleUI(const std::shared_ptr<ISessionCapturer>& capturer);
  void drawRecordUI(const std::shared_ptr<ISessionCapturer>& capturer);
  void drawReplayUI(const std::shared_ptr<ISessionCapturer>& capturer);
  void drawErrorUI();
  // Asks the file dialog for a KTQ file; `onAnswer` runs with its answer
  // while the section still exists.
  void chooseFile(const char* title, bool save, bool secondFlag,
                  std::function<void(const std::optional<std::string>&)> onAnswer);

  double lastTimeUpdate = 0;
  char timeText[42] = {};
};

}  // namespace tessaly
