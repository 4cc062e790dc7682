// Frame timing and layer validation of the session record: xrWaitFrame paces
// the application to the simulated display, xrBeginFrame and xrEndFrame check
// the order of the calls, xrEndFrame validates the submitted layers.

#include <algorithm>
#include <cmath>

#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_format_string.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"
#include "sim_system.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_names.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

// The period boundary (a multiple of the period on the XrTime axis) that a
// frame whose xrWaitFrame runs at `now` is paced to: the first boundary after
// `notBefore`. A call made before that boundary waits for it. A call made
// after it has passed takes the latest boundary passed and goes on at once,
// instead of waiting a whole further period for the next one; it never takes
// a boundary at or before `notBefore`.
XrTime frameBoundary(XrTime now, XrTime notBefore, std::int64_t period) {
  const XrTime first = (notBefore / period + 1) * period;
  return first > now ? first : now / period * period;
}

double nanosecondsToMilliseconds(std::int64_t ns) { return static_cast<double>(ns) * 1e-9 * 1000.0; }

constexpr XrCompositionLayerFlags kInvertedAlphaBit = 0x8;
// The layer flags OpenXR defines, and the inverted-alpha flag of its extension.
constexpr XrCompositionLayerFlags kKnownLayerFlags = XR_COMPOSITION_LAYER_CORRECT_CHROMATIC_ABERRATION_BIT |
                                                     XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT |
                                                     XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT | kInvertedAlphaBit;

// The extension a layer type of ours belongs to; nullptr for the core types.
// A layer of an extension the instance did not enable is an invalid layer.
const char* layerExtension(XrStructureType type) {
  return type == XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR ? "XR_KHR_composition_layer_cylinder" : nullptr;
}

// A depth range within [0, 1] that holds more than one value (the compositor
// maps stored depth through it, dividing by its width), and distinct near and
// far planes (either may be infinite, and near may lie beyond far for a
// reversed depth).
bool isDepthRange(const XrCompositionLayerDepthInfoKHR& depth) {
  auto unit = [](float value) { return value >= 0.0f && value <= 1.0f; };
  return unit(depth.minDepth) && unit(depth.maxDepth) && depth.minDepth < depth.maxDepth &&
         !std::isnan(depth.nearZ) && !std::isnan(depth.farZ) && depth.nearZ != depth.farZ;
}

bool isEyeVisibility(XrEyeVisibility visibility) {
  return visibility == XR_EYE_VISIBILITY_BOTH || visibility == XR_EYE_VISIBILITY_LEFT ||
         visibility == XR_EYE_VISIBILITY_RIGHT;
}

// The refusal of a pose whose orientation is not of unit length.
void logNotUnit(const std::string& where, const XrQuaternionf& orientation) {
  SIM_LOG_EACH_ONCE(Error, "%s: pose orientation (%g, %g, %g, %g) is not a unit quaternion", where.c_str(),
                    orientation.x, orientation.y, orientation.z, orientation.w);
}

}  // namespace

double XrSessionData::displayRefreshRate() {
  auto instance = instanceData();
  auto headset = instance ? instance->getHeadset() : nullptr;
  // Without a simulated headset the display runs at the headset's start rate.
  return headset ? static_cast<double>(headset->currentState().displayRefreshRate) : 72.0;
}

