/*
 * Carries a session record from creation to teardown and runs its state machine. A state is either
 * entered at once, which also sends the instance an event, or queued and entered later, one per
 * updateSessionState call. Beginning and ending a session also open and close the frame loop,
 * whose calls work on the same frame queue. Four mutexes split the shared data: state, frames,
 * graphics bundles, and the sets of spaces and swapchains. Where both are needed, stateMutex_ is
 * taken before frameMutex_; the reverse order could deadlock with beginSession or endSession.
 */
#include "sim_session_data.h"

#include <algorithm>

#include "logs/sim_log.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_process_end.h"
#include "sim_space_data.h"
#include "sim_swapchain_data.h"
#include "sim_system.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_names.h"
#include "time/sim_time.h"

namespace tessaly {

const char* sessionStateName(XrSessionState state) {
  switch (state) {
    case XR_SESSION_STATE_UNKNOWN:
      return "XR_SESSION_STATE_UNKNOWN";
    case XR_SESSION_STATE_IDLE:
      return "XR_SESSION_STATE_IDLE";
    case XR_SESSION_STATE_READY:
      return "XR_SESSION_STATE_READY";
    case XR_SESSION_STATE_SYNCHRONIZED:
      return "XR_SESSION_STATE_SYNCHRONIZED";
    case XR_SESSION_STATE_VISIBLE:
      return "XR_SESSION_STATE_VISIBLE";
    case XR_SESSION_STATE_FOCUSED:
      return "XR_SESSION_STATE_FOCUSED";
    case XR_SESSION_STATE_STOPPING:
      return "XR_SESSION_STATE_STOPPING";
    case XR_SESSION_STATE_LOSS_PENDING:
      return "XR_SESSION_STATE_LOSS_PENDING";
    case XR_SESSION_STATE_EXITING:
      return "XR_SESSION_STATE_EXITING";
    case XR_SESSION_STATE_MAX_ENUM:
      return "XR_SESSION_STATE_MAX_ENUM";
  }
  return "Unknown";
}

XrSessionData::XrSessionData(XrSession handle) : XrHandleData(handle) {
  spaces_.max_load_factor(1.0f);
  swapchains_.max_load_factor(1.0f);
}

XrSessionData::~XrSessionData() = default;

XrResult XrSessionData::create(const std::shared_ptr<XrInstanceData>& instance, const XrSessionCreateInfo* createInfo,
                               GraphicsApi applicationApi) {
  SIM_CHECK(checks::notNull(instance.get(), "instance"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SESSION_CREATE_INFO, "createInfo"));
  // Kept as a weak pointer, so the session does not hold its instance alive. It must be set before
  // the first state switch below, which sends its event through it.
  instance_ = instance;
  system_ = instance->getXrSystem(createInfo->systemId);
  if (!system_) {
    return XR_ERROR_SYSTEM_INVALID;
  }
  createFlags_ = createInfo->createFlags;
  applicationApi_ = applicationApi;

  // IDLE is entered here and its event sent, while READY only waits in the queue. The application
  // therefore sees IDLE first, and READY comes with the first updateSessionState.
  switchToSessionState(XR_SESSION_STATE_IDLE);
  pushSessionState(XR_SESSION_STATE_READY);
  instance->addXrSession(getDataSharedPtr());

  // The session's own VIEW space: it takes a space handle value but is never registered.
  XrSpace unused = XR_NULL_HANDLE;
  auto viewSpace = ObjectRegistry::getInstance()->createHandle(unused);
  const XrResult result =
      viewSpace->create(getDataSharedPtr(), XR_REFERENCE_SPACE_TYPE_VIEW, XrPosefImpl::identity());
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Unable to create viewSpace_ (error %s)", convertXrEnumToString(result));
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Teardown compares against this pointer to tell the runtime's own space from those the
  // application left behind.
  viewSpace_ = viewSpace;
  return XR_SUCCESS;
}

void XrSessionData::onHandleDestroy() {
  // A destroyed session runs no more: a frame call that still holds the
  // record (xrWaitFrame on another thread) answers that it is not running.
  {
    std::lock_guard lock(stateMutex_);
    running_ = false;
  }
  // Comes after running_ is cleared and with stateMutex_ released. It wakes an xrWaitFrame that is
  // blocked behind an unbegun frame.
  stopFrames();

  std::unordered_set<std::shared_ptr<XrSpaceData>> spaces;
  std::unordered_set<std::shared_ptr<XrSwapchainData>> swapchains;
  {
    // The sets are moved to locals because removeXrSpace and removeXrSwapchain take this same
    // non-recursive mutex. Destroying a handle with the lock held could deadlock, and a removal
    // during the loops would upset the iteration. A removal that comes later finds nothing and
    // returns false.
    std::lock_guard lock(objectsMutex_);
    spaces = std::move(spaces_);
    // A moved-from set is valid but its contents are unspecified, so it is emptied explicitly.
    spaces_.clear();
    swapchains = std::move(swapchains_);
    swapchains_.clear();
  }

  const bool hasApplicationSpaces =
      std::any_of(spaces.begin(), spaces.end(), [this](const auto& space) { return space != viewSpace_; });
  if (hasApplicationSpaces) {
    SIM_LOG(Warning, "Session %p has undestroyed spaces", static_cast<void*>(this));
    for (const auto& space : spaces) {
      // The view space was never registered, so it has no handle to destroy, and it is no leak of
      // the application's.
      if (space == viewSpace_) {
        continue;
      }
      SIM_LOG(Warning, "  space %p", static_cast<void*>(space.get()));
      XrHandleImpl<XrSpace_T*, XrSpaceData>::destroyHandle(space->getHandle());
    }
  }

  if (!swapchains.empty()) {
    SIM_LOG(Warning, "Session %p has undestroyed swapchains", static_cast<void*>(this));
    for (const auto& swapchain : swapchains) {
      SIM_LOG(Warning, "  swapchain %p", static_cast<void*>(swapchain.get()));
      XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(swapchain->getHandle());
    }
  }

  // The instance may already be gone, in which case there is no list to leave.
  if (auto instance = instance_.lock()) {
    instance->removeXrSession(getDataSharedPtr());
  }

  // The graphics bindings go now, on the destroying thread, not with the
  // record's last holder: the application may destroy its device as soon as
  // xrDestroySession returns, while a request in flight still holds the
  // record. The destroy observers have let go of theirs (the compositor) and
  // the session's swapchains are gone, so the bundles end here, with the
  // rendering library's device and its queued destructions.
  std::shared_ptr<IGfxBundle> compositorBundle;
  // Both locals are declared outside the locked block, so the bundles are released after gfxMutex_
  // is free and a slow device teardown does not block the bundle getters.
  std::shared_ptr<IGfxBundle> applicationBundle;
  {
    std::lock_guard lock(gfxMutex_);
    // Moving out leaves the members empty.
    compositorBundle = std::move(compositorBundle_);
    applicationBundle = std::move(applicationBundle_);
  }
  if (process_end::ending()) {
    // An ending process calls nothing more on the application's device.
    for (auto* bundle : {&compositorBundle, &applicationBundle}) {
      if (*bundle) {
        process_end::keep(std::move(*bundle));
      }
    }
  }
  // Without a separate application bundle both pointers share one object. This reset then drops
  // one reference, and the next drops the other.
  compositorBundle.reset();
  applicationBundle.reset();
  // The runtime's GPU work for the session is over: its exit handler leaves
  // the C library's list before the graphics libraries it came after can go.
  process_end::unwatchExit(getHandle());
}

void XrSessionData::setGfxBundles(const std::shared_ptr<IGfxBundle>& compositorBundle,
                                  const std::shared_ptr<IGfxBundle>& applicationBundle) {
  std::lock_guard lock(gfxMutex_);
  if (compositorBundle_) {
    SIM_LOG(Error, "Unexpected Failure: !compositorBundle_");
  }
  compositorBundle_ = compositorBundle;
  if (applicationBundle_) {
    SIM_LOG(Error, "Unexpected Failure: !applicationBundle_");
  }
  applicationBundle_ = applicationBundle ? applicationBundle : compositorBundle;
}

// Answers Unknown before setGfxBundles has run and again after the handle is destroyed.
GraphicsApi XrSessionData::getCompositorApi() const {
  std::lock_guard lock(gfxMutex_);
  if (!compositorBundle_) {
    SIM_LOG(Error, "Unexpected Failure: compositorBundle_");
    return GraphicsApi::Unknown;
  }
  return compositorBundle_->getGraphicsApi();
}

void XrSessionData::switchToSessionState(XrSessionState state) {
  std::lock_guard lock(stateMutex_);
  switchToSessionStateLocked(state);
}

// The caller holds stateMutex_. The event is pushed under that lock, so events reach the instance
// in the order the states were entered.
void XrSessionData::switchToSessionStateLocked(XrSessionState state) {
  SIM_LOG(Info, "XrSessionImpl::switchToSessionState(), session %p: switch session state from %s to %s",
          static_cast<void*>(this), sessionStateName(state_), sessionStateName(state));
  state_ = state;

  XrEventDataSessionStateChanged event{XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED};
  event.next = nullptr;
  event.session = getHandle();
  event.state = state;
  event.time = XrTimeImpl::nowXrTime();
  // With the instance gone the state still changes, but no event is sent.
  if (auto instance = instance_.lock()) {
    instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
  }

  // Once an exit was requested, reaching IDLE leads on to EXITING instead of a new READY. The next
  // updateSessionState enters it.
  if (state == XR_SESSION_STATE_IDLE && exitRequested_) {
    pendingStates_.clear();
    pendingStates_.push_back(XR_SESSION_STATE_EXITING);
  }
}

void XrSessionData::pushSessionState(XrSessionState state) {
  std::lock_guard lock(stateMutex_);
  pendingStates_.push_back(state);
}

void XrSessionData::updateSessionState() {
  std::lock_guard lock(stateMutex_);
  if (pendingStates_.empty()) {
    return;
  }
  const XrSessionState next = pendingStates_.front();
  // Popped before the switch, because a switch to IDLE may clear and refill the queue. Popping
  // afterwards would throw away the EXITING just queued.
  pendingStates_.pop_front();
  switchToSessionStateLocked(next);
}

bool XrSessionData::isSessionStateFocused() const {
  std::lock_guard lock(stateMutex_);
  return state_ == XR_SESSION_STATE_FOCUSED;
}

XrSessionState XrSessionData::getSessionState() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

std::vector<XrSessionState> XrSessionData::getPendingStates() const {
  std::lock_guard lock(stateMutex_);
  return {pendingStates_.begin(), pendingStates_.end()};
}

bool XrSessionData::isRunning() const {
  std::lock_guard lock(stateMutex_);
  return running_;
}

bool XrSessionData::isExitRequested() const {
  std::lock_guard lock(stateMutex_);
  return exitRequested_;
}

// Beginning does not change the state. The session stays READY until its first successful
// xrEndFrame moves it to SYNCHRONIZED.
XrResult XrSessionData::beginSession(const XrSessionBeginInfo* beginInfo) {
  SIM_CHECK(checks::typed(beginInfo, XR_TYPE_SESSION_BEGIN_INFO, "beginInfo"));
  std::lock_guard lock(stateMutex_);
  // Tested before the state, since a session that has begun but ended no frame is still READY and
  // would otherwise pass as not yet begun.
  if (running_) {
    return XR_ERROR_SESSION_RUNNING;
  }
  if (state_ != XR_SESSION_STATE_READY) {
    return XR_ERROR_SESSION_NOT_READY;
  }
  if (!system_) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!system_->hasViewConfigurationType(beginInfo->primaryViewConfigurationType)) {
    // A view configuration type the system lacks is unsupported; a value
    // that names none is invalid.
    return system_->errorCodeFromViewConfigurationType(beginInfo->primaryViewConfigurationType);
  }
  pendingStates_.clear();
  running_ = true;
  {
    // The queue is empty: the end of an earlier run emptied it.
    std::lock_guard frameLock(frameMutex_);
    framesRunning_ = true;
  }
  return XR_SUCCESS;
}

