// The Inputs window's movement controls on a headless ImGui context: they
// appear once the session has a body, face or eye tracker; the checkbox turns
// the headset sync on and the button restarts the recorded movement.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_headset.h"
#include "input_simulation/sim_input_source_manager.h"
#include "movement_test_support.h"
#include "runtime_test_support.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "tracking_test_support.h"
#include "ui_subsystem/sim_input_data_window.h"

namespace tessaly {
namespace {

// Serves both as the text to look for and as the label the ImGui ID is computed from, so it must
// equal the window's own header label exactly.
constexpr const char* kHeader = "Movement Tracking Controls";

// Builds an instance, a session, a head device and a LOCAL space directly in the registries, then
// an ImGui context without a renderer. Tests move time by adding to now_.
class InputsMovementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services read the time through this lambda, which refers to the fixture, so it may only
    // be called while the fixture exists.
    test::freshMovementServices([this] { return now_; });
    test::configureRecording(test::writeRecording(test::movementJson().dump(), ".json"));
    test::freshService<InputSourceService>();
    XrInstance handle = XR_NULL_HANDLE;
    ASSERT_EQ(test::createInstanceRecord(handle, "inputs-movement", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
    instance_ = ObjectRegistry::getInstance()->getPtr(handle);
    InputSourceService::instance()->registerInstance(instance_);
    session_ = ObjectRegistry::getInstance()->getPtr(test::createSessionRecord(instance_));
    test::freshService<ControllerService>();
    ControllerService::instance()->registerController(PathService::instance()->getTopLevelPath(TopLevelPathID::Head),
                                                      std::make_shared<Headset>(instance_));
    XrSpace local = XR_NULL_HANDLE;
    ASSERT_EQ((XrHandleImpl<XrSpace, XrSpaceData>::createHandle(local, session_, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                                 XrPosef{{0, 0, 0, 1}, {0, 0, 0}})),
              XR_SUCCESS);
    local_ = ObjectRegistry::getInstance()->getPtr(local);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither loads nor saves window settings, so a run does not depend
    // on an earlier one.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1600.0f, 1200.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // NewFrame needs a built font atlas, and no renderer backend is here to build it.
    io.Fonts->Build();
    window_ = std::make_shared<InputDataWindow>(nullptr);
  }
  void TearDown() override {
    ImGui::DestroyContext();
    test::destroyInstanceRecord(instance_);
  }

  // One frame of the window inside a host window; `before` runs in the host first.
  template <class Before>
  std::string frame(Before before) {
    ImGui::NewFrame();
    ImGui::SetNextWindowSize(ImVec2(1200.0f, 1100.0f));
    ImGui::Begin("host");
    before();
    // Logging starts after the callback has run, so the text returned holds what the window under
    // test draws.
    ImGui::LogToBuffer();
    window_->render(session_, nullptr);
    // Copied before LogFinish, which clears the buffer.
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return text;
  }
  std::string frame() {
    return frame([] {});
  }
  // Activates a widget of the window by its label, as a click would.
  void press(const char* label) {
    // The ID is computed inside the host window, where the widget is drawn too; a widget under a
    // further ID scope would not be found this way. ImGui acts on the request in a later frame,
    // hence the two frames that follow.
    frame([&] { ImGui::ActivateItem(ImGui::GetID(label)); });
    frame();
    frame();
  }

  // Makes the handle through the registry and not through the extension's create function, so the
  // service has to be told to initialise the tracker here.
  std::shared_ptr<XrBodyTrackerQVData> bodyTracker() {
    XrBodyTrackerCreateInfoQV info{XR_TYPE_BODY_TRACKER_CREATE_INFO_QV, nullptr, XR_BODY_JOINT_SET_DEFAULT_QV};
    XrBodyTrackerQV handle = XR_NULL_HANDLE;
    EXPECT_EQ((XrHandleImpl<XrBodyTrackerQV, XrBodyTrackerQVData>::createHandle(handle, session_, &info)), XR_SUCCESS);
    auto tracker = ObjectRegistry::getInstance()->getPtr(handle);
    EXPECT_EQ(XrBodyService::instance()->initializeBodyTracker(tracker), XR_SUCCESS);
    return tracker;
  }
  // The recorded frame joint 0 of the tracker comes from; -1 when none.
  int bodyFrame(const std::shared_ptr<XrBodyTrackerQVData>& tracker) {
    XrBodyJointLocationQV joints[70];
    XrBodyJointLocationsQV locations{XR_TYPE_BODY_JOINT_LOCATIONS_QV};
    locations.jointCount = 70;
    locations.jointLocations = joints;
    // The array holds the 70 joints of the default set, the same set that bodyTracker asks for.
    if (tracker->getBodyJointsData(XrTimeImpl::now(), local_, &locations) != XR_SUCCESS) {
      return -1;
    }
    // Only the first three recorded frames are compared, so a pose from elsewhere also gives -1.
    for (int k = 0; k < 3; ++k) {
      if (test::nearPose(joints[0].pose, test::recordedJoint(k, 0))) {
        return k;
      }
    }
    return -1;
  }

  // The clock the services see. It stands still unless a test changes it, so drawing frames takes
  // no recorded time.
  double now_ = 50.0;
  std::shared_ptr<XrInstanceData> instance_;
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrSpaceData> local_;
  std::shared_ptr<InputDataWindow> window_;
};

TEST_F(InputsMovementTest, ControlsAppearWithATrackerAndRestartTheMovement) {
  // Without a tracker the controls must be missing, which gives the next check its meaning.
  EXPECT_EQ(frame().find(kHeader), std::string::npos);
  auto tracker = bodyTracker();
  EXPECT_NE(frame().find(kHeader), std::string::npos);
  // Open the header as a click on it would.
  const std::string open = frame([] { ImGui::GetStateStorage()->SetInt(ImGui::GetID(kHeader), 1); });
  const std::string text = frame();
  EXPECT_NE(text.find(" Play random movement "), std::string::npos) << text;
  EXPECT_NE(text.find(" Sync headset with movement tracking "), std::string::npos) << text;

  // A whole second is longer than the 0.25 in which the restarted movement reaches frame 2 below,
  // so frame 0 shows that playback really stands still.
  now_ += 1.0;
  EXPECT_EQ(bodyFrame(tracker), 0) << "stopped on the first frame until a restart";
  EXPECT_FALSE(XrBodyService::instance()->isSyncHeadsetPose());
  press(" Sync headset with movement tracking ");
  EXPECT_TRUE(XrBodyService::instance()->isSyncHeadsetPose());
  // Pressing draws three frames but leaves the clock at 51.0, so the movement restarts there:
  // frame 1 is expected at 51.15 and frame 2 at 51.25.
  press(" Play random movement ");
  now_ += 0.15;
  EXPECT_EQ(bodyFrame(tracker), 1);
  now_ += 0.1;
  EXPECT_EQ(bodyFrame(tracker), 2);
  // The clock has not moved since the line above, yet the first frame is expected: once the last
  // frame has been answered, the next query is back at the start. An additional query in between
  // would therefore change this result.
  EXPECT_EQ(bodyFrame(tracker), 0);
}

}  // namespace
}  // namespace tessaly
