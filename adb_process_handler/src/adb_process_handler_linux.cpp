// The Linux handler: /proc for running adb processes, posix_spawn for runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veloxa/String.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "adb_process_handler.h"

// Handed to posix_spawn so that the child inherits this process's environment, including changes
// made with setenv.
extern char** environ;

namespace adb_process_handler {

namespace {

// The regular-file test is needed because a directory can also pass the X_OK check. Errors such as
// a folder that may not be entered count as "not executable" and do not throw.
bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Resetting the descriptor to -1 makes a second call harmless; otherwise it could close an
// unrelated file that had since received the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available on `fd` into `into`; false at end of file or error.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe that is still open ends the loop here, which works only on a non-blocking
    // descriptor; a blocking one would stall in read and defeat the time limit.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Trimming comes first so that leading blank lines do not give an empty result: "\nerror: x\nmore"
// yields "error: x".
std::string firstLine(const std::string& text) {
  veloxa::StringPiece trimmed = veloxa::trimWhitespace(veloxa::StringPiece(text.data(), text.data() + text.size()));
  std::string t(trimmed.begin(), trimmed.end());
  return t.substr(0, t.find('\n'));
}

std::string joined(const Args& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// Returns the first match in the order /proc lists it, and leaves `path` empty when there is none.
// A process may end during the scan, so an entry that can't be read is skipped.
bool AdbProcessHandlerLinux::getActiveAdbPath(fs::path& path) {
  path.clear();
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are process folders.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == "0") continue;
    std::ifstream comm(entry.path() / "comm");
    std::string processName;
    if (!comm || !std::getline(comm, processName) || processName != "adb") continue;
    std::error_code linkError;
    fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (linkError || exe.empty()) continue;
    // A script named adb shows its interpreter as the executable; running
    // that with adb's arguments would run the shell, not adb.
    if (exe.filename() != "adb") continue;
    // A replaced executable shows as "<path> (deleted)"; it cannot be run again.
    if (!isExecutableFile(exe)) continue;
    path = exe;
    return true;
  }
  return false;
}

std::vector<fs::path> AdbProcessHandlerLinux::installLocations() const {
  std::vector<fs::path> locations;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    locations.push_back(fs::path(home) / "Android/Sdk/platform-tools/adb");
  }
  locations.emplace_back("/usr/lib/android-sdk/platform-tools/adb");
  return locations;
}

// Gathers candidates in order of preference, PATH before the install locations, and takes the
// first that is an executable file. On failure `path` is cleared, so a caller's old value does not
// survive.
bool AdbProcessHandlerLinux::guessAdbPath(fs::path& path) {
  std::vector<fs::path> candidates;
  if (const char* envPath = std::getenv("PATH")) {
    std::string value = envPath;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = value.find(':', start);
      const std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Empty and relative pieces would search the working directory.
      if (!piece.empty() && piece.front() == '/') candidates.push_back(fs::path(piece) / "adb");
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const fs::path& location : installLocations()) candidates.push_back(location);
  for (const fs::path& candidate : candidates) {
    if (isExecutableFile(candidate)) {
      path = candidate;
      return true;
    }
  }
  path.clear();
  return false;
}

// Spawns the child with both output streams on pipes, then alternates between checking for its
// exit and reading the pipes, since a full pipe would block the child. `output` and `exitCode` are
// written only after the child has ended within the limit.
bool AdbProcessHandlerLinux::runCmd(const Args& argv, std::string& output,
                                    const std::optional<fs::path>& workingDirectory,
                                    std::chrono::milliseconds timeout, int* exitCode) {
  if (argv.empty()) return false;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. The dup2
  // actions below give the child copies without that flag, as its standard output and error.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so the child can't wait on or consume the
  // caller's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory->c_str());

  std::vector<char*> cargv;
  // The pointers borrow the strings in `argv`, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes a path and does no PATH search, unlike posix_spawnp. It returns the error
  // number directly.
  const int spawnError = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would not report end of file even after the
  // child closed its own.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (spawnError != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    log(LogLevel::Error, "Cannot run " + argv[0] + ": " + std::strerror(spawnError));
    return false;
  }
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

  std::string out;
  std::string err;
  bool outOpen = true;
  bool errOpen = true;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until the child has exited and both pipes are drained; a server
  // that adb leaves behind may keep a copy of the pipes open, so the child's
  // exit, not the pipes' end, ends the run.
  while (true) {
    // Exit is checked before the final drain: whatever the child wrote is in the pipes by then, so
    // nothing of its output is missed. It also comes before the deadline test, so a child that has
    // just finished is not reported as timed out.
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) exited = true;
    }
    if (exited) {
      if (outOpen) drain(outPipe[0], out);
      if (errOpen) drain(errPipe[0], err);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      closeFd(outPipe[0]);
      closeFd(errPipe[0]);
      log(LogLevel::Error, "adb command timed out and was stopped: " + joined(argv));
      return false;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[count++] = {errPipe[0], POLLIN, 0};
    // Waits at most 50 ms so that an exit is noticed soon even if the pipes stay silent. The added
    // 1 makes up for truncation: with 10.4 ms left the wait is 11 ms, and with 0.4 ms left it is
    // 1, not a busy loop of zero waits.
    const int waitMs = static_cast<int>(std::min<long long>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    // The child has closed both streams but still runs, so there is nothing to poll and only its
    // exit or the deadline remains.
    if (count == 0) {
      ::usleep(static_cast<useconds_t>(waitMs) * 1000);
      continue;
    }
    ::poll(fds, count, waitMs);
    // A stream at its end is left out of later polls, since poll would return at once for it each
    // time.
    if (outOpen && !drain(outPipe[0], out)) outOpen = false;
    if (errOpen && !drain(errPipe[0], err)) errOpen = false;
  }
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);

  // A child ended by a signal gets 128 plus the signal number, as shells report it: SIGKILL, 9,
  // gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (exitCode) *exitCode = code;
  if (code != 0) {
    log(LogLevel::Error, "adb exited with status " + std::to_string(code) + ": " + firstLine(err));
  }
  if (!out.empty()) {
    // `trimmed` points into `out`, so it must be copied while `out` is alive.
    veloxa::StringPiece trimmed =
        veloxa::trimWhitespace(veloxa::StringPiece(out.data(), out.data() + out.size()));
    output.append(trimmed.begin(), trimmed.end());
  }
  return true;
}

}  // namespace adb_process_handler
