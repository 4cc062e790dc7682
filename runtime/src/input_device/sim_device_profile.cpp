/*
 * Describes the simulated headset (IPD range, refresh rates, fields of view, resolutions, profile
 * ranking) from one constant set of values per model. The configured name is mapped to a type, and
 * create() builds the matching subclass of TableDeviceProfile over that model's values; only the
 * Lumo 2 computes its horizontal angles. Constructing a listed headset's profile also registers
 * controller render models. kDeviceDisplayNames ties types, names and indices together for the
 * configuration, the warning and the lookup functions at the end, so its spelling and order both
 * have effects.
 */
#include "input_device/sim_device_profile.h"

#include <array>
#include <cstring>

#include "interaction_profiles/sim_interaction_profile_paths.h"
#include "logs/sim_log_once.h"
#include "sim_configuration_registry.h"
#include "sim_render_model_service.h"

namespace tessaly {

namespace {

namespace paths = interaction_profile_paths;

constexpr float kPi = 3.14159265358979323846f;

// Whole degrees to radians in single precision, multiplication first.
float degreesToRadians(float degrees) { return degrees * kPi / 180.0f; }

// Setting bit 0x20 turns an upper-case letter into lower case, so 'D' and 'd' both give 100 - 97 +
// 10 = 13. The argument must be a hex digit; nothing checks it.
constexpr std::uint8_t hexDigit(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// "0d42aac6-7f1c-..." to its 16 bytes in the order written.
constexpr XrUuidEXT uuidFromText(const char* text) {
  // Zeroed first, so a text with fewer than 16 byte pairs leaves the remaining bytes 0.
  XrUuidEXT uuid{};
  int byte = 0;
  // text[i] is tested before text[i + 1], so the reading stops at the terminator and a single
  // trailing digit is ignored. The limit on `byte` keeps a longer text from writing past the
  // array.
  for (int i = 0; text[i] != '\0' && text[i + 1] != '\0' && byte < XR_UUID_SIZE_EXT;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    // The first digit is the high half: "42" gives 4 << 4 | 2 = 0x42.
    uuid.data[byte++] = static_cast<std::uint8_t>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1]));
    i += 2;
  }
  return uuid;
}

struct Size {
  std::int32_t width;
  std::int32_t height;
};

// One headset model. The left eye's horizontal angles are given; the right
// eye mirrors them. The Lumo 2's horizontal angles depend on the IPD (see eyeFov).
struct ProfileValues {
  const char* displayName;
  const char* systemName;
  XrUuidEXT systemUuid;
  float minIpd;
  float maxIpd;
  std::vector<float> refreshRates;
  float defaultRefreshRate;
  // As in XrFovf, angles to the left and downward are negative, so -54 and 40 span 94 degrees.
  float leftEyeLeft;  // degrees
  float leftEyeRight;
  float up;
  float down;
  Size eyeResolution;
  std::vector<const char*> ranking;
  Size passthroughResolution;
  PassthroughColorMode passthroughColorMode;
};

// This and the functions below keep their values in a function-local static, made on the first
// call, so the returned reference stays good after the call.
const ProfileValues& unknownValues() {
  static const ProfileValues values{
      "Unknown OpenXR Device", "UnknownVendor UnknownDevice", XrUuidEXT{}, 0.06f, 0.07f, {80.0f}, 80.0f, -45, 45, 45,
      -45, {1648, 1648},
      {paths::kOmbrixPalmoController, paths::kPalmoControllerPro, paths::kPalmoControllerPlus,
       paths::kKhronosSimpleController, paths::kHandInteraction, paths::kPemblet, paths::kHead},
      {512, 512}, PassthroughColorMode::Greyscale};
  return values;
}

const ProfileValues& tarnelSValues() {
  static const ProfileValues values{
      "Ombrix Tarnel S", "Ombrix Tarnel S", uuidFromText("0d42aac6-7f1c-4627-9cc5-2cba8b0baffc"), 0.058f, 0.072f,
      {80.0f}, 80.0f, -44, 46, 45, -49, {1648, 1776},
      {paths::kOmbrixPalmoController, paths::kPalmoControllerPro, paths::kPalmoControllerPlus,
       paths::kKhronosSimpleController, paths::kPemblet, paths::kHead},
      {512, 512}, PassthroughColorMode::Greyscale};
  return values;
}

