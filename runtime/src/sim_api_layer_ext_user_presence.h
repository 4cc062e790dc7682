#pragma once

// XR_EXT_user_presence: the system properties say that user presence is
// sensed, and a running session hears whether a user wears the simulated
// headset: once when it begins, and whenever the flag changes while frames
// are being waited.

#include <openxr/openxr.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTUserPresence : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTUserPresence(XrApiStack* stack);
  ~XrApiLayerEXTUserPresence() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
  static XrResult XRAPI_CALL impl_xrEndSession(XrSession session);
  static XrResult XRAPI_CALL impl_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                              XrFrameState* frameState);

  // Session handle -> the user-present flag last reported to that session,
  // from its xrBeginSession (with the extension enabled) to its xrEndSession.
  // Sessions may be begun, waited on and ended on different threads.
  static inline std::mutex userPresenceMutex_;
  static inline std::unordered_map<XrSession, bool> userPresenceMap_;
};

}  // namespace tessaly
