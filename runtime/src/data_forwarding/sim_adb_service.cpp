/*
 * Runs adb commands against attached devices and turns their text output into a device list,
 * install states and running answers. Slow queries go to std::async tasks whose futures are polled
 * with a zero wait, so a caller sees the last collected answer until a new one is ready. Devices
 * are addressed by their index in the list that getDeviceDescriptions() last collected, and an
 * index outside it is refused. The futures and the keep-awake thread belong to ADBManager, while
 * the implementation works on them by reference; the tasks use the implementation, so they must
 * end before it is destroyed.
 */
#include "data_forwarding/sim_adb_service.h"

#include <chrono>
#include <exception>

#include "logs/sim_log.h"
#include "sim_service_manager.h"
#include "time/sim_time_service.h"

namespace tessaly {

using adb_process_handler::Args;

namespace {

// Whitespace removed around property answers and device-list pieces.
std::string trimmed(const std::string& s) {
  // The set includes "\r", which adb output may carry at line ends. For " ab\r" the first kept
  // position is 1 and the last is 2, so two characters remain; text of whitespace alone gives an
  // empty string.
  const char* ws = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Adjacent or trailing separators yield empty parts, so the count of parts is the count of
// separators plus one: "a\t" gives "a" and "". enumerateDevices() relies on this count to
// recognise a device line.
std::vector<std::string> splitKeepEmpty(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Wall-clock second of the last started running-query, shared by all devices.
std::atomic<std::int64_t> lastRunningQuerySec{0};

}  // namespace

class ADBManagerImpl {
 public:
  // The references are bound to ADBManager members declared before impl_, which therefore already
  // exist when this constructor runs.
  ADBManagerImpl(std::shared_ptr<adb_process_handler::AdbProcessHandler> handler,
                 std::future<DeviceListResult>& pendingDeviceList,
                 std::map<int, std::future<std::optional<std::string>>>& pendingRunningQueries,
                 std::thread& keepAwakeThread)
      : handler_(std::move(handler)),
        pendingDeviceList_(pendingDeviceList),
        pendingRunningQueries_(pendingRunningQueries),
        keepAwakeThread_(keepAwakeThread) {}

  bool validIndex(int index) const { return index >= 0 && static_cast<std::size_t>(index) < devices_.size(); }

  std::optional<std::string> executeTargetedCommand(const std::string& serial, Args command,
                                                    std::chrono::milliseconds timeout =
                                                        adb_process_handler::kCommandTimeout) {
    // "-s" with the serial has to come before the command, because it is an option of adb itself;
    // it picks the device when several are attached.
    Args args{"-s", serial};
    args.insert(args.end(), command.begin(), command.end());
    return handler_->runAdbCommand(args, true, timeout);
  }

  std::future<std::optional<std::string>> executeTargetedCommandAsync(
      const std::string& serial, Args command,
      std::chrono::milliseconds timeout = adb_process_handler::kCommandTimeout) {
    // Serial and command are captured by value, so the task does not depend on the caller's
    // strings or on devices_. It does use this object, which must outlive it.
    return std::async(std::launch::async, [this, serial, command = std::move(command), timeout] {
      return executeTargetedCommand(serial, command, timeout);
    });
  }

  std::optional<std::vector<std::string>> enumerateDevices() {
    std::optional<std::string> output = handler_->runAdbCommand({"devices"}, true);
    if (!output) return std::nullopt;
    std::vector<std::string> serials;
    for (const std::string& line : splitKeepEmpty(*output, '\n')) {
      std::vector<std::string> pieces = splitKeepEmpty(line, '\t');
      // A usable line is a serial, a tab and the state "device". The heading has no tab and gives
      // one piece, while states such as "offline" or "unauthorized" fail the comparison, so both
      // are skipped.
      if (pieces.size() != 2 || trimmed(pieces[1]) != "device") continue;
      serials.push_back(trimmed(pieces[0]));
    }
    return serials;
  }

  // Makes three adb calls one after another, so it is run from the refresh task. "unknown"
  // replaces an answer only when the command gave no result; an empty property stays empty.
  AndroidDeviceInfo getDeviceInfo(const std::string& serial) {
    AndroidDeviceInfo info;
    info.serial = serial;
    info.manufacturer =
        trimmed(executeTargetedCommand(serial, {"shell", "getprop ro.product.manufacturer"}).value_or("unknown"));
    info.model = trimmed(executeTargetedCommand(serial, {"shell", "getprop ro.product.model"}).value_or("unknown"));
    info.description = serial + " | " + info.manufacturer + " " + info.model;
    std::optional<std::string> installed =
        executeTargetedCommand(serial, {"shell", "pm", "list", "packages", kDataForwardingServerPackage});
    // The package listing prints nothing when no name matches, so empty output means not
    // installed, whereas no output at all leaves the question open.
    if (!installed) {
      info.installedStatus = DataForwardingServerInstalledStatus::Unknown;
    } else if (installed->empty()) {
      info.installedStatus = DataForwardingServerInstalledStatus::NotInstalled;
    } else {
      info.installedStatus = DataForwardingServerInstalledStatus::Installed;
    }
    return info;
  }

  void refreshDeviceList() {
    // Only one refresh runs at a time; a request made during one is dropped instead of queued.
    if (refreshing_.exchange(true)) return;
    pendingDeviceList_ = std::async(std::launch::async, [this]() -> DeviceListResult {
      // Clears the flag on every way out of the task, including the early return and an exception;
      // otherwise later refreshes would be refused.
      struct ClearFlag {
        std::atomic<bool>& flag;
        ~ClearFlag() { flag.store(false); }
      } clear{refreshing_};
      std::optional<std::vector<std::string>> serials = enumerateDevices();
      if (!serials) return std::nullopt;
      // Both lists are built locally and handed over through the future, so the task never touches
      // devices_ or descriptions_. They are filled in step, which lets one index serve for both.
      std::pair<std::vector<AndroidDeviceInfo>, std::vector<std::string>> lists;
      for (const std::string& serial : *serials) {
        lists.first.push_back(getDeviceInfo(serial));
        lists.second.push_back(lists.first.back().description);
      }
      return lists;
    });
  }

  // Collects a finished refresh, and is the one place where the device list is replaced. get()
  // leaves the future invalid, so each result is taken once. After a failed enumeration the
  // previous lists stay in use.
  const std::vector<std::string>& getDeviceDescriptions() {
    if (pendingDeviceList_.valid() &&
        pendingDeviceList_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      DeviceListResult result = pendingDeviceList_.get();
      if (result) {
        devices_ = std::move(result->first);
        descriptions_ = std::move(result->second);
      } else {
        SIM_LOG(Error, "Failed to enumerate devices, adb cannot be reached");
      }
    }
    return descriptions_;
  }

  void installApk(int index, const std::filesystem::path& apkPath) {
    if (!validIndex(index)) return;
    pendingInstalls_[index] = executeTargetedCommandAsync(devices_[static_cast<std::size_t>(index)].serial,
                                                          {"install", apkPath.string()},
                                                          adb_process_handler::kInstallTimeout);
  }

  // Without a pending install this returns the stored status. With one, it reports Installing
  // until the task ends, then reads the output once: "Success" means Installed, other text
  // InstallFailed, and no output Unknown. The outcome is stored on the device, so later calls
  // repeat it after the future is gone.
  DataForwardingServerInstalledStatus getInstalledStatus(int index) {
    if (!validIndex(index)) return DataForwardingServerInstalledStatus::Unknown;
    AndroidDeviceInfo& device = devices_[static_cast<std::size_t>(index)];
    auto pending = pendingInstalls_.find(index);
    if (pending == pendingInstalls_.end()) return device.installedStatus;
    DataForwardingServerInstalledStatus status;
    if (pending->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::optional<std::string> output = pending->second.get();
      pendingInstalls_.erase(pending);
      if (output) {
        status = output->find("Success") != std::string::npos ? DataForwardingServerInstalledStatus::Installed
                                                               : DataForwardingServerInstalledStatus::InstallFailed;
      } else {
        status = DataForwardingServerInstalledStatus::Unknown;
        SIM_LOG(Error, "Failed to install apk, adb cannot be reached");
      }
    } else {
      status = DataForwardingServerInstalledStatus::Installing;
    }
    device.installedStatus = status;
    return status;
  }

  bool isAppRunning(int index, const std::string& packageName) {
    if (!validIndex(index)) return false;
    const std::int64_t now = TimeService::instance()->getEpochTimeSec();
    // Whole seconds are compared, so after a query at second 100 the next starts at 103 at the
    // earliest (102 - 100 is not above 2). The time is shared, so a query for one device also
    // holds back those for the others.
    if (now - lastRunningQuerySec.load() > 2) {
      pendingRunningQueries_[index] =
          executeTargetedCommandAsync(devices_[static_cast<std::size_t>(index)].serial, {"shell", "pidof", packageName});
      lastRunningQuerySec.store(now);
    }
    auto pending = pendingRunningQueries_.find(index);
    if (pending != pendingRunningQueries_.end() && pending->second.valid() &&
        pending->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // The answer outlives its future, so polls between two queries repeat it instead of falling
      // back to false.
      runningAnswers_[index] = pending->second.get();
      pendingRunningQueries_.erase(pending);
    }
    auto answer = runningAnswers_.find(index);
    // pidof prints process ids, or nothing when no process matches. No answer yet, a failed
    // command and empty output all read as not running.
    return answer != runningAnswers_.end() && answer->second.has_value() && !answer->second->empty();
  }

  void launchIntent(int index, const std::string& componentName) {
    if (!validIndex(index)) return;
    // Runs on the calling thread, and the result is dropped.
    executeTargetedCommand(devices_[static_cast<std::size_t>(index)].serial, {"shell", "am", "start", "-n", componentName});
  }

  bool bindPort(int index, int localPort, int remotePort) {
    if (!validIndex(index)) return false;
    // The exit status decides here, so the variant that reports it is used instead of the one that
    // gives only text. The local port comes first in adb's forward command, then the port on the
    // device.
    std::optional<adb_process_handler::CommandResult> result = handler_->runAdbCommandWithStatus(
        {"-s", devices_[static_cast<std::size_t>(index)].serial, "forward", "tcp:" + std::to_string(localPort),
         "tcp:" + std::to_string(remotePort)},
        true);
    return result.has_value() && result->exitCode == 0;
  }

  void wakeUpHeadset(const std::string& serial) {
    executeTargetedCommand(serial, {"shell", "am", "broadcast", "-a", kKeepAwakeAction, "--ei", "duration", "5000"});
  }

  void keepHeadsetAwake(int index) {
    // The earlier thread must be joined first, since assigning to a joinable std::thread ends the
    // program. An invalid index therefore still stops the earlier loop.
    stopWakingUpHeadset();
    // The serial is fixed when the thread starts: a refresh collected later
    // may replace the device list while the thread runs.
    if (!validIndex(index)) return;
    const std::string serial = devices_[static_cast<std::size_t>(index)].serial;
    {
      std::lock_guard lock(stopMutex_);
      // The previous stop left this true; without the reset the new thread would return after its
      // first broadcast.
      stop_ = false;
    }
    keepAwakeThread_ = std::thread([this, serial] {
      // An exception that escaped the thread function would end the whole process, so it is logged
      // and only the loop ends.
      try {
        while (true) {
          wakeUpHeadset(serial);
          std::unique_lock lock(stopMutex_);
          // The lock is taken after the broadcast, so a stop request never waits for adb to get
          // the mutex. The wait ends early on a stop, and the predicate also catches one made
          // during the broadcast, when nobody was waiting for the notification.
          if (stopCv_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; })) return;
        }
      } catch (const std::exception& e) {
        SIM_LOG(Error, "Keeping the headset awake stopped: %s", e.what());
      } catch (...) {
        SIM_LOG(Error, "Keeping the headset awake stopped");
      }
    });
  }

