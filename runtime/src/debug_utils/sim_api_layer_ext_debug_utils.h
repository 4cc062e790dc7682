/*
 * Declares the API layer through which applications reach the debug-utils service. The constructor
 * registers the static handlers by name with the layer base, so OpenXR calls arrive at them
 * without an object of this class. The handlers keep no state here: messengers, names and labels
 * all live in the service.
 */
#pragma once

// Serves XR_EXT_debug_utils and follows xrCreateInstance and xrCreateSession
// so that the debug-utils manager knows the most recent instance and session.

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

// The handlers are static because OpenXR calls through plain C function pointers, which have no
// place for a this pointer; XRAPI_CALL gives them the calling convention those pointers expect.
class XrApiLayerEXTDebugUtils : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTDebugUtils(XrApiStack* stack);
  ~XrApiLayerEXTDebugUtils() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrCreateDebugUtilsMessengerEXT(XrInstance instance,
                                                                 const XrDebugUtilsMessengerCreateInfoEXT* createInfo,
                                                                 XrDebugUtilsMessengerEXT* messenger);
  static XrResult XRAPI_CALL impl_xrDestroyDebugUtilsMessengerEXT(XrDebugUtilsMessengerEXT messenger);
  static XrResult XRAPI_CALL impl_xrSubmitDebugUtilsMessageEXT(
      XrInstance instance, XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
      XrDebugUtilsMessageTypeFlagsEXT messageTypes, const XrDebugUtilsMessengerCallbackDataEXT* callbackData);
  // Begin, end and insert all work on the label stack of the session passed in, so regions of
  // different sessions do not mix.
  static XrResult XRAPI_CALL impl_xrSessionBeginDebugUtilsLabelRegionEXT(XrSession session,
                                                                         const XrDebugUtilsLabelEXT* labelInfo);
  static XrResult XRAPI_CALL impl_xrSessionEndDebugUtilsLabelRegionEXT(XrSession session);
  static XrResult XRAPI_CALL impl_xrSessionInsertDebugUtilsLabelEXT(XrSession session,
                                                                    const XrDebugUtilsLabelEXT* labelInfo);
  static XrResult XRAPI_CALL impl_xrSetDebugUtilsObjectNameEXT(XrInstance instance,
                                                               const XrDebugUtilsObjectNameInfoEXT* nameInfo);
  // Both creation hooks return the previous layer's result unchanged.
  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
};

}  // namespace tessaly
