/*
 * Declares the bottom answers to the core OpenXR commands as static functions with the OpenXR
 * calling convention, so that each can be held as a plain C function pointer. With no object at
 * hand, a command that needs state starts from the handle it was given: the arguments are checked,
 * the handle's data is looked up in ObjectRegistry, and that data does the work. Answers go back
 * as an XrResult and through the output pointers. A session must exist before it can begin or own
 * spaces, and two spaces must exist before one can be located in the other.
 */
#pragma once

// The core OpenXR commands: instance, the one system, its view configuration
// and blend modes (sim_api_layer_core.cpp); events, session lifetime, spaces
// and paths (sim_api_layer_core_session.cpp); result and structure-type names
// (sim_api_layer_core_names.cpp). The layer keeps no state of its own.

#include <openxr/openxr.h>

#include "sim_api_layer_base.h"

namespace tessaly {

// An object of this class ties the layer to its XrApiStack through the base class, but the
// commands receive no this pointer. A data member added here would therefore be out of their
// reach; state belongs in the data behind a handle. The signatures have to match the OpenXR
// prototypes, XRAPI_CALL included, because callers go through those function types.
class XrApiLayerCore : public XrApiLayerBase {
 public:
  // What the runtime answers to applications.
  static constexpr const char* kRuntimeName = "Tessaly";
  // XR_MAKE_VERSION packs major, minor and patch into 16, 16 and 32 bits of a 64-bit value, so
  // 1.72.0 becomes 0x0001004800000000 and newer versions compare greater as plain integers.
  static constexpr XrVersion kRuntimeVersion = XR_MAKE_VERSION(1, 72, 0);
  static constexpr std::uint32_t kVendorId = 8279457;  // 0x7E55A1
  // Side in metres of the square that impl_xrGetReferenceSpaceBoundsRect reports, used for both
  // width and height. The rectangle is centred on the space's origin, so 2.0 puts its edges 1 m
  // away on either side.
  static constexpr float kReferenceSpaceBoundsSize = 2.0f;

  explicit XrApiLayerCore(XrApiStack* stack);
  ~XrApiLayerCore() override = default;

  // Instance, system and views.
  static XrResult XRAPI_CALL impl_xrEnumerateApiLayerProperties(uint32_t propertyCapacityInput,
                                                                uint32_t* propertyCountOutput,
                                                                XrApiLayerProperties* properties);
  // Takes no handle, so the answer cannot depend on the data of an instance: applications call
  // this before they have created one.
  static XrResult XRAPI_CALL impl_xrEnumerateInstanceExtensionProperties(const char* layerName,
                                                                         uint32_t propertyCapacityInput,
                                                                         uint32_t* propertyCountOutput,
                                                                         XrExtensionProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
  static XrResult XRAPI_CALL impl_xrDestroyInstance(XrInstance instance);
  static XrResult XRAPI_CALL impl_xrGetInstanceProperties(XrInstance instance,
                                                          XrInstanceProperties* instanceProperties);
  static XrResult XRAPI_CALL impl_xrGetSystem(XrInstance instance, const XrSystemGetInfo* getInfo,
                                              XrSystemId* systemId);
  // An XrSystemId is a plain number, not a handle, and means something only together with the
  // instance that gave it out, which is why the system commands take both.
  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrEnumerateViewConfigurations(XrInstance instance, XrSystemId systemId,
                                                                uint32_t viewConfigurationTypeCapacityInput,
                                                                uint32_t* viewConfigurationTypeCountOutput,
                                                                XrViewConfigurationType* viewConfigurationTypes);
  static XrResult XRAPI_CALL impl_xrGetViewConfigurationProperties(
      XrInstance instance, XrSystemId systemId, XrViewConfigurationType viewConfigurationType,
      XrViewConfigurationProperties* configurationProperties);
  static XrResult XRAPI_CALL impl_xrEnumerateViewConfigurationViews(XrInstance instance, XrSystemId systemId,
                                                                    XrViewConfigurationType viewConfigurationType,
                                                                    uint32_t viewCapacityInput,
                                                                    uint32_t* viewCountOutput,
                                                                    XrViewConfigurationView* views);
  static XrResult XRAPI_CALL impl_xrEnumerateEnvironmentBlendModes(XrInstance instance, XrSystemId systemId,
                                                                   XrViewConfigurationType viewConfigurationType,
                                                                   uint32_t environmentBlendModeCapacityInput,
                                                                   uint32_t* environmentBlendModeCountOutput,
                                                                   XrEnvironmentBlendMode* environmentBlendModes);

  // Events, sessions, spaces and paths.
  static XrResult XRAPI_CALL impl_xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData);
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
  static XrResult XRAPI_CALL impl_xrDestroySession(XrSession session);
  static XrResult XRAPI_CALL impl_xrEnumerateReferenceSpaces(XrSession session, uint32_t spaceCapacityInput,
                                                             uint32_t* spaceCountOutput, XrReferenceSpaceType* spaces);
  static XrResult XRAPI_CALL impl_xrCreateReferenceSpace(XrSession session,
                                                         const XrReferenceSpaceCreateInfo* createInfo, XrSpace* space);
  static XrResult XRAPI_CALL impl_xrGetReferenceSpaceBoundsRect(XrSession session,
                                                                XrReferenceSpaceType referenceSpaceType,
                                                                XrExtent2Df* bounds);
  static XrResult XRAPI_CALL impl_xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo* createInfo,
                                                      XrSpace* space);
  static XrResult XRAPI_CALL impl_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                XrSpaceLocation* location);
  static XrResult XRAPI_CALL impl_xrDestroySpace(XrSpace space);
  static XrResult XRAPI_CALL impl_xrStringToPath(XrInstance instance, const char* pathString, XrPath* path);
  static XrResult XRAPI_CALL impl_xrPathToString(XrInstance instance, XrPath path, uint32_t bufferCapacityInput,
                                                 uint32_t* bufferCountOutput, char* buffer);
  // Begin and end are a pair beyond the session's own state: begin makes the session the active
  // one in ExceptionHandlerService, and end clears that entry.
  static XrResult XRAPI_CALL impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
  static XrResult XRAPI_CALL impl_xrEndSession(XrSession session);
  static XrResult XRAPI_CALL impl_xrRequestExitSession(XrSession session);

  // Names of results and structure types.
  static XrResult XRAPI_CALL impl_xrStructureTypeToString(XrInstance instance, XrStructureType value,
                                                          char buffer[XR_MAX_STRUCTURE_NAME_SIZE]);
  // Failures are negative, so the extension number is worked out from the magnitude: -1000053000
  // gives 53000 / 1000 + 1 = 54. A value without a name is printed with its sign, for example
  // XR_UNKNOWN_FAILURE_-9999. The array size in the parameter is not enforced by the language; the
  // caller must really supply that many bytes.
  static XrResult XRAPI_CALL impl_xrResultToString(XrInstance instance, XrResult value,
                                                   char buffer[XR_MAX_RESULT_STRING_SIZE]);
};

}  // namespace tessaly
