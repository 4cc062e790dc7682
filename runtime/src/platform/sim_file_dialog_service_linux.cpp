// The file dialog on Linux: zenity's file selection (Debian package "zenity")
// run from an argument vector, never through a shell, so no title or pattern
// can change what runs.
//
// The dialog runs beside the application's frames. chooseFile starts zenity
// with its standard output on a non-blocking pipe and returns; each ended
// frame of the desktop window (deliverAnswers) reads what zenity wrote and
// asks, without waiting, whether it has exited. Once it has, the answer is
// handed to the callback there, on the frame thread. No thread of ours reads
// the pipe: the callbacks change the state of tool-window sections and
// capturers, which only the frame thread touches.
//
// One dialog at a time, as the modal panels of a desktop application: a
// request made while another waits for its answer is answered with nothing.
// The open dialog ends with what asked for it: the desktop window closes it
// when its session's tool UI goes away, the end of a process that ends with
// live handles closes it (sim_process_end.cpp), and so does the service's
// teardown at the end of any other. A forked child's copy of its parent's
// dialog stays the parent's: the child neither reads its answer nor ends it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "logs/sim_log.h"
#include "platform/sim_file_dialog_service.h"
#include "platform/sim_platform_utils.h"
#include "sim_process_end.h"
#include "sim_service_manager.h"

extern char** environ;