// The two zeros after the default refresh rate are the horizontal angles. They are not used,
// because DeviceProfileVexaLumo2 overrides horizontalDegrees().
const ProfileValues& lumo2Values() {
  static const ProfileValues values{
      "Vexa Lumo 2", "Ombrix Lumo2", uuidFromText("525078a5-5aab-4dc9-b802-1ebd6c7cfff4"), 0.058f, 0.068f,
      {30.0f, 60.0f, 72.0f, 80.0f, 90.0f, 120.0f}, 72.0f, 0, 0, 48, -50, {1440, 1584},
      {paths::kOmbrixPalmoController, paths::kPalmoControllerPro, paths::kPalmoControllerPlus,
       paths::kKhronosSimpleController, paths::kHandInteraction, paths::kPemblet, paths::kHead},
      {512, 512}, PassthroughColorMode::Greyscale};
  return values;
}

const ProfileValues& lumoProValues() {
  static const ProfileValues values{
      "Vexa Lumo Pro", "Vexa Lumo Pro", uuidFromText("990986c7-9bad-475f-8983-c1c7bd49ad51"), 0.058f, 0.072f,
      {30.0f, 60.0f, 72.0f, 80.0f, 90.0f}, 72.0f, -54, 40, 48, -48, {1440, 1584},
      {paths::kPalmoControllerPro, paths::kOmbrixPalmoController, paths::kPalmoControllerPlus,
       paths::kEyeGazeInteraction, paths::kKhronosSimpleController, paths::kHandInteraction, paths::kPemblet,
       paths::kHead},
      {1024, 1024}, PassthroughColorMode::Color};
  return values;
}

const ProfileValues& lumo3Values() {
  static const ProfileValues values{
      "Vexa Lumo 3", "Ombrix Headset2", uuidFromText("6409e3b3-5089-4ed6-868e-aaed82da3676"), 0.058f, 0.072f,
      {30.0f, 60.0f, 72.0f, 80.0f, 90.0f, 120.0f}, 72.0f, -54, 40, 50, -49, {1680, 1760},
      {paths::kPalmoControllerPlus, paths::kOmbrixPalmoController, paths::kPalmoControllerPro,
       paths::kKhronosSimpleController, paths::kHandInteraction, paths::kPemblet, paths::kHead},
      {1024, 1024}, PassthroughColorMode::Color};
  return values;
}

// The selectable headsets, in list order.
constexpr std::array<device_profile::DeviceDisplayNames, 4> kDeviceDisplayNames{{
    {DeviceProfileType::VexaLumo2, "Vexa Lumo 2"},
    {DeviceProfileType::VexaLumoPro, "Vexa Lumo Pro"},
    {DeviceProfileType::OmbrixTarnelS, "Ombrix Tarnel S"},
    {DeviceProfileType::VexaLumo3, "Vexa Lumo 3"},
}};

// The list names quoted, for messages: "Vexa Lumo 2", "Vexa Lumo Pro", ... and "Vexa Lumo 3".
std::string listedNames() {
  std::string text;
  for (std::size_t i = 0; i < kDeviceDisplayNames.size(); ++i) {
    // The test for the first name comes before the one for the last, so a list of one name would
    // get no " and ".
    text += i == 0 ? "" : i + 1 == kDeviceDisplayNames.size() ? " and " : ", ";
    text += std::string("\"") + kDeviceDisplayNames[i].name + "\"";
  }
  return text;
}

// Answers every operation from one row of values.
class TableDeviceProfile : public DeviceProfile {
 public:
  TableDeviceProfile(DeviceProfileType type, const ProfileValues& values) : DeviceProfile(type), values_(values) {}

  std::string displayName() const override { return values_.displayName; }
  std::string systemName() const override { return values_.systemName; }
  XrUuidEXT systemUuid() const override { return values_.systemUuid; }
  float minIpd() const override { return values_.minIpd; }
  float maxIpd() const override { return values_.maxIpd; }
  std::vector<float> displayRefreshRates() const override { return values_.refreshRates; }
  float defaultDisplayRefreshRate() const override { return values_.defaultRefreshRate; }

