#pragma once

// The per-session state machine of session capture: IDLE, RECORD or REPLAY.
// It opens, writes, reads and closes recording files, and routes the hooked
// calls to the recorder while recording and to the player while replaying.

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
  virtual void setRecordPath(const std::string& path);
  virtual void setReplayPath(const std::string& path);
  virtual std::string getRecordPath() const;
  virtual std::string getReplayPath() const;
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

  bool hasPendingState() const;

 protected:
  // One change of state, from the start of changeState to its end. The
  // changes are made one at a time (and the session's beginning and end, the
  // bindings' configuration and the closing of a file wait for the one under
  // way). While it lasts, the hooked calls leave the recorder and the player
  // alone, so that they can be set up or taken down; at its end the calls go
  // to whichever the new state uses. It waits for hooked calls under way on
  // other threads to leave the recorder or the player first.
  class Change {
   public:
    explicit Change(ISessionCapturer& capturer);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    ISessionCapturer& capturer_;
    std::lock_guard<std::recursive_mutex> lock_;
  };

  // Leaving RECORD or REPLAY: the snapshots of a replay that are left
  // incomplete are reported, then the file being written is completed.
  void endCapture();
  // The frame recorder as it is now (empty without one). The frame calls and
  // the window each keep their own reference for as long as they use it: the
  // session's end only lets go of the capturer's, and the last holder
  // destroys it, never while another thread is inside it.
  std::shared_ptr<SessionCaptureRecorderGfx> currentFrameRecorder() const;
  // The record and replay paths, read together.
  std::pair<std::string, std::string> paths() const;

  std::shared_ptr<SessionCaptureRecorder> recorder;
  std::shared_ptr<SessionCapturePlayer> player;
  std::shared_ptr<KtqReader> reader;
  std::shared_ptr<KtqWriter> writer;
  FrameRecorderFactory frameRecorderFactory;
  // Guards frameRecorder alone; held only to take or replace the pointer.
  mutable std::mutex frameRecorderMutex_;
  std::shared_ptr<SessionCaptureRecorderGfx> frameRecorder;
  // Written by a change of state (on the thread that polls events, ends the
  // session or, for the configured capturer, begins frames), read by the
  // window and the frame calls on theirs.
  std::atomic<State> state{State::IDLE};
  // Held by a change of state and by what must not run beside one (see
  // Change); recursive, since these call changeState themselves. It guards
  // captureStartTime, replayDuration and the configured capturer's own
  // progress.
  mutable std::recursive_mutex changeMutex_;
  // Guards forwardState_ and is held by each hooked call while the recorder
  // or the player works on it (in memory only).
  std::mutex forwardMutex_;
  // The state the recorder and the player are ready for: IDLE while a change
  // of state is under way, then `state`.
  State forwardState_ = State::IDLE;
  // Guards pendingState and the two paths: the window (on the thread that
  // ends frames) asks for states and names files, the thread that polls
  // events takes them.
  mutable std::mutex requestMutex_;
  std::optional<State> pendingState;
  double captureStartTime = 0;
  double replayDuration = std::numeric_limits<double>::max();
  std::atomic<bool> bindingsConfigured{false};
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
  // Guarded by changeMutex_.
  bool started = false;
  bool quitRequested_ = false;
};

}  // namespace tessaly
