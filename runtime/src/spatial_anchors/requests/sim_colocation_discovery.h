/*
 * Declares the chain a colocation command passes through: static entry points, a shared service,
 * the manager that maps sessions to objects, and the object that does the work. Discovery and
 * advertisement are kept apart, each with its own mutex and its own state, so a session can do
 * both at the same time. An accepted command hands its final XrResult to the callback, if one was
 * given. A refused command returns its error directly and does not call it.
 */
#pragma once

// XR_VEXA_colocation_discovery: advertise this session to nearby devices and
// discover others' advertisements. Each command answers with a request id and
// finishes in a queued task that talks to the sharing client and reports
// through events. One ColocationDiscovery per session, kept by the manager
// under its mutex and dropped with its session; tasks share ownership of it.

#include <openxr/tessaly_openxr.h>

#include <atomic>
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
#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly {

using ColocationCallback = std::function<void(XrResult)>;

// Holds the discovery and advertisement state of one session. An object must be owned by a
// std::shared_ptr, because the commands that queue a task call shared_from_this, which throws
// std::bad_weak_ptr without one.
class ColocationDiscovery : public std::enable_shared_from_this<ColocationDiscovery> {
 public:
  virtual ~ColocationDiscovery();
  virtual XrResult startColocationDiscovery(const std::shared_ptr<XrSessionData>& session,
                                            const XrColocationDiscoveryStartInfoVEXA* info,
                                            XrAsyncRequestIdQV* requestId, ColocationCallback callback);
  // Calls callback before it returns, unlike the other three commands, which leave that to their
  // task.
  virtual XrResult stopColocationDiscovery(const std::shared_ptr<XrSessionData>& session,
                                           const XrColocationDiscoveryStopInfoVEXA* info,
                                           XrAsyncRequestIdQV* requestId, ColocationCallback callback);
  // The bytes in info->buffer are copied during the call, so the caller may release them
  // afterwards.
  virtual XrResult startColocationAdvertisement(const std::shared_ptr<XrSessionData>& session,
                                                const XrColocationAdvertisementStartInfoVEXA* info,
                                                XrAsyncRequestIdQV* requestId, ColocationCallback callback);
  // Needs an advertisement to be held; one whose start is still queued counts already.
  virtual XrResult stopColocationAdvertisement(const std::shared_ptr<XrSessionData>& session,
                                               const XrColocationAdvertisementStopInfoVEXA* info,
                                               XrAsyncRequestIdQV* requestId, ColocationCallback callback);

  // One poll of the sharing client: a result event per advertisement found.
  static XrResult PerformDiscoveryQuery(std::uint64_t requestId, const std::weak_ptr<XrSessionData>& session,
                                        const std::shared_ptr<XrInstanceData>& instance);

  // A momentary reading taken without the mutex. It is true from the moment a start is accepted,
  // before the first poll, and may be false while the task is still sending its last event.
  bool discovering() const { return isDiscovering.load(); }

 private:
  // The three run functions are task bodies. They take their arguments by value because the
  // command that queued them may have returned by the time they run.
  void runDiscovery(std::weak_ptr<XrSessionData> session, std::shared_ptr<XrInstanceData> instance,
                    std::uint64_t requestId, ColocationCallback callback);
  // bytes is a shared pointer, so copying the queued task does not copy the payload.
  void runStartAdvertisement(std::weak_ptr<XrSessionData> session, std::shared_ptr<std::vector<std::uint8_t>> bytes,
                             std::uint64_t requestId, ColocationCallback callback);
  void runStopAdvertisement(std::weak_ptr<XrSessionData> session, std::uint64_t requestId,
                            ColocationCallback callback);

  // Held for each write of isDiscovering, and across the test and set that admits a single
  // discovery.
  std::mutex discoveryMutex;
  // Held for each access to advertisementUuid, but not during the calls to the sharing client.
  std::mutex advertisementMutex;
  // Atomic because the polling loop, discovering() and the stop command read it without the mutex.
  std::atomic<bool> isDiscovering{false};
  // Nil means that no advertisement is held. It is set when a start is accepted and cleared when
  // that start fails or a stop task has run.
  AnchorUuid advertisementUuid{};
};

// Its four commands mirror those of ColocationDiscovery and add the lookup by session. As a
// destroy observer of each session it has an object for, it learns when to drop the entry.
class ColocationDiscoveryManager : public IDestroyObserver<XrSessionData> {
 public:
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  ~ColocationDiscoveryManager() override = default;
  virtual XrResult startColocationDiscovery(const std::shared_ptr<XrSessionData>& session,
                                            const XrColocationDiscoveryStartInfoVEXA* info,
                                            XrAsyncRequestIdQV* requestId, ColocationCallback callback);
  virtual XrResult stopColocationDiscovery(const std::shared_ptr<XrSessionData>& session,
                                           const XrColocationDiscoveryStopInfoVEXA* info,
                                           XrAsyncRequestIdQV* requestId, ColocationCallback callback);
  virtual XrResult startColocationAdvertisement(const std::shared_ptr<XrSessionData>& session,
                                                const XrColocationAdvertisementStartInfoVEXA* info,
                                                XrAsyncRequestIdQV* requestId, ColocationCallback callback);
  virtual XrResult stopColocationAdvertisement(const std::shared_ptr<XrSessionData>& session,
                                               const XrColocationAdvertisementStopInfoVEXA* info,
                                               XrAsyncRequestIdQV* requestId, ColocationCallback callback);

  // Only looks up and makes nothing; use createOrGetInstance where an object is needed.
  std::weak_ptr<ColocationDiscovery> getColocationDiscoveryInstance(const std::shared_ptr<XrSessionData>& session);
  XrResult createColocationDiscoveryInstance(const std::shared_ptr<XrSessionData>& session);
  // The session's object (made when absent); a fresh, unkept one for an empty record.
  std::shared_ptr<ColocationDiscovery> createOrGetInstance(const std::shared_ptr<XrSessionData>& session);
  std::size_t sessionCount() const;

 private:
  // Mutable so that the const sessionCount can lock it. It covers access to the map, not the
  // running of a command.
  mutable std::mutex mutex_;
  // Keeps each object alive between commands, so its flags and uuid last from a start to the
  // matching stop.
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<ColocationDiscovery>> instances_;
};

// The manager that the entry points share. The protected constructor steers callers to instance()
// in place of making their own, which would have a separate map.
class ColocationDiscoveryService : public ColocationDiscoveryManager, public IService {
 public:
  static ColocationDiscoveryService* instance();

 protected:
  ColocationDiscoveryService() = default;
};

// The entry points are static and keep nothing in the layer; what must last between calls lives in
// the service's objects.
class XrApiLayerEXTColocationDiscovery : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTColocationDiscovery(XrApiStack* stack);
  ~XrApiLayerEXTColocationDiscovery() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrStartColocationDiscoveryVEXA(XrSession session,
                                                                 const XrColocationDiscoveryStartInfoVEXA* info,
                                                                 XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrStopColocationDiscoveryVEXA(XrSession session,
                                                                const XrColocationDiscoveryStopInfoVEXA* info,
                                                                XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrStartColocationAdvertisementVEXA(
      XrSession session, const XrColocationAdvertisementStartInfoVEXA* info, XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrStopColocationAdvertisementVEXA(
      XrSession session, const XrColocationAdvertisementStopInfoVEXA* info, XrAsyncRequestIdQV* requestId);
};

}  // namespace tessaly
