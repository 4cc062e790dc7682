// What the recording-library fuzz targets share: a failed check aborts with
// its reason (libFuzzer then keeps the input), and the library's log lines,
// which explain every damaged input, can be dropped.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "logging/broker/log_broker.h"

namespace ktq_fuzz {

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::abort();
  }
}

inline int32_t dropLine(uint32_t, const char*, size_t, const char*, size_t, void*) { return 1; }

inline void silenceLogs() {
  auto* node = new pindle::logging::LogSinkNode();
  node->callback = &dropLine;
  node->userData = nullptr;
  node->name = "fuzz";
  delete pindle::logging::getLogBrokerConfig().firstSink.exchange(node);
}

}  // namespace ktq_fuzz
