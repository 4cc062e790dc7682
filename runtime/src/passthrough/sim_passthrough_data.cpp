#include "passthrough/sim_passthrough_data.h"

#include "kavren_client_library/kavren_client.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "passthrough/sim_passthrough_color_lut.h"
#include "passthrough/sim_passthrough_impl.h"
#include "passthrough/sim_passthrough_manager.h"
#include "passthrough/sim_passthrough_style.h"
#include "sim_handle_impl.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_swapchain_data.h"

namespace tessaly {

namespace {

XrQuaternionf multiply(const XrQuaternionf& a, const XrQuaternionf& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v) {
  const XrQuaternionf p{v.x, v.y, v.z, 0.0f};
  const XrQuaternionf conj{-q.x, -q.y, -q.z, q.w};
  const XrQuaternionf r = multiply(multiply(q, p), conj);
  return {r.x, r.y, r.z};
}

}  // namespace

XrPassthroughQVData::XrPassthroughQVData(XrPassthroughQV handle) : XrHandleData(handle) {}

XrPassthroughQVData::~XrPassthroughQVData() {
  // The receive thread hands frames to the graphics side: it ends before
  // that goes. It never runs this destructor itself: the frame callback
  // holds no reference to this record.
  if (client_) {
    client_->stopPassthrough();
  }
}

XrResult XrPassthroughQVData::create(const std::shared_ptr<XrSessionData>& session,
                                     const std::shared_ptr<kavren::Client>& client) {
  sessionData_ = session;
  client_ = client;
  return XR_SUCCESS;
}

void XrPassthroughQVData::setGraphicsImpl(std::unique_ptr<XrPassthroughQVDataImpl> impl) { impl_ = std::move(impl); }

XrResult XrPassthroughQVData::createColorLut(const XrPassthroughColorLutCreateInfoVEXA* createInfo,
                                             XrPassthroughColorLutVEXA* colorLut) {
  XrPassthroughColorLutVEXA handle = XR_NULL_HANDLE;
  const XrResult result = XrHandleImpl<XrPassthroughColorLutVEXA_T*, XrPassthroughColorLutVEXAData>::createHandle(
      handle, getDataSharedPtr(), createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  std::lock_guard<std::mutex> lock(colorLutMutex_);
  colorLuts_.insert(OrderedWeakPtr<XrPassthroughColorLutVEXAData>(ObjectRegistry::getInstance()->getPtr(handle)));
  *colorLut = handle;
  return XR_SUCCESS;
}

XrResult XrPassthroughQVData::destroyColorLut(const std::shared_ptr<XrPassthroughColorLutVEXAData>& colorLut) {
  {
    std::lock_guard<std::mutex> lock(colorLutMutex_);
    colorLuts_.erase(OrderedWeakPtr<XrPassthroughColorLutVEXAData>(colorLut));
  }
  if (ObjectRegistry::getInstance()->isHandleRegistered(colorLut->getHandle())) {
    XrHandleImpl<XrPassthroughColorLutVEXA_T*, XrPassthroughColorLutVEXAData>::destroyHandle(colorLut->getHandle());
  }
  return XR_SUCCESS;
}

std::size_t XrPassthroughQVData::colorLutCount() const {
  std::lock_guard<std::mutex> lock(colorLutMutex_);
  return colorLuts_.size();
}

std::shared_ptr<passthrough_style::PostProcessor> XrPassthroughQVData::createPostProcessor() {
  return impl_ ? impl_->createPostProcessor() : nullptr;
}

void XrPassthroughQVData::onHandleDestroy() {
  // The tables go first.
  std::unordered_set<OrderedWeakPtr<XrPassthroughColorLutVEXAData>> tables;
  {
    std::lock_guard<std::mutex> lock(colorLutMutex_);
    tables.swap(colorLuts_);
  }
  for (const auto& entry : tables) {
    if (auto table = entry.lock()) {
      if (ObjectRegistry::getInstance()->isHandleRegistered(table->getHandle())) {
        XrHandleImpl<XrPassthroughColorLutVEXA_T*, XrPassthroughColorLutVEXAData>::destroyHandle(table->getHandle());
      }
    }
  }
  std::shared_ptr<kavren::Client> client;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    // Destroying a paused passthrough is the application's right: it turns
    // off only what runs.
    if (enabled_ && XR_SUCCEEDED(setConnectedLocked(false))) {
      enabled_ = false;
    }
    if (alphaBlendHold_) {
      setConnectedLocked(false);
      alphaBlendHold_ = false;
    }
    // Whatever still holds the connection (environment depth), the
    // passthrough is gone: what it opened on the server is closed now.
    stopStream();
    connected_ = false;
    streamLost_ = false;
    destroyed_ = true;
    client = std::move(client_);
  }
  // The client's end cancels its eye-view stream and lets its channel go.
  client.reset();
}

XrResult XrPassthroughQVData::configurePassthrough(const XrPassthroughCreateInfoQV* createInfo) {
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    flags_ = createInfo->flags;
    if (impl_) {
      impl_->setCreateFlags(createInfo->flags);
    }
  }
  if ((createInfo->flags & XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV) == 0) {
    return XR_SUCCESS;
  }
  return setEnabled(true);
}

