/*
 * Stores a messenger's filters and callback and carries out single deliveries. Each delivery
 * enters its thread in a list, runs the callback without the lock and removes the entry again;
 * retire() closes the entrance and waits for the list to empty of other threads. That pairing is
 * what lets an application free its user data after destroying the messenger.
 */
#include "debug_utils/sim_debug_utils_messenger_data.h"

#include <algorithm>

#include "sim_instance_data.h"

namespace tessaly {

XrResult XrDebugUtilsMessengerEXTData::create(const std::shared_ptr<XrInstanceData>& instance,
                                              const XrDebugUtilsMessengerCreateInfoEXT* createInfo) {
  instance_ = instance;
  messageSeverities_ = createInfo->messageSeverities;
  messageTypes_ = createInfo->messageTypes;
  userCallback_ = createInfo->userCallback;
  userData_ = createInfo->userData;
  return XR_SUCCESS;
}

XrResult XrDebugUtilsMessengerEXTData::logMessage(XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
                                                  XrDebugUtilsMessageTypeFlagsEXT messageTypes,
                                                  const XrDebugUtilsMessengerCallbackDataEXT* callbackData) const {
  // A messenger made without a callback is accepted and never called.
  if ((messageSeverity & messageSeverities_) == 0 || (messageTypes & messageTypes_) == 0 || userCallback_ == nullptr) {
    return XR_SUCCESS;
  }
  const std::thread::id self = std::this_thread::get_id();
  {
    // The retired check and the new entry share one lock, so a delivery is either seen by retire()
    // or turned away; between two separate locks it could slip past.
    std::lock_guard lock(deliveryMutex_);
    if (retired_) {
      return XR_SUCCESS;
    }
    delivering_.push_back(self);
  }
  // The call is over however it ends: an exception of the callback passes
  // on to the caller (who stops it), and a retire waiting for this call
  // goes on.
  struct Delivered {
    const XrDebugUtilsMessengerEXTData& messenger;
    std::thread::id self;
    ~Delivered() {
      {
        std::lock_guard lock(messenger.deliveryMutex_);
        // Erases one entry, not all of this thread's: a callback that submits a message may be
        // entered twice, and the outer call is still running.
        messenger.delivering_.erase(std::find(messenger.delivering_.begin(), messenger.delivering_.end(), self));
      }
      messenger.deliveryDone_.notify_all();
    }
  } delivered{*this, self};
  const XrBool32 answer = userCallback_(messageSeverity, messageTypes, callbackData, userData_);
  // True from the application means the call that caused the message should fail.
  return answer ? XR_ERROR_VALIDATION_FAILURE : XR_SUCCESS;
}

void XrDebugUtilsMessengerEXTData::retire() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(deliveryMutex_);
  retired_ = true;
  // Entries of the calling thread are ignored, since waiting for its own callback to return would
  // never end.
  deliveryDone_.wait(lock, [&] {
    return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == self; });
  });
}

bool XrDebugUtilsMessengerEXTData::retired() const {
  std::lock_guard lock(deliveryMutex_);
  return retired_;
}

}  // namespace tessaly
