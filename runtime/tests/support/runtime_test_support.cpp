/*
 * Gives in-process tests a private environment, a view of the runtime's log, and records made
 * without going through the API. The log helpers all read the one store behind LogsService, so
 * every LogCapture sees the same entries. The record helpers fill a create info on the stack and
 * pass it to the matching handle type's createHandle; an action set needs an instance's record
 * first, and an action needs its set's.
 */
#include "runtime_test_support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "logs/sim_logs_manager.h"

namespace tessaly::test {

QuietTestHome::QuietTestHome(const std::string& prefix) : home_(prefix) {
  // Without a folder there is nowhere to put the configuration, and no test is running yet that
  // could report the failure.
  if (home_.path().empty()) {
    std::abort();
  }
  const auto config = home_.path() / "sim_core_configuration.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // environment names it.
  std::ofstream(config) << "{ \"log_level\": \"none\" }\n";
  applyEnvironment({{"HOME", home_.path().string()}, {"XDG_DATA_HOME", ""}, {"VEXA_TESSALY_CONFIG_JSON", config.string()}});
}

// Changes the shared store itself: the filter and limit stay as set here after the object is gone,
// and making a second capture empties what the first one would have shown.
LogCapture::LogCapture() {
  LogsManager* logs = LogsService::instance();
  logs->logLevelFilter_ = 0x1;  // every level
  logs->maxLogs_ = 100000;
  logs->clear();
}

// Copies the texts under the store's lock, so callers work on a snapshot that threads still
// logging cannot change.
std::vector<std::string> LogCapture::messages() const {
  LogsManager* logs = LogsService::instance();
  std::lock_guard lock(logs->logsMutex_);
  std::vector<std::string> out;
  for (const auto& entry : logs->logs_) {
    out.push_back(entry.message);
  }
  return out;
}

std::vector<std::string> LogCapture::withoutLifecycle() const {
  std::vector<std::string> out;
  for (auto& message : messages()) {
    if (message.rfind("XrHandleData ", 0) != 0) {
      // Moving is fine here because messages() returned a fresh copy; the store keeps its own
      // text.
      out.push_back(std::move(message));
    }
  }
  return out;
}

std::vector<std::string> LogCapture::errors() const {
  LogsManager* logs = LogsService::instance();
  std::lock_guard lock(logs->logsMutex_);
  std::vector<std::string> out;
  // Testing the single bit 0x1000 picks out errors: 0x1111 has it, while an info entry's 0x11
  // gives 0 and is left out.
  for (const auto& entry : logs->logs_) {
    // Severities travel as cumulative masks; the error level's is 0x1111.
    if ((entry.messageSeverity & 0x1000) != 0) {
      out.push_back(entry.message);
    }
  }
  return out;
}

std::vector<std::string> LogCapture::infoAndAbove() const {
  LogsManager* logs = LogsService::instance();
  std::lock_guard lock(logs->logsMutex_);
  std::vector<std::string> out;
  // A mask of 0x1 alone gives 0 against 0x10 and is dropped, while an error's 0x1111 passes.
  for (const auto& entry : logs->logs_) {
    // The info level's mask is 0x11; every level above it carries that bit too.
    if ((entry.messageSeverity & 0x10) != 0) {
      out.push_back(entry.message);
    }
  }
  return out;
}

int LogCapture::count(const std::string& text) const {
  int n = 0;
  for (const auto& message : messages()) {
    // The whole message must be equal; text that only occurs inside a longer message does not
    // count.
    n += message == text ? 1 : 0;
  }
  return n;
}

int LogCapture::countPrefix(const std::string& prefix) const {
  int n = 0;
  for (const auto& message : messages()) {
    // rfind from position 0 can match only at the very start, so a prefix found further on does
    // not count and the rest of the message is not searched.
    n += message.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

std::vector<std::string> LogCapture::startingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& message : messages()) {
    if (message.rfind(prefix, 0) == 0) {
      out.push_back(std::move(message));
    }
  }
  return out;
}

void LogCapture::clear() { LogsService::instance()->clear(); }

XrResult createInstanceRecord(XrInstance& handle, const char* applicationName,
                              const std::vector<const char*>& extensions, XrVersion apiVersion,
                              DeviceProfileType type) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(info.applicationInfo.applicationName, applicationName);
  info.applicationInfo.apiVersion = apiVersion;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.data();
  // Cleared first, so a caller's old handle is not mistaken for the new one if creation is
  // refused.
  handle = XR_NULL_HANDLE;
  return InstanceHandles::createHandle(handle, &info, DeviceProfile::create(type));
}

