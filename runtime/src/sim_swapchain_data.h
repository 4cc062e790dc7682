/*
 * Declares the swapchain's state and the calls that move it. After create() each image index sits
 * in exactly one of the free, acquired and waited queues, whose sizes add up to the image count.
 * Acquire, wait and release each move one index to the next queue, while the getters expose the
 * queues and the create values.
 */
#pragma once

// The record behind an XrSwapchain: a copy of the create info, the image count,
// the two graphics swapchains that hold the images and the bookkeeping that
// enforces acquire -> wait -> release.

#include <openxr/openxr.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "compositor/sim_gfx_interfaces.h"
#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;

class XrSwapchainData : public XrHandleData<XrSwapchain_T*, XrSwapchainData> {
 public:
  static constexpr std::uint32_t kInvalidImageIndex = 0xFFFFFFFF;
  static constexpr std::uint32_t kDefaultImageCount = 3;

  explicit XrSwapchainData(XrSwapchain handle) : XrHandleData(handle) {}

  // imageCount is ignored for a static swapchain, which has one image. Call this once per record,
  // since the indices are appended to the free queue.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrSwapchainCreateInfo* createInfo,
                  bool isCompositorSwapchain, std::uint32_t imageCount = kDefaultImageCount);
  void onHandleDestroy() override;

  void setGfxSwapchains(const std::shared_ptr<IGfxSwapchain>& compositorSwapchain,
                        const std::shared_ptr<IGfxSwapchain>& applicationSwapchain);
  std::shared_ptr<IGfxSwapchain> applicationSwapchain() const { return applicationSwapchain_; }
  std::shared_ptr<IGfxSwapchain> compositorSwapchain() const { return compositorSwapchain_; }

  XrResult acquireImage(const XrSwapchainImageAcquireInfo* acquireInfo, std::uint32_t* index, bool forAcquire);
  XrResult waitImage(const XrSwapchainImageWaitInfo* waitInfo);
  XrResult releaseImage(const XrSwapchainImageReleaseInfo* releaseInfo, bool forAcquire);

  virtual std::shared_ptr<XrSessionData> getSessionData() const { return sessionData_.lock(); }
  GraphicsApi getApplicationApi() const;
  virtual std::int32_t getLastReleasedImageIndex() const { return lastReleasedImageIndex_; }
  // The last released image is still the newest free one (released and not acquired since).
  bool isLastReleasedImageNewestFree() const {
    // With 3 images, releasing 0 leaves {1, 2, 0} and the answer is true. It stays true while 1
    // and 2 are acquired, and turns false once 0 itself is taken.
    return lastReleasedImageIndex_ >= 0 && !freeImages_.empty() &&
           freeImages_.back() == static_cast<std::uint32_t>(lastReleasedImageIndex_);
  }

  XrSwapchainCreateFlags createFlags() const { return createFlags_; }
  XrSwapchainUsageFlags usageFlags() const { return usageFlags_; }
  std::int64_t format() const { return format_; }
  std::uint32_t sampleCount() const { return sampleCount_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t faceCount() const { return faceCount_; }
  std::uint32_t arraySize() const { return arraySize_; }
  std::uint32_t mipCount() const { return mipCount_; }
  std::uint32_t imageCount() const { return imageCount_; }
  bool isStatic() const { return (createFlags_ & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) != 0; }
  bool isCompositorSwapchain() const { return isCompositorSwapchain_; }

  // These return the live queues, not copies, so a held reference changes with the next acquire,
  // wait or release.
  const std::deque<std::uint32_t>& freeImages() const { return freeImages_; }
  const std::deque<std::uint32_t>& acquiredImages() const { return acquiredImages_; }
  const std::deque<std::uint32_t>& waitedImages() const { return waitedImages_; }

  // Written only by the output-swapchain reader of the rendering layer.
  std::int32_t readImageIndex() const { return readImageIndex_; }
  // While this holds an image's index, acquireImage() refuses to hand that image out; -1 matches
  // no image.
  void setReadImageIndex(std::int32_t index) { readImageIndex_ = index; }

 private:
  // Weak, so the record does not keep its session alive; getSessionData() comes back empty once it
  // is gone.
  std::weak_ptr<XrSessionData> sessionData_;
  std::shared_ptr<IGfxSwapchain> applicationSwapchain_;
  std::shared_ptr<IGfxSwapchain> compositorSwapchain_;
  XrSwapchainCreateFlags createFlags_ = 0;
  XrSwapchainUsageFlags usageFlags_ = 0;
  std::int64_t format_ = 0;
  std::uint32_t sampleCount_ = 1;
  std::uint32_t width_ = 128;
  std::uint32_t height_ = 128;
  std::uint32_t faceCount_ = 1;
  std::uint32_t arraySize_ = 1;
  std::uint32_t mipCount_ = 1;
  std::uint32_t imageCount_ = kDefaultImageCount;
  // Taken from the front and refilled at the back, so images are reused in the order of their
  // release.
  std::deque<std::uint32_t> freeImages_;
  std::deque<std::uint32_t> acquiredImages_;
  std::deque<std::uint32_t> waitedImages_;
  // -1 until the first release. For a static swapchain any other value also means that its single
  // release has happened.
  std::int32_t lastReleasedImageIndex_ = -1;
  std::int32_t readImageIndex_ = -1;
  bool staticImageAcquired_ = false;
  bool isCompositorSwapchain_ = false;
};

}  // namespace tessaly
