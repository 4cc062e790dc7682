// The environment server's resident memory and client states while an
// application creates and destroys its passthrough over and over: our
// passthrough client's loop ("churn": per run, N passthroughs never started,
// N started once and destroyed before they stream, N streaming a few frames),
// through the OpenXR loader on the built runtime, against ambrel as a child
// on its fixed port at the device profile's passthrough resolution.
//
// Printed: the client's calls and refused starts, ambrel's resident memory
// before the loop, right after it and once the server has released every
// client state it made (or after a minute), with the connections and
// cleanups it logged and the loop's time.
//
//   passthrough_churn_bench [N [runs]]     (defaults: 100 and 3)
// XR_RUNTIME_JSON, when set, names the runtime the loop runs on (another
// build's manifest, to compare); else the built one.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ambrel_child.h"
#include "child_process.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  tessaly::test::AmbrelChild ambrel;
  std::string error;
  if (!ambrel.start(error)) {
    std::fprintf(stderr, "passthrough_churn_bench: ambrel did not start: %s\n", error.c_str());
    return 1;
  }
  tessaly::test::TempHome home("tessaly_bench_churn");
  const std::filesystem::path configFile = home.path() / "sim_core_configuration.json";
  std::ofstream(configFile) << "{ \"use_batch_mode\": true, \"log_level\": \"warning\" }\n";
  const char* manifest = std::getenv("XR_RUNTIME_JSON");
  const auto environment = tessaly::test::loaderEnvironment(manifest != nullptr ? manifest : RUNTIME_MANIFEST,
                                                            home.path(), configFile.string());
  std::printf("passthrough churn: %d passthroughs of each kind per run, %d runs, runtime %s\n", count, runs,
              manifest != nullptr ? manifest : RUNTIME_MANIFEST);
  std::printf("ambrel before: %ld kB resident\n", ambrel.residentKilobytes());
  for (int run = 1; run <= runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto child =
        tessaly::test::runChild(PASSTHROUGH_CLIENT_PATH, {"churn", std::to_string(count)}, environment);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
      std::fprintf(stderr, "passthrough_churn_bench: run %d failed:\n%s\n", run, child.out.c_str());
    }
    // The client's own count of its calls and of the starts a full server refused.
    for (std::size_t at = child.out.find("value churn "); at != std::string::npos;
         at = child.out.find("value churn ", at + 1)) {
      std::printf("run %d: client: %s\n", run, child.out.substr(at + 6, child.out.find('\n', at) - at - 6).c_str());
    }
    const long after = ambrel.residentKilobytes();
    const std::size_t connectionsAfter = ambrel.connections();
    const std::size_t cleanupsAfter = ambrel.cleanups();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ambrel.connections() != ambrel.cleanups() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double settle =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - seconds;
    std::printf("run %d: loop %.1f s; after it: %ld kB resident, %zu connections, %zu cleanups; "
                "%.1f s later: %ld kB resident, %zu connections, %zu cleanups\n",
                run, seconds, after, connectionsAfter, cleanupsAfter, settle, ambrel.residentKilobytes(),
                ambrel.connections(), ambrel.cleanups());
    std::fflush(stdout);
  }
  return 0;
}