  // `ipd` matters only to a model that overrides horizontalDegrees(); the vertical angles are the
  // same for both eyes.
  XrFovf eyeFov(EyeType eye, float ipd) const override {
    const auto [leftEyeLeft, leftEyeRight] = horizontalDegrees(ipd);
    XrFovf fov{};
    if (eye == EyeType::Left) {
      fov.angleLeft = degreesToRadians(leftEyeLeft);
      fov.angleRight = degreesToRadians(leftEyeRight);
    } else {
      // Mirroring swaps the two angles and flips their signs: with -54 and 40 for the left eye,
      // the right eye gets -40 and 54.
      fov.angleLeft = degreesToRadians(-leftEyeRight);
      fov.angleRight = degreesToRadians(-leftEyeLeft);
    }
    fov.angleUp = degreesToRadians(values_.up);
    fov.angleDown = degreesToRadians(values_.down);
    return fov;
  }

  std::pair<std::int32_t, std::int32_t> recommendedEyeResolution(EyeType) const override {
    return {values_.eyeResolution.width, values_.eyeResolution.height};
  }
  std::vector<std::string> interactionProfilesRanking() const override {
    // The braces pick the vector's range constructor, since iterators do not convert to strings;
    // each const char* becomes a std::string and the order is kept.
    return {values_.ranking.begin(), values_.ranking.end()};
  }
  std::pair<std::int32_t, std::int32_t> passthroughResolution() const override {
    return {values_.passthroughResolution.width, values_.passthroughResolution.height};
  }
  PassthroughColorMode passthroughColorMode() const override { return values_.passthroughColorMode; }

 protected:
  // Left eye (angleLeft, angleRight) in degrees.
  virtual std::pair<float, float> horizontalDegrees(float /*ipd*/) const {
    return {values_.leftEyeLeft, values_.leftEyeRight};
  }

 private:
  // Only a reference, so the values must outlive the profile; the function-local statics above do.
  const ProfileValues& values_;
};

}  // namespace

// Unlike the profiles of the listed headsets, this one registers no controller models.
class DeviceProfileUnknown final : public TableDeviceProfile {
 public:
  DeviceProfileUnknown() : TableDeviceProfile(DeviceProfileType::Unknown, unknownValues()) {}
};

class DeviceProfileOmbrixTarnelS final : public TableDeviceProfile {
 public:
  DeviceProfileOmbrixTarnelS() : TableDeviceProfile(DeviceProfileType::OmbrixTarnelS, tarnelSValues()) {
    render_models::registerControllerModels(render_models::ControllerGeneration::Lumo);
  }
};

class DeviceProfileVexaLumo2 final : public TableDeviceProfile {
 public:
  DeviceProfileVexaLumo2() : TableDeviceProfile(DeviceProfileType::VexaLumo2, lumo2Values()) {
    render_models::registerControllerModels(render_models::ControllerGeneration::Lumo2);
  }

 protected:
  // The outer angle narrows as the eyes move apart; strict comparisons, so
  // exactly 0.06 and 0.066 fall in the middle band.
  std::pair<float, float> horizontalDegrees(float ipd) const override {
    // For example, an IPD of 0.058 gives -52 and 42, 0.063 gives -49 and 45, and 0.068 gives -43
    // and 45. The f suffixes matter: 0.06f is slightly below the double 0.06, so comparing with a
    // double would move an IPD of exactly 0.06f into the lowest band.
    const float outer = ipd > 0.066f ? 43.0f : (ipd < 0.06f ? 52.0f : 49.0f);
    const float inner = ipd < 0.06f ? 42.0f : 45.0f;
    return {-outer, inner};
  }
};

class DeviceProfileVexaLumoPro final : public TableDeviceProfile {
 public:
  DeviceProfileVexaLumoPro() : TableDeviceProfile(DeviceProfileType::VexaLumoPro, lumoProValues()) {
    render_models::registerControllerModels(render_models::ControllerGeneration::LumoPro);
  }
};

class DeviceProfileVexaLumo3 final : public TableDeviceProfile {
 public:
  DeviceProfileVexaLumo3() : TableDeviceProfile(DeviceProfileType::VexaLumo3, lumo3Values()) {
    render_models::registerControllerModels(render_models::ControllerGeneration::LumoPro);
  }
};

