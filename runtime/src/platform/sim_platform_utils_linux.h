#pragma once

#include "platform/sim_platform_utils.h"

namespace tessaly {

// The Linux implementation: dladdr for the library path (made absolute when
// the library is loaded), the XDG data folder
// for application data, /proc/self for the program and its arguments,
// posix_spawn for programs, xdg-open for URLs and folders.
class PlatformUtilsLinux : public PlatformUtils {
 public:
  ~PlatformUtilsLinux() override = default;

  std::filesystem::path currentDynamicLibraryPath() const override;
  std::wstring getEnvironmentVariable(const std::wstring& name) const override;
  // The value's bytes as they are; empty when unset.
  std::string getEnvironmentVariableA(const std::string& name) const override;
  // $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; empty when HOME is unset too.
  std::filesystem::path getAppDataFolder() const override;
  // $XDG_STATE_HOME (else $HOME/.local/state) joined with "Ombrix/Tessaly/DiagnosticReports".
  std::filesystem::path getCrashLogsFolder() const override;
  // The process's arguments as it was started (/proc/self/cmdline), the program first.
  std::vector<std::string> getCommandlineArgs() const override;
  std::string getLoggedInUser() const override;
  // The file name of the running program (/proc/self/exe); none when it cannot be read.
  std::optional<std::string> getApplicationName() const override;
  std::int32_t executeCommand(const std::string& command, const std::vector<std::string>& arguments,
                              std::string* output) const override;
  std::int32_t openUrl(const std::string& url) const override;
  // Hands the folder to the desktop's file manager (xdg-open); true when that succeeded.
  bool openDirectory(const std::string& path) const override;

 protected:
  PlatformUtilsLinux() = default;
};

}  // namespace tessaly
