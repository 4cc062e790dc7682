#pragma once

// The record behind an XrDebugUtilsMessengerEXT: the application's callback
// and the severities and message types it asked for.

#include <openxr/openxr.h>

#include <memory>

#include "sim_handle_data.h"

namespace tessaly {

class XrInstanceData;

class XrDebugUtilsMessengerEXTData : public XrHandleData<XrDebugUtilsMessengerEXT_T*, XrDebugUtilsMessengerEXTData> {
 public:
  explicit XrDebugUtilsMessengerEXTData(XrDebugUtilsMessengerEXT handle) : XrHandleData(handle) {}
  ~XrDebugUtilsMessengerEXTData() override = default;

  void onHandleDestroy() override {}
  // Keeps the instance weakly and copies the filters, the callback and its
  // user data; checks nothing.
  virtual XrResult create(const std::shared_ptr<XrInstanceData>& instance,
                          const XrDebugUtilsMessengerCreateInfoEXT* createInfo);
  virtual std::shared_ptr<XrInstanceData> instanceData() const { return instance_.lock(); }

  // Calls the callback when the severity and the types each share a bit with
  // the messenger's filters: XR_ERROR_VALIDATION_FAILURE when it answers true,
  // else (and for a filtered-out message) XR_SUCCESS.
  virtual XrResult logMessage(XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
                              XrDebugUtilsMessageTypeFlagsEXT messageTypes,
                              const XrDebugUtilsMessengerCallbackDataEXT* callbackData) const;

  XrDebugUtilsMessageSeverityFlagsEXT messageSeverities() const { return messageSeverities_; }
  XrDebugUtilsMessageTypeFlagsEXT messageTypes() const { return messageTypes_; }

 private:
  std::weak_ptr<XrInstanceData> instance_;
  XrDebugUtilsMessageSeverityFlagsEXT messageSeverities_ = 0;
  XrDebugUtilsMessageTypeFlagsEXT messageTypes_ = 0;
  PFN_xrDebugUtilsMessengerCallbackEXT userCallback_ = nullptr;
  void* userData_ = nullptr;
};

}  // namespace tessaly
