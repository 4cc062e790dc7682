#include "telemetry/sim_api_layer_telemetry.h"

#include "exception_handler/sim_exception_handler_service.h"
#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_command_hooks.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "telemetry/sim_telemetry_service.h"

namespace tessaly {

namespace {

// Calls the next layer's implementation of a command. An exception thrown
// below is handed to the exception handler and becomes
// XR_ERROR_RUNTIME_FAILURE here, so that the post-command hook and the
// telemetry teardown still run.
template <class Function, class... Args>
XrResult callBelow(const char* name, Args... args) {
  const XrApiLayerFunctionEntry below =
      XrApiStack::getInstance()->getPrevLayerXrApiFunctionEntry(XrApiLayerType::Telemetry, name);
  if (below.function == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  try {
    return reinterpret_cast<Function>(below.function)(args...);
  } catch (...) {
    try {
      ExceptionHandlerService::instance()->handleException();
    } catch (...) {
    }
    return XR_ERROR_RUNTIME_FAILURE;
  }
}

bool instanceLives() { return ObjectRegistry::getInstance()->handleCount<XrInstance>() != 0; }

}  // namespace

XrApiLayerTelemetry::XrApiLayerTelemetry(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Telemetry) {
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
  registerXrApiFunction("xrDestroyInstance", &impl_xrDestroyInstance, 0);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
}

XrResult XRAPI_CALL XrApiLayerTelemetry::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                              XrInstance* instance) {
  // The application info is read before any layer has checked the create
  // info, so a missing one is refused here.
  if (createInfo == nullptr) {
    SIM_LOG(Error, "%s should not be nullptr", "createInfo");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Telemetry serves the instance that lives; a second one is refused below
  // (one instance at a time) and leaves it as it is.
  if (!instanceLives()) {
    TelemetryService::instance()->createInstance(createInfo->applicationInfo);
  }
  xr_utils::preCommandHook("xrCreateInstance");
  const XrResult result = callBelow<PFN_xrCreateInstance>("xrCreateInstance", createInfo, instance);
  xr_utils::postCommandHook("xrCreateInstance", result);
  return result;
}

XrResult XRAPI_CALL XrApiLayerTelemetry::impl_xrDestroyInstance(XrInstance instance) {
  xr_utils::preCommandHook("xrDestroyInstance");
  const XrResult result = callBelow<PFN_xrDestroyInstance>("xrDestroyInstance", instance);
  xr_utils::postCommandHook("xrDestroyInstance", result);
  // Telemetry ends with the instance, and also after a refused call when no
  // instance lives; a refused call beside the live instance leaves it running.
  if (!instanceLives()) {
    TelemetryService::instance()->destroyInstance();
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerTelemetry::impl_xrCreateSession(XrInstance instance,
                                                             const XrSessionCreateInfo* createInfo,
                                                             XrSession* session) {
  xr_utils::preCommandHook("xrCreateSession");
  const XrResult result = callBelow<PFN_xrCreateSession>("xrCreateSession", instance, createInfo, session);
  xr_utils::postCommandHook("xrCreateSession", result);
  SIM_LOG(Info, "hooking the window function");
  if (XR_FAILED(result)) {
    return result;
  }
  if (session == nullptr || *session == XR_NULL_HANDLE) {
    SIM_LOG(Error, "%s should not be XR_NULL_HANDLE", "*session");
    return XR_ERROR_HANDLE_INVALID;
  }
  std::shared_ptr<XrSessionData> record = ObjectRegistry::getInstance()->getPtr(*session);
  if (!record) {
    SIM_LOG(Error, "%s %p not registered", "XrSession", static_cast<void*>(*session));
    return XR_ERROR_HANDLE_INVALID;
  }
  TelemetryService::instance()->startSession(record);
  return result;
}

}  // namespace tessaly
