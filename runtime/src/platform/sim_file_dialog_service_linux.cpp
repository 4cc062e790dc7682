// The file dialog on Linux: zenity's file selection (Debian package "zenity")
// run from an argument vector, never through a shell, so no title or pattern
// can change what runs.
//
// The dialog runs beside the application's frames. chooseFile starts the
// dialog's guard (tessaly_file_dialog_guard, beside the runtime's library;
// see sim_file_dialog_guard.h), which runs zenity with its standard output on
// a non-blocking pipe of ours and returns; each ended frame of the desktop
// window (deliverAnswers) reads what zenity wrote and what the guard
// reported. Once the guard has reported zenity's end, the answer is handed
// to the callback there, on the frame thread. No thread of ours reads the
// pipe: the callbacks change the state of tool-window sections and
// capturers, which only the frame thread touches.
//
// The guard is zenity's parent, not the application: it reaps zenity when it
// ends, frames or not, and ends it when the application's process ends,
// however it ended (SIGKILL included). zenity starts with the default signal
// mask and dispositions, whatever the application blocks or ignores. The
// application reaps only the guard's first process, at once, in chooseFile,
// and no other child.
//
// One dialog at a time, as the modal panels of a desktop application: a
// request made while another waits for its answer shows no dialog and is
// answered with nothing, in the frame that delivers the waiting request's
// answer and just before it, so that a caller that asked twice ends with the
// answer of the dialog it saw. The open dialog ends with what asked for it:
// the desktop window closes it when its session's tool UI goes away, the
// end of a process that ends with live handles closes it (sim_process_end.cpp),
// and so does the service's teardown at the end of any other. A forked
// child's copy of its parent's dialog stays the parent's: the child neither
// reads its answer nor ends it.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "logs/sim_log.h"
#include "platform/sim_file_dialog_guard.h"
#include "platform/sim_file_dialog_service.h"
#include "platform/sim_platform_utils.h"
#include "sim_process_end.h"
#include "sim_service_manager.h"

extern char** environ;