XrPassthroughFlagsQV XrPassthroughQVData::flags() const {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  return flags_;
}

bool XrPassthroughQVData::isEnabled() const {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  return enabled_;
}

XrResult XrPassthroughQVData::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (enabled == enabled_) {
    SIM_LOG(Error, "Met Expectation: f == enabled_");
    return XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV;
  }
  if (enabled && alphaBlendHold_) {
    // The alpha-blend frames' hold becomes the application's, once the
    // connection it waits for is made: the start answers as the server does.
    const XrResult result = connectHeldLocked();
    if (XR_FAILED(result)) {
      return result;
    }
    alphaBlendHold_ = false;
    enabled_ = true;
    return XR_SUCCESS;
  }
  const XrResult result = setConnectedLocked(enabled);
  if (XR_SUCCEEDED(result)) {
    enabled_ = enabled;
  }
  return result;
}

XrResult XrPassthroughQVData::holdForAlphaBlend() {
  std::unique_lock<std::mutex> lock(connectionMutex_, std::try_to_lock);
  if (!lock.owns_lock() || enabled_ || alphaBlendHold_) {
    return XR_SUCCESS;
  }
  // A passthrough the application is destroying right now is not held: the
  // next frame finds the session's passthrough of then.
  if (destroyed_) {
    return XR_SUCCESS;
  }
  if (!impl_ || !client_) {
    SIM_LOG(Error, "Failed Expectation: impl_");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  alphaBlendHold_ = true;
  if (connectionCount_ >= 1) {
    ++connectionCount_;
    return XR_SUCCESS;
  }
  // The frames never wait for the server: the connection is begun here and
  // its answer taken by the frame calls (checkStream), which try again at a
  // measured pace while the server does not answer.
  connectionCount_ = 1;
  connected_ = false;
  streamLost_ = true;
  client_->beginConnectPassthrough(impl_->createKavrenTextureConfig());
  lastReconnect_ = std::chrono::steady_clock::now();
  return XR_SUCCESS;
}

XrResult XrPassthroughQVData::awaitConnectionLocked() {
  if (!impl_ || !client_) {
    SIM_LOG(Error, "Failed Expectation: impl_");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // An attempt the frame calls began is answered for this call too; else
  // one is begun now.
  if (!client_->connectPending()) {
    client_->beginConnectPassthrough(impl_->createKavrenTextureConfig());
  }
  const auto now = std::chrono::steady_clock::now();
  switch (client_->pollConnectPassthrough(std::chrono::system_clock::now() + kApplicationConnectWait)) {
    case kavren::ConnectProgress::pending:
      // The server has not answered yet (it is stopped, or busy): the hold
      // stands and the frame calls take the answer when it comes, trying
      // again once a second after a failure, as for a lost stream.
      streamLost_ = true;
      lastReconnect_ = now;
      return XR_SUCCESS;
    case kavren::ConnectProgress::failed:
      SIM_LOG(Error, "Failed Expectation: ret");
      impl_->releaseSharedSurfaces();
      lastReconnect_ = std::chrono::steady_clock::now();
      return XR_ERROR_RUNTIME_FAILURE;
    case kavren::ConnectProgress::connected:
      break;
  }
  const XrResult result = adoptConnection(client_->takeConnection());
  if (XR_FAILED(result)) {
    impl_->releaseSharedSurfaces();
    lastReconnect_ = std::chrono::steady_clock::now();
  }
  return result;
}

XrResult XrPassthroughQVData::adoptConnection(kavren::Connection answer) {
  if (!impl_->setSharedTextures(std::move(answer.first))) {
    SIM_LOG(Error, "Failed Expectation: ret");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  {
    std::lock_guard<std::mutex> lock(startingPointsMutex_);
    startingPoints_ = std::move(answer.second);
  }
  // The announced surfaces are looked up and checked now, so that a server
  // that names no usable surface fails the call that connects.
  const XrResult result = impl_->importSharedSurfaces();
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
    return result;
  }
  connected_ = true;
  streamLost_ = false;
  ++connectionGeneration_;
  return XR_SUCCESS;
}

XrResult XrPassthroughQVData::connectHeldLocked() {
  if (connected_) {
    return XR_SUCCESS;
  }
  return awaitConnectionLocked();
}

void XrPassthroughQVData::stopStream() {
  if (!streaming_) {
    return;
  }
  streaming_ = false;
  if (client_ && !client_->stopPassthrough()) {
    SIM_LOG(Error, "Failed Expectation: client_->stopPassthrough()");
  }
}

XrResult XrPassthroughQVData::setConnected(bool connected) {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  return setConnectedLocked(connected);
}

XrResult XrPassthroughQVData::setConnectedLocked(bool connected) {
  if (connected) {
    if (connectionCount_ >= 1) {
      // Held, but the connection is still being made (or made again): the
      // caller's hold waits for it, and answers as the server does.
      const XrResult result = connectHeldLocked();
      if (XR_FAILED(result)) {
        return result;
      }
      ++connectionCount_;
      return XR_SUCCESS;
    }
    if (destroyed_) {
      SIM_LOG(Error, "Failed Expectation: ret");
      return XR_ERROR_RUNTIME_FAILURE;
    }
    const XrResult result = awaitConnectionLocked();
    if (XR_FAILED(result)) {
      connected_ = false;
      streamLost_ = false;
      return result;
    }
    connectionCount_ = 1;
    return XR_SUCCESS;
  }
  if (connectionCount_ >= 2) {
    --connectionCount_;
    return XR_SUCCESS;
  }
  stopStream();
  if (client_) {
    // An attempt the frame calls were still waiting for is not wanted any more.
    client_->cancelConnectPassthrough();
  }
  connected_ = false;
  streamLost_ = false;
  connectionCount_ = 0;
  if (impl_) {
    impl_->releaseSharedSurfaces();
  }
  return XR_SUCCESS;
}

std::int32_t XrPassthroughQVData::connectionCount() const {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  return connectionCount_;
}

bool XrPassthroughQVData::streamLost() const {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  return streamLost_;
}

bool XrPassthroughQVData::holdsGraphics() const { return impl_ && impl_->isInitialized(); }

void XrPassthroughQVData::releaseGraphics() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  stopStream();
  if (impl_ && impl_->isInitialized()) {
    impl_->cleanupResources();
  }
}

void XrPassthroughQVData::checkStream() {
  std::unique_lock<std::mutex> lock(connectionMutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    frameStepLocked();
  }
}

void XrPassthroughQVData::frameStepLocked() {
  if (!impl_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (streaming_ && !client_->isPassthroughRunning()) {
    // The stream ended by itself: the server is gone, or dropped this
    // client. The layer shows nothing until the server answers again.
    SIM_LOG(Warning, "The environment server's passthrough stream ended; reconnecting when it answers");
    outageReported_ = true;
    // Nothing runs any more: stopping only joins the ended stream's thread,
    // and its false answer is expected here.
    client_->stopPassthrough();
    loseStream(now);
  }
  const bool held = connectionCount_ > 0 && !destroyed_;
  // What a composition may still use goes only now, on the thread that
  // ends frames, after the work already on the queue (cleanupResources
  // waits for it): the resources of a connection no longer held, lost, or
  // replaced by a newer one.
  if (impl_->isInitialized() && (!held || !connected_ || graphicsGeneration_ != connectionGeneration_)) {
    impl_->cleanupResources();
  }
  if (!held) {
    return;
  }
  if (streamLost_ && !reconnectStep(now)) {
    return;
  }
  if (!connected_ || streaming_) {
    return;
  }
  if (!impl_->isInitialized()) {
    const XrResult result = impl_->initializeResources();
    if (XR_FAILED(result)) {
      SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
      loseStream(now);
      return;
    }
    graphicsGeneration_ = connectionGeneration_;
  }
  // The callback holds no reference to this record, so the receive thread
  // never ends it: the stream is stopped (and its thread joined) before the
  // graphics side it hands frames to goes.
  XrPassthroughQVDataImpl* impl = impl_.get();
  if (!client_->startPassthrough2([impl](const kavren::Framebuffer& frame) { impl->callback(frame); })) {
    SIM_LOG(Error, "Failed Expectation: ret");
    loseStream(now);
    return;
  }
  streaming_ = true;
}

bool XrPassthroughQVData::reconnectStep(std::chrono::steady_clock::time_point now) {
  if (!client_->connectPending()) {
    if (now - lastReconnect_ < kReconnectPause) {
      return false;
    }
    client_->beginConnectPassthrough(impl_->createKavrenTextureConfig());
    lastReconnect_ = now;
  }
  // Only what has come by now is taken: the frame goes on either way.
  switch (client_->pollConnectPassthrough(std::chrono::system_clock::now())) {
    case kavren::ConnectProgress::pending:
      return false;
    case kavren::ConnectProgress::failed:
      // The next attempt a pause after this one's answer.
      lastReconnect_ = std::chrono::steady_clock::now();
      reportConnectFailure(client_->connectFailure());
      impl_->releaseSharedSurfaces();
      return false;
    case kavren::ConnectProgress::connected:
      break;
  }
  if (XR_FAILED(adoptConnection(client_->takeConnection()))) {
    lastReconnect_ = std::chrono::steady_clock::now();
    reportConnectFailure("the announced surfaces cannot be used");
    impl_->releaseSharedSurfaces();
    return false;
  }
  if (!connectFailure_.empty() || outageReported_) {
    SIM_LOG(Info, "The environment server's passthrough stream is back");
  }
  connectFailure_.clear();
  outageReported_ = false;
  return true;
}

void XrPassthroughQVData::reportConnectFailure(const std::string& failure) {
  // Once for each kind of failure, not once for each attempt.
  if (failure != connectFailure_) {
    SIM_LOG(Error, "The environment server refused or did not answer the passthrough connection (%s); trying again "
                   "every second",
            failure.c_str());
    connectFailure_ = failure;
  }
}

void XrPassthroughQVData::loseStream(std::chrono::steady_clock::time_point now) {
  if (impl_->isInitialized()) {
    impl_->cleanupResources();
  }
  streaming_ = false;
  connected_ = false;
  streamLost_ = true;
  lastReconnect_ = now;
}

bool XrPassthroughQVData::graphicsReady() const { return impl_ && impl_->isInitialized(); }

XrResult XrPassthroughQVData::checkStatus() const {
  if (!impl_ || !impl_->isInitialized()) {
    SIM_LOG_ONCE(Error, "pass through not running");
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  if (!sessionData()) {
    SIM_LOG(Error, "Met Expectation: sessionData == nullptr");
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  return XR_SUCCESS;
}

std::shared_ptr<XrSwapchainData> XrPassthroughQVData::getColorSwapchain(std::uint8_t eye) {
  // A passthrough that does not run (paused, never started), one started
  // since the last frame call (its images come with the next one) and one
  // whose connection is being made or made again has no frame to show, as
  // before its first frame arrives; a layer of it is the application's to
  // submit, and none of this is an error. What keeps a held passthrough
  // from running is logged where it happens.
  if (!graphicsReady()) {
    return nullptr;
  }
  if (XR_FAILED(checkStatus())) {
    SIM_LOG_ONCE(Error, "Checked: XR_FAILED(checkStatus())");
    return nullptr;
  }
  return impl_->getColorSwapchain(eye);
}

XrResult XrPassthroughQVData::acquireDepthSwapchain(std::uint32_t& imageIndex) {
  const XrResult res = checkStatus();
  if (res != XR_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: res != XR_SUCCESS");
    return res;
  }
  return impl_->acquireDepthSwapchain(imageIndex);
}

std::shared_ptr<XrSwapchainData> XrPassthroughQVData::getDepthSwapchain() {
  if (checkStatus() != XR_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: checkStatus() != XR_SUCCESS");
    return nullptr;
  }
  if (auto depth = impl_->getDepthSwapchain()) {
    return depth;
  }
  if (XR_FAILED(impl_->intializeDepthSwapchain())) {
    return nullptr;
  }
  return impl_->getDepthSwapchain();
}

void XrPassthroughQVData::destroyDepthSwapchain() {
  SIM_LOG_ONCE(Error, "destroyDepthSwapchain() Not implemented yet for non-D3D11 graphics API");
}

XrExtent2Di XrPassthroughQVData::getSize() const { return impl_ ? impl_->resolution() : XrExtent2Di{0, 0}; }

bool XrPassthroughQVData::hasReceivedData() const { return impl_ && impl_->hasValidTextures(); }

std::vector<XrPosef> XrPassthroughQVData::getStartingPoints() const {
  std::lock_guard<std::mutex> lock(startingPointsMutex_);
  return startingPoints_;
}

XrResult XrPassthroughQVData::resetLocateViewsFlag() {
  uploadArmed_ = true;
  return XR_SUCCESS;
}

XrResult XrPassthroughQVData::locateViews(const std::shared_ptr<XrSpaceData>& space, XrTime time,
                                          std::uint32_t viewCount, const XrView* views) {
  if (!uploadArmed_.load()) {
    return XR_SUCCESS;
  }
  // A connection that another thread is opening, closing or setting up
  // sends nothing now; a later frame's views go up instead.
  std::unique_lock<std::mutex> lock(connectionMutex_, std::try_to_lock);
  if (!lock.owns_lock() || !client_ || !streaming_ || !client_->isPassthroughRunning() || !uploadArmed_.exchange(false)) {
    return XR_SUCCESS;
  }
  XrSpaceData::SpaceLocation stage;
  if (space) {
    const XrResult result = space->getLocationInStage(time, stage);
    if (XR_FAILED(result)) {
      SIM_LOG_ONCE(Error, "getLocationInStage failed");
      return result;
    }
  }
  std::vector<XrView> stageViews(viewCount, XrView{XR_TYPE_VIEW});
  for (std::uint32_t i = 0; i < viewCount; ++i) {
    stageViews[i].fov = views[i].fov;
    stageViews[i].pose.orientation = multiply(stage.pose.orientation, views[i].pose.orientation);
    const XrVector3f rotated = rotate(stage.pose.orientation, views[i].pose.position);
    stageViews[i].pose.position = {stage.pose.position.x + rotated.x, stage.pose.position.y + rotated.y,
                                   stage.pose.position.z + rotated.z};
  }
  // The write has a deadline of its own (kavren::kViewsWriteDeadline): a
  // server that stopped reading holds the connection's lock that long at most.
  if (!client_->sendViews(stageViews)) {
    SIM_LOG_ONCE(Error, "Failed to send the views");
  }
  return XR_SUCCESS;
}

XrResult XrPassthroughLayerQVData::create(const std::shared_ptr<XrSessionData>& session,
                                          const XrPassthroughLayerCreateInfoQV* createInfo) {
  sessionData_ = session;
  passthrough_ = createInfo->passthrough;
  flags_ = createInfo->flags;
  purpose_ = createInfo->purpose;
  return XR_SUCCESS;
}

std::shared_ptr<XrPassthroughQVData> XrPassthroughLayerQVData::passthroughData() {
  if (auto cached = passthroughCache_.lock(); cached && !cached->destroyed()) {
    return cached;
  }
  std::shared_ptr<XrPassthroughQVData> resolved;
  if (passthrough_ != XR_NULL_HANDLE) {
    resolved = ObjectRegistry::getInstance()->getPtr(passthrough_);
  } else {
    SIM_LOG_ONCE(Warning,
                 "OPENXR SPECIFICATION QUIRK: XrPassthroughQV is not set for XrPassthroughLayerQV. Falling back to "
                 "the default passthrough");
    auto session = sessionData();
    resolved = session ? PassthroughService::instance()->getPassthrough(session) : nullptr;
  }
  passthroughCache_ = resolved;
  return resolved;
}

XrSwapchainSubImage XrPassthroughLayerQVData::getSubImage(std::uint32_t viewIndex) {
  XrSwapchainSubImage subImage{};
  if (viewIndex > 1 || (purpose_ == XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV && !postProcessor_)) {
    return subImage;
  }
  auto passthrough = passthroughData();
  auto swapchain = passthrough ? passthrough->getColorSwapchain(static_cast<std::uint8_t>(viewIndex)) : nullptr;
  if (!swapchain) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      SIM_LOG(Info, "The following function will be done only once: (Repeated invocations will be ignored)");
      SIM_LOG(Warning, "Checked: ptSwapchain == nullptr");
    }
    return subImage;
  }
  if (postProcessor_) {
    // Hold the post-processor for the call: a style call on another thread
    // may replace it meanwhile.
    auto processor = postProcessor_;
    if (auto styled = processor->getStyleSwapchain(swapchain, static_cast<std::uint8_t>(viewIndex), purpose_)) {
      swapchain = styled;
    } else if (purpose_ == XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV) {
      return subImage;
    }
  }
  const XrExtent2Di size = passthrough->getSize();
  subImage.swapchain = swapchain->getHandle();
  subImage.imageRect = {{0, 0}, size};
  subImage.imageArrayIndex = 0;
  return subImage;
}

}  // namespace tessaly

namespace tessaly {

XrResult XrPassthroughLayerQVData::prepareStylePostProcessor(bool clear) {
  if (postProcessor_) {
    if (clear) {
      postProcessor_->clear(false);
    }
    return XR_SUCCESS;
  }
  auto passthrough = passthroughData();
  if (passthrough) {
    postProcessor_ = passthrough->createPostProcessor();
  } else if (auto session = sessionData()) {
    // The passthrough the layer names is gone (or the session has none): the
    // layer and its styles remain the application's, and a post-processor
    // needs only the session's graphics. The layer shows nothing meanwhile.
    postProcessor_ = PassthroughService::instance()->createPostProcessor(session);
  }
  if (!postProcessor_) {
    SIM_LOG(Error, "Failed to create post processor for passthrough layer");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

XrResult XrPassthroughLayerQVData::setStyle(const XrPassthroughStyleQV* style) {
  const XrResult prepared = prepareStylePostProcessor(true);
  if (prepared != XR_SUCCESS) {
    return prepared;
  }
  for (auto* structure = reinterpret_cast<const XrBaseInStructure*>(style); structure != nullptr;
       structure = structure->next) {
    auto converted = passthrough_style::styleFromXrBase(structure);
    if (auto* error = std::get_if<XrResult>(&converted)) {
      postProcessor_.reset();
      return *error;
    }
    postProcessor_->addStyle(std::get<passthrough_style::Style>(std::move(converted)));
  }
  return XR_SUCCESS;
}

XrResult XrPassthroughLayerQVData::setProjection(const std::shared_ptr<XrGeometryInstanceQVData>& instance) {
  const XrResult prepared = prepareStylePostProcessor(false);
  if (prepared != XR_SUCCESS) {
    return prepared;
  }
  auto converted = passthrough_style::styleFromGeometryInstance(instance);
  if (auto* error = std::get_if<XrResult>(&converted)) {
    postProcessor_.reset();
    return *error;
  }
  postProcessor_->addStyle(std::get<passthrough_style::Style>(std::move(converted)));
  return XR_SUCCESS;
}

XrResult XrPassthroughLayerQVData::unsetProjection(const std::shared_ptr<XrGeometryInstanceQVData>& instance) {
  if (!postProcessor_) {
    return XR_SUCCESS;
  }
  auto converted = passthrough_style::styleFromGeometryInstance(instance);
  if (auto* error = std::get_if<XrResult>(&converted)) {
    postProcessor_.reset();
    return *error;
  }
  postProcessor_->removeStyle(std::get<passthrough_style::Style>(converted));
  return XR_SUCCESS;
}

}  // namespace tessaly
