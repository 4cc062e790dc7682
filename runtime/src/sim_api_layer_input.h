#pragma once

// The application's door to the OpenXR action system: action sets and
// actions, suggested bindings, attaching, the current interaction profile,
// action states, xrSyncActions, bound sources, localized names and haptics.
// It validates every call and hands the work to the action records, the
// session record and the input-source manager; it also registers new
// instances and sessions with the input-source manager.

#include <openxr/openxr.h>

#include <memory>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrActionData;

class XrApiLayerInput : public XrApiLayerBase {
 public:
  explicit XrApiLayerInput(XrApiStack* stack);
  ~XrApiLayerInput() override = default;

  // "XR_QV_palmo_controller_pro" and "XR_VEXA_palmo_controller_plus", version 1 each.
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // Whether the action may be used in the session now: XR_SUCCESS,
  // XR_SESSION_NOT_FOCUSED, or an error. The session must be registered.
  static XrResult validateAction(XrSession session, XrActionType expectedType, XrPath subactionPath,
                                 const std::shared_ptr<XrActionData>& action);

  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
  static XrResult XRAPI_CALL impl_xrCreateActionSet(XrInstance instance, const XrActionSetCreateInfo* createInfo,
                                                    XrActionSet* actionSet);
  static XrResult XRAPI_CALL impl_xrDestroyActionSet(XrActionSet actionSet);
  static XrResult XRAPI_CALL impl_xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo* createInfo,
                                                 XrAction* action);
  static XrResult XRAPI_CALL impl_xrDestroyAction(XrAction action);
  static XrResult XRAPI_CALL impl_xrSuggestInteractionProfileBindings(
      XrInstance instance, const XrInteractionProfileSuggestedBinding* suggestedBindings);
  static XrResult XRAPI_CALL impl_xrAttachSessionActionSets(XrSession session,
                                                            const XrSessionActionSetsAttachInfo* attachInfo);
  static XrResult XRAPI_CALL impl_xrGetCurrentInteractionProfile(XrSession session, XrPath topLevelUserPath,
                                                                 XrInteractionProfileState* interactionProfile);
  static XrResult XRAPI_CALL impl_xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo* getInfo,
                                                          XrActionStateBoolean* state);
  static XrResult XRAPI_CALL impl_xrGetActionStateFloat(XrSession session, const XrActionStateGetInfo* getInfo,
                                                        XrActionStateFloat* state);
  static XrResult XRAPI_CALL impl_xrGetActionStateVector2f(XrSession session, const XrActionStateGetInfo* getInfo,
                                                           XrActionStateVector2f* state);
  static XrResult XRAPI_CALL impl_xrGetActionStatePose(XrSession session, const XrActionStateGetInfo* getInfo,
                                                       XrActionStatePose* state);
  static XrResult XRAPI_CALL impl_xrSyncActions(XrSession session, const XrActionsSyncInfo* syncInfo);
  static XrResult XRAPI_CALL impl_xrEnumerateBoundSourcesForAction(
      XrSession session, const XrBoundSourcesForActionEnumerateInfo* enumerateInfo, uint32_t sourceCapacityInput,
      uint32_t* sourceCountOutput, XrPath* sources);
  static XrResult XRAPI_CALL impl_xrGetInputSourceLocalizedName(XrSession session,
                                                                const XrInputSourceLocalizedNameGetInfo* getInfo,
                                                                uint32_t bufferCapacityInput,
                                                                uint32_t* bufferCountOutput, char* buffer);
  static XrResult XRAPI_CALL impl_xrApplyHapticFeedback(XrSession session, const XrHapticActionInfo* hapticActionInfo,
                                                        const XrHapticBaseHeader* hapticFeedback);
  static XrResult XRAPI_CALL impl_xrStopHapticFeedback(XrSession session, const XrHapticActionInfo* hapticActionInfo);
};

}  // namespace tessaly
