#pragma once

// The hand trackers that sessions create, as far as the input-source manager
// asks for them: whether a session tracks a hand, and switching a tracker's
// reported joints on or off.

#include <openxr/openxr.h>

#include <memory>
#include <mutex>

#include "sim_service.h"

namespace tessaly {

class XrSessionData;

// The record of one hand tracker.
class XrHandTrackerEXTData {
 public:
  virtual ~XrHandTrackerEXTData() = default;
  void setActive(bool active) {
    std::lock_guard lock(mutex_);
    active_ = active;
  }
  bool isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  mutable std::mutex mutex_;
  bool active_ = true;
};

class XrHandTrackerService : public IService {
 public:
  static XrHandTrackerService* instance();
  ~XrHandTrackerService() override = default;

  // True, with the tracker, when the session has a hand tracker for that hand.
  // No session creates hand trackers yet.
  virtual bool tryGetHand(const std::shared_ptr<XrSessionData>& session, XrHandEXT hand,
                          std::shared_ptr<XrHandTrackerEXTData>& tracker) {
    return false;
  }

 protected:
  XrHandTrackerService() = default;
};

}  // namespace tessaly
