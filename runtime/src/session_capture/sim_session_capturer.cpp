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

ISessionCapturer::Change::Change(ISessionCapturer& capturer) : capturer_(capturer), lock_(capturer.changeMutex_) {
  std::lock_guard forward(capturer_.forwardMutex_);
  capturer_.forwardState_ = State::IDLE;
}

ISessionCapturer::Change::~Change() {
  std::lock_guard forward(capturer_.forwardMutex_);
  capturer_.forwardState_ = capturer_.state;
}

std::shared_ptr<SessionCaptureRecorderGfx> ISessionCapturer::currentFrameRecorder() const {
  std::lock_guard lock(frameRecorderMutex_);
  return frameRecorder;
}

std::pair<std::string, std::string> ISessionCapturer::paths() const {
  std::lock_guard lock(requestMutex_);
  return {recordPath, replayPath};
}

void ISessionCapturer::setRecordPath(const std::string& path) {
  std::lock_guard lock(requestMutex_);
  recordPath = path;
}

void ISessionCapturer::setReplayPath(const std::string& path) {
  std::lock_guard lock(requestMutex_);
  replayPath = path;
}

std::string ISessionCapturer::getRecordPath() const {
  std::lock_guard lock(requestMutex_);
  return recordPath;
}

std::string ISessionCapturer::getReplayPath() const {
  std::lock_guard lock(requestMutex_);
  return replayPath;
}

bool ISessionCapturer::hasPendingState() const {
  std::lock_guard lock(requestMutex_);
  return pendingState.has_value();
}

XrResult ISessionCapturer::beginSession(const std::shared_ptr<XrSessionData>& session) {
  // The frame recorder replaced goes after the locks are let go, as in endSession.
  std::shared_ptr<SessionCaptureRecorderGfx> previous;
  std::lock_guard change(changeMutex_);
  if (frameRecorderFactory) {
    auto made = frameRecorderFactory(session->getCompositorApi(), sharedFromThis<ISessionCapturer>());
    std::lock_guard lock(frameRecorderMutex_);
    previous = std::exchange(frameRecorder, std::move(made));
  }
  changeState(State::IDLE);
  return XR_SUCCESS;
}

XrResult ISessionCapturer::endSession(const std::shared_ptr<XrSessionData>&) {
  std::shared_ptr<SessionCaptureRecorderGfx> released;
  {
    // One step: no change of state on another thread gives the frame
    // recorder new streams between the file's closing and the letting go.
    std::lock_guard change(changeMutex_);
    changeState(State::IDLE);
    std::lock_guard lock(frameRecorderMutex_);
    released = std::move(frameRecorder);
  }
  // A frame call under way on another thread still holds the frame recorder:
  // it is destroyed when that call is done with it.
  return XR_SUCCESS;
}

// The frame recorder copies composited images on the GPU: not once the process
// is ending. The reference taken here lasts until the recorder's part of the
// frame is over (and, when it is the last one, destroys it then, its copy
// complete).
XrResult ISessionCapturer::beginFrame(const std::shared_ptr<XrSessionData>& session) {
  if (process_end::GpuWork gpu; gpu) {
    if (auto frames = currentFrameRecorder()) {
      frames->beginFrame(session, CompositorService::instance()->colorSwapchain(session, 0));
    }
  }
  return XR_SUCCESS;
}

XrResult ISessionCapturer::endFrame(const std::shared_ptr<XrSessionData>& session,
                                    const XrFrameEndInfo* frameEndInfo) {
  if (process_end::GpuWork gpu; gpu) {
    if (auto frames = currentFrameRecorder()) {
      frames->endFrame(session, CompositorService::instance()->colorSwapchain(session, 0), frameEndInfo);
    }
  }
  return XR_SUCCESS;
}

XrResult ISessionCapturer::pollEvent(XrEventDataBuffer*) {
  std::optional<State> next;
  {
    std::lock_guard lock(requestMutex_);
    next = std::exchange(pendingState, std::nullopt);
  }
  if (next) {
    changeState(*next);
  }
  return XR_SUCCESS;
}

#define TESSALY_CAPTURE_FORWARD(call)     \
  std::lock_guard forward(forwardMutex_); \
  switch (forwardState_) {                \
    case State::REPLAY:                   \
      return player->call;                \
    case State::RECORD:                   \
      return recorder->call;              \
    default:                              \
      return XR_SUCCESS;                  \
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
  std::lock_guard lock(requestMutex_);
  const State current = state;
  if (asked == current || (asked != State::IDLE && current != State::IDLE)) {
    return false;
  }
  pendingState = asked;
  return true;
}

uint32_t ISessionCapturer::getNumFramesToCapture() const {
  const auto frames = currentFrameRecorder();
  return frames ? frames->getNumFramesToCapture() : 0;
}

