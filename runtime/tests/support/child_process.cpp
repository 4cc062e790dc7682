/*
 * Starts programs with fork and exec under changed environment settings and collects what they
 * print, by one of two routes. runChild sends each stream to a temporary file and reads both back
 * once the program has ended; runHeldOpen reads a pipe while the program runs, so that it can act
 * on the frame lines endedFrames counts. In both, the settings are applied after the fork, which
 * leaves the tests' own environment alone, and a failed exec shows as exit code 127.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tessaly::test {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

void applyEnvironment(const Environment& environment) {
  for (const auto& [name, value] : environment) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

// The pointers borrow the strings of `program` and `arguments`, which must stay alive and
// unchanged until exec.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> list;
  list.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) {
    list.push_back(const_cast<char*>(argument.c_str()));
  }
  list.push_back(nullptr);
  return list;
}

int endedFrames(const std::string& output) {
  static const std::regex frameLine(R"(frameIndex (\d+): creationTime)");
  // A set, since a frame may be logged twice: lines for frames 3, 3 and 4 count as 2.
  std::set<int> frames;
  for (std::sregex_iterator it(output.begin(), output.end(), frameLine), end; it != end; ++it) {
    frames.insert(std::stoi((*it)[1]));
  }
  return static_cast<int>(frames.size());
}

HeldOpenRun runHeldOpen(const std::string& program, const std::vector<std::string>& arguments,
                        const Environment& environment, int enoughFrames, std::chrono::seconds deadline,
                        const std::function<void(pid_t)>& whileRunning) {
  HeldOpenRun run;
  int input[2];
  int output[2];
  if (pipe(input) != 0) return run;
  if (pipe(output) != 0) {
    close(input[0]);
    close(input[1]);
    return run;
  }
  std::vector<char*> argv = argumentVector(program, arguments);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    // Were the child to keep input[1], its own input would never reach its end when the parent
    // closes its copy.
    close(input[0]);
    close(input[1]);
    close(output[0]);
    close(output[1]);
    applyEnvironment(environment);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(input[0]);
  // read reports the end of the output only once no write end is left open, the parent's included.
  close(output[1]);

  bool inputOpen = true;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() > end) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{output[0], POLLIN, 0};
    // The short wait brings a silent program back to the deadline check about every 200 ms.
    if (poll(&fd, 1, 200) <= 0) continue;
    const ssize_t n = read(output[0], buffer, sizeof(buffer));
    if (n <= 0) break;  // the output closed: the program has ended
    run.output.append(buffer, static_cast<std::size_t>(n));
    // Counted over the whole output, as a line may be split between two reads.
    if (inputOpen && enoughFrames > 0 && endedFrames(run.output) >= enoughFrames) {
      if (whileRunning) whileRunning(pid);
      close(input[1]);
      inputOpen = false;
    }
  }
  // Still open when the program ended or was killed before enough frames, or when `enoughFrames`
  // is 0.
  if (inputOpen) close(input[1]);
  close(output[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment) {
  // mkstemp writes the real name into these arrays. Files let the parent wait before reading,
  // where a full pipe would block the child.
  char outPath[] = "/tmp/tessaly_child_out_XXXXXX";
  char errPath[] = "/tmp/tessaly_child_err_XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  ChildResult result;
  auto argv = argumentVector(program, arguments);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    applyEnvironment(environment);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  waitpid(pid, &result.status, 0);
  close(outFd);
  close(errFd);
  // Opened anew by path, so reading starts at the beginning, not at the offset the child's writes
  // left.
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  unlink(outPath);
  unlink(errPath);
  if (WIFSIGNALED(result.status)) {
    // Said where a failing test prints the output: which signal ended the program.
    const int signal = WTERMSIG(result.status);
    result.err += "\n[the program was ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")]\n";
  }
  return result;
}

TempHome::TempHome(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  // mkdtemp replaces the Xs in place, so `pattern` then holds the folder's real name.
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempHome::~TempHome() {
  if (!path_.empty()) {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

Environment loaderEnvironment(const std::string& manifest, const std::filesystem::path& home,
                              const std::string& configFile) {
  return {{"XR_RUNTIME_JSON", manifest}, {"HOME", home.string()},
          {"XDG_DATA_HOME", ""},         {"VEXA_TESSALY_CONFIG_JSON", configFile},
          {"XR_API_LAYER_PATH", ""},     {"XR_ENABLE_API_LAYERS", ""},
          {"XR_LOADER_DEBUG", ""}};
}

}  // namespace tessaly::test
