/*
 * Runs the server as a forked child whose standard output and error go to a temporary file. That
 * log is how start learns that the server is ready and what count searches, and it is read afresh
 * each time. pid_ is positive while there is a child to signal or reap and goes back to -1 once it
 * is reaped.
 */
#include "ambrel_child.h"

#include "port_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaly::test {

std::string AmbrelChild::output() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, as the search
// advances by its length.
std::size_t AmbrelChild::count(const std::string& text) const {
  const std::string all = output();
  std::size_t found = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
    ++found;
  }
  return found;
}

long AmbrelChild::residentKilobytes() const {
  if (pid_ <= 0) {
    return -1;
  }
  std::ifstream in("/proc/" + std::to_string(static_cast<long>(pid_)) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops before the
      // unit.
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

bool AmbrelChild::start(std::string& error) {
  stop();
  // A server already on the port would share it and take our clients.
  error = portHolderAfterChance(33792);
  if (!error.empty()) {
    return false;
  }
  char pattern[] = "/tmp/ambrel_child_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) {
    error = "no log file";
    return false;
  }
  log_ = pattern;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    execl(AMBREL_PATH, AMBREL_PATH, AMBREL_SCENE, "--port", "33792", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  close(fd);
  pid_ = pid;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (output().find("Server started on 127.0.0.1:33792") != std::string::npos) {
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so a later stop must not signal a pid that may be reused.
      pid_ = -1;
      error = "ambrel ended before serving (is port 33792 busy?): " + output();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "ambrel did not report serving on 33792: " + output();
  stop();
  return false;
}

// Waits without a time limit, so the signal has to be one that ends the process.
void AmbrelChild::kill(int signal) {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, signal);
  // A stopped process takes no signal but SIGKILL until it continues.
  ::kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void AmbrelChild::signal(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

void AmbrelChild::stop() {
  kill(SIGTERM);
  if (!log_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
    log_.clear();
  }
}

}  // namespace tessaly::test
