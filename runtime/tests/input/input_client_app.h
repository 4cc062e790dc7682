#pragma once

// The session side of our input client: an instance with XR_KHR_vulkan_enable2,
// a Vulkan device made through it on the software device, a session on that
// device, and a minimal frame loop (no layers submitted) that carries the
// session through its states. Helpers for the action commands keep the tables
// short; the commands all go through the OpenXR loader.

#include <openxr/openxr.h>

#include <string>
#include <utility>
#include <vector>

#include "input_client.h"
#include "vulkan_xr_device.h"

namespace tessaly::input_client {

class VulkanSessionApp {
 public:
  ~VulkanSessionApp();

  // Instance (XR_KHR_vulkan_enable2 plus `extensions`), system, Vulkan device,
  // session and the STAGE and LOCAL spaces; false when a step failed.
  bool start(const std::vector<const char*>& extensions);
  // Polls events (beginning the session once it is READY) and runs frames
  // until the session reaches `state`; false when it does not within a few seconds.
  bool runUntil(XrSessionState state);
  // Every event now queued. Session-state changes are applied and kept in `states_`.
  std::vector<XrStructureType> pollEvents();
  // The states the session went through, by name, blank-separated.
  std::string stateHistory() const;
  // One frame: wait, begin, end with no layers.
  XrResult frame();
  // Destroys the spaces and the session (the caller has ended it).
  XrResult destroySession();
  // Ends and destroys the session, then the Vulkan device and the instance.
  void stop();

  XrPath path(const char* text) const { return toPath(instance_, text); }
  std::string pathText(XrPath path) const;

  XrActionSet createActionSet(const char* name, std::uint32_t priority = 0);
  XrAction createAction(XrActionSet set, const char* name, XrActionType type,
                        const std::vector<const char*>& subactionPaths = {});
  XrResult suggest(const char* profile, const std::vector<std::pair<XrAction, const char*>>& bindings);
  XrResult attach(const std::vector<XrActionSet>& sets);
  XrResult sync(const std::vector<XrActiveActionSet>& active);
  XrResult sync(XrActionSet set, XrPath subactionPath = XR_NULL_PATH) { return sync({{set, subactionPath}}); }
  // The current interaction profile of a top-level path, as a string ("" for none, "error <code>" on failure).
  std::string currentProfile(const char* topLevelPath);

  XrResult getBoolean(XrAction action, XrPath subactionPath, XrActionStateBoolean& state);
  XrResult getFloat(XrAction action, XrPath subactionPath, XrActionStateFloat& state);
  XrResult getVector(XrAction action, XrPath subactionPath, XrActionStateVector2f& state);
  XrResult getPose(XrAction action, XrPath subactionPath, XrActionStatePose& state);
  // Where an action space of `action` is in `base` at the last frame's display time.
  XrSpaceLocation locate(XrAction action, XrPath subactionPath, XrSpace base);

  XrInstance instance_ = XR_NULL_HANDLE;
  XrSystemId system_ = XR_NULL_SYSTEM_ID;
  XrSession session_ = XR_NULL_HANDLE;
  XrSpace stage_ = XR_NULL_HANDLE;
  XrSpace local_ = XR_NULL_HANDLE;
  XrSessionState state_ = XR_SESSION_STATE_UNKNOWN;
  bool running_ = false;  // between xrBeginSession and xrEndSession
  std::vector<XrSessionState> states_;  // every state the session went through
  test::VulkanXrDevice vulkan_;

 private:
  std::vector<XrSpace> actionSpaces_;
  XrTime lastDisplayTime_ = 1;
};

// Texts for the reports.
std::string stateName(XrSessionState state);
std::string describe(const XrPosef& pose);
// Poses equal within a tenth of a millimetre (orientation components alike).
bool near(const XrPosef& a, const XrPosef& b);
bool near(float a, float b);

}  // namespace tessaly::input_client
