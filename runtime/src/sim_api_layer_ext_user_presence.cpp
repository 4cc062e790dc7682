/*
 * Handlers here check their arguments, forward the call down the layer stack and then add the
 * presence work, so the caller still receives the lower layer's XrResult. xrBeginSession stores
 * the current flag in userPresenceMap_, xrWaitFrame compares it with the headset again and queues
 * an event on a difference, and xrEndSession removes the entry. The map thus also marks which
 * sessions are tracked. Its mutex is not held while the headset is read or an event is queued.
 */
#include "sim_api_layer_ext_user_presence.h"

#include <openxr/tessaly_openxr.h>

#include "input_device/sim_headset.h"
#include "sim_api_stack.h"
#include "sim_event.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace {

// The user-present flag of the instance's headset; a missing headset counts as present.
bool userPresent(const std::shared_ptr<XrInstanceData>& instance) {
  auto headset = instance->getHeadset();
  return headset ? headset->currentState().userPresent : true;
}

// The base header type does not tell how long the event is, so the size of the whole struct goes
// along with the pointer; the header's size would leave out session and isUserPresent.
void pushPresenceEvent(const std::shared_ptr<XrInstanceData>& instance, XrSession session, bool present) {
  XrEventDataUserPresenceChangedEXT event{XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT};
  event.next = nullptr;
  event.session = session;
  event.isUserPresent = present ? XR_TRUE : XR_FALSE;
  instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
}

// An empty result means the session no longer leads to an instance, and callers then report
// nothing.
std::shared_ptr<XrInstanceData> instanceOf(XrSession session) {
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  return sessionData ? sessionData->instanceData() : nullptr;
}

}  // namespace

XrApiLayerEXTUserPresence::XrApiLayerEXTUserPresence(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTUserPresence) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrBeginSession", &impl_xrBeginSession, 0);
  registerXrApiFunction("xrEndSession", &impl_xrEndSession, 0);
  registerXrApiFunction("xrWaitFrame", &impl_xrWaitFrame, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTUserPresence::getSupportedExtensions() {
  return {{XR_EXT_USER_PRESENCE_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTUserPresence::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                          XrSystemProperties* properties) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(properties, XR_TYPE_SYSTEM_PROPERTIES, "properties"));
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::EXTUserPresence,
                                                                   "xrGetSystemProperties", instance, systemId, properties);
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  // The value tells that presence can be sensed, not that someone wears the headset now. A caller
  // that chained no presence struct just gets the lower layer's properties.
  if (XR_SUCCEEDED(result) && instanceData && instanceData->isExtensionEnabled(XR_EXT_USER_PRESENCE_EXTENSION_NAME)) {
    if (auto* presence =
            findInChain<XrSystemUserPresencePropertiesEXT>(properties, XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT)) {
      presence->supportsUserPresence = XR_TRUE;
    }
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTUserPresence::impl_xrBeginSession(XrSession session,
                                                                   const XrSessionBeginInfo* beginInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(beginInfo, XR_TYPE_SESSION_BEGIN_INFO, "beginInfo"));
  const XrResult result =
      callPrevLayer<PFN_xrBeginSession>(XrApiLayerType::EXTUserPresence, "xrBeginSession", session, beginInfo);
  auto instance = instanceOf(session);
  if (instance && instance->isExtensionEnabled(XR_EXT_USER_PRESENCE_EXTENSION_NAME)) {
    const bool present = userPresent(instance);
    {
      // The stored value is the one announced just below, so xrWaitFrame reports only later
      // differences.
      std::lock_guard lock(userPresenceMutex_);
      userPresenceMap_[session] = present;
    }
    pushPresenceEvent(instance, session, present);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTUserPresence::impl_xrEndSession(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  const XrResult result = callPrevLayer<PFN_xrEndSession>(XrApiLayerType::EXTUserPresence, "xrEndSession", session);
  std::lock_guard lock(userPresenceMutex_);
  userPresenceMap_.erase(session);
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTUserPresence::impl_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                                                XrFrameState* frameState) {
  SIM_CHECK(checks::handle(session, "session"));
  if (frameWaitInfo != nullptr) {
    SIM_CHECK(checks::typed(frameWaitInfo, XR_TYPE_FRAME_WAIT_INFO, "frameWaitInfo"));
  }
  SIM_CHECK(checks::typed(frameState, XR_TYPE_FRAME_STATE, "frameState"));
  const XrResult result = callPrevLayer<PFN_xrWaitFrame>(XrApiLayerType::EXTUserPresence, "xrWaitFrame", session,
                                                         frameWaitInfo, frameState);
  {
    // Entries are made only with the extension enabled, so this lookup also serves as the
    // extension check.
    std::lock_guard lock(userPresenceMutex_);
    if (userPresenceMap_.count(session) == 0) {
      return result;
    }
  }
  auto instance = instanceOf(session);
  if (!instance) {
    return result;
  }
  // Sampled after the lower layer's wait has returned. A flag that flips and flips back between
  // two waits goes unreported.
  const bool present = userPresent(instance);
  bool changed = false;
  {
    std::lock_guard lock(userPresenceMutex_);
    // Searched again because xrEndSession may have erased the entry while the lock was released;
    // operator[] would bring it back. With true stored and false read, the entry becomes false and
    // one event goes out; the next wait reads false again and stays silent.
    auto it = userPresenceMap_.find(session);
    if (it != userPresenceMap_.end() && it->second != present) {
      it->second = present;
      changed = true;
    }
  }
  if (changed) {
    pushPresenceEvent(instance, session, present);
  }
  return result;
}

}  // namespace tessaly
