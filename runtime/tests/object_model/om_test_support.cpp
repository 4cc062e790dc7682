#include "om_test_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "logs/sim_logs_manager.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_api_stack.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"

namespace tessaly::test {

namespace {

// A private HOME and a core configuration that keeps the console quiet, set
// before any service exists.
struct TestEnvironment {
  TestEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaly_om_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    home = pattern;
    const auto config = home / "sim_core_configuration.json";
    std::ofstream(config) << "{ \"log_level\": \"none\" }\n";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("VEXA_TESSALY_CONFIG_JSON", config.c_str(), 1);
  }
  ~TestEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::filesystem::path home;
};
const TestEnvironment environment;

struct FreshControllerService : ControllerService {};

// The extensions an application may enable in these tests.
struct TestApiStack : XrApiStack {
  const ExtensionMap& getSupportedExtensions() const override {
    static const ExtensionMap extensions{
        {"XR_EXT_debug_utils", 5},
        {"XR_KHR_composition_layer_depth", 6},
        {"XR_KHR_vulkan_enable", 8},
        {"XR_QV_composition_layer_alpha_blend", 2},
        {"XR_EXT_composition_layer_inverted_alpha", 1},
    };
    return extensions;
  }
};
struct FreshCompositorService : CompositorService {};

}  // namespace

LogCapture::LogCapture() {
  LogsManager* logs = LogsService::instance();
  logs->logLevelFilter_ = 0x1;  // every level
  logs->maxLogs_ = 100000;
  logs->clear();
}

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
      out.push_back(std::move(message));
    }
  }
  return out;
}

int LogCapture::count(const std::string& text) const {
  int n = 0;
  for (const auto& message : messages()) {
    n += message == text ? 1 : 0;
  }
  return n;
}

int LogCapture::countPrefix(const std::string& prefix) const {
  int n = 0;
  for (const auto& message : messages()) {
    n += message.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

void LogCapture::clear() { LogsService::instance()->clear(); }

void ObjectModelTest::SetUp() {
  auto& services = ServiceManager::getInstance();
  services.setService<XrApiStack>(std::make_shared<TestApiStack>());
  services.setService<ControllerService>(std::make_shared<FreshControllerService>());
  services.setService<InputSourceService>(std::make_shared<InputSourceService>());
  services.setService<PassthroughService>(std::make_shared<PassthroughService>());
  services.setService<CompositorService>(std::make_shared<FreshCompositorService>());
  instance_ = createInstance();
  ASSERT_NE(instance_, nullptr);
  headset_ = std::make_shared<Headset>(instance_);
  const XrPath head = PathService::instance()->getTopLevelPath(TopLevelPathID::Head);
  ASSERT_EQ(ControllerService::instance()->registerController(head, headset_), XR_SUCCESS);
  logs_.clear();
}

void ObjectModelTest::TearDown() {
  if (instance_ && ObjectRegistry::getInstance()->isHandleRegistered(instance_->getHandle())) {
    InstanceHandles::destroyHandle(instance_->getHandle());
  }
  instance_.reset();
  headset_.reset();
}

XrInstance ObjectModelTest::createInstanceHandle(const std::vector<const char*>& extensions, XrVersion apiVersion,
                                                 XrResult& result) {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(info.applicationInfo.applicationName, "object-model-test");
  info.applicationInfo.apiVersion = apiVersion;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.data();
  XrInstance handle = XR_NULL_HANDLE;
  result = InstanceHandles::createHandle(handle, &info,
                                                                     DeviceProfile::create(DeviceProfileType::VexaLumo3));
  return handle;
}

std::shared_ptr<XrInstanceData> ObjectModelTest::createInstance(const std::vector<const char*>& extensions,
                                                                XrVersion apiVersion) {
  XrResult result = XR_SUCCESS;
  const XrInstance handle = createInstanceHandle(extensions, apiVersion, result);
  EXPECT_EQ(result, XR_SUCCESS);
  return ObjectRegistry::getInstance()->getPtr(handle);
}

std::shared_ptr<XrSessionData> ObjectModelTest::createSession(const std::shared_ptr<XrInstanceData>& instance) {
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.systemId = XrInstanceData::kSystemId;
  XrSession handle = XR_NULL_HANDLE;
  const XrResult result =
      SessionHandles::createHandle(handle, instance, &info, GraphicsApi::Vulkan);
  EXPECT_EQ(result, XR_SUCCESS);
  return ObjectRegistry::getInstance()->getPtr(handle);
}

std::shared_ptr<XrSessionData> ObjectModelTest::runningSession(const std::shared_ptr<XrInstanceData>& instance) {
  auto session = createSession(instance);
  session->updateSessionState();  // READY
  XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
  begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  EXPECT_EQ(session->beginSession(&begin), XR_SUCCESS);
  return session;
}

XrResult ObjectModelTest::runFrame(const std::shared_ptr<XrSessionData>& session, XrFrameState* state) {
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  XrResult result = session->waitFrame(nullptr, &frameState);
  if (XR_FAILED(result)) {
    return result;
  }
  result = session->beginFrame(nullptr);
  if (XR_FAILED(result)) {
    return result;
  }
  XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
  end.displayTime = frameState.predictedDisplayTime;
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  XrSessionData::FrameDesc desc;
  if (state != nullptr) {
    *state = frameState;
  }
  return session->endFrame(&end, desc);
}

void ObjectModelTest::focus(const std::shared_ptr<XrSessionData>& session) {
  ASSERT_EQ(runFrame(session), XR_SUCCESS);  // READY -> SYNCHRONIZED, VISIBLE and FOCUSED queued
  session->updateSessionState();
  session->updateSessionState();
  ASSERT_EQ(session->getSessionState(), XR_SESSION_STATE_FOCUSED);
}

std::vector<XrSessionState> ObjectModelTest::drainStates(const std::shared_ptr<XrInstanceData>& instance) {
  std::vector<XrSessionState> states;
  while (auto event = instance->popEvent()) {
    if (event->type() == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      states.push_back(stateOf(*event));
    }
  }
  return states;
}

void ObjectModelTest::setRefreshRate(float hz) {
  Headset::State state = headset_->nextState();
  state.displayRefreshRate = hz;
  headset_->updateState(state);
  headset_->update();
}

XrSessionState stateOf(const XrEventImpl& event) {
  XrEventDataSessionStateChanged changed{};
  std::memcpy(&changed, event.data(), std::min(event.size(), sizeof(changed)));
  return changed.state;
}

XrSession sessionOf(const XrEventImpl& event) {
  XrEventDataSessionStateChanged changed{};
  std::memcpy(&changed, event.data(), std::min(event.size(), sizeof(changed)));
  return changed.session;
}

}  // namespace tessaly::test