  void stopWakingUpHeadset() {
    if (!keepAwakeThread_.joinable()) return;
    {
      std::lock_guard lock(stopMutex_);
      // Set under the mutex so that the change cannot fall between the thread's check of the
      // predicate and its sleep, where the notification would be lost. The join then lasts at most
      // as long as the broadcast in progress.
      stop_ = true;
    }
    stopCv_.notify_all();
    keepAwakeThread_.join();
  }

 private:
  // Must stay declared before pendingInstalls_: members are destroyed in reverse order, and the
  // install futures wait for tasks that still use the handler.
  std::shared_ptr<adb_process_handler::AdbProcessHandler> handler_;
  std::future<DeviceListResult>& pendingDeviceList_;
  std::map<int, std::future<std::optional<std::string>>>& pendingRunningQueries_;
  std::thread& keepAwakeThread_;
  std::atomic<bool> refreshing_{false};
  std::vector<AndroidDeviceInfo> devices_;
  std::vector<std::string> descriptions_;
  bool stop_ = false;
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  std::map<int, std::future<std::optional<std::string>>> pendingInstalls_;
  std::map<int, std::optional<std::string>> runningAnswers_;
};

ADBManager::ADBManager(std::shared_ptr<adb_process_handler::AdbProcessHandler> handler)
    : impl_(std::make_unique<ADBManagerImpl>(std::move(handler), pendingDeviceList_, pendingRunningQueries_,
                                             keepAwakeThread_)) {
  // The first refresh starts at once, but the description list stays empty until a later
  // getDeviceDescriptions() collects it.
  impl_->refreshDeviceList();
}

ADBManager::~ADBManager() {
  // All work that uses the implementation ends before the reset. Clearing the map waits for the
  // running queries, because a future from std::async blocks when it is released, and the device
  // list is waited for explicitly. Pending installs belong to the implementation and are waited
  // for within reset().
  impl_->stopWakingUpHeadset();
  pendingRunningQueries_.clear();
  if (pendingDeviceList_.valid()) pendingDeviceList_.wait();
  impl_.reset();
}

void ADBManager::refreshDeviceList() { impl_->refreshDeviceList(); }
const std::vector<std::string>& ADBManager::getDeviceDescriptions() { return impl_->getDeviceDescriptions(); }
DataForwardingServerInstalledStatus ADBManager::getDataForwardingServerInstalledStatus(int index) {
  return impl_->getInstalledStatus(index);
}
void ADBManager::installApk(int index, const std::filesystem::path& apkPath) { impl_->installApk(index, apkPath); }
bool ADBManager::isAppRunning(int index, const std::string& packageName) {
  return impl_->isAppRunning(index, packageName);
}
void ADBManager::launchIntent(int index, const std::string& componentName) {
  impl_->launchIntent(index, componentName);
}
bool ADBManager::bindPort(int index, int localPort, int remotePort) {
  return impl_->bindPort(index, localPort, remotePort);
}
void ADBManager::keepHeadsetAwake(int index) { impl_->keepHeadsetAwake(index); }
void ADBManager::stopWakingUpHeadset() { impl_->stopWakingUpHeadset(); }

ADBService::ADBService() : ADBManager(adb_process_handler::AdbProcessHandler::create()) {}

ADBService* ADBService::instance() {
  static std::once_flag sinkSet;
  // The sink is set once and before the service is first requested, so that messages from creating
  // the handler and from the first refresh already reach the log.
  std::call_once(sinkSet, [] {
    adb_process_handler::setLogSink([](adb_process_handler::LogLevel level, const std::string& text) {
      switch (level) {
        case adb_process_handler::LogLevel::Info:
          // The text is passed as an argument, not as the format, so a percent sign in adb output
          // is printed as it is.
          SIM_LOG(Info, "%s", text.c_str());
          break;
        case adb_process_handler::LogLevel::Warning:
          SIM_LOG(Warning, "%s", text.c_str());
          break;
        default:
          SIM_LOG(Error, "%s", text.c_str());
          break;
      }
    });
  });
  // The constructor of ADBService is protected; this local type derives from it and has a public
  // implicit one, so code outside the class can construct it.
  struct make_shared_enabler : ADBService {};
  return ServiceManager::getInstance().getService<ADBService, make_shared_enabler>().get();
}

}  // namespace tessaly
