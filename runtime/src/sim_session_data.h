#pragma once

// The record behind an XrSession: its instance and system, the graphics
// bundles, the session state machine with its queue of pending states, the
// frame bookkeeping of xrWaitFrame/xrBeginFrame/xrEndFrame, the session's own
// view space, the attached action sets and the spaces and swapchains made on it.

#include <openxr/openxr.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "compositor/sim_gfx_interfaces.h"
#include "input_simulation/sim_input_source_manager.h"
#include "sim_handle_data.h"
#include <openxr/tessaly_openxr.h>

namespace tessaly {

class XrInstanceData;
class XrSystemImpl;
class XrSpaceData;
class XrSwapchainData;
class XrActionSetData;

class XrSessionData : public XrHandleData<XrSession_T*, XrSessionData> {
 public:
  // One frame from xrWaitFrame until xrEndFrame.
  struct FrameDesc {
    std::uint32_t frameIndex = 0;
    bool waitFrameCalled = false;
    bool beginFrameCalled = false;
    bool endFrameCalled = false;
    XrTime creationTime = 0;
    XrTime beginTime = 0;
    XrTime endTime = 0;
    XrTime predictedDisplayTime = 0;
    std::int64_t predictedDisplayPeriod = 0;
    XrBool32 shouldRender = XR_FALSE;
    XrPassthroughLayerQV passthroughLayer = XR_NULL_HANDLE;
  };

  // One located view: a pose followed by a field of view.
  struct ViewDesc {
    XrPosef pose;
    XrFovf fov;
  };

  static constexpr std::uint32_t kFirstFrameIndex = 10000;

  explicit XrSessionData(XrSession handle);
  ~XrSessionData() override;

  void onHandleDestroy() override;
  virtual XrResult create(const std::shared_ptr<XrInstanceData>& instance, const XrSessionCreateInfo* createInfo,
                          GraphicsApi applicationApi);
  virtual std::shared_ptr<XrInstanceData> instanceData() const { return instance_.lock(); }
  std::shared_ptr<XrSystemImpl> system() const { return system_; }
  XrSessionCreateFlags createFlags() const { return createFlags_; }

  // Graphics bindings: the compositor's bundle and the application's (empty:
  // the compositor's serves the application too). Both are let go when the
  // handle is destroyed (onHandleDestroy), so a record that outlives its
  // handle answers empty bundles.
  void setGfxBundles(const std::shared_ptr<IGfxBundle>& compositorBundle,
                     const std::shared_ptr<IGfxBundle>& applicationBundle);
  template <class T>
  std::shared_ptr<T> getCompositorBundle() const {
    std::lock_guard lock(gfxMutex_);
    return std::dynamic_pointer_cast<T>(compositorBundle_);
  }
  template <class T>
  std::shared_ptr<T> getApplicationBundle() const {
    std::lock_guard lock(gfxMutex_);
    return std::dynamic_pointer_cast<T>(applicationBundle_);
  }
  virtual GraphicsApi getApplicationApi() const { return applicationApi_; }
  virtual GraphicsApi getCompositorApi() const;

  // State machine.
  void switchToSessionState(XrSessionState state);
  void pushSessionState(XrSessionState state);
  void updateSessionState();
  bool isSessionStateFocused() const;
  XrSessionState getSessionState() const;
  std::vector<XrSessionState> getPendingStates() const;
  bool isRunning() const;
  bool isExitRequested() const;
  XrResult beginSession(const XrSessionBeginInfo* beginInfo);
  XrResult endSession();
  virtual XrResult requestExitSession();

  // Frames. `throttle` (may be empty) runs on the waiting thread once the
  // frame is queued, after the previous frame has begun and before the wait
  // for the display period: the compositor holds the application there while
  // the frame's composition would have to wait for the device.
  using FrameThrottle = std::function<void(std::uint32_t frameIndex)>;
  XrResult waitFrame(const XrFrameWaitInfo* waitInfo, XrFrameState* frameState, const FrameThrottle& throttle = {});
  XrResult beginFrame(const XrFrameBeginInfo* beginInfo);
  XrResult endFrame(const XrFrameEndInfo* endInfo, FrameDesc& frameDesc);
  XrResult validateLayers(const XrCompositionLayerBaseHeader* const* layers, std::uint32_t layerCount) const;
  // `where` names the sub-image in the refusal's line ("layer 0 view 1").
  static XrResult validateSubImage(const XrSwapchainSubImage& subImage, const std::string& where = "a layer");
  XrPassthroughLayerQV alphaBlendPassthroughLayer() const { return alphaBlendPassthroughLayer_; }
  // What comes before frame `frameIndex` (queued by xrWaitFrame): the frames
  // queued before it (waited or begun, not yet ended), and the index of the
  // last frame ended (0: none yet). xrWaitFrame and xrEndFrame may run on
  // different threads; both are read in one step.
  struct FramesAhead {
    std::uint32_t queued = 0;
    std::uint32_t lastEnded = 0;
  };
  FramesAhead framesAhead(std::uint32_t frameIndex);
  std::uint32_t lastEndedFrameIndex();