void destroyInstanceRecord(const std::shared_ptr<XrInstanceData>& instance) {
  // The registry check lets a test's clean-up call this after the test has already destroyed the
  // instance; a null pointer is ignored as well.
  if (instance && ObjectRegistry::getInstance()->isHandleRegistered(instance->getHandle())) {
    InstanceHandles::destroyHandle(instance->getHandle());
  }
}

XrSession createSessionRecord(const std::shared_ptr<XrInstanceData>& instance) {
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.systemId = XrInstanceData::kSystemId;
  XrSession handle = XR_NULL_HANDLE;
  // EXPECT_EQ does not stop the test, so after a refusal the caller still gets the handle back and
  // goes on with it.
  EXPECT_EQ(SessionHandles::createHandle(handle, instance, &info, GraphicsApi::Vulkan), XR_SUCCESS);
  return handle;
}

// The session must be new: the state update has to come first, as it brings the session to READY,
// from where it can begin.
void beginSessionRecord(const std::shared_ptr<XrSessionData>& session) {
  session->updateSessionState();  // READY
  XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
  begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  EXPECT_EQ(session->beginSession(&begin), XR_SUCCESS);
}

// The name is copied into the struct's own arrays, so the caller's string need not outlive the
// result.
XrActionSetCreateInfo actionSetInfo(const char* name, std::uint32_t priority) {
  XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::strcpy(info.actionSetName, name);
  std::strcpy(info.localizedActionSetName, name);
  info.priority = priority;
  return info;
}

XrActionCreateInfo actionInfo(const char* name, XrActionType type, const std::vector<XrPath>& subactionPaths) {
  XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
  std::strcpy(info.actionName, name);
  std::strcpy(info.localizedActionName, name);
  info.actionType = type;
  info.countSubactionPaths = static_cast<std::uint32_t>(subactionPaths.size());
  // Only the pointer is stored, so the vector must live, unchanged in size, until the info has
  // been used; a temporary passed here is gone after the full expression.
  info.subactionPaths = subactionPaths.data();
  return info;
}

std::shared_ptr<XrActionSetData> makeActionSet(const std::shared_ptr<XrInstanceData>& instance, const char* name,
                                               std::uint32_t priority) {
  const XrActionSetCreateInfo info = actionSetInfo(name, priority);
  XrActionSet handle = XR_NULL_HANDLE;
  EXPECT_EQ(ActionSetHandles::createHandle(handle, instance, &info), XR_SUCCESS) << name;
  // The registry is asked for the record because createHandle hands back only the handle.
  return ObjectRegistry::getInstance()->getPtr(handle);
}

// Taking the paths by value keeps them alive in this frame while createHandle reads them through
// the info.
std::shared_ptr<XrActionData> makeAction(const std::shared_ptr<XrActionSetData>& set, const char* name,
                                         XrActionType type, std::vector<XrPath> subactionPaths) {
  const XrActionCreateInfo info = actionInfo(name, type, subactionPaths);
  XrAction handle = XR_NULL_HANDLE;
  EXPECT_EQ(ActionHandles::createHandle(handle, set, &info), XR_SUCCESS) << name;
  return ObjectRegistry::getInstance()->getPtr(handle);
}

}  // namespace tessaly::test
