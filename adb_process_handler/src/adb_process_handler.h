#pragma once

// Finds and runs the Android debug bridge (adb) and reads its device list.
// adb always runs from an argument vector: no shell takes part in finding it
// or in splitting its arguments, so a serial, a package name or a file path
// arrives as exactly one argument whatever characters it holds. Every run has
// a time limit; a child past it is killed and the run gives no value.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace adb_process_handler {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Time limits of one adb run: ordinary commands and package installs.
inline constexpr std::chrono::milliseconds kCommandTimeout{10'000};
inline constexpr std::chrono::milliseconds kInstallTimeout{120'000};

// Lower-case words that mark a headset in a "devices -l" line: the brand words
// and the code names of the headset models.
inline constexpr const char* kHeadsetWords[] = {"ombrix", "vexa", "lumo", "tidewater", "cormorant", "larkspur",
                                                "sundial"};

enum class LogLevel { Info = 1, Warning = 2, Error = 3 };
// Where the handlers' log lines go (standard error unless set); process-wide.
using LogSink = std::function<void(LogLevel, const std::string&)>;
void setLogSink(LogSink sink);
void log(LogLevel level, const std::string& text);

// One finished run: the exit status and the trimmed standard output.
struct CommandResult {
  int exitCode = 0;
  std::string output;
};

class AdbProcessHandler {
 public:
  static std::shared_ptr<AdbProcessHandler> create();

  virtual bool startAdbServer();
  virtual bool killAdbServer();
  // The executable of a running adb process; empty when none runs.
  virtual fs::path isAdbServerRunning();
  // adb's trimmed standard output; no value when no adb could be run (none
  // running and `allowStart` false, none found, failed to start, timed out).
  // A non-zero exit logs adb's first error line; the output is still returned.
  virtual std::optional<std::string> runAdbCommand(const Args& args, bool allowStart,
                                                   std::chrono::milliseconds timeout = kCommandTimeout);
  // The same run with its exit status.
  virtual std::optional<CommandResult> runAdbCommandWithStatus(const Args& args, bool allowStart,
                                                               std::chrono::milliseconds timeout = kCommandTimeout);
  virtual bool getActiveAdbPath(fs::path& path) = 0;
  virtual ~AdbProcessHandler() = default;
  virtual bool guessAdbPath(fs::path& path) = 0;
  // Runs `argv` (argv[0] is the executable's path) and appends its trimmed
  // standard output to `output`. False when it could not start or ran past
  // `timeout` (then it is killed). `exitCode` receives the exit status.
  virtual bool runCmd(const Args& argv, std::string& output, const std::optional<fs::path>& workingDirectory,
                      std::chrono::milliseconds timeout, int* exitCode) = 0;
  virtual std::optional<fs::path> getActiveAdbDirectory(const fs::path& adbPath);

  std::set<std::string> getAttachedDeviceSerialIds(bool headsetsOnly);
  static std::vector<std::string> parseAdbDevices(std::string text, bool headsetsOnly);
};

// Linux: running adb processes from /proc, candidates from PATH and the usual
// SDK locations, children through posix_spawn.
class AdbProcessHandlerLinux : public AdbProcessHandler {
 public:
  ~AdbProcessHandlerLinux() override = default;
  bool getActiveAdbPath(fs::path& path) override;
  bool guessAdbPath(fs::path& path) override;
  bool runCmd(const Args& argv, std::string& output, const std::optional<fs::path>& workingDirectory,
              std::chrono::milliseconds timeout, int* exitCode) override;

 protected:
  // The install locations tried after PATH: the user's SDK, then Debian's.
  virtual std::vector<fs::path> installLocations() const;
};

}  // namespace adb_process_handler