namespace tessaly {

namespace {

using Callback = FileDialogService::Callback;

constexpr const char* kProgram = "zenity";
// How long a dialog that is closed gets to end on SIGTERM before SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(1);

// The request being served: its dialog program while it runs, then how it
// ended until its answer is delivered.
struct Request {
  std::shared_ptr<Callback> callback;
  pid_t pid = -1;   // the running dialog program; -1 once it has ended (or never started)
  int output = -1;  // the read end of its standard output
  std::string text;
  bool outputEnded = false;
  bool ended = false;  // the program ended (or none was shown); the answer is due
  // How it ended: its exit status, -1 for a signal; none when no dialog was
  // shown (logged when asked).
  std::optional<int> exitCode;
};

// The dialog state of the process. It outlives every static object (never
// destroyed), so that the end of the process finds it whole whenever it runs.
struct Dialogs {
  std::mutex mutex;
  int process = 0;  // the process whose requests these are
  std::optional<Request> current;
  std::vector<std::shared_ptr<Callback>> refused;
};

Dialogs& dialogs() {
  static Dialogs* const state = new Dialogs;
  return *state;
}

// The state as this process's own: a forked child's copy of its parent's
// requests is set aside (its pipe end closed, nothing signalled or reaped).
// Called with the mutex held.
void adopt(Dialogs& state) {
  if (process_end::madeHere(state.process)) {
    return;
  }
  if (state.current && state.current->output >= 0) {
    close(state.current->output);
  }
  state.current.reset();
  state.refused.clear();
  state.process = process_end::thisProcess();
}

void readOutput(Request& request) {
  char buffer[4096];
  while (request.output >= 0) {
    const ssize_t n = read(request.output, buffer, sizeof(buffer));
    if (n > 0) {
      request.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      request.outputEnded = true;
      return;
    } else if (errno != EINTR) {
      return;  // nothing more for now (EAGAIN), or the pipe failed
    }
  }
}

void closeOutput(Request& request) {
  if (request.output >= 0) {
    close(request.output);
    request.output = -1;
  }
}

// The answer of a dialog program that ended with `exitCode` (-1: by a signal)
// after writing `text`.
std::optional<std::string> answerOf(int exitCode, std::string text) {
  if (exitCode == 1) {
    SIM_LOG(Info, "Failed to pick a file");
    return std::nullopt;
  }
  if (exitCode != 0) {
    SIM_LOG(Error, "Unable to show the file dialog: %s ended with %d", kProgram, exitCode);
    return std::nullopt;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (text.empty()) {
    SIM_LOG(Error, "Unable to achieve URL from save panel");
    return std::nullopt;
  }
  return text;
}

// Whether the dialog program has ended, without waiting. Called with the
// mutex held; logs nothing (the log reaches the application's messengers).
void poll(Request& request) {
  if (request.ended) {
    return;
  }
  readOutput(request);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(request.pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) {
    return;  // still open
  }
  if (reaped < 0) {
    // Reaped by someone else (an application that ignores SIGCHLD, or one
    // that waits for any child): the end of its output tells that it ended,
    // what it wrote whether a file was chosen.
    if (!request.outputEnded) {
      return;
    }
    request.exitCode = request.text.empty() ? 1 : 0;
  } else {
    readOutput(request);  // what it wrote before it exited
    request.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  request.pid = -1;
  request.ended = true;
  closeOutput(request);
}

// Ends the dialog program: SIGTERM, then SIGKILL when it is still there after
// the grace period.
void endProgram(Request& request) {
  closeOutput(request);
  if (request.pid < 0) {
    return;
  }
  kill(request.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
  bool killed = false;
  for (;;) {
    const pid_t reaped = waitpid(request.pid, nullptr, WNOHANG);
    if (reaped != 0 && !(reaped < 0 && errno == EINTR)) {
      break;  // reaped, or not ours to reap any more
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(request.pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  request.pid = -1;
}

// Closes this process's open dialog and drops the callbacks that wait for
// delivery. A process that is ending with live handles keeps them instead
// (it destroys nothing, see sim_process_end.h): what they hold may still be
// in use on other threads.
void closeAll() {
  Dialogs& state = dialogs();
  std::optional<Request> closed;
  auto dropped = std::make_unique<std::vector<std::shared_ptr<Callback>>>();
  {
    std::lock_guard lock(state.mutex);
    if (!process_end::madeHere(state.process)) {
      return;  // nothing of it is this process's own
    }
    closed = std::move(state.current);
    state.current.reset();
    dropped->swap(state.refused);
  }
  if (closed) {
    endProgram(*closed);
    dropped->push_back(std::move(closed->callback));
  }
  if (process_end::ending()) {
    static_cast<void>(dropped.release());
  }
}

// Starts the dialog program with `arguments`, its standard output on a
// non-blocking pipe; false when it could not be started.
bool start(const std::vector<std::string>& arguments, Request& request) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProgram));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  // Our end is read without waiting; the dialog's end stays blocking.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The dialog gets the standard descriptors only: it lives beside the
  // application, and would otherwise keep the application's files, pipes and
  // sockets open for as long as it stays open (and its own end of them
  // beyond the application's).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return false;
  }
  request.pid = pid;
  request.output = fds[0];
  return true;
}

std::optional<std::vector<std::string>> argumentsFor(const std::string& title, bool save,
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
  return arguments;
}

class FileDialogServiceLinux : public FileDialogService {
 public:
  ~FileDialogServiceLinux() override { closeAll(); }

  void chooseFile(const std::string& title, bool save, bool /*unused*/, const std::vector<ExtensionInfo>& extensions,
                  std::shared_ptr<Callback> callback) const override {
    const auto arguments = argumentsFor(title, save, extensions);
    Dialogs& state = dialogs();
    bool refused = false;
    bool notStarted = false;
    {
      std::lock_guard lock(state.mutex);
      adopt(state);
      if (state.current) {
        state.refused.push_back(std::move(callback));
        refused = true;
      } else {
        Request& request = state.current.emplace();
        request.callback = std::move(callback);
        request.ended = !arguments || !start(*arguments, request);
        notStarted = arguments && request.ended;
      }
    }
    // Logged outside the lock: the log reaches the application's messengers.
    if (refused) {
      SIM_LOG(Info, "A file dialog is open already: \"%s\" is not shown", title.c_str());
    } else if (notStarted) {
      SIM_LOG(Error, "Unable to show the file dialog: %s could not be started", kProgram);
    }
  }

  bool dialogOpen() const override {
    Dialogs& state = dialogs();
    std::lock_guard lock(state.mutex);
    adopt(state);
    return state.current.has_value();
  }

  void deliverAnswers() const override {
    Dialogs& state = dialogs();
    std::optional<Request> done;
    std::vector<std::shared_ptr<Callback>> refused;
    {
      std::lock_guard lock(state.mutex);
      adopt(state);
      if (state.current) {
        poll(*state.current);
        if (state.current->ended) {
          done = std::move(state.current);
          state.current.reset();
        }
      }
      refused.swap(state.refused);
    }
    // Outside the lock: a callback may ask for the next dialog.
    if (done) {
      const std::optional<std::string> path =
          done->exitCode ? answerOf(*done->exitCode, std::move(done->text)) : std::nullopt;
      if (done->callback && *done->callback) {
        (*done->callback)(path);
      }
    }
    for (const auto& callback : refused) {
      if (callback && *callback) {
        (*callback)(std::nullopt);
      }
    }
  }

  void closeDialogs() const override { closeAll(); }
};

}  // namespace

FileDialogService* FileDialogService::instance() {
  struct make_shared_enabler : FileDialogServiceLinux {};
  return ServiceManager::getInstance().getService<FileDialogService, make_shared_enabler>().get();
}

}  // namespace tessaly
