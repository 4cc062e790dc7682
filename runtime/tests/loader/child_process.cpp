/*
 * Runs a program in a forked child whose output streams go to two temporary files, then waits for
 * it and reads the files back. Files can't fill up and block the child as unread pipes would, so
 * waiting before reading is fine.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessaly::test {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream input(path);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}
}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment) {
  char outPath[] = "/tmp/tessaly_child_out_XXXXXX";
  char errPath[] = "/tmp/tessaly_child_err_XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  ChildResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // Runs after the fork, so the parent's own environment stays unchanged.
    for (const auto& [name, value] : environment) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent; 127 follows the shell's convention.
    _exit(127);
  }
  waitpid(pid, &result.status, 0);
  close(outFd);
  close(errFd);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return result;
}

}  // namespace tessaly::test
