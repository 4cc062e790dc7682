#pragma once

// Writers of new poses into the simulated devices: the headset of an instance,
// the two Palmo controllers (found by top-level path) and the wrists of the two
// simulated hands (kept by the hand-data service). Each copies the device's
// next state, changes it and hands it back.

#include <openxr/openxr.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input_device/sim_headset.h"
#include "input_simulation/sim_gamepad.h"
#include "input_simulation/sim_input_source_manager.h"
#include "input_simulation/sim_keyboard.h"
#include "input_simulation/sim_mouse.h"
#include "sim_pose.h"

namespace tessaly {

class XrInstanceData;
class XrSessionData;

class HeadsetSimulation {
 public:
  using Functor = std::function<std::optional<Headset::State>(const Headset::State&, const Keyboard::KeyStates&,
                                                              const Mouse::State&, const Gamepad::State&)>;

  // Moves the instance's headset by `delta` metres and records `velocity`.
  static void updatePosition(const std::shared_ptr<XrInstanceData>& instance, const XrVector3fImpl& delta,
                             const XrVector3fImpl& velocity);
  // Turns the instance's headset by an Euler-angle delta (pitch, yaw, roll) in degrees.
  static void updateRotation(const std::shared_ptr<XrInstanceData>& instance, const XrVector3fImpl& eulerDelta);
  // Runs the registered functors over the state, each seeing the result of the one before.
  static Headset::State updateSimulationFunctors(Headset::State state);
  // The process-wide functor list; nothing in the runtime adds to it.
  static std::vector<std::shared_ptr<Functor>>& functors();
};

class PalmoControllerSimulation {
 public:
  static void updatePosition(const std::shared_ptr<XrInstanceData>& instance, HandType hand, const XrVector3f& delta,
                             const XrVector3f& velocity);
  // Carries the controller with a head motion: pose := motion · pose.
  static void updateRotationAttachedToHead(const std::shared_ptr<XrInstanceData>& instance, HandType hand,
                                           const XrPosefImpl& headMotion);
  // Turns the controller in place about axes fixed to the head.
  static void updateRotationDetachedFromHead(const std::shared_ptr<XrInstanceData>& instance, HandType hand,
                                             const XrQuaternionf& rotation, const XrPosefImpl& headPose);
};

class HandSimulation {
 public:
  static constexpr const char* kDefaultGesture = "default";
  static constexpr const char* kPokeGesture = "poke";
  static constexpr const char* kPinchGesture = "pinch";
  static constexpr const char* kGrabGesture = "grab";
  static const std::vector<std::string> GestureNames;

  static void updatePosition(const XrSessionData& session, XrHandEXT hand, const XrVector3f& delta);
  static void updateRotationAttachedToHead(const XrSessionData& session, XrHandEXT hand, const XrPosefImpl& headMotion);
  static void updateRotationDetachedFromHead(const XrSessionData& session, XrHandEXT hand, const XrQuaternionf& rotation,
                                             const XrPosefImpl& headPose);
};

}  // namespace tessaly
