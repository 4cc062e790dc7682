#pragma once

// The records behind XrEnvironmentDepthProviderVEXA and
// XrEnvironmentDepthSwapchainVEXA handles. Environment depth rides on the
// session's passthrough: a started provider and each depth swapchain hold one
// connection of the passthrough's stream to the environment server, and depth
// images come from the passthrough's depth swapchain (the Vulkan side has
// none, so a depth swapchain cannot be made and acquiring fails).

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;
class XrSwapchainData;
class XrPassthroughQVData;
class XrEnvironmentDepthSwapchainVEXAData;

class XrEnvironmentDepthProviderVEXAData
    : public XrHandleData<XrEnvironmentDepthProviderVEXA_T*, XrEnvironmentDepthProviderVEXAData> {
 public:
  explicit XrEnvironmentDepthProviderVEXAData(XrEnvironmentDepthProviderVEXA handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrPassthroughQVData>& passthrough);
  void onHandleDestroy() override;

  // Starts (true) or stops (false) the provider: takes or gives back one
  // connection of the passthrough stream.
  XrResult setEnabled(bool value);
  bool isEnabled() const { return enabled_.load(); }
  XrResult createEnvironmentDepthSwapchain(const XrEnvironmentDepthSwapchainCreateInfoVEXA* createInfo,
                                           XrEnvironmentDepthSwapchainVEXA* out);
  XrResult acquireEnvironmentDepthImage(const XrEnvironmentDepthImageAcquireInfoVEXA* acquireInfo,
                                        XrEnvironmentDepthImageVEXA* image);
  // Frame tracking: one acquisition per frame, only inside a frame.
  XrResult onBeginFrame();
  XrResult onEndFrame();

  std::shared_ptr<XrPassthroughQVData> passthrough() const {
    std::lock_guard<std::mutex> lock(enabledMutex_);
    return passthrough_;
  }

 private:
  std::weak_ptr<XrSessionData> session_;
  std::shared_ptr<XrPassthroughQVData> passthrough_;
  std::shared_ptr<XrEnvironmentDepthSwapchainVEXAData> swapchain_;
  bool frameBegun_ = false;
  bool imageAcquired_ = false;
  // Started or stopped by the application on any thread, read by the frame
  // calls and the tool windows; setEnabled and the destroy change it under
  // the mutex, so the answer follows the application's own calls.
  mutable std::mutex enabledMutex_;
  std::atomic<bool> enabled_{false};
};

class XrEnvironmentDepthSwapchainVEXAData
    : public XrHandleData<XrEnvironmentDepthSwapchainVEXA_T*, XrEnvironmentDepthSwapchainVEXAData> {
 public:
  explicit XrEnvironmentDepthSwapchainVEXAData(XrEnvironmentDepthSwapchainVEXA handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrEnvironmentDepthProviderVEXAData>& provider);
  void onHandleDestroy() override;

  XrResult enumerateSwapchainImages(std::uint32_t capacity, std::uint32_t* countOutput,
                                    XrSwapchainImageBaseHeader* images);
  std::shared_ptr<XrEnvironmentDepthProviderVEXAData> provider() const { return provider_.lock(); }

 private:
  std::weak_ptr<XrEnvironmentDepthProviderVEXAData> provider_;
  std::weak_ptr<XrSwapchainData> depthSwapchain_;
  std::weak_ptr<XrPassthroughQVData> passthrough_;
};

}  // namespace tessaly
