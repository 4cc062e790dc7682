#pragma once

// Helpers shared by the server's tests: temporary folders, child processes
// with their output in files, captured log lines and loopback channels.
#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrel_test {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to a file of that name in the folder; returns its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

// A child process whose standard output and error go to files.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills the process when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text`; false on time-out or exit.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // The exit status, or nothing when the process has not exited in time.
  // A process ended by a signal reports 128 + the signal number.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// `ambrel` started on a free loopback port (--port 0), ready to serve.
struct Ambrel {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};
// Starts ambrel with the arguments and "--port 0"; fails the test when it
// does not report "Server started on 127.0.0.1:<port>".
Ambrel startAmbrel(std::vector<std::string> args);

// A channel of its own (its own connection, so its own peer address) to the
// loopback port.
std::shared_ptr<grpc::Channel> loopbackChannel(int port);

// Every log line of the process from the time of construction on, as
// "[channel][LEVEL]: text". Lines are also printed to standard output.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  // Lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) const;
  // Waits until a line contains `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) const;

 private:
  std::size_t start_;
};

// Polls `done` until it holds; false when it still does not after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

// Path of the bundled scene.
std::string bundledScene();

}  // namespace ambrel_test
