// Frames of a two-eye application through the OpenXR loader and the runtime
// (batch mode, Vulkan through XR_KHR_vulkan_enable2) with a 1024 x 1024
// passthrough reconstruction layer under its projection, the environment
// server ambrel streaming the room on its fixed port. Each case runs in a
// process of its own:
//   none        the same loop without a passthrough layer: the bound
//   jpeg        the room as JPEG frames, decoded and uploaded by the runtime
//   gpu_handle  the room in shared surfaces, sampled in place where the
//               device can import them, else copied by the GPU
// Printed: frames per second of each case, the runtime's time per eye fill
// (its own log line; none when the shared surfaces are sampled in place)
// beside a memcpy of the eye's bytes, and the CPU time per frame of the
// application process and of the server.
//
//   passthrough_loop_bench [frames [rounds [case...]]]
// Named cases run alone (for profiling one of them); by default all three.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../runtime/tests/passthrough/ambrel_child.h"
#include "../support/best_of.h"
#include "passthrough_bench_support.h"

using namespace passthrough_bench;

namespace {

// One case: "none" is the same loop without the passthrough layer.
double runChild(const std::string& mode, int frames, const std::filesystem::path& dir, std::string& log) {
  CaseSetup setup;
  setup.passthrough = mode != "none";
  setup.extensions = {"XR_KHR_vulkan_enable2"};
  if (setup.passthrough) setup.extensions.push_back("XR_QV_passthrough");
  return passthrough_bench::runChild(mode, mode == "none" ? "jpeg" : mode,
                                     [&] { return runCase(setup, frames); }, dir, log);
}

}  // namespace

int main(int argc, char** argv) {
  benchName = "passthrough_loop_bench";
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaly_bench_passthrough_" + std::to_string(static_cast<long>(getpid())));
  tessaly::test::AmbrelChild ambrel;
  std::string error;
  if (!ambrel.start(error)) {
    std::fprintf(stderr, "passthrough_loop_bench: ambrel did not start: %s\n", error.c_str());
    return 1;
  }
  // The cases run interleaved, best of `rounds`.
  const char* modes[] = {"none", "jpeg", "gpu_handle"};
  double bestFps[3] = {0, 0, 0};
  double bestFill[3] = {1e30, 1e30, 1e30};
  bool inPlace[3] = {false, false, false};
  double bestClientCpu[3] = {1e30, 1e30, 1e30};
  double bestServerCpu[3] = {1e30, 1e30, 1e30};
  serverPid = ambrel.pid();
  bool selected[3] = {argc <= 3, argc <= 3, argc <= 3};
  for (int a = 3; a < argc; ++a) {
    for (int m = 0; m < 3; ++m) selected[m] = selected[m] || std::strcmp(argv[a], modes[m]) == 0;
  }
  for (int round = 0; round < rounds; ++round) {
    for (int m = 0; m < 3; ++m) {
      if (!selected[m]) continue;
      std::string log;
      const double fps = runChild(modes[m], frames, dir / modes[m], log);
      bestFps[m] = std::max(bestFps[m], fps);
      if (lastCaseCpu.clientMs >= 0.0) bestClientCpu[m] = std::min(bestClientCpu[m], lastCaseCpu.clientMs);
      if (lastCaseCpu.serverMs >= 0.0) bestServerCpu[m] = std::min(bestServerCpu[m], lastCaseCpu.serverMs);
      const double fill = fillMilliseconds(log);
      inPlace[m] = inPlace[m] || log.find("Passthrough surfaces sampled in place") != std::string::npos;
      if (fill >= 0.0) bestFill[m] = std::min(bestFill[m], fill);
    }
  }
  std::vector<unsigned char> from(static_cast<std::size_t>(kSide) * kSide * 4, 7);
  std::vector<unsigned char> to(from.size());
  const double memcpySeconds = bench::bestOf(50, [&] { std::memcpy(to.data(), from.data(), from.size()); });

  std::printf("passthrough frame loop: %d frames per case, best of %d interleaved rounds, %dx%d passthrough, "
              "batch mode (shared machine: figures vary with its load)\n",
              frames, rounds, kSide, kSide);
  std::printf("  %-12s %10s %12s %16s %18s %18s\n", "case", "fps", "vs none", "fill per eye", "client CPU/frame",
              "server CPU/frame");
  for (int m = 0; m < 3; ++m) {
    if (!selected[m]) continue;
    char fill[32] = "-";
    if (bestFill[m] < 1e29) {
      std::snprintf(fill, sizeof(fill), "%.3f ms", bestFill[m]);
    } else if (inPlace[m]) {
      std::snprintf(fill, sizeof(fill), "none (in place)");
    }
    char clientCpu[32] = "-";
    char serverCpu[32] = "-";
    if (bestClientCpu[m] < 1e29) std::snprintf(clientCpu, sizeof(clientCpu), "%.1f ms", bestClientCpu[m]);
    if (bestServerCpu[m] < 1e29) std::snprintf(serverCpu, sizeof(serverCpu), "%.1f ms", bestServerCpu[m]);
    std::printf("  %-12s %10.1f %11.2fx %16s %18s %18s\n", modes[m], bestFps[m],
                selected[0] ? bestFps[m] / bestFps[0] : 0.0, fill, clientCpu, serverCpu);
  }
  std::printf("  (CPU per frame: best of the rounds; the client is the application with the runtime and the\n"
              "   software device's threads, the server is ambrel)\n");
  std::printf("  memcpy of one eye's %d bytes: %.3f ms\n", kSide * kSide * 4, memcpySeconds * 1000.0);
  if (selected[0] && selected[2]) {
    std::printf("  gpu_handle frame rate: %.2fx the loop without passthrough (target at least 0.70)\n",
                bestFps[2] / bestFps[0]);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
