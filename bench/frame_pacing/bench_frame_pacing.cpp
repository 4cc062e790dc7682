// Drives the session record's frame loop at 72, 90 and 120 Hz with two
// clients and prints, per rate:
//   on time:     the wake-up error after each period boundary (mean, 99th
//                percentile, maximum), the processor time spent per frame
//                and its share of the time, and the share of the time spent
//                inside xrWaitFrame (the pacing's own cost);
//   late client: each frame's work between xrBeginFrame and xrEndFrame takes
//                the period minus 1.4 ms, with a jitter of +-1 ms (a sleep, so
//                it costs no processor time); printed are the frame interval
//                (from one xrWaitFrame return to the next) over the period, as
//                mean and median, the share of intervals longer than 1.5
//                periods, and the processor share of the time spent inside
//                xrWaitFrame, the pacing's own cost;
//   reference:   the processor share of a bare absolute sleep to each
//                period boundary, what one wake-up per frame costs on this
//                machine at its present load.

#include <openxr/openxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_device_profile.h"
#include "input_device/sim_headset.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "time/sim_time.h"

using namespace tessaly;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The client's work: the runtime's absolute sleep on the steady clock, so
// that the work ends when planned unless the machine is busy.
void workUntil(XrTime end) { sleepUntil(XrTimeImpl::fromXrTime(end)); }

void quietEnvironment() {
  const auto dir = std::filesystem::temp_directory_path() / "tessaly_bench_frame_pacing";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "sim_core_configuration.json") << "{ \"log_level\": \"none\" }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "sim_core_configuration.json").c_str(), 1);
}

void endFrame(const std::shared_ptr<XrSessionData>& session, const XrFrameState& frameState) {
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frameState.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  XrSessionData::FrameDesc desc;
  session->endFrame(&end, desc);
}

void onTime(const std::shared_ptr<XrSessionData>& session, float hz, int frames) {
  std::vector<double> wakeErrorsUs;
  const double cpuStart = threadCpuSeconds();
  const XrTime wallStart = XrTimeImpl::nowXrTime();
  std::int64_t period = 0;
  double waitCpu = 0;
  for (int i = 0; i < frames; ++i) {
    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    const double cpuBefore = threadCpuSeconds();
    session->waitFrame(nullptr, &frameState);
    waitCpu += threadCpuSeconds() - cpuBefore;
    const XrTime returned = XrTimeImpl::nowXrTime();
    period = frameState.predictedDisplayPeriod;
    wakeErrorsUs.push_back(static_cast<double>(returned % period) / 1000.0);
    session->beginFrame(nullptr);
    endFrame(session, frameState);
  }
  const double cpu = threadCpuSeconds() - cpuStart;
  const double wall = static_cast<double>(XrTimeImpl::nowXrTime() - wallStart) * 1e-9;
  std::sort(wakeErrorsUs.begin(), wakeErrorsUs.end());
  double mean = 0;
  for (double e : wakeErrorsUs) mean += e;
  mean /= static_cast<double>(wakeErrorsUs.size());
  const double p99 = wakeErrorsUs[static_cast<std::size_t>(0.99 * static_cast<double>(wakeErrorsUs.size() - 1))];
  std::printf("%-5.0f Hz %10d %9.1f us %9.1f us %9.1f us %11.1f us %9.2f %% %9.2f %%\n", hz, frames, mean, p99,
              wakeErrorsUs.back(), cpu / frames * 1e6, cpu / wall * 100.0, waitCpu / wall * 100.0);
}

