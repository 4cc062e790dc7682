#pragma once

// The simulated headset model: the names and view values that the system,
// session and headset records read. Chosen by the setting "device_profile".

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tessaly {

enum class DeviceProfileType : std::int32_t {
  Unknown = 0,
  OmbrixTarnelS = 1,
  VexaLumo2 = 2,
  VexaLumoPro = 3,
  VexaLumo3 = 4,
};

enum class EyeType : std::int32_t {
  Left = 0,
  Right = 1,
};

class DeviceProfile {
 public:
  virtual ~DeviceProfile() = default;

  // A new profile of the configured type; an unknown name gives the unknown device.
  static std::shared_ptr<DeviceProfile> create();
  // A new profile of the given type.
  static std::shared_ptr<DeviceProfile> create(DeviceProfileType type);
  // The type named by the setting "device_profile"; VexaLumo3 when none is set.
  static DeviceProfileType getDeviceProfileType();

  DeviceProfileType type() const { return type_; }

  virtual std::string displayName() const = 0;
  virtual std::string systemName() const = 0;
  virtual std::int32_t numViews() const { return 2; }
  // Field of view of one eye, radians, for an IPD in metres.
  virtual XrFovf eyeFov(EyeType eye, float ipd) const = 0;
  // Width and height in pixels of the recommended view of an eye.
  virtual std::pair<std::int32_t, std::int32_t> recommendedEyeResolution(EyeType eye) const = 0;

 protected:
  explicit DeviceProfile(DeviceProfileType type) : type_(type) {}

 private:
  DeviceProfileType type_;
};

namespace device_profile {
// The list name of a selectable headset type, or null for a type not in the list.
const char* getDeviceName(DeviceProfileType type);
}  // namespace device_profile

}  // namespace tessaly
