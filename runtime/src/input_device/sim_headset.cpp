#include "input_device/sim_headset.h"

#include <cmath>

#include "input_device/sim_device_profile.h"
#include "sim_instance_data.h"
#include "sim_space_data.h"
#include "time/sim_time.h"

namespace tessaly {

std::array<XrPosef, 2> Headset::State::computeViewPoses() const {
  const float a = eyeAngle * 0.0174532924f;
  const float d = ipd;
  std::array<XrPosef, 2> poses{};
  poses[0].orientation = {0.0f, std::sin(a / 2.0f), 0.0f, std::cos(a / 2.0f)};
  poses[0].position = {-d / 2.0f, 0.0f, 0.0f};
  poses[1].orientation = {0.0f, std::sin(-a / 2.0f), 0.0f, std::cos(-a / 2.0f)};
  poses[1].position = {d / 2.0f, 0.0f, 0.0f};
  return poses;
}

Headset::Headset(const std::shared_ptr<XrInstanceData>& instance) : instance_(instance) {
  next_.time = XrTimeImpl::nowXrTime();
  next_.location.positionTracked = true;
  next_.location.positionValid = true;
  next_.location.orientationTracked = true;
  next_.location.orientationValid = true;
  next_.location.pose = XrSpaceData::getDefaultViewOffset();
  update();
}

void Headset::update() {
  std::lock_guard lock(stateMutex_);
  if (auto instance = instance_.lock()) {
    const DeviceProfile* profile = instance->deviceProfile();
    if (profile != nullptr) {
      next_.fov[0] = profile->eyeFov(EyeType::Left, next_.ipd);
      next_.fov[1] = profile->eyeFov(EyeType::Right, next_.ipd);
    }
  }
  current_ = next_;
}

void Headset::updateState(const IState& state) {
  const State& typed = dynamic_cast<const State&>(state);
  std::lock_guard lock(stateMutex_);
  next_ = typed;
  next_.time = XrTimeImpl::nowXrTime();
}

}  // namespace tessaly
