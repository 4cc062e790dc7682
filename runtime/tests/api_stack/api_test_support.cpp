/*
 * Brings the runtime's services and its stack of API layers up inside the test process and gives
 * tests short ways to make instances, headsets and sessions. SetUp clears the settings, renews the
 * services and then builds the layers, in that order, because each step reads what the one before
 * it left. Commands are fetched by name and called as an application would call them. Instances
 * created here are remembered in instances_, and destroyInstances closes them at TearDown or
 * before nextInstance makes another. The registries are shared by the whole process, so anything
 * left in them could reach the next test.
 */
#include "api_test_support.h"

#include <cstring>

#include "compositor/sim_compositor_manager.h"
#include "debug_utils/sim_debug_utils_service.h"
#include "exception_handler/sim_exception_handler_service.h"
#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_configuration_registry.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"
#include "sim_xr_enum_names.h"
#include "telemetry/sim_telemetry_service.h"

namespace tessaly::test {

namespace {

// Set before any service exists.
const QuietTestHome environment("tessaly_api");

}  // namespace

// An empty value stores JSON null, which is how SetUp clears a setting, so an empty string cannot
// be stored this way.
void setSetting(const std::string& key, const std::string& value) {
  auto* registry = ConfigurationRegistry::instance();
  if (value.empty()) {
    registry->setValue(utils::toJsonPtr(key), nlohmann::json());
  } else {
    registry->setValue(utils::toJsonPtr(key), value);
  }
}

// Stores a JSON boolean instead of the text "true". It has its own name because, as an overload of
// setSetting, it would win for string literals: C++ prefers converting a pointer to bool over
// building a std::string.
void setBoolSetting(const std::string& key, bool value) {
  ConfigurationRegistry::instance()->setValue(utils::toJsonPtr(key), value);
}

void ApiTest::SetUp() {
  // Settings a test may have written are cleared before any service reads them.
  setSetting("device_profile", "");
  if (batchMode()) {
    setBoolSetting("use_batch_mode", true);
  } else {
    setSetting("use_batch_mode", "");
  }
  setSetting("composition/alpha_blend_enabled", "");
  auto& services = ServiceManager::getInstance();
  freshService<ControllerService>();
  freshService<InputSourceService>();
  freshService<PassthroughService>();
  freshService<CompositorService>();
  freshService<DebugUtilsService>();
  freshService<ExceptionHandlerService>();
  freshService<TelemetryService>();
  // Has to follow the renewal above, so that the service started is the one this test uses.
  TelemetryService::instance()->startTelemetry();  // as the loader negotiation does
  stack_ = std::make_shared<TestStack>();
  // The stack is registered before its layers are set up, so layers can find it through the
  // service manager.
  services.setService<XrApiStack>(stack_);
  stack_->setupXrApiLayers();
  // Comes last, so a test sees only what was logged after set-up.
  logs_.clear();
}

void ApiTest::TearDown() { destroyInstances(); }

// A test may have destroyed an instance itself, so each handle is looked up before it is used.
// Emptying the list makes a second call harmless.
void ApiTest::destroyInstances() {
  auto destroy = command<PFN_xrDestroyInstance>("xrDestroyInstance");
  for (XrInstance handle : instances_) {
    if (ObjectRegistry::getInstance()->isHandleRegistered(handle)) {
      destroy(handle);
    }
  }
  instances_.clear();
}

// Handles from earlier calls are no longer valid after this.
XrInstance ApiTest::nextInstance(const std::vector<const char*>& extensions) {
  destroyInstances();
  return instance(extensions);
}

// Returns the code without judging it, so tests can also provoke refusals. Only successful
// instances are remembered for destruction.
XrResult ApiTest::createInstance(XrInstance* instance, const std::vector<const char*>& extensions,
                                 XrVersion apiVersion) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(info.applicationInfo.applicationName, "api-stack-test");
  std::strcpy(info.applicationInfo.engineName, "gtest");
  info.applicationInfo.apiVersion = apiVersion;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  const XrResult result = command<PFN_xrCreateInstance>("xrCreateInstance")(&info, instance);
  if (XR_SUCCEEDED(result)) {
    instances_.push_back(*instance);
  }
  return result;
}

XrInstance ApiTest::instance(const std::vector<const char*>& extensions) {
  XrInstance handle = XR_NULL_HANDLE;
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
  // caller gets a null handle.
  EXPECT_EQ(createInstance(&handle, extensions), XR_SUCCESS);
  return handle;
}

std::shared_ptr<XrInstanceData> ApiTest::record(XrInstance instance) const {
  return ObjectRegistry::getInstance()->getPtr(instance);
}

// Returns the headset already registered at the head path if there is one, whichever instance it
// belongs to. Otherwise it creates one for this instance.
std::shared_ptr<Headset> ApiTest::addHeadset(XrInstance instance) {
  const XrPath head = PathService::instance()->getTopLevelPath(TopLevelPathID::Head);
  // The head-pose layer registers the first instance's headset at xrCreateInstance.
  if (auto registered = ControllerService::instance()->getController<Headset>(head)) {
    return registered;
  }
  auto headset = std::make_shared<Headset>(record(instance));
  EXPECT_EQ(ControllerService::instance()->registerController(head, headset), XR_SUCCESS);
  return headset;
}

XrSession ApiTest::createSession(XrInstance instance) { return createSessionRecord(record(instance)); }

// Polls at most ten times until the session is READY, since xrBeginSession is only allowed then.
// Events read on the way are discarded and will not appear in a later pollAll. A failed ASSERT
// leaves only this function, and the calling test goes on.
void ApiTest::beginSession(XrInstance instance, XrSession session) {
  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  for (int i = 0; i < 10 && sessionData->getSessionState() != XR_SESSION_STATE_READY; ++i) {
    XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
    poll(instance, &buffer);
  }
  ASSERT_EQ(sessionData->getSessionState(), XR_SESSION_STATE_READY);
  XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
  begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  ASSERT_EQ(command<PFN_xrBeginSession>("xrBeginSession")(session, &begin), XR_SUCCESS);
}

// Empties the event queue into readable names, with a limit of 100 so that an endless supply of
// events cannot hang the test.
std::vector<std::string> ApiTest::pollAll(XrInstance instance) {
  auto poll = command<PFN_xrPollEvent>("xrPollEvent");
  std::vector<std::string> events;
  for (int i = 0; i < 100; ++i) {
    // A new buffer is needed each round because a delivered event overwrites the type that the
    // next poll requires.
    XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
    // An empty queue answers XR_EVENT_UNAVAILABLE, which is also a success code, so XR_SUCCEEDED
    // would not end the loop.
    if (poll(instance, &buffer) != XR_SUCCESS) {
      break;
    }
    if (buffer.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      // State changes are listed by their new state, as the structure name alone would make them
      // all look alike.
      events.push_back(sessionStateName(reinterpret_cast<XrEventDataSessionStateChanged&>(buffer).state));
    } else {
      events.push_back(convertXrEnumToString(buffer.type));
    }
  }
  return events;
}

}  // namespace tessaly::test
