// The data-forwarding manager and layer in process: a loopback server of ours
// plays the headset application, the manager's client connects to it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "../input/input_test_support.h"
#include "data_forwarding/sim_adb_service.h"
#include "data_forwarding/sim_api_layer_data_forwarding.h"
#include "data_forwarding/sim_data_forwarding_service.h"
#include "forwarding_test_server.h"
#include "standin_adb.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "tracking/hands/sim_hand_data_service.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;
using State = OmbrixPalmoController::State;
using data_forwarding::test::ForwardingTestServer;

// Each test joins one of these prefixes to a component suffix, so kLeft + "/x/click" is a full
// input path as the headset application would declare it.
const std::string kLeft = "/user/hand/left/input";
const std::string kRight = "/user/hand/right/input";

// Polls every 5 ms, since what it waits for happens on other threads. The predicate runs once more
// after the deadline, so a condition that became true during the last sleep still counts. It may
// run many times and must therefore bear repeating.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Remembers the thumbstick values handed to the input simulation.
struct RecordingInputSimulation : InputSimulationService {
  // The lock is held across the base call as well, so a test must release this mutex before it
  // does anything that leads back here. The mutex is not recursive, and a caller still holding it
  // would hang.
  void setPhysicalLumoControllerState(const PhysicalLumoController::State& state) override {
    std::lock_guard lock(mutex);
    sticks = state;
    InputSimulationService::setPhysicalLumoControllerState(state);
  }
  std::mutex mutex;
  PhysicalLumoController::State sticks{};
};

// Setting a value also selects the kind of the component state. A state built without any of these
// helpers has no kind at all, which the tests use for "no value".
dataforwarding::DeviceComponentState floatState(float v) {
  dataforwarding::DeviceComponentState s;
  s.set_floatstate(v);
  return s;
}
dataforwarding::DeviceComponentState boolState(bool v) {
  dataforwarding::DeviceComponentState s;
  s.set_booleanstate(v);
  return s;
}
dataforwarding::DeviceComponentState vec2State(float x, float y) {
  dataforwarding::DeviceComponentState s;
  s.mutable_vector2fstate()->set_x(x);
  s.mutable_vector2fstate()->set_y(y);
  return s;
}
// The velocity part is created even for the default of zero, so the message carries a velocity
// with every pose and not just with those that move.
dataforwarding::DeviceComponentState poseState(const XrPosef& pose, XrVector3f linear = {0, 0, 0}) {
  dataforwarding::DeviceComponentState s;
  auto* p = s.mutable_spacelocationstate()->mutable_pose();
  p->mutable_orientation()->set_x(pose.orientation.x);
  p->mutable_orientation()->set_y(pose.orientation.y);
  p->mutable_orientation()->set_z(pose.orientation.z);
  p->mutable_orientation()->set_w(pose.orientation.w);
  p->mutable_position()->set_x(pose.position.x);
  p->mutable_position()->set_y(pose.position.y);
  p->mutable_position()->set_z(pose.position.z);
  auto* v = s.mutable_spacelocationstate()->mutable_linearvelocity();
  v->set_x(linear.x);
  v->set_y(linear.y);
  v->set_z(linear.z);
  return s;
}

// The tolerance of 1e-4 takes up the rounding from turning positions by quaternions such as (0,
// 0.7071068, 0, 0.7071068), whose length is not exactly one.
void expectPosition(const XrPosef& pose, XrVector3f p, const char* what) {
  EXPECT_NEAR(pose.position.x, p.x, 1e-4) << what;
  EXPECT_NEAR(pose.position.y, p.y, 1e-4) << what;
  EXPECT_NEAR(pose.position.z, p.z, 1e-4) << what;
}

