/*
 * Serves the spatial entity calls through static functions registered by name with the API stack.
 * Creation adds an anchor to AnchorService, places it in stage space and wraps it in an XrSpace;
 * the other space calls go the opposite way, from the XrSpace to a uuid through
 * AnchorSpacesService and from there to the anchor's components. Creation and status changes
 * finish their work before they return, yet still announce it with an event on the session's
 * instance, which the application matches by request id. The layer keeps no anchor state of its
 * own.
 */
#include "spatial_anchors/sim_api_layer_ext_spatial_entity.h"

#include <cstring>
#include <vector>

#include "sim_api_stack.h"
#include "sim_event.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_checks.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

// These two values form the upper halves of the request ids, so they must stay different from each
// other.
constexpr uint64_t kCreateRequestType = 1000113005ull;
constexpr uint64_t kSetStatusRequestType = 1000113006ull;

// Puts the request kind in the upper 32 bits and the low 32 bits of the session's counter in the
// lower ones, so a creation and a status change cannot share an id even at equal counters. A
// creation at counter 7 gets 1000113005 * 2^32 + 7. Both kinds are below 2^30, so the shift loses
// no bits.
uint64_t makeRequestId(XrSessionData& session, uint64_t eventType) {
  return (eventType << 32) | (session.nextAsyncRequestId() & 0xFFFFFFFFull);
}

// E must be a complete event struct that begins with the base header's fields. The cast hides the
// concrete type, so sizeof(E) is what tells XrEventImpl how many bytes belong to the event. If the
// session no longer has an instance, the event is dropped without an error.
template <class E>
void pushToInstance(const std::shared_ptr<XrSessionData>& session, const E& event) {
  if (auto instance = session->instanceData()) {
    instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(E)));
  }
}

}  // namespace

XrApiLayerEXTSpatialEntity::XrApiLayerEXTSpatialEntity(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntity) {
  // Registered here too so that this layer can add its answer to what the previous layer reports.
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreateSpatialAnchorQV", &impl_xrCreateSpatialAnchorQV, 2);
  registerXrApiFunction("xrSetSpaceComponentStatusQV", &impl_xrSetSpaceComponentStatusQV, 2);
  registerXrApiFunction("xrGetSpaceComponentStatusQV", &impl_xrGetSpaceComponentStatusQV, 2);
  registerXrApiFunction("xrEnumerateSpaceSupportedComponentsQV", &impl_xrEnumerateSpaceSupportedComponentsQV, 2);
  registerXrApiFunction("xrGetSpaceUuidQV", &impl_xrGetSpaceUuidQV, 2);
  registerXrApiFunction("xrGetSpaceContainerQV", &impl_xrGetSpaceContainerQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntity::getSupportedExtensions() {
  return {{XR_QV_SPATIAL_ENTITY_EXTENSION_NAME, 3}, {XR_QV_SPATIAL_ENTITY_CONTAINER_EXTENSION_NAME, 3}};
}

// The previous layer fills the properties first and its failure is returned unchanged; after that,
// a chained spatial entity struct is marked as supported.
XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                           XrSystemProperties* properties) {
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::EXTSpatialEntity,
                                                                   "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result)) {
    return result;
  }
  // The walk starts at properties itself, which works because it begins with the same type and
  // next fields as the structs chained behind it. An application that chained no matching struct
  // gets the previous layer's answer untouched.
  for (auto* header = reinterpret_cast<XrBaseOutStructure*>(properties); header != nullptr; header = header->next) {
    if (header->type == XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_QV) {
      reinterpret_cast<XrSystemSpatialEntityPropertiesQV*>(header)->supportsSpatialEntity = XR_TRUE;
      break;
    }
  }
  return result;
}

