#pragma once

// The file dialog of the tool UI: asks the user for a file to write or to
// open and hands the chosen path, or nothing, to a callback. On Linux the
// dialog is zenity's file selection, run as a child process.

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

  // Shows a modal save (`save`) or open panel titled `title`, offering the
  // file types of `extensions`, and calls `callback` exactly once: with the
  // chosen path, or with no value when the user cancelled or no dialog could
  // be shown. The dialog runs on the calling thread, which waits until the
  // user has closed it (a frame loop on that thread stops meanwhile); the
  // callback runs on that thread before the call returns. The third argument
  // is accepted for callers' sake and not used.
  virtual void chooseFile(const std::string& title, bool save, bool unused,
                          const std::vector<ExtensionInfo>& extensions,
                          std::shared_ptr<Callback> callback) const = 0;
};

}  // namespace tessaly
