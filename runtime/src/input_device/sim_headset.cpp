/*
 * Keeps the simulated head as a next state that callers edit and a current state that readers see.
 * The update step compares the two, queues events for a changed refresh rate or presence, then
 * copies next to current and fills in the field of view from the device profile. Events and
 * profile belong to one instance at a time, held weakly, so the headset does not keep an instance
 * alive. Edits made between two updates count only by their net result.
 */
#include "input_device/sim_headset.h"

#include <algorithm>
#include <cmath>

#include <openxr/tessaly_openxr.h>

#include "input_device/sim_device_profile.h"
#include "sim_event.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_space_data.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

// The user-presence event of XR_QV_common_events: the header and the new value.
struct EventDataUserPresenceChanged {
  XrStructureType type;
  const void* next;
  XrBool32 userPresent;
};
// Four bytes of type, four of padding, eight of pointer, four of value and four of tail padding.
// The struct is handed on as raw bytes with this size, so its layout must not change.
static_assert(sizeof(EventDataUserPresenceChanged) == 24);
constexpr XrStructureType kUserPresenceChangedType = static_cast<XrStructureType>(1000075000);

float radiansOf(float degrees) { return static_cast<float>(static_cast<double>(degrees) * M_PI / 180.0); }

}  // namespace

std::array<XrPosef, 2> Headset::State::computeViewPoses() const {
  // Degrees to radians. A positive angle turns the eyes outward about the vertical axis: with 10
  // degrees and an IPD of 0.06, the left eye sits at x = -0.03 turned 10 degrees left, the right
  // eye at 0.03 turned 10 degrees right.
  const float a = eyeAngle * 0.0174532924f;
  const float d = ipd;
  std::array<XrPosef, 2> poses{};
  poses[0].orientation = {0.0f, std::sin(a / 2.0f), 0.0f, std::cos(a / 2.0f)};
  poses[0].position = {-d / 2.0f, 0.0f, 0.0f};
  poses[1].orientation = {0.0f, std::sin(-a / 2.0f), 0.0f, std::cos(-a / 2.0f)};
  poses[1].position = {d / 2.0f, 0.0f, 0.0f};
  return poses;
}

void Headset::State::updateEulerAngles(const XrVector3f& deltaDegrees) {
  pitch = std::clamp(pitch + deltaDegrees.x, -80.0f, 80.0f);
  // fmod keeps the sign: 350 + 20 gives 10, and -350 - 20 gives -10.
  yaw = std::fmod(yaw + deltaDegrees.y, 360.0f);
  roll = std::clamp(roll + deltaDegrees.z, -30.0f, 30.0f);

  // The orientation is rebuilt from the stored angles, so rounding does not pile up in the
  // quaternion, and a rotation written straight into `location` is lost.
  const float yawRad = radiansOf(yaw);
  const float pitchRad = radiansOf(pitch);
  const float rollRad = radiansOf(roll);
  const XrQuaternionf qY{0.0f, std::sin(yawRad / 2.0f), 0.0f, std::cos(yawRad / 2.0f)};
  const XrQuaternionf qX{std::sin(pitchRad / 2.0f), 0.0f, 0.0f, std::cos(pitchRad / 2.0f)};
  // The minus sign makes a positive roll tip the head to the right.
  const XrQuaternionf qZ{0.0f, 0.0f, -std::sin(rollRad / 2.0f), std::cos(rollRad / 2.0f)};
  XrQuaternionf q = multiplyQuaternions(multiplyQuaternions(qY, qX), qZ);
  const float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (lengthSquared >= 1.17549435e-38f) {  // 2^-126
    const float length = std::sqrt(lengthSquared);
    q = {q.x / length, q.y / length, q.z / length, q.w / length};
  }
  location.pose.orientation = q;
}

