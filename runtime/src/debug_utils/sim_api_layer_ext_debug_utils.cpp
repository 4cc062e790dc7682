/*
 * Checks the arguments of the XR_EXT_debug_utils functions and hands the calls to the one
 * DebugUtilsService, which keeps the messengers, object names and session labels. Each extension
 * entry point checks its handle first, then the structures behind its pointers, and only then
 * looks up the record in the ObjectRegistry, because the service works on records and not on
 * handles. The hooks on xrCreateInstance and xrCreateSession let the previous layer do the work
 * and then make the new object the current one; the current session decides whose labels go with a
 * message.
 */
#include "debug_utils/sim_api_layer_ext_debug_utils.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "debug_utils/sim_debug_utils_service.h"
#include "sim_api_stack.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_values.h"

namespace tessaly {

namespace {

// Shared by the begin and insert entry points. The service later builds a std::string from the
// name, so a null name has to be refused here.
XrResult checkLabelInfo(const XrDebugUtilsLabelEXT* labelInfo) {
  // Has to come before the next check, which already reads labelName through the pointer.
  SIM_CHECK(checks::typed(labelInfo, XR_TYPE_DEBUG_UTILS_LABEL_EXT, "labelInfo"));
  SIM_CHECK(checks::notNull(labelInfo->labelName, "labelInfo->labelName"));
  if (std::strlen(labelInfo->labelName) >= std::numeric_limits<std::size_t>::max()) {
    SIM_LOG(Error, "Unexpected Failure: strlen(labelInfo->labelName) < std::numeric_limits<size_t>::max()");
  }
  return XR_SUCCESS;
}

// The bits OpenXR defines for the two masks.
constexpr XrDebugUtilsMessageSeverityFlagsEXT kSeverityBits =
    XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
    XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
constexpr XrDebugUtilsMessageTypeFlagsEXT kTypeBits =
    XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
    XR_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_CONFORMANCE_BIT_EXT;

// A mask of at least one bit, all of them defined.
XrResult checkMask(std::uint64_t mask, std::uint64_t defined, const char* parameterName) {
  // Zero needs its own test because it has no undefined bit to find. With the severity bits
  // 0x1111, the mask 0x1001 (error and verbose) leaves 0 after & ~defined and passes, while 0x1002
  // leaves 0x2 and is refused.
  if (mask == 0 || (mask & ~defined) != 0) {
    // The casts make the arguments match %llx also on platforms where std::uint64_t is unsigned
    // long.
    SIM_LOG(Error, "%s 0x%llx should hold one or more of the bits 0x%llx and no other", parameterName,
            static_cast<unsigned long long>(mask), static_cast<unsigned long long>(defined));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

// Turns the plain integer from the name info back into a handle of type H and asks the registry
// for its record; no record means no live object. Every instantiation has the same signature, so
// its address fits the isLive column of the table below.
template <class H>
bool isLiveHandle(std::uint64_t value) {
  return ObjectRegistry::getInstance()->getPtr(handleFromValue<H>(value)) != nullptr;
}

// The handle type of each object type the runtime makes objects of; the
// objects of the other types do not exist here.
struct ObjectTypeRow {
  XrObjectType type;
  bool (*isLive)(std::uint64_t);
};
// A handle type that applications may name needs a row here, otherwise checkNamedObject answers
// XR_ERROR_HANDLE_INVALID for its live objects too. The four FB object types are looked up through
// the QV handle types.
constexpr ObjectTypeRow kObjectTypes[] = {
    {XR_OBJECT_TYPE_INSTANCE, &isLiveHandle<XrInstance>},
    {XR_OBJECT_TYPE_SESSION, &isLiveHandle<XrSession>},
    {XR_OBJECT_TYPE_SWAPCHAIN, &isLiveHandle<XrSwapchain>},
    {XR_OBJECT_TYPE_SPACE, &isLiveHandle<XrSpace>},
    {XR_OBJECT_TYPE_ACTION_SET, &isLiveHandle<XrActionSet>},
    {XR_OBJECT_TYPE_ACTION, &isLiveHandle<XrAction>},
    {XR_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT, &isLiveHandle<XrDebugUtilsMessengerEXT>},
    {XR_OBJECT_TYPE_HAND_TRACKER_EXT, &isLiveHandle<XrHandTrackerEXT>},
    {XR_OBJECT_TYPE_PASSTHROUGH_FB, &isLiveHandle<XrPassthroughQV>},
    {XR_OBJECT_TYPE_PASSTHROUGH_LAYER_FB, &isLiveHandle<XrPassthroughLayerQV>},
    {XR_OBJECT_TYPE_GEOMETRY_INSTANCE_FB, &isLiveHandle<XrGeometryInstanceQV>},
    {XR_OBJECT_TYPE_TRIANGLE_MESH_FB, &isLiveHandle<XrTriangleMeshQV>},
};

// The object a name is given to: a live object of the type the name info says.
XrResult checkNamedObject(const XrDebugUtilsObjectNameInfoEXT* nameInfo) {
  SIM_CHECK(checks::named(nameInfo->objectType, "nameInfo->objectType"));
  // Let through on purpose: setDebugUtilsObjectName answers these two cases with
  // XR_ERROR_VALIDATION_FAILURE, whereas falling into the loop would turn them into
  // XR_ERROR_HANDLE_INVALID.
  if (nameInfo->objectType == XR_OBJECT_TYPE_UNKNOWN || nameInfo->objectHandle == 0) {
    return XR_SUCCESS;  // refused by the manager, as before
  }
  // The type is compared before the lookup, so the value is only ever read as the kind of handle
  // the caller claims. A value passed as XR_OBJECT_TYPE_SPACE is looked up as an XrSpace and as
  // nothing else.
  for (const ObjectTypeRow& row : kObjectTypes) {
    if (row.type == nameInfo->objectType && row.isLive(nameInfo->objectHandle)) {
      return XR_SUCCESS;
    }
  }
  SIM_LOG(Error, "nameInfo->objectHandle 0x%llx is no live object of type %d",
          static_cast<unsigned long long>(nameInfo->objectHandle), static_cast<int>(nameInfo->objectType));
  // Reached when no row has the type as well as when the row's lookup finds nothing.
  return XR_ERROR_HANDLE_INVALID;
}

}  // namespace

// Ties each OpenXR function name to its static handler. The names have to match the OpenXR
// spelling exactly, since they are plain strings that the compiler cannot compare with the
// handlers.
XrApiLayerEXTDebugUtils::XrApiLayerEXTDebugUtils(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::EXTDebugUtils) {
  registerXrApiFunction("xrCreateDebugUtilsMessengerEXT", &impl_xrCreateDebugUtilsMessengerEXT, 2);
  registerXrApiFunction("xrDestroyDebugUtilsMessengerEXT", &impl_xrDestroyDebugUtilsMessengerEXT, 2);
  registerXrApiFunction("xrSubmitDebugUtilsMessageEXT", &impl_xrSubmitDebugUtilsMessageEXT, 2);
  registerXrApiFunction("xrSessionBeginDebugUtilsLabelRegionEXT", &impl_xrSessionBeginDebugUtilsLabelRegionEXT, 2);
  registerXrApiFunction("xrSessionEndDebugUtilsLabelRegionEXT", &impl_xrSessionEndDebugUtilsLabelRegionEXT, 2);
  registerXrApiFunction("xrSessionInsertDebugUtilsLabelEXT", &impl_xrSessionInsertDebugUtilsLabelEXT, 2);
  registerXrApiFunction("xrSetDebugUtilsObjectNameEXT", &impl_xrSetDebugUtilsObjectNameEXT, 2);
  // These two are not part of the extension; they are hooked only to learn of new instances and
  // sessions, and their handlers pass the call on to the previous layer.
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTDebugUtils::getSupportedExtensions() {
  return {{XR_EXT_DEBUG_UTILS_EXTENSION_NAME, 5}};
}

// The output handle is written last, so a refused argument or a failed creation leaves the
// caller's variable as it was. Both masks must hold at least one defined bit, as a messenger with
// an empty filter could never match a message.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrCreateDebugUtilsMessengerEXT(
    XrInstance instance, const XrDebugUtilsMessengerCreateInfoEXT* createInfo, XrDebugUtilsMessengerEXT* messenger) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT, "createInfo"));
  SIM_CHECK(checkMask(createInfo->messageSeverities, kSeverityBits, "createInfo->messageSeverities"));
  SIM_CHECK(checkMask(createInfo->messageTypes, kTypeBits, "createInfo->messageTypes"));
  // The cast is needed because a function pointer does not convert to const void* by itself.
  SIM_CHECK(checks::notNull(reinterpret_cast<const void*>(createInfo->userCallback), "createInfo->userCallback"));
  SIM_CHECK(checks::notNull(messenger, "messenger"));
  std::shared_ptr<XrDebugUtilsMessengerEXTData> record;
  SIM_CHECK(DebugUtilsService::instance()->addMessenger(ObjectRegistry::getInstance()->getPtr(instance), createInfo,
                                                        record));
  *messenger = record->getHandle();
  return XR_SUCCESS;
}

