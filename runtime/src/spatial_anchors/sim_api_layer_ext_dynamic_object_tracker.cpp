/*
 * Implements the calls of the dynamic object tracker extension and registers them by name.
 * Arguments are checked first, and a failing check ends the call with its code. Creating,
 * destroying and configuring trackers then goes to XrDynamicObjectTrackerService, while an
 * object's class is read from the anchor registry by way of the space's uuid. The functions are
 * static and keep nothing in the layer, so the handle passed in is what links one call to the
 * next.
 */
#include "spatial_anchors/sim_api_layer_ext_dynamic_object_tracker.h"

#include <cstdint>
#include <string>

#include "sim_format_string.h"
#include "sim_handle_manager.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_values.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/sim_dynamic_object_tracker_data.h"
#include "spatial_anchors/sim_dynamic_object_tracker_service.h"

namespace tessaly {

XrApiLayerEXTDynamicObjectTracker::XrApiLayerEXTDynamicObjectTracker(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTDynamicObjectTracker) {
  registerXrApiFunction("xrCreateDynamicObjectTrackerVEXA", &impl_xrCreateDynamicObjectTrackerVEXA, 2);
  registerXrApiFunction("xrDestroyDynamicObjectTrackerVEXA", &impl_xrDestroyDynamicObjectTrackerVEXA, 2);
  registerXrApiFunction("xrSetDynamicObjectTrackedClassesVEXA", &impl_xrSetDynamicObjectTrackedClassesVEXA, 2);
  registerXrApiFunction("xrGetSpaceDynamicObjectDataVEXA", &impl_xrGetSpaceDynamicObjectDataVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTDynamicObjectTracker::getSupportedExtensions() {
  return {{XR_VEXA_DYNAMIC_OBJECT_TRACKER_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTDynamicObjectTracker::impl_xrCreateDynamicObjectTrackerVEXA(
    XrSession session, const XrDynamicObjectTrackerCreateInfoVEXA* createInfo, XrDynamicObjectTrackerVEXA* tracker) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA, "createInfo"));
  // Has to come before the lookup below, which receives this pointer to write an existing
  // tracker's handle.
  SIM_CHECK(checks::notNull(tracker, "dynamicObjectTracker"));
  XrDynamicObjectTrackerService* service = XrDynamicObjectTrackerService::instance();
  // One tracker per session: a second request gets the first one back.
  if (service->TryGetDynamicObjectTracker(session, tracker)) {
    // An error code although a handle was handed back: it tells the caller that no new tracker was
    // made.
    return XR_ERROR_LIMIT_REACHED;
  }
  return service->CreateTracker(session, createInfo, tracker);
}

XrResult XRAPI_CALL XrApiLayerEXTDynamicObjectTracker::impl_xrDestroyDynamicObjectTrackerVEXA(
    XrDynamicObjectTrackerVEXA tracker) {
  SIM_CHECK(checks::handle(tracker, "dynamicObjectTracker"));
  return XrDynamicObjectTrackerService::instance()->DestroyTracker(tracker);
}

XrResult XRAPI_CALL XrApiLayerEXTDynamicObjectTracker::impl_xrSetDynamicObjectTrackedClassesVEXA(
    XrDynamicObjectTrackerVEXA tracker, const XrDynamicObjectTrackedClassesSetInfoVEXA* setInfo) {
  SIM_CHECK(checks::handle(tracker, "dynamicObjectTracker"));
  SIM_CHECK(checks::typed(setInfo, XR_TYPE_DYNAMIC_OBJECT_TRACKED_CLASSES_SET_INFO_VEXA, "setInfo"));
  // Refusing an empty list also makes the later read of trackedClasses[0] valid.
  if (setInfo->trackedClassCount == 0 || setInfo->trackedClasses == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Every class asked for names one: a zeroed or stale value would track
  // nothing, reported as success. The tracker keeps the first, but the call
  // is judged whole, as it is whichever element holds the wrong value.
  for (std::uint32_t i = 0; i < setInfo->trackedClassCount; ++i) {
    // The index becomes part of the argument name, so a wrong third class is called
    // setInfo->trackedClasses[2]. The string is a local because c_str() must stay valid during the
    // check.
    const std::string element = formatString("setInfo->trackedClasses[%u]", i);
    SIM_CHECK(checks::named(setInfo->trackedClasses[i], element.c_str()));
  }
  // Looked up before anything is stored, so an unknown tracker ends the call with no class set and
  // no event sent.
  auto record = ObjectRegistry::getInstance()->getPtr(tracker);
  if (record == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Only the first class is kept.
  SIM_CHECK(XrDynamicObjectTrackerService::instance()->SetDynamicObjectTrackerData(tracker, setInfo->trackedClasses[0]));
  // Sent only after the class has been stored; a failed store returns above and announces no
  // completion.
  record->sendDynamicObjectTrackerSetClassCompleteEvent();
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTDynamicObjectTracker::impl_xrGetSpaceDynamicObjectDataVEXA(
    XrSpace space, XrDynamicObjectDataVEXA* data) {
  SIM_CHECK(checks::handle(space, "space"));
  SIM_CHECK(checks::typed(data, XR_TYPE_DYNAMIC_OBJECT_DATA_VEXA, "data"));
  // Demands an anchor space whose component is enabled and has no change pending, so the copy
  // below is reached only for such a space.
  SIM_CHECK(anchor_utils::validateSpaceComponent(space, XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA));
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  const auto component = AnchorService::instance()->copyComponent<DynamicObjectComponent>(uuid);
  // The check and the copy are separate steps and the anchor can be destroyed between them; the
  // empty copy is then answered like a missing component.
  if (!component) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  // Only the class is written; the other members of the caller's structure stay as they were.
  data->classType = component->classType;
  return XR_SUCCESS;
}

}  // namespace tessaly
