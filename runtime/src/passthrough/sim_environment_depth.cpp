/*
 * Gives an application environment depth for each frame by borrowing the connection and the depth
 * swapchain of a passthrough. The provider hands out a depth swapchain whose record holds a
 * connection of its own, beside the one a started provider takes. An acquire needs an open frame:
 * onBeginFrame opens it, one acquire may follow, and onEndFrame closes it. The provider holds the
 * passthrough strongly while the swapchain refers to both only weakly, which decides the order of
 * destruction. enabledMutex_ is not recursive and is also taken by passthrough(), so code holding
 * it must not call back into the provider.
 */
#include "passthrough/sim_environment_depth.h"

#include <limits>
#include <vector>

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_data.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_handle_impl.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"

namespace tessaly {

using DepthSwapchainHandles = XrHandleImpl<XrEnvironmentDepthSwapchainVEXA_T*, XrEnvironmentDepthSwapchainVEXAData>;

XrResult XrEnvironmentDepthProviderVEXAData::create(const std::shared_ptr<XrSessionData>& session,
                                                    const std::shared_ptr<XrPassthroughQVData>& passthrough) {
  session_ = session;
  passthrough_ = passthrough;
  return XR_SUCCESS;
}

// Refusing a repeated start or stop keeps the connections balanced: a second start would take one
// that a single stop never gives back. enabled_ changes only after setConnected succeeds, so a
// failed start can be tried again. A started provider and its depth swapchain together hold two
// connections; stopping the provider drops one and the stream stays up.
XrResult XrEnvironmentDepthProviderVEXAData::setEnabled(bool value) {
  std::lock_guard<std::mutex> lock(enabledMutex_);
  if (value == enabled_) {
    return XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV;
  }
  if (!passthrough_) {
    return XR_ERROR_HANDLE_INVALID;
  }
  const XrResult result = passthrough_->setConnected(value);
  if (XR_SUCCEEDED(result)) {
    enabled_ = value;
  }
  return result;
}

XrResult XrEnvironmentDepthProviderVEXAData::createEnvironmentDepthSwapchain(
    const XrEnvironmentDepthSwapchainCreateInfoVEXA* /*createInfo*/, XrEnvironmentDepthSwapchainVEXA* out) {
  if (out == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!passthrough_) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // One depth swapchain per provider, for the provider's whole life.
  if (swapchain_ && swapchain_->provider()) {
    return XR_ERROR_LIMIT_REACHED;
  }
  XrEnvironmentDepthSwapchainVEXA handle = XR_NULL_HANDLE;
  // enabledMutex_ must not be held here: the new record's create asks the provider for
  // passthrough(), which locks it.
  const XrResult result = DepthSwapchainHandles::createHandle(handle, getDataSharedPtr());
  if (XR_FAILED(result)) {
    return result;
  }
  swapchain_ = ObjectRegistry::getInstance()->getPtr(handle);
  *out = handle;
  return XR_SUCCESS;
}

XrResult XrEnvironmentDepthProviderVEXAData::acquireEnvironmentDepthImage(
    const XrEnvironmentDepthImageAcquireInfoVEXA* acquireInfo, XrEnvironmentDepthImageVEXA* image) {
  if (!passthrough_) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!frameBegun_) {
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  if (imageAcquired_) {
    return XR_ERROR_LIMIT_REACHED;
  }
  imageAcquired_ = true;
  image->nearZ = 0.1f;
  image->farZ = std::numeric_limits<float>::infinity();

  auto session = passthrough_->sessionData();
  if (!session) {
    return XR_ERROR_SESSION_LOST;
  }
  XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
  locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locateInfo.displayTime = acquireInfo->displayTime;
  locateInfo.space = acquireInfo->space;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  std::vector<XrSessionData::ViewDesc> views;
  const XrResult located = session->locateViews(&locateInfo, &viewState, views);
  // Stricter than XR_FAILED: a qualified success such as XR_SESSION_LOSS_PENDING is also passed
  // back, before a swapchain index is acquired.
  if (located != XR_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: ret != XR_SUCCESS");
    return located;
  }
  // The loop stops at the two eyes of the stereo configuration; if fewer views are located, the
  // remaining entries keep what the caller put there.
  for (std::size_t i = 0; i < 2 && i < views.size(); ++i) {
    image->views[i].pose = views[i].pose;
    image->views[i].fov = views[i].fov;
  }
  std::uint32_t index = 0;
  const XrResult result = passthrough_->acquireDepthSwapchain(index);
  if (XR_SUCCEEDED(result)) {
    image->swapchainIndex = index;
  }
  return result;
}

XrResult XrEnvironmentDepthProviderVEXAData::onBeginFrame() {
  if (frameBegun_) {
    // The previous frame was not ended: it is discarded and a new
    // acquisition is allowed.
    imageAcquired_ = false;
    // frameBegun_ stays true because the new frame takes the discarded one's place.
    // XR_FRAME_DISCARDED is a success code, so XR_FAILED does not catch it.
    return XR_FRAME_DISCARDED;
  }
  frameBegun_ = true;
  return XR_SUCCESS;
}

XrResult XrEnvironmentDepthProviderVEXAData::onEndFrame() {
  if (!frameBegun_) {
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  frameBegun_ = false;
  imageAcquired_ = false;
  return XR_SUCCESS;
}

void XrEnvironmentDepthProviderVEXAData::onHandleDestroy() {
  std::shared_ptr<XrEnvironmentDepthSwapchainVEXAData> swapchain;
  {
    std::lock_guard<std::mutex> lock(enabledMutex_);
    if (enabled_ && passthrough_ && XR_SUCCEEDED(passthrough_->setConnected(false))) {
      enabled_ = false;
    }
    // Moved out under the lock but destroyed after its release, so the swapchain's teardown does
    // not run with enabledMutex_ held.
    swapchain = std::move(swapchain_);
  }
  // The application may already have destroyed the depth swapchain by its handle, so only a handle
  // still registered is destroyed here.
  if (swapchain && ObjectRegistry::getInstance()->isHandleRegistered(swapchain->getHandle())) {
    DepthSwapchainHandles::destroyHandle(swapchain->getHandle());
  }
  swapchain.reset();
  // The passthrough is let go last. The swapchain's onHandleDestroy reaches it through a weak
  // pointer, so if this were the last strong reference, an earlier reset would make that call
  // return without giving its connection back.
  std::lock_guard<std::mutex> lock(enabledMutex_);
  passthrough_.reset();
  session_.reset();
}

XrResult XrEnvironmentDepthSwapchainVEXAData::create(const std::shared_ptr<XrEnvironmentDepthProviderVEXAData>& provider) {
  provider_ = provider;
  auto passthrough = provider ? provider->passthrough() : nullptr;
  if (!passthrough) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // This connection is counted apart from the provider's, so stopping the provider does not take
  // the stream away from the swapchain.
  const XrResult ret = passthrough->setConnected(true);
  if (XR_FAILED(ret)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(ret)");
    return ret;
  }
  auto depth = passthrough->getDepthSwapchain();
  if (!depth) {
    // Gives back the connection taken above.
    passthrough->setConnected(false);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Both are stored only on success. After a failed create passthrough_ is empty, so
  // onHandleDestroy returns early instead of giving back a connection this record does not hold.
  depthSwapchain_ = depth;
  passthrough_ = passthrough;
  return XR_SUCCESS;
}

void XrEnvironmentDepthSwapchainVEXAData::onHandleDestroy() {
  auto passthrough = passthrough_.lock();
  if (!passthrough) {
    return;
  }
  passthrough->destroyDepthSwapchain();
  passthrough->setConnected(false);
}

XrResult XrEnvironmentDepthSwapchainVEXAData::enumerateSwapchainImages(std::uint32_t capacity,
                                                                       std::uint32_t* countOutput,
                                                                       XrSwapchainImageBaseHeader* images) {
  if (countOutput == nullptr) {
    SIM_LOG(Warning, "GetEnvironmentDepthSwapchainState: imageCountOutput is null.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The locked pointers keep both records alive until the enumeration returns, even if another
  // thread drops its references meanwhile.
  auto passthrough = passthrough_.lock();
  auto depth = depthSwapchain_.lock();
  if (!passthrough || !depth) {
    // The passthrough's depth swapchain is gone: nothing to enumerate.
    return XR_ERROR_RUNTIME_FAILURE;
  }
  if (depth->getApplicationApi() != GraphicsApi::Vulkan) {
    return XR_SUCCESS;
  }
  auto vulkan = std::dynamic_pointer_cast<VulkanRhiSwapchain>(depth->applicationSwapchain());
  if (!vulkan) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return vulkan->enumerateImages(capacity, countOutput, images);
}

}  // namespace tessaly