// Bad arguments and an unknown session are returned directly, with no event. Once the request id
// is written the call returns XR_SUCCESS, and a failure to place the anchor shows up in the
// event's result instead.
XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrCreateSpatialAnchorQV(XrSession session,
                                                                             const XrSpatialAnchorCreateInfoQV* info,
                                                                             XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(info, XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV, "info"));
  SIM_CHECK(checks::notNull(requestId, "requestId"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (sessionData == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  *requestId = makeRequestId(*sessionData, kCreateRequestType);

  AnchorService* anchors = AnchorService::instance();
  AnchorUuid uuid{};
  anchors->createAnchor(uuid);

  // Where the application's space is, in stage, now.
  XrSpaceData::SpaceLocation located;
  // This value remains when info->space has no record, so an unknown base space is reported
  // through the event.
  XrResult result = XR_ERROR_HANDLE_INVALID;
  if (auto baseSpace = ObjectRegistry::getInstance()->getPtr(info->space)) {
    result = baseSpace->getLocationInStage(XrTimeImpl::nowXrTime(), located);
  }
  XrSpace anchorSpace = XR_NULL_HANDLE;
  if (XR_SUCCEEDED(result)) {
    // The anchor space is a local space, located at V·X; storing X = V⁻¹·L·P
    // puts it at L·P, where the application asked for it.
    const XrPosefImpl view = XrSpaceData::getDefaultViewOffset();
    // The default view offset is cancelled in advance because it is applied again when the space
    // is located. If V raises by 1.5 m and the requested point L·P is at height 1.0, X is stored
    // at height -0.5, and V·X comes back to 1.0.
    const XrPosefImpl pose = view.getInverted() * XrPosefImpl(located.pose) * XrPosefImpl(info->poseInSpace);
    // The components are added before the pose is written, because the pose is kept in the
    // locatable one.
    for (auto type : {XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV, XR_SPACE_COMPONENT_TYPE_STORABLE_QV,
                      XR_SPACE_COMPONENT_TYPE_SHARABLE_QV}) {
      anchors->addComponentByType(uuid, type);
    }
    anchors->updateComponent<LocatableComponent>(uuid, [&pose](LocatableComponent& c) { c.pose = pose; });
    anchorSpace = AnchorSpacesService::instance()->createSpaceForUUID(sessionData, uuid, pose, result);
  }
  // Zero-initialised, so a failed creation reports a null space and an all-zero uuid.
  XrEventDataSpatialAnchorCreateCompleteQV event{};
  event.type = XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV;
  event.requestId = *requestId;
  event.result = result;
  if (XR_SUCCEEDED(result)) {
    event.space = anchorSpace;
    std::memcpy(event.uuid.data, uuid.data, sizeof(event.uuid.data));
  } else {
    // No anchor stays behind a failed creation.
    anchors->destroyAnchor(uuid);
  }
  pushToInstance(sessionData, event);
  return XR_SUCCESS;
}

// Failures are returned directly and queue no event, unlike in creation; an event follows just
// when the status really changed.
XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrSetSpaceComponentStatusQV(
    XrSpace space, const XrSpaceComponentStatusSetInfoQV* info, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checks::handle(space, "space"));
  SIM_CHECK(checks::typed(info, XR_TYPE_SPACE_COMPONENT_STATUS_SET_INFO_QV, "info"));
  SIM_CHECK(checks::notNull(requestId, "requestId"));
  auto spaceData = ObjectRegistry::getInstance()->getPtr(space);
  auto sessionData = spaceData ? spaceData->sessionData() : nullptr;
  if (sessionData == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  *requestId = makeRequestId(*sessionData, kSetStatusRequestType);
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  if (uuid.is_nil()) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (XR_FAILED(anchor_utils::validateComponentType(info->componentType))) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  const bool enable = info->enabled != 0;
  // This error stands unless the callback below runs and replaces it, which covers an anchor that
  // has no such component.
  XrResult result = XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  AnchorService::instance()->updateComponentStatus(uuid, info->componentType, [&](IAnchorComponent& component) {
    // A pending change is tested before the value, so it is reported even if the requested status
    // equals the current one. Without a pending change, enabling an already enabled component
    // gives ALREADY_SET and leaves it as it is.
    if (component.changePending) {
      result = XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_QV;
    } else if (component.enabled == enable) {
      result = XR_ERROR_SPACE_COMPONENT_STATUS_ALREADY_SET_QV;
    } else {
      component.enabled = enable;
      result = XR_SUCCESS;
    }
  });
  if (XR_FAILED(result)) {
    return result;
  }
  XrEventDataSpaceSetStatusCompleteQV event{};
  event.type = XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_QV;
  event.requestId = *requestId;
  event.result = XR_SUCCESS;
  event.space = space;
  std::memcpy(event.uuid.data, uuid.data, sizeof(event.uuid.data));
  event.componentType = info->componentType;
  event.enabled = info->enabled;
  pushToInstance(sessionData, event);
  return XR_SUCCESS;
}

// A component type that fails validation and a valid type this anchor lacks give the same error,
// so the caller cannot tell them apart from the result. The status struct is written on success
// alone.
XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrGetSpaceComponentStatusQV(XrSpace space,
                                                                                 XrSpaceComponentTypeQV componentType,
                                                                                 XrSpaceComponentStatusQV* status) {
  SIM_CHECK(checks::handle(space, "space"));
  SIM_CHECK(checks::typed(status, XR_TYPE_SPACE_COMPONENT_STATUS_QV, "status"));
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  if (uuid.is_nil()) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (XR_FAILED(anchor_utils::validateComponentType(componentType))) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  const auto component = AnchorService::instance()->getComponentStatus(uuid, componentType);
  if (!component) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  status->enabled = component->enabled ? XR_TRUE : XR_FALSE;
  status->changePending = component->changePending ? XR_TRUE : XR_FALSE;
  return XR_SUCCESS;
}

// Follows the OpenXR two-call pattern: ask with capacity 0 for the count, then call again with a
// large enough array. The count is written before the capacity is judged, so a short array still
// learns the needed size. With 3 types, capacity 0 succeeds with count 3, capacity 2 returns
// XR_ERROR_SIZE_INSUFFICIENT with count 3 and copies nothing, and capacity 3 copies them all.
XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrEnumerateSpaceSupportedComponentsQV(
    XrSpace space, uint32_t capacity, uint32_t* count, XrSpaceComponentTypeQV* componentTypes) {
  SIM_CHECK(checks::handle(space, "space"));
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  if (uuid.is_nil()) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (count == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::vector<XrSpaceComponentTypeQV> types;
  AnchorService::instance()->getAvailableComponents(uuid, types);
  *count = static_cast<uint32_t>(types.size());
  if (capacity == 0) {
    return XR_SUCCESS;
  }
  if (componentTypes == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (capacity < types.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  std::copy(types.begin(), types.end(), componentTypes);
  return XR_SUCCESS;
}

// A nil uuid from the lookup means the space stands for no anchor; it becomes a handle error, so
// the application does not receive nil as if it were an anchor's uuid.
XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrGetSpaceUuidQV(XrSpace space, XrUuidEXT* uuid) {
  SIM_CHECK(checks::handle(space, "space"));
  SIM_CHECK(checks::notNull(uuid, "uuid"));
  const AnchorUuid anchor = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  if (anchor.is_nil()) {
    return XR_ERROR_HANDLE_INVALID;
  }
  std::memcpy(uuid->data, anchor.data, sizeof(uuid->data));
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntity::impl_xrGetSpaceContainerQV(XrSession session, XrSpace space,
                                                                           XrSpaceContainerQV* container) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::handle(space, "space"));
  SIM_CHECK(checks::typed(container, XR_TYPE_SPACE_CONTAINER_QV, "spaceContainerOutput"));
  // The space must carry the container component; an ordinary anchor from xrCreateSpatialAnchorQV
  // is not given one there.
  SIM_CHECK(anchor_utils::validateSpaceComponent(space, XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV));
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  const auto component = AnchorService::instance()->copyComponent<SpaceContainerComponent>(uuid);
  if (!component) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  // The count is set before the checks, as in the component enumeration, but here the size is
  // checked before the array pointer. For 4 held uuids, capacity 2 with a null array gives
  // XR_ERROR_SIZE_INSUFFICIENT, and capacity 4 with a null array gives
  // XR_ERROR_VALIDATION_FAILURE.
  container->uuidCountOutput = static_cast<uint32_t>(component->spaces.size());
  if (container->uuidCapacityInput == 0) {
    return XR_SUCCESS;
  }
  if (container->uuidCapacityInput < component->spaces.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (container->uuids == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (size_t i = 0; i < component->spaces.size(); ++i) {
    std::memcpy(container->uuids[i].data, component->spaces[i].data, sizeof(container->uuids[i].data));
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
