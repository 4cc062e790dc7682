#pragma once

// XR_QV_spatial_entity_sharing and XR_QV_spatial_entity_user: xrShareSpacesQV
// shares anchors with space users through the sharing client on a counted
// task thread and reports with one event; space users are handles standing
// for a user id, kept in their session's user table. Always active.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_api_layer_base.h"
#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly {

class XrInstanceData;
class XrSessionData;

class XrApiLayerEXTSpatialEntitySharing : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntitySharing(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntitySharing() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrShareSpacesQV(XrSession session, const XrSpaceShareInfoQV* info,
                                                  XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrCreateSpaceUserQV(XrSession session, const XrSpaceUserCreateInfoQV* info,
                                                      XrSpaceUserQV* user);
  static XrResult XRAPI_CALL impl_xrDestroySpaceUserQV(XrSpaceUserQV user);
  static XrResult XRAPI_CALL impl_xrGetSpaceUserIdQV(XrSpaceUserQV user, XrSpaceUserIdQV* userId);

  // The share's work: save, then share, then one event (while the session lives).
  static void shareAsync(std::shared_ptr<XrInstanceData> instance, std::shared_ptr<XrSessionData> session,
                         std::uint64_t requestId, std::vector<AnchorUuid> uuids, std::vector<XrSpaceUserQV> users);
};

}  // namespace tessaly
