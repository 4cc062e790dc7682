#include "input_device/sim_device_profile.h"

#include <array>
#include <cstring>

#include "sim_configuration_registry.h"

namespace tessaly {

namespace {

constexpr float kPi = 3.14159265358979323846f;

float degreesToRadians(float degrees) { return degrees * kPi / 180.0f; }

// One row per headset model: the values that do not depend on the IPD.
struct ProfileValues {
  DeviceProfileType type;
  const char* displayName;
  const char* systemName;
  std::int32_t eyeWidth;
  std::int32_t eyeHeight;
  // Degrees: left eye angleLeft, angleRight (the right eye mirrors them), up, down.
  float leftEyeLeft;
  float leftEyeRight;
  float up;
  float down;
};

constexpr std::array<ProfileValues, 5> kProfiles{{
    {DeviceProfileType::Unknown, "Unknown OpenXR Device", "UnknownVendor UnknownDevice", 1648, 1648, -45, 45, 45, -45},
    {DeviceProfileType::OmbrixTarnelS, "Ombrix Tarnel S", "Ombrix Tarnel S", 1648, 1776, -44, 46, 45, -49},
    // The Lumo 2's horizontal angles depend on the IPD (see eyeFov).
    {DeviceProfileType::VexaLumo2, "Vexa Lumo 2", "Ombrix Lumo2", 1440, 1584, 0, 0, 48, -50},
    {DeviceProfileType::VexaLumoPro, "Vexa Lumo Pro", "Vexa Lumo Pro", 1440, 1584, -54, 40, 48, -48},
    {DeviceProfileType::VexaLumo3, "Vexa Lumo 3", "Ombrix Headset2", 1680, 1760, -54, 40, 50, -49},
}};

// The selectable headsets, in list order.
struct DeviceDisplayName {
  DeviceProfileType type;
  const char* name;
};
constexpr std::array<DeviceDisplayName, 4> kDeviceDisplayNames{{
    {DeviceProfileType::VexaLumo2, "Vexa Lumo 2"},
    {DeviceProfileType::VexaLumoPro, "Vexa Lumo Pro"},
    {DeviceProfileType::OmbrixTarnelS, "Ombrix Tarnel S"},
    {DeviceProfileType::VexaLumo3, "Vexa Lumo 3"},
}};

const ProfileValues& valuesOf(DeviceProfileType type) {
  for (const auto& row : kProfiles) {
    if (row.type == type) {
      return row;
    }
  }
  return kProfiles[0];
}

class TableDeviceProfile final : public DeviceProfile {
 public:
  explicit TableDeviceProfile(DeviceProfileType type) : DeviceProfile(type), values_(valuesOf(type)) {}

  std::string displayName() const override { return values_.displayName; }
  std::string systemName() const override { return values_.systemName; }

  XrFovf eyeFov(EyeType eye, float ipd) const override {
    float leftEyeLeft = values_.leftEyeLeft;
    float leftEyeRight = values_.leftEyeRight;
    if (type() == DeviceProfileType::VexaLumo2) {
      const float outer = ipd > 0.066f ? 43.0f : (ipd < 0.06f ? 52.0f : 49.0f);
      const float inner = ipd < 0.06f ? 42.0f : 45.0f;
      leftEyeLeft = -outer;
      leftEyeRight = inner;
    }
    XrFovf fov{};
    if (eye == EyeType::Left) {
      fov.angleLeft = degreesToRadians(leftEyeLeft);
      fov.angleRight = degreesToRadians(leftEyeRight);
    } else {
      fov.angleLeft = degreesToRadians(-leftEyeRight);
      fov.angleRight = degreesToRadians(-leftEyeLeft);
    }
    fov.angleUp = degreesToRadians(values_.up);
    fov.angleDown = degreesToRadians(values_.down);
    return fov;
  }

  std::pair<std::int32_t, std::int32_t> recommendedEyeResolution(EyeType) const override {
    return {values_.eyeWidth, values_.eyeHeight};
  }

 private:
  const ProfileValues& values_;
};

}  // namespace

std::shared_ptr<DeviceProfile> DeviceProfile::create() { return create(getDeviceProfileType()); }

std::shared_ptr<DeviceProfile> DeviceProfile::create(DeviceProfileType type) {
  const auto raw = static_cast<std::int32_t>(type);
  if (raw < 1 || raw > 4) {
    type = DeviceProfileType::Unknown;
  }
  return std::make_shared<TableDeviceProfile>(type);
}

DeviceProfileType DeviceProfile::getDeviceProfileType() {
  const auto value = ConfigurationRegistry::instance()->getStringValue("device_profile"_jp);
  if (!value) {
    return DeviceProfileType::VexaLumo3;
  }
  for (const auto& row : kDeviceDisplayNames) {
    if (value->compare(0, std::strlen(row.name), row.name) == 0 && value->size() >= std::strlen(row.name)) {
      return row.type;
    }
  }
  return DeviceProfileType::Unknown;
}

namespace device_profile {
const char* getDeviceName(DeviceProfileType type) {
  for (const auto& row : kDeviceDisplayNames) {
    if (row.type == type) {
      return row.name;
    }
  }
  return nullptr;
}
}  // namespace device_profile

}  // namespace tessaly
