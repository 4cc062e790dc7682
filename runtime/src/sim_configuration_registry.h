#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sim_configuration.h"
#include "sim_service.h"

namespace tessaly {

using JsonPointer = nlohmann::json::json_pointer;

enum class ConfigurationCacheBehavior : std::int32_t {
  Cached = 0,  // use the cached document, loading it when absent
  Reload = 1,  // load the file again and replace the cached document
};

// Key access to every setting by JSON pointer. A read looks in the persistent
// user data first and then in the shipped configuration; a write goes to the
// persistent data and is saved at once. Documents are loaded lazily and cached
// per file name. All operations are serialised by one lock; references handed
// out point into the caches and stay valid for the registry's life, but a
// caller that keeps one must not read it while another thread reloads or
// writes that document.
class ConfigurationManager {
 public:
  using Path = std::filesystem::path;
  using Behavior = ConfigurationCacheBehavior;

  explicit ConfigurationManager(std::shared_ptr<ConfigurationImpl> storage);
  virtual ~ConfigurationManager() = default;

  virtual bool checkJsonConfigurationExists(const Path& path);
  virtual const nlohmann::json& getJsonConfiguration(const Path& path, Behavior behavior = Behavior::Cached);
  virtual bool getProtoConfiguration(const Path& path, const std::shared_ptr<google::protobuf::Message>& message,
                                     Behavior behavior = Behavior::Cached);
  virtual const nlohmann::json& getCoreConfigJson();
  virtual const nlohmann::ordered_json& getPersistJson(const Path& path = {}, Behavior behavior = Behavior::Cached);
  // The value at `pointer`: persistent document first, then configuration; `{}` when absent.
  virtual nlohmann::json getValue(const JsonPointer& pointer, const Path& path = {}, Behavior behavior = Behavior::Cached);
  // Typed reads: empty when absent or of another JSON type (nothing is converted).
  virtual std::optional<bool> getBoolValue(const JsonPointer& pointer, const Path& path = {},
                                           Behavior behavior = Behavior::Cached);
  virtual std::optional<float> getFloatValue(const JsonPointer& pointer, const Path& path = {},
                                             Behavior behavior = Behavior::Cached);
  virtual std::optional<std::int64_t> getIntValue(const JsonPointer& pointer, const Path& path = {},
                                                  Behavior behavior = Behavior::Cached);
  virtual std::optional<std::string> getStringValue(const JsonPointer& pointer, const Path& path = {},
                                                    Behavior behavior = Behavior::Cached);
  // Writes `value` at `pointer` into a persistent document and saves it.
  virtual bool setValue(const JsonPointer& pointer, const nlohmann::json& value, const Path& path = {});
  virtual std::string getConfigDir();
  // The file name of the core configuration in use, inside the configuration folder.
  std::string getCoreConfigFilename();
  virtual std::string getPersistDir();
  // Replaces a whole persistent file.
  virtual bool saveJson(const nlohmann::json& document, const Path& path = {});
  // The core configuration with the persistent user data merged over it.
  virtual nlohmann::json getUnifiedJson();

  std::string userIdSourceType();

  // A process-wide count of changes to any configuration document held by any
  // manager (a load, a reload, a write, a new manager). A reader that keeps a
  // value together with the count it read it at knows the value is still what
  // a cached read would answer while the count is unchanged.
  static std::uint64_t changeCount() { return changeCount_.load(std::memory_order_acquire); }

 protected:
  static void noteChange() { changeCount_.fetch_add(1, std::memory_order_acq_rel); }

  std::shared_ptr<ConfigurationImpl> storage_;

 private:
  std::string persistName(const Path& path) const;

  std::recursive_mutex mutex_;
  std::unordered_map<std::string, nlohmann::json> configCache_;
  std::unordered_map<std::string, std::shared_ptr<google::protobuf::Message>> messageCache_;
  std::unordered_map<std::string, nlohmann::ordered_json> persistCache_;
  static inline std::atomic<std::uint64_t> changeCount_{1};
};

// The configuration registry service. Its constructor reads the environment
// variable VEXA_TESSALY_CONFIG_JSON (the core configuration file) and places the
// persistent user data at <application-data folder>/VexaXR/Tessaly/persistent_data.json.
class ConfigurationRegistry : public ConfigurationManager, public IService {
 public:
  static ConfigurationRegistry* instance();

 protected:
  ConfigurationRegistry();
};

namespace utils {

// A key text as a JSON pointer: "tips/disabled" and "/tips/disabled" are the same key.
JsonPointer toJsonPtr(const std::string& key);

// Hand one member of a JSON object to `setter` when it has the expected type;
// otherwise log a warning and return false.
bool loadConfigBool(const nlohmann::json& object, const std::string& name, const std::function<void(bool)>& setter);
bool loadConfigInt(const nlohmann::json& object, const std::string& name,
                   const std::function<void(std::int32_t)>& setter);
bool loadConfigString(const nlohmann::json& object, const std::string& name,
                      const std::function<void(const std::string&)>& setter);

}  // namespace utils

// Configuration keys are written as "device_profile"_jp.
inline JsonPointer operator""_jp(const char* text, std::size_t length) {
  return utils::toJsonPtr(std::string(text, length));
}

}  // namespace tessaly
