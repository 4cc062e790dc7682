#pragma once

// XR_QV_spatial_entity_storage and XR_QV_spatial_entity_storage_batch: save
// or erase one anchor, or save a list, on the device or in the cloud. Each
// command answers with a request id; the anchor store does the work on a
// thread of its own and one completion event reports its outcome. Always
// active.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTSpatialEntityStorage : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntityStorage(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntityStorage() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrSaveSpaceQV(XrSession session, const XrSpaceSaveInfoQV* info,
                                                XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrEraseSpaceQV(XrSession session, const XrSpaceEraseInfoQV* info,
                                                 XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrSaveSpaceListQV(XrSession session, const XrSpaceListSaveInfoQV* info,
                                                    XrAsyncRequestIdQV* requestId);
};

}  // namespace tessaly