XrResult XrSessionData::waitFrame(const XrFrameWaitInfo* waitInfo, XrFrameState* frameState,
                                  const FrameThrottle& throttle) {
  // The wait info is optional and carries nothing the runtime reads.
  if (waitInfo != nullptr) {
    SIM_CHECK(checks::typed(waitInfo, XR_TYPE_FRAME_WAIT_INFO, "frameWaitInfo"));
  }
  SIM_CHECK(checks::typed(frameState, XR_TYPE_FRAME_STATE, "frameState"));
  updateSessionState();
  if (!isRunning()) {
    SIM_LOG(Error, "XrSessionImpl::waitFrame(): Session %p is not running", static_cast<void*>(this));
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  const double refreshRate = displayRefreshRate();
  const auto period = static_cast<std::int64_t>(1.0 / refreshRate * 1e9);
  const auto ahead =
      static_cast<std::int64_t>(static_cast<double>(period) * 1e-9 * displayPeriodsAhead_ * 1e9);

  std::uint32_t frameIndex = 0;
  std::uint64_t run = 0;
  XrTime now = 0;
  XrTime previousWait = 0;
  XrTime boundary = 0;
  XrTime displayTime = 0;
  // The session may stop running on another thread while this call waits
  // (xrEndSession on the thread that polls events, xrDestroySession): the
  // call then returns at once, and its frame, discarded with the queue, is
  // not handed out. Its state is not given either: the frame could not be
  // begun (xrBeginFrame answers XR_ERROR_SESSION_NOT_RUNNING from here on).
  auto stoppedWhileWaiting = [this] {
    SIM_LOG(Info, "XrSessionImpl::waitFrame(): Session %p stopped running while the call waited",
            static_cast<void*>(this));
    return XR_ERROR_SESSION_NOT_RUNNING;
  };
  {
    std::unique_lock lock(frameMutex_);
    // The session's end empties the queue, which wakes the wait.
    frameCondition_.wait(lock, [this] { return frames_.empty() || frames_.back().beginFrameCalled; });
    if (!framesRunning_) {
      return stoppedWhileWaiting();
    }
    run = frameRun_;
    FrameDesc frame;
    frame.frameIndex = frameIndex = nextFrameIndex_++;
    frame.creationTime = XrTimeImpl::nowXrTime();
    frames_.push_back(frame);
  }
  // Held here, on the waiting thread alone, while the frame's composition
  // would have to wait for the device; the period is paced from after that.
  if (throttle) {
    throttle(frameIndex);
  }
  {
    std::lock_guard lock(frameMutex_);
    now = XrTimeImpl::nowXrTime();
    // The frame follows the previous frame's boundary, and is displayed after
    // the previous frame also when a higher refresh rate predicts fewer
    // nanoseconds ahead.
    const XrTime notBefore = lastFrameBoundary_ == 0 ? now : std::max(lastFrameBoundary_, lastDisplayTime_ - ahead);
    boundary = frameBoundary(now, notBefore, period);
    displayTime = boundary + ahead;
    lastFrameBoundary_ = boundary;
    lastDisplayTime_ = displayTime;
    previousWait = lastWaitTime_ == 0 ? now : lastWaitTime_;
    lastWaitTime_ = now;
  }

  const std::int64_t currentInterval = now / period;
  const std::int64_t previousInterval = previousWait / period;
  if (previousInterval + 1 < currentInterval) {
    SIM_LOG(Verbose, "xrWaitFrame: missed frame interval: previous interval=%lld, current interval=%lld, time diff = %.3fms",
            static_cast<long long>(previousInterval), static_cast<long long>(currentInterval),
            static_cast<double>(now - previousWait) / 1e6);
  }
  // An absolute sleep: the wake-up does not drift with the time the call
  // took to get here, and no processor time is spent waiting. It lasts one
  // display period at most; an end of the session while the compositor held
  // the call, or during the sleep, is found after it.
  if (boundary > now) {
    sleepUntil(XrTimeImpl::fromXrTime(boundary));
  }

  frameState->predictedDisplayTime = displayTime;
  frameState->predictedDisplayPeriod = period;
  {
    const XrSessionState state = getSessionState();
    frameState->shouldRender =
        (state == XR_SESSION_STATE_VISIBLE || state == XR_SESSION_STATE_FOCUSED) ? XR_TRUE : XR_FALSE;
  }

  std::lock_guard lock(frameMutex_);
  if (frameRun_ != run) {
    return stoppedWhileWaiting();
  }
  // Look the frame up by index: an xrEndFrame on another thread may have
  // dropped it (as never waited) while this call slept.
  for (FrameDesc& frame : frames_) {
    if (frame.frameIndex == frameIndex) {
      frame.waitFrameCalled = true;
      frame.predictedDisplayTime = frameState->predictedDisplayTime;
      frame.predictedDisplayPeriod = frameState->predictedDisplayPeriod;
      frame.shouldRender = frameState->shouldRender;
      ++waitedFrameCount_;
      break;
    }
  }
  return XR_SUCCESS;
}

XrResult XrSessionData::beginFrame(const XrFrameBeginInfo* beginInfo) {
  if (beginInfo != nullptr) {
    SIM_CHECK(checks::typed(beginInfo, XR_TYPE_FRAME_BEGIN_INFO, "frameBeginInfo"));
  }
  // Read with the frames: the session may stop running on another thread at
  // any time, and its frames go with it.
  std::unique_lock lock(frameMutex_);
  if (!framesRunning_) {
    SIM_LOG(Error, "XrSessionImpl::beginFrame(): Session %p is not running", static_cast<void*>(this));
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  if (waitedFrameCount_ == 0 || frames_.empty()) {
    SIM_LOG(Error, "XrSessionImpl::beginFrame(): xrWaitFrame() is not called. nextFrameIndex_ %u", nextFrameIndex_);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  --waitedFrameCount_;
  XrResult result = XR_SUCCESS;
  while (!frames_.empty() && frames_.front().beginFrameCalled) {
    SIM_LOG(Info, "XrSessionImpl::beginFrame() discarded for frameIndex %u", frames_.front().frameIndex);
    frames_.pop_front();
    result = XR_FRAME_DISCARDED;
  }
  if (frames_.empty()) {
    return XR_FRAME_DISCARDED;
  }
  frames_.front().beginFrameCalled = true;
  frames_.front().beginTime = XrTimeImpl::nowXrTime();
  frameCondition_.notify_all();
  return result;
}

XrSessionData::FramesAhead XrSessionData::framesAhead(std::uint32_t frameIndex) {
  std::lock_guard lock(frameMutex_);
  FramesAhead ahead;
  ahead.lastEnded = lastEndedFrameIndex_;
  for (const FrameDesc& frame : frames_) {
    if (frame.frameIndex < frameIndex) {
      ++ahead.queued;
    }
  }
  return ahead;
}

std::uint32_t XrSessionData::lastEndedFrameIndex() {
  std::lock_guard lock(frameMutex_);
  return lastEndedFrameIndex_;
}

// Refusals of xrEndFrame name their argument and rule in one line; an
// application may repeat a wrong frame every frame, so each distinct line is
// logged once.
XrResult XrSessionData::endFrame(const XrFrameEndInfo* endInfo, FrameDesc& frameDesc) {
  SIM_CHECK(checks::typed(endInfo, XR_TYPE_FRAME_END_INFO, "frameEndInfo"));
  if (!isRunning()) {
    SIM_LOG_EACH_ONCE(Error, "xrEndFrame: session %p is not running", reinterpret_cast<void*>(getHandle()));
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  auto instance = instanceData();
  if (!system_ || !instance) {
    SIM_LOG_EACH_ONCE(Error, "xrEndFrame: the instance of session %p is gone", reinterpret_cast<void*>(getHandle()));
    return XR_ERROR_INSTANCE_LOST;
  }
  const XrResult blendResult = system_->isEnvironmentBlendModeSupported(endInfo->environmentBlendMode);
  if (XR_FAILED(blendResult)) {
    SIM_LOG_EACH_ONCE(Error, "xrEndFrame: frameEndInfo->environmentBlendMode %d is not a blend mode the system offers",
                      static_cast<int>(endInfo->environmentBlendMode));
    return blendResult;
  }
  const bool alphaBlend = endInfo->environmentBlendMode == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
  if (alphaBlend && instance->isExtensionEnabled("XR_QV_composition_layer_alpha_blend")) {
    SIM_LOG_EACH_ONCE(Error,
                      "xrEndFrame: frameEndInfo->environmentBlendMode XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND is not "
                      "offered while XR_QV_composition_layer_alpha_blend is enabled");
    return XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
  }
  if (endInfo->layers != nullptr) {
    for (std::uint32_t i = 0; i < endInfo->layerCount; ++i) {
      const XrCompositionLayerBaseHeader* layer = endInfo->layers[i];
      if (layer != nullptr && (layer->layerFlags & kInvertedAlphaBit) != 0 &&
          !instance->isExtensionEnabled("XR_EXT_composition_layer_inverted_alpha")) {
        SIM_LOG(Warning, "Layer %d has XR_COMPOSITION_LAYER_INVERTED_ALPHA_BIT_EXT flag, but the extension is not enabled",
                static_cast<int>(i));
        return XR_ERROR_VALIDATION_FAILURE;
      }
    }
  }
  const XrResult layersResult = validateLayers(endInfo->layers, endInfo->layerCount);
  if (XR_FAILED(layersResult)) {
    return layersResult;
  }
  if (alphaBlend) {
    ensureAlphaBlendPassthrough();
  }

  {
    std::lock_guard lock(frameMutex_);
    // The session may have stopped running on another thread since the check
    // above (xrEndSession while this call validated the layers); its frames
    // are gone then.
    if (!framesRunning_) {
      SIM_LOG_EACH_ONCE(Error, "xrEndFrame: session %p is not running", reinterpret_cast<void*>(getHandle()));
      return XR_ERROR_SESSION_NOT_RUNNING;
    }
    if (frames_.empty()) {
      SIM_LOG(Error, "xrWaitFrame() is not called. nextFrameIndex_ %u", nextFrameIndex_);
      return XR_ERROR_CALL_ORDER_INVALID;
    }
    frameDesc = frames_.front();
    frames_.pop_front();
    if (frameDesc.waitFrameCalled && !frameDesc.beginFrameCalled && waitedFrameCount_ > 0) {
      // A waited frame dropped before it was begun no longer counts as waited.
      --waitedFrameCount_;
    }
    // A frame that ends (waited and begun) is composited next: in the same
    // step as it leaves the queue, so that a wait on another thread counts
    // it in one place or the other.
    if (frameDesc.waitFrameCalled && frameDesc.beginFrameCalled) {
      lastEndedFrameIndex_ = frameDesc.frameIndex;
    }
    // A wait blocked behind the removed frame may go on now.
    frameCondition_.notify_all();
  }
  frameDesc.passthroughLayer = alphaBlend ? alphaBlendPassthroughLayer_ : XR_NULL_HANDLE;
  if (!frameDesc.waitFrameCalled) {
    SIM_LOG(Error, "Failed Expectation: frameDesc.waitFrameCalled");
    SIM_LOG(Error, "xrWaitFrame() is not called for frameIndex %u", frameDesc.frameIndex);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  if (!frameDesc.beginFrameCalled) {
    SIM_LOG(Error, "Failed Expectation: frameDesc.beginFrameCalled");
    SIM_LOG(Error, "xrBeginFrame() is not called for frameIndex %u", frameDesc.frameIndex);
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  frameDesc.endFrameCalled = true;
  frameDesc.endTime = XrTimeImpl::nowXrTime();
  SIM_LOG(Verbose, "frameIndex %d: creationTime %.3fms, beginTime %.3fms, endTime %.3fms, PDT %.3fms, PDP %.3fms, shouldRender %d",
          static_cast<int>(frameDesc.frameIndex), nanosecondsToMilliseconds(frameDesc.creationTime),
          nanosecondsToMilliseconds(frameDesc.beginTime), nanosecondsToMilliseconds(frameDesc.endTime),
          nanosecondsToMilliseconds(frameDesc.predictedDisplayTime),
          nanosecondsToMilliseconds(frameDesc.predictedDisplayPeriod), static_cast<int>(frameDesc.shouldRender));

  {
    std::lock_guard lock(stateMutex_);
    if (state_ == XR_SESSION_STATE_READY) {
      switchToSessionStateLocked(XR_SESSION_STATE_SYNCHRONIZED);
      pendingStates_.push_back(XR_SESSION_STATE_VISIBLE);
      pendingStates_.push_back(XR_SESSION_STATE_FOCUSED);
    }
  }
  return XR_SUCCESS;
}

void XrSessionData::ensureAlphaBlendPassthrough() {
  PassthroughManager* manager = PassthroughService::instance();
  auto self = getDataSharedPtr();
  // Looked up and made in one step: the application may make the session's
  // passthrough on another thread at the same time.
  std::shared_ptr<XrPassthroughQVData> passthrough;
  bool created = false;
  const XrResult ptResult = manager->getOrCreatePassthrough(self, passthrough, created);
  if (XR_FAILED(ptResult)) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(ptResult) == true");
    SIM_LOG(Error, "EBM Alpha Blend: Failed to create passthrough: XrError %d", static_cast<int>(ptResult));
  } else if (passthrough) {
    // The alpha-blend frames keep the passthrough running (a paused one
    // runs again from the next such frame) through a hold of their own, so
    // the application's start and pause still answer to its own calls.
    const XrResult result = passthrough->holdForAlphaBlend();
    if (created && XR_FAILED(result)) {
      SIM_LOG(Error, "Met Expectation: XR_FAILED(result) == true");
      SIM_LOG(Error, "EBM Alpha Blend: Failed to configure passthrough: XrError %d", static_cast<int>(result));
    }
  }
  // The layer names the passthrough it was made for. Once the application
  // has destroyed that one, the frames show the session's passthrough of
  // now through a layer made for it, and the old layer goes.
  if (alphaBlendPassthroughLayer_ != XR_NULL_HANDLE && passthrough) {
    auto layer = ObjectRegistry::getInstance()->getPtr(alphaBlendPassthroughLayer_);
    if (!layer || layer->passthrough() != passthrough->getHandle()) {
      if (layer) {
        manager->destroyLayer(layer);
      }
      alphaBlendPassthroughLayer_ = XR_NULL_HANDLE;
    }
  }
  if (alphaBlendPassthroughLayer_ == XR_NULL_HANDLE && passthrough) {
    XrPassthroughLayerCreateInfoQV layerInfo{};
    layerInfo.type = XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV;
    layerInfo.next = nullptr;
    layerInfo.passthrough = passthrough->getHandle();
    layerInfo.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
    layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
    XrPassthroughLayerQV layer = XR_NULL_HANDLE;
    const XrResult ptResult = manager->createLayer(self, &layerInfo, &layer);
    if (XR_FAILED(ptResult)) {
      SIM_LOG(Error, "Met Expectation: XR_FAILED(ptResult) == true");
      SIM_LOG(Error, "EBM Alpha Blend: Failed to create passthrough layer: XrError %d", static_cast<int>(ptResult));
    } else {
      alphaBlendPassthroughLayer_ = layer;
    }
  }
}

XrResult XrSessionData::validateLayers(const XrCompositionLayerBaseHeader* const* layers,
                                       std::uint32_t layerCount) const {
  const std::uint32_t maxLayers = system_ ? system_->getGraphicsProperties().maxLayerCount : XrSystemImpl::kMaxLayerCount;
  if (layerCount > maxLayers) {
    SIM_LOG_EACH_ONCE(Error, "xrEndFrame: frameEndInfo->layerCount %u is above the system's maxLayerCount %u",
                      layerCount, maxLayers);
    return XR_ERROR_LAYER_LIMIT_EXCEEDED;
  }
  if (layers == nullptr && layerCount != 0) {
    SIM_LOG_EACH_ONCE(Error, "%s should not be nullptr", "frameEndInfo->layers");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto instance = instanceData();
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  const std::uint32_t numViews = profile ? static_cast<std::uint32_t>(profile->numViews()) : 2u;
  auto* registry = ObjectRegistry::getInstance();

  for (std::uint32_t i = 0; i < layerCount; ++i) {
    const XrCompositionLayerBaseHeader* layer = layers[i];
    if (layer == nullptr) {
      SIM_LOG_EACH_ONCE(Error, "layer %d should not be nullptr", static_cast<int>(i));
      return XR_ERROR_LAYER_INVALID;
    }
    if (const char* extension = layerExtension(layer->type);
        extension != nullptr && (instance == nullptr || !instance->isExtensionEnabled(extension))) {
      SIM_LOG_ONCE(Error, "layer %d is of type %s, whose extension %s the instance did not enable", static_cast<int>(i),
                   convertXrEnumToString(layer->type), extension);
      return XR_ERROR_LAYER_INVALID;
    }
    if ((layer->layerFlags & ~kKnownLayerFlags) != 0) {
      SIM_LOG(Error, "layer %d has layer flags 0x%llx that no flag has", static_cast<int>(i),
              static_cast<unsigned long long>(layer->layerFlags & ~kKnownLayerFlags));
      return XR_ERROR_VALIDATION_FAILURE;
    }
    switch (static_cast<std::int64_t>(layer->type)) {
      case XR_TYPE_COMPOSITION_LAYER_PROJECTION: {
        const auto* projection = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
        if (!registry->isHandleRegistered(projection->space)) {
          SIM_LOG(Error, "%s %p not registered", "XrSpace", static_cast<void*>(projection->space));
          return XR_ERROR_HANDLE_INVALID;
        }
        if (projection->viewCount != numViews) {
          SIM_LOG_EACH_ONCE(Error, "layer %d: viewCount %u of a projection layer is not the %u views of the view configuration",
                            static_cast<int>(i), projection->viewCount, numViews);
          return XR_ERROR_VALIDATION_FAILURE;
        }
        if (projection->views == nullptr) {
          SIM_LOG_EACH_ONCE(Error, "%s should not be nullptr", "layer->views");
          return XR_ERROR_VALIDATION_FAILURE;
        }
        for (std::uint32_t v = 0; v < projection->viewCount; ++v) {
          SIM_CHECK(checks::typed(&projection->views[v], XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW, "layer->views[v]"));
        }
        for (std::uint32_t v = 0; v < projection->viewCount; ++v) {
          if (!isUnitQuaternion(projection->views[v].pose.orientation)) {
            logNotUnit(formatString("layer %d view %d", static_cast<int>(i), static_cast<int>(v)),
                       projection->views[v].pose.orientation);
            return XR_ERROR_POSE_INVALID;
          }
        }
        for (std::uint32_t v = 0; v < projection->viewCount; ++v) {
          const XrResult result = validateSubImage(
              projection->views[v].subImage, formatString("layer %d view %d", static_cast<int>(i), static_cast<int>(v)));
          if (XR_FAILED(result)) {
            return result;
          }
        }
        // Depth information is read only where its extension is enabled; it
        // names a sub-image as the view does, and a depth range.
        if (instance != nullptr && instance->isExtensionEnabled("XR_KHR_composition_layer_depth")) {
          for (std::uint32_t v = 0; v < projection->viewCount; ++v) {
            const auto* depth = findInChain<XrCompositionLayerDepthInfoKHR>(
                projection->views[v].next, XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR);
            if (depth == nullptr) {
              continue;
            }
            const XrResult result = validateSubImage(
                depth->subImage,
                formatString("layer %d view %d depth information", static_cast<int>(i), static_cast<int>(v)));
            if (XR_FAILED(result)) {
              return result;
            }
            if (!isDepthRange(*depth)) {
              SIM_LOG(Error,
                      "layer %d view %d: depth information with depth range [%f, %f] and planes %f to %f; the range "
                      "lies within [0, 1] with its minimum below its maximum, and the planes differ",
                      static_cast<int>(i), static_cast<int>(v), depth->minDepth, depth->maxDepth, depth->nearZ,
                      depth->farZ);
              return XR_ERROR_VALIDATION_FAILURE;
            }
          }
        }
        break;
      }
      case XR_TYPE_COMPOSITION_LAYER_QUAD:
      case XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR: {
        XrSpace space;
        XrPosef pose;
        XrSwapchainSubImage subImage;
        XrEyeVisibility eyeVisibility;
        if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
          const auto* quad = reinterpret_cast<const XrCompositionLayerQuad*>(layer);
          space = quad->space;
          pose = quad->pose;
          subImage = quad->subImage;
          eyeVisibility = quad->eyeVisibility;
        } else {
          const auto* cylinder = reinterpret_cast<const XrCompositionLayerCylinderKHR*>(layer);
          space = cylinder->space;
          pose = cylinder->pose;
          subImage = cylinder->subImage;
          eyeVisibility = cylinder->eyeVisibility;
        }
        if (!isEyeVisibility(eyeVisibility)) {
          SIM_LOG_EACH_ONCE(Error, "layer %d: eyeVisibility %d is not an XrEyeVisibility", static_cast<int>(i),
                            static_cast<int>(eyeVisibility));
          return XR_ERROR_VALIDATION_FAILURE;
        }
        if (!registry->isHandleRegistered(space)) {
          SIM_LOG(Error, "%s %p not registered", "XrSpace", static_cast<void*>(space));
          return XR_ERROR_HANDLE_INVALID;
        }
        if (!isUnitQuaternion(pose.orientation)) {
          logNotUnit(formatString("layer %d", static_cast<int>(i)), pose.orientation);
          return XR_ERROR_POSE_INVALID;
        }
        const XrResult result = validateSubImage(subImage, formatString("layer %d", static_cast<int>(i)));
        if (XR_FAILED(result)) {
          return result;
        }
        break;
      }
      case XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV: {
        const auto* passthrough = reinterpret_cast<const XrCompositionLayerPassthroughQV*>(layer);
        if (passthrough->space != XR_NULL_HANDLE) {
          SIM_LOG(Error, "Met Expectation: baseLayer->space != XR_NULL_HANDLE");
          return XR_ERROR_VALIDATION_FAILURE;
        }
        if (passthrough->flags == 0) {
          SIM_LOG(Error, "Met Expectation: layer->flags == 0");
          return XR_ERROR_VALIDATION_FAILURE;
        }
        auto passthroughLayerData = registry->getPtr(passthrough->layerHandle);
        if (!passthroughLayerData) {
          SIM_LOG(Error, "%s %p not registered", "XrPassthroughLayerQV", static_cast<void*>(passthrough->layerHandle));
          return XR_ERROR_HANDLE_INVALID;
        }
        if (passthroughLayerData->sessionData() != getDataSharedPtr()) {
          SIM_LOG(Error, "Met Expectation: passthroughLayerData->sessionData() != getDataSharedPtr()");
          return XR_ERROR_VALIDATION_FAILURE;
        }
        break;
      }
      default:
        SIM_LOG_ONCE(Error, "layer %d is invalid type %s", static_cast<int>(i), convertXrEnumToString(layer->type));
        return XR_ERROR_LAYER_INVALID;
    }
  }
  return XR_SUCCESS;
}

XrResult XrSessionData::validateSubImage(const XrSwapchainSubImage& subImage, const std::string& where) {
  auto swapchain = ObjectRegistry::getInstance()->getPtr(subImage.swapchain);
  if (!swapchain) {
    SIM_LOG(Error, "%s %p not registered", "XrSwapchain", static_cast<void*>(subImage.swapchain));
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!swapchain->isLastReleasedImageNewestFree()) {
    SIM_LOG_EACH_ONCE(Error,
                      "%s: swapchain %p has no released image to show (none was released since it was made or "
                      "last acquired)",
                      where.c_str(), static_cast<void*>(subImage.swapchain));
    return XR_ERROR_LAYER_INVALID;
  }
  const XrRect2Di& rect = subImage.imageRect;
  // A rect must hold at least one pixel of the image.
  if (rect.offset.x < 0 || rect.offset.y < 0 || rect.extent.width <= 0 || rect.extent.height <= 0 ||
      static_cast<std::int64_t>(rect.offset.x) + rect.extent.width > static_cast<std::int64_t>(swapchain->width()) ||
      static_cast<std::int64_t>(rect.offset.y) + rect.extent.height > static_cast<std::int64_t>(swapchain->height())) {
    SIM_LOG_EACH_ONCE(Error,
                      "%s: imageRect offset (%d, %d) extent %dx%d does not lie within the %ux%u images of swapchain "
                      "%p, with at least one pixel",
                      where.c_str(), rect.offset.x, rect.offset.y, rect.extent.width, rect.extent.height,
                      swapchain->width(), swapchain->height(), static_cast<void*>(subImage.swapchain));
    return XR_ERROR_SWAPCHAIN_RECT_INVALID;
  }
  if (subImage.imageArrayIndex >= swapchain->arraySize()) {
    SIM_LOG_EACH_ONCE(Error, "%s: imageArrayIndex %u is beyond the %u array layers of swapchain %p", where.c_str(),
                      subImage.imageArrayIndex, swapchain->arraySize(), static_cast<void*>(subImage.swapchain));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
