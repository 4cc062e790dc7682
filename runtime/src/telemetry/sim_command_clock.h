#pragma once

// The clock of command durations. Every measured OpenXR command takes two
// readings, also on the frame path, so a reading must cost little. Where the
// processor's time-stamp counter runs at one constant rate whatever the power
// state ("constant_tsc" and "nonstop_tsc" in /proc/cpuinfo), a reading is the
// counter itself, turned into nanoseconds with a rate calibrated once against
// the steady clock; elsewhere a reading is the steady clock's nanoseconds.

#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "time/sim_time.h"

namespace tessaly {

class CommandClock {
 public:
  // Two readings of the counter and the steady clock taken together, and the
  // rate between them.
  struct Rate {
    bool counter = false;                     // readings are counter ticks
    std::uint64_t baseTicks = 0;              // a reading taken at baseNs
    std::int64_t baseNs = 0;                  // the steady clock's nanoseconds at baseTicks
    std::uint64_t nsPerTickQ32 = 1ull << 32;  // nanoseconds per tick, times 2^32

    // A reading: counter ticks, or the steady clock's nanoseconds.
    std::uint64_t read() const noexcept {
#if defined(__x86_64__)
      if (counter) {
        return __rdtsc();
      }
#endif
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    }

    // Nanoseconds of the span between two readings (later minus earlier).
    std::int64_t nanoseconds(std::uint64_t later, std::uint64_t earlier) const noexcept {
      const auto ticks = static_cast<std::int64_t>(later - earlier);
      return static_cast<std::int64_t>((static_cast<__int128>(ticks) * nsPerTickQ32) >> 32);
    }

    // The steady clock's time point of a reading.
    XrTimeImpl time(std::uint64_t reading) const noexcept {
      return XrTimeImpl(baseNs + nanoseconds(reading, baseTicks));
    }
  };

  // The rate in use, calibrated at the first call. Calibrating compares the
  // counter with the steady clock over at least a few milliseconds since the
  // library was loaded, waiting for the rest when called sooner.
  static const Rate& rate() {
    static const Rate calibrated = calibrate();
    return calibrated;
  }

  // Whether this processor's counter runs at a constant rate.
  static bool counterIsSteady();

 private:
  static Rate calibrate();
};

}  // namespace tessaly
