#pragma once

// The runtime's link to Android devices attached over USB: lists them with
// manufacturer and model, knows whether the headset's forwarding application
// is installed, installs and starts it, asks whether it runs, forwards a TCP
// port to the device and keeps the headset awake. Everything that may take
// long runs on background threads; the tool UI polls without waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adb_process_handler.h"
#include "sim_service.h"

namespace tessaly {

// The headset-side forwarding application and the power manager's broadcast
// that keeps the headset awake (the proximity sensor reads as covered).
inline constexpr const char* kDataForwardingServerPackage = "com.tessaly.dataforwardingserver";
inline constexpr const char* kKeepAwakeAction = "com.vexa.intent.action.PROX_CLOSE";

enum class DataForwardingServerInstalledStatus : std::uint8_t {
  Unknown = 0,
  Installed = 1,
  NotInstalled = 2,
  Installing = 3,
  InstallFailed = 4,
};

struct AndroidDeviceInfo {
  std::string serial;
  std::string manufacturer;
  std::string model;
  std::string description;
  DataForwardingServerInstalledStatus installedStatus = DataForwardingServerInstalledStatus::Unknown;
};

using DeviceListResult = std::optional<std::pair<std::vector<AndroidDeviceInfo>, std::vector<std::string>>>;

class ADBManagerImpl;

class ADBManager {
 public:
  explicit ADBManager(std::shared_ptr<adb_process_handler::AdbProcessHandler> handler);
  virtual ~ADBManager();

  void refreshDeviceList();
  const std::vector<std::string>& getDeviceDescriptions();
  DataForwardingServerInstalledStatus getDataForwardingServerInstalledStatus(int index);
  void installApk(int index, const std::filesystem::path& apkPath);
  bool isAppRunning(int index, const std::string& packageName);
  void launchIntent(int index, const std::string& componentName);
  // True when adb's forward command exited with status 0.
  bool bindPort(int index, int localPort, int remotePort);
  void keepHeadsetAwake(int index);
  void stopWakingUpHeadset();

 private:
  std::future<DeviceListResult> pendingDeviceList_;
  std::map<int, std::future<std::optional<std::string>>> pendingRunningQueries_;
  std::thread keepAwakeThread_;
  std::unique_ptr<ADBManagerImpl> impl_;
};

class ADBService : public ADBManager, public IService {
 public:
  static ADBService* instance();
  ~ADBService() override = default;

 protected:
  ADBService();
};

}  // namespace tessaly
