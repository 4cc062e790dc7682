#pragma once

// XR_VEXA_spatial_entity_sharing and XR_VEXA_spatial_entity_group_sharing:
// xrShareSpacesVEXA shares anchors with groups named by uuid. The checks run
// at once; a queued task resolves the anchors, checks the groups, asks the
// sharing client and reports one event while the session lives. One
// SpatialEntitySharing per session, kept under the manager's mutex and
// dropped with its session.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "sim_session_data.h"
#include "utils/sim_expected.h"

namespace tessaly {

using AnchorRequestCallback = std::function<void(XrResult)>;

class SpatialEntitySharing {
 public:
  virtual ~SpatialEntitySharing() = default;
  virtual XrResult shareAnchors(const std::shared_ptr<XrSessionData>& session, const XrShareSpacesInfoVEXA* info,
                                XrAsyncRequestIdQV* requestId, AnchorRequestCallback callback);
};

class SpatialEntitySharingManager : public IDestroyObserver<XrSessionData> {
 public:
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  ~SpatialEntitySharingManager() override = default;
  virtual XrResult shareAnchors(const std::shared_ptr<XrSessionData>& session, const XrShareSpacesInfoVEXA* info,
                                XrAsyncRequestIdQV* requestId, AnchorRequestCallback callback);

  Expected<std::shared_ptr<SpatialEntitySharing>> getSpatialEntitySharingInstance(
      const std::shared_ptr<XrSessionData>& session);
  Expected<std::shared_ptr<SpatialEntitySharing>> createSpatialEntitySharingInstance(
      const std::shared_ptr<XrSessionData>& session);
  std::size_t sessionCount() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<SpatialEntitySharing>> instances_;
};

class SpatialEntitySharingService : public SpatialEntitySharingManager, public IService {
 public:
  static SpatialEntitySharingService* instance();

 protected:
  SpatialEntitySharingService() = default;
};

class XrApiLayerEXTSpatialEntitySharingVEXA : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntitySharingVEXA(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntitySharingVEXA() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrShareSpacesVEXA(XrSession session, const XrShareSpacesInfoVEXA* info,
                                                    XrAsyncRequestIdQV* requestId);
};

}  // namespace tessaly