XrResult XrSessionData::endSession() {
  std::lock_guard lock(stateMutex_);
  if (!running_) {
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  if (state_ != XR_SESSION_STATE_STOPPING) {
    return XR_ERROR_SESSION_NOT_STOPPING;
  }
  pendingStates_.clear();
  // IDLE is queued, not entered, so its event comes with the next updateSessionState, after this
  // call has returned.
  pendingStates_.push_back(XR_SESSION_STATE_IDLE);
  running_ = false;
  stopFrames();
  return XR_SUCCESS;
}

void XrSessionData::stopFrames() {
  std::size_t discarded = 0;
  {
    std::lock_guard lock(frameMutex_);
    // Makes a second call do nothing, as when xrDestroySession follows xrEndSession, so frameRun_
    // rises once per run.
    if (!framesRunning_ && frames_.empty()) {
      return;
    }
    framesRunning_ = false;
    // A wait that noted run 0 before its sleep finds 1 afterwards and reports that the session is
    // not running, even if a new run has begun meanwhile.
    ++frameRun_;
    discarded = frames_.size();
    frames_.clear();
    // A count left at 1 would let xrBeginFrame in the next run accept a frame whose xrWaitFrame
    // has not returned yet.
    waitedFrameCount_ = 0;
  }
  // Every wait wakes and finds the run over.
  frameCondition_.notify_all();
  if (discarded != 0) {
    SIM_LOG(Info, "XrSessionImpl::stopFrames(): session %p stopped running with %zu frames waited or begun; they are "
                  "discarded",
            static_cast<void*>(this), discarded);
  }
}

XrResult XrSessionData::requestExitSession() {
  std::lock_guard lock(stateMutex_);
  if (!running_) {
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  exitRequested_ = true;
  // Drops any states still queued on the way up, such as VISIBLE and FOCUSED, so that the way down
  // replaces them.
  pendingStates_.clear();
  switch (state_) {
    case XR_SESSION_STATE_READY:
      pendingStates_ = {XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_STOPPING};
      break;
    case XR_SESSION_STATE_SYNCHRONIZED:
      pendingStates_ = {XR_SESSION_STATE_STOPPING};
      break;
    case XR_SESSION_STATE_VISIBLE:
      pendingStates_ = {XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_STOPPING};
      break;
    case XR_SESSION_STATE_FOCUSED:
      // Steps down one state per updateSessionState. From FOCUSED, three calls reach STOPPING;
      // after xrEndSession a fourth gives IDLE and a fifth EXITING.
      pendingStates_ = {XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_STOPPING};
      break;
    // In STOPPING nothing is left to queue, as the application's xrEndSession brings the next
    // state.
    default:
      break;
  }
  return XR_SUCCESS;
}

// Returns false when the space is already in the set, which then stays unchanged.
bool XrSessionData::addXrSpace(const std::shared_ptr<XrSpaceData>& space) {
  std::lock_guard lock(objectsMutex_);
  return spaces_.insert(space).second;
}

bool XrSessionData::removeXrSpace(const std::shared_ptr<XrSpaceData>& space) {
  std::lock_guard lock(objectsMutex_);
  return spaces_.erase(space) != 0;
}

bool XrSessionData::addXrSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain) {
  std::lock_guard lock(objectsMutex_);
  return swapchains_.insert(swapchain).second;
}

bool XrSessionData::removeXrSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain) {
  std::lock_guard lock(objectsMutex_);
  return swapchains_.erase(swapchain) != 0;
}

// Returns a copy, so the caller can iterate without the lock, and its shared pointers keep the
// swapchain records alive meanwhile.
std::unordered_set<std::shared_ptr<XrSwapchainData>> XrSessionData::getSwapchains() const {
  std::lock_guard lock(objectsMutex_);
  return swapchains_;
}

}  // namespace tessaly
