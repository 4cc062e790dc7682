// The core layer's events, session lifetime, spaces and paths.

#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <cstring>

#include "exception_handler/sim_exception_handler_service.h"
#include "input_device/sim_controller_service.h"
#include "sim_action.h"
#include "sim_api_layer_core.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {

using SessionHandles = XrHandleImpl<XrSession_T*, XrSessionData>;
using SpaceHandles = XrHandleImpl<XrSpace_T*, XrSpaceData>;

}  // namespace

// Delivers at most one event for each call, so an application drains the queue by calling until it
// gets XR_EVENT_UNAVAILABLE. Polling also drives the runtime: session and controller states are
// brought up to date on each valid call, even when there is nothing to deliver.
XrResult XRAPI_CALL XrApiLayerCore::impl_xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData) {
  SIM_CHECK(checks::typed(eventData, XR_TYPE_EVENT_DATA_BUFFER, "eventData"));
  SIM_CHECK(checks::handle(instance, "instance"));
  // The handle passed its check, yet another thread may destroy the object before this lookup, so
  // the result is tested once more. The session and space commands below follow the same pattern.
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Both updates come before popEvent so that an event they queue can be returned by this very
  // call. With the order turned round it would wait for the next poll.
  instanceData->updateAllSessionStates();
  ControllerService::instance()->updateControllerStates();
  const std::optional<XrEventImpl> event = instanceData->popEvent();
  if (!event) {
    return XR_EVENT_UNAVAILABLE;
  }
  // The smaller size bounds the copy, so an event can neither be read past its end nor overrun the
  // caller's buffer. A 40-byte event replaces the first 40 bytes of the buffer, and the rest keeps
  // what the application had there.
  std::memcpy(eventData, event->data(), std::min(event->size(), sizeof(XrEventDataBuffer)));
  return XR_SUCCESS;
}

