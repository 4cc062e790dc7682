// Drives a session record's frame loop for N frames (default 2000) and, per
// frame, the capture steps of the frame and of one xrLocateViews with moving
// views, with the capturer idle, recording (into a file) and replaying that
// file. Prints the processor time per frame on this thread for each, and the
// cost of one captured 1920x1080 frame's colour record beside memcpy of its bytes.

#include <openxr/openxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "input_device/sim_device_profile.h"
#include "ktq/RecordFileWriter.h"
#include "session_capture/ktq_session_capture_streams.h"
#include "session_capture/sim_session_capture_player.h"
#include "session_capture/sim_session_capture_recorder.h"
#include "session_capture/sim_session_capturer.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "time/sim_time.h"

using namespace tessaly;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::filesystem::path quietEnvironment() {
  const auto dir = std::filesystem::temp_directory_path() / "tessaly_bench_capture_overhead";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "sim_core_configuration.json") << "{ \"log_level\": \"none\" }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "sim_core_configuration.json").c_str(), 1);
  return dir;
}

// N frames of the session's frame loop, each with the capture steps.
double cpuPerFrameUs(const std::shared_ptr<XrSessionData>& session, ISessionCapturer& capturer, int frames) {
  const double start = threadCpuSeconds();
  for (int i = 0; i < frames; ++i) {
    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    session->waitFrame(nullptr, &frameState);
    session->beginFrame(nullptr);
    capturer.beginFrame(session);
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.displayTime = frameState.predictedDisplayTime;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    viewState.viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    for (int v = 0; v < 2; ++v) {
      views[v].pose = {{0, 0, 0, 1}, {0.03f * (v ? 1 : -1), 1.6f + 0.01f * std::sin(i * 0.1f), 0}};
    }
    capturer.locateViews(&info, &viewState, 2, views);
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = frameState.predictedDisplayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    XrSessionData::FrameDesc desc;
    session->endFrame(&end, desc);
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    capturer.pollEvent(&event);
  }
  return (threadCpuSeconds() - start) / frames * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = quietEnvironment();
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;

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
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.systemId = XrInstanceData::kSystemId;
  XrSession sessionHandle = XR_NULL_HANDLE;
  XrHandleImpl<XrSession_T*, XrSessionData>::createHandle(sessionHandle, instance, &sessionInfo, GraphicsApi::Vulkan);
  auto session = ObjectRegistry::getInstance()->getPtr(sessionHandle);
  session->updateSessionState();
  XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
  begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  session->beginSession(&begin);

  auto capturer = std::make_shared<SessionCapturer>(
      std::make_shared<SessionCaptureRecorder>(session), std::make_shared<SessionCapturePlayer>(session),
      std::make_shared<KtqReader>(), std::make_shared<KtqWriter>(), FrameRecorderFactory());
  const std::string file = (dir / "bench.ktq").string();
  capturer->setRecordPath(file);

  const double idle = cpuPerFrameUs(session, *capturer, frames);
  capturer->setPendingState(ISessionCapturer::State::RECORD);
  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  capturer->pollEvent(&event);
  const double recording = cpuPerFrameUs(session, *capturer, frames);
  capturer->setPendingState(ISessionCapturer::State::IDLE);
  capturer->pollEvent(&event);
  // A replay needs a snapshot stream; this one holds no group.
  {
    ktq::RecordFileWriter writer;
    ktq::session_capture::SnapshotStream snapshots(0.0);
    ktq::session_capture::ViewStream view0(0, 0.0);
    ktq::session_capture::ViewStream view1(1, 0.0);
    writer.addRecordable(&snapshots);
    writer.addRecordable(&view0);
    writer.addRecordable(&view1);
    writer.createFileAsync(file);
    for (int i = 0; i < frames; ++i) {
      view0.createDataRecord(i / 90.0, {{0, 0, 0, 1}, {-0.03f, 1.6f, 0}});
      view1.createDataRecord(i / 90.0, {{0, 0, 0, 1}, {0.03f, 1.6f, 0}});
    }
    writer.writeRecordsAsync(1e9);
    writer.waitForFileClosed();
  }
  capturer->setPendingState(ISessionCapturer::State::REPLAY);
  capturer->pollEvent(&event);
  const bool replayed = capturer->getState() == ISessionCapturer::State::REPLAY;
  const double replaying = cpuPerFrameUs(session, *capturer, frames);

  std::printf("%-10s %8s %16s %10s\n", "mode", "frames", "cpu per frame", "vs idle");
  std::printf("%-10s %8d %13.2f us %9s\n", "idle", frames, idle, "-");
  std::printf("%-10s %8d %13.2f us %+8.1f%%\n", "recording", frames, recording, (recording / idle - 1) * 100);
  std::printf("%-10s %8d %13.2f us %+8.1f%%%s\n", "replaying", frames, replaying, (replaying / idle - 1) * 100,
              replayed ? "" : " (replay did not start)");

  // One captured frame: the colour record of a 1920x1080 RGBA image beside memcpy of its bytes.
  const uint32_t width = 1920;
  const uint32_t height = 1080;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x5a);
  std::vector<uint8_t> copy(pixels.size());
  ktq::session_capture::ColorStream color(0.0);
  color.resize(width, height);
  const int reps = 10;  // each record keeps its image until released
  double start = threadCpuSeconds();
  for (int i = 0; i < reps; ++i) {
    std::memcpy(copy.data(), pixels.data(), pixels.size());
  }
  const double memcpyUs = (threadCpuSeconds() - start) / reps * 1e6;
  start = threadCpuSeconds();
  for (int i = 0; i < reps; ++i) {
    color.createDataRecord(static_cast<uint64_t>(i), i * 0.01, pixels.data(), static_cast<uint64_t>(width) * 4);
  }
  const double recordUs = (threadCpuSeconds() - start) / reps * 1e6;
  std::printf("captured frame %ux%u: colour record %.1f us, memcpy %.1f us (x%.2f)\n", width, height, recordUs,
              memcpyUs, recordUs / memcpyUs);
  capturer.reset();
  return 0;
}