// Gives each test a fresh forwarding service, a recording input simulation and a session, with a
// loopback server to connect to. Tests either stream states through the server or hand a message
// straight to the service, which needs no waiting.
class ForwardingTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // The raw pointers below are taken after the new services are in place. They stay valid while
    // the service manager keeps those objects, so a test that replaced either service would leave
    // them dangling.
    freshService<DataForwardingService>();
    auto input = std::make_shared<RecordingInputSimulation>();
    ServiceManager::getInstance().setService<InputSimulationService>(input);
    input_ = input.get();
    forwarding_ = DataForwardingService::instance();
    session_ = makeSession();
    // The ADB service that dropping a connection reaches: made now, its first
    // refresh finished while the stand-in is on PATH.
    adb_.answerAll("");
    freshService<ADBService>();
    // Waits up to 500 rounds of 10 ms, or 5 s, for the first adb call to be recorded, and goes on
    // without failing if none comes. The further 50 ms leave that refresh time to finish.
    for (int i = 0; i < 500 && adb_.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    forwarding_->destroyConnection(session_);
    server_.shutdown();
    InputTest::TearDown();
  }
  // The order of the paths matters: the component state at index i of a later message belongs to
  // paths[i]. The result is read back from the service, because establishConnection reports a
  // failure through the log.
  bool connect(const std::vector<std::string>& paths) {
    server_.setDescription("/interaction_profiles/ombrix/palmo_controller", paths);
    forwarding_->establishConnection(std::make_shared<data_forwarding::Client>(server_.target()), session_);
    return forwarding_->hasConnection(session_);
  }
  // Builds the client's own message type, so a test can feed the service directly and check the
  // outcome on the next line.
  static data_forwarding::DeviceState message(std::vector<dataforwarding::DeviceComponentState> states) {
    data_forwarding::DeviceState m;
    m.componentStates = std::move(states);
    return m;
  }
  // Side 0 is left and 1 is right. The cast relies on both forwarded controllers holding this
  // State type. The state is returned by value because the copy it is read from dies with this
  // function.
  State controllerState(int side) const {
    auto copy = forwarding_->controllers()[static_cast<std::size_t>(side)]->copyCurrentState();
    return static_cast<const State&>(*copy);
  }

  // Dropping a connection stops the keep-awake broadcasts through the ADB
  // service: its adb is the stand-in, never a real one.
  adb_process_handler::test::StandinAdb adb_;
  ForwardingTestServer server_;
  DataForwardingService* forwarding_ = nullptr;
  RecordingInputSimulation* input_ = nullptr;
  std::shared_ptr<XrSessionData> session_;
};

// One row covers both hands: the suffix on each side and the State field that both are expected to
// write. The suffixes differ where the hands have different buttons, such as x and a.
struct BindingRow {
  const char* left;
  const char* right;
  std::function<float(const State&)> field;
};

