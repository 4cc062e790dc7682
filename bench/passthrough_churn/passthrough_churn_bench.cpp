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
//
// Two more loops of the same kind:
//
//   passthrough_churn_bench recreate [frames [every [neighbours [runs]]]]
//     (defaults: 300, 2, 0 and 3) an application that makes its one
//     passthrough anew every `every` frames (create running, layer, frames,
//     destroy) while `neighbours` other clients of the server stream at
//     512 x 512; printed per run: creates, creates refused, the loop's time,
//     ambrel's resident memory before, at its peak and after.
//
//   passthrough_churn_bench restart [restarts [alpha|running [runs]]]
//     (defaults: 3, alpha and 3) an application ending frames (alpha-blended,
//     or with its running passthrough's layer) while ambrel is first stopped
//     (SIGSTOP) before the application starts and continued 3 s later, then
//     killed and started again `restarts` times, 1 s apart; printed: the
//     seconds from the continue, and from each new server's start line, to
//     the runtime's connection (ambrel's "connected to passthrough" line),
//     and the application's frame count and longest frame.
//
// XR_RUNTIME_JSON, when set, names the runtime the loops run on (another
// build's manifest, to compare); else the built one.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <csignal>
#include <sstream>
#include <vector>

#include "ambrel_child.h"
#include "child_process.h"
#include "kavren_client_library/kavren_client.h"
#include "streaming_neighbour.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The numbers printed after "value <label> " by the client.
std::string printed(const std::string& out, const std::string& label) {
  const std::string key = "value " + label + " ";
  const std::size_t at = out.find(key);
  return at == std::string::npos ? "?" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

long peakKilobytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(static_cast<long>(pid)) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

tessaly::test::Environment environmentFor(const tessaly::test::TempHome& home, const std::string& settings) {
  const std::filesystem::path configFile = home.path() / "sim_core_configuration.json";
  std::ofstream(configFile) << "{ \"use_batch_mode\": true, \"log_level\": \"warning\"" << settings << " }\n";
  const char* manifest = std::getenv("XR_RUNTIME_JSON");
  return tessaly::test::loaderEnvironment(manifest != nullptr ? manifest : RUNTIME_MANIFEST, home.path(),
                                          configFile.string());
}

int recreate(int argc, char** argv) {
  const int frames = argc > 2 ? std::max(2, std::atoi(argv[2])) : 300;
  const int every = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const int neighbours = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  std::printf("passthrough recreate: %d frames, a new passthrough every %d, %d streaming neighbours, %d runs\n",
              frames, every, neighbours, runs);
  for (int run = 1; run <= runs; ++run) {
    tessaly::test::AmbrelChild ambrel;
    std::string error;
    if (!ambrel.start(error)) {
      std::fprintf(stderr, "passthrough_churn_bench: ambrel did not start: %s\n", error.c_str());
      return 1;
    }
    tessaly::test::TempHome home("tessaly_bench_recreate");
    std::vector<std::unique_ptr<tessaly::test::StreamingNeighbour>> others;
    for (int i = 0; i < neighbours; ++i) {
      others.push_back(std::make_unique<tessaly::test::StreamingNeighbour>());
      if (!others.back()->start(512)) {
        std::fprintf(stderr, "passthrough_churn_bench: neighbour %d did not start\n", i);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(neighbours > 0 ? 2 : 0));
    const long before = ambrel.residentKilobytes();
    const auto child = tessaly::test::runChild(PASSTHROUGH_CLIENT_PATH,
                                               {"recreate", std::to_string(frames), std::to_string(every)},
                                               environmentFor(home, ""));
    const long peak = peakKilobytes(ambrel.pid());
    const long after = ambrel.residentKilobytes();
    std::printf("run %d: client (creates, refused, seconds): %s; ambrel %ld kB before, %ld kB peak, %ld kB after; "
                "ambrel refused %zu as full, %zu while releasing the states of gone clients\n",
                run, printed(child.out, "recreate").c_str(), before, peak, after,
                ambrel.count(" refused: the server already holds"), ambrel.count(" refused: the server still releases"));
    if (!WIFEXITED(child.status)) {
      std::fprintf(stderr, "run %d: the client ended by a signal\n", run);
    }
    int neighbourFrames = 0;
    for (const auto& other : others) neighbourFrames += other->frames.load();
    if (neighbours > 0) {
      std::printf("run %d: the neighbours received %d frames\n", run, neighbourFrames);
    }
    std::fflush(stdout);
  }
  return 0;
}

// Seconds until ambrel logged `count` connections, from now; -1 after `limit` seconds.
double untilConnections(const tessaly::test::AmbrelChild& ambrel, std::size_t count, double limit) {
  const Clock::time_point start = Clock::now();
  while (secondsSince(start) < limit) {
    if (ambrel.connections() >= count) {
      return secondsSince(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

int restart(int argc, char** argv) {
  const int restarts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool alphaBlend = argc <= 3 || std::string(argv[3]) != "running";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  std::printf("passthrough restart: %s frames, ambrel stopped then %d restarts, %d runs\n",
              alphaBlend ? "alpha-blended" : "running-passthrough", restarts, runs);
  for (int run = 1; run <= runs; ++run) {
    tessaly::test::AmbrelChild ambrel;
    std::string error;
    if (!ambrel.start(error)) {
      std::fprintf(stderr, "passthrough_churn_bench: ambrel did not start: %s\n", error.c_str());
      return 1;
    }
    ambrel.signal(SIGSTOP);
    tessaly::test::TempHome home("tessaly_bench_restart");
    const double seconds = 12.0 + 4.0 * restarts;
    tessaly::test::ChildResult child;
    std::thread application([&] {
      child = tessaly::test::runChild(
          PASSTHROUGH_CLIENT_PATH, {"hold", std::to_string(seconds), alphaBlend ? "alpha" : "running"},
          environmentFor(home, ", \"kqz_passthrough_resolution\": { \"width\": 512, \"height\": 512 }, "
                               "\"composition\": { \"alpha_blend_enabled\": true }"));
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ambrel.signal(SIGCONT);
    std::printf("run %d: continued: connected after %.2f s", run, untilConnections(ambrel, 1, 10));
    for (int i = 0; i < restarts; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ambrel.kill(SIGKILL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!ambrel.start(error)) {
        std::fprintf(stderr, "\npassthrough_churn_bench: ambrel did not start again: %s\n", error.c_str());
        break;
      }
      std::printf("; restart %d: %.2f s", i + 1, untilConnections(ambrel, 1, 10));
      std::fflush(stdout);
    }
    application.join();
    std::printf("; application (frames, longest frame s): %s\n", printed(child.out, "hold").c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recreate") return recreate(argc, argv);
  if (mode == "restart") return restart(argc, argv);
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
