#include "sim_session_capturer.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "compositor/sim_compositor_manager.h"
#include "ktq/ErrorCode.h"
#include "ktq/TagsRecord.h"
#include "ktq_session_capture_readers.h"
#include "logs/sim_log.h"
#include "platform/sim_platform_utils.h"
#include "sim_session_capture_player.h"
#include "sim_session_capture_recorder.h"
#include "sim_session_capture_recorder_gfx.h"
#include "sim_process_end.h"
#include "sim_session_data.h"
#include "time/sim_time.h"

namespace tessaly {

double captureClockNow() { return XrTimeImpl::now().secondsSinceStart(); }

const char* ISessionCapturer::stateName(State state) {
  switch (state) {
    case State::IDLE:
      return "IDLE";
    case State::RECORD:
      return "RECORD";
    case State::REPLAY:
      return "REPLAY";
  }
  return "<unknown_state>";
}

const std::string& ISessionCapturer::getKTQ_EXT_STR() {
  static const std::string ext = ".ktq";
  return ext;
}

bool ISessionCapturer::hasKtqEnding(const std::string& path) {
  const std::string& ext = getKTQ_EXT_STR();
  return path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

ISessionCapturer::ISessionCapturer(std::shared_ptr<SessionCaptureRecorder> recorder_,
                                   std::shared_ptr<SessionCapturePlayer> player_, std::shared_ptr<KtqReader> reader_,
                                   std::shared_ptr<KtqWriter> writer_, FrameRecorderFactory factory)
    : recorder(std::move(recorder_)), player(std::move(player_)), reader(std::move(reader_)),
      writer(std::move(writer_)), frameRecorderFactory(std::move(factory)) {}

ISessionCapturer::~ISessionCapturer() { stopRecording(); }

XrResult ISessionCapturer::beginSession(const std::shared_ptr<XrSessionData>& session) {
  if (frameRecorderFactory) {
    frameRecorder = frameRecorderFactory(session->getCompositorApi(), sharedFromThis<ISessionCapturer>());
  }
  changeState(State::IDLE);
  return XR_SUCCESS;
}

XrResult ISessionCapturer::endSession(const std::shared_ptr<XrSessionData>&) {
  changeState(State::IDLE);
  frameRecorder.reset();
  return XR_SUCCESS;
}

// The frame recorder copies composited images on the GPU: not once the process is ending.
XrResult ISessionCapturer::beginFrame(const std::shared_ptr<XrSessionData>& session) {
  if (process_end::GpuWork gpu; frameRecorder && gpu) {
    frameRecorder->beginFrame(session, CompositorService::instance()->colorSwapchain(session, 0));
  }
  return XR_SUCCESS;
}

XrResult ISessionCapturer::endFrame(const std::shared_ptr<XrSessionData>& session,
                                    const XrFrameEndInfo* frameEndInfo) {
  if (process_end::GpuWork gpu; frameRecorder && gpu) {
    frameRecorder->endFrame(session, CompositorService::instance()->colorSwapchain(session, 0), frameEndInfo);
  }
  return XR_SUCCESS;
}

XrResult ISessionCapturer::pollEvent(XrEventDataBuffer*) {
  if (pendingState) {
    const State next = *pendingState;
    pendingState.reset();
    changeState(next);
  }
  return XR_SUCCESS;
}

#define TESSALY_CAPTURE_FORWARD(call)   \
  switch (state) {                      \
    case State::REPLAY:                 \
      return player->call;              \
    case State::RECORD:                 \
      return recorder->call;            \
    default:                            \
      return XR_SUCCESS;                \
  }

XrResult ISessionCapturer::getActionStateBoolean(const XrActionStateGetInfo* getInfo, XrActionStateBoolean* s) {
  TESSALY_CAPTURE_FORWARD(getActionStateBoolean(getInfo, s))
}
XrResult ISessionCapturer::getActionStateFloat(const XrActionStateGetInfo* getInfo, XrActionStateFloat* s) {
  TESSALY_CAPTURE_FORWARD(getActionStateFloat(getInfo, s))
}
XrResult ISessionCapturer::getActionStateVector2f(const XrActionStateGetInfo* getInfo, XrActionStateVector2f* s) {
  TESSALY_CAPTURE_FORWARD(getActionStateVector2f(getInfo, s))
}
XrResult ISessionCapturer::getActionStatePose(const XrActionStateGetInfo* getInfo, XrActionStatePose* s) {
  TESSALY_CAPTURE_FORWARD(getActionStatePose(getInfo, s))
}
XrResult ISessionCapturer::locateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location) {
  TESSALY_CAPTURE_FORWARD(locateSpace(space, baseSpace, time, location))
}
XrResult ISessionCapturer::locateViews(const XrViewLocateInfo* info, XrViewState* viewState, uint32_t viewCount,
                                       XrView* views) {
  TESSALY_CAPTURE_FORWARD(locateViews(info, viewState, viewCount, views))
}
#undef TESSALY_CAPTURE_FORWARD

bool ISessionCapturer::setPendingState(State asked) {
  if (asked == state || (asked != State::IDLE && state != State::IDLE)) {
    return false;
  }
  pendingState = asked;
  return true;
}

uint32_t ISessionCapturer::getNumFramesToCapture() const {
  return frameRecorder ? frameRecorder->getNumFramesToCapture() : 0;
}

uint32_t ISessionCapturer::getTotalFramesToCapture() const {
  return frameRecorder ? frameRecorder->getTotalFramesToCapture() : 0;
}

void ISessionCapturer::configureActionBindings() {
  recorder->configureActionBindings();
  player->configureActionBindings();
  bindingsConfigured = true;
}

bool ISessionCapturer::startRecording(const std::string& path) {
  auto* fileWriter = writer->get();
  ktq::tag_conventions::addCaptureTime(*fileWriter);
  ktq::tag_conventions::addOsFingerprint(*fileWriter);
  fileWriter->setTag("device_id", "Tessaly");
  const int status = writer->createFileAsync(path);
  if (status != 0) {
    SIM_LOG(Error, "failed to open '%s': error=%s", path.c_str(), ktq::errorCodeToMessageWithCode(status).c_str());
    return false;
  }
  writer->autoWriteRecordsAsync(&captureClockNow, 0.01);
  return true;
}

void ISessionCapturer::endCapture() {
  if (state == State::REPLAY && frameRecorder) {
    frameRecorder->reportUnfinishedGroups();
  }
  stopRecording();
}

void ISessionCapturer::stopRecording() {
  if (!writer) {
    return;
  }
  const int status = writer->close();
  if (status != 0) {
    SIM_LOG(Error, "error closing file: %s", ktq::errorCodeToMessageWithCode(status).c_str());
  }
}

bool ISessionCapturer::readRecording(const std::string& path) {
  KtqReaderRAII guard(reader);
  reader->init();
  std::filesystem::path resolved(path);
  if (!resolved.has_root_path()) {
    resolved = std::filesystem::weakly_canonical(std::filesystem::current_path() / resolved);
  }
  const std::string resolvedText = resolved.string();
  int status = reader->openFile(resolvedText);
  if (status != 0) {
    SIM_LOG(Error, "failed to open '%s': error=%s", resolvedText.c_str(),
            ktq::errorCodeToMessageWithCode(status).c_str());
    return false;
  }
  SIM_LOG(Info, "Opened '%s'", resolvedText.c_str());
  ktq::session_capture::ActionConfigReader configReader(*reader->get());
  configReader.gatherMetadata();
  if (!player->addPlayers(configReader, true)) {
    SIM_LOG(Error, "Failed Expectation: ret");
    return false;
  }
  status = reader->readAllRecords();
  if (status != 0) {
    SIM_LOG(Error, "failed to read records: error=%s", ktq::errorCodeToMessageWithCode(status).c_str());
    return false;
  }
  status = reader->closeFile();
  if (status != 0) {
    SIM_LOG(Error, "error closing file: %s", ktq::errorCodeToMessageWithCode(status).c_str());
    return false;
  }
  status = reader->clearStreamPlayers();
  if (status != 0) {
    SIM_LOG(Error, "error clearing players: %s", ktq::errorCodeToMessageWithCode(status).c_str());
    return false;
  }
  return true;
}

bool ISessionCapturer::startReplay(const std::string& path, const std::vector<double>& snapshotTimes,
                                   const std::vector<int32_t>& snapshotFrameCounts) {
  captureStartTime = captureClockNow();
  replayDuration = player->getDuration();
  if (!path.empty()) {
    writer->init();
    if (frameRecorder) {
      frameRecorder->addStreams(*writer->get(), captureStartTime, true);
      frameRecorder->setCaptureGroups(snapshotTimes, snapshotFrameCounts);
    }
    if (!startRecording(path)) {
      return false;
    }
  }
  player->startReplay(captureStartTime);
  return true;
}

// Makes a new recording at `path` with the recorder's and the frame
// recorder's streams; false when the file cannot be created.
static bool beginRecordingFile(ISessionCapturer& capturer, KtqWriter& writer, SessionCaptureRecorder& recorder,
                               SessionCaptureRecorderGfx* frameRecorder, double startTime, const std::string& path) {
  writer.init();
  recorder.addStreams(*writer.get(), startTime);
  if (frameRecorder) {
    frameRecorder->addStreams(*writer.get(), startTime, false);
  }
  return capturer.startRecording(path);
}

void SessionCapturer::changeState(State newState) {
  SIM_LOG(Info, "Transitioning from state %s to %s", stateName(state), stateName(newState));
  if (state == State::RECORD || state == State::REPLAY) {
    endCapture();
  }
  state = newState;
  switch (newState) {
    case State::RECORD: {
      if (!hasKtqEnding(recordPath)) {
        state = State::IDLE;
        return;
      }
      captureStartTime = captureClockNow();
      if (!beginRecordingFile(*this, *writer, *recorder, frameRecorder.get(), captureStartTime, recordPath)) {
        // The file cannot be created: nothing would be recorded, so the capturer
        // goes back to IDLE instead of recording into streams that reach no file.
        writer->reset();
        state = State::IDLE;
      }
      return;
    }
    case State::REPLAY: {
      if (!hasKtqEnding(recordPath) || !PlatformUtils::getInstance()->exists(recordPath) ||
          !readRecording(recordPath)) {
        state = State::IDLE;
        return;
      }
      std::vector<double> times;
      std::vector<int32_t> counts;
      if (!player->hasSnapshots(&times, &counts)) {
        state = State::IDLE;
        return;
      }
      bool started;
      if (counts.empty()) {
        SIM_LOG(Info, "No snapshots are recorded. Not saving to replay file");
        started = startReplay("", times, counts);
      } else {
        if (!hasKtqEnding(replayPath) || replayPath == recordPath) {
          state = State::IDLE;
          return;
        }
        started = startReplay(replayPath, times, counts);
      }
      if (!started) {
        // The replay file cannot be created: back to IDLE.
        writer->reset();
        state = State::IDLE;
      }
      return;
    }
    case State::IDLE:
      return;
  }
}

XrResult SessionCapturer::beginFrame(const std::shared_ptr<XrSessionData>& session) {
  return ISessionCapturer::beginFrame(session);
}

void SessionCapturer::captureNextFrames(int32_t count) {
  if (!frameRecorder) {
    return;  // no frame capture for this compositor
  }
  frameRecorder->captureNextFrames(static_cast<uint32_t>(count < 1 ? 1 : (count > 120 ? 120 : count)));
}

AutoSessionCapturer::AutoSessionCapturer(std::shared_ptr<SessionCaptureRecorder> recorder_,
                                         std::shared_ptr<SessionCapturePlayer> player_,
                                         std::shared_ptr<KtqReader> reader_, std::shared_ptr<KtqWriter> writer_,
                                         Config config, FrameRecorderFactory factory)
    : ISessionCapturer(std::move(recorder_), std::move(player_), std::move(reader_), std::move(writer_),
                       std::move(factory)),
      config_(std::move(config)) {}

void AutoSessionCapturer::changeState(State newState) {
  if (state == State::RECORD || state == State::REPLAY) {
    endCapture();
  }
  state = newState;
  if (newState == State::RECORD) {
    // A configured recording writes the configured record path, as an
    // interactive one does.
    captureStartTime = captureClockNow();
    if (!beginRecordingFile(*this, *writer, *recorder, frameRecorder.get(), captureStartTime, config_.recordPath)) {
      writer->reset();
      state = State::IDLE;
    }
    return;
  }
  if (newState == State::REPLAY) {
    if (!readRecording(config_.recordPath)) {
      state = State::IDLE;
      return;
    }
    std::vector<double> times;
    std::vector<int32_t> counts;
    if (player->hasSnapshots(&times, &counts)) {
      if (!startReplay(config_.replayPath, times, counts)) {
        writer->reset();
        state = State::IDLE;
      }
    } else {
      SIM_LOG(Warning, "Recording '%s' has no snapshots. Not replaying", config_.recordPath.c_str());
      state = State::IDLE;
    }
  }
}

double AutoSessionCapturer::quitTimeMs() const {
  // Counted from the moment recording or replay began: the first frame at or
  // after "delay_start_ms" once the input bindings are known.
  const double startMs = captureStartTime * 1000.0;
  const double bufferMs = static_cast<double>(config_.quitBufferMs);
  switch (config_.execState) {
    case State::RECORD:
      return startMs + bufferMs;
    case State::REPLAY: {
      // The whole recording plays, and every snapshot of the replay file
      // takes all its frames, however slowly the application draws them,
      // before the buffer begins.
      double completeMs = startMs + replayDuration * 1000.0;
      if (frameRecorder && state == State::REPLAY) {
        if (frameRecorder->groupsDue()) {
          return std::numeric_limits<double>::infinity();
        }
        completeMs = std::max(completeMs, frameRecorder->groupsCompletedAt() * 1000.0);
      }
      return completeMs + bufferMs;
    }
    case State::IDLE:
      break;
  }
  // Nothing was started, so nothing completes: the session is not ended.
  return std::numeric_limits<double>::infinity();
}

XrResult AutoSessionCapturer::beginFrame(const std::shared_ptr<XrSessionData>& session) {
  if (!bindingsConfigured) {
    return XR_SUCCESS;
  }
  ISessionCapturer::beginFrame(session);
  const double t = captureClockNow();
  if (t * 1000.0 >= static_cast<double>(config_.delayStartMs) && !started) {
    changeState(config_.execState);
    started = true;
    captureStartTime = t;
    replayDuration = player->getDuration();
  }
  if (config_.quitWhenComplete && started && !quitRequested_ && t * 1000.0 >= quitTimeMs()) {
    // Asked once: the session is already on its way out after the first request.
    quitRequested_ = true;
    SIM_LOG(Info, "Playback is complete! Quitting");
    changeState(State::IDLE);
    return session->requestExitSession();
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