TEST_F(ForwardingTest, EveryBoundPathDrivesItsField) {
  const std::vector<BindingRow> rows = {
      {"/x/click", "/a/click", [](const State& s) { return s.button1Click; }},
      {"/x/touch", "/a/touch", [](const State& s) { return s.button1Touch; }},
      {"/y/click", "/b/click", [](const State& s) { return s.button2Click; }},
      {"/y/touch", "/b/touch", [](const State& s) { return s.button2Touch; }},
      {"/menu/click", "/system/click", [](const State& s) { return s.menuClick; }},
      {"/squeeze/value", "/squeeze/value", [](const State& s) { return s.squeezeValue; }},
      {"/trigger/value", "/trigger/value", [](const State& s) { return s.triggerValue; }},
      {"/trigger/touch", "/trigger/touch", [](const State& s) { return s.triggerTouch; }},
      {"/thumbstick/x", "/thumbstick/x", [](const State& s) { return s.thumbstick.x; }},
      {"/thumbstick/y", "/thumbstick/y", [](const State& s) { return s.thumbstick.y; }},
      {"/thumbstick/click", "/thumbstick/click", [](const State& s) { return s.thumbstickClick; }},
      {"/thumbstick/touch", "/thumbstick/touch", [](const State& s) { return s.thumbstickTouch; }},
      {"/thumbrest/touch", "/thumbrest/touch", [](const State& s) { return s.thumbrestTouch; }},
      {"/thumbrest/force", "/thumbrest/force", [](const State& s) { return s.thumbrestForce; }},
      {"/stylus_qv/force", "/stylus_qv/force", [](const State& s) { return s.stylusForce; }},
      {"/trigger/curl_qv", "/trigger/curl_qv", [](const State& s) { return s.triggerCurl; }},
      {"/trigger/slide_qv", "/trigger/slide_qv", [](const State& s) { return s.triggerSlide; }},
      {"/trigger/proximity_qv", "/trigger/proximity_qv", [](const State& s) { return s.triggerProximity; }},
      {"/thumb_qv/proximity_qv", "/thumb_qv/proximity_qv", [](const State& s) { return s.thumbProximity; }},
      {"/thumb_vexa/proximity_vexa", "/thumb_vexa/proximity_vexa", [](const State& s) { return s.thumbProximity; }},
      {"/trigger/proximity_vexa", "/trigger/proximity_vexa", [](const State& s) { return s.triggerProximity; }},
      {"/trigger/curl_vexa", "/trigger/curl_vexa", [](const State& s) { return s.triggerCurl; }},
      {"/trigger/slide_vexa", "/trigger/slide_vexa", [](const State& s) { return s.triggerSlide; }},
      {"/trigger/force", "/trigger/force", [](const State& s) { return s.triggerForce; }},
  };
  // The 24 rows above give 48 paths over the two hands, and the two aim poses checked at the end
  // make 50. A new binding has to be added to the table and to this number together.
  EXPECT_EQ(kDataForwardingPathBindings.size(), 50u);
  // One path at a time, so that fields shared by two paths show each path's own write.
  std::vector<std::string> paths;
  // Left and right alternate, which lets the loop below find its way back from an index: i / 2 is
  // the row and an even i is the left hand. Index 9, for example, is row 4 on the right,
  // "/system/click".
  for (const BindingRow& row : rows) {
    paths.push_back(kLeft + row.left);
    paths.push_back(kRight + row.right);
  }
  ASSERT_TRUE(connect(paths));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The other states set no value, so fields shared by two paths keep this one's write.
    std::vector<dataforwarding::DeviceComponentState> states(paths.size());
    // Each path gets its own value, from 0.25 up to 47.25, so a write that landed from the wrong
    // index would show. These values are exact in a float.
    states[i] = floatState(0.25f + static_cast<float>(i));
    // Takes the pair of states straight from the conversion, without the calibration and the
    // controller update that processIncomingData brings in.
    auto [left, right] = forwarding_->populateControllerState(message(states));
    const BindingRow& row = rows[i / 2];
    const State& target = i % 2 == 0 ? left : right;
    const State& other = i % 2 == 0 ? right : left;
    EXPECT_FLOAT_EQ(row.field(target), 0.25f + static_cast<float>(i)) << paths[i];
    // The same field on the other hand must stay at zero, which catches a binding that writes to
    // the wrong side.
    EXPECT_FLOAT_EQ(row.field(other), 0.0f) << paths[i];
  }
  // The aim pose writes the locatable part.
  EXPECT_TRUE(kDataForwardingPathBindings.count(kLeft + "/aim/pose"));
  EXPECT_TRUE(kDataForwardingPathBindings.count(kRight + "/aim/pose"));
}

