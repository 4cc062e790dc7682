// The file dialog on Linux: zenity's file selection (Debian package "zenity")
// run from an argument vector, never through a shell, so no title or pattern
// can change what runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "logs/sim_log.h"
#include "platform/sim_file_dialog_service.h"
#include "platform/sim_platform_utils.h"
#include "sim_service_manager.h"

extern char** environ;

namespace tessaly {

namespace {

constexpr const char* kProgram = "zenity";

struct Outcome {
  bool started = false;
  int exitCode = -1;  // -1: ended by a signal
  std::string output;
};

// Runs the program with `arguments`, reading its standard output to the end.
Outcome run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProgram));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  Outcome outcome;
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return outcome;
  }
  outcome.started = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return outcome;
    }
  }
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class FileDialogServiceLinux : public FileDialogService {
 public:
  void chooseFile(const std::string& title, bool save, bool /*unused*/, const std::vector<ExtensionInfo>& extensions,
                  std::shared_ptr<Callback> callback) const override {
    const std::optional<std::string> path = pick(title, save, extensions);
    if (callback && *callback) {
      (*callback)(path);
    }
  }

 private:
  static std::optional<std::string> pick(const std::string& title, bool save,
                                         const std::vector<ExtensionInfo>& extensions) {
    std::vector<std::string> arguments{"--file-selection", "--title", title};
    if (save) {
      arguments.emplace_back("--save");
    }
    for (const ExtensionInfo& extension : extensions) {
      std::string name;
      std::string pattern;
      try {
        name = utils::wideToUtf8(extension.name);
        pattern = utils::wideToUtf8(extension.pattern);
      } catch (const std::range_error&) {
        SIM_LOG(Error, "Unable to convert extension to NSString");
        return std::nullopt;
      }
      arguments.push_back("--file-filter=" + (name.empty() ? pattern : name) + " | " + pattern);
    }

    const Outcome outcome = run(arguments);
    if (!outcome.started) {
      SIM_LOG(Error, "Unable to show the file dialog: %s could not be started", kProgram);
      return std::nullopt;
    }
    if (outcome.exitCode == 1) {
      SIM_LOG(Info, "Failed to pick a file");
      return std::nullopt;
    }
    if (outcome.exitCode != 0) {
      SIM_LOG(Error, "Unable to show the file dialog: %s ended with %d", kProgram, outcome.exitCode);
      return std::nullopt;
    }
    std::string path = outcome.output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
      path.pop_back();
    }
    if (path.empty()) {
      SIM_LOG(Error, "Unable to achieve URL from save panel");
      return std::nullopt;
    }
    return path;
  }
};

}  // namespace

FileDialogService* FileDialogService::instance() {
  struct make_shared_enabler : FileDialogServiceLinux {};
  return ServiceManager::getInstance().getService<FileDialogService, make_shared_enabler>().get();
}

}  // namespace tessaly