// The handle check comes first because removeMessenger dereferences the record at once. When this
// returns XR_SUCCESS, no callback of the messenger is running on another thread, so its user data
// may be freed.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrDestroyDebugUtilsMessengerEXT(XrDebugUtilsMessengerEXT messenger) {
  SIM_CHECK(checks::handle(messenger, "messenger"));
  return DebugUtilsService::instance()->removeMessenger(ObjectRegistry::getInstance()->getPtr(messenger));
}

// Delivers the application's own message on the calling thread. The result is
// XR_ERROR_VALIDATION_FAILURE not only for bad arguments but also when a callback answers true.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSubmitDebugUtilsMessageEXT(
    XrInstance instance, XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
    XrDebugUtilsMessageTypeFlagsEXT messageTypes, const XrDebugUtilsMessengerCallbackDataEXT* callbackData) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checkMask(messageSeverity, kSeverityBits, "messageSeverity"));
  SIM_CHECK(checkMask(messageTypes, kTypeBits, "messageTypes"));
  SIM_CHECK(checks::typed(callbackData, XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT, "callbackData"));
  // Only the message text is required here; a null messageId or functionName goes on to the
  // callbacks unchanged.
  SIM_CHECK(checks::notNull(callbackData->message, "callbackData->message"));
  std::weak_ptr<XrInstanceData> record = ObjectRegistry::getInstance()->getPtr(instance);
  return DebugUtilsService::instance()->submitMessage(record, messageSeverity, messageTypes, callbackData);
}