// The configuration is read on each call, so a changed device_profile shows up in the next profile
// created, not in those that exist already.
std::shared_ptr<DeviceProfile> DeviceProfile::create() { return create(getDeviceProfileType()); }

std::shared_ptr<DeviceProfile> DeviceProfile::create(DeviceProfileType type) {
  switch (type) {
    case DeviceProfileType::OmbrixTarnelS:
      return std::make_shared<DeviceProfileOmbrixTarnelS>();
    case DeviceProfileType::VexaLumo2:
      return std::make_shared<DeviceProfileVexaLumo2>();
    case DeviceProfileType::VexaLumoPro:
      return std::make_shared<DeviceProfileVexaLumoPro>();
    case DeviceProfileType::VexaLumo3:
      return std::make_shared<DeviceProfileVexaLumo3>();
    // Takes Unknown and any value without a case of its own, so the caller gets a profile for
    // every type.
    default:
      return std::make_shared<DeviceProfileUnknown>();
  }
}

DeviceProfileType DeviceProfile::getDeviceProfileType() {
  const auto value = ConfigurationRegistry::instance()->getStringValue("device_profile"_jp);
  if (!value) {
    // No configured value means the Lumo 3, whereas a value that matches no name ends in Unknown
    // below.
    return DeviceProfileType::VexaLumo3;
  }
  for (const auto& row : kDeviceDisplayNames) {
    // Matches by prefix: "Vexa Lumo 3 test" still selects the Lumo 3. At present no list name
    // begins with another one; if a name is added that extends an existing one, its row must come
    // before the shorter name, or the shorter one would win.
    if (value->compare(0, std::strlen(row.name), row.name) == 0 && value->size() >= std::strlen(row.name)) {
      return row.type;
    }
  }
  // A name that is no headset's (a typo, another letter case) is most likely
  // a mistake: it is named once, with the device simulated in its place.
  SIM_LOG_ONCE(Warning,
               "device_profile \"%s\" names no headset: the unknown device (\"%s\") is simulated instead; the names "
               "are %s, in this letter case",
               value->c_str(), unknownValues().displayName, listedNames().c_str());
  return DeviceProfileType::Unknown;
}

void DeviceProfile::saveDeviceProfileType(DeviceProfileType type) {
  const char* name = device_profile::getDeviceName(type);
  if (name == nullptr) {
    return;  // the unknown device has no list name to store
  }
  // Stores the list name, which getDeviceProfileType() matches again on reading. Renaming a row
  // therefore turns configurations saved under the old name into the unknown device, unless the
  // new name is a prefix of the old.
  ConfigurationRegistry::instance()->setValue("device_profile"_jp, nlohmann::json(name));
}

namespace device_profile {

// Position i here is the index that getDeviceIndex() returns and getProfileByIndex() accepts. The
// caller gets a copy of the vector, but its pointers refer to the names in the constant table and
// stay valid.
std::vector<const char*> getDeviceNames() {
  static const std::vector<const char*> names = [] {
    std::vector<const char*> list;
    for (const auto& row : kDeviceDisplayNames) {
      list.push_back(row.name);
    }
    return list;
  }();
  return names;
}

int getDeviceIndex(DeviceProfileType type) {
  for (std::size_t i = 0; i < kDeviceDisplayNames.size(); ++i) {
    if (kDeviceDisplayNames[i].type == type) {
      return static_cast<int>(i);
    }
  }
  // Unknown ends here, as it has no row; OmbrixTarnelS, in the third row, gives 2.
  return -1;
}

DeviceProfileType getProfileByIndex(int index) {
  // The negative test has to come before the cast to std::size_t below, which would turn -1 into a
  // huge index. It also makes the -1 of getDeviceIndex() come back as Unknown.
  if (index < 0 || index >= static_cast<int>(kDeviceDisplayNames.size())) {
    return DeviceProfileType::Unknown;
  }
  return kDeviceDisplayNames[static_cast<std::size_t>(index)].type;
}

// Callers must expect null for a type that is not in the list; saveDeviceProfileType() relies on
// it to skip the write.
const char* getDeviceName(DeviceProfileType type) {
  const int index = getDeviceIndex(type);
  return index < 0 ? nullptr : kDeviceDisplayNames[static_cast<std::size_t>(index)].name;
}

}  // namespace device_profile

}  // namespace tessaly