TEST_F(ForwardingTest, ValueKindsExtraStatesAndUnsupportedPaths) {
  ASSERT_TRUE(connect({kRight + "/a/click", kLeft + "/thumbstick/x", kRight + "/trigger/value", "/user/hand/left/input/nope",
                       kLeft + "/squeeze/value"}));
  // An unknown path is logged but does not refuse the connection. It still takes up its index, so
  // the squeeze path declared after it keeps index 4.
  EXPECT_TRUE(logs_.contains("Received unsupported component path: /user/hand/left/input/nope"));
  dataforwarding::DeviceComponentState empty;
  // By index: the boolean becomes 1.0 on the right button, the first pair fills both axes of the
  // left thumbstick, the second pair goes to the trigger value, the float falls on the unsupported
  // path, and the empty state belongs to the squeeze. The sixth state has no path and must be
  // passed over without reading past the bindings.
  auto [left, right] = forwarding_->populateControllerState(
      message({boolState(true), vec2State(0.5f, -0.5f), vec2State(0.75f, 0.9f), floatState(1.0f), empty,
               floatState(0.3f) /* beyond the declared components */}));
  EXPECT_FLOAT_EQ(right.button1Click, 1.0f);
  EXPECT_FLOAT_EQ(left.thumbstick.x, 0.5f);
  EXPECT_FLOAT_EQ(left.thumbstick.y, -0.5f);
  // A pair bound to a field other than thumbstick x writes x alone.
  EXPECT_FLOAT_EQ(right.triggerValue, 0.75f);
  // The second half of the pair, 0.9, must be dropped and not spill into another trigger field.
  EXPECT_FLOAT_EQ(right.triggerCurl, 0.0f);
  EXPECT_FLOAT_EQ(right.triggerTouch, 0.0f);
  EXPECT_FLOAT_EQ(left.squeezeValue, 0.0f);
  EXPECT_TRUE(logs_.contains("Data Forwarding: Unknown data type"));
}

// Follows one calibration through its life: the automatic first one, movement relative to it, the
// button combination with its one-second limit, and the explicit request. The steps build on each
// other, because every expected position depends on the raw pose at the last calibration.
TEST_F(ForwardingTest, CalibrationAndHeadRelativePoses) {
  ASSERT_TRUE(connect({kLeft + "/aim/pose", kRight + "/aim/pose", kLeft + "/x/click", kLeft + "/y/click",
                       kRight + "/a/click", kRight + "/b/click"}));
  // The left controller starts turned by 90 degrees about y and away from the origin, so
  // calibration has both a rotation and an offset to remove. The right one has an offset alone.
  const XrPosef leftRaw{{0, 0.7071068f, 0, 0.7071068f}, {1.0f, 0.9f, 2.0f}};
  const XrPosef rightRaw{{0, 0, 0, 1}, {-1.0f, 1.1f, 0.5f}};
  // Shifts the raw left pose and leaves the right one as it was. The order of the states must
  // match the connected paths: two poses, then X, Y, A and B.
  auto send = [&](XrVector3f leftShift, bool buttons) {
    XrPosef l = leftRaw;
    l.position = {l.position.x + leftShift.x, l.position.y + leftShift.y, l.position.z + leftShift.z};
    forwarding_->processIncomingData(message({poseState(l, {1, 0, 0}), poseState(rightRaw), boolState(buttons),
                                              boolState(buttons), boolState(buttons), boolState(buttons)}));
  };
  // The first state after loading calibrates without being asked.
  send({0, 0, 0}, false);
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.4f, -0.5f}, "left after first state");
  expectPosition(controllerState(1).location.pose, {0.3f, 1.4f, -0.5f}, "right after first state");
  // The raw w was 0.7071, so a result of 1 shows that calibration took out the turn as well as the
  // offset.
  EXPECT_NEAR(controllerState(0).location.pose.orientation.w, 1.0f, 1e-4);
  EXPECT_TRUE(controllerState(0).location.positionTracked);
  EXPECT_TRUE(controllerState(0).location.linearVelocityValid);
  // Moving the real controller moves the simulated one by as much, turned by the calibration.
  send({0, 0.1f, 0}, false);
  // The shift runs along y, the axis of the raw turn, so the rotation leaves it alone and 1.4 +
  // 0.1 gives 1.5.
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.5f, -0.5f}, "left moved up");
  // The simulated head carries both controllers along.
  setController(HandType::Left, [](State&) {});
  Headset::State head = headset_->currentState();
  head.location.pose.position = {0.0f, 1.7f, 1.0f};
  headset_->updateState(head);
  headset_->update();
  send({0, 0.1f, 0}, false);
  // The head went to z = 1.0, so both controllers go from z = -0.5 to 0.5, while the height keeps
  // the 0.1 gained before.
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.5f, 0.5f}, "left with the head moved");
  expectPosition(controllerState(1).location.pose, {0.3f, 1.4f, 0.5f}, "right with the head moved");
  // The head goes back to z = 0 so that the positions expected below are again those from before
  // the move.
  head.location.pose.position = {0.0f, 1.7f, 0.0f};
  headset_->updateState(head);
  headset_->update();
  // X+Y+A+B held: calibrates once more than a second has passed since the last one.
  std::this_thread::sleep_for(1100ms);
  // The combination is judged by the state the controllers had before this message. This one
  // therefore moves the controller as usual, to 1.4 + 0.2 = 1.6, and leaves the buttons pressed
  // for the next.
  send({0, 0.2f, 0}, true);  // the controllers did not show the buttons yet
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.6f, -0.5f}, "before the held buttons count");
  // Now the buttons count, and the raw pose with a shift of 0.3 becomes the new zero. Without
  // calibration the height would have been 1.7.
  send({0, 0.3f, 0}, true);
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.4f, -0.5f}, "calibrated by the buttons");
  // Measured from the new zero at 0.3, a shift of 0.4 is a rise of 0.1. Had holding the buttons
  // calibrated again, the height would have been 1.4.
  send({0, 0.4f, 0}, true);  // still held, less than a second later
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.5f, -0.5f}, "no second calibration within a second");
  // A requested calibration happens at the next state.
  forwarding_->calibrationRequested = true;
  // The shift is 0.3 below the last zero, so without calibration the height would be 1.1. The last
  // button calibration is still less than a second old, so a request does not wait for that limit.
  send({0, 0.0f, 0}, false);
  expectPosition(controllerState(0).location.pose, {-0.3f, 1.4f, -0.5f}, "requested calibration");
  // The request is used up by one state; otherwise each following state would calibrate again and
  // the controllers could not move.
  EXPECT_FALSE(forwarding_->calibrationRequested);
}

