#pragma once
// The process-wide output worker: repeat suppression, a bounded queue, and
// the "LoggingOutputWorker" thread that formats each message into a line and
// hands it to the output plugins (by default standard error).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <DispatchQueue/TaskPool.h>
#include <Logging/oqxlog.h>

namespace oqxlog {

class OutputPlugin {
 public:
  virtual ~OutputPlugin() = default;
  virtual std::string GetUniquePluginName() const = 0;
  virtual bool RequiresImmediateLogging() const = 0;
  virtual void Write(Level level, const char* channelName, const std::string& header,
                     const std::string& message) = 0;
};

// Writes each line to standard error; immediate when a debugger traced the
// process when the plugin was made.
class OutputDbgView final : public OutputPlugin {
 public:
  OutputDbgView();
  std::string GetUniquePluginName() const override { return "DefaultOutputDbgView"; }
  bool RequiresImmediateLogging() const override { return immediate_; }
  void Write(Level level, const char* channelName, const std::string& header,
             const std::string& message) override;

 private:
  bool immediate_;
};

// True when a tracer (debugger) is attached to this process.
bool IsDebuggerAttached();

// The 12-character label of a level, for example " {INFO}    [".
const char* LevelLabel(Level level) noexcept;

// The line header: "%d/%m %H:%M:%S", ".mmm", the level label, the channel
// name and "] ", cut to at most 1024 bytes part by part.
std::string FormatHeader(std::int64_t timeMicros, Level level, const char* channelName);

// Bursts of repeated messages are let through eight times a second and then
// counted; the counts come back as "[Aggregated %d times] " lines.
class RepeatedMessageManager {
 public:
  struct RecentMessage {
    std::int64_t timeMs;
  };
  struct RepeatedMessage {
    std::string channelName;
    Level level;
    std::string message;
    std::int64_t firstTime;
    std::int64_t lastTime;
    std::uint32_t suppressedCount;
    std::uint32_t passedCount;
  };
  struct Report {
    std::string channelName;
    Level level;
    std::string text;
  };

  RepeatedMessageManager();
  // Whether a message is written now; nowMs is the system clock in ms.
  bool HandleMessage(const char* channelName, Level level, const char* message, std::int64_t nowMs);
  // Drops old entries and collects the reports that are due.
  void Poll(std::vector<Report>& reports);
  // While set, every message passes unexamined (the reports themselves).
  void SetReporting(bool on);

  static std::uint32_t Key(const char* message) noexcept;
  // Most entries the recent table keeps between two passes.
  static constexpr std::size_t kRecentLimit = 4096;

 private:
  std::recursive_mutex mutex_;
  bool reporting_ = false;
  // Entries are added on the writers' threads and dropped on the worker's:
  // their nodes come from the recycling pool rather than crossing threads
  // through malloc.
  using RecentTable =
      std::unordered_map<std::uint32_t, RecentMessage, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                         ombrix::detail::PoolAllocator<std::pair<const std::uint32_t, RecentMessage>>>;
  RecentTable recent_;
  std::unordered_map<std::uint32_t, RepeatedMessage> repeated_;
};

class OutputWorker {
 public:
  static constexpr int kQueueLimit = 1000;

  OutputWorker();
  ~OutputWorker();
  OutputWorker(const OutputWorker&) = delete;
  OutputWorker& operator=(const OutputWorker&) = delete;

  void Write(const char* channelName, Level level, const char* message, bool relogged,
             WriteOption option);
  // The same, taking over an assembled message text instead of copying it.
  void Write(const char* channelName, Level level, std::string&& message, bool relogged,
             WriteOption option);
  void Start();
  void Stop();
  void AddPlugin(std::shared_ptr<OutputPlugin> plugin);
  void RemovePlugin(const std::shared_ptr<OutputPlugin>& plugin);
  void InstallDefaultOutputPlugins();

 private:
  struct Entry {
    char subsystemName[kNameSize];
    Level level;
    std::string message;
    std::int64_t timeMicros;
    Entry* next = nullptr;
    // Made on the writers' threads, released on the worker's: recycled
    // through the pool's per-thread caches.
    static void* operator new(std::size_t size) {
      if (size != sizeof(Entry)) return ::operator new(size);
      return ombrix::detail::BlockPool<sizeof(Entry), alignof(Entry)>::allocate();
    }
    static void operator delete(void* p, std::size_t size) {
      if (size != sizeof(Entry)) return ::operator delete(p);
      ombrix::detail::BlockPool<sizeof(Entry), alignof(Entry)>::deallocate(p);
    }
  };

  void WorkerThreadEntrypoint();
  void ProcessQueuedMessages();
  void Wake();
  void countImmediatePlugins();

  std::recursive_mutex pluginMutex_;
  std::set<std::shared_ptr<OutputPlugin>> plugins_;
  // Plugins that want each message on the caller's thread; while there are
  // none, callers never touch the plugin lock (a slow plugin cannot stall
  // them).
  std::atomic<int> immediatePlugins_{0};

  std::recursive_mutex queueMutex_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::int32_t queued_ = 0;
  std::int32_t lost_ = 0;

  std::mutex startStopMutex_;
  std::atomic<bool> terminated_{true};
  std::mutex workerMutex_;
  std::condition_variable workerCondition_;
  std::atomic<bool> sleeping_{false};     // the thread is about to wait or waits on workerCondition_
  std::atomic<bool> pendingHint_{false};  // a message was queued since the worker last took the queue
  bool threadSignalled_ = false;
  std::thread thread_;

  RepeatedMessageManager repeated_;
  std::string headerBuffer_;  // the worker's line header, reused line after line
};

using OutputWorkerSingleton = StaticSingleton<OutputWorker>;

}  // namespace oqxlog