Headset::Headset(const std::shared_ptr<XrInstanceData>& instance) {
  // Bound first, so that the update at the end finds the instance and its profile.
  bindInstance(instance);
  // The model's default rate, one it offers (the unknown headset and the
  // Tarnel S offer only 80 Hz).
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  const float rate = profile != nullptr ? profile->defaultDisplayRefreshRate() : kInitialDisplayRefreshRate;
  states_.locked([rate](State& current, State& next) {
    next.time = XrTimeImpl::nowXrTime();
    next.location.positionTracked = true;
    next.location.positionValid = true;
    next.location.orientationTracked = true;
    next.location.orientationValid = true;
    next.location.pose = XrSpaceData::getDefaultViewOffset();
    next.ipd = kInitialIpd;
    next.displayRefreshRate = rate;
    next.userPresent = true;
    // The start is no change: no refresh-rate or presence event for it.
    current = next;
  });
  // Fills the current field of view when there is a profile; the copy above left it at zero.
  update();
}

void Headset::bindInstance(const std::shared_ptr<XrInstanceData>& instance) {
  if (instance == nullptr) {
    return;
  }
  std::lock_guard lock(instancesMutex_);
  for (const Served& served : instances_) {
    // An expired entry locks to null and cannot match. A repeated bind keeps the first entry, its
    // place and its extension flags.
    if (served.instance.lock() == instance) {
      return;
    }
  }
  instances_.push_back({instance, instance->isExtensionEnabled("XR_QV_display_refresh_rate"),
                        instance->isExtensionEnabled("XR_QV_common_events")});
}

void Headset::update() {
  std::lock_guard lock(instancesMutex_);
  // The oldest instance still alive is the one served; the gone ones before it are dropped.
  std::shared_ptr<XrInstanceData> instance;
  // Leaves `instance` null when the list runs empty. Otherwise it is the front entry's, kept alive
  // by this pointer until update returns; the tests below check it before they touch front().
  while (!instances_.empty() && (instance = instances_.front().instance.lock()) == nullptr) {
    instances_.erase(instances_.begin());
  }
  const bool refreshRateEvents = instance && instances_.front().refreshRateEvents;
  const bool commonEvents = instance && instances_.front().commonEvents;
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  states_.locked([&](State& current, const State& next) {
    if (instance) {
      // Must come before the copy below, which wipes out the difference. Going from 72 to 90
      // queues one event; going to 90 and back to 72 between updates queues none.
      if (refreshRateEvents && next.displayRefreshRate != current.displayRefreshRate) {
        XrEventDataDisplayRefreshRateChangedQV event{XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV};
        event.next = nullptr;
        event.fromDisplayRefreshRate = current.displayRefreshRate;
        event.toDisplayRefreshRate = next.displayRefreshRate;
        instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
      }
      if (commonEvents && next.userPresent != current.userPresent) {
        EventDataUserPresenceChanged event{kUserPresenceChangedType, nullptr,
                                           static_cast<XrBool32>(next.userPresent ? XR_TRUE : XR_FALSE)};
        instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
      }
    }
    // The field of view follows the next IPD; it is set in the current
    // state, the one readers see.
    current = next;
    if (profile != nullptr) {
      current.fov[0] = profile->eyeFov(EyeType::Left, next.ipd);
      current.fov[1] = profile->eyeFov(EyeType::Right, next.ipd);
    }
  });
}

void Headset::updateState(const IState& state) {
  // A mismatched record throws here, before the lock is taken, so the next state stays as it was.
  const State& typed = dynamic_cast<const State&>(state);
  changeNextState([&typed](State& next) { next = typed; });
}

void Headset::changeNextState(const std::function<void(State&)>& change) {
  states_.locked([&change](State&, State& next) {
    change(next);
    // Stamped last, so it replaces a time set by `change` or copied from a record.
    next.time = XrTimeImpl::nowXrTime();
  });
}

void Headset::changeState(const std::function<void(IState&)>& change) {
  changeNextState([&change](State& state) { change(state); });
}

}  // namespace tessaly
