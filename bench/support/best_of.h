#pragma once

// The benches' timing rule: a run's figure is the fastest of several
// repetitions, so one repetition slowed by other load on the machine does
// not stand for the whole run.

#include <algorithm>
#include <chrono>
#include <functional>

namespace bench {

// Seconds taken by the fastest of `repetitions` calls of `run`.
inline double bestOf(int repetitions, const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < repetitions; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace bench
