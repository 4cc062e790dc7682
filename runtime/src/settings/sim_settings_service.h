#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "sim_service.h"

namespace tessaly {

// The user-facing settings kept in the configuration: the scene file of the
// anchors, the tracking data files, body-locked controllers, the version the
// user last acknowledged and the state of the start-up tips. Reads take the
// persistent user data first and the core configuration otherwise; writes go
// to the persistent user data and are saved at once.
class SettingsManager {
 public:
  static constexpr const char* kVersionKey = "version";
  static constexpr const char* kTipsLastDisplayedTimeKey = "tips/last_displayed_time";
  static constexpr const char* kTipsDisabledKey = "tips/disabled";
  static constexpr const char* kTipsNextIndexKey = "tips/next_index";

  virtual ~SettingsManager() = default;

  // Hand-gesture files by gesture name, read afresh from the core configuration in use;
  // an entry that is not a string is skipped with a warning.
  virtual std::unordered_map<std::string, std::filesystem::path> getHandJointsFiles() const;
  virtual std::string getMovementTrackingDataFile();
  virtual std::string getHandJointsFile();
  virtual std::string getHandMeshesFile();
  // "1.72.0 (Public)"
  virtual std::string getVersion() const;

  // The configuration folder joined with "scene_anchor_data"; empty without it.
  std::string getSceneDataFile();
  void setSceneDataFile(const std::string& path);
  bool getUseBodyLockedControllerMode();
  void setUseBodyLockedControllerMode(bool enabled);
  bool isNewUser() const;
  // A stored version older than the running one, compared number by number.
  bool isNewVersion() const;
  void updateVersion(bool update) const;
  bool shouldDisplayTips() const;
  void updateTipsLastDisplayedTime() const;
  void setTipsDisabled(bool disabled) const;
  std::int32_t getNextTipIndex() const;
  void setNextTipIndex(std::int32_t index) const;

 private:
  std::optional<std::string> movementTrackingDataFile_;
  std::optional<std::string> handJointsFile_;
  std::optional<std::string> handMeshesFile_;
  std::optional<bool> bodyLockedControllerMode_;
};

class SettingsService : public IService, public SettingsManager {
 public:
  static SettingsService* instance();
  // Registers the settings sections of the tool UI (the Settings window's Theme section).
  void setupUI() override;

 protected:
  SettingsService() = default;
};

}  // namespace tessaly
