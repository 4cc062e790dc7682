#pragma once

// The file dialog of the tool UI: asks the user for a file to write or to
// open and hands the chosen path, or nothing, to a callback. On Linux the
// dialog is zenity's file selection, run as a child process beside the
// application's frames: the frame that asks returns at once, and the answer
// reaches its callback in the first frame after the user closed the dialog.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_service.h"

namespace tessaly {

// One entry of a file-type list: a display name and a wildcard pattern ("*.json").
struct ExtensionInfo {
  std::wstring name;
  std::wstring pattern;
};

class FileDialogService : public IService {
 public:
  using Callback = std::function<void(const std::optional<std::string>&)>;

  // The process-wide service, created on first use.
  static FileDialogService* instance();

  ~FileDialogService() override = default;

  // Shows a save (`save`) or open dialog titled `title`, offering the file
  // types of `extensions`, and returns without waiting for the user: the
  // caller's frames go on while the dialog is open. `callback` is called
  // exactly once: with the chosen path, or with no value when the user
  // cancelled, no dialog could be shown, or a request was still waiting for
  // its answer (one dialog at a time: no second one is shown; such a request
  // is answered together with the waiting one, just before it, so that its
  // answer changes nothing of the waiting request's). It runs on the thread
  // that calls deliverAnswers(), in the first such call after the answer
  // came, never inside chooseFile and never on a thread of the service's
  // own; a callback whose dialog was closed by closeDialogs() is dropped
  // uncalled, and so are those of the requests refused meanwhile. Callers hold what the callback changes weakly: the
  // answer may come after they are gone. The third argument is accepted for
  // callers' sake and not used.
  virtual void chooseFile(const std::string& title, bool save, bool unused,
                          const std::vector<ExtensionInfo>& extensions,
                          std::shared_ptr<Callback> callback) const = 0;

  // Whether a request waits for its answer: its dialog is open, or its
  // answer has not been delivered yet. A request made meanwhile shows no
  // dialog (see chooseFile); the tool UI disables the controls that would
  // make one.
  virtual bool dialogOpen() const { return false; }

  // Hands the answers that came since the last call to their callbacks, on
  // the calling thread. The desktop window calls it at each ended frame,
  // before the tool windows are built, so that the callbacks change the
  // state of sections and capturers on the thread that uses it. A callback
  // may ask for the next dialog.
  virtual void deliverAnswers() const {}

  // Closes the open dialog, if any, and drops the callbacks not yet called:
  // the desktop window calls it when its session's tool UI goes away.
  virtual void closeDialogs() const {}
};

}  // namespace tessaly