// Opens a region that stays on the session's label stack until the matching end call. Beginning
// "Frame" and then "Draw" leaves both open, with "Draw" as the innermost.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSessionBeginDebugUtilsLabelRegionEXT(
    XrSession session, const XrDebugUtilsLabelEXT* labelInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checkLabelInfo(labelInfo));
  return DebugUtilsService::instance()->beginLabelRegion(ObjectRegistry::getInstance()->getPtr(session),
                                                         labelInfo->labelName);
}

// Closes the innermost open region; no name is passed, so begin and end calls have to be nested
// properly by the application.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSessionEndDebugUtilsLabelRegionEXT(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  return DebugUtilsService::instance()->endLabelRegion(ObjectRegistry::getInstance()->getPtr(session));
}

// Sets a single label that needs no end call: the next begin, insert or end on the same session
// removes it.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSessionInsertDebugUtilsLabelEXT(XrSession session,
                                                                                    const XrDebugUtilsLabelEXT* labelInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checkLabelInfo(labelInfo));
  return DebugUtilsService::instance()->insertLabelRegion(ObjectRegistry::getInstance()->getPtr(session),
                                                          labelInfo->labelName);
}

// Gives, replaces or removes a name. A null objectName is not refused here because the service
// takes it, like an empty one, as the request to remove the name.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrSetDebugUtilsObjectNameEXT(
    XrInstance instance, const XrDebugUtilsObjectNameInfoEXT* nameInfo) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(nameInfo, XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, "nameInfo"));
  SIM_CHECK(checkNamedObject(nameInfo));
  return DebugUtilsService::instance()->setDebugUtilsObjectName(ObjectRegistry::getInstance()->getPtr(instance),
                                                                nameInfo);
}

// The previous layer has to run first, since *instance holds a usable handle only after it
// succeeded. On failure the current instance stays what it was.
XrResult XRAPI_CALL XrApiLayerEXTDebugUtils::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                                   XrInstance* instance) {
  const XrResult result =
      callPrevLayer<PFN_xrCreateInstance>(XrApiLayerType::EXTDebugUtils, "xrCreateInstance", createInfo, instance);
  if (XR_FAILED(result)) {
    return result;
  }
  // From here on, messages the runtime logs itself go to the messengers of this instance.
  DebugUtilsService::instance()->setCurrentInstance(ObjectRegistry::getInstance()->getPtr(*instance));
  return result;
}

// Works like the instance hook. With two sessions alive, the one created last is current, and its
// labels are the ones attached to messages.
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
