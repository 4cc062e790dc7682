// Writers of the simulated devices on different threads, as an engine and
// the runtime meet: the frame thread's input simulation moves the head, the
// controllers and clicks the hands' microgestures every frame, while the
// application requests a refresh rate, plays haptics or sets an input on
// another thread, and xrPollEvent adopts the next states on a third. Each
// writer's change stays: none of them writes back a copy over another's.

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <openxr/tessaly_openxr.h>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "input_simulation/sim_input_source_manager.h"
#include "input_test_support.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "settings/sim_settings_service.h"
#include "sim_api_layer_core.h"
#include "sim_api_layer_qv_display_refresh_rate.h"
#include "sim_instance_data.h"
#include "sim_service_manager.h"
#include "tracking/hands/sim_hand_interaction_profile.h"

namespace tessaly::test {
namespace {

using K = Keyboard::KeyBindings;
constexpr long long kPeriod72Hz = 1000000000LL / 72;
// Enough rounds that a writer racing another one loses changes in every run.
constexpr int kRounds = 20000;

class DeviceWriters : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // A world whose instance reports refresh-rate changes, with hands beside the controllers.
    destroyInstanceRecord(instance_);
    freshService<ControllerService>();
    freshService<InputSourceService>();
    instance_ = makeInstance({"XR_QV_display_refresh_rate"});
    ASSERT_NE(instance_, nullptr);
    ControllerService* controllers = ControllerService::instance();
    headset_ = controllers->getController<Headset>(head_);
    left_ = controllers->getController<OmbrixPalmoController>(leftHand_);
    right_ = controllers->getController<OmbrixPalmoController>(rightHand_);
    hand_ = std::make_shared<Hand>(XR_HAND_LEFT_EXT);
    ASSERT_EQ(controllers->registerController(leftHand_, hand_), XR_SUCCESS);
    session_ = makeSession(true);
    manager_.setMovementSpeed(1.0f);
    manager_.setWindowFocused(true);
    SettingsService::instance()->setUseBodyLockedControllerMode(false);
  }

  // One step of the input simulation, as the frame thread runs it at every
  // xrEndFrame, with `held` keys down.
  void step(const std::vector<K>& held) {
    Keyboard::KeyStates keys{};
    for (K key : held) {
      keys[Keyboard::index(key)] = true;
    }
    manager_.setKeyboardState(keys);
    manager_.setMouseState({});
    manager_.setGamepadState({});
    manager_.processInput(*session_, kPeriod72Hz, false);
  }
  // The frame thread: steps until `stop`, counted.
  std::thread frames(const std::vector<K>& held, std::atomic<bool>& stop, std::atomic<int>& count) {
    return std::thread([this, held, &stop, &count] {
      while (!stop.load()) {
        step(held);
        ++count;
      }
    });
  }

  // What xrPollEvent delivers until none is left.
  std::vector<XrEventDataBuffer> poll() {
    std::vector<XrEventDataBuffer> events;
    for (;;) {
      XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
      if (XrApiLayerCore::impl_xrPollEvent(instance_->getHandle(), &buffer) != XR_SUCCESS) {
        return events;
      }
      events.push_back(buffer);
    }
  }

  InputSimulationManager manager_;
  std::shared_ptr<Hand> hand_;
  std::shared_ptr<XrSessionData> session_;
};

TEST_F(DeviceWriters, ARefreshRateRequestedWhileTheHeadMovesIsTheRateInForce) {
  const XrSession session = session_->getHandle();
  const std::vector<float> rates = instance_->deviceProfile()->displayRefreshRates();
  ASSERT_GE(rates.size(), 2u);
  const float initial = headset_->currentState().displayRefreshRate;
  poll();
  // One frame's step forward, the same in every frame (the head does not turn).
  const float startZ = headset_->nextState().location.pose.position.z;
  step({K::MoveForward});
  const float step = headset_->nextState().location.pose.position.z - startZ;
  ASSERT_NE(step, 0.0f);

  // xrPollEvent on a thread of its own, as engines poll.
  std::atomic<bool> stop{false};
  std::atomic<int> moved{0};
  std::vector<XrEventDataDisplayRefreshRateChangedQV> changes;
  std::thread events([&] {
    while (!stop.load()) {
      for (const XrEventDataBuffer& event : poll()) {
        if (event.type == XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV) {
          changes.push_back(reinterpret_cast<const XrEventDataDisplayRefreshRateChangedQV&>(event));
        }
      }
    }
  });
  std::thread frameThread = frames({K::MoveForward}, stop, moved);
  int lost = 0;
  float requested = initial;
  for (int i = 0; i < kRounds; ++i) {
    requested = rates[static_cast<std::size_t>(i) % rates.size()];
    ASSERT_EQ(XrApiLayerQVDisplayRefreshRate::impl_xrRequestDisplayRefreshRateQV(session, requested), XR_SUCCESS);
    float rate = 0.0f;
    ASSERT_EQ(XrApiLayerQVDisplayRefreshRate::impl_xrGetDisplayRefreshRateQV(session, &rate), XR_SUCCESS);
    if (rate != requested) {
      ++lost;
    }
  }
  // The last request names a rate other than the one the headset started at.
  if (requested == initial) {
    requested = rates[(std::find(rates.begin(), rates.end(), initial) - rates.begin() + 1) % rates.size()];
    ASSERT_EQ(XrApiLayerQVDisplayRefreshRate::impl_xrRequestDisplayRefreshRateQV(session, requested), XR_SUCCESS);
  }
  // A few more frames move the head after the last request.
  for (const int until = moved.load() + 20; moved.load() < until;) {
    std::this_thread::yield();
  }
  stop = true;
  frameThread.join();
  events.join();
  for (const XrEventDataBuffer& event : poll()) {
    if (event.type == XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV) {
      changes.push_back(reinterpret_cast<const XrEventDataDisplayRefreshRateChangedQV&>(event));
    }
  }

  EXPECT_EQ(lost, 0) << "requests written over by the head's motion";
  float rate = 0.0f;
  ASSERT_EQ(XrApiLayerQVDisplayRefreshRate::impl_xrGetDisplayRefreshRateQV(session, &rate), XR_SUCCESS);
  EXPECT_EQ(rate, requested) << "the last request is the rate in force";
  EXPECT_EQ(headset_->currentState().displayRefreshRate, requested);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().toDisplayRefreshRate, requested) << "the last change reported is to the last request";
  // The changes reported follow one another.
  float from = initial;
  for (const auto& change : changes) {
    EXPECT_EQ(change.fromDisplayRefreshRate, from);
    EXPECT_NE(change.toDisplayRefreshRate, change.fromDisplayRefreshRate);
    from = change.toDisplayRefreshRate;
  }
  // Every frame's step stayed: none was written over by a request.
  float z = startZ + step;
  for (int i = 0; i < moved.load(); ++i) {
    z += step;
  }
  EXPECT_EQ(headset_->nextState().location.pose.position.z, z) << "steps of the head were dropped";
}

