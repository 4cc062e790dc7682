#pragma once

// What the in-process runtime tests share: a private HOME with a quiet core
// configuration, the runtime's log captured, fresh services, and instance and
// session records made directly (no graphics binding exists to make a session
// through the API).

#include <gtest/gtest.h>

#include <openxr/tessaly_openxr.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "input_device/sim_device_profile.h"
#include "sim_action.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"

namespace tessaly::test {

using InstanceHandles = XrHandleImpl<XrInstance_T*, XrInstanceData>;
using SessionHandles = XrHandleImpl<XrSession_T*, XrSessionData>;
using SpaceHandles = XrHandleImpl<XrSpace_T*, XrSpaceData>;
using SwapchainHandles = XrHandleImpl<XrSwapchain_T*, XrSwapchainData>;
using ActionHandles = XrHandleImpl<XrAction_T*, XrActionData>;
using ActionSetHandles = XrHandleImpl<XrActionSet_T*, XrActionSetData>;

// A private HOME (the persistent user data lives in it) holding a core
// configuration that keeps the console quiet, named by HOME and
// VEXA_TESSALY_CONFIG_JSON (XDG_DATA_HOME unset) for the life of the object.
// A test program makes one during static set-up, before any service exists.
class QuietTestHome {
 public:
  // The folder is "<prefix>_XXXXXX" in the system's temporary folder.
  explicit QuietTestHome(const std::string& prefix);
  const std::filesystem::path& path() const { return home_.path(); }

 private:
  TempHome home_;
};

// Everything the runtime logs, at every level, from construction (or the last clear) on.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> messages() const;
  // The messages without the records' creation and destruction lines.
  std::vector<std::string> withoutLifecycle() const;
  // Messages equal to `text`.
  int count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  // Messages that start with `prefix`: how many, and which.
  int countPrefix(const std::string& prefix) const;
  std::vector<std::string> startingWith(const std::string& prefix) const;
  // The messages logged at error level.
  std::vector<std::string> errors() const;
  // The messages logged at info level or above.
  std::vector<std::string> infoAndAbove() const;
  void clear();
};

// A new service of type `Service` registered in its place (a subclass of its
// own, as services are made only by the registry).
template <class Service>
void freshService() {
  struct Fresh : Service {};
  ServiceManager::getInstance().setService<Service>(std::make_shared<Fresh>());
}

// An instance record for the headset model `type`; the result of its creation.
XrResult createInstanceRecord(XrInstance& handle, const char* applicationName,
                              const std::vector<const char*>& extensions, XrVersion apiVersion,
                              DeviceProfileType type = DeviceProfileType::VexaLumo3);
// Destroys the instance's record when it is still registered.
void destroyInstanceRecord(const std::shared_ptr<XrInstanceData>& instance);
// A Vulkan session's record on the instance's system; fails the test when refused.
XrSession createSessionRecord(const std::shared_ptr<XrInstanceData>& instance);
// Moves a new session to READY and begins it with the primary stereo view configuration.
void beginSessionRecord(const std::shared_ptr<XrSessionData>& session);
// Create infos of an action set and an action named `name` (also their
// localized name); the action's info points into `subactionPaths`.
XrActionSetCreateInfo actionSetInfo(const char* name, std::uint32_t priority = 0);
XrActionCreateInfo actionInfo(const char* name, XrActionType type, const std::vector<XrPath>& subactionPaths);
// Action set and action records made from those infos; fail the test when refused.
std::shared_ptr<XrActionSetData> makeActionSet(const std::shared_ptr<XrInstanceData>& instance, const char* name,
                                               std::uint32_t priority = 0);
std::shared_ptr<XrActionData> makeAction(const std::shared_ptr<XrActionSetData>& set, const char* name,
                                         XrActionType type, std::vector<XrPath> subactionPaths = {});

}  // namespace tessaly::test
