#pragma once

// The record behind an XrDebugUtilsMessengerEXT: the application's callback
// and the severities and message types it asked for.

#include <openxr/openxr.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_handle_data.h"

namespace tessaly {

class XrInstanceData;

class XrDebugUtilsMessengerEXTData : public XrHandleData<XrDebugUtilsMessengerEXT_T*, XrDebugUtilsMessengerEXTData> {
 public:
  explicit XrDebugUtilsMessengerEXTData(XrDebugUtilsMessengerEXT handle) : XrHandleData(handle) {}
  ~XrDebugUtilsMessengerEXTData() override = default;

  // A destroyed messenger is retired: no message reaches its callback afterwards.
  void onHandleDestroy() override { retire(); }
  // Keeps the instance weakly and copies the filters, the callback and its
  // user data; checks nothing.
  virtual XrResult create(const std::shared_ptr<XrInstanceData>& instance,
                          const XrDebugUtilsMessengerCreateInfoEXT* createInfo);
  virtual std::shared_ptr<XrInstanceData> instanceData() const { return instance_.lock(); }

  // Calls the callback when the severity and the types each share a bit with
  // the messenger's filters: XR_ERROR_VALIDATION_FAILURE when it answers true,
  // else (and for a filtered-out message or a retired messenger) XR_SUCCESS.
  // An exception of the callback passes on to the caller.
  virtual XrResult logMessage(XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
                              XrDebugUtilsMessageTypeFlagsEXT messageTypes,
                              const XrDebugUtilsMessengerCallbackDataEXT* callbackData) const;

  // Ends delivery for good. Callbacks running on other threads finish first:
  // once this returns, the callback is never called again, so the
  // application may free its user data. A callback may retire its own
  // messenger (its own call is not waited for).
  void retire();
  bool retired() const;

  XrDebugUtilsMessageSeverityFlagsEXT messageSeverities() const { return messageSeverities_; }
  XrDebugUtilsMessageTypeFlagsEXT messageTypes() const { return messageTypes_; }

 private:
  std::weak_ptr<XrInstanceData> instance_;
  XrDebugUtilsMessageSeverityFlagsEXT messageSeverities_ = 0;
  XrDebugUtilsMessageTypeFlagsEXT messageTypes_ = 0;
  PFN_xrDebugUtilsMessengerCallbackEXT userCallback_ = nullptr;
  void* userData_ = nullptr;
  // The threads whose callback call is running, and the end of delivery.
  // No lock is held while the callback runs.
  mutable std::mutex deliveryMutex_;
  mutable std::condition_variable deliveryDone_;
  mutable std::vector<std::thread::id> delivering_;
  bool retired_ = false;
};

}  // namespace tessaly