  // Views and actions.
  virtual XrResult locateViews(const XrViewLocateInfo* viewLocateInfo, XrViewState* viewState,
                               std::vector<ViewDesc>& views);
  std::vector<XrReferenceSpaceType> getReferenceSpaces() const;
  XrResult attachActionSets(const XrSessionActionSetsAttachInfo* attachInfo);
  bool isActionSetAttached(const std::shared_ptr<XrActionSetData>& actionSet) const;
  bool hasAttachedActionSet() const;
  XrResult syncActions(const XrActionsSyncInfo* syncInfo, const ControllersByPath& controllers);
  XrResult enumerateBoundSourcesForAction(XrAction action, std::unordered_set<XrPath>& sources);

  // Spaces and swapchains made on the session.
  bool addXrSpace(const std::shared_ptr<XrSpaceData>& space);
  bool removeXrSpace(const std::shared_ptr<XrSpaceData>& space);
  std::shared_ptr<XrSpaceData> viewSpace() const { return viewSpace_; }
  virtual bool addXrSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain);
  virtual bool removeXrSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain);
  virtual std::unordered_set<std::shared_ptr<XrSwapchainData>> getSwapchains() const;

  // Ids of asynchronous requests made on the session, from 1 upwards.
  std::uint64_t nextAsyncRequestId() { return nextAsyncRequestId_.fetch_add(1); }

 private:
  void switchToSessionStateLocked(XrSessionState state);
  // Ends the session's frame loop: the frames waited for and begun are
  // discarded, and every xrWaitFrame that waits (for the previous frame to
  // begin, for the compositor, for the display period) returns
  // XR_ERROR_SESSION_NOT_RUNNING. xrEndSession does it, and the session's
  // teardown (xrDestroySession, xrDestroyInstance).
  void stopFrames();
  void ensureAlphaBlendPassthrough();
  double displayRefreshRate();

  std::weak_ptr<XrInstanceData> instance_;
  std::shared_ptr<XrSystemImpl> system_;
  XrSessionCreateFlags createFlags_ = 0;
  GraphicsApi applicationApi_ = GraphicsApi::Unknown;
  // Threads that hold the record past its handle's destruction (anchor
  // requests, say) may ask for the bundles while the handle is destroyed.
  mutable std::mutex gfxMutex_;
  std::shared_ptr<IGfxBundle> applicationBundle_;  // guarded by gfxMutex_
  std::shared_ptr<IGfxBundle> compositorBundle_;   // guarded by gfxMutex_

  // The state, the pending queue and the two flags are reached from xrPollEvent
  // and xrWaitFrame, which applications may call on different threads.
  mutable std::recursive_mutex stateMutex_;
  XrSessionState state_ = XR_SESSION_STATE_UNKNOWN;
  std::deque<XrSessionState> pendingStates_;
  bool running_ = false;
  bool exitRequested_ = false;

  double displayPeriodsAhead_ = 5.0;
  std::condition_variable frameCondition_;
  std::mutex frameMutex_;
  // Whether frames may be waited for, begun and ended: from xrBeginSession
  // to xrEndSession (or the session's destruction). Kept beside the frames,
  // under frameMutex_, so that a wait sees the end in the same step as the
  // queue it waits on; `frameRun_` counts the ends, so that a wait that let
  // the lock go (to throttle, to sleep) finds that its run is over.
  bool framesRunning_ = false;
  std::uint64_t frameRun_ = 0;
  // Frame indices go on rising across the session's runs: a wait of an ended
  // run never finds a frame of a later one by its index.
  std::uint32_t nextFrameIndex_ = kFirstFrameIndex;
  std::deque<FrameDesc> frames_;
  std::uint32_t waitedFrameCount_ = 0;
  std::uint32_t lastEndedFrameIndex_ = 0;
  XrTime lastWaitTime_ = 0;
  // The period boundary the previous frame was paced to and the display time
  // it was given (0 before the first frame); set under frameMutex_.
  XrTime lastFrameBoundary_ = 0;
  XrTime lastDisplayTime_ = 0;

  std::shared_ptr<XrSpaceData> viewSpace_;
  std::vector<std::shared_ptr<XrActionSetData>> attachedActionSets_;
  // Spaces and swapchains may be created on several application threads at once.
  mutable std::mutex objectsMutex_;
  std::unordered_set<std::shared_ptr<XrSpaceData>> spaces_;
  std::unordered_set<std::shared_ptr<XrSwapchainData>> swapchains_;
  std::atomic<std::uint64_t> nextAsyncRequestId_{1};
  XrPassthroughLayerQV alphaBlendPassthroughLayer_ = XR_NULL_HANDLE;
};

// "XR_SESSION_STATE_IDLE", ...; "Unknown" for values outside the enumeration.
const char* sessionStateName(XrSessionState state);

}  // namespace tessaly
