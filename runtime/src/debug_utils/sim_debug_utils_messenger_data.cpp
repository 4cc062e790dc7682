#include "debug_utils/sim_debug_utils_messenger_data.h"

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
  return userCallback_(messageSeverity, messageTypes, callbackData, userData_) ? XR_ERROR_VALIDATION_FAILURE
                                                                                : XR_SUCCESS;
}

}  // namespace tessaly