namespace tessaly {

namespace {

using Callback = FileDialogService::Callback;
namespace guard = file_dialog_guard;

constexpr const char* kProgram = "zenity";
// The guard's first process exits as soon as its watcher runs: one that has
// not within this time is ended, and the request answered with nothing.
constexpr std::chrono::milliseconds kGuardStartLimit{2000};

// The request being served: its dialog while it runs, then how it ended
// until its answer is delivered.
struct Request {
  std::shared_ptr<Callback> callback;
  // The requests refused while this one waited: answered with nothing just
  // before it.
  std::vector<std::shared_ptr<Callback>> refused;
  int output = -1;   // the read end of the dialog's standard output
  int channel = -1;  // our end of the guard's socket
  std::string text;    // what the dialog wrote
  std::string report;  // what the guard reported
  bool ended = false;  // the dialog ended (or none was shown); the answer is due
  // How it ended: its exit status, -1 for a signal; none when no dialog was
  // shown (`unstarted`: the guard could not start zenity, logged when the
  // answer is delivered; otherwise logged already).
  std::optional<int> exitCode;
  bool unstarted = false;
};

// The dialog state of the process. It outlives every static object (never
// destroyed), so that the end of the process finds it whole whenever it runs.
struct Dialogs {
  std::mutex mutex;
  int process = 0;  // the process whose requests these are
  std::optional<Request> current;
  // The callbacks of the dialogs that a process ending with live handles
  // closed: kept, not destroyed (see closeAll), and reachable from here.
  std::vector<std::shared_ptr<Callback>> keptAtEnd;
};

Dialogs& dialogs() {
  static Dialogs* const state = new Dialogs;
  return *state;
}

// A fork while another thread is inside a call of the service would leave
// the child a copy of the state's mutex held by a thread the child does not
// have, and the child's first call (its end closes the dialogs) would wait
// for ever. The fork waits until no thread is inside one (none holds the
// mutex for long), and both processes go on with it free.
void lockForFork() { dialogs().mutex.lock(); }
void unlockAfterFork() { dialogs().mutex.unlock(); }
[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);

void closeDescriptor(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// The state as this process's own: a forked child's copy of its parent's
// requests is set aside (its descriptors closed, which tells the parent's
// guard nothing). Called with the mutex held.
void adopt(Dialogs& state) {
  if (process_end::madeHere(state.process)) {
    return;
  }
  if (state.current) {
    closeDescriptor(state.current->output);
    closeDescriptor(state.current->channel);
  }
  state.current.reset();
  state.process = process_end::thisProcess();
}

// Appends what `fd` has for now to `text`; false once it has ended (or failed).
bool readAvailable(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
}

// How the dialog ended, from the guard's report.
void takeReport(Request& request) {
  char what[16] = {};
  int value = 0;
  if (std::sscanf(request.report.c_str(), "%15s %d", what, &value) == 2) {
    if (std::strcmp(what, guard::kExited) == 0) {
      request.exitCode = value;
      return;
    }
    if (std::strcmp(what, guard::kUnstarted) == 0) {
      request.unstarted = true;
      return;
    }
  }
  request.exitCode = -1;  // by a signal, or the guard ended without a report
}

// The answer of a dialog that ended with `exitCode` (-1: by a signal) after
// writing `text`.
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

// Whether the dialog has ended, without waiting: the guard reports its end
// and then closes its socket. Called with the mutex held; logs nothing (the
// log reaches the application's messengers).
void poll(Request& request) {
  if (request.ended) {
    return;
  }
  if (request.output >= 0 && !readAvailable(request.output, request.text)) {
    closeDescriptor(request.output);
  }
  if (readAvailable(request.channel, request.report)) {
    return;  // still open
  }
  // The guard has reaped the dialog: what it wrote is in the pipe.
  if (request.output >= 0) {
    readAvailable(request.output, request.text);
  }
  closeDescriptor(request.output);
  closeDescriptor(request.channel);
  takeReport(request);
  request.ended = true;
}

// Closes the dialog: the guard ends it (SIGTERM, then SIGKILL after its
// grace period) and closes its socket once it has reaped it.
void endDialog(Request& request) {
  closeDescriptor(request.output);
  if (request.channel < 0) {
    return;
  }
  static_cast<void>(send(request.channel, &guard::kClose, 1, MSG_NOSIGNAL));
  // The guard closes its end once it has reaped the dialog, within its grace
  // period; one that does not by a second later is not waited for (its
  // watcher still ends the dialog, and the system reaps both).
  const auto deadline = std::chrono::steady_clock::now() + guard::kTermGrace + std::chrono::seconds(1);
  std::string rest;
  while (readAvailable(request.channel, rest)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd readable{request.channel, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(left.count()));
  }
  closeDescriptor(request.channel);
}

// Closes this process's open dialog and drops the callbacks that wait for
// delivery. A process that is ending with live handles keeps them instead
// (it destroys nothing, see sim_process_end.h): what they hold may still be
// in use on other threads. They stay reachable from the state, which is
// never destroyed.
void closeAll() {
  Dialogs& state = dialogs();
  std::optional<Request> closed;
  {
    std::lock_guard lock(state.mutex);
    if (!process_end::madeHere(state.process)) {
      return;  // nothing of it is this process's own
    }
    closed = std::move(state.current);
    state.current.reset();
  }
  if (!closed) {
    return;
  }
  endDialog(*closed);
  if (process_end::ending()) {
    std::lock_guard lock(state.mutex);
    state.keptAtEnd.push_back(std::move(closed->callback));
    for (auto& callback : closed->refused) {
      state.keptAtEnd.push_back(std::move(callback));
    }
  }
}

// Reaps the guard's first process `pid`, waiting at most kGuardStartLimit;
// false when it had not exited by then (it is then killed and reaped).
bool reapGuard(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kGuardStartLimit;
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  for (;;) {
    const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
    // ECHILD: the application reaps its children itself, and it is gone.
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
      exited = true;
      break;
    }
    if (reaped < 0 && errno == EINTR) {
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    if (handle >= 0) {
      pollfd ended{handle, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    } else {
      usleep(1000);
    }
  }
  if (!exited) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (handle >= 0) {
    close(handle);
  }
  return exited;
}

enum class Started { Yes, No, Stuck };

// Starts the dialog's guard for zenity with `arguments`, the dialog's
// standard output on a non-blocking pipe: No when it could not be started,
// Stuck when its first process (which exits as soon as its watcher runs)
// did not exit in time, and was ended; a watcher it made ends the dialog
// once our ends are closed.
Started start(const std::vector<std::string>& arguments, Request& request, const std::string& guardPath) {
  const std::string application = std::to_string(getpid());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(guardPath.c_str()));
  argv.push_back(const_cast<char*>(application.c_str()));
  argv.push_back(const_cast<char*>(kProgram));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  int output[2] = {-1, -1};
  int channel[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0) {
    return Started::No;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    close(output[0]);
    close(output[1]);
    return Started::No;
  }
  // Our ends are read without waiting; the dialog's end stays blocking.
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  fcntl(channel[0], F_SETFL, fcntl(channel[0], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channel[1], guard::kChannel);
  // The guard gets the standard descriptors and its channel only, the dialog
  // the standard ones: they live beside the application, and would otherwise
  // keep the application's files, pipes and sockets open for as long as the
  // dialog stays open (and their own end of them beyond the application's).
  posix_spawn_file_actions_addclosefrom_np(&actions, guard::kChannel + 1);
  // None of the signals the application blocks or ignores: a dialog that
  // blocked SIGTERM would take the guard's grace period and SIGKILL at every
  // close, one that ignored SIGINT would outlive a Ctrl+C.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, guardPath.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  close(channel[1]);
  if (error != 0) {
    close(output[0]);
    close(channel[0]);
    return Started::No;
  }
  if (!reapGuard(pid)) {
    close(output[0]);
    close(channel[0]);
    return Started::Stuck;
  }
  request.output = output[0];
  request.channel = channel[0];
  return Started::Yes;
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
    const std::string guardPath =
        (PlatformUtils::getInstance()->currentDynamicLibraryPath().parent_path() / guard::kProgram).string();
    Dialogs& state = dialogs();
    bool refused = false;
    Started started = Started::Yes;
    {
      std::lock_guard lock(state.mutex);
      adopt(state);
      if (state.current) {
        state.current->refused.push_back(std::move(callback));
        refused = true;
      } else {
        Request& request = state.current.emplace();
        request.callback = std::move(callback);
        started = arguments ? start(*arguments, request, guardPath) : Started::No;
        // Not shown: answered with nothing in the next delivery.
        request.ended = !arguments || started != Started::Yes;
      }
    }
    // Logged outside the lock: the log reaches the application's messengers.
    if (refused) {
      SIM_LOG(Info, "A file dialog is open already: \"%s\" is not shown", title.c_str());
    } else if (arguments && started == Started::No) {
      SIM_LOG(Error, "Unable to show the file dialog: %s could not be started", guardPath.c_str());
    } else if (started == Started::Stuck) {
      SIM_LOG(Error, "Unable to show the file dialog: %s did not return within %d ms and was ended", guardPath.c_str(),
              static_cast<int>(kGuardStartLimit.count()));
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
    }
    if (!done) {
      return;
    }
    // Outside the lock: a callback may ask for the next dialog.
    for (const auto& callback : done->refused) {
      if (callback && *callback) {
        (*callback)(std::nullopt);
      }
    }
    std::optional<std::string> path;
    if (done->unstarted) {
      SIM_LOG(Error, "Unable to show the file dialog: %s could not be started", kProgram);
    } else if (done->exitCode) {
      path = answerOf(*done->exitCode, std::move(done->text));
    }
    if (done->callback && *done->callback) {
      (*done->callback)(path);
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