TEST_F(ForwardingTest, ThumbsticksMoveTheUserInsteadOfTheApplication) {
  ASSERT_TRUE(connect({kLeft + "/thumbstick/x", kRight + "/thumbstick/x"}));
  forwarding_->setMoveByThumbsticks(true);
  EXPECT_TRUE(forwarding_->getMoveByThumbsticks());
  // Both axes travel in the pair sent for "/thumbstick/x", so no path for y needs to be connected.
  forwarding_->processIncomingData(message({vec2State(0.5f, -0.25f), vec2State(-1.0f, 0.75f)}));
  // While the sticks move the user, the application must see them at rest, or one push would act
  // twice.
  EXPECT_FLOAT_EQ(controllerState(0).thumbstick.x, 0.0f);
  EXPECT_FLOAT_EQ(controllerState(1).thumbstick.y, 0.0f);
  {
    // The block ends the lock before the next processIncomingData, which may enter the recording
    // service and take the same mutex.
    std::lock_guard lock(input_->mutex);
    EXPECT_FLOAT_EQ(input_->sticks.leftThumbstickX, 0.5f);
    EXPECT_FLOAT_EQ(input_->sticks.leftThumbstickY, -0.25f);
    EXPECT_FLOAT_EQ(input_->sticks.rightThumbstickX, -1.0f);
    EXPECT_FLOAT_EQ(input_->sticks.rightThumbstickY, 0.75f);
  }
  forwarding_->setMoveByThumbsticks(false);
  forwarding_->processIncomingData(message({vec2State(0.5f, -0.25f), vec2State(-1.0f, 0.75f)}));
  EXPECT_FLOAT_EQ(controllerState(0).thumbstick.x, 0.5f);
  EXPECT_FLOAT_EQ(controllerState(1).thumbstick.y, 0.75f);
}

