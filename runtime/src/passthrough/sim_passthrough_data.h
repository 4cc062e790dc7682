#pragma once

// The records behind XrPassthroughQV and XrPassthroughLayerQV handles, as far
// as the session record uses them: a session's passthrough with its running
// state, and the layers made for it.

#include <openxr/openxr.h>

#include <memory>
#include <vector>

#include "sim_handle_data.h"
#include <openxr/tessaly_openxr.h>

namespace tessaly {

class XrSessionData;

class XrPassthroughQVData : public XrHandleData<XrPassthroughQV_T*, XrPassthroughQVData> {
 public:
  explicit XrPassthroughQVData(XrPassthroughQV handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrSessionData>& session);
  void onHandleDestroy() override {}

  // Keeps the create flags; starts the passthrough when it runs at creation.
  XrResult configurePassthrough(const XrPassthroughCreateInfoQV* createInfo);
  XrResult setEnabled(bool enabled);
  bool isEnabled() const { return enabled_; }
  XrPassthroughFlagsQV flags() const { return flags_; }
  virtual std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }
  // Whether frames for both eyes have arrived from the environment server
  // (none arrive yet: the stream is not connected in this build).
  virtual bool hasReceivedData() const { return false; }
  // The starting poses the environment server returned for this stream.
  virtual std::vector<XrPosef> getStartingPoints() const { return {}; }

 private:
  std::weak_ptr<XrSessionData> sessionData_;
  XrPassthroughFlagsQV flags_ = 0;
  bool enabled_ = false;
};

class XrPassthroughLayerQVData : public XrHandleData<XrPassthroughLayerQV_T*, XrPassthroughLayerQVData> {
 public:
  explicit XrPassthroughLayerQVData(XrPassthroughLayerQV handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrPassthroughLayerCreateInfoQV* createInfo);
  void onHandleDestroy() override {}

  std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }
  XrPassthroughQV passthrough() const { return passthrough_; }
  XrPassthroughFlagsQV flags() const { return flags_; }
  XrPassthroughLayerPurposeQV purpose() const { return purpose_; }
  std::uint32_t getViewCount() const { return 2; }
  // The sub-image the compositor samples for one eye (0 or 1); its swapchain
  // is null while no passthrough frame is available for the eye.
  XrSwapchainSubImage getSubImage(std::uint32_t viewIndex) const {
    return viewIndex < 2 ? subImages_[viewIndex] : XrSwapchainSubImage{};
  }

 private:
  XrSwapchainSubImage subImages_[2] = {};
  std::weak_ptr<XrSessionData> sessionData_;
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  XrPassthroughFlagsQV flags_ = 0;
  XrPassthroughLayerPurposeQV purpose_ = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
};

}  // namespace tessaly
