// Counts the frames an OpenXR application ends and times its xrEndFrame and
// xrBeginFrame calls: preloaded into the application (LD_PRELOAD), it stands
// in front of the OpenXR loader's exported xrEndFrame and xrBeginFrame and
// calls the loader's own. When the
// process ends it writes one line to the file named by
// TESSALY_FRAME_COUNT_FILE (standard error without it), when it ended any
// frame: the frames, the time
// from the first to the last frame, the frames per second over that time, and
// the mean and longest xrEndFrame call, and the mean and longest xrBeginFrame
// call; and, when the process had the desktop window's threads (the
// runtime's window thread "tessaly-window" and its device's driver threads,
// named "w:..."), the processor time they used up to the first
// xrEndSession or xrDestroySession, when the window goes (from
// /proc/self/task/*/stat).

#include <openxr/openxr.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The processor time (user and system, in seconds) of this process's
// threads whose name starts with "tessaly-window" or "w:", and their number.
struct ThreadTime {
  double seconds = 0.0;
  int threads = 0;
};

ThreadTime windowThreadTime() {
  ThreadTime total;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return total;
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ...: the name may hold spaces; the fields after it
    // are counted from its closing parenthesis.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      continue;
    }
    const std::string name = stat.substr(open + 1, close - open - 1);
    if (name.rfind("tessaly-window", 0) != 0 && name.rfind("w:", 0) != 0) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0.0;
    double stime = 0.0;
    // Fields 3 (state) to 15 (stime) of proc(5): utime is the 14th, stime the 15th.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
      if (index == 14) utime = std::strtod(field.c_str(), nullptr);
      if (index == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    total.seconds += (utime + stime) / tick;
    ++total.threads;
  }
  ::closedir(dir);
  return total;
}

struct Counter {
  long frames = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  double callSeconds = 0.0;
  double longestCall = 0.0;
  long begins = 0;
  double beginSeconds = 0.0;
  double longestBegin = 0.0;
  bool windowTimed = false;
  ThreadTime window;

  ~Counter() {
    // The preload reaches every process of the run (the X server, the shell
    // of xvfb-run): only the one that ended frames writes.
    if (frames == 0) {
      return;
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    const char* path = std::getenv("TESSALY_FRAME_COUNT_FILE");
    FILE* out = path != nullptr ? std::fopen(path, "w") : stderr;
    if (out == nullptr) {
      return;
    }
    std::fprintf(out,
                 "frames %ld in %.2f s: %.2f frames/s, xrEndFrame mean %.2f ms, longest %.2f ms, xrBeginFrame mean "
                 "%.2f ms, longest %.2f ms\n",
                 frames, seconds, frames > 1 && seconds > 0.0 ? static_cast<double>(frames - 1) / seconds : 0.0,
                 callSeconds * 1e3 / static_cast<double>(frames), longestCall * 1e3,
                 begins > 0 ? beginSeconds * 1e3 / static_cast<double>(begins) : 0.0, longestBegin * 1e3);
    if (windowTimed && window.threads > 0) {
      std::fprintf(out, "window threads %.3f s of processor (%d threads)\n", window.seconds, window.threads);
    }
    if (out != stderr) {
      std::fclose(out);
    }
  }
};

Counter counter;

}  // namespace

// Exported in place of the loader's own (the build hides symbols by default).
extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL xrEndFrame(XrSession session,
                                                                                  const XrFrameEndInfo* frameEndInfo) {
  static const auto next = reinterpret_cast<PFN_xrEndFrame>(dlsym(RTLD_NEXT, "xrEndFrame"));
  if (next == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  const Clock::time_point start = Clock::now();
  const XrResult result = next(session, frameEndInfo);
  const Clock::time_point end = Clock::now();
  if (XR_SUCCEEDED(result)) {
    if (counter.frames == 0) {
      counter.first = end;
    }
    ++counter.frames;
    counter.last = end;
    const double call = std::chrono::duration<double>(end - start).count();
    counter.callSeconds += call;
    counter.longestCall = std::max(counter.longestCall, call);
  }
  return result;
}

extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL xrBeginFrame(XrSession session,
                                                                                    const XrFrameBeginInfo* info) {
  static const auto next = reinterpret_cast<PFN_xrBeginFrame>(dlsym(RTLD_NEXT, "xrBeginFrame"));
  if (next == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  const Clock::time_point start = Clock::now();
  const XrResult result = next(session, info);
  const double call = std::chrono::duration<double>(Clock::now() - start).count();
  ++counter.begins;
  counter.beginSeconds += call;
  counter.longestBegin = std::max(counter.longestBegin, call);
  return result;
}

// The window's threads end with the session: their time is read before the
// first call that ends it.
void timeWindowThreads() {
  if (!counter.windowTimed) {
    counter.window = windowThreadTime();
    counter.windowTimed = true;
  }
}

extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL xrEndSession(XrSession session) {
  static const auto next = reinterpret_cast<PFN_xrEndSession>(dlsym(RTLD_NEXT, "xrEndSession"));
  if (next == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  timeWindowThreads();
  return next(session);
}

extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL xrDestroySession(XrSession session) {
  static const auto next = reinterpret_cast<PFN_xrDestroySession>(dlsym(RTLD_NEXT, "xrDestroySession"));
  if (next == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  timeWindowThreads();
  return next(session);
}
