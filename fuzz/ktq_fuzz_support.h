// What the recording-library fuzz targets share: a failed check aborts with
// its reason (libFuzzer then keeps the input), the library's log lines, which
// explain every damaged input, can be dropped, and the files an input is
// written to live in a folder of the process's own that goes at its exit.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// A folder under the temporary directory for one fuzzing process, made at the
// first use and removed with its files when the process exits (a run over
// the seeds and a timed run both end with exit; a finding leaves it, with the
// input that was being read, for a look).
inline const std::string& scratchFolder(const char* name) {
  struct Folder {
    std::string path;
    explicit Folder(const char* prefix) {
      std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
      check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder(name);
  return folder.path;
}

}  // namespace ktq_fuzz
