/*
 * Gives the settings their meaning on top of the configuration registry, which holds the stored
 * values under JSON pointer keys. The tracking file names and the body-lock flag are kept in the
 * object after their first read, while the other getters ask the registry on each call. The
 * version methods work as a pair: isNewUser() and isNewVersion() look at the stored version, and
 * updateVersion(true) stores the running one, after which both answer false. The tips work alike,
 * with shouldDisplayTips() judging what setTipsDisabled() and updateTipsLastDisplayedTime()
 * stored.
 */
#include "settings/sim_settings_service.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "logs/sim_log.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "time/sim_time_service.h"

namespace fs = std::filesystem;

namespace tessaly {

namespace {

// Raising one of these numbers makes isNewVersion() true for users whose stored version has the
// lower one.
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 72;
constexpr int kVersionPatch = 0;
constexpr std::int64_t kTipsInterval = 86400;  // one day, in seconds

ConfigurationRegistry* configuration() { return ConfigurationRegistry::instance(); }

// The dotted numbers a version text starts with ("1.72.0 (Public)" gives 1, 72, 0).
std::vector<std::uint64_t> versionNumbers(const std::string& text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    std::uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    numbers.push_back(value);
    // A dot counts only when a digit follows it, so "1.72." gives 1, 72 and "1..2" gives just 1.
    if (i + 1 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return numbers;
}

// Whether `stored` names an older version than `running`: number by number
// (1.9 is older than 1.10; missing numbers count as 0). Texts that do not
// start with a number are compared byte by byte.
bool isOlderVersion(const std::string& stored, const std::string& running) {
  std::vector<std::uint64_t> a = versionNumbers(stored);
  std::vector<std::uint64_t> b = versionNumbers(running);
  if (a.empty() || b.empty()) {
    return stored < running;
  }
  // Vector comparison ranks a shorter list before a longer one with the same start. Without the
  // padding "1.72" would count as older than "1.72.0"; with it both are 1, 72, 0 and equal.
  const std::size_t count = std::max(a.size(), b.size());
  a.resize(count, 0);
  b.resize(count, 0);
  return a < b;
}

// A missing key is cached too, as an empty string, so a value stored later under it is not seen by
// this object.
std::string cachedString(std::optional<std::string>& cache, const char* key) {
  if (!cache) {
    cache = configuration()->getStringValue(utils::toJsonPtr(key)).value_or(std::string());
  }
  return *cache;
}

}  // namespace

SettingsService* SettingsService::instance() {
  // The constructor of SettingsService is protected. The local derived type has a public one,
  // which lets the service manager build the object.
  struct make_shared_enabler : SettingsService {};
  return ServiceManager::getInstance().getService<SettingsService, make_shared_enabler>().get();
}

std::string SettingsManager::getSceneDataFile() {
  std::optional<std::string> file = configuration()->getStringValue("scene_anchor_data"_jp);
  if (!file) {
    return {};
  }
  // Joining with an absolute path yields that path alone, so a stored absolute file ignores the
  // configuration folder.
  return (fs::path(configuration()->getConfigDir()) / *file).string();
}

// The path is stored as given. A relative one is resolved against the configuration folder by
// getSceneDataFile(), not against the working directory.
void SettingsManager::setSceneDataFile(const std::string& path) {
  configuration()->setValue("scene_anchor_data"_jp, path);
}

std::string SettingsManager::getMovementTrackingDataFile() {
  return cachedString(movementTrackingDataFile_, "tracking/movement/default");
}

std::string SettingsManager::getHandJointsFile() { return cachedString(handJointsFile_, "tracking/hand/joints_path"); }

std::string SettingsManager::getHandMeshesFile() { return cachedString(handMeshesFile_, "tracking/hand/mesh_path"); }

std::unordered_map<std::string, fs::path> SettingsManager::getHandJointsFiles() const {
  // The core configuration in use (the file VEXA_TESSALY_CONFIG_JSON names, or the shipped one), read afresh.
  const nlohmann::json document = configuration()->getJsonConfiguration(configuration()->getCoreConfigFilename(),
                                                                        ConfigurationCacheBehavior::Reload);
  const JsonPointer key = "tracking/hand/joints_path"_jp;
  // at() throws for a missing key, hence the contains() test; a missing key ends as null and gives
  // an empty map.
  const nlohmann::json value = document.contains(key) ? document.at(key) : nlohmann::json();

  std::unordered_map<std::string, fs::path> files;
  auto add = [&files](const std::string& name, const nlohmann::json& item) {
    if (!item.is_string()) {
      SIM_LOG(Warning, "Hand gesture \"%s\" is skipped: its file in tracking/hand/joints_path is not a string",
              name.c_str());
      return;
    }
    files.emplace(name, fs::path(item.get<std::string>()));
  };
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      add(name, item);
    }
  } else if (value.is_array()) {
    // Array entries have no names, so their positions serve: ["a.json", "b.json"] gives "0" and
    // "1".
    for (std::size_t i = 0; i < value.size(); ++i) {
      add(std::to_string(i), value[i]);
    }
  } else if (!value.is_null()) {
    // A single string is filed under the empty name. A number or boolean also comes here and is
    // skipped with the warning.
    add("", value);
  }
  return files;
}

