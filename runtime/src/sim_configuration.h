#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace google::protobuf {
class Message;
}

namespace tessaly {

// Storage of the two kinds of settings file: read-only configuration files
// (the core configuration "sim_core_configuration.json" and others beside it),
// and persistent user-data files ("persistent_data.json" and others beside it)
// that the runtime rewrites when the user changes something. Configuration
// files are JSON (comments allowed) or protobuf messages (".json" or ".bin");
// persistent files are read leniently: comments, stray trailing commas, and a
// backup copy of a file that cannot be parsed.
// Copies a file that could not be read as JSON beside itself under a
// "<stem>_backup_<yymmddHHMMSS>_<n><ext>" name (the first free n), logging
// "Saving a backup of the data to %s" for each name tried.
void keepUnparsableFileAside(const std::filesystem::path& fullPath);

class ConfigurationImpl {
 public:
  // The empty object a file that cannot be read yields.
  static const nlohmann::json EMPTY_VALUE;

  // An empty core path means "config/sim_core_configuration.json" beside the runtime library.
  ConfigurationImpl(const std::filesystem::path& corePath, const std::filesystem::path& persistPath);
  virtual ~ConfigurationImpl() = default;

  virtual std::string coreFilename() const;
  virtual std::string configDir() const;
  virtual std::string persistFilename() const;
  virtual std::string persistDir() const;
  virtual std::string persistPath() const;

  // A persistent file (relative to the persistent folder; empty = the user-data file).
  virtual nlohmann::ordered_json loadPersistData(const std::filesystem::path& name) const;
  // A configuration file (relative to the configuration folder) as JSON; `{}` when unreadable.
  virtual nlohmann::json loadConfigData(const std::filesystem::path& name) const;
  // A configuration file read into `message`: ".json" (protobuf JSON mapping) or ".bin" (wire format).
  virtual bool loadConfigData(const std::filesystem::path& name, const std::shared_ptr<google::protobuf::Message>& message) const;
  // Writes a persistent file (empty name = the user-data file), creating its folder.
  virtual bool savePersistData(const std::filesystem::path& name, const nlohmann::ordered_json& document) const;

  // Removes commas directly before a closing bracket or brace (warning) and
  // merges two commas in a row into one (error); `path` names the file in messages.
  // Strings (with their backslash escapes) and comments pass through unchanged.
  static std::string filterTrailingCommas(std::istream& input, const std::string& path);

 private:
  std::filesystem::path configPath(const std::filesystem::path& name) const;
  std::filesystem::path persistentPath(const std::filesystem::path& name) const;
  nlohmann::json parseConfigFile(const std::filesystem::path& fullPath) const;
  void logConfigReadFailure(const std::filesystem::path& fullPath, const char* what) const;
  void backupUnparsableFile(const std::filesystem::path& fullPath) const;

  std::string coreFilename_;
  std::string configDir_;
  std::string persistFilename_;
  std::string persistDir_;
};

}  // namespace tessaly