// One writer of the application's (its thread: the test's) against the input
// simulation on the frame thread, for each device kind with such a writer.
class DeviceWriterRows;
// Round i's write and its check: whether the device shows the write right after it.
using Write = std::function<bool(int)>;
struct WriterCase {
  const char* name;
  std::vector<K> held;  // what the frame thread's input simulation does meanwhile
  std::function<Write(DeviceWriterRows&)> make;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class DeviceWriterRows : public DeviceWriters, public ::testing::WithParamInterface<WriterCase> {
 public:
  std::shared_ptr<InteractionProfile> palmo() const {
    return InputSourceService::instance()->getInteractionProfile(instance_,
                                                                 path("/interaction_profiles/ombrix/palmo_controller"));
  }
  std::shared_ptr<XrInstanceData> instance() const { return instance_; }
  std::shared_ptr<OmbrixPalmoController> left() const { return left_; }
  std::shared_ptr<Hand> hand() const { return hand_; }
  XrPath leftHand() const { return leftHand_; }
  XrResult suggestBinding(const std::shared_ptr<XrActionData>& action, const char* binding) {
    return suggest("/interaction_profiles/ombrix/palmo_controller", {{action, binding}});
  }
};

TEST_P(DeviceWriterRows, EveryWriteStaysAndSoDoesEveryMove) {
  const Write write = GetParam().make(*this);
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<bool> stop{false};
  std::atomic<int> frameCount{0};
  std::thread frameThread = frames(GetParam().held, stop, frameCount);
  int lost = 0;
  for (int i = 1; i <= kRounds; ++i) {
    if (!write(i)) {
      ++lost;
    }
  }
  stop = true;
  frameThread.join();
  EXPECT_EQ(lost, 0) << "writes written over by the input simulation";
  // A frame's move (and microgesture click), then a write before the next
  // update: both stay.
  hand_->update();
  hand_->update();
  ASSERT_EQ(hand_->currentState().swipeForwardClick, 0.0f);
  const XrPosef before = left_->currentState().location.pose;
  step(GetParam().held);
  const XrPosef moved = left_->nextState().location.pose;
  ASSERT_NE(moved.position.z, before.position.z);
  write(kRounds + 1);  // each writer makes its write current
  left_->update();
  EXPECT_EQ(left_->currentState().location.pose.position.z, moved.position.z) << "the write dropped the move";
  const std::vector<K>& held = GetParam().held;
  const bool clicks = std::find(held.begin(), held.end(), K::ThumbstickUp) != held.end();
  EXPECT_EQ(hand_->currentState().swipeForwardClick, clicks ? 1.0f : 0.0f) << "the write dropped the click";
}

const WriterCase kWriters[] = {
    {"ControllerHaptics",  // xrApplyHapticFeedback, while the controller moves
     {K::MoveForward},
     [](DeviceWriterRows& t) -> Write {
       auto set = makeActionSet(t.instance(), "buzz");
       auto buzz = makeAction(set, "buzz", XR_ACTION_TYPE_VIBRATION_OUTPUT, {t.leftHand()});
       EXPECT_EQ(t.suggestBinding(buzz, "/user/hand/left/output/haptic"), XR_SUCCESS);
       return [&t, buzz](int i) {
         XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
         vibration.duration = 1000000;
         vibration.frequency = 100.0f;
         vibration.amplitude = static_cast<float>(i % 1000) / 1000.0f;
         t.palmo()->applyHapticFeedback(buzz, t.leftHand(), reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
         return t.left()->currentState().hapticAmplitude == vibration.amplitude;
       };
     }},
    {"HandInput",  // what xrSetInputDeviceStateFloatEXT writes, while the keyboard clicks microgestures
     {K::MoveForward, K::ThumbstickUp},
     [](DeviceWriterRows& t) -> Write {
       auto profile = std::make_shared<HandInteractionExtProfile>(t.instance()->enabledExtensions());
       return [&t, profile](int i) {
         const float value = static_cast<float>(i % 1000) / 1000.0f;
         profile->tryUpdateFloatFieldState(t.hand(), path("/user/hand/left/input/pinch_ext/value"), value);
         return t.hand()->currentState().pinchValue == value;
       };
     }},
};

INSTANTIATE_TEST_SUITE_P(Writers, DeviceWriterRows, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly::test
