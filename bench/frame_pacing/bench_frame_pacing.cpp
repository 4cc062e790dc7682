// Drives the session record's frame loop at 72, 90 and 120 Hz and prints, per
// rate: the wake-up error after each period boundary (mean, 99th percentile,
// maximum) and the processor time spent per frame compared with the period.

#include <openxr/openxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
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

void quietEnvironment() {
  const auto dir = std::filesystem::temp_directory_path() / "tessaly_bench_frame_pacing";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "sim_core_configuration.json") << "{ \"log_level\": \"none\" }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "sim_core_configuration.json").c_str(), 1);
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

  std::printf("%-8s %10s %12s %12s %12s %14s %10s\n", "rate", "frames", "wake mean", "wake p99", "wake max",
              "cpu per frame", "cpu share");
  for (float hz : {72.0f, 90.0f, 120.0f}) {
    Headset::State state = headset->nextState();
    state.displayRefreshRate = hz;
    headset->updateState(state);
    headset->update();

    std::vector<double> wakeErrorsUs;
    const double cpuStart = threadCpuSeconds();
    const XrTime wallStart = XrTimeImpl::nowXrTime();
    std::int64_t period = 0;
    for (int i = 0; i < frames; ++i) {
      XrFrameState frameState{XR_TYPE_FRAME_STATE};
      session->waitFrame(nullptr, &frameState);
      const XrTime returned = XrTimeImpl::nowXrTime();
      period = frameState.predictedDisplayPeriod;
      wakeErrorsUs.push_back(static_cast<double>(returned % period) / 1000.0);
      session->beginFrame(nullptr);
      XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
      end.displayTime = frameState.predictedDisplayTime;
      end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      XrSessionData::FrameDesc desc;
      session->endFrame(&end, desc);
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall = static_cast<double>(XrTimeImpl::nowXrTime() - wallStart) * 1e-9;
    std::sort(wakeErrorsUs.begin(), wakeErrorsUs.end());
    double mean = 0;
    for (double e : wakeErrorsUs) mean += e;
    mean /= static_cast<double>(wakeErrorsUs.size());
    const double p99 = wakeErrorsUs[static_cast<std::size_t>(0.99 * static_cast<double>(wakeErrorsUs.size() - 1))];
    std::printf("%-5.0f Hz %10d %9.1f us %9.1f us %9.1f us %11.1f us %9.1f %%\n", hz, frames, mean, p99,
                wakeErrorsUs.back(), cpu / frames * 1e6, cpu / wall * 100.0);
  }
  XrHandleImpl<XrInstance_T*, XrInstanceData>::destroyHandle(instanceHandle);
  return 0;
}
