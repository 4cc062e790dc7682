/*
 * Steers a dialog program and reads back what it did, with files in one folder as the only channel
 * between them. Tests write the answer, status, hold and ignore_term files, and read the calls,
 * pid lists and signal sets recorded there. The environment puts the program's directory first on
 * PATH and names the folder; install() applies that to this process, and the destructor puts the
 * old values back.
 */
#include "standin_dialog.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace tessaly::test {

namespace fs = std::filesystem;

namespace {

std::vector<pid_t> pidsIn(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  // A missing file yields no pids, so a run that has not happened yet looks the same as an empty
  // list.
  for (pid_t pid = 0; in >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

bool waitFor(const fs::path& file, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so even a zero timeout looks once.
  while (pidsIn(file).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

StandinDialog::StandinDialog() : own_(std::in_place, "tessaly_standin_dialog"), folder_(own_->path()) {
  answer("", 1);
}

StandinDialog::StandinDialog(const fs::path& folder) : folder_(folder) { answer("", 1); }

StandinDialog::~StandinDialog() {
  // A folder passed in by the caller outlives this object, so the hold file must not be left in
  // it.
  release();
  if (installed_) {
    setenv("PATH", savedPath_.c_str(), 1);
    if (savedDir_.empty()) {
      unsetenv("STANDIN_DIALOG_DIR");
    } else {
      setenv("STANDIN_DIALOG_DIR", savedDir_.c_str(), 1);
    }
  }
}

void StandinDialog::install() {
  // Saved only the first time; a second install would otherwise save the changed values as the
  // originals.
  if (!installed_) {
    savedPath_ = variable("PATH");
    savedDir_ = variable("STANDIN_DIALOG_DIR");
    installed_ = true;
  }
  applyEnvironment(environment());
}

Environment StandinDialog::environment() const {
  // Building on the saved PATH keeps the directory from piling up: with "/usr/bin" saved, repeated
  // calls give "dir:/usr/bin", not "dir:dir:/usr/bin".
  const std::string path = installed_ ? savedPath_ : variable("PATH");
  return {{"PATH", std::string(STANDIN_DIALOG_PROGRAM_DIR) + ":" + path},
          {"STANDIN_DIALOG_DIR", folder_.string()}};
}

void StandinDialog::answer(const std::string& output, int status) {
  std::ofstream(folder_ / "answer") << output;
  std::ofstream(folder_ / "status") << status;
}

void StandinDialog::hold() { std::ofstream(folder_ / "hold") << "held\n"; }

void StandinDialog::release() {
  std::error_code ignored;
  // The error_code overload does not throw on a failed removal, which matters as the destructor
  // calls this.
  fs::remove(folder_ / "hold", ignored);
}

void StandinDialog::ignoreTerm() { std::ofstream(folder_ / "ignore_term") << "yes\n"; }

std::vector<std::vector<std::string>> StandinDialog::runs() const {
  std::vector<std::vector<std::string>> all(1);
  std::ifstream in(folder_ / "calls");
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      all.emplace_back();
    } else {
      all.back().push_back(line);
    }
  }
  // Drops the open last entry, which is either empty or a run without its end mark. Lines a, b,
  // --end--, c give one run, {a, b}.
  all.pop_back();
  return all;
}

std::vector<pid_t> StandinDialog::started() const { return pidsIn(folder_ / "started"); }

std::vector<pid_t> StandinDialog::answered() const { return pidsIn(folder_ / "answered"); }

std::vector<pid_t> StandinDialog::terminated() const { return pidsIn(folder_ / "terminated"); }

std::uint64_t StandinDialog::signalsAtStart(pid_t run, const std::string& set) const {
  std::ifstream in(folder_ / ("signals." + std::to_string(run)));
  std::string name;
  std::string value;
  while (in >> name >> value) {
    if (name == set) return std::stoull(value, nullptr, 16);
  }
  // All bits set stands for "not recorded", so a test that expects a signal's bit to be clear
  // fails instead of passing on a missing file.
  return ~std::uint64_t{0};
}

bool StandinDialog::waitStarted(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor(folder_ / "started", count, timeout);
}

bool StandinDialog::waitAnswered(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor(folder_ / "answered", count, timeout);
}

bool processRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) {
    return false;
  }
  // "pid (command) state ...": the state follows the last ')'.
  const auto close = stat.rfind(')');
  // A zombie (Z) still has its /proc entry but has already exited, so it does not count as
  // running.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace tessaly::test
