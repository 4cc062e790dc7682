// The engine client: an OpenXR application of ours that calls the runtime
// as a game engine does, through the system's OpenXR loader, on Vulkan
// (XR_KHR_vulkan_enable2, the validation layer with its thread checks on).
// One run is one seed: the seed's plan is printed, then run (see
// engine_session.h). Faults of the runtime are printed as "FAULT <kind>:
// <detail>" lines; the exit status is 0 when there were none, 1 when there
// were, and a fatal signal ends the program with that signal after the
// stacks of every thread are printed.
//
//   tessaly_engine_client --seed N [--mode batch|window] [--trace FILE]
//                         [--control IN,OUT] [--watchdog SECONDS] [--plan]
//
// --plan prints the seed's plan and ends.
// The runtime is the one XR_RUNTIME_JSON names. The program makes a private
// home with the runtime's configuration for the seed (batch mode or the
// window on $DISPLAY, alpha blending and the passthrough data mode of
// passthrough seeds). Passthrough seeds reach the environment server on its
// fixed port; with --control, the descriptors on which a driver takes server
// commands ("stop", "cont", "kill", "start") and answers them, the plan's
// server troubles happen; without, they are skipped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "child_process.h"
#include "engine_calls.h"
#include "engine_plan.h"
#include "engine_session.h"

int main(int argc, char** argv) {
  using namespace tessaly::engine_client;
  std::uint64_t seed = 0;
  bool haveSeed = false;
  bool window = false;
  double watchdog = 1.0;
  bool planOnly = false;
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (argument == "--seed" && value) {
      seed = std::strtoull(value, nullptr, 10);
      haveSeed = true;
      ++i;
    } else if (argument == "--mode" && value) {
      window = std::strcmp(value, "window") == 0;
      ++i;
    } else if (argument == "--trace" && value) {
      options.tracePath = value;
      ++i;
    } else if (argument == "--control" && value) {
      std::sscanf(value, "%d,%d", &options.controlIn, &options.controlOut);
      ++i;
    } else if (argument == "--plan") {
      planOnly = true;
    } else if (argument == "--watchdog" && value) {
      watchdog = std::atof(value);
      ++i;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
      return 100;
    }
  }
  if (!haveSeed) {
    std::fprintf(stderr,
                 "usage: %s --seed N [--mode batch|window] [--trace FILE] [--control IN,OUT] [--watchdog SECONDS]\n",
                 argv[0]);
    return 100;
  }

  setvbuf(stdout, nullptr, _IOLBF, 0);
  const SeedPlan plan = makePlan(seed, window);
  std::printf("%s", plan.describe().c_str());
  if (planOnly) return 0;

  // A private home: the runtime's persistent data and its configuration.
  tessaly::test::TempHome home("tessaly_engine_client");
  const std::string configPath = (home.path() / "sim_core_configuration.json").string();
  {
    std::ofstream config(configPath);
    config << "{\n  \"use_batch_mode\": " << (window ? "false" : "true") << ",\n  \"log_level\": \"info\"";
    if (plan.passthrough) {
      config << ",\n  \"composition\": {\"alpha_blend_enabled\": true},\n  \"kqz_texture_format\": \""
             << plan.textureFormat << "\"";
      if (plan.passthroughResolution > 0) {
        config << ",\n  \"kqz_passthrough_resolution\": {\"width\": " << plan.passthroughResolution
               << ", \"height\": " << plan.passthroughResolution << "}";
      }
    }
    config << "\n}\n";
  }
  // Someone who has seen this version and turned tips off: no greeting in the window.
  const auto persist = home.persistDir();
  std::filesystem::create_directories(persist);
  std::ofstream(persist / "persistent_data.json")
      << "{\"version\": \"1.72.0 (Public)\", \"tips\": {\"disabled\": true}}\n";
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", configPath.c_str(), 1);
  unsetenv("XR_API_LAYER_PATH");
  unsetenv("XR_ENABLE_API_LAYERS");

  setThreadLetter('M');
  installCrashReport();
  startWatchdog(watchdog, 30.0);
  const int faults = runSeed(plan, options);
  stopWatchdog();
  std::printf("RESULT seed %llu %s: %d faults\n", static_cast<unsigned long long>(seed), window ? "window" : "batch",
              faults);
  std::fflush(stdout);
  return faults == 0 ? 0 : 1;
}
