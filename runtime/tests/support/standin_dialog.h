#pragma once

// The stand-in for zenity that the file-dialog tests run in its place
// (standin_dialog/zenity, a small shell program): put first on PATH, it
// records each run's arguments and process id, stays open while the test
// holds it, as a dialog the user has not answered yet, and answers as told.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace tessaly::test {

class StandinDialog {
 public:
  // Answers cancel (no output, status 1) until told otherwise; not held.
  // The state lives in a folder of its own, or in `folder` (made by someone
  // else, who removes it).
  StandinDialog();
  explicit StandinDialog(const std::filesystem::path& folder);
  ~StandinDialog();
  StandinDialog(const StandinDialog&) = delete;
  StandinDialog& operator=(const StandinDialog&) = delete;

  // Puts the stand-in first on this process's PATH until the object goes
  // (for the runtime in the test's own process).
  void install();
  // The environment entries that give a child process the stand-in: PATH
  // with it first, and its state folder.
  Environment environment() const;

  // What the next runs write and the status they exit with.
  void answer(const std::string& output, int status);
  // While held, a run stays open; release lets the open runs answer.
  void hold();
  void release();
  // Runs from now on ignore SIGTERM.
  void ignoreTerm();

  // Each run's argument vector, in order.
  std::vector<std::vector<std::string>> runs() const;
  // The process ids of the runs that started, of those that answered, and
  // of those that ended on SIGTERM.
  std::vector<pid_t> started() const;
  std::vector<pid_t> answered() const;
  std::vector<pid_t> terminated() const;
  // The set of signals ("SigBlk": blocked, "SigIgn": ignored) the run
  // `run` started with, one bit per signal as in /proc (signal n is bit
  // n - 1); all ones when it is not known.
  std::uint64_t signalsAtStart(pid_t run, const std::string& set) const;
  // Waits until `count` runs have started (or answered); false at the deadline.
  bool waitStarted(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitAnswered(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::optional<TempHome> own_;
  std::filesystem::path folder_;
  bool installed_ = false;
  std::string savedPath_;
  std::string savedDir_;
};

// Whether the process `pid` still runs (a zombie that no one reaped yet has
// ended).
bool processRunning(pid_t pid);

}  // namespace tessaly::test
