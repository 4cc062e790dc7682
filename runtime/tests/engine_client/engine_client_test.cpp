// The engine client's seeds under CTest: a fixed set of seeds in batch mode,
// in the window (on an X server of the driver's own) and with passthrough
// (the environment server on its fixed port, stopped, continued, killed and
// restarted under the client); every seed must end without a fault. A failing
// seed is reported whole (its faults, its plan, the last calls of each thread,
// every thread's stack) with the command that replays it alone.
//
// The same program runs seeds outside GoogleTest:
//   runtime_engine_client_tests --seed N [--mode batch|window]   one seed, its report
//   runtime_engine_client_tests --seconds S [--first N]          consecutive seeds in both
//                                                                modes for S seconds, with
//                                                                a summary (the long run)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "port_check.h"

namespace tessaly::engine_client {
namespace {

DriverOptions driverOptions() {
  DriverOptions options;
  options.clientPath = ENGINE_CLIENT_PATH;
  options.manifest = RUNTIME_MANIFEST;
  options.keepDir = KEEP_DIR;
  if (const char* watchdog = std::getenv("TESSALY_ENGINE_CLIENT_WATCHDOG")) options.watchdogSeconds = std::atof(watchdog);
  if (const char* keep = std::getenv("TESSALY_ENGINE_CLIENT_KEEP_ALL")) options.keepAll = std::atoi(keep) != 0;
  return options;
}

struct SeedCase {
  std::uint64_t seed;
  bool window;
};

void runSeeds(const std::vector<SeedCase>& cases) {
  Driver driver(driverOptions());
  int failed = 0;
  for (const SeedCase& c : cases) {
    const SeedOutcome outcome = driver.run(c.seed, c.window);
    std::printf("%s\n", outcome.summary().c_str());
    for (const auto& [line, count] : outcome.runtimeErrors) std::printf("    runtime error %dx: %s\n", count, line.c_str());
    std::fflush(stdout);
    if (!outcome.ok()) {
      ++failed;
      ADD_FAILURE() << outcome.report();
    }
  }
  std::string why;
  EXPECT_TRUE(driver.memoryBounded(why)) << why << "\n" << driver.memorySummary();
  std::printf("%s", driver.memorySummary().c_str());
  EXPECT_EQ(failed, 0);
}

// Seeds whose number leaves 2 when divided by 3 are passthrough seeds.
// Each list is kept to about a minute of a two-core machine's time.
TEST(EngineClient, BatchSeeds) { runSeeds({{1, false}, {3, false}, {4, false}, {7, false}, {24, false}}); }

TEST(EngineClient, WindowSeeds) { runSeeds({{4, true}, {12, true}, {13, true}, {24, true}}); }

TEST(EngineClient, PassthroughSeeds) {
  TESSALY_ASSERT_PORT_FREE(33792);
  runSeeds({{5, false}, {8, false}, {11, true}, {14, true}, {50, false}});
}

// The long run: consecutive seeds, both modes in turn, for `seconds`.
int soak(double seconds, std::uint64_t first) {
  Driver driver(driverOptions());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int runs = 0;
  std::map<std::string, int> faultKinds;
  std::vector<std::string> failures;
  for (std::uint64_t seed = first; std::chrono::steady_clock::now() < end; ++seed) {
    for (bool window : {false, true}) {
      if (std::chrono::steady_clock::now() >= end) break;
      const SeedOutcome outcome = driver.run(seed, window);
      ++runs;
      std::printf("%s\n", outcome.summary().c_str());
      std::fflush(stdout);
      if (!outcome.ok()) {
        for (const std::string& f : outcome.faults) ++faultKinds[f.substr(0, f.find(':'))];
        failures.push_back(outcome.summary() + "\n    replay: " + outcome.replay() + "\n    first fault: " +
                           outcome.faults.front().substr(0, 300));
        std::printf("%s\n", outcome.report().c_str());
      }
    }
  }
  std::printf("\nengine client: %d seeds run, %zu failed\n", runs, failures.size());
  for (const auto& [kind, count] : faultKinds) std::printf("  %4d faults of kind %s\n", count, kind.c_str());
  for (const std::string& f : failures) std::printf("  %s\n", f.c_str());
  std::string why;
  const bool bounded = driver.memoryBounded(why);
  std::printf("%s%s\n", driver.memorySummary().c_str(), bounded ? "memory bounded" : ("memory: " + why).c_str());
  std::printf("%d passed, %zu failed\n", runs - static_cast<int>(failures.size()), failures.size());
  return failures.empty() && bounded ? 0 : 1;
}

}  // namespace
}  // namespace tessaly::engine_client

int main(int argc, char** argv) {
  using namespace tessaly::engine_client;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::uint64_t seed = 0;
  bool haveSeed = false;
  bool window = false;
  double seconds = 0;
  std::uint64_t first = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
      haveSeed = true;
    } else if (std::strcmp(argv[i], "--mode") == 0) {
      window = std::strcmp(argv[i + 1], "window") == 0;
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--first") == 0) {
      first = std::strtoull(argv[i + 1], nullptr, 10);
    }
  }
  if (haveSeed) {
    Driver driver(driverOptions());
    const SeedOutcome outcome = driver.run(seed, window);
    std::printf("%s", outcome.report().c_str());
    if (!outcome.ok()) std::printf("output kept in %s\n", KEEP_DIR);
    return outcome.ok() ? 0 : 1;
  }
  if (seconds > 0) return soak(seconds, first);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
