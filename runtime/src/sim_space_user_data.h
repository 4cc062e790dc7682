#pragma once

// The record of an XrSpaceUserQV handle: one user with whom spaces can be
// shared, identified by a 64-bit user id.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>

#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;

class XrSpaceUserQVData : public XrHandleData<XrSpaceUserQV, XrSpaceUserQVData> {
 public:
  explicit XrSpaceUserQVData(XrSpaceUserQV handle = XR_NULL_HANDLE) : XrHandleData(handle) {}
  ~XrSpaceUserQVData() override = default;

  // Keeps the session weakly and the create info's user id.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrSpaceUserCreateInfoQV* createInfo) {
    sessionData_ = session;
    userId_ = createInfo->userId;
    return XR_SUCCESS;
  }
  void onHandleDestroy() override {}

  virtual XrSpaceUserIdQV getThisUserID() const { return userId_; }
  // The session, empty when it is gone.
  virtual std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }

 private:
  std::weak_ptr<XrSessionData> sessionData_;
  XrSpaceUserIdQV userId_ = ~XrSpaceUserIdQV{0};
};

}  // namespace tessaly
