#pragma once

#include "platform/sim_platform_utils.h"

namespace tessaly {

// The Linux implementation: dladdr for the library path, the XDG data folder
// for application data, posix_spawn for programs, xdg-open for URLs.
class PlatformUtilsLinux : public PlatformUtils {
 public:
  ~PlatformUtilsLinux() override = default;

  std::filesystem::path currentDynamicLibraryPath() const override;
  std::wstring getEnvironmentVariable(const std::wstring& name) const override;
  // $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; empty when HOME is unset too.
  std::filesystem::path getAppDataFolder() const override;
  // $XDG_STATE_HOME (else $HOME/.local/state) joined with "Ombrix/Tessaly/DiagnosticReports".
  std::filesystem::path getCrashLogsFolder() const override;
  std::string getLoggedInUser() const override;
  std::int32_t executeCommand(const std::string& command, const std::vector<std::string>& arguments,
                              std::string* output) const override;
  std::int32_t openUrl(const std::string& url) const override;

 protected:
  PlatformUtilsLinux() = default;
};

}  // namespace tessaly
