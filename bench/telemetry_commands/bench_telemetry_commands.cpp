// The cost of one startCommand/endCommand pair of the telemetry manager, as
// the command hooks run it around every OpenXR command: with Full consent
// (two readings of the command clock, the command counted in the calling
// thread's own counters, rollups built once a second) and with Anonymous
// consent (nothing is counted).
// Its peer is the least such a measurement can cost: a bare
// std::unordered_map update under a std::mutex. The three run interleaved,
// round after round, and the fastest round of each is kept.
//
//   bench_telemetry_commands [pairs per round] [rounds]
//
// Target: the pair within 2x of the bare update.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sim_configuration_registry.h"
#include "support/best_of.h"
#include "telemetry/sim_command_clock.h"
#include "telemetry/sim_telemetry_service.h"

namespace {

namespace fs = std::filesystem;

const char* const kCommands[] = {"xrWaitFrame", "xrBeginFrame", "xrLocateViews", "xrEndFrame"};

// The manager with an upload endpoint as if configured, and a back end that sends nothing.
class BenchManager : public tessaly::TelemetryManager {
 public:
  BenchManager() { disabled_ = false; }
};

struct Stats {
  std::uint64_t calls = 0;
  std::int64_t durationNs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 400000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

  // A private home with a quiet configuration, before any service exists.
  char pattern[] = "/tmp/bench_telemetry_XXXXXX";
  const fs::path home = mkdtemp(pattern);
  const fs::path config = home / "config.json";
  std::ofstream(config) << R"({ "log_level": "none" })" << "\n";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  setenv("VEXA_TESSALY_CONFIG_JSON", config.c_str(), 1);

  BenchManager manager;
  manager.startTelemetry();
  tessaly::ConfigurationManager* configuration = tessaly::ConfigurationRegistry::instance();

  std::mutex mutex;
  std::unordered_map<std::string, Stats> map;
  map.max_load_factor(1.0f);
  const std::string keys[] = {kCommands[0], kCommands[1], kCommands[2], kCommands[3]};

  auto ours = [&manager, pairs] {
    for (int i = 0; i < pairs; ++i) {
      const char* name = kCommands[i & 3];
      manager.startCommand(name);
      manager.endCommand(name, XR_SUCCESS);
    }
  };
  auto peer = [&] {
    for (int i = 0; i < pairs; ++i) {
      std::lock_guard lock(mutex);
      Stats& stats = map[keys[i & 3]];
      ++stats.calls;
      stats.durationNs += i;
    }
  };

  // The floor of any duration measurement: two readings of the steady clock.
  std::int64_t sink = 0;
  auto clocks = [&sink, pairs] {
    for (int i = 0; i < pairs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      sink += (std::chrono::steady_clock::now() - start).count();
    }
  };

  // The floor of the measurement as the manager takes it: two readings of the command clock.
  const tessaly::CommandClock::Rate& commandClock = tessaly::CommandClock::rate();
  std::uint64_t tickSink = 0;
  auto counters = [&tickSink, &commandClock, pairs] {
    for (int i = 0; i < pairs; ++i) {
      const std::uint64_t start = commandClock.read();
      tickSink += commandClock.read() - start;
    }
  };

  double bestPeer = 1e30, bestFull = 1e30, bestAnonymous = 1e30, bestClocks = 1e30, bestCounters = 1e30;
  for (int round = 0; round < rounds; ++round) {
    bestPeer = std::min(bestPeer, bench::bestOf(1, peer));
    configuration->setValue(tessaly::utils::toJsonPtr("telemetry/consent_full"), true);
    bestFull = std::min(bestFull, bench::bestOf(1, ours));
    configuration->setValue(tessaly::utils::toJsonPtr("telemetry/consent_full"), false);
    bestAnonymous = std::min(bestAnonymous, bench::bestOf(1, ours));
    bestClocks = std::min(bestClocks, bench::bestOf(1, clocks));
    bestCounters = std::min(bestCounters, bench::bestOf(1, counters));
  }
  const double ns = 1e9 / pairs;
  std::printf("telemetry command measurement, %d pairs per round, best of %d interleaved rounds\n", pairs, rounds);
  std::printf("  bare unordered_map update under a mutex : %7.1f ns\n", bestPeer * ns);
  std::printf("  startCommand/endCommand, Full consent   : %7.1f ns  (%.2fx the bare update)\n", bestFull * ns,
              bestFull / bestPeer);
  std::printf("  startCommand/endCommand, Anonymous      : %7.1f ns  (%.2fx the bare update)\n", bestAnonymous * ns,
              bestAnonymous / bestPeer);
  std::printf("  two steady_clock readings (reference)   : %7.1f ns  (%.2fx the bare update)\n", bestClocks * ns,
              bestClocks / bestPeer);
  std::printf("  two command clock readings (%s)  : %7.1f ns  (%.2fx the bare update)\n",
              commandClock.counter ? "counter" : "steady ", bestCounters * ns, bestCounters / bestPeer);
  std::printf("  target: within 2x of the bare update: %s\n",
              bestFull <= 2.0 * bestPeer && bestAnonymous <= 2.0 * bestPeer ? "met" : "NOT met");
  std::error_code error;
  fs::remove_all(home, error);
  return sink == -1 || tickSink == 1 ? 1 : 0;
}
