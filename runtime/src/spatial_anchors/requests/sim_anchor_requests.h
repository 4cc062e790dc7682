#pragma once

// Small pieces every asynchronous anchor command shares: the request id (an
// event or structure type in the upper word, the session's counter below),
// the session record behind a handle, whether a session is still live, and
// queueing an event as its whole, zero-filled structure.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "sim_event.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly::anchor_requests {

inline std::uint64_t makeRequestId(XrSessionData& session, std::uint64_t upperWord) {
  return (upperWord << 32) | (session.nextAsyncRequestId() & 0xFFFFFFFFull);
}

// The record of a registered session; empty for a null or unregistered handle.
inline std::shared_ptr<XrSessionData> sessionRecord(XrSession session) {
  if (session == XR_NULL_HANDLE || !ObjectRegistry::getInstance()->isHandleRegistered(session)) {
    return nullptr;
  }
  return ObjectRegistry::getInstance()->getPtr(session);
}

// The arguments every asynchronous anchor request takes, checked in their
// order before anything else is looked at: the session, the typed info (of
// `type`), then where the request id goes.
template <class Info>
XrResult checkRequest(XrSession session, const Info* info, XrStructureType type, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(info, type, "info"));
  return checks::notNull(requestId, "requestId");
}

// Whether the session is still registered (not yet destroyed by the application).
inline bool isLive(const std::shared_ptr<XrSessionData>& session) {
  return session != nullptr && ObjectRegistry::getInstance()->isHandleRegistered(session->getHandle()) &&
         ObjectRegistry::getInstance()->getPtr(session->getHandle()) == session;
}

template <class E>
void pushEvent(const std::shared_ptr<XrInstanceData>& instance, const E& event) {
  if (instance) {
    instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(E)));
  }
}

// Queues the event only while its session lives: an application that has
// destroyed a session hears nothing more of that session's requests.
template <class E>
void pushEventIfLive(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrInstanceData>& instance,
                     const E& event) {
  if (isLive(session)) {
    pushEvent(instance, event);
  }
}

inline void toXrUuid(const AnchorUuid& uuid, XrUuidEXT& out) { std::memcpy(out.data, uuid.data, sizeof(out.data)); }
inline void toXrUuid(const AnchorUuid& uuid, XrUuid& out) { std::memcpy(out.data, uuid.data, sizeof(out.data)); }
template <class U>
AnchorUuid fromXrUuid(const U& uuid) {
  AnchorUuid out{};
  std::memcpy(out.data, uuid.data, sizeof(uuid.data));
  return out;
}

}  // namespace tessaly::anchor_requests

namespace tessaly::anchor_requests {

// The space of an anchor for the application: the one already made, or a new
// anchor space on `session` at the anchor's stored pose (the identity pose
// when it has no Locatable component); XR_NULL_HANDLE when creation fails.
XrSpace spaceForAnchor(const std::shared_ptr<XrSessionData>& session, const AnchorUuid& uuid);

// Whether the anchor has a Storable component, enabled or not.
bool isStorable(const AnchorUuid& uuid);

}  // namespace tessaly::anchor_requests
