#pragma once

// Turns the controller states streamed by a real headset into the state of two
// simulated Palmo controllers of its own, one per hand: calibrated against the
// default controller poses, composed with the simulated head, with the
// thumbsticks optionally driving the simulated user's movement. While a
// session has a live connection, the data-forwarding layer syncs the
// application's actions from these controllers and takes the hands' wrists and
// gestures from them. One client per session; a session's connection ends
// when the session is destroyed.

#include <openxr/openxr.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data_forwarding_client.h"
#include "input_device/sim_palmo_controller.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "input_simulation/sim_input_source_manager.h"
#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_pose.h"
#include "sim_service.h"

namespace tessaly {

class XrSessionData;
class XrHandTrackerEXTData;

// The local end of the port forwarded to the headset application.
inline constexpr const char* kDefaultDataForwardingHost = "127.0.0.1:33796";
inline constexpr int kDataForwardingPort = 33796;

struct PathBindingWithSide : PathBinding {
  HandType side = HandType::Left;
};

// Full input path -> the Palmo controller State field it drives and its hand.
extern const std::unordered_map<std::string, PathBindingWithSide> kDataForwardingPathBindings;

struct OrderedWeakPtrHash {
  template <class T>
  std::size_t operator()(const OrderedWeakPtr<T>& p) const {
    return static_cast<std::size_t>(p.key());
  }
};

class DataForwardingManager : public IDestroyObserver<XrSessionData> {
 public:
  using State = OmbrixPalmoController::State;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  ~DataForwardingManager() override;

  void establishConnection(const std::shared_ptr<data_forwarding::Client>& client,
                           const std::shared_ptr<XrSessionData>& session);
  void destroyConnection(const std::shared_ptr<XrSessionData>& session);
  virtual bool hasConnection(const std::shared_ptr<XrSessionData>& session) const;
  // For the session of the last established connection.
  bool hasConnection() const;
  virtual bool isConnectionPaused(const std::shared_ptr<XrSessionData>& session) const;

  XrResult syncActions(const std::shared_ptr<XrSessionData>& session, const XrActionsSyncInfo* syncInfo);
  void updateHandPose(const std::shared_ptr<XrHandTrackerEXTData>& tracker);

  void setMoveByThumbsticks(bool enabled);
  bool getMoveByThumbsticks() const;

  void processIncomingData(const data_forwarding::DeviceState& state);
  std::pair<State, State> populateControllerState(const data_forwarding::DeviceState& state);
  bool shouldCalibrate();
  void calibrate(const XrPosef& left, const XrPosef& right);
  static void adjustLocatableState(State& state, const XrPosefImpl& offset, const XrPosefImpl& base);

  bool isObserving(const std::shared_ptr<XrSessionData>& session) const {
    return observing_.count(OrderedWeakPtr<XrSessionData>(session)) != 0;
  }
  // The forwarded controllers: 0 left, 1 right.
  const std::array<std::shared_ptr<OmbrixPalmoController>, 2>& controllers() const { return controllers_; }

  // Set by the tool window to calibrate at the next received state.
  std::atomic<bool> calibrationRequested{false};

 protected:
  DataForwardingManager();

 private:
  std::array<std::shared_ptr<OmbrixPalmoController>, 2> controllers_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<data_forwarding::Client>, OrderedWeakPtrHash>
      connections_;
  // What the listen thread reads: written by establishConnection on the
  // application thread, possibly while another session's stream still runs.
  mutable std::mutex streamMutex_;
  std::vector<std::optional<PathBindingWithSide>> bindings_;
  // Held weakly: a destroyed session's record is not kept alive by the manager.
  std::weak_ptr<XrSessionData> connectedSession_;
  ControllersByPath controllersByPath_;
  // Sessions whose destroy observers hold this manager (application thread).
  std::unordered_map<OrderedWeakPtr<XrSessionData>, bool, OrderedWeakPtrHash> observing_;
  std::array<XrPosefImpl, 2> calibrationOffsets_{};
  std::atomic<bool> moveByThumbsticks_{false};
};

class DataForwardingService : public DataForwardingManager, public IService {
 public:
  static DataForwardingService* instance();
  ~DataForwardingService() override = default;

 protected:
  DataForwardingService() = default;
};

}  // namespace tessaly
