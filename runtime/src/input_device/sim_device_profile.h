#pragma once

// The simulated headset model: names, system UUID, views, IPD range, refresh
// rates, per-eye field of view, resolutions, the ranking of interaction
// profiles and the passthrough image format. Chosen by the setting
// "device_profile" at each xrCreateInstance.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The colour mode of passthrough images, as the environment protocol numbers it.
enum class PassthroughColorMode : std::int32_t {
  Color = 0,
  Greyscale = 1,
};

class DeviceProfile {
 public:
  virtual ~DeviceProfile() = default;

  // A new profile of the configured type (getDeviceProfileType).
  static std::shared_ptr<DeviceProfile> create();
  // A new profile of the given type; a value outside 1 to 4 gives the unknown device.
  static std::shared_ptr<DeviceProfile> create(DeviceProfileType type);
  // The type named by the setting "device_profile": VexaLumo3 when unset or
  // not a string, the first listed headset whose name begins the value, else Unknown.
  static DeviceProfileType getDeviceProfileType();
  // Stores the list name of the type under "device_profile"; a type without a
  // list name (the unknown device) stores nothing.
  static void saveDeviceProfileType(DeviceProfileType type);

  DeviceProfileType type() const { return type_; }

  virtual std::string displayName() const = 0;
  virtual std::string systemName() const = 0;
  virtual XrUuidEXT systemUuid() const = 0;
  virtual std::int32_t numViews() const { return 2; }
  virtual float minIpd() const = 0;
  virtual float maxIpd() const = 0;
  // Hz, ascending.
  virtual std::vector<float> displayRefreshRates() const = 0;
  virtual float defaultDisplayRefreshRate() const = 0;
  // Field of view of one eye, radians, for an IPD in metres.
  virtual XrFovf eyeFov(EyeType eye, float ipd) const = 0;
  // Width and height in pixels of the recommended view; the same for both eyes.
  virtual std::pair<std::int32_t, std::int32_t> recommendedEyeResolution(EyeType eye) const = 0;
  // Interaction-profile paths, most preferred first.
  virtual std::vector<std::string> interactionProfilesRanking() const = 0;
  virtual std::pair<std::int32_t, std::int32_t> passthroughResolution() const = 0;
  virtual PassthroughColorMode passthroughColorMode() const = 0;

 protected:
  explicit DeviceProfile(DeviceProfileType type) : type_(type) {}

 private:
  DeviceProfileType type_;
};

namespace device_profile {

// One selectable headset of the Settings window's list.
struct DeviceDisplayNames {
  DeviceProfileType type;
  const char* name;
};

// The four list names, in list order (Lumo 2, Lumo Pro, Tarnel S, Lumo 3).
std::vector<const char*> getDeviceNames();
// The list index of a type, or -1 when it is not in the list.
int getDeviceIndex(DeviceProfileType type);
// The type of a list row; Unknown outside the list.
DeviceProfileType getProfileByIndex(int index);
// The list name of a type, or null for a type not in the list.
const char* getDeviceName(DeviceProfileType type);

}  // namespace device_profile

}  // namespace tessaly
