#pragma once

// A message that could repeat every frame, logged once per process (each use
// of the macro has its own flag), followed the first time by the info line
// that says repeats are not logged.

#include <atomic>

#include "logs/sim_log.h"

#define SIM_LOG_ONCE(level, ...)                                                              \
  do {                                                                                        \
    static std::atomic<bool> simLoggedOnce{false};                                            \
    if (!simLoggedOnce.exchange(true)) {                                                      \
      SIM_LOG(level, __VA_ARGS__);                                                            \
      SIM_LOG(Info, "The above trace will only be logged once. Repeats will not be logged");  \
    }                                                                                         \
  } while (false)
