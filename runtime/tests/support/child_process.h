#pragma once

// Programs run by the tests as a user would run them: with environment
// settings of their own and their output captured, in a private HOME.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sanitizer_build.h"

namespace tessaly::test {

// How many times longer waits on started programs may take: a sanitizer build
// starts and runs every program (a stand-in tool, a server) several times
// slower. 1 in ordinary builds.
inline constexpr int kSanitizerSlowdown = TESSALY_THREAD_SANITIZER || TESSALY_ADDRESS_SANITIZER ? 6 : 1;

// Variables to set in a child's environment; an empty value unsets the variable.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Applies the settings to this process's environment (a child's, between fork and exec).
void applyEnvironment(const Environment& environment);
// The argument vector for exec: the program, the arguments, a null.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments);

struct ChildResult {
  int status = -1;  // the wait status
  std::string out;
  std::string err;
};

// Runs a program with extra environment settings and returns its exit status
// and both output streams.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment);

// An application held open on its standard input: run with the environment,
// its output (both streams) collected until it has printed `enoughFrames`
// distinct "frameIndex N: creationTime" lines, the runtime's line for each
// frame it ends; then `whileRunning` (if any) sees its process id and its
// input is closed, which a sample application such as hello_xr takes as a
// key press and ends. With `enoughFrames` 0 the input stays open until the
// program ends by itself. Killed at the deadline.
struct HeldOpenRun {
  int status = -1;  // the wait status
  bool timedOut = false;
  std::string output;
};
HeldOpenRun runHeldOpen(const std::string& program, const std::vector<std::string>& arguments,
                        const Environment& environment, int enoughFrames, std::chrono::seconds deadline,
                        const std::function<void(pid_t)>& whileRunning = {});
// The number of distinct frames the runtime logged as ended in `output`.
int endedFrames(const std::string& output);

// The whole content of a file (empty when it cannot be read).
std::string readFile(const std::filesystem::path& path);

// A fresh folder "<prefix>_XXXXXX" under the system's temporary folder, for a
// child's HOME, removed with its content with the object. The path is empty
// when the folder could not be made.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Where the runtime keeps its persistent data under this HOME.
  std::filesystem::path persistDir() const { return path_ / ".local" / "share" / "VexaXR" / "Tessaly"; }

 private:
  std::filesystem::path path_;
};

// The environment of an application on the built runtime through the OpenXR
// loader: the runtime's manifest, the HOME (XDG_DATA_HOME unset), the core
// configuration file (none when empty), no API layers and a quiet loader.
Environment loaderEnvironment(const std::string& manifest, const std::filesystem::path& home,
                              const std::string& configFile);

}  // namespace tessaly::test