// Has no success path and leaves *session unwritten. With valid arguments the answer depends on
// the system id alone: one the instance knows gives XR_ERROR_GRAPHICS_DEVICE_INVALID, another
// gives XR_ERROR_SYSTEM_INVALID. A layer that does create sessions has to answer the call itself
// instead of returning this result.
XrResult XRAPI_CALL XrApiLayerCore::impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                         XrSession* session) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SESSION_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(session, "session"));
  // The layers above that serve xrCreateSession check the instance; this
  // bottom answer checks it too rather than reading an unknown one.
  SIM_CHECK(checks::handle(instance, "instance"));
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // No usable graphics binding reached this layer: no session is made here.
  return instanceData->getXrSystem(createInfo->systemId) ? XR_ERROR_GRAPHICS_DEVICE_INVALID : XR_ERROR_SYSTEM_INVALID;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrDestroySession(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  SessionHandles::destroyHandle(session);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(beginInfo, XR_TYPE_SESSION_BEGIN_INFO, "beginInfo"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Set before beginSession runs, so that code reached from there already finds this session as
  // the active one.
  ExceptionHandlerService::instance()->setActiveSession(sessionData);
  return sessionData->beginSession(beginInfo);
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEndSession(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The result is held in a local because the active session may be cleared only after endSession
  // has finished; until then the service still refers to the session being ended.
  const XrResult result = sessionData->endSession();
  ExceptionHandlerService::instance()->clearActiveSession();
  return result;
}

// Judges nothing beyond the handle: whether the session is in a state that can be asked to exit is
// decided by requestExitSession, whose result is returned unchanged.
XrResult XRAPI_CALL XrApiLayerCore::impl_xrRequestExitSession(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return sessionData->requestExitSession();
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrEnumerateReferenceSpaces(XrSession session, uint32_t spaceCapacityInput,
                                                                    uint32_t* spaceCountOutput,
                                                                    XrReferenceSpaceType* spaces) {
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Follows OpenXR's two-call idiom: a capacity of 0 asks for the count alone, and a second call
  // with enough room gets the types. impl_xrGetReferenceSpaceBoundsRect tests against this same
  // list, so the two commands agree on what is offered.
  return twoCallCopy(sessionData->getReferenceSpaces(), spaceCapacityInput, spaceCountOutput, spaces);
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrCreateReferenceSpace(XrSession session,
                                                                const XrReferenceSpaceCreateInfo* createInfo,
                                                                XrSpace* space) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_REFERENCE_SPACE_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(space, "space"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Created into a local first: SIM_CHECK leaves the command on an error, so *space is written
  // only once the space exists and the caller's variable stays untouched on failure.
  XrSpace handle = XR_NULL_HANDLE;
  // The space type and the pose are not tested in this function. An error that createHandle
  // reports for them becomes the result of the command.
  SIM_CHECK(SpaceHandles::createHandle(handle, sessionData, createInfo->referenceSpaceType,
                                       createInfo->poseInReferenceSpace));
  *space = handle;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrGetReferenceSpaceBoundsRect(XrSession session,
                                                                       XrReferenceSpaceType referenceSpaceType,
                                                                       XrExtent2Df* bounds) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::notNull(bounds, "bounds"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // As xrCreateReferenceSpace: a type the session does not offer is unsupported.
  const auto offered = sessionData->getReferenceSpaces();
  // Tested before bounds is written, so a refused type leaves the caller's extent as it was.
  if (std::find(offered.begin(), offered.end(), referenceSpaceType) == offered.end()) {
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
  }
  // The size does not depend on the type: each space type the session offers reports the same 2 m
  // by 2 m.
  bounds->width = kReferenceSpaceBoundsSize;
  bounds->height = kReferenceSpaceBoundsSize;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrCreateActionSpace(XrSession session,
                                                             const XrActionSpaceCreateInfo* createInfo,
                                                             XrSpace* space) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_SPACE_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(space, "space"));
  // Can come only after createInfo itself has been checked, since the action handle is read
  // through it.
  SIM_CHECK(checks::handle(createInfo->action, "createInfo->action"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  auto actionData = ObjectRegistry::getInstance()->getPtr(createInfo->action);
  if (!sessionData || !actionData) {
    return XR_ERROR_HANDLE_INVALID;  // destroyed meanwhile on another thread
  }
  // Only a pose action has a space; its subaction path is one it was made
  // with (or none); the pose within the action's frame is a rigid transform.
  if (actionData->actionType() != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  // The null path means no subaction and skips this test, as it names no path to look up. For
  // other values this separates a path unknown to the runtime, which is invalid, from a known one
  // that does not suit the action, which is refused next.
  if (createInfo->subactionPath != XR_NULL_PATH && !PathService::instance()->isPathValid(createInfo->subactionPath)) {
    return XR_ERROR_PATH_INVALID;
  }
  // For example, /user/hand/left may be a perfectly valid path, but an action made only for
  // /user/hand/right gets XR_ERROR_PATH_UNSUPPORTED for it here.
  if (!actionData->isSubactionPathOrNull(createInfo->subactionPath)) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  XrSpace handle = XR_NULL_HANDLE;
  SIM_CHECK(SpaceHandles::createHandle(handle, sessionData, createInfo->action, createInfo->subactionPath,
                                       createInfo->poseInActionSpace));
  *space = handle;
  return XR_SUCCESS;
}

// Neither space knows the other, so both are located in the stage at the same time and the base is
// then divided out. With an unrotated base at x = 1 and the space at x = 3, the result is x = 2.
// If the base is turned 90 degrees to the left about Y, the same point lies behind it, at z = 2.
XrResult XRAPI_CALL XrApiLayerCore::impl_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                       XrSpaceLocation* location) {
  SIM_CHECK(checks::handle(space, "space"));
  SIM_CHECK(checks::handle(baseSpace, "baseSpace"));
  SIM_CHECK(checks::typed(location, XR_TYPE_SPACE_LOCATION, "location"));
  // Zero and negative times are refused before either space is looked up, so the location code
  // below sees only positive times.
  if (time <= 0) {
    return XR_ERROR_TIME_INVALID;
  }
  auto spaceData = ObjectRegistry::getInstance()->getPtr(space);
  auto baseData = ObjectRegistry::getInstance()->getPtr(baseSpace);
  if (!spaceData || !baseData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrSpaceData::SpaceLocation located;
  SIM_CHECK(spaceData->getLocationInStage(time, located));
  XrSpaceData::SpaceLocation base;
  SIM_CHECK(baseData->getLocationInStage(time, base));

  // Inverting the base gives the transform from stage to base. It has to stand on the left of the
  // product, so that the space's stage pose is applied first and then carried into the base's
  // frame.
  const XrPosefImpl baseInverse = XrPosefImpl(base.pose).getInverted();
  // A relative pose is only as good as the weaker of its two parts, so a flag survives only if
  // both spaces have it. Flags 0xF (valid and tracked) against 0x3 (valid only) leave 0x3: a
  // usable pose that is not tracked.
  location->locationFlags = located.locationFlags & base.locationFlags;
  location->pose = baseInverse * XrPosefImpl(located.pose);

  // The walk starts at location itself, which has the same leading type and next fields as the
  // structures chained to it. Its own type does not match, so it is passed over, as are chained
  // structures of other types.
  for (auto* chained = reinterpret_cast<XrBaseOutStructure*>(location); chained != nullptr; chained = chained->next) {
    if (chained->type != XR_TYPE_SPACE_VELOCITY) {
      continue;
    }
    auto* velocity = reinterpret_cast<XrSpaceVelocity*>(chained);
    velocity->velocityFlags = located.velocityFlags;
    velocity->linearVelocity = baseInverse.rotate(located.linearVelocity);
    velocity->angularVelocity = XrVector3fImpl(located.angularVelocity) - XrVector3fImpl(base.angularVelocity);
    // Only the first velocity structure in the chain is filled.
    break;
  }
  return XR_SUCCESS;
}

// Serves reference and action spaces alike, because both create commands make their handles
// through SpaceHandles.
XrResult XRAPI_CALL XrApiLayerCore::impl_xrDestroySpace(XrSpace space) {
  SIM_CHECK(checks::handle(space, "space"));
  SpaceHandles::destroyHandle(space);
  return XR_SUCCESS;
}

// The text is checked for length and grammar before it reaches stringToPath, so malformed text is
// never handed over for conversion. The length scan stops after XR_MAX_PATH_LENGTH (256) bytes
// even if no terminator turns up: 255 characters pass, 256 are refused.
XrResult XRAPI_CALL XrApiLayerCore::impl_xrStringToPath(XrInstance instance, const char* pathString, XrPath* path) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::notNull(path, "path"));
  SIM_CHECK(checks::notNull(pathString, "pathString"));
  PathManager* paths = PathService::instance();
  // The grammar allows at most 255 characters: longer text is refused before it is copied.
  if (strnlen(pathString, XR_MAX_PATH_LENGTH) >= XR_MAX_PATH_LENGTH || !PathManager::isPathFormatValid(pathString)) {
    return XR_ERROR_PATH_FORMAT_INVALID;
  }
  *path = paths->stringToPath(pathString);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrPathToString(XrInstance instance, XrPath path,
                                                        uint32_t bufferCapacityInput, uint32_t* bufferCountOutput,
                                                        char* buffer) {
  SIM_CHECK(checks::handle(instance, "instance"));
  PathManager* paths = PathService::instance();
  // Has to precede pathToString, which is thus asked only about paths the manager recognises.
  if (!paths->isPathValid(path)) {
    return XR_ERROR_PATH_INVALID;
  }
  const std::string text = paths->pathToString(path);
  std::vector<char> characters(text.begin(), text.end());
  // The terminator is added as an element of its own so that it counts towards the reported size
  // and is copied with the text: /user/hand/left has 15 characters and needs a capacity of 16.
  characters.push_back('\0');
  return twoCallCopy(characters, bufferCapacityInput, bufferCountOutput, buffer);
}

}  // namespace tessaly