// The function edits five states that start at zero, in the order of the connected paths: 0
// squeeze, 1 trigger value, 2 trigger curl, 3 thumbrest touch, 4 thumbstick touch.
struct GestureCase {
  const char* name;
  std::function<void(std::vector<dataforwarding::DeviceComponentState>&)> set;
  const char* gesture;
};

// The shipped gestures configured for the life of the object, in a hand-data
// service made afresh; the quiet configuration and a fresh service afterwards.
class ShippedGestures {
 public:
  // The environment variable must already be set, as a std::string cannot be built from a null
  // pointer. The file it names is overwritten here and again in the destructor.
  ShippedGestures() : config_(std::getenv("VEXA_TESSALY_CONFIG_JSON")) {
    nlohmann::json files = nlohmann::json::object();
    for (const char* name : {"default", "poke", "pinch", "grab"}) {
      files[name] = (std::filesystem::path(HAND_ASSET_DIR) / (std::string(name) + ".json")).string();
    }
    write({{"log_level", "none"}, {"tracking", {{"hand", {{"joints_path", files}}}}}});
  }
  ~ShippedGestures() { write({{"log_level", "none"}}); }

 private:
  void write(const nlohmann::json& configuration) {
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the new service is made on the next line.
    std::ofstream(config_) << configuration.dump(1) << "\n";
    freshService<HandDataService>();
  }
  std::string config_;
};

TEST_F(ForwardingTest, WristsAndGesturesFollowTheForwardedControllers) {
  // Must come before the HandDataService pointer is taken below, since it replaces that service,
  // and must live until the last gesture has been checked.
  const ShippedGestures shipped;
  // squeeze, trigger value, trigger curl, thumbrest touch, thumbstick touch, aim pose
  ASSERT_TRUE(connect({kRight + "/squeeze/value", kRight + "/trigger/value", kRight + "/trigger/curl_qv",
                       kRight + "/thumbrest/touch", kRight + "/thumbstick/touch", kRight + "/aim/pose"}));
  auto tracker = std::make_shared<XrHandTrackerEXTData>(XR_NULL_HANDLE);
  XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT, nullptr, XR_HAND_RIGHT_EXT,
                                  XR_HAND_JOINT_SET_DEFAULT_EXT};
  ASSERT_EQ(tracker->create(session_, &info), XR_SUCCESS);
  // A squeeze alone stays "default": the thumb has to touch the thumbrest or the stick before a
  // press changes the gesture. With the thumb down, squeeze gives "poke", trigger gives "pinch",
  // and squeeze with curl gives "grab".
  const std::vector<GestureCase> cases = {
      {"thumb free", [](auto& s) { s[0] = floatState(1.0f); }, "default"},
      {"thumb down, squeeze", [](auto& s) { s[0] = floatState(1.0f); s[3] = floatState(1.0f); }, "poke"},
      {"thumb on stick, trigger", [](auto& s) { s[1] = floatState(1.0f); s[4] = floatState(1.0f); }, "pinch"},
      {"thumb down, squeeze and curl",
       [](auto& s) { s[0] = floatState(1.0f); s[2] = floatState(1.0f); s[3] = floatState(1.0f); }, "grab"},
      {"thumb down, nothing pressed", [](auto& s) { s[3] = floatState(1.0f); }, "default"},
  };
  HandDataService* hands = HandDataService::instance();
  for (const GestureCase& c : cases) {
    // Starting each case from zeros keeps the presses of the case before out of it. The pose is
    // added last, as index 5, to match the aim path.
    std::vector<dataforwarding::DeviceComponentState> states(5, floatState(0.0f));
    c.set(states);
    states.push_back(poseState({{0, 0, 0, 1}, {0.1f, 0.2f, 0.3f}}));
    forwarding_->processIncomingData(message(states));
    forwarding_->updateHandPose(tracker);
    // Checked first so that a gesture file that did not load shows up as such and not as a wrong
    // choice of gesture.
    ASSERT_TRUE(hands->hasGesture(c.gesture)) << c.gesture;
    EXPECT_EQ(hands->getHandGesture(XR_HAND_RIGHT_EXT), c.gesture) << c.name;
    const XrPosef wrist = hands->getWristPose(XR_HAND_RIGHT_EXT);
    // Compared with the controller and not with the raw (0.1, 0.2, 0.3), because the first state
    // calibrates and moves the pose.
    expectPosition(wrist, controllerState(1).location.pose.position, c.name);
  }
}

