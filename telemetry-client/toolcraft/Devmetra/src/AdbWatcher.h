#pragma once
// Collects the serials of the headsets attached over the Android debug
// bridge: polls the adb process handler on a thread of its own and keeps the
// union of every serial seen since it was started.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace adb_process_handler {
class AdbProcessHandler;
}

namespace OQX::Devmetra {

class AdbWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `handler` null: the platform's handler.
  explicit AdbWatcher(bool filter, std::shared_ptr<adb_process_handler::AdbProcessHandler> handler = nullptr);
  ~AdbWatcher();
  AdbWatcher(const AdbWatcher&) = delete;
  AdbWatcher& operator=(const AdbWatcher&) = delete;

  void start(bool limited);
  void teardown();
  std::set<std::string> devices() const;
  bool running() const;
  bool limited() const;

  // The poll period (30 s) and the polling span of limited mode (600 s);
  // tests shorten them. Set before start.
  void setIntervals(Clock::duration pollPeriod, Clock::duration limitedSpan);

 private:
  void runLoop();
  void lockRead() const;
  void unlockRead() const;
  void lockWrite() const;
  void unlockWrite() const;

  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<adb_process_handler::AdbProcessHandler> handler_;
  std::set<std::string> devices_;
  mutable std::atomic<std::int32_t> setLock_{0};
  bool filter_;
  bool limited_ = false;
  bool running_ = false;
  std::atomic<Clock::rep> pollStart_{0};
  Clock::duration pollPeriod_ = std::chrono::seconds(30);
  Clock::duration limitedSpan_ = std::chrono::seconds(600);
};

}  // namespace OQX::Devmetra
