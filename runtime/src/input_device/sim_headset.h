#pragma once

#include <openxr/openxr.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "input_device/sim_controller.h"

namespace tessaly {

class XrInstanceData;

// The simulated headset, registered under /user/head.
class Headset : public Controller<Headset> {
 public:
  // `location` is the head pose in the stage.
  struct State : IState {
    float ipd = 0.06f;
    std::array<XrFovf, 2> fov{};
    float displayRefreshRate = 72.0f;
    float eyeAngle = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    float roll = 0.0f;
    bool userPresent = true;

    // The two eye poses relative to the head, eye 0 (left) then eye 1 (right).
    std::array<XrPosef, 2> computeViewPoses() const;
    // Adds pitch, yaw and roll changes in degrees (x, y, z) and rebuilds the
    // orientation of `location`: pitch held in [-80, 80], yaw kept in
    // (-360, 360), roll held in [-30, 30].
    void updateEulerAngles(const XrVector3f& deltaDegrees);
  };

  static constexpr float kInitialIpd = 0.06f;
  // The start rate when the instance has no device profile; otherwise the
  // profile's default rate.
  static constexpr float kInitialDisplayRefreshRate = 72.0f;

  explicit Headset(const std::shared_ptr<XrInstanceData>& instance);

  // Adds `instance` to the instances the headset serves, one at a time: the
  // oldest one still alive gets its events and lends its device profile to
  // the field of view. An application that makes a new instance, before or
  // after it destroys the old one, is served by the new one once the old one
  // is gone.
  void bindInstance(const std::shared_ptr<XrInstanceData>& instance);

  // Takes the next state as current: refreshes the field of view from the
  // instance's device profile and queues the refresh-rate and user-presence
  // events of the extensions the instance enabled.
  void update() override;
  // Copies of the current and the next state, taken under the state lock:
  // the headset is read on every thread of the application (xrWaitFrame,
  // xrEndFrame's composition, xrLocateViews on an engine's render thread)
  // while xrPollEvent updates it on another.
  State currentState() const { return states_.current(); }
  State nextState() const { return states_.next(); }
  // Changes the next state in one step under the state lock and stamps it:
  // a refresh-rate request on the application's thread and the head's
  // motion on the frame thread each change their own fields of the same
  // record. `change` must not call the headset.
  void changeNextState(const std::function<void(State&)>& change);
  // Replaces the next state and stamps it; throws std::bad_cast for another device's record.
  void updateState(const IState& state) override;
  void changeState(const std::function<void(IState&)>& change) override;
  std::unique_ptr<IState> copyCurrentState() const override { return states_.copyCurrent(); }
  std::unique_ptr<IState> copyNextState() const override { return states_.copyNext(); }

 private:
  struct Served {
    std::weak_ptr<XrInstanceData> instance;
    bool refreshRateEvents = false;  // XR_QV_display_refresh_rate enabled on it
    bool commonEvents = false;       // XR_QV_common_events enabled on it
  };
  // Taken before the state lock when both are held (update()).
  std::mutex instancesMutex_;
  std::vector<Served> instances_;  // in the order they were bound
  DeviceStates<State> states_;
};

}  // namespace tessaly
