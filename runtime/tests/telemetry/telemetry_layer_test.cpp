// The telemetry layer on the real layer stack: commands are fetched through
// the stack's xrGetInstanceProcAddr as the loader fetches them, the layers
// below answer for real or through a probe layer in the slot just below.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "api_test_support.h"
#include "sim_session_data.h"
#include "telemetry_support.h"

namespace tessaly::test {
namespace {

// What the probe layer's xrCreateSession answers.
enum class Below { NullHandle, UnregisteredHandle, RegisteredHandle, Throws };
Below below = Below::NullHandle;
XrSession registeredSession = XR_NULL_HANDLE;

XrResult XRAPI_CALL probeCreateSession(XrInstance, const XrSessionCreateInfo*, XrSession* session) {
  switch (below) {
    case Below::NullHandle: *session = XR_NULL_HANDLE; break;
    case Below::UnregisteredHandle: *session = reinterpret_cast<XrSession>(std::uintptr_t{0xdead}); break;
    case Below::RegisteredHandle: *session = registeredSession; break;
    case Below::Throws: throw std::runtime_error("below the telemetry layer");
  }
  return XR_SUCCESS;
}

class ProbeLayer : public XrApiLayerBase {
 public:
  explicit ProbeLayer(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::VexaSimulatorHeadPose) {
    registerXrApiFunction("xrCreateSession", &probeCreateSession, 0);
  }
};

class TelemetryLayerTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    storeConsent(true);
    service_ = installRecordingTelemetry();
    service_->startTelemetry();
    service_->backEnd->clear();
    logs_.clear();
  }
  void TearDown() override {
    ApiTest::TearDown();
    storeConsent(std::monostate{});
  }

  // The statistics of one command in a commands rollup sent now.
  nlohmann::json rolledUp(const char* name) {
    service_->sendCommandsRollup();
    const nlohmann::json value = nlohmann::json::parse(service_->backEnd->lastValue(Event::CommandsRollup));
    return value.is_object() && value.contains(name) ? value[name] : nlohmann::json();
  }

  std::shared_ptr<RecordingTelemetryService> service_;
};

TEST_F(TelemetryLayerTest, TheLayerSitsInItsSlotForEveryInstance) {
  EXPECT_TRUE(stack()->isApiLayerActivated(XrApiLayerType::Telemetry));
  const XrApiLayerFunctionEntry entry = stack()->getXrApiFunctionEntry("xrCreateInstance");
  EXPECT_NE(entry.function, nullptr);
  EXPECT_EQ(entry.function, stack()->getXrApiLayer(XrApiLayerType::Telemetry)->getOwnXrApiFunctionEntry(
                                "xrCreateInstance").function);
}

