#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_service.h"

namespace tessaly {

// The runtime's single doorway to the host operating system: the runtime
// library's own folder, the user's data folders, environment variables,
// running programs, opening URLs, precise waiting, dynamic libraries and file
// existence. Fetched with getInstance(); the object behind it is the host's
// implementation (Linux here).
//
// Programs are always started from an argument vector, never through a shell,
// so no text handed in can change what runs.
class PlatformUtils : public IService {
 public:
  static PlatformUtils* getInstance();
  // The platform factory: a new host implementation.
  static std::shared_ptr<PlatformUtils> createPlatformUtils();

  ~PlatformUtils() override = default;

  // The file path of the runtime library (the image holding this code).
  virtual std::filesystem::path currentDynamicLibraryPath() const = 0;
  // <library folder>/plugins/<name>/bin/<name>.so
  virtual std::filesystem::path pluginDynamicLibraryPath(const std::string& name) const;
  // The value of an environment variable as wide text; empty when unset.
  virtual std::wstring getEnvironmentVariable(const std::wstring& name) const = 0;
  virtual std::string getEnvironmentVariableA(const std::string& name) const;
  // The user's application-data folder; an empty path when it cannot be known.
  virtual std::filesystem::path getAppDataFolder() const = 0;
  virtual std::filesystem::path getCrashLogsFolder() const = 0;
  virtual std::vector<std::string> getCommandlineArgs() const;
  // The logged-in user's short name.
  virtual std::string getLoggedInUser() const = 0;
  virtual std::optional<std::string> getApplicationName() const;
  // Returns once the steady clock has advanced by at least `duration` nanoseconds,
  // yielding the processor between readings instead of sleeping.
  virtual void sleepFor(std::int64_t durationNs) const;
  // Runs `command` with `arguments` (searched on PATH, no shell), appends its
  // standard output to *output when given, and returns the wait status
  // (exit code n gives n * 256; -1 when it could not be started).
  virtual std::int32_t executeCommand(const std::string& command, const std::vector<std::string>& arguments,
                                      std::string* output) const = 0;
  // Hands a URL to the user's default handler.
  virtual std::int32_t openUrl(const std::string& url) const = 0;
  virtual bool openDirectory(const std::string& path) const;
  virtual void* openDynamicLibrary(const std::filesystem::path& path) const;
  virtual void closeDynamicLibrary(void* handle) const;
  virtual void* getDynamicLibrarySymbolAddress(void* handle, const char* name) const;
  virtual bool exists(const std::string& path) const;

  std::filesystem::path pluginsFolderPath() const;
  std::filesystem::path pluginRootFolderPath(const std::string& name) const;

 protected:
  PlatformUtils() = default;
};

namespace utils {
// UTF-8 <-> wide text (one code point per wchar_t); invalid input raises std::range_error.
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
}  // namespace utils

}  // namespace tessaly