void lateClient(const std::shared_ptr<XrSessionData>& session, float hz, int frames) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitterMs(-1.0, 1.0);
  std::vector<double> intervals;  // in periods
  double waitCpu = 0;
  XrTime previousReturn = 0;
  XrTime firstReturn = 0;
  XrTime lastReturn = 0;
  for (int i = 0; i < frames; ++i) {
    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    const double cpuBefore = threadCpuSeconds();
    session->waitFrame(nullptr, &frameState);
    waitCpu += threadCpuSeconds() - cpuBefore;
    const XrTime returned = XrTimeImpl::nowXrTime();
    const auto period = static_cast<double>(frameState.predictedDisplayPeriod);
    if (previousReturn != 0) {
      intervals.push_back(static_cast<double>(returned - previousReturn) / period);
    } else {
      firstReturn = returned;
    }
    previousReturn = lastReturn = returned;
    session->beginFrame(nullptr);
    const double workNs = period - 1.4e6 + jitterMs(random) * 1e6;
    workUntil(XrTimeImpl::nowXrTime() + static_cast<std::int64_t>(workNs));
    endFrame(session, frameState);
  }
  const double wall = static_cast<double>(lastReturn - firstReturn) * 1e-9;
  double mean = 0;
  int longOnes = 0;
  for (double interval : intervals) {
    mean += interval;
    longOnes += interval > 1.5 ? 1 : 0;
  }
  mean /= static_cast<double>(intervals.size());
  std::sort(intervals.begin(), intervals.end());
  const double median = intervals[intervals.size() / 2];
  std::printf("%-5.0f Hz %10d %14.3f %14.3f %13.1f %% %13.2f %%\n", hz, frames, mean, median,
              100.0 * longOnes / static_cast<double>(intervals.size()), waitCpu / wall * 100.0);
}

// What a loop does that only sleeps to each boundary of the period.
void bareSleep(std::int64_t period, int frames) {
  const double cpuStart = threadCpuSeconds();
  const XrTime wallStart = XrTimeImpl::nowXrTime();
  for (int i = 0; i < frames; ++i) {
    workUntil((XrTimeImpl::nowXrTime() / period + 1) * period);
  }
  const double cpu = threadCpuSeconds() - cpuStart;
  const double wall = static_cast<double>(XrTimeImpl::nowXrTime() - wallStart) * 1e-9;
  std::printf("%-5.0f Hz %10d %14.2f %%\n", 1e9 / static_cast<double>(period), frames, cpu / wall * 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  quietEnvironment();
  const int frames = argc > 1 ? std::atoi(argv[1]) : 240;

  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 34);
  XrInstance instanceHandle = XR_NULL_HANDLE;
  if (XrHandleImpl<XrInstance_T*, XrInstanceData>::createHandle(instanceHandle, &createInfo,
                                                                DeviceProfile::create(DeviceProfileType::VexaLumo3)) !=
      XR_SUCCESS) {
    std::fprintf(stderr, "instance creation failed\n");
    return 1;
  }
  auto instance = ObjectRegistry::getInstance()->getPtr(instanceHandle);
  auto headset = std::make_shared<Headset>(instance);
  ControllerService::instance()->registerController(PathService::instance()->getTopLevelPath(TopLevelPathID::Head),
                                                    headset);

  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.systemId = XrInstanceData::kSystemId;
  XrSession sessionHandle = XR_NULL_HANDLE;
  XrHandleImpl<XrSession_T*, XrSessionData>::createHandle(sessionHandle, instance, &sessionInfo, GraphicsApi::Vulkan);
  auto session = ObjectRegistry::getInstance()->getPtr(sessionHandle);
  session->updateSessionState();
  XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
  begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  session->beginSession(&begin);

  const float rates[] = {72.0f, 90.0f, 120.0f};
  auto setRate = [&](float hz) {
    Headset::State state = headset->nextState();
    state.displayRefreshRate = hz;
    headset->updateState(state);
    headset->update();
  };

  std::printf("on time\n%-8s %10s %12s %12s %12s %14s %10s %11s\n", "rate", "frames", "wake mean", "wake p99",
              "wake max", "cpu per frame", "cpu share", "pacing cpu");
  for (float hz : rates) {
    setRate(hz);
    onTime(session, hz, frames);
  }
  std::printf("\nlate client (work = period - 1.4 ms +- 1 ms)\n%-8s %10s %14s %14s %15s %15s\n", "rate", "frames",
              "interval mean", "interval p50", "over 1.5 per.", "pacing cpu");
  for (float hz : rates) {
    setRate(hz);
    lateClient(session, hz, frames);
  }
  std::printf("\nreference: a bare absolute sleep to each period boundary\n%-8s %10s %16s\n", "rate", "frames",
              "cpu share");
  for (float hz : rates) {
    bareSleep(static_cast<std::int64_t>(1.0 / hz * 1e9), frames);
  }
  XrHandleImpl<XrInstance_T*, XrInstanceData>::destroyHandle(instanceHandle);
  return 0;
}
