#pragma once

// The environment server as a child process on its fixed loopback port, its
// output in a file; killed with the object.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tessaly::test {

class AmbrelChild {
 public:
  AmbrelChild() = default;
  ~AmbrelChild() { stop(); }
  AmbrelChild(const AmbrelChild&) = delete;
  AmbrelChild& operator=(const AmbrelChild&) = delete;

  // Starts ambrel on 127.0.0.1:33792 and waits until it serves; false (with
  // its output in `error`) when it does not. A port something already
  // listens on is not tried: `error` is then the one line naming its holder.
  bool start(std::string& error);
  // Sends `signal` and waits for the process to end.
  void kill(int signal);
  // Sends `signal` and goes on (SIGSTOP, SIGCONT).
  void signal(int signal);
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const;
  // How often `text` occurs in the output so far.
  std::size_t count(const std::string& text) const;
  // The process's resident memory (VmRSS) in kilobytes; -1 when unknown.
  long residentKilobytes() const;
  // Client states the server made (connections) and released (cleanups),
  // from its log lines. A state whose client gave up its connection while it
  // was made (the runtime's call returned before the answer, and the
  // passthrough went) counts as made: it is released as the others are.
  std::size_t connections() const {
    return count("connected to passthrough") - count("already connected to passthrough") +
           count("cancelled its connection, dropping its state");
  }
  std::size_t cleanups() const { return count("Successfully cleaned up graphics resources for client"); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace tessaly::test
