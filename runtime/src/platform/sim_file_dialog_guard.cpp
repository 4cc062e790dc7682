// The file dialog's guard program (see sim_file_dialog_guard.h): the dialog
// program's parent, so that the dialog ends with the application that asked
// for it, also when that application is killed, and is reaped as soon as it
// ends. A program of its own, single-threaded, so that none of this depends
// on the application's threads: the death signal a process can ask for is
// sent when the *thread* that made it ends, and the application's frame
// thread may end long before the application does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/sim_file_dialog_guard.h"

namespace {

using namespace tessaly::file_dialog_guard;

// A descriptor of the process `pid` (close-on-exec), readable once it has
// ended; -1 on failure. (The C library's header of it lacks C++ linkage.)
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void report(const char* what, int value) {
  char line[64];
  const int n = std::snprintf(line, sizeof(line), "%s %d\n", what, value);
  // The application may be gone: no SIGPIPE for a socket nobody reads.
  static_cast<void>(send(kChannel, line, static_cast<std::size_t>(n), MSG_NOSIGNAL));
}

void reportEnd(int status) {
  if (WIFEXITED(status)) {
    report(kExited, WEXITSTATUS(status));
  } else {
    report(kSignalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

int reap(pid_t dialog) {
  int status = 0;
  while (waitpid(dialog, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether `fd` became readable within `timeoutMs`.
bool readable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  int n;
  while ((n = poll(&entry, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// Runs the dialog program `argv` as a child and watches it, the service's
// socket and the application (`application`, a process descriptor) until
// the dialog has ended; reports how.
int watch(int application, char** argv) {
  const pid_t self = getpid();
  int startError[2];
  if (pipe2(startError, O_CLOEXEC) != 0) {
    report(kUnstarted, errno);
    return 0;
  }
  const pid_t dialog = fork();
  const int forkError = errno;
  if (dialog == 0) {
    // Ends with this process, and not at all when this process ended before
    // the request took hold.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) {
      _exit(127);
    }
    execvp(argv[0], argv);
    const int error = errno;
    static_cast<void>(write(startError[1], &error, sizeof(error)));
    _exit(127);
  }
  close(startError[1]);
  if (dialog < 0) {
    report(kUnstarted, forkError);
    return 0;
  }
  int error = 0;
  ssize_t n;
  while ((n = read(startError[0], &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  close(startError[0]);
  if (n == static_cast<ssize_t>(sizeof(error))) {
    reap(dialog);
    report(kUnstarted, error);
    return 0;
  }

  const int dialogEnd = pidfdOpen(dialog);
  if (dialogEnd < 0) {
    const int openError = errno;
    kill(dialog, SIGKILL);
    reap(dialog);
    report(kUnstarted, openError);
    return 0;
  }
  pollfd watched[] = {{dialogEnd, POLLIN, 0}, {kChannel, POLLIN, 0}, {application, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // cannot watch any more: end the dialog
    }
    if (watched[0].revents != 0) {
      reportEnd(reap(dialog));
      return 0;
    }
    if (watched[1].revents != 0 || watched[2].revents != 0) {
      break;  // closed by the service, or the application has ended
    }
  }
  kill(dialog, SIGTERM);
  if (!readable(dialogEnd, static_cast<int>(kTermGrace.count()))) {
    kill(dialog, SIGKILL);
  }
  reportEnd(reap(dialog));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <application pid> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  fcntl(kChannel, F_SETFD, FD_CLOEXEC);
  const pid_t application = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  // The application is the parent; once the descriptor is held and the
  // parent is still the application, the descriptor is the application's
  // (its process id cannot have been reused while it was alive).
  if (getppid() != application) {
    report(kUnstarted, ESRCH);
    return 0;
  }
  const int held = pidfdOpen(application);
  if (held < 0 || getppid() != application) {
    report(kUnstarted, held < 0 ? errno : ESRCH);
    return 0;
  }
  const pid_t watcher = fork();
  if (watcher < 0) {
    report(kUnstarted, errno);
    return 0;
  }
  if (watcher > 0) {
    // The application reaps this process at once; the watcher lives on
    // without a parent to wait for it, and the system reaps it.
    _exit(0);
  }
  return watch(held, argv + 2);
}
