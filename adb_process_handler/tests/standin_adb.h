#pragma once

// The stand-in adb for tests: a temporary folder with the answer table and the
// call log, the stand-in's folder first on PATH, and a handler that looks for
// adb on PATH only (no install locations), so that the stand-in is the one found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adb_process_handler.h"

namespace adb_process_handler::test {

class PathOnlyHandler : public AdbProcessHandlerLinux {
 protected:
  std::vector<fs::path> installLocations() const override { return {}; }
};

struct StandinCall {
  long long timeMs = 0;
  Args args;
};

class StandinAdb {
 public:
  StandinAdb() {
    // A folder no other stand-in shares: test programs in PID namespaces of
    // their own have the same small pids, so two test runs side by side
    // would otherwise share (and remove) each other's call logs and tables.
    std::string pattern = (fs::temp_directory_path() / "standin_adb_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no folder for the stand-in adb in " << fs::temp_directory_path();
    }
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (std::string(ADB_STANDIN_DIR) + ":" + oldPath_).c_str(), 1);
    setenv("ADB_STANDIN_LOG", (dir_ / "calls").c_str(), 1);
    setenv("ADB_STANDIN_TABLE", (dir_ / "table").c_str(), 1);
    std::ofstream(dir_ / "table").close();
  }
  ~StandinAdb() {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("ADB_STANDIN_LOG");
    unsetenv("ADB_STANDIN_TABLE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string key(const Args& args) {
    std::string k;
    for (std::size_t i = 0; i < args.size(); ++i) k += (i ? "\x1f" : "") + args[i];
    return k;
  }
  static std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return out;
  }
  // Adds an answer; later answers to the same vector are not read (first line wins).
  void answer(const Args& args, const std::string& out, int exitCode = 0, int delayMs = 0,
              const std::string& err = "") {
    std::ofstream table(dir_ / "table", std::ios::app);
    table << key(args) << '\t' << exitCode << '\t' << delayMs << '\t' << escaped(out) << '\t' << escaped(err)
          << '\n';
  }
  void answerAll(const std::string& out, int exitCode = 0, int delayMs = 0) { answer({"*"}, out, exitCode, delayMs); }
  void clearAnswers() { std::ofstream(dir_ / "table", std::ios::trunc).close(); }

  std::vector<StandinCall> calls() const {
    std::vector<StandinCall> result;
    std::ifstream log(dir_ / "calls");
    std::string line;
    while (std::getline(log, line)) {
      StandinCall call;
      const std::size_t sep = line.find('\x1e');
      call.timeMs = std::stoll(line.substr(0, sep));
      std::string rest = line.substr(sep + 1);
      std::size_t start = 0;
      for (std::size_t end; (end = rest.find('\x1f', start)) != std::string::npos; start = end + 1) {
        call.args.push_back(rest.substr(start, end - start));
      }
      result.push_back(call);
    }
    return result;
  }
  std::vector<Args> argVectors() const {
    std::vector<Args> out;
    for (const StandinCall& c : calls()) out.push_back(c.args);
    return out;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string oldPath_;
};

// Collects the handlers' log lines for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    setLogSink([this](LogLevel, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(text);
    });
  }
  ~CapturedLog() { setLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& part) const {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace adb_process_handler::test
