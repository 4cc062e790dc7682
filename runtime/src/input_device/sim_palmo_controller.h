#pragma once

#include <openxr/openxr.h>

#include <functional>
#include <mutex>

#include "input_device/sim_controller.h"
#include "input_simulation/sim_input_source_manager.h"

namespace tessaly {

// A simulated Palmo controller, registered under /user/hand/left or /user/hand/right.
class OmbrixPalmoController : public Controller<OmbrixPalmoController> {
 public:
  // Every input is a float; buttons and touches hold 0.0 or 1.0. `location`
  // is the base pose from which the grip, aim, pinch and poke poses are derived.
  struct State : IState {
    float button1Click = 0.0f;  // X (left) or A (right)
    float button1Touch = 0.0f;
    float button2Click = 0.0f;  // Y (left) or B (right)
    float button2Touch = 0.0f;
    float menuClick = 0.0f;  // menu (left) or system (right)
    float squeezeValue = 0.0f;
    float triggerValue = 0.0f;
    float triggerTouch = 0.0f;
    float triggerCurl = 0.0f;
    float triggerSlide = 0.0f;
    float triggerProximity = 0.0f;
    float triggerForce = 0.0f;
    XrVector2f thumbstick{0.0f, 0.0f};
    float thumbstickTouch = 0.0f;
    float thumbstickClick = 0.0f;
    float thumbrestTouch = 0.0f;
    float thumbrestForce = 0.0f;
    float stylusForce = 0.0f;
    float thumbProximity = 0.0f;
    XrTime hapticStartTime = 0;
    XrDuration hapticDuration = 0;
    float hapticFrequency = 0.0f;
    float hapticAmplitude = 0.0f;
  };

  static constexpr XrPosef kDefaultPoseLeft{{0.0f, 0.0f, 0.0f, 1.0f}, {-0.3f, 1.4f, -0.5f}};
  static constexpr XrPosef kDefaultPoseRight{{0.0f, 0.0f, 0.0f, 1.0f}, {0.3f, 1.4f, -0.5f}};

  // Display names of the inputs, as the interaction profiles show them.
  static constexpr const char* kXButtonLocName = "X";
  static constexpr const char* kYButtonLocName = "Y";
  static constexpr const char* kAButtonLocName = "A";
  static constexpr const char* kBButtonLocName = "B";
  static constexpr const char* kMenuButtonLocName = "Menu";
  static constexpr const char* kSystemButtonLocName = "System";
  static constexpr const char* kSqueezeLocName = "Grip";
  static constexpr const char* kTriggerLocName = "Trigger";
  static constexpr const char* kThumbstickLocName = "Thumbstick";
  static constexpr const char* kThumbrestLocName = "Thumbrest";
  static constexpr const char* kStylusLocName = "Stylus";
  static constexpr const char* kPoseLocName = "Pose";
  static constexpr const char* kHapticLocName = "Haptic";

  explicit OmbrixPalmoController(HandType hand);

  HandType hand() const { return hand_; }

  void update() override;
  // Copies of the current and the next state, taken under the state lock.
  State currentState() const { return states_.current(); }
  State nextState() const { return states_.next(); }
  // Changes the next state in one step under the state lock and stamps it:
  // the input simulation moves the controller on the frame thread while the
  // application's haptics change its haptic fields. `change` must not call
  // the controller.
  void changeNextState(const std::function<void(State&)>& change);
  // Replaces the next state and stamps it; throws std::bad_cast for another device's record.
  void updateState(const IState& state) override;
  void changeState(const std::function<void(IState&)>& change) override;
  std::unique_ptr<IState> copyCurrentState() const override { return states_.copyCurrent(); }
  std::unique_ptr<IState> copyNextState() const override { return states_.copyNext(); }

 private:
  HandType hand_;
  DeviceStates<State> states_;
};

}  // namespace tessaly
