#pragma once

// The per-session state machine of session capture: IDLE, RECORD or REPLAY.
// It opens, writes, reads and closes recording files, and routes the hooked
// calls to the recorder while recording and to the player while replaying.

#include <openxr/openxr.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/sim_gfx_interfaces.h"
#include "sim_session_capture_ktq.h"
#include "ui_subsystem/sim_window.h"

namespace tessaly {

class XrSessionData;
class SessionCaptureRecorder;
class SessionCapturePlayer;
class SessionCaptureRecorderGfx;
class ISessionCapturer;

using FrameRecorderFactory = std::function<std::shared_ptr<SessionCaptureRecorderGfx>(
    GraphicsApi, const std::shared_ptr<ISessionCapturer>&)>;

// Seconds since the runtime library was loaded: the time base of recordings.
double captureClockNow();

class ISessionCapturer : public virtual EnableSharedFromThis {
 public:
  enum class State : std::uint8_t { IDLE = 0, RECORD = 1, REPLAY = 2 };
  static const char* stateName(State state);
  static const std::string& getKTQ_EXT_STR();
  static bool hasKtqEnding(const std::string& path);

  ISessionCapturer(std::shared_ptr<SessionCaptureRecorder> recorder, std::shared_ptr<SessionCapturePlayer> player,
                   std::shared_ptr<KtqReader> reader, std::shared_ptr<KtqWriter> writer, FrameRecorderFactory factory);
  ~ISessionCapturer() override;

  virtual XrResult beginSession(const std::shared_ptr<XrSessionData>& session);
  virtual XrResult endSession(const std::shared_ptr<XrSessionData>& session);
  virtual XrResult beginFrame(const std::shared_ptr<XrSessionData>& session);
  virtual XrResult pollEvent(XrEventDataBuffer* event);
  virtual XrResult getActionStateBoolean(const XrActionStateGetInfo* getInfo, XrActionStateBoolean* state);
  virtual XrResult getActionStateFloat(const XrActionStateGetInfo* getInfo, XrActionStateFloat* state);
  virtual XrResult getActionStateVector2f(const XrActionStateGetInfo* getInfo, XrActionStateVector2f* state);
  virtual XrResult getActionStatePose(const XrActionStateGetInfo* getInfo, XrActionStatePose* state);
  virtual XrResult locateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location);
  virtual XrResult locateViews(const XrViewLocateInfo* info, XrViewState* viewState, uint32_t viewCount,
                               XrView* views);
  virtual State getState() const { return state; }
  virtual bool setPendingState(State asked);
  virtual void setRecordPath(const std::string& path) { recordPath = path; }
  virtual void setReplayPath(const std::string& path) { replayPath = path; }
  virtual std::string getRecordPath() const { return recordPath; }
  virtual std::string getReplayPath() const { return replayPath; }
  virtual void captureNextFrames(int32_t count) = 0;
  virtual bool isUserInteractable() const = 0;
  virtual uint32_t getNumFramesToCapture() const;
  virtual uint32_t getTotalFramesToCapture() const;
  virtual void changeState(State newState) = 0;

  XrResult endFrame(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo);
  void configureActionBindings();
  bool startRecording(const std::string& path);
  void stopRecording();
  bool readRecording(const std::string& path);
  bool startReplay(const std::string& path, const std::vector<double>& snapshotTimes,
                   const std::vector<int32_t>& snapshotFrameCounts);

  bool hasPendingState() const { return pendingState.has_value(); }

 protected:
  // Leaving RECORD or REPLAY: the snapshots of a replay that are left
  // incomplete are reported, then the file being written is completed.
  void endCapture();

  std::shared_ptr<SessionCaptureRecorder> recorder;
  std::shared_ptr<SessionCapturePlayer> player;
  std::shared_ptr<KtqReader> reader;
  std::shared_ptr<KtqWriter> writer;
  FrameRecorderFactory frameRecorderFactory;
  std::shared_ptr<SessionCaptureRecorderGfx> frameRecorder;
  State state = State::IDLE;
  std::optional<State> pendingState;
  double captureStartTime = 0;
  double replayDuration = std::numeric_limits<double>::max();
  bool bindingsConfigured = false;
  std::string recordPath;
  std::string replayPath;
};

class SessionCapturer : public ISessionCapturer {
 public:
  using ISessionCapturer::ISessionCapturer;
  XrResult beginFrame(const std::shared_ptr<XrSessionData>& session) override;
  void captureNextFrames(int32_t count) override;
  bool isUserInteractable() const override { return true; }
  void changeState(State newState) override;
};

class AutoSessionCapturer : public ISessionCapturer {
 public:
  struct Config {
    State execState = State::IDLE;
    std::string recordPath;
    std::string replayPath;
    // Absent from the configuration: false for RECORD (a recording lasts as
    // long as the session), true otherwise.
    bool quitWhenComplete = true;
    std::int32_t delayStartMs = 0;
    std::int32_t quitBufferMs = 1000;
  };

  AutoSessionCapturer(std::shared_ptr<SessionCaptureRecorder> recorder, std::shared_ptr<SessionCapturePlayer> player,
                      std::shared_ptr<KtqReader> reader, std::shared_ptr<KtqWriter> writer, Config config,
                      FrameRecorderFactory factory);
  XrResult beginFrame(const std::shared_ptr<XrSessionData>& session) override;
  void setRecordPath(const std::string&) override {}
  void setReplayPath(const std::string&) override {}
  std::string getRecordPath() const override { return config_.recordPath; }
  std::string getReplayPath() const override { return config_.replayPath; }
  void captureNextFrames(int32_t) override {}
  bool isUserInteractable() const override { return false; }
  void changeState(State newState) override;
  const Config& config() const { return config_; }

 private:
  // When the session is asked to exit, in milliseconds since the library was
  // loaded; valid once started, and infinite when the configured state is idle
  // or while a snapshot of the replay still has frames to capture.
  double quitTimeMs() const;

  Config config_;
  bool started = false;
  bool quitRequested_ = false;
};

}  // namespace tessaly
