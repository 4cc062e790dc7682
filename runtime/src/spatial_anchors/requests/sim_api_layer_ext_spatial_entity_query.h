#pragma once

// XR_QV_spatial_entity_query: xrQuerySpacesQV answers at once with a request
// id and runs the query through the anchor store; the found uuids wait in the
// query results until xrRetrieveSpaceQueryResultsQV hands them out as spaces.
// Always active.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTSpatialEntityQuery : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntityQuery(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntityQuery() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrQuerySpacesQV(XrSession session, const XrSpaceQueryInfoBaseHeaderQV* info,
                                                  XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrRetrieveSpaceQueryResultsQV(XrSession session, XrAsyncRequestIdQV requestId,
                                                                XrSpaceQueryResultsQV* results);
};

}  // namespace tessaly
