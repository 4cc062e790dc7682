// Counts the frames an OpenXR application ends and times its xrEndFrame and
// xrBeginFrame calls: preloaded into the application (LD_PRELOAD), it stands
// in front of the OpenXR loader's exported xrEndFrame and xrBeginFrame and
// calls the loader's own. When the
// process ends it writes one line to the file named by
// TESSALY_FRAME_COUNT_FILE (standard error without it), when it ended any
// frame: the frames, the time
// from the first to the last frame, the frames per second over that time, and
// the mean and longest xrEndFrame call, and the mean and longest xrBeginFrame
// call.

#include <openxr/openxr.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

struct Counter {
  long frames = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  double callSeconds = 0.0;
  double longestCall = 0.0;
  long begins = 0;
  double beginSeconds = 0.0;
  double longestBegin = 0.0;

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
