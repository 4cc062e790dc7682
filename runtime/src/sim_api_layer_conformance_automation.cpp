/*
 * Lets automated tests set the state of simulated input devices through OpenXR commands. The
 * commands are static functions without a layer object, so they find their instance through the
 * session handle and reach the devices through the process-wide input-source and controller
 * services. Switching devices on or off goes straight to the input-source manager. Setting a value
 * or a pose goes through writeToDevice, which picks the device and lets the current interaction
 * profile translate the input path into a field of its state.
 */
#include "sim_api_layer_conformance_automation.h"

#include <functional>

#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_checks.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

using Writer = std::function<XrResult(InteractionProfile&, const std::shared_ptr<IController>&)>;

// Hands the value to the first device of the top-level path that the path's
// current interaction profile drives; XR_ERROR_PATH_INVALID when there is none.
XrResult writeToDevice(const std::shared_ptr<XrInstanceData>& instance, XrPath topLevelPath, const Writer& write) {
  // The current profile decides how an input path maps to device state, so without one there is
  // nothing to write to and the device list is not consulted.
  InputSourceManager* inputSources = InputSourceService::instance();
  const XrPath profilePath = inputSources->getCurrentInteractionProfilePathFromUserPath(instance, topLevelPath);
  if (profilePath == XR_NULL_PATH) {
    return XR_ERROR_PATH_INVALID;
  }
  auto profile = inputSources->getInteractionProfile(instance, profilePath);
  if (!profile) {
    return XR_ERROR_PATH_INVALID;
  }
  for (const auto& device : ControllerService::instance()->getControllers(topLevelPath)) {
    // The copied state serves just to tell the device's kind; the write itself goes to the device.
    if (profile->isExpectedControllerStateType(*device->copyCurrentState())) {
      // The result of the first matching device is final: if its write fails, later devices are
      // not tried.
      return write(*profile, device);
    }
  }
  return XR_ERROR_PATH_INVALID;
}

// A path argument: an atom of the path table (XR_NULL_PATH is none).
XrResult checkPath(XrPath path, const char* parameterName) {
  if (path == XR_NULL_PATH || !PathService::instance()->isPathValid(path)) {
    SIM_LOG(Error, "%s 0x%llx is not a path", parameterName, static_cast<unsigned long long>(path));
    return XR_ERROR_PATH_INVALID;
  }
  return XR_SUCCESS;
}

