#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> list;
  list.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) {
    list.push_back(const_cast<char*>(argument.c_str()));
  }
  list.push_back(nullptr);
  return list;
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment) {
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
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  unlink(outPath);
  unlink(errPath);
  return result;
}

TempHome::TempHome(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempHome::~TempHome() {
  if (!path_.empty()) {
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
