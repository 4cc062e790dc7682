/*
 * Declares the chain a discovery call can pass through: static entry points for the API, a service
 * holding one object per session, and that object, which forwards to an implementation behind a
 * shared pointer. The session travels along as an argument at every step, since neither the
 * per-session object nor the implementation stores it. The request id from the first call is what
 * the second uses to name the results it wants.
 */
#pragma once

// XR_VEXA_spatial_entity_discovery: xrDiscoverSpacesVEXA asks the device's
// anchor sources and the (absent) cloud at once, on a counted task thread;
// each half that finds anchors parks them and announces them, and one
// complete event ends the discovery. xrRetrieveSpaceDiscoveryResultsVEXA
// hands the results out as spaces. One AnchorDiscovery per session, kept by
// AnchorDiscoveryService under its mutex and dropped with its session.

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
#include "spatial_anchors/query/sim_anchor_query_filter.h"

namespace tessaly {

// Has no data members: session, filter and request id all arrive as arguments, so one instance can
// serve several AnchorDiscovery objects.
class AnchorDiscoveryImpl {
 public:
  virtual ~AnchorDiscoveryImpl() = default;
  virtual XrResult discoverSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpaceDiscoveryInfoVEXA* info,
                                  XrAsyncRequestIdQV* requestId);
  virtual XrResult retrieveResults(const std::shared_ptr<XrSessionData>& session, XrAsyncRequestIdQV requestId,
                                   XrSpaceDiscoveryResultsVEXA* results);
  // The body of a discovery: both halves, then the complete event.
  static void discoveryLocalAndCloudQuery(std::shared_ptr<XrSessionData> session,
                                          std::shared_ptr<AnchorQueryFilter> filter, std::uint64_t requestId);
};

class AnchorDiscovery {
 public:
  // impl must not be null, because both forwarding calls dereference it without a test.
  explicit AnchorDiscovery(std::shared_ptr<AnchorDiscoveryImpl> impl) : impl_(std::move(impl)) {}
  virtual ~AnchorDiscovery() = default;
  virtual XrResult discoverSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpaceDiscoveryInfoVEXA* info,
                                  XrAsyncRequestIdQV* requestId) {
    return impl_->discoverSpaces(session, info, requestId);
  }
  virtual XrResult retrieveResults(const std::shared_ptr<XrSessionData>& session, XrAsyncRequestIdQV requestId,
                                   XrSpaceDiscoveryResultsVEXA* results) {
    return impl_->retrieveResults(session, requestId, results);
  }

 private:
  // Shared ownership keeps the implementation alive for as long as an AnchorDiscovery refers to
  // it.
  std::shared_ptr<AnchorDiscoveryImpl> impl_;
};

class AnchorDiscoveryService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  static AnchorDiscoveryService* instance();

  XrResult discoverSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpaceDiscoveryInfoVEXA* info,
                          XrAsyncRequestIdQV* requestId);
  XrResult retrieveResults(const std::shared_ptr<XrSessionData>& session, XrAsyncRequestIdQV requestId,
                           XrSpaceDiscoveryResultsVEXA* results);

  // The caller gets its own strong reference, so the object stays usable through a call even if
  // the map entry is erased meanwhile.
  std::shared_ptr<AnchorDiscovery> createOrGetInstance(const std::shared_ptr<XrSessionData>& session);
  // A weak result does not prolong the object's life; lock it and test for empty before use.
  std::weak_ptr<AnchorDiscovery> getDiscoveryInstance(const std::shared_ptr<XrSessionData>& session) const;
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  std::size_t sessionCount() const;

 protected:
  // Protected, so outside code has to go through instance(), while a derived type can still
  // construct the service.
  AnchorDiscoveryService() = default;

 private:
  // Mutable so that the const lookups can lock it too.
  mutable std::mutex mutex_;
  // Each entry owns its discovery object: erasing the entry frees the object unless a caller still
  // holds a reference.
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<AnchorDiscovery>> discoveryInstances_;
};

class XrApiLayerEXTSpatialEntityDiscovery : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntityDiscovery(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntityDiscovery() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // Static, hence usable as a plain function pointer; with no layer object at hand, the session
  // handle is the way to any per-session state.
  static XrResult XRAPI_CALL impl_xrDiscoverSpacesVEXA(XrSession session, const XrSpaceDiscoveryInfoVEXA* info,
                                                       XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrRetrieveSpaceDiscoveryResultsVEXA(XrSession session, XrAsyncRequestIdQV requestId,
                                                                      XrSpaceDiscoveryResultsVEXA* results);
};

}  // namespace tessaly