// The session's instance; the session handle is checked like every other.
XrResult instanceOf(XrSession session, std::shared_ptr<XrInstanceData>& instance) {
  SIM_CHECK(checks::handle(session, "session"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // The output is overwritten in every case past the handle check, so a session whose record or
  // instance is gone leaves it null and reports an invalid handle.
  instance = sessionData ? sessionData->instanceData() : nullptr;
  return instance ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}

}  // namespace

XrApiConformanceAutomation::XrApiConformanceAutomation(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::ConformanceAutomation) {
  // The names are the lookup keys of the layer table and must match the OpenXR command names
  // exactly.
  registerXrApiFunction("xrSetInputDeviceActiveEXT", &impl_xrSetInputDeviceActiveEXT, 2);
  registerXrApiFunction("xrSetInputDeviceStateBoolEXT", &impl_xrSetInputDeviceStateBoolEXT, 2);
  registerXrApiFunction("xrSetInputDeviceStateFloatEXT", &impl_xrSetInputDeviceStateFloatEXT, 2);
  registerXrApiFunction("xrSetInputDeviceStateVector2fEXT", &impl_xrSetInputDeviceStateVector2fEXT, 2);
  registerXrApiFunction("xrSetInputDeviceLocationEXT", &impl_xrSetInputDeviceLocationEXT, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiConformanceAutomation::getSupportedExtensions() {
  return {{"XR_EXT_conformance_automation", 3}};
}

XrResult XRAPI_CALL XrApiConformanceAutomation::impl_xrSetInputDeviceActiveEXT(XrSession session,
                                                                               XrPath interactionProfile,
                                                                               XrPath topLevelPath, XrBool32 isActive) {
  std::shared_ptr<XrInstanceData> instance;
  SIM_CHECK(instanceOf(session, instance));
  // Both paths are checked here because this command does not pass through writeToDevice. For the
  // same reason it needs no current interaction profile: the caller names the profile itself.
  SIM_CHECK(checkPath(interactionProfile, "interactionProfile"));
  SIM_CHECK(checkPath(topLevelPath, "topLevelPath"));
  // The manager takes the top-level path before the profile, the reverse of the command's own
  // order. Both are XrPath, so the compiler would not notice a swap.
  InputSourceService::instance()->setDevicesActive(instance, topLevelPath, interactionProfile, isActive != XR_FALSE);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiConformanceAutomation::impl_xrSetInputDeviceStateBoolEXT(XrSession session,
                                                                                  XrPath topLevelPath,
                                                                                  XrPath inputSourcePath,
                                                                                  XrBool32 state) {
  std::shared_ptr<XrInstanceData> instance;
  SIM_CHECK(instanceOf(session, instance));
  // The lambda captures by reference, which holds because writeToDevice calls it before returning.
  // The input path is passed on unchecked here, and the profile's answer becomes the result of the
  // command.
  return writeToDevice(instance, topLevelPath, [&](InteractionProfile& profile, const auto& device) {
    // An XrBool32 is an integer: comparing with XR_FALSE turns 1 and every other non-zero value
    // into true.
    return profile.tryUpdateBoolFieldState(device, inputSourcePath, state != XR_FALSE);
  });
}

XrResult XRAPI_CALL XrApiConformanceAutomation::impl_xrSetInputDeviceStateFloatEXT(XrSession session,
                                                                                   XrPath topLevelPath,
                                                                                   XrPath inputSourcePath,
                                                                                   float state) {
  std::shared_ptr<XrInstanceData> instance;
  SIM_CHECK(instanceOf(session, instance));
  return writeToDevice(instance, topLevelPath, [&](InteractionProfile& profile, const auto& device) {
    // The value is handed over as given; no range is enforced at this level.
    return profile.tryUpdateFloatFieldState(device, inputSourcePath, state);
  });
}

XrResult XRAPI_CALL XrApiConformanceAutomation::impl_xrSetInputDeviceStateVector2fEXT(XrSession session,
                                                                                      XrPath topLevelPath,
                                                                                      XrPath inputSourcePath,
                                                                                      XrVector2f state) {
  std::shared_ptr<XrInstanceData> instance;
  SIM_CHECK(instanceOf(session, instance));
  return writeToDevice(instance, topLevelPath, [&](InteractionProfile& profile, const auto& device) {
    // Both components travel in one call, so x and y of a thumbstick or trackpad are set together.
    return profile.tryUpdateVec2FieldState(device, inputSourcePath, state);
  });
}

XrResult XRAPI_CALL XrApiConformanceAutomation::impl_xrSetInputDeviceLocationEXT(XrSession session,
                                                                                 XrPath topLevelPath,
                                                                                 XrPath inputSourcePath, XrSpace space,
                                                                                 XrPosef pose) {
  std::shared_ptr<XrInstanceData> instance;
  SIM_CHECK(instanceOf(session, instance));
  SIM_CHECK(checks::handle(space, "space"));
  InputSourceManager* inputSources = InputSourceService::instance();
  const XrPath profilePath = inputSources->getCurrentInteractionProfilePathFromUserPath(instance, topLevelPath);
  // Looked up ahead of the space so that a top-level path without a profile is answered before any
  // locating is done. writeToDevice repeats the lookup for the write.
  if (profilePath == XR_NULL_PATH || !inputSources->getInteractionProfile(instance, profilePath)) {
    return XR_ERROR_PATH_INVALID;
  }
  auto spaceData = ObjectRegistry::getInstance()->getPtr(space);
  if (!spaceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // A space that cannot be located counts as the identity pose.
  XrSpaceData::SpaceLocation location{};
  // The command has no time parameter, so the space is located at the current time. The reset
  // after a failure discards whatever the failed call may have written to the location.
  if (XR_FAILED(spaceData->getLocationInStage(XrTimeImpl::nowXrTime(), location))) {
    location = {};
  }
  // The caller's pose is relative to its space, while the device is given a stage pose, so the
  // space's own pose goes on the left. With an unrotated space at (0, 1, 0) and a pose at (0, 0.2,
  // -0.5), the device is placed at (0, 1.2, -0.5).
  const XrPosef stagePose = XrPosefImpl(location.pose) * XrPosefImpl(pose);
  return writeToDevice(instance, topLevelPath, [&](InteractionProfile& profile, const auto& device) {
    // Unlike the value writes, the pose write also receives the top-level path.
    return profile.tryUpdatePoseFieldState(device, topLevelPath, inputSourcePath, stagePose);
  });
}

}  // namespace tessaly
