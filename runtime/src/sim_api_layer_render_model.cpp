/*
 * Serves the render-model calls by resolving the session to its records, checking the arguments
 * and handing the work to the render model service. The one thing it keeps itself is a
 * process-wide, mutex-guarded set of session handles: listing the paths adds a session, reading
 * properties requires it to be there, and destroying the session takes it out. Two core functions
 * are wrapped as well, one to report model loading as supported and one to keep the set in step
 * with session lifetimes; both pass the call to the layer below.
 */
#include "sim_api_layer_render_model.h"

#include <mutex>
#include <unordered_set>

#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_path_service.h"
#include "sim_render_model_service.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {

// The sessions that listed the render-model paths, until they are destroyed.
// Sessions may list and be destroyed on different application threads.
class EnumeratedSessions {
 public:
  // Listing again is harmless, since the set holds a session once however often it is added.
  void add(XrSession session) {
    std::lock_guard lock(mutex_);
    sessions_.insert(session);
  }
  // Erasing a session that never listed its paths does nothing, so the destroy path needs no test
  // beforehand.
  void remove(XrSession session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
  }
  bool contains(XrSession session) const {
    std::lock_guard lock(mutex_);
    return sessions_.count(session) != 0;
  }

 private:
  // Mutable so that contains() can lock it while staying const.
  mutable std::mutex mutex_;
  std::unordered_set<XrSession> sessions_;
};

// Built on first use, which the language makes safe across threads, and shared by the static entry
// points, which have no layer object to keep it in.
EnumeratedSessions& enumeratedSessions() {
  static EnumeratedSessions sessions;
  return sessions;
}

// The session's record and instance, after the session check.
XrResult sessionOf(XrSession session, std::shared_ptr<XrSessionData>& sessionData,
                   std::shared_ptr<XrInstanceData>& instanceData) {
  // Success promises a session record but not an instance: instanceData may still be null, and the
  // callers test it themselves. This lets the properties and load calls report a bad structure
  // before a missing instance.
  SIM_CHECK(checks::handle(session, "session"));
  sessionData = ObjectRegistry::getInstance()->getPtr(session);
  instanceData = sessionData ? sessionData->instanceData() : nullptr;
  return sessionData ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}

}  // namespace

XrApiLayerQVRenderModel::XrApiLayerQVRenderModel(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::QVRenderModel) {
  registerXrApiFunction("xrEnumerateRenderModelPathsQV", &impl_xrEnumerateRenderModelPathsQV, 2);
  registerXrApiFunction("xrGetRenderModelPropertiesQV", &impl_xrGetRenderModelPropertiesQV, 2);
  registerXrApiFunction("xrLoadRenderModelQV", &impl_xrLoadRenderModelQV, 2);
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrDestroySession", &impl_xrDestroySession, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerQVRenderModel::getSupportedExtensions() {
  return {{"XR_QV_render_model", 4}};
}

bool XrApiLayerQVRenderModel::hasEnumeratedPaths(XrSession session) { return enumeratedSessions().contains(session); }

XrResult XRAPI_CALL XrApiLayerQVRenderModel::impl_xrEnumerateRenderModelPathsQV(XrSession session,
                                                                                uint32_t pathCapacityInput,
                                                                                uint32_t* pathCountOutput,
                                                                                XrRenderModelPathInfoQV* paths) {
  std::shared_ptr<XrSessionData> sessionData;
  std::shared_ptr<XrInstanceData> instanceData;
  SIM_CHECK(sessionOf(session, sessionData, instanceData));
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The list is built afresh for each call, including the first half of a two-call sequence that
  // only asks for the count. That count query is already enough to unlock the properties call.
  const std::vector<XrRenderModelPathInfoQV> list =
      RenderModelService::instance()->enumerateRenderModelPaths(sessionData, instanceData);
  // Counts as listed even when the output checks below fail.
  enumeratedSessions().add(session);
  return twoCallCopy(list, pathCapacityInput, pathCountOutput, paths);
}

XrResult XRAPI_CALL XrApiLayerQVRenderModel::impl_xrGetRenderModelPropertiesQV(XrSession session, XrPath path,
                                                                               XrRenderModelPropertiesQV* properties) {
  std::shared_ptr<XrSessionData> sessionData;
  std::shared_ptr<XrInstanceData> instanceData;
  SIM_CHECK(sessionOf(session, sessionData, instanceData));
  SIM_CHECK(checks::typed(properties, XR_TYPE_RENDER_MODEL_PROPERTIES_QV, "properties"));
  // The order of the checks decides which error is seen: a session that has not listed its paths
  // gets XR_ERROR_CALL_ORDER_INVALID even if its path is invalid too.
  if (!enumeratedSessions().contains(session)) {
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!PathService::instance()->isPathValid(path)) {
    return XR_ERROR_PATH_INVALID;
  }
  return RenderModelService::instance()->getRenderModelProperties(sessionData, instanceData, properties, path);
}

XrResult XRAPI_CALL XrApiLayerQVRenderModel::impl_xrLoadRenderModelQV(XrSession session,
                                                                      const XrRenderModelLoadInfoQV* info,
                                                                      XrRenderModelBufferQV* buffer) {
  std::shared_ptr<XrSessionData> sessionData;
  std::shared_ptr<XrInstanceData> instanceData;
  SIM_CHECK(sessionOf(session, sessionData, instanceData));
  SIM_CHECK(checks::typed(info, XR_TYPE_RENDER_MODEL_LOAD_INFO_QV, "info"));
  SIM_CHECK(checks::typed(buffer, XR_TYPE_RENDER_MODEL_BUFFER_QV, "buffer"));
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // This method does not consult the set of listed sessions; it checks the two structure types and
  // leaves the contents of info and buffer to the service.
  return RenderModelService::instance()->loadRenderModel(sessionData, instanceData, info, buffer);
}

XrResult XRAPI_CALL XrApiLayerQVRenderModel::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                        XrSystemProperties* properties) {
  // The layer below fills the structure first, and the chain is touched only if that worked, so a
  // failure reaches the application unchanged.
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::QVRenderModel,
                                                                   "xrGetSystemProperties", instance, systemId,
                                                                   properties);
  if (XR_FAILED(result)) {
    return result;
  }
  // The walk starts at the head structure itself, whose type does not match, and goes on to the
  // chained ones. If the application chained no render-model structure, the loop ends with nothing
  // written.
  for (auto* next = reinterpret_cast<XrBaseOutStructure*>(properties); next != nullptr; next = next->next) {
    if (next->type == XR_TYPE_SYSTEM_RENDER_MODEL_PROPERTIES_QV) {
      reinterpret_cast<XrSystemRenderModelPropertiesQV*>(next)->supportsRenderModelLoading = XR_TRUE;
      break;
    }
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerQVRenderModel::impl_xrDestroySession(XrSession session) {
  // Removed before the session is destroyed below, because a handle value may be reused afterwards
  // and a new session must not inherit the old one's listing.
  enumeratedSessions().remove(session);
  return callPrevLayer<PFN_xrDestroySession>(XrApiLayerType::QVRenderModel, "xrDestroySession", session);
}

}  // namespace tessaly
