/*
 * Gathers log output for tests in two ways. In-process, a plugin registered with the output worker
 * stores lines under a mutex and wakes waiting tests. Otherwise a forked child runs the body while
 * the parent drains the child's standard error from a pipe, and only then reaps it, so long output
 * cannot block the child on a full pipe.
 */
#include "TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace telemetry_test {

void CapturePlugin::Write(oqxlog::Level, const char*, const std::string& header, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(header + message);
  }
  changed_.notify_all();
}

std::vector<std::string> CapturePlugin::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Lines stored before the call count too, as the predicate runs once before any waiting. The
// oldest match wins.
std::string CapturePlugin::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

ScopedCapture::ScopedCapture() : plugin_(std::make_shared<CapturePlugin>()) {
  oqxlog::OutputWorkerSingleton::GetInstance().AddPlugin(plugin_);
}

ScopedCapture::~ScopedCapture() { oqxlog::OutputWorkerSingleton::GetInstance().RemovePlugin(plugin_); }

std::vector<std::string> ChildResult::lines() const {
  std::vector<std::string> out;
  std::istringstream in(stderrText);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

ChildResult runInChild(const std::function<void()>& body) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(60);  // a child that hangs ends, and so does the test's read
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    std::exit(0);
  }
  // The read below returns 0 only once every write end is closed, so the parent must drop its own
  // copy first.
  close(fds[1]);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.stderrText.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as the alarm's, gives -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int countContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  // Adds one per matching line, however often the text occurs in it.
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace telemetry_test
