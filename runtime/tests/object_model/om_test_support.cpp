/*
 * Builds the fixture the object-model tests run on. SetUp installs a fixed list of extensions and
 * new services, then makes an instance and registers a headset for it; TearDown destroys that
 * instance. The frame helpers take a session through wait, begin and end, and focus() builds on
 * them to reach the FOCUSED state. The event helpers turn queued events into states and sessions
 * that a test can compare.
 */
#include "om_test_support.h"

#include <cstring>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_api_stack.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"

namespace tessaly::test {

namespace {

// Set before any service exists.
const QuietTestHome environment("tessaly_om");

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

}  // namespace

void ObjectModelTest::SetUp() {
  // The extension list and the services are in place before the instance is made, and the headset
  // comes last because it needs the instance.
  ServiceManager::getInstance().setService<XrApiStack>(std::make_shared<TestApiStack>());
  freshService<ControllerService>();
  freshService<InputSourceService>();
  freshService<PassthroughService>();
  freshService<CompositorService>();
  instance_ = createInstance();
  ASSERT_NE(instance_, nullptr);
  headset_ = std::make_shared<Headset>(instance_);
  const XrPath head = PathService::instance()->getTopLevelPath(TopLevelPathID::Head);
  ASSERT_EQ(ControllerService::instance()->registerController(head, headset_), XR_SUCCESS);
  // Drops the lines logged during set-up, so tests that compare the whole log see only their own.
  logs_.clear();
}

void ObjectModelTest::TearDown() {
  destroyInstanceRecord(instance_);
  instance_.reset();
  headset_.reset();
}

// Hands back both handle and result without checking them, so a test can also expect creation to
// fail.
XrInstance ObjectModelTest::createInstanceHandle(const std::vector<const char*>& extensions, XrVersion apiVersion,
                                                 XrResult& result) {
  XrInstance handle = XR_NULL_HANDLE;
  result = createInstanceRecord(handle, "object-model-test", extensions, apiVersion);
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
  return ObjectRegistry::getInstance()->getPtr(createSessionRecord(instance));
}

std::shared_ptr<XrSessionData> ObjectModelTest::runningSession(const std::shared_ptr<XrInstanceData>& instance) {
  auto session = createSession(instance);
  beginSessionRecord(session);
  return session;
}

// Ends an opaque frame without layers and returns the first failure. A discarded earlier frame is
// a success code and does not stop it. The caller's state is filled in only after wait and begin
// have succeeded, even if the end then fails.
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
  // Two states are queued, so it takes two updates to get to FOCUSED.
  session->updateSessionState();
  session->updateSessionState();
  ASSERT_EQ(session->getSessionState(), XR_SESSION_STATE_FOCUSED);
}

// Empties the whole queue and keeps the order of the state changes. Events of other types are
// dropped, so look for those before calling this.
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
  // Starts from the headset's next state, so that only the refresh rate differs.
  Headset::State state = headset_->nextState();
  state.displayRefreshRate = hz;
  headset_->updateState(state);
  headset_->update();
}

XrSessionState stateOf(const XrEventImpl& event) {
  XrEventDataSessionStateChanged changed{};
  // The copy is limited to the smaller size; a shorter event leaves the remaining fields zero.
  std::memcpy(&changed, event.data(), std::min(event.size(), sizeof(changed)));
  return changed.state;
}

XrSession sessionOf(const XrEventImpl& event) {
  XrEventDataSessionStateChanged changed{};
  std::memcpy(&changed, event.data(), std::min(event.size(), sizeof(changed)));
  return changed.session;
}

}  // namespace tessaly::test
