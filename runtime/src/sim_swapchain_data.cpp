/*
 * Implements the swapchain record: it fills itself from the create info, registers with its
 * session and passes image indices through three queues. An index goes from free to acquired to
 * waited and back to free, so acquireImage(), waitImage() and releaseImage() must follow in that
 * order. The graphics swapchains are handed over separately through setGfxSwapchains(); until then
 * the calls only do the bookkeeping.
 */
#include "sim_swapchain_data.h"

#include "logs/sim_log.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"

namespace tessaly {

XrResult XrSwapchainData::create(const std::shared_ptr<XrSessionData>& session, const XrSwapchainCreateInfo* createInfo,
                                 bool isCompositorSwapchain, std::uint32_t imageCount) {
  // Both checks return before a member is written, so a rejected create leaves the record at its
  // defaults.
  SIM_CHECK(checks::notNull(session.get(), "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SWAPCHAIN_CREATE_INFO, "createInfo"));
  sessionData_ = session;
  createFlags_ = createInfo->createFlags;
  usageFlags_ = createInfo->usageFlags;
  format_ = createInfo->format;
  sampleCount_ = createInfo->sampleCount;
  width_ = createInfo->width;
  height_ = createInfo->height;
  faceCount_ = createInfo->faceCount;
  arraySize_ = createInfo->arraySize;
  mipCount_ = createInfo->mipCount;
  isCompositorSwapchain_ = isCompositorSwapchain;
  // A static swapchain gets one image whatever the caller asks for; otherwise a count of 3 fills
  // the free queue with 0, 1, 2.
  imageCount_ = isStatic() ? 1 : imageCount;
  for (std::uint32_t i = 0; i < imageCount_; ++i) {
    freeImages_.push_back(i);
  }
  if (!session->addXrSwapchain(getDataSharedPtr())) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

void XrSwapchainData::onHandleDestroy() {
  if (auto session = sessionData_.lock()) {
    session->removeXrSwapchain(getDataSharedPtr());
  }
}

void XrSwapchainData::setGfxSwapchains(const std::shared_ptr<IGfxSwapchain>& compositorSwapchain,
                                       const std::shared_ptr<IGfxSwapchain>& applicationSwapchain) {
  // The checks in this method only log; the new swapchains are stored regardless.
  if (compositorSwapchain_) {
    SIM_LOG(Error, "Unexpected Failure: !compositorSwapchain_");
  }
  compositorSwapchain_ = compositorSwapchain;
  if (applicationSwapchain_) {
    SIM_LOG(Error, "Unexpected Failure: !applicationSwapchain_");
  }
  // Without a separate application swapchain both members share the compositor's object, so
  // applicationSwapchain_ ends up null only if both arguments are.
  applicationSwapchain_ = applicationSwapchain ? applicationSwapchain : compositorSwapchain;
  auto session = getSessionData();
  if (compositorSwapchain_ && session && compositorSwapchain_->getGraphicsApi() != session->getCompositorApi()) {
    SIM_LOG(Error, "Unexpected Failure: compositorSwapchain_->getGraphicsApi() == getSessionData()->getCompositorApi()");
  }
}

GraphicsApi XrSwapchainData::getApplicationApi() const {
  auto session = getSessionData();
  return session ? session->getApplicationApi() : GraphicsApi::Unknown;
}

XrResult XrSwapchainData::acquireImage(const XrSwapchainImageAcquireInfo* /*acquireInfo*/, std::uint32_t* index,
                                       bool forAcquire) {
  SIM_CHECK(checks::notNull(index, "index"));
  if (isStatic() && staticImageAcquired_) {
    SIM_LOG(Error, "XrSwapchainImpl::acquireImage(): acquire static image twice");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  if (freeImages_.empty()) {
    SIM_LOG(Error, "XrSwapchainImpl::acquireImage(): all acquired image not released");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Only the front image is tested. With free images {2, 0} and a read index of 2 the call fails
  // rather than skipping to 0, and no queue has changed yet.
  if (static_cast<std::int32_t>(freeImages_.front()) == readImageIndex_) {
    SIM_LOG(Error, "XrSwapchainImpl::acquireImage(): the ready image is being read by the application");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  const std::uint32_t image = freeImages_.front();
  freeImages_.pop_front();
  acquiredImages_.push_back(image);
  *index = image;
  if (applicationSwapchain_) {
    applicationSwapchain_->waitAndTransitionStates(forAcquire, image);
  }
  if (compositorSwapchain_) {
    compositorSwapchain_->waitAndTransitionStates(forAcquire, image);
  }
  // Set for every swapchain, but read only together with isStatic().
  staticImageAcquired_ = true;
  return XR_SUCCESS;
}

XrResult XrSwapchainData::waitImage(const XrSwapchainImageWaitInfo* /*waitInfo*/) {
  if (acquiredImages_.empty()) {
    SIM_LOG(Error, "XrSwapchainImpl::waitImage(): no image has been acquried");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // One image may be waited at a time. After acquiring 0 and 1, the first wait takes 0 and a
  // second fails until 0 is released.
  if (!waitedImages_.empty()) {
    SIM_LOG(Error, "XrSwapchainImpl::waitImage(): must release the last waited image");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  waitedImages_.push_back(acquiredImages_.front());
  acquiredImages_.pop_front();
  return XR_SUCCESS;
}

XrResult XrSwapchainData::releaseImage(const XrSwapchainImageReleaseInfo* /*releaseInfo*/, bool forAcquire) {
  if (isStatic() && lastReleasedImageIndex_ != -1) {
    SIM_LOG(Error, "XrSwapchainImpl::releaseImage(): release static image twice");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  if (waitedImages_.empty()) {
    SIM_LOG(Error, "XrSwapchainImpl::releaseImage(): no image has been waited");
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  const std::uint32_t image = waitedImages_.front();
  waitedImages_.pop_front();
  // Joining at the back makes the released image the last to be reused: with 3 images, releasing 0
  // gives {1, 2, 0}.
  freeImages_.push_back(image);
  lastReleasedImageIndex_ = static_cast<std::int32_t>(image);
  if (applicationSwapchain_) {
    applicationSwapchain_->waitAndTransitionStates(forAcquire, image);
  }
  if (compositorSwapchain_) {
    compositorSwapchain_->waitAndTransitionStates(forAcquire, image);
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
