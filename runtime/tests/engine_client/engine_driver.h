#pragma once

// The engine client's driver: runs each seed as a child process (so that a
// crash, an abort or a hang is caught and reported with its seed), serves the
// child's server commands with an environment server it owns on the fixed
// port, keeps an X server for the seeds in window mode, and judges what the
// child printed: its faults, the signal that ended it, the alpha-blend room
// check, the runtime's error lines (counted and shown), and the resident
// memory of the client and of the server across seeds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaly::engine_client {

struct DriverOptions {
  std::string clientPath;
  std::string manifest;
  std::string keepDir;  // traces and output of failing seeds are kept here
  bool keepAll = false;  // and those of every seed
  double watchdogSeconds = 1.0;
  double seedTimeoutSeconds = 240.0;
};

struct SeedOutcome {
  std::uint64_t seed = 0;
  bool window = false;
  bool passthrough = false;
  int waitStatus = -1;
  bool timedOut = false;
  double seconds = 0.0;
  std::vector<std::string> faults;  // "kind: detail", the child's and the driver's
  std::map<std::string, int> runtimeErrors;  // the runtime's error lines, without their times
  std::string plan;
  std::string output;
  std::string tracePath;
  long peakKilobytes = -1;
  long endKilobytes = -1;
  std::vector<long> sessionKilobytes;
  long serverKilobytes = -1;  // the environment server's after the seed
  std::size_t serverRefusals = 0;  // clients the server refused as "too many" during the seed

  bool ok() const { return faults.empty(); }
  std::string mode() const { return window ? "window" : "batch"; }
  // The command that runs this seed alone.
  std::string replay() const;
  // Everything a reader needs about a failed seed: faults, replay, plan, the
  // threads' last calls, stacks.
  std::string report() const;
  // One line: seed, mode, time, faults or "ok", runtime error lines.
  std::string summary() const;
};

class Driver {
 public:
  explicit Driver(DriverOptions options);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Whatever stops the driver from running seeds of this kind (a port taken,
  // no X server); empty when it can.
  std::string prepare(bool window, bool passthrough);
  SeedOutcome run(std::uint64_t seed, bool window);

  // Whether the client's and the server's resident memory stayed bounded
  // over the seeds run so far; `why` says which did not.
  bool memoryBounded(std::string& why) const;
  std::string memorySummary() const;

 private:
  struct Servers;
  DriverOptions options_;
  std::unique_ptr<Servers> servers_;
  std::vector<long> clientPeaks_;
  std::vector<long> serverSamples_;
};

}  // namespace tessaly::engine_client
