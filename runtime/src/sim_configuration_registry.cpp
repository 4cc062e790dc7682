/*
 * Answers settings look-ups from JSON and protobuf files, loading a file through `storage_` when
 * it is first needed and keeping it in one of three maps keyed by file name. A read by pointer
 * tries the persistent document, then the configuration document; the typed reads filter that
 * result by JSON type. A write edits the cached persistent document, then saves it. Locked methods
 * call one another, so the mutex must stay recursive. The helpers at the end build pointers from
 * key texts and pass object members to setters.
 */
#include "sim_configuration_registry.h"

#include <google/protobuf/message.h>

#include "logs/sim_log.h"
#include "platform/sim_platform_utils.h"
#include "sim_service_manager.h"

namespace fs = std::filesystem;

namespace tessaly {

// The change count is shared by all managers, so a new one raises it too: its documents may answer
// differently from those a reader took its value from.
ConfigurationManager::ConfigurationManager(std::shared_ptr<ConfigurationImpl> storage) : storage_(std::move(storage)) {
  configCache_.max_load_factor(1.0f);
  messageCache_.max_load_factor(1.0f);
  persistCache_.max_load_factor(1.0f);
  noteChange();
}

// Maps the empty path to the default persistent file, so both spellings share one cache entry. A
// non-empty name maps to itself, which lets callers pass an already resolved name through here
// again.
std::string ConfigurationManager::persistName(const Path& path) const {
  return path.empty() ? storage_->persistFilename() : path.string();
}

bool ConfigurationManager::checkJsonConfigurationExists(const Path& path) {
  std::error_code ec;
  // The `error_code` overload makes a file system error read as "does not exist" instead of
  // throwing. An absolute `path` replaces the configuration folder in the join.
  return fs::exists(fs::path(storage_->configDir()) / path, ec);
}

const nlohmann::json& ConfigurationManager::getJsonConfiguration(const Path& path, Behavior behavior) {
  std::lock_guard lock(mutex_);
  const std::string name = path.string();
  if (behavior == Behavior::Cached) {
    auto it = configCache_.find(name);
    if (it != configCache_.end()) {
      return it->second;
    }
  }
  // The entry is overwritten in place, so a reference handed out before a reload shows the new
  // content. Inserting other files may rehash the map, but that does not move its elements.
  nlohmann::json& entry = configCache_[name];
  entry = storage_->loadConfigData(path);
  // Raised after the assignment, so a reader that sees the new count and asks again gets the new
  // document.
  noteChange();
  return entry;
}

bool ConfigurationManager::getProtoConfiguration(const Path& path,
                                                 const std::shared_ptr<google::protobuf::Message>& message,
                                                 Behavior behavior) {
  if (!message) {
    return false;
  }
  std::lock_guard lock(mutex_);
  const std::string name = path.string();
  if (behavior == Behavior::Cached) {
    auto it = messageCache_.find(name);
    // One file may be requested as different message types. `CopyFrom` needs equal types, so a
    // mismatch falls through to a fresh load, which then replaces the cached message.
    if (it != messageCache_.end() && it->second->GetDescriptor() == message->GetDescriptor()) {
      if (it->second != message) {
        message->CopyFrom(*it->second);
      }
      return true;
    }
  }
  // Only a message that was read successfully is cached: a failed read must
  // not hand its empty or partial message to every later caller.
  if (!storage_->loadConfigData(path, message)) {
    return false;
  }
  // The map shares the caller's object instead of copying it, hence the identity test above before
  // copying.
  messageCache_[name] = message;
  return true;
}

const nlohmann::json& ConfigurationManager::getCoreConfigJson() {
  return getJsonConfiguration(storage_->coreFilename(), Behavior::Cached);
}

const nlohmann::ordered_json& ConfigurationManager::getPersistJson(const Path& path, Behavior behavior) {
  std::lock_guard lock(mutex_);
  const std::string name = persistName(path);
  if (behavior == Behavior::Cached) {
    auto it = persistCache_.find(name);
    if (it != persistCache_.end()) {
      return it->second;
    }
  }
  nlohmann::ordered_json& entry = persistCache_[name];
  entry = storage_->loadPersistData(name);
  noteChange();
  return entry;
}

// Returns a copy, so the result stays usable after the lock is released. The same `path` names
// both the persistent and the configuration file; an empty one selects the default of each.
nlohmann::json ConfigurationManager::getValue(const JsonPointer& pointer, const Path& path, Behavior behavior) {
  std::lock_guard lock(mutex_);
  // `behavior` is not applied here: a reload request rereads only the configuration document, and
  // only when the persistent one lacks the pointer.
  const nlohmann::ordered_json& persistent = getPersistJson(persistName(path), Behavior::Cached);
  // Presence decides, not the value: a stored null still hides the configured value.
  if (persistent.contains(pointer)) {
    return nlohmann::json(persistent.at(pointer));
  }
  const Path configName = path.empty() ? Path(storage_->coreFilename()) : path;
  const nlohmann::json& configuration = getJsonConfiguration(configName, behavior);
  if (configuration.contains(pointer)) {
    return configuration.at(pointer);
  }
  return ConfigurationImpl::EMPTY_VALUE;
}

// The type is checked after the source was chosen. If the persistent document holds "yes" and the
// configuration holds true, the result is empty, not true.
std::optional<bool> ConfigurationManager::getBoolValue(const JsonPointer& pointer, const Path& path,
                                                       Behavior behavior) {
  nlohmann::json value = getValue(pointer, path, behavior);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<float> ConfigurationManager::getFloatValue(const JsonPointer& pointer, const Path& path,
                                                         Behavior behavior) {
  nlohmann::json value = getValue(pointer, path, behavior);
  // A number written as 1 is stored as an integer and gives an empty result here; 1.0 is accepted.
  if (!value.is_number_float()) return std::nullopt;
  return value.get<float>();
}

std::optional<std::int64_t> ConfigurationManager::getIntValue(const JsonPointer& pointer, const Path& path,
                                                              Behavior behavior) {
  nlohmann::json value = getValue(pointer, path, behavior);
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

std::optional<std::string> ConfigurationManager::getStringValue(const JsonPointer& pointer, const Path& path,
                                                                Behavior behavior) {
  nlohmann::json value = getValue(pointer, path, behavior);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool ConfigurationManager::setValue(const JsonPointer& pointer, const nlohmann::json& value, const Path& path) {
  std::lock_guard lock(mutex_);
  const std::string name = persistName(path);
  // Load the file before editing, or `persistCache_[name]` would start from an empty document and
  // the save would drop the file's other settings.
  if (persistCache_.find(name) == persistCache_.end()) {
    getPersistJson(name, Behavior::Cached);
  }
  nlohmann::ordered_json& document = persistCache_[name];
  const nlohmann::ordered_json newValue(value);
  // An equal value needs neither a save nor a raised change count.
  if (document.contains(pointer) && document.at(pointer) == newValue) {
    return true;
  }
  try {
    // Missing levels are created on the way: setting /tips/disabled in an empty document first
    // makes `tips` an object.
    document[pointer] = newValue;
    noteChange();
  } catch (const nlohmann::json::exception& e) {
    // A write that throws is counted as well, so readers fetch their values again.
    noteChange();
    // A member on the way holds a value that is neither an object nor null.
    SIM_LOG(Error, "Failed to set '%s': %s", pointer.to_string().c_str(), e.what());
    return false;
  }
  return storage_->savePersistData(name, document);
}

std::string ConfigurationManager::getConfigDir() { return storage_->configDir(); }

std::string ConfigurationManager::getCoreConfigFilename() { return storage_->coreFilename(); }

std::string ConfigurationManager::getPersistDir() { return storage_->persistDir(); }

bool ConfigurationManager::saveJson(const nlohmann::json& document, const Path& path) {
  std::lock_guard lock(mutex_);
  const bool saved = storage_->savePersistData(path, nlohmann::ordered_json(document));
  // Reading the file back makes the cache match what was stored; after a failed save the cached
  // document is left alone.
  if (saved) {
    getPersistJson(path, Behavior::Reload);
  }
  return saved;
}

nlohmann::json ConfigurationManager::getUnifiedJson() {
  std::lock_guard lock(mutex_);
  nlohmann::json unified = getCoreConfigJson();
  // Merge patch rules apply: objects merge member by member, arrays are replaced whole, and a null
  // in the user data removes the member from the result.
  unified.merge_patch(nlohmann::json(getPersistJson({}, Behavior::Cached)));
  if (unified.is_object()) {
    for (auto it = unified.begin(); it != unified.end();) {
      // Top-level keys starting with // are left out; nested ones stay. `erase` returns the next
      // element, so the iterator advances only in the other branch.
      if (it.key().rfind("//", 0) == 0) {
        it = unified.erase(it);
      } else {
        ++it;
      }
    }
  }
  return unified;
}

std::string ConfigurationManager::userIdSourceType() {
  return getStringValue("userid_source_type"_jp).value_or(std::string());
}

ConfigurationRegistry* ConfigurationRegistry::instance() {
  // The constructor is protected; this derived local type gives the service manager something it
  // can construct.
  struct make_shared_enabler : ConfigurationRegistry {};
  return ServiceManager::getInstance().getService<ConfigurationRegistry, make_shared_enabler>().get();
}

namespace {

// A free function because the storage must exist before the base class constructor runs, when no
// member can be used yet.
std::shared_ptr<ConfigurationImpl> makeStorage() {
  PlatformUtils* platform = PlatformUtils::getInstance();
  const std::string corePath = utils::wideToUtf8(platform->getEnvironmentVariable(L"VEXA_TESSALY_CONFIG_JSON"));
  const fs::path persistPath = platform->getAppDataFolder() / "VexaXR" / "Tessaly" / "persistent_data.json";
  return std::make_shared<ConfigurationImpl>(corePath, persistPath);
}

}  // namespace

ConfigurationRegistry::ConfigurationRegistry() : ConfigurationManager(makeStorage()) {}

namespace utils {

// Slashes inside the key separate levels, so "a/b" becomes /a/b. An empty key becomes "/", which
// addresses a member with an empty name, not the whole document.
JsonPointer toJsonPtr(const std::string& key) {
  if (!key.empty() && key.front() == '/') {
    return JsonPointer(key);
  }
  return JsonPointer("/" + key);
}

namespace {

// Shared by the three loaders below: `check` runs before `apply`, so the conversion sees only a
// matching type. A value that is not an object is reported as a missing member.
template <typename Check, typename Apply>
bool loadMember(const nlohmann::json& object, const std::string& name, const char* typeWord, Check check,
                Apply apply) {
  if (object.is_object()) {
    auto it = object.find(name);
    if (it != object.end()) {
      if (check(*it)) {
        apply(*it);
        return true;
      }
      SIM_LOG(Warning, "%s is found but its not a %s", name.c_str(), typeWord);
      return false;
    }
  }
  SIM_LOG(Warning, "%s is not found", name.c_str());
  return false;
}

}  // namespace

bool loadConfigBool(const nlohmann::json& object, const std::string& name, const std::function<void(bool)>& setter) {
  return loadMember(
      object, name, "bool", [](const nlohmann::json& v) { return v.is_boolean(); },
      [&](const nlohmann::json& v) { setter(v.get<bool>()); });
}

bool loadConfigInt(const nlohmann::json& object, const std::string& name,
                   const std::function<void(std::int32_t)>& setter) {
  return loadMember(
      object, name, "integer", [](const nlohmann::json& v) { return v.is_number_integer(); },
      [&](const nlohmann::json& v) { setter(static_cast<std::int32_t>(v.get<std::int64_t>())); });
}

bool loadConfigString(const nlohmann::json& object, const std::string& name,
                      const std::function<void(const std::string&)>& setter) {
  return loadMember(
      object, name, "string", [](const nlohmann::json& v) { return v.is_string(); },
      [&](const nlohmann::json& v) { setter(v.get<std::string>()); });
}

}  // namespace utils
}  // namespace tessaly
