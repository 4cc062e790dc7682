/*
 * Registers the basic OpenXR commands and answers those about instances, systems and view
 * configurations. An application lists the extensions, creates the instance, asks it for a system
 * id and then queries that system; the queries resolve both through systemOf before they answer.
 * Creating an instance also decides which layers of the shared stack are active, so later command
 * lookups depend on the extensions it enabled. Lists are returned through the two-call pattern, in
 * which a first call with capacity 0 asks for the count.
 */
#include "sim_api_layer_core.h"

#include <openxr/tessaly_openxr.h>

#include <cstdio>
#include <mutex>

#include "input_device/sim_device_profile.h"
#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_process_end.h"
#include "sim_instance_data.h"
#include "sim_system.h"
#include "sim_xr_checks.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {

using InstanceHandles = XrHandleImpl<XrInstance_T*, XrInstanceData>;

// Held from the check that no instance lives until the new one is registered.
std::mutex instanceCreationMutex;

// An XrVersion packs 16 bits of major, 16 bits of minor and 32 bits of patch. 0x0001000000000022
// is split into 1, 0 and 34. The parts are cast to int to suit the %d of the log line.
int versionMajor(XrVersion version) { return static_cast<int>((version >> 48) & 0xFFFF); }
int versionMinor(XrVersion version) { return static_cast<int>((version >> 32) & 0xFFFF); }
int versionPatch(XrVersion version) { return static_cast<int>(version & 0xFFFFFFFF); }

// The instance record and its system; XR_ERROR_SYSTEM_INVALID (no message) for an unknown id.
XrResult systemOf(XrInstance instance, XrSystemId systemId, std::shared_ptr<XrInstanceData>& instanceData,
                  std::shared_ptr<XrSystemImpl>& system) {
  // The instance is resolved before the system, so a call with both wrong reports the handle. When
  // the system id is unknown, instanceData has already been set.
  SIM_CHECK(checks::handle(instance, "instance"));
  instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  system = instanceData->getXrSystem(systemId);
  return system ? XR_SUCCESS : XR_ERROR_SYSTEM_INVALID;
}

}  // namespace

