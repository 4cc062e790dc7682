#pragma once

// XR_VEXA_spatial_entity_persistence: xrSaveSpacesVEXA saves a list of anchors
// to the anchor file (and asks the absent cloud), xrEraseSpacesVEXA erases
// anchors named as spaces or uuids. One AnchorPersistence per session, kept by
// AnchorPersistenceService under its mutex and dropped with its session.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "sim_session_data.h"

namespace tessaly {

class AnchorPersistence {
 public:
  virtual ~AnchorPersistence() = default;
  virtual XrResult saveSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpacesSaveInfoVEXA* info,
                              XrAsyncRequestIdQV* requestId);
  virtual XrResult eraseSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpacesEraseInfoVEXA* info,
                               XrAsyncRequestIdQV* requestId);
};

class AnchorPersistenceService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  static AnchorPersistenceService* instance();

  XrResult saveSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpacesSaveInfoVEXA* info,
                      XrAsyncRequestIdQV* requestId);
  XrResult eraseSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpacesEraseInfoVEXA* info,
                       XrAsyncRequestIdQV* requestId);

  // The session's object, made on first use; empty for an empty session record.
  std::shared_ptr<AnchorPersistence> createOrGetInstance(const std::shared_ptr<XrSessionData>& session);
  std::weak_ptr<AnchorPersistence> getPersistenceInstance(const std::shared_ptr<XrSessionData>& session) const;
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  std::size_t sessionCount() const;

 protected:
  AnchorPersistenceService() = default;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<AnchorPersistence>> persistenceInstances_;
};

class XrApiLayerEXTSpatialEntityPersistence : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntityPersistence(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntityPersistence() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrSaveSpacesVEXA(XrSession session, const XrSpacesSaveInfoVEXA* info,
                                                   XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrEraseSpacesVEXA(XrSession session, const XrSpacesEraseInfoVEXA* info,
                                                    XrAsyncRequestIdQV* requestId);
};

}  // namespace tessaly
