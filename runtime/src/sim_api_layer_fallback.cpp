/*
 * Defines one failing stub for each listed OpenXR command and registers it under the command's API
 * name. The macro list SIM_UNSPECIFIED_COMMANDS is expanded twice, first to define the functions
 * and then in the constructor to register them, so the two sets cannot drift apart. The stubs
 * share no state, read none of their arguments and forward to no further layer: a call that
 * reaches one is logged and refused.
 */
#include "sim_api_layer_fallback.h"

#include <openxr/tessaly_openxr.h>

#include "logs/sim_log.h"

namespace tessaly {

namespace {

// Command name, the parameter types as the OpenXR headers declare them (for
// the log line), and the same types as C++ parameters.
#define SIM_UNSPECIFIED_COMMANDS(X) \
  X(xrGetInstanceProcAddr, "XrInstance, const char *, PFN_xrVoidFunction *", XrInstance, const char *, PFN_xrVoidFunction *) \
  X(xrEnumerateApiLayerProperties, "uint32_t, uint32_t *, XrApiLayerProperties *", uint32_t, uint32_t *, XrApiLayerProperties *) \
  X(xrEnumerateInstanceExtensionProperties, "const char *, uint32_t, uint32_t *, XrExtensionProperties *", const char *, uint32_t, uint32_t *, XrExtensionProperties *) \
  X(xrCreateInstance, "const XrInstanceCreateInfo *, XrInstance *", const XrInstanceCreateInfo *, XrInstance *) \
  X(xrDestroyInstance, "XrInstance", XrInstance) \
  X(xrGetInstanceProperties, "XrInstance, XrInstanceProperties *", XrInstance, XrInstanceProperties *) \
  X(xrPollEvent, "XrInstance, XrEventDataBuffer *", XrInstance, XrEventDataBuffer *) \
  X(xrResultToString, "XrInstance, XrResult, char *", XrInstance, XrResult, char *) \
  X(xrStructureTypeToString, "XrInstance, XrStructureType, char *", XrInstance, XrStructureType, char *) \
  X(xrGetSystem, "XrInstance, const XrSystemGetInfo *, XrSystemId *", XrInstance, const XrSystemGetInfo *, XrSystemId *) \
  X(xrGetSystemProperties, "XrInstance, XrSystemId, XrSystemProperties *", XrInstance, XrSystemId, XrSystemProperties *) \
  X(xrEnumerateEnvironmentBlendModes, "XrInstance, XrSystemId, XrViewConfigurationType, uint32_t, uint32_t *, XrEnvironmentBlendMode *", XrInstance, XrSystemId, XrViewConfigurationType, uint32_t, uint32_t *, XrEnvironmentBlendMode *) \
  X(xrCreateSession, "XrInstance, const XrSessionCreateInfo *, XrSession *", XrInstance, const XrSessionCreateInfo *, XrSession *) \
  X(xrDestroySession, "XrSession", XrSession) \
  X(xrEnumerateReferenceSpaces, "XrSession, uint32_t, uint32_t *, XrReferenceSpaceType *", XrSession, uint32_t, uint32_t *, XrReferenceSpaceType *) \
  X(xrCreateReferenceSpace, "XrSession, const XrReferenceSpaceCreateInfo *, XrSpace *", XrSession, const XrReferenceSpaceCreateInfo *, XrSpace *) \
  X(xrGetReferenceSpaceBoundsRect, "XrSession, XrReferenceSpaceType, XrExtent2Df *", XrSession, XrReferenceSpaceType, XrExtent2Df *) \
  X(xrCreateActionSpace, "XrSession, const XrActionSpaceCreateInfo *, XrSpace *", XrSession, const XrActionSpaceCreateInfo *, XrSpace *) \
  X(xrLocateSpace, "XrSpace, XrSpace, XrTime, XrSpaceLocation *", XrSpace, XrSpace, XrTime, XrSpaceLocation *) \
  X(xrDestroySpace, "XrSpace", XrSpace) \
  X(xrEnumerateViewConfigurations, "XrInstance, XrSystemId, uint32_t, uint32_t *, XrViewConfigurationType *", XrInstance, XrSystemId, uint32_t, uint32_t *, XrViewConfigurationType *) \
  X(xrGetViewConfigurationProperties, "XrInstance, XrSystemId, XrViewConfigurationType, XrViewConfigurationProperties *", XrInstance, XrSystemId, XrViewConfigurationType, XrViewConfigurationProperties *) \
  X(xrEnumerateViewConfigurationViews, "XrInstance, XrSystemId, XrViewConfigurationType, uint32_t, uint32_t *, XrViewConfigurationView *", XrInstance, XrSystemId, XrViewConfigurationType, uint32_t, uint32_t *, XrViewConfigurationView *) \
  X(xrEnumerateSwapchainFormats, "XrSession, uint32_t, uint32_t *, int64_t *", XrSession, uint32_t, uint32_t *, int64_t *) \
  X(xrCreateSwapchain, "XrSession, const XrSwapchainCreateInfo *, XrSwapchain *", XrSession, const XrSwapchainCreateInfo *, XrSwapchain *) \
  X(xrDestroySwapchain, "XrSwapchain", XrSwapchain) \
  X(xrEnumerateSwapchainImages, "XrSwapchain, uint32_t, uint32_t *, XrSwapchainImageBaseHeader *", XrSwapchain, uint32_t, uint32_t *, XrSwapchainImageBaseHeader *) \
  X(xrAcquireSwapchainImage, "XrSwapchain, const XrSwapchainImageAcquireInfo *, uint32_t *", XrSwapchain, const XrSwapchainImageAcquireInfo *, uint32_t *) \
  X(xrWaitSwapchainImage, "XrSwapchain, const XrSwapchainImageWaitInfo *", XrSwapchain, const XrSwapchainImageWaitInfo *) \
  X(xrReleaseSwapchainImage, "XrSwapchain, const XrSwapchainImageReleaseInfo *", XrSwapchain, const XrSwapchainImageReleaseInfo *) \
  X(xrBeginSession, "XrSession, const XrSessionBeginInfo *", XrSession, const XrSessionBeginInfo *) \
  X(xrEndSession, "XrSession", XrSession) \
  X(xrRequestExitSession, "XrSession", XrSession) \
  X(xrWaitFrame, "XrSession, const XrFrameWaitInfo *, XrFrameState *", XrSession, const XrFrameWaitInfo *, XrFrameState *) \
  X(xrBeginFrame, "XrSession, const XrFrameBeginInfo *", XrSession, const XrFrameBeginInfo *) \
  X(xrEndFrame, "XrSession, const XrFrameEndInfo *", XrSession, const XrFrameEndInfo *) \
  X(xrLocateViews, "XrSession, const XrViewLocateInfo *, XrViewState *, uint32_t, uint32_t *, XrView *", XrSession, const XrViewLocateInfo *, XrViewState *, uint32_t, uint32_t *, XrView *) \
  X(xrStringToPath, "XrInstance, const char *, XrPath *", XrInstance, const char *, XrPath *) \
  X(xrPathToString, "XrInstance, XrPath, uint32_t, uint32_t *, char *", XrInstance, XrPath, uint32_t, uint32_t *, char *) \
  X(xrCreateActionSet, "XrInstance, const XrActionSetCreateInfo *, XrActionSet *", XrInstance, const XrActionSetCreateInfo *, XrActionSet *) \
  X(xrDestroyActionSet, "XrActionSet", XrActionSet) \
  X(xrCreateAction, "XrActionSet, const XrActionCreateInfo *, XrAction *", XrActionSet, const XrActionCreateInfo *, XrAction *) \
  X(xrDestroyAction, "XrAction", XrAction) \
  X(xrSuggestInteractionProfileBindings, "XrInstance, const XrInteractionProfileSuggestedBinding *", XrInstance, const XrInteractionProfileSuggestedBinding *) \
  X(xrAttachSessionActionSets, "XrSession, const XrSessionActionSetsAttachInfo *", XrSession, const XrSessionActionSetsAttachInfo *) \
  X(xrGetCurrentInteractionProfile, "XrSession, XrPath, XrInteractionProfileState *", XrSession, XrPath, XrInteractionProfileState *) \
  X(xrGetActionStateBoolean, "XrSession, const XrActionStateGetInfo *, XrActionStateBoolean *", XrSession, const XrActionStateGetInfo *, XrActionStateBoolean *) \
  X(xrGetActionStateFloat, "XrSession, const XrActionStateGetInfo *, XrActionStateFloat *", XrSession, const XrActionStateGetInfo *, XrActionStateFloat *) \
  X(xrGetActionStateVector2f, "XrSession, const XrActionStateGetInfo *, XrActionStateVector2f *", XrSession, const XrActionStateGetInfo *, XrActionStateVector2f *) \
  X(xrGetActionStatePose, "XrSession, const XrActionStateGetInfo *, XrActionStatePose *", XrSession, const XrActionStateGetInfo *, XrActionStatePose *) \
  X(xrSyncActions, "XrSession, const XrActionsSyncInfo *", XrSession, const XrActionsSyncInfo *) \
  X(xrEnumerateBoundSourcesForAction, "XrSession, const XrBoundSourcesForActionEnumerateInfo *, uint32_t, uint32_t *, XrPath *", XrSession, const XrBoundSourcesForActionEnumerateInfo *, uint32_t, uint32_t *, XrPath *) \
  X(xrGetInputSourceLocalizedName, "XrSession, const XrInputSourceLocalizedNameGetInfo *, uint32_t, uint32_t *, char *", XrSession, const XrInputSourceLocalizedNameGetInfo *, uint32_t, uint32_t *, char *) \
  X(xrApplyHapticFeedback, "XrSession, const XrHapticActionInfo *, const XrHapticBaseHeader *", XrSession, const XrHapticActionInfo *, const XrHapticBaseHeader *) \
  X(xrStopHapticFeedback, "XrSession, const XrHapticActionInfo *", XrSession, const XrHapticActionInfo *) \
  X(xrLocateSpaces, "XrSession, const XrSpacesLocateInfo *, XrSpaceLocations *", XrSession, const XrSpacesLocateInfo *, XrSpaceLocations *) \

// Builds one stub. The parameter types contain commas, so they arrive as the variadic part and
// become an unnamed parameter list, while text carries the same list as a string. The compiler
// does not compare the two, so a change to one must be made to the other by hand. Since arguments
// are never looked at, even a null handle gets XR_ERROR_FUNCTION_UNSUPPORTED, and output
// parameters stay unwritten. The last list entry ends in a backslash, so the blank line after it
// closes the list macro and has to stay blank.
#define SIM_DEFINE_UNSPECIFIED(name, text, ...)                                                             \
  XrResult XRAPI_CALL impl_##name(__VA_ARGS__) {                                                           \
    HandleLog(LogLevel::Verbose, __FILE__, __LINE__, "%s",                                                 \
              "static XrResult tessaly::XrApiLayerUnspecified::impl_" #name "(" text ")");                  \
    return XR_ERROR_FUNCTION_UNSUPPORTED;                                                                  \
  }
// For xrEndSession this yields impl_xrEndSession(XrSession), whose log text is joined from
// adjacent literals: static XrResult tessaly::XrApiLayerUnspecified::impl_xrEndSession(XrSession).
// That text is the argument of %s and not the format itself. All stubs expand from this one line,
// so __LINE__ is the same in each and the signature is what tells the calls apart in the log.
SIM_UNSPECIFIED_COMMANDS(SIM_DEFINE_UNSPECIFIED)
#undef SIM_DEFINE_UNSPECIFIED

}  // namespace

// Runs the same list through a second macro, so one new list entry both defines and registers a
// command. The names must be the exact API names, because higher layers register their handlers
// under the same strings and give callPrevLayer such a string to say which command to pass down.
XrApiLayerUnspecified::XrApiLayerUnspecified(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Unspecified) {
// #name makes the string and impl_##name picks the stub, so xrEndSession becomes
// registerXrApiFunction("xrEndSession", &impl_xrEndSession, 0). The text and the types are
// accepted because the shared list supplies them, and are dropped here. The semicolon belongs to
// the macro, since the list puts nothing between its entries.
#define SIM_REGISTER_UNSPECIFIED(name, text, ...) \
  registerXrApiFunction(#name, &impl_##name, 0);
  // A command absent from the list gets neither a stub nor a registration in this layer. The types
  // in an entry have to match the OpenXR prototype, because applications call a command through
  // its PFN type.
  SIM_UNSPECIFIED_COMMANDS(SIM_REGISTER_UNSPECIFIED)
#undef SIM_REGISTER_UNSPECIFIED
}

}  // namespace tessaly