TEST_F(ForwardingTest, ConnectionLifecycle) {
  EXPECT_FALSE(forwarding_->hasConnection());
  // No server: logged, nothing recorded.
  forwarding_->establishConnection(std::make_shared<data_forwarding::Client>("127.0.0.1:1"), session_);
  // The failed attempt must leave no entry behind, so that the connect below starts from nothing.
  EXPECT_FALSE(forwarding_->hasConnection(session_));
  EXPECT_TRUE(logs_.contains("Data Forwarding: Cannot connect to the data forwarding server"));
  ASSERT_TRUE(connect({kRight + "/a/click"}));
  EXPECT_TRUE(forwarding_->hasConnection());
  EXPECT_TRUE(forwarding_->isObserving(session_));
  // Streamed states reach the controller; silence pauses.
  ASSERT_TRUE(server_.waitStreams(1));
  dataforwarding::DeviceState on;
  *on.add_componentstates() = boolState(true);
  server_.send(on);
  // The state now travels through the stream and arrives on another thread, so the test has to
  // poll. Nothing is sent after it, and that silence is what brings about the pause on the next
  // line.
  ASSERT_TRUE(eventually([&] { return controllerState(1).button1Click == 1.0f; }));
  ASSERT_TRUE(eventually([&] { return forwarding_->isConnectionPaused(session_); }));
  // The stream ends: no connection; connecting again replaces the ended client.
  server_.endStreams();
  ASSERT_TRUE(eventually([&] { return !forwarding_->hasConnection(session_); }));
  // The server has to accept streams again before the client can connect a second time.
  server_.reopen();
  ASSERT_TRUE(connect({kRight + "/a/click"}));
  // The count includes the first stream although that one has ended, so 2 means that the new
  // client's stream has arrived.
  ASSERT_TRUE(server_.waitStreams(2));
  forwarding_->destroyConnection(session_);
  EXPECT_FALSE(forwarding_->hasConnection(session_));
  EXPECT_FALSE(forwarding_->isObserving(session_));
}

// Runs an action through the whole chain: suggested binding, attached set, forwarded state, sync
// and read. The set is attached before the sync because the session syncs the sets attached to it.
TEST_F(ForwardingTest, ActionsSyncFromTheForwardedControllersWhileConnected) {
  auto set = makeActionSet("forwarded");
  auto click = makeAction(set, "a_click", XR_ACTION_TYPE_BOOLEAN_INPUT, {});
  ASSERT_EQ(suggest("/interaction_profiles/ombrix/palmo_controller", {{click, "/user/hand/right/input/a/click"}}),
            XR_SUCCESS);
  ASSERT_EQ(attach(session_, {set}), XR_SUCCESS);
  ASSERT_TRUE(connect({kRight + "/a/click"}));
  forwarding_->processIncomingData(message({boolState(true)}));
  XrActiveActionSet active{set->getHandle(), XR_NULL_PATH};
  XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO, nullptr, 1, &active};
  // The sync goes through the forwarding service, which puts its own controllers in place of the
  // simulated ones for this session.
  ASSERT_EQ(forwarding_->syncActions(session_, &info), XR_SUCCESS);
  XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
  ASSERT_EQ(click->getStateBoolean(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_TRUE(state.currentState);
  // The simulated right controller (not pressed) is not what the action saw.
  EXPECT_FLOAT_EQ(right_->currentState().button1Click, 0.0f);
}

}  // namespace
}  // namespace tessaly::test
