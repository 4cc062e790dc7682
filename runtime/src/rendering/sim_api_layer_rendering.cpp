/*
 * Answers the OpenXR swapchain, frame and view calls by checking the handle and structures,
 * looking up the session or swapchain in ObjectRegistry and passing the work to that object. The
 * application writes swapchain images through the ordinary acquire, wait and release, while a
 * reader borrows the last released one through the output variants, whose state is a single read
 * index kept in the swapchain. A frame runs through xrWaitFrame, where the compositor may hold the
 * application back, then xrBeginFrame and xrEndFrame, which composites only once the session has
 * accepted the frame. Enumerating formats, creating and destroying swapchains always fail here.
 */
#include "rendering/sim_api_layer_rendering.h"

#include <vector>

#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "sim_handle_manager.h"
#include "sim_process_end.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace {

// An optional typed structure: its type is checked only when it is given.
template <class T>
XrResult optionalTyped(const T* structure, XrStructureType type, const char* name) {
  // Acquire, release, frame wait and frame begin infos may be null in OpenXR, so they come through
  // here; structures that must be present go to checks::typed directly.
  return structure == nullptr ? XR_SUCCESS : checks::typed(structure, type, name);
}

// Tells a reader that there is no image to read. It comes back together with XR_SUCCESS, so the
// reader has to compare the index and not only the result. Image 0 is a real image and could not
// serve for this.
constexpr std::uint32_t kNoImage = 0xFFFFFFFF;

}  // namespace

