#include "debug_utils/sim_api_layer_ext_debug_utils.h"

#include <cstring>
#include <limits>

#include "debug_utils/sim_debug_utils_service.h"
#include "sim_api_stack.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace {

XrResult checkLabelInfo(const XrDebugUtilsLabelEXT* labelInfo) {
  SIM_CHECK(checks::typed(labelInfo, XR_TYPE_DEBUG_UTILS_LABEL_EXT, "labelInfo"));
  SIM_CHECK(checks::notNull(labelInfo->labelName, "labelInfo->labelName"));
  if (std::strlen(labelInfo->labelName) >= std::numeric_limits<std::size_t>::max()) {
    SIM_LOG(Error, "Unexpected Failure: strlen(labelInfo->labelName) < std::numeric_limits<size_t>::max()");
  }
  return XR_SUCCESS;
}

}  // namespace

XrApiLayerEXTDebugUtils::XrApiLayerEXTDebugUtils(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::EXTDebugUtils) {
  registerXrApiFunction("xrCreateDebugUtilsMessengerEXT", &impl_xrCreateDebugUtilsMessengerEXT, 2);
  registerXrApiFunction("xrDestroyDebugUtilsMessengerEXT", &impl_xrDestroyDebugUtilsMessengerEXT, 2);
  registerXrApiFunction("xrSubmitDebugUtilsMessageEXT", &impl_xrSubmitDebugUtilsMessageEXT, 2);
  registerXrApiFunction("xrSessionBeginDebugUtilsLabelRegionEXT", &impl_xrSessionBeginDebugUtilsLabelRegionEXT, 2);
  registerXrApiFunction("xrSessionEndDebugUtilsLabelRegionEXT", &impl_xrSessionEndDebugUtilsLabelRegionEXT, 2);
  registerXrApiFunction("xrSessionInsertDebugUtilsLabelEXT", &impl_xrSessionInsertDebugUtilsLabelEXT, 2);
  registerXrApiFunction("xrSetDebugUtilsObjectNameEXT", &impl_xrSetDebugUtilsObjectNameEXT, 2);
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTDebugUtils::getSupportedExtensions() {
  return {{XR_EXT_DEBUG_UTILS_EXTENSION_NAME, 5}};
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrCreateDebugUtilsMessengerEXT(
    XrInstance instance, const XrDebugUtilsMessengerCreateInfoEXT* createInfo, XrDebugUtilsMessengerEXT* messenger) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT, "createInfo"));
  SIM_CHECK(checks::notNull(messenger, "messenger"));
  std::shared_ptr<XrDebugUtilsMessengerEXTData> record;
  SIM_CHECK(DebugUtilsService::instance()->addMessenger(ObjectRegistry::getInstance()->getPtr(instance), createInfo,
                                                        record));
  *messenger = record->getHandle();
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrDestroyDebugUtilsMessengerEXT(XrDebugUtilsMessengerEXT messenger) {
  SIM_CHECK(checks::handle(messenger, "messenger"));
  return DebugUtilsService::instance()->removeMessenger(ObjectRegistry::getInstance()->getPtr(messenger));
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSubmitDebugUtilsMessageEXT(
    XrInstance instance, XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
    XrDebugUtilsMessageTypeFlagsEXT messageTypes, const XrDebugUtilsMessengerCallbackDataEXT* callbackData) {
  SIM_CHECK(checks::handle(instance, "instance"));
  std::weak_ptr<XrInstanceData> record = ObjectRegistry::getInstance()->getPtr(instance);
  return DebugUtilsService::instance()->submitMessage(record, messageSeverity, messageTypes, callbackData);
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSessionBeginDebugUtilsLabelRegionEXT(
    XrSession session, const XrDebugUtilsLabelEXT* labelInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checkLabelInfo(labelInfo));
  return DebugUtilsService::instance()->beginLabelRegion(ObjectRegistry::getInstance()->getPtr(session),
                                                         labelInfo->labelName);
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSessionEndDebugUtilsLabelRegionEXT(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  return DebugUtilsService::instance()->endLabelRegion(ObjectRegistry::getInstance()->getPtr(session));
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSessionInsertDebugUtilsLabelEXT(XrSession session,
                                                                                    const XrDebugUtilsLabelEXT* labelInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checkLabelInfo(labelInfo));
  return DebugUtilsService::instance()->insertLabelRegion(ObjectRegistry::getInstance()->getPtr(session),
                                                          labelInfo->labelName);
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSetDebugUtilsObjectNameEXT(
    XrInstance instance, const XrDebugUtilsObjectNameInfoEXT* nameInfo) {
  // Null or unregistered instances are accepted: the name is filed under no instance.
  SIM_CHECK(checks::notNull(nameInfo, "nameInfo"));
  return DebugUtilsService::instance()->setDebugUtilsObjectName(ObjectRegistry::getInstance()->getPtr(instance),
                                                                nameInfo);
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                                   XrInstance* instance) {
  const XrResult result =
      callPrevLayer<PFN_xrCreateInstance>(XrApiLayerType::EXTDebugUtils, "xrCreateInstance", createInfo, instance);
  if (XR_FAILED(result)) {
    return result;
  }
  DebugUtilsService::instance()->setCurrentInstance(ObjectRegistry::getInstance()->getPtr(*instance));
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrCreateSession(XrInstance instance,
                                                                  const XrSessionCreateInfo* createInfo,
                                                                  XrSession* session) {
  const XrResult result = callPrevLayer<PFN_xrCreateSession>(XrApiLayerType::EXTDebugUtils, "xrCreateSession",
                                                             instance, createInfo, session);
  if (XR_FAILED(result)) {
    return result;
  }
  DebugUtilsService::instance()->setCurrentSession(ObjectRegistry::getInstance()->getPtr(*session));
  return result;
}

}  // namespace tessaly