// Core sits in slot 1, near the bottom of the stack. A higher active layer that registers one of
// these names is therefore found first, and the entries here serve as the fallback. The names must
// match the OpenXR commands exactly, since lookups go by string.
XrApiLayerCore::XrApiLayerCore(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Core) {
  registerXrApiFunction("xrEnumerateApiLayerProperties", &impl_xrEnumerateApiLayerProperties, 2);
  registerXrApiFunction("xrEnumerateInstanceExtensionProperties", &impl_xrEnumerateInstanceExtensionProperties, 2);
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 2);
  registerXrApiFunction("xrDestroyInstance", &impl_xrDestroyInstance, 2);
  registerXrApiFunction("xrGetInstanceProperties", &impl_xrGetInstanceProperties, 2);
  registerXrApiFunction("xrGetSystem", &impl_xrGetSystem, 2);
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 2);
  registerXrApiFunction("xrEnumerateViewConfigurations", &impl_xrEnumerateViewConfigurations, 2);
  registerXrApiFunction("xrGetViewConfigurationProperties", &impl_xrGetViewConfigurationProperties, 2);
  registerXrApiFunction("xrEnumerateViewConfigurationViews", &impl_xrEnumerateViewConfigurationViews, 2);
  registerXrApiFunction("xrEnumerateEnvironmentBlendModes", &impl_xrEnumerateEnvironmentBlendModes, 2);
  registerXrApiFunction("xrPollEvent", &impl_xrPollEvent, 2);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 2);
  registerXrApiFunction("xrDestroySession", &impl_xrDestroySession, 2);
  registerXrApiFunction("xrEnumerateReferenceSpaces", &impl_xrEnumerateReferenceSpaces, 2);
  registerXrApiFunction("xrCreateReferenceSpace", &impl_xrCreateReferenceSpace, 2);
  registerXrApiFunction("xrGetReferenceSpaceBoundsRect", &impl_xrGetReferenceSpaceBoundsRect, 2);
  registerXrApiFunction("xrCreateActionSpace", &impl_xrCreateActionSpace, 2);
  registerXrApiFunction("xrLocateSpace", &impl_xrLocateSpace, 2);
  registerXrApiFunction("xrDestroySpace", &impl_xrDestroySpace, 2);
  registerXrApiFunction("xrStringToPath", &impl_xrStringToPath, 2);
  registerXrApiFunction("xrPathToString", &impl_xrPathToString, 2);
  registerXrApiFunction("xrBeginSession", &impl_xrBeginSession, 2);
  registerXrApiFunction("xrEndSession", &impl_xrEndSession, 2);
  registerXrApiFunction("xrRequestExitSession", &impl_xrRequestExitSession, 2);
  registerXrApiFunction("xrStructureTypeToString", &impl_xrStructureTypeToString, 2);
  registerXrApiFunction("xrResultToString", &impl_xrResultToString, 2);
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEnumerateApiLayerProperties(uint32_t /*propertyCapacityInput*/,
                                                                       uint32_t* propertyCountOutput,
                                                                       XrApiLayerProperties* /*properties*/) {
  // The count is the sole output: the runtime reports no API layers, so the capacity and the array
  // are ignored, and a null array is fine.
  if (propertyCountOutput == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *propertyCountOutput = 0;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEnumerateInstanceExtensionProperties(const char* /*layerName*/,
                                                                                uint32_t propertyCapacityInput,
                                                                                uint32_t* propertyCountOutput,
                                                                                XrExtensionProperties* properties) {
  std::vector<XrExtensionProperties> list;
  // No instance handle is involved, because applications ask for this list before creating one. It
  // comes from the whole stack, not from the layers active for some instance, and is the same
  // whatever layer name is passed.
  for (const auto& [name, version] : XrApiStack::getInstance()->getSupportedExtensions()) {
    XrExtensionProperties property{XR_TYPE_EXTENSION_PROPERTIES};
    property.next = nullptr;
    // Bounded by the fixed array in the struct: a longer name is cut and still ends in a null
    // character.
    std::snprintf(property.extensionName, sizeof(property.extensionName), "%s", name.c_str());
    property.extensionVersion = version;
    list.push_back(property);
  }
  return twoCallCopy(list, propertyCapacityInput, propertyCountOutput, properties);
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                          XrInstance* instance) {
  // Everything the log lines below dereference is checked first. A failed check returns before
  // anything is logged or created.
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_INSTANCE_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(instance, "instance"));
  // A null array is legal with a count of 0. With a larger count the loops below would read
  // through it.
  if (createInfo->enabledApiLayerCount > 0) {
    SIM_CHECK(checks::notNull(createInfo->enabledApiLayerNames, "createInfo->enabledApiLayerNames"));
  }
  if (createInfo->enabledExtensionCount > 0) {
    SIM_CHECK(checks::notNull(createInfo->enabledExtensionNames, "createInfo->enabledExtensionNames"));
  }

  const XrApplicationInfo& app = createInfo->applicationInfo;
  SIM_LOG(Info, "=== BEGIN: XrApiLayerCore::impl_xrCreateInstance() ===");
  SIM_LOG(Info, "createFlags = 0x%llx", static_cast<unsigned long long>(createInfo->createFlags));
  // The names are fixed-size arrays filled by the application. The precision stops the print at
  // the array's end even if the terminator is absent, and printf expects it as an int, hence the
  // casts.
  SIM_LOG(Info, "applicationInfo = app %.*s (%u), engine %.*s (%u), apiVer %d.%d.%d",
          static_cast<int>(sizeof(app.applicationName)), app.applicationName, app.applicationVersion,
          static_cast<int>(sizeof(app.engineName)), app.engineName, app.engineVersion, versionMajor(app.apiVersion),
          versionMinor(app.apiVersion), versionPatch(app.apiVersion));
  SIM_LOG(Info, "enabledApiLayerCount = %u", createInfo->enabledApiLayerCount);
  for (uint32_t i = 0; i < createInfo->enabledApiLayerCount; ++i) {
    const char* name = createInfo->enabledApiLayerNames[i];
    // The array was checked, its elements were not. A null pointer must not reach %s, so it is
    // replaced by a text.
    SIM_LOG(Info, "  enabledApiLayerNames(%u) = %s", i, name != nullptr ? name : "(null)");
  }
  SIM_LOG(Info, "enabledExtensionCount = %u", createInfo->enabledExtensionCount);
  for (uint32_t i = 0; i < createInfo->enabledExtensionCount; ++i) {
    const char* name = createInfo->enabledExtensionNames[i];
    SIM_LOG(Info, "  enabledExtensionNames(%u) = %s", i, name != nullptr ? name : "(null)");
  }

  // One instance at a time: the layers active for an instance's extensions,
  // telemetry, the simulated devices and the debug messengers serve the
  // current instance, so a second one beside it would change the first.
  // Instances one after another are served as usual. A forked child's copies
  // of its parent's instances are the parent's, served by no thread of the
  // child: the child may make its own beside them.
  std::unique_lock creation(instanceCreationMutex);
  // Must run under the lock: otherwise two threads could both find no instance and both go on to
  // create one. The early return releases the lock through its destructor.
  if (process_end::instanceOfThisProcessAlive()) {
    SIM_LOG(Warning, "An instance already exists: the runtime runs one instance at a time (XR_ERROR_LIMIT_REACHED)");
    return XR_ERROR_LIMIT_REACHED;
  }
  // Made after the limit check, so a refused call creates no device profile.
  const std::shared_ptr<DeviceProfile> deviceProfile = DeviceProfile::create();
  XrInstance handle = XR_NULL_HANDLE;
  // The handle goes to a local first. If creation fails, the caller's variable stays untouched and
  // the lock is released on return.
  SIM_CHECK(InstanceHandles::createHandle(handle, createInfo, deviceProfile));
  // The new instance is registered by now, so a thread waiting on the mutex will find it and get
  // XR_ERROR_LIMIT_REACHED. The remaining steps need no exclusion against other creations.
  creation.unlock();
  *instance = handle;

  auto instanceData = ObjectRegistry::getInstance()->getPtr(handle);
  // Taken from the instance record instead of the raw name array in createInfo, which may contain
  // null entries.
  const XrApiStack::ExtensionMap enabledExtensions = instanceData->enabledExtensions();
  // Sets which layers take part in lookups from now on: getXrApiFunctionEntryCombined skips lower
  // slots that are not activated. Without this step the stack would not reflect the extensions of
  // the new instance.
  XrApiStack::getInstance()->filterActiveLayers(enabledExtensions);

  SIM_LOG(Info, "=== END: XrApiLayerCore::impl_xrCreateInstance() ===");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrDestroyInstance(XrInstance instance) {
  // A bad handle is refused before the log lines and before the destruction starts.
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_LOG(Info, "=== BEGIN: XrApiLayerCore::impl_xrDestroyInstance() ===");
  // Destroys through the same handle type that created the instance, so creation and removal work
  // on the same kind of record.
  InstanceHandles::destroyHandle(instance);
  SIM_LOG(Info, "=== END: XrApiLayerCore::impl_xrDestroyInstance() ===");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrGetInstanceProperties(XrInstance instance,
                                                                 XrInstanceProperties* instanceProperties) {
  SIM_CHECK(checks::handle(instance, "instance"));
  // The caller must have set the struct's type. Just the version and the name are written, so its
  // type and next pointer stay as the caller left them.
  SIM_CHECK(checks::typed(instanceProperties, XR_TYPE_INSTANCE_PROPERTIES, "instanceProperties"));
  instanceProperties->runtimeVersion = kRuntimeVersion;
  std::snprintf(instanceProperties->runtimeName, sizeof(instanceProperties->runtimeName), "%s", kRuntimeName);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrGetSystem(XrInstance instance, const XrSystemGetInfo* getInfo,
                                                     XrSystemId* systemId) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(getInfo, XR_TYPE_SYSTEM_GET_INFO, "getInfo"));
  SIM_CHECK(checks::notNull(systemId, "systemId"));
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  // The record is looked up separately from the handle check, so a null result is still handled
  // here.
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrSystemId selected = XR_NULL_SYSTEM_ID;
  // The choice is made into a local, so on failure the caller's systemId keeps its old value
  // instead of receiving XR_NULL_SYSTEM_ID.
  SIM_CHECK(instanceData->selectXrSystem(getInfo, selected));
  *systemId = selected;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                               XrSystemProperties* properties) {
  // systemOf checks the handle again. Checking it here as well makes a bad instance win over a bad
  // properties pointer when both are wrong.
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(properties, XR_TYPE_SYSTEM_PROPERTIES, "properties"));
  std::shared_ptr<XrInstanceData> instanceData;
  std::shared_ptr<XrSystemImpl> system;
  SIM_CHECK(systemOf(instance, systemId, instanceData, system));
  // Fields are assigned one by one, not as a whole struct, which preserves the caller's type and
  // next chain. Structs in that chain are not filled here.
  properties->systemId = system->systemId();
  properties->vendorId = kVendorId;
  std::snprintf(properties->systemName, sizeof(properties->systemName), "%s", system->getSystemName().c_str());
  properties->graphicsProperties = system->getGraphicsProperties();
  properties->trackingProperties = system->getTrackingProperties();
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEnumerateViewConfigurations(XrInstance instance, XrSystemId systemId,
                                                                       uint32_t viewConfigurationTypeCapacityInput,
                                                                       uint32_t* viewConfigurationTypeCountOutput,
                                                                       XrViewConfigurationType* viewConfigurationTypes) {
  std::shared_ptr<XrInstanceData> instanceData;
  std::shared_ptr<XrSystemImpl> system;
  SIM_CHECK(systemOf(instance, systemId, instanceData, system));
  // The output pointers are not checked in this function; they go to the two-call helper as
  // received.
  return twoCallCopy(system->getViewConfigurationTypes(), viewConfigurationTypeCapacityInput,
                     viewConfigurationTypeCountOutput, viewConfigurationTypes);
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrGetViewConfigurationProperties(
    XrInstance instance, XrSystemId systemId, XrViewConfigurationType viewConfigurationType,
    XrViewConfigurationProperties* configurationProperties) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(configurationProperties, XR_TYPE_VIEW_CONFIGURATION_PROPERTIES, "configurationProperties"));
  std::shared_ptr<XrInstanceData> instanceData;
  std::shared_ptr<XrSystemImpl> system;
  SIM_CHECK(systemOf(instance, systemId, instanceData, system));
  // Checked last, after the handle, the struct and the system id, so those errors take precedence.
  // Primary stereo is the one type accepted; for others the struct is left unwritten.
  if (viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  configurationProperties->viewConfigurationType = viewConfigurationType;
  // Tells the application that it may submit layers with a field of view of its own instead of the
  // one the runtime reported.
  configurationProperties->fovMutable = XR_TRUE;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEnumerateViewConfigurationViews(
    XrInstance instance, XrSystemId systemId, XrViewConfigurationType viewConfigurationType,
    uint32_t viewCapacityInput, uint32_t* viewCountOutput, XrViewConfigurationView* views) {
  std::shared_ptr<XrInstanceData> instanceData;
  std::shared_ptr<XrSystemImpl> system;
  SIM_CHECK(systemOf(instance, systemId, instanceData, system));
  // The system has views only for its own configuration type, as
  // xrGetViewConfigurationProperties answers.
  if (!system->hasViewConfigurationType(viewConfigurationType)) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  // With capacity 0 the caller is asking for the count, and views may be null.
  if (viewCapacityInput > 0) {
    SIM_CHECK(checks::notNull(views, "views"));
  }
  for (uint32_t i = 0; i < viewCapacityInput; ++i) {
    // Runs over the whole capacity, not just the views that will be filled: with two views and a
    // capacity of 4, a wrong type in the fourth element still fails the call. Nothing has been
    // written at that point, neither the count nor a view.
    if (views[i].type != XR_TYPE_VIEW_CONFIGURATION_VIEW) {
      SIM_LOG(Error, "%s should have type '%s'", "views[i]", "XR_TYPE_VIEW_CONFIGURATION_VIEW");
      return XR_ERROR_VALIDATION_FAILURE;
    }
  }
  return twoCallCopy(system->getViewConfigurationViews(), viewCapacityInput, viewCountOutput, views);
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEnumerateEnvironmentBlendModes(
    XrInstance instance, XrSystemId systemId, XrViewConfigurationType viewConfigurationType,
    uint32_t environmentBlendModeCapacityInput, uint32_t* environmentBlendModeCountOutput,
    XrEnvironmentBlendMode* environmentBlendModes) {
  std::shared_ptr<XrInstanceData> instanceData;
  std::shared_ptr<XrSystemImpl> system;
  SIM_CHECK(systemOf(instance, systemId, instanceData, system));
  std::vector<XrEnvironmentBlendMode> modes;
  // The system judges the view configuration type. This comes before the extension test below, so
  // an unsupported type is still reported when the extension is enabled.
  SIM_CHECK(system->getEnvironmentBlendModes(viewConfigurationType, modes));
  // With this extension enabled the system's list is replaced, not filtered. If the system offered
  // opaque and additive, the application would see a count of 1 and opaque alone. The replacement
  // precedes the copy, so the count and the array agree across the two calls.
  if (instanceData->isExtensionEnabled(XR_QV_COMPOSITION_LAYER_ALPHA_BLEND_EXTENSION_NAME)) {
    modes = {XR_ENVIRONMENT_BLEND_MODE_OPAQUE};
  }
  return twoCallCopy(modes, environmentBlendModeCapacityInput, environmentBlendModeCountOutput, environmentBlendModes);
}

}  // namespace tessaly