TEST_F(TelemetryLayerTest, InstanceCreationAndDestruction) {
  struct Case {
    const char* name;
    XrVersion apiVersion;
    XrResult created;
  };
  const Case cases[] = {
      {"accepted", XR_MAKE_VERSION(1, 0, 34), XR_SUCCESS},
      {"refused below", XR_MAKE_VERSION(2, 0, 0), XR_ERROR_API_VERSION_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->backEnd->clear();
    XrInstance handle = XR_NULL_HANDLE;
    EXPECT_EQ(createInstance(&handle, {}, c.apiVersion), c.created);
    // InstanceCreated goes out before the layers below answer, whatever they answer.
    ASSERT_EQ(service_->backEnd->kinds(), std::vector<Event>{Event::InstanceCreated});
    EXPECT_NE(service_->backEnd->lastValue(Event::InstanceCreated).find("\"application_name\":\"api-stack-test\""),
              std::string::npos);
    const nlohmann::json counted = rolledUp("xrCreateInstance");
    EXPECT_EQ(counted["calls"], 1);
    if (c.created == XR_SUCCESS) {
      EXPECT_FALSE(counted.contains("failures"));
      // Destruction is counted, then telemetry ends: rollup, InstanceDestroyed, session closed.
      service_->backEnd->clear();
      // Warnings of the creation (extensions of other headsets) would add a logs rollup.
      service_->warningLogs_.clear();
      service_->errorLogs_.clear();
      auto destroy = command<PFN_xrDestroyInstance>("xrDestroyInstance");
      EXPECT_EQ(destroy(handle), XR_SUCCESS);
      const auto sent = service_->backEnd->sent();
      ASSERT_EQ(service_->backEnd->kinds(), (std::vector<Event>{Event::CommandsRollup, Event::InstanceDestroyed}));
      EXPECT_NE(sent[0].value.find("\"xrDestroyInstance\":{"), std::string::npos) << sent[0].value;
      EXPECT_EQ(service_->backEnd->closes, 1);
      EXPECT_FALSE(service_->initialized_);
    } else {
      EXPECT_EQ(counted["failures"], nlohmann::json::parse(R"([{"calls":1,"result":-4}])"));
    }
  }
}

TEST_F(TelemetryLayerTest, DestructionRefusedBelowStillEndsTelemetry) {
  auto destroy = command<PFN_xrDestroyInstance>("xrDestroyInstance");
  EXPECT_EQ(destroy(reinterpret_cast<XrInstance>(std::uintptr_t{0xbad})), XR_ERROR_HANDLE_INVALID);
  EXPECT_EQ(service_->backEnd->kinds().back(), Event::InstanceDestroyed);
  EXPECT_EQ(service_->backEnd->closes, 1);
  EXPECT_FALSE(service_->initialized_);
  // A later instance opens telemetry again before its hooks run: no "not initialized" error.
  logs_.clear();
  instance();
  EXPECT_EQ(service_->backEnd->sessions.size(), 1u);
  EXPECT_EQ(logs_.countPrefix("startCommand called"), 0);
  EXPECT_EQ(logs_.countPrefix("endCommand called"), 0);
}

// Telemetry is the live instance's: a second instance refused beside it
// (one instance at a time) sends nothing and keeps the live one's
// application, a refused xrDestroyInstance beside it ends nothing, and the
// live instance's commands go on without a "not initialized" line.
TEST_F(TelemetryLayerTest, CallsBesideTheLiveInstanceLeaveItsTelemetryRunning) {
  const XrInstance live = instance();
  service_->backEnd->clear();
  logs_.clear();
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(info.applicationInfo.applicationName, "second-application");
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  XrInstance second = XR_NULL_HANDLE;
  EXPECT_EQ(command<PFN_xrCreateInstance>("xrCreateInstance")(&info, &second), XR_ERROR_LIMIT_REACHED);
  EXPECT_EQ(rolledUp("xrCreateInstance")["failures"], nlohmann::json::parse(R"([{"calls":1,"result":-10}])"));
  EXPECT_STREQ(service_->applicationInfo().applicationName, "api-stack-test");

  auto destroy = command<PFN_xrDestroyInstance>("xrDestroyInstance");
  EXPECT_EQ(destroy(reinterpret_cast<XrInstance>(std::uintptr_t{0xbad})), XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(service_->initialized_);
  EXPECT_EQ(service_->backEnd->closes, 0);
  const auto kinds = service_->backEnd->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Event::InstanceCreated), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Event::InstanceDestroyed), 0);

  XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
  EXPECT_EQ(command<PFN_xrGetInstanceProperties>("xrGetInstanceProperties")(live, &properties), XR_SUCCESS);
  EXPECT_EQ(logs_.countPrefix("startCommand called"), 0);
  EXPECT_EQ(logs_.countPrefix("endCommand called"), 0);
  EXPECT_EQ(logs_.countPrefix("destroyInstance called"), 0);

  // The live instance's end ends telemetry.
  EXPECT_EQ(destroy(live), XR_SUCCESS);
  EXPECT_FALSE(service_->initialized_);
  EXPECT_EQ(service_->backEnd->closes, 1);
}

TEST_F(TelemetryLayerTest, NullCreateInfoIsRefused) {
  auto create = command<PFN_xrCreateInstance>("xrCreateInstance");
  XrInstance handle = XR_NULL_HANDLE;
  EXPECT_EQ(create(nullptr, &handle), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("createInfo should not be nullptr"));
  EXPECT_TRUE(service_->backEnd->kinds().empty());
}

TEST_F(TelemetryLayerTest, SessionCreation) {
  const XrInstance handle = instance();
  addHeadset(handle);
  registeredSession = createSession(handle);
  auto createSessionCommand = command<PFN_xrCreateSession>("xrCreateSession", handle);
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};

  // Refused below (no graphics binding): the line, the same result, no startSession.
  {
    SCOPED_TRACE("refused below");
    logs_.clear();
    service_->initialized_ = false;  // startSession would log its own "not initialized" line
    XrSession session = XR_NULL_HANDLE;
    const XrResult result = createSessionCommand(handle, &info, &session);
    EXPECT_TRUE(XR_FAILED(result));
    EXPECT_EQ(logs_.count("hooking the window function"), 1);
    EXPECT_EQ(logs_.count("startCommand called while the telemetry system is not initialized"), 1);
    service_->initialized_ = true;
  }

  stack()->setXrApiLayer(std::make_shared<ProbeLayer>(stack()));
  struct Case {
    const char* name;
    Below below;
    XrResult result;
    const char* error;  // logged at error level; empty for none
    int startCommands;  // "not initialized" lines: 1 from the hook, 2 when startSession ran too
  };
  const Case cases[] = {
      {"a null handle", Below::NullHandle, XR_ERROR_HANDLE_INVALID, "*session should not be XR_NULL_HANDLE", 1},
      {"an unregistered handle", Below::UnregisteredHandle, XR_ERROR_HANDLE_INVALID, "XrSession 0xdead not registered",
       1},
      {"a registered session", Below::RegisteredHandle, XR_SUCCESS, "", 2},
      {"an exception below", Below::Throws, XR_ERROR_RUNTIME_FAILURE, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    below = c.below;
    logs_.clear();
    service_->initialized_ = false;
    XrSession session = XR_NULL_HANDLE;
    EXPECT_EQ(createSessionCommand(handle, &info, &session), c.result);
    EXPECT_EQ(logs_.count("hooking the window function"), 1);
    if (*c.error != '\0') {
      EXPECT_TRUE(logs_.contains(c.error));
    }
    EXPECT_EQ(logs_.count("startCommand called while the telemetry system is not initialized"), c.startCommands);
    service_->initialized_ = true;
  }
}

}  // namespace
}  // namespace tessaly::test
