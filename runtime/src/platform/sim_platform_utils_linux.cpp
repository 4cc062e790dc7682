#include "platform/sim_platform_utils_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "logs/sim_log.h"

extern char** environ;

namespace tessaly {

namespace {

std::string joinCommandLine(const std::string& command, const std::vector<std::string>& arguments) {
  std::string line = command;
  for (const auto& argument : arguments) {
    line += ' ';
    line += argument;
  }
  return line;
}

// A folder from an XDG variable when it holds an absolute path, else $HOME/<fallback>.
std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& homeRelative) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return {};
  }
  return std::filesystem::path(home) / homeRelative;
}

// The file this code was loaded from, made absolute against the working
// folder of that moment: the dynamic linker names it as it was opened (a
// library opened by a relative path, a program started by one), and the
// working folder may change afterwards. Resolved when the library is loaded
// (its static set-up); a plain buffer, so that a caller during another
// file's static set-up finds it empty and resolves it then.
char loadedFrom[PATH_MAX] = {};

void resolveLoadedFrom() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PlatformUtils::createPlatformUtils), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(info.dli_fname, error).lexically_normal();
  const std::string text = error ? std::string(info.dli_fname) : absolute.string();
  if (text.size() < sizeof(loadedFrom)) {
    std::memcpy(loadedFrom, text.c_str(), text.size() + 1);
  }
}

[[maybe_unused]] const bool loadedFromResolved = (resolveLoadedFrom(), true);

}  // namespace

std::filesystem::path PlatformUtilsLinux::currentDynamicLibraryPath() const {
  if (loadedFrom[0] == '\0') {
    resolveLoadedFrom();
  }
  return std::filesystem::path(loadedFrom);
}

std::wstring PlatformUtilsLinux::getEnvironmentVariable(const std::wstring& name) const {
  const char* value = std::getenv(utils::wideToUtf8(name).c_str());
  if (value == nullptr) {
    return {};
  }
  return utils::utf8ToWide(value);
}

std::string PlatformUtilsLinux::getEnvironmentVariableA(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

std::vector<std::string> PlatformUtilsLinux::getCommandlineArgs() const {
  // One NUL-terminated piece per argument.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::optional<std::string> PlatformUtilsLinux::getApplicationName() const {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.filename().empty()) {
    return std::nullopt;
  }
  return program.filename().string();
}

std::filesystem::path PlatformUtilsLinux::getAppDataFolder() const {
  return xdgFolder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::filesystem::path PlatformUtilsLinux::getCrashLogsFolder() const {
  std::filesystem::path state = xdgFolder("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
  if (state.empty()) {
    return {};
  }
  return state / "Ombrix" / "Tessaly" / "DiagnosticReports";
}

std::string PlatformUtilsLinux::getLoggedInUser() const {
  std::string output;
  executeCommand("id", {"-un"}, &output);
  output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
  return output;
}

std::int32_t PlatformUtilsLinux::executeCommand(const std::string& command, const std::vector<std::string>& arguments,
                                                std::string* output) const {
  const std::string commandLine = joinCommandLine(command, arguments);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool started = true;
  if (output != nullptr) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      started = false;
    } else {
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
  }

  pid_t pid = -1;
  int spawnError = 0;
  if (started) {
    spawnError = posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[1] >= 0) {
    close(pipeFds[1]);
  }

  std::int32_t status = -1;
  if (!started || spawnError != 0) {
    if (pipeFds[0] >= 0) {
      close(pipeFds[0]);
    }
    if (started && (spawnError == ENOENT || spawnError == EACCES)) {
      // A program that cannot be found or run ends as it would under a shell: exit code 127.
      status = 127 * 256;
    } else {
      HandleLog(LogLevel::Error, __FILE__, __LINE__, "Failed to execute command: %s", commandLine.c_str());
    }
  } else {
    if (output != nullptr) {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n > 0) {
          output->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      close(pipeFds[0]);
    }
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0) {
      if (errno != EINTR) {
        waitStatus = -1;
        break;
      }
    }
    status = waitStatus;
  }

  if (status == 0) {
    HandleLog(LogLevel::Info, __FILE__, __LINE__, "Executed command \"%s\" with result %d", commandLine.c_str(), status);
  } else {
    HandleLog(LogLevel::Error, __FILE__, __LINE__, "Executed command \"%s\" with result %d", commandLine.c_str(), status);
  }
  return status;
}

std::int32_t PlatformUtilsLinux::openUrl(const std::string& url) const {
  // The URL travels as one argument: nothing in it is interpreted by a shell.
  return executeCommand("xdg-open", {url}, nullptr);
}

bool PlatformUtilsLinux::openDirectory(const std::string& path) const {
  // One argument, as for URLs.
  return executeCommand("xdg-open", {path}, nullptr) == 0;
}

}  // namespace tessaly
