#include "telemetry/sim_command_clock.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tessaly {

namespace {

// The span over which the counter's rate is measured.
constexpr std::int64_t kCalibrationNs = 5000000;

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A counter reading and the steady clock at the same moment: the middle of the
// narrowest of a few steady-clock pairs around a counter reading.
struct Pair {
  std::uint64_t ticks = 0;
  std::int64_t ns = 0;
};

Pair samplePair() {
  Pair best;
#if defined(__x86_64__)
  std::int64_t narrowest = INT64_MAX;
  for (int i = 0; i < 9; ++i) {
    const std::int64_t before = steadyNs();
    const std::uint64_t ticks = __rdtsc();
    const std::int64_t after = steadyNs();
    if (after - before < narrowest) {
      narrowest = after - before;
      best = {ticks, before + (after - before) / 2};
    }
  }
#endif
  return best;
}

// The first pair, taken when the library is loaded (a microsecond or so), so
// that by the first measured command the calibration span has usually passed.
const Pair& anchor() {
  static const Pair pair = samplePair();
  return pair;
}

[[maybe_unused]] const bool kAnchored = (anchor(), true);

}  // namespace

bool CommandClock::counterIsSteady() {
#if defined(__x86_64__)
  static const bool steady = [] {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
      if (line.rfind("flags", 0) != 0) {
        continue;
      }
      bool constant = false;
      bool nonstop = false;
      std::istringstream words(line.substr(line.find(':') == std::string::npos ? 0 : line.find(':') + 1));
      std::string word;
      while (words >> word) {
        constant = constant || word == "constant_tsc";
        nonstop = nonstop || word == "nonstop_tsc";
      }
      return constant && nonstop;
    }
    return false;
  }();
  return steady;
#else
  return false;
#endif
}

CommandClock::Rate CommandClock::calibrate() {
  Rate steady;
  if (!counterIsSteady()) {
    return steady;
  }
  const Pair& first = anchor();
  const std::int64_t waited = steadyNs() - first.ns;
  if (waited < kCalibrationNs) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kCalibrationNs - waited));
  }
  const Pair second = samplePair();
  if (second.ticks <= first.ticks || second.ns <= first.ns) {
    return steady;
  }
  const double nsPerTick =
      static_cast<double>(second.ns - first.ns) / static_cast<double>(second.ticks - first.ticks);
  // A counter slower than 10 MHz or faster than 100 GHz is no time-stamp counter.
  if (!(nsPerTick > 0.01 && nsPerTick < 100.0)) {
    return steady;
  }
  Rate rate;
  rate.counter = true;
  rate.baseTicks = second.ticks;
  rate.baseNs = second.ns;
  rate.nsPerTickQ32 = static_cast<std::uint64_t>(std::llround(nsPerTick * 4294967296.0));
  return rate;
}

}  // namespace tessaly