bool SettingsManager::getUseBodyLockedControllerMode() {
  if (!bodyLockedControllerMode_) {
    bodyLockedControllerMode_ =
        configuration()->getBoolValue("input_simulation/body_lock_controllers"_jp).value_or(false);
  }
  return *bodyLockedControllerMode_;
}

void SettingsManager::setUseBodyLockedControllerMode(bool enabled) {
  // The cached flag has to change along with the registry, or the getter would go on returning the
  // value it read first.
  bodyLockedControllerMode_ = enabled;
  configuration()->setValue("input_simulation/body_lock_controllers"_jp, enabled);
}

std::string SettingsManager::getVersion() const {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." + std::to_string(kVersionPatch) +
         " (Public)";
}

bool SettingsManager::isNewUser() const {
  return !configuration()->getStringValue(utils::toJsonPtr(kVersionKey)).has_value();
}

// Without a stored version the answer is false, so a new user is never taken for an updated one.
// The " (Public)" suffix plays no part, since only the leading numbers are compared.
bool SettingsManager::isNewVersion() const {
  std::optional<std::string> stored = configuration()->getStringValue(utils::toJsonPtr(kVersionKey));
  return stored.has_value() && isOlderVersion(*stored, getVersion());
}

// With false the stored version stays as it is, and isNewUser() or isNewVersion() will give the
// same answer again.
void SettingsManager::updateVersion(bool update) const {
  if (update) {
    configuration()->setValue(utils::toJsonPtr(kVersionKey), getVersion());
  }
}

bool SettingsManager::shouldDisplayTips() const {
  if (configuration()->getBoolValue(utils::toJsonPtr(kTipsDisabledKey)).value_or(false)) {
    return false;
  }
  std::optional<std::int64_t> last = configuration()->getIntValue(utils::toJsonPtr(kTipsLastDisplayedTimeKey));
  if (!last) {
    return true;
  }
  // The interval must be exceeded: after exactly 86400 seconds the answer is still false, after
  // 86401 it is true.
  return TimeService::instance()->getEpochTimeSec() - *last > kTipsInterval;
}

void SettingsManager::updateTipsLastDisplayedTime() const {
  configuration()->setValue(utils::toJsonPtr(kTipsLastDisplayedTimeKey), TimeService::instance()->getEpochTimeSec());
}

void SettingsManager::setTipsDisabled(bool disabled) const {
  configuration()->setValue(utils::toJsonPtr(kTipsDisabledKey), disabled);
}

// The number is returned as stored, without a range check, because the tip count is not known
// here; SettingsWindow brings it into range.
std::int32_t SettingsManager::getNextTipIndex() const {
  return static_cast<std::int32_t>(configuration()->getIntValue(utils::toJsonPtr(kTipsNextIndexKey)).value_or(0));
}

void SettingsManager::setNextTipIndex(std::int32_t index) const {
  configuration()->setValue(utils::toJsonPtr(kTipsNextIndexKey), index);
}

}  // namespace tessaly