uint32_t ISessionCapturer::getTotalFramesToCapture() const {
  const auto frames = currentFrameRecorder();
  return frames ? frames->getTotalFramesToCapture() : 0;
}

// The recorder's and the player's tables of bindings are rebuilt while no
// hooked call uses them and no change of state reads them.
void ISessionCapturer::configureActionBindings() {
  std::lock_guard change(changeMutex_);
  {
    std::lock_guard forward(forwardMutex_);
    recorder->configureActionBindings();
    player->configureActionBindings();
  }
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
  if (state == State::REPLAY) {
    if (auto frames = currentFrameRecorder()) {
      frames->reportUnfinishedGroups();
    }
  }
  stopRecording();
}

// Under the change lock: the end of the process may close the file from
// another thread while a change of state makes or fills a new one.
void ISessionCapturer::stopRecording() {
  if (!writer) {
    return;
  }
  std::lock_guard change(changeMutex_);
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
    if (auto frames = currentFrameRecorder()) {
      frames->addStreams(*writer->get(), captureStartTime, true);
      frames->setCaptureGroups(snapshotTimes, snapshotFrameCounts);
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
  Change change(*this);
  SIM_LOG(Info, "Transitioning from state %s to %s", stateName(state), stateName(newState));
  if (state == State::RECORD || state == State::REPLAY) {
    endCapture();
  }
  state = newState;
  const auto [recordFile, replayFile] = paths();
  switch (newState) {
    case State::RECORD: {
      if (!hasKtqEnding(recordFile)) {
        state = State::IDLE;
        return;
      }
      captureStartTime = captureClockNow();
      const auto frames = currentFrameRecorder();
      if (!beginRecordingFile(*this, *writer, *recorder, frames.get(), captureStartTime, recordFile)) {
        // The file cannot be created: nothing would be recorded, so the capturer
        // goes back to IDLE instead of recording into streams that reach no file.
        writer->reset();
        state = State::IDLE;
      }
      return;
    }
    case State::REPLAY: {
      if (!hasKtqEnding(recordFile) || !PlatformUtils::getInstance()->exists(recordFile) ||
          !readRecording(recordFile)) {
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
        if (!hasKtqEnding(replayFile) || replayFile == recordFile) {
          state = State::IDLE;
          return;
        }
        started = startReplay(replayFile, times, counts);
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
  const auto frames = currentFrameRecorder();
  if (!frames) {
    return;  // no frame capture for this compositor
  }
  frames->captureNextFrames(static_cast<uint32_t>(count < 1 ? 1 : (count > 120 ? 120 : count)));
}

AutoSessionCapturer::AutoSessionCapturer(std::shared_ptr<SessionCaptureRecorder> recorder_,
                                         std::shared_ptr<SessionCapturePlayer> player_,
                                         std::shared_ptr<KtqReader> reader_, std::shared_ptr<KtqWriter> writer_,
                                         Config config, FrameRecorderFactory factory)
    : ISessionCapturer(std::move(recorder_), std::move(player_), std::move(reader_), std::move(writer_),
                       std::move(factory)),
      config_(std::move(config)) {}

void AutoSessionCapturer::changeState(State newState) {
  Change change(*this);
  if (state == State::RECORD || state == State::REPLAY) {
    endCapture();
  }
  state = newState;
  if (newState == State::RECORD) {
    // A configured recording writes the configured record path, as an
    // interactive one does.
    captureStartTime = captureClockNow();
    const auto frames = currentFrameRecorder();
    if (!beginRecordingFile(*this, *writer, *recorder, frames.get(), captureStartTime, config_.recordPath)) {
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
      const auto frames = currentFrameRecorder();
      if (frames && state == State::REPLAY) {
        if (frames->groupsDue()) {
          return std::numeric_limits<double>::infinity();
        }
        completeMs = std::max(completeMs, frames->groupsCompletedAt() * 1000.0);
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
  {
    // The start and the quit run whole beside the session's end on another thread.
    std::lock_guard change(changeMutex_);
    const double t = captureClockNow();
    if (t * 1000.0 >= static_cast<double>(config_.delayStartMs) && !started) {
      changeState(config_.execState);
      started = true;
      captureStartTime = t;
      replayDuration = player->getDuration();
    }
    if (!config_.quitWhenComplete || !started || quitRequested_ || t * 1000.0 < quitTimeMs()) {
      return XR_SUCCESS;
    }
    // Asked once: the session is already on its way out after the first request.
    quitRequested_ = true;
    SIM_LOG(Info, "Playback is complete! Quitting");
    changeState(State::IDLE);
  }
  return session->requestExitSession();
}

}  // namespace tessaly