// Lends the reader one image without taking it from the application's free list: only the read
// index changes. The choice is the last released image, or else one from an untouched swapchain,
// or else kNoImage.
XrResult XrOutputSwapchainData::acquireLastReleasedImage(const XrSwapchainImageAcquireInfo* /*acquireInfo*/,
                                                         std::uint32_t* index) {
  // The three reader calls refuse a static swapchain before they look at or change the read index.
  if (swapchain_->isStatic()) {
    SIM_LOG(Error, "XrSwapchainImpl::acquireLastReleasedImage(): acquire static image is not supported");
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // A read index of -1 means that nothing is being read. One reader at a time is allowed, so a
  // second acquire fails until releaseLastReleasedImage has put -1 back.
  if (swapchain_->readImageIndex() != -1) {
    SIM_LOG(Error, "XrSwapchainImpl::acquireLastReleasedImage(): There is one image being read already");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  std::uint32_t image = kNoImage;
  // Index 0 is a valid released image, hence the test for >= 0; a negative value means that there
  // is no released image to offer.
  if (swapchain_->getLastReleasedImageIndex() >= 0) {
    image = static_cast<std::uint32_t>(swapchain_->getLastReleasedImageIndex());
  } else if (swapchain_->freeImages().size() == swapchain_->imageCount() && !swapchain_->freeImages().empty()) {
    // With no released image, one is lent only while all images are free, so that the reader never
    // gets one the application holds. With 3 images and 3 free, the last entry of the free list is
    // taken; with 3 images and 2 free, the result stays kNoImage.
    image = swapchain_->freeImages().back();
  }
  *index = image;
  // The read index is set for a real image only. After kNoImage nothing is borrowed: the reader
  // may acquire again at once, and a release would fail with XR_ERROR_CALL_ORDER_INVALID.
  if (image != kNoImage) {
    swapchain_->setReadImageIndex(static_cast<std::int32_t>(image));
  }
  return XR_SUCCESS;
}

XrResult XrOutputSwapchainData::waitLastReleasedImage(const XrSwapchainImageWaitInfo* /*waitInfo*/) {
  if (swapchain_->isStatic()) {
    SIM_LOG(Error, "XrSwapchainImpl::waitLastReleasedImage(): wait static image is not supported");
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // Nothing blocks here and the wait info, with its timeout, is not read: the read index is
  // neither tested nor changed by this step.
  return XR_SUCCESS;
}

XrResult XrOutputSwapchainData::releaseLastReleasedImage(const XrSwapchainImageReleaseInfo* /*releaseInfo*/) {
  if (swapchain_->isStatic()) {
    SIM_LOG(Error, "XrSwapchainImpl::releaseLastReleasedImage(): release static image is not supported");
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // A release needs an acquire that gave a real image; a second release in a row fails here
  // because the first has already put back -1.
  if (swapchain_->readImageIndex() == -1) {
    SIM_LOG(Error, "XrSwapchainImpl::releaseLastReleasedImage(): no image has been waited");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Ends the loan, so the next acquire chooses afresh and can pick up an image released in the
  // meantime.
  swapchain_->setReadImageIndex(-1);
  return XR_SUCCESS;
}

// The handlers are registered under their OpenXR names as plain function pointers, so they find
// their session or swapchain from the handle in the call and not from this layer object.
XrApiLayerRendering::XrApiLayerRendering(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Rendering) {
  registerXrApiFunction("xrEnumerateSwapchainFormats", &impl_xrEnumerateSwapchainFormats, 2);
  registerXrApiFunction("xrCreateSwapchain", &impl_xrCreateSwapchain, 2);
  registerXrApiFunction("xrDestroySwapchain", &impl_xrDestroySwapchain, 2);
  registerXrApiFunction("xrAcquireSwapchainImage", &impl_xrAcquireSwapchainImage, 2);
  registerXrApiFunction("xrWaitSwapchainImage", &impl_xrWaitSwapchainImage, 2);
  registerXrApiFunction("xrReleaseSwapchainImage", &impl_xrReleaseSwapchainImage, 2);
  registerXrApiFunction("xrAcquireOutputSwapchainImage", &impl_xrAcquireOutputSwapchainImage, 2);
  registerXrApiFunction("xrWaitOutputSwapchainImage", &impl_xrWaitOutputSwapchainImage, 2);
  registerXrApiFunction("xrReleaseOutputSwapchainImage", &impl_xrReleaseOutputSwapchainImage, 2);
  registerXrApiFunction("xrWaitFrame", &impl_xrWaitFrame, 2);
  registerXrApiFunction("xrBeginFrame", &impl_xrBeginFrame, 2);
  registerXrApiFunction("xrEndFrame", &impl_xrEndFrame, 2);
  registerXrApiFunction("xrLocateViews", &impl_xrLocateViews, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerRendering::getSupportedExtensions() {
  return {{"XR_EXT_composition_layer_inverted_alpha", 1}};
}

// Past the handle check this fails whatever the session is, and the count and formats are left
// unwritten.
XrResult XRAPI_CALL XrApiLayerRendering::impl_xrEnumerateSwapchainFormats(XrSession session,
                                                                          uint32_t /*formatCapacityInput*/,
                                                                          uint32_t* /*formatCountOutput*/,
                                                                          int64_t* /*formats*/) {
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // The logged text quotes the condition that was expected to hold, so the message appears when
  // the session does have a known graphics API. It changes nothing in the result.
  if (sessionData && sessionData->getApplicationApi() != GraphicsApi::Unknown) {
    SIM_LOG(Error, "Unexpected Failure: sessionData->getApplicationApi() == GraphicsApi::Unknown");
  }
  return XR_ERROR_RUNTIME_FAILURE;
}

// The arguments are checked first, then the call fails in the same way as the enumeration of
// formats; no swapchain is made and the output handle is not written.
XrResult XRAPI_CALL XrApiLayerRendering::impl_xrCreateSwapchain(XrSession session,
                                                                const XrSwapchainCreateInfo* createInfo,
                                                                XrSwapchain* swapchain) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SWAPCHAIN_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(swapchain, "swapchain"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (sessionData && sessionData->getApplicationApi() != GraphicsApi::Unknown) {
    SIM_LOG(Error, "Unexpected Failure: sessionData->getApplicationApi() == GraphicsApi::Unknown");
  }
  return XR_ERROR_RUNTIME_FAILURE;
}

// Nothing is destroyed or unregistered here: the lookup serves the log message only, and the call
// ends in failure.
XrResult XRAPI_CALL XrApiLayerRendering::impl_xrDestroySwapchain(XrSwapchain swapchain) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  auto swapchainData = ObjectRegistry::getInstance()->getPtr(swapchain);
  if (swapchainData && swapchainData->getApplicationApi() != GraphicsApi::Unknown) {
    SIM_LOG(Error, "Unexpected Failure: swapchainData->getApplicationApi() == GraphicsApi::Unknown");
  }
  return XR_ERROR_RUNTIME_FAILURE;
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrAcquireSwapchainImage(XrSwapchain swapchain,
                                                                      const XrSwapchainImageAcquireInfo* acquireInfo,
                                                                      uint32_t* index) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  SIM_CHECK(optionalTyped(acquireInfo, XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO, "acquireInfo"));
  SIM_CHECK(checks::notNull(index, "index"));
  auto swapchainData = ObjectRegistry::getInstance()->getPtr(swapchain);
  // The lookup has its own test after the handle check, so a handle without registered data gives
  // XR_ERROR_HANDLE_INVALID and not a null dereference. The other handlers that use their data do
  // the same.
  if (!swapchainData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return swapchainData->acquireImage(acquireInfo, index, true);
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrWaitSwapchainImage(XrSwapchain swapchain,
                                                                   const XrSwapchainImageWaitInfo* waitInfo) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  // Unlike the acquire and release infos, this one must be given: it carries the timeout of the
  // wait.
  SIM_CHECK(checks::typed(waitInfo, XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO, "waitInfo"));
  auto swapchainData = ObjectRegistry::getInstance()->getPtr(swapchain);
  if (!swapchainData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return swapchainData->waitImage(waitInfo);
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrReleaseSwapchainImage(XrSwapchain swapchain,
                                                                      const XrSwapchainImageReleaseInfo* releaseInfo) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  SIM_CHECK(optionalTyped(releaseInfo, XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO, "releaseInfo"));
  auto swapchainData = ObjectRegistry::getInstance()->getPtr(swapchain);
  if (!swapchainData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return swapchainData->releaseImage(releaseInfo, false);
}

namespace {

// The reader's view of a registered swapchain, or null after the message.
std::unique_ptr<XrOutputSwapchainData> outputSwapchain(XrSwapchain swapchain) {
  auto data = ObjectRegistry::getInstance()->getPtr(swapchain);
  if (!data) {
    SIM_LOG(Error, "Invalid OutputSwapchain!");
    return nullptr;
  }
  // A new wrapper is made for each call and dropped after it. That works because the read index
  // lives in the swapchain's own data, where the next call's wrapper finds it.
  return std::make_unique<XrOutputSwapchainData>(data);
}

}  // namespace

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrAcquireOutputSwapchainImage(
    XrSwapchain swapchain, const XrSwapchainImageAcquireInfo* acquireInfo, uint32_t* index) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  SIM_CHECK(optionalTyped(acquireInfo, XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO, "acquireInfo"));
  SIM_CHECK(checks::notNull(index, "index"));
  auto output = outputSwapchain(swapchain);
  // Success does not promise an image: the index may be 0xFFFFFFFF, in which case there is nothing
  // to wait for or release.
  return output ? output->acquireLastReleasedImage(acquireInfo, index) : XR_ERROR_HANDLE_INVALID;
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrWaitOutputSwapchainImage(XrSwapchain swapchain,
                                                                         const XrSwapchainImageWaitInfo* waitInfo) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  SIM_CHECK(checks::typed(waitInfo, XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO, "waitInfo"));
  auto output = outputSwapchain(swapchain);
  return output ? output->waitLastReleasedImage(waitInfo) : XR_ERROR_HANDLE_INVALID;
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrReleaseOutputSwapchainImage(
    XrSwapchain swapchain, const XrSwapchainImageReleaseInfo* releaseInfo) {
  SIM_CHECK(checks::handle(swapchain, "swapchain"));
  SIM_CHECK(optionalTyped(releaseInfo, XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO, "releaseInfo"));
  auto output = outputSwapchain(swapchain);
  return output ? output->releaseLastReleasedImage(releaseInfo) : XR_ERROR_HANDLE_INVALID;
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                                          XrFrameState* frameState) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(optionalTyped(frameWaitInfo, XR_TYPE_FRAME_WAIT_INFO, "frameWaitInfo"));
  SIM_CHECK(checks::typed(frameState, XR_TYPE_FRAME_STATE, "frameState"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The application is held here as long as the device requires, not in
  // xrBeginFrame or xrEndFrame (which may run on another thread): the slot
  // of the compositor that the frame's composition takes is free once this
  // returns.
  std::shared_ptr<ICompositor> compositor = CompositorService::instance()->compositor();
  // Only the session's own compositor may hold its frame loop back. The reset drops this local
  // reference alone; the compositor itself stays with the service.
  if (compositor && compositor->getSession() != sessionData) {
    compositor.reset();
  }
  // The session supplies the frame index for the throttling. The callback captures a local by
  // reference, so waitFrame must not keep it beyond this call. Without a compositor it does
  // nothing and the session's wait runs as usual.
  return sessionData->waitFrame(frameWaitInfo, frameState, [&compositor](std::uint32_t frameIndex) {
    if (compositor) {
      compositor->throttleFrame(frameIndex);
    }
  });
}

XrResult XRAPI_CALL XrApiLayerRendering::impl_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(optionalTyped(frameBeginInfo, XR_TYPE_FRAME_BEGIN_INFO, "frameBeginInfo"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return sessionData->beginFrame(frameBeginInfo);
}

// Validates the frame, ends it in the session, then composites it. The result is the session's
// alone: whether anything was composited does not show in it.
XrResult XRAPI_CALL XrApiLayerRendering::impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(frameEndInfo, XR_TYPE_FRAME_END_INFO, "frameEndInfo"));
  // Zero and negative times are refused before the session's endFrame is reached, as are the layer
  // errors below, so a refused call does not end the frame there.
  if (frameEndInfo->displayTime <= 0) {
    SIM_LOG_EACH_ONCE(Error, "xrEndFrame: frameEndInfo->displayTime %lld is not a display time: it must be above 0",
                      static_cast<long long>(frameEndInfo->displayTime));
    return XR_ERROR_TIME_INVALID;
  }
  // A null array is fine with a count of 0: that is a frame with nothing to show, and the loop
  // below does not run.
  if (frameEndInfo->layerCount != 0 && frameEndInfo->layers == nullptr) {
    SIM_LOG_EACH_ONCE(Error, "%s should not be nullptr", "frameEndInfo->layers");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (std::uint32_t i = 0; i < frameEndInfo->layerCount; ++i) {
    // The pointers are passed on to the compositor as they are, so a null entry has to be caught
    // here; one bad layer refuses the whole frame.
    if (frameEndInfo->layers[i] == nullptr) {
      SIM_LOG(Error, "layer %d should not be nullptr", static_cast<int>(i));
      return XR_ERROR_LAYER_INVALID;
    }
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrSessionData::FrameDesc frameDesc;
  // Fills frameDesc, from which the passthrough handle is read below, so this has to come before
  // the layer list is built.
  const XrResult result = sessionData->endFrame(frameEndInfo, frameDesc);

  // In alpha-blend mode the passthrough layer goes under the application's layers.
  XrCompositionLayerPassthroughQV passthroughLayer{};
  // The list and the passthrough structure are declared outside the branch because layers may
  // point into them until compositeLayers has run.
  std::vector<const XrCompositionLayerBaseHeader*> withPassthrough;
  std::uint32_t layerCount = frameEndInfo->layerCount;
  const XrCompositionLayerBaseHeader* const* layers = frameEndInfo->layers;
  if (frameEndInfo->environmentBlendMode == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND) {
    passthroughLayer.type = XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV;
    passthroughLayer.next = nullptr;
    passthroughLayer.flags = 0;
    passthroughLayer.space = XR_NULL_HANDLE;
    passthroughLayer.layerHandle = frameDesc.passthroughLayer;
    withPassthrough.reserve(layerCount + 1);
    // OpenXR layers are drawn in array order, the first at the bottom, so passthrough has to be
    // pushed first. Layers A and B become passthrough, A, B, and the count goes from 2 to 3.
    withPassthrough.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&passthroughLayer));
    for (std::uint32_t i = 0; i < layerCount; ++i) {
      withPassthrough.push_back(layers[i]);
    }
    layerCount = static_cast<std::uint32_t>(withPassthrough.size());
    // Taken only after the last push, since a vector that grows may move its storage. The
    // application's own array is left as it was.
    layers = withPassthrough.data();
  }

  if (XR_SUCCEEDED(result)) {
    CompositorManager* manager = CompositorService::instance();
    // Stored before the compositor is looked up, so it follows each accepted frame even when
    // nothing is composited.
    manager->lastFrameDesc_ = frameDesc;
    // A process that is ending composites no more: the frame ends without it.
    const process_end::GpuWork gpu;
    // The shared pointer keeps the compositor alive during the composition, and the named gpu
    // object lasts until the end of the enclosing block, so it covers both calls below; a
    // temporary would be gone before them.
    if (std::shared_ptr<ICompositor> compositor = manager->compositor(); compositor && gpu) {
      compositor->compositeLayers(layerCount, layers, frameEndInfo->displayTime);
      // The graphics libraries have done their first work for this session
      // by now: the exit handler, registered again for each session, comes
      // after theirs and so runs before theirs.
      process_end::watchExit(session);
    }
  }
  return result;
}

// Serves OpenXR's two-call pattern: a call with capacity 0 asks for the count, a second one
// fetches the views. Both locate the views in full, so both need a valid viewLocateInfo and
// viewState.
XrResult XRAPI_CALL XrApiLayerRendering::impl_xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                                            XrViewState* viewState, uint32_t viewCapacityInput,
                                                            uint32_t* viewCountOutput, XrView* views) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(viewLocateInfo, XR_TYPE_VIEW_LOCATE_INFO, "viewLocateInfo"));
  SIM_CHECK(checks::typed(viewState, XR_TYPE_VIEW_STATE, "viewState"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  std::vector<XrSessionData::ViewDesc> located;
  const XrResult result = sessionData->locateViews(viewLocateInfo, viewState, located);
  // Any code other than XR_SUCCESS, a qualified success included, goes back as it is, with the
  // count and the views unwritten.
  if (result != XR_SUCCESS) {
    return result;
  }
  if (viewCountOutput == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *viewCountOutput = static_cast<std::uint32_t>(located.size());
  // The count query ends before views is looked at, so views may be null here.
  if (viewCapacityInput == 0) {
    return XR_SUCCESS;
  }
  // The count has been written by now, so the application learns the size it needs: with 2 views
  // located and a capacity of 1 it reads 2, gets this error and no view is filled.
  if (viewCapacityInput < located.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (views == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Runs over the located views, not the capacity: with 2 located and room for 4, the last two
  // entries stay untouched.
  for (std::size_t i = 0; i < located.size(); ++i) {
    // Each entry is checked just before it is filled, so a wrong type in the second one fails the
    // call after the first has been written.
    if (views[i].type != XR_TYPE_VIEW) {
      SIM_LOG(Error, "views[i] should have type 'XR_TYPE_VIEW'");
      return XR_ERROR_VALIDATION_FAILURE;
    }
    // Only pose and fov are written; type and next remain as the application set them.
    views[i].pose = located[i].pose;
    views[i].fov = located[i].fov;
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
