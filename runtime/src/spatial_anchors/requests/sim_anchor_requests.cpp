/*
 * Connects the anchors' component data with the spaces service, for request code that must hand
 * out a space or test an anchor.
 */
#include "spatial_anchors/requests/sim_anchor_requests.h"

#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"

namespace tessaly::anchor_requests {

XrSpace spaceForAnchor(const std::shared_ptr<XrSessionData>& session, const AnchorUuid& uuid) {
  AnchorSpacesService* spaces = AnchorSpacesService::instance();
  XrSpace space = spaces->getSpaceFromUUID(uuid);
  // An existing space is returned as it is; session and the stored pose matter just for a new one.
  if (space != XR_NULL_HANDLE) {
    return space;
  }
  // Identity rotation, in x, y, z, w order, at the origin.
  XrPosef pose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  if (const auto locatable = AnchorService::instance()->copyComponent<LocatableComponent>(uuid)) {
    pose = locatable->pose;
  }
  return spaces->createSpaceForUUID(session, uuid, pose);
}

bool isStorable(const AnchorUuid& uuid) {
  return AnchorService::instance()->getComponentStatus(uuid, XR_SPACE_COMPONENT_TYPE_STORABLE_QV).has_value();
}

}  // namespace tessaly::anchor_requests
