#pragma once
// The process-wide output worker: repeat suppression, a bounded queue, and
// the "LoggingOutputWorker" thread that formats each message into a line and
// hands it to the output plugins (by default standard error).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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
  // The recent table: keys in open addressing (linear probing; a removal
  // moves later entries of its run back instead of leaving a marker). An
  // entry is added for nearly every message on the writers' threads, and
  // the worker drops them again in runs of up to 120 on every pass: here a
  // run is dropped by walking the slots in memory order, where a node-based
  // map chases one scattered node (and its bucket) per entry while writers
  // wait for the queue lock.
  class RecentTable {
   public:
    RecentTable();
    std::size_t size() const noexcept { return size_; }
    bool contains(std::uint32_t key) const noexcept;
    bool erase(std::uint32_t key) noexcept;
    // Adds a key that is not in the table.
    void insert(std::uint32_t key);
    // Removes up to count entries (which ones is left open); answers how
    // many went.
    std::size_t removeSome(std::size_t count) noexcept;
    void clear();

   private:
    // Only the keys: nothing reads a recent message's time, and eight bytes
    // a slot keep the table small (writers probe it for every message).
    struct Slot {
      std::uint32_t key;
      std::uint32_t used;
    };
    static constexpr std::size_t kMinimumSlots = 1024;
    static constexpr std::size_t kSteadySlots = 4 * kRecentLimit;  // holds the bound at half load
    std::size_t home(std::uint32_t key) const noexcept {
      return static_cast<std::size_t>((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::size_t find(std::uint32_t key) const noexcept;  // the slot, or the slot count
    void eraseAt(std::size_t index) noexcept;
    void reset(std::size_t slots);   // empty, with this many slots
    void resize(std::size_t slots);  // the same entries in this many slots
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
    std::size_t cursor_ = 0;  // where the next run of removals starts
  };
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
  // The same for a text whose character after the end is a terminating zero
  // (the text of a std::string).
  void Write(const char* channelName, Level level, std::string_view message, bool relogged,
             WriteOption option);
  void Start();
  void Stop();
  void AddPlugin(std::shared_ptr<OutputPlugin> plugin);
  void RemovePlugin(const std::shared_ptr<OutputPlugin>& plugin);
  void InstallDefaultOutputPlugins();

 private:
  // Texts up to this length are kept inside the entry, so that a message
  // costs no heap block made on the writer's thread and freed on the worker's.
  static constexpr std::size_t kInlineText = 183;
  // After a batch smaller than this the worker waits up to kGatherTime for
  // more messages before it takes the queue again.
  static constexpr std::size_t kGatherBatch = 256;
  static constexpr std::chrono::microseconds kGatherTime{100};

  struct Entry {
    char subsystemName[kNameSize];
    Level level;
    std::uint32_t length = 0;  // of the inline text
    std::int64_t timeMicros;
    Entry* next = nullptr;
    std::string longText;             // a text longer than kInlineText
    char text[kInlineText + 1];       // otherwise here, terminated
    bool isLong() const noexcept { return length > kInlineText; }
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

  // Filters and queues one message; `owned`, when given, holds the text and
  // may be taken over.
  void Enqueue(const char* channelName, Level level, std::string_view message, std::string* owned,
               bool relogged, WriteOption option);
  void WorkerThreadEntrypoint();
  // Writes what is queued; answers the number of lines written.
  std::size_t ProcessQueuedMessages();
  // Lets a few more messages come in before the worker takes the queue.
  void GatherMore();
  void Wake();
  void countImmediatePlugins();

  // The members fall into groups by the thread that writes them most, each
  // group on cache lines of its own: writers take the queue lock and the
  // repeat test for every message, while the worker reads the plugin set
  // for every line; sharing a line would move it between the two threads
  // once per message.
  static constexpr std::size_t kLine = 64;

  alignas(kLine) std::recursive_mutex pluginMutex_;
  std::set<std::shared_ptr<OutputPlugin>> plugins_;

  alignas(kLine) std::recursive_mutex queueMutex_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::int32_t queued_ = 0;
  std::int32_t lost_ = 0;
  // Plugins that want each message on the caller's thread; while there are
  // none, callers never touch the plugin lock (a slow plugin cannot stall
  // them).
  std::atomic<int> immediatePlugins_{0};

  alignas(kLine) std::mutex startStopMutex_;
  std::atomic<bool> terminated_{true};
  std::mutex workerMutex_;
  std::condition_variable workerCondition_;
  std::atomic<bool> sleeping_{false};  // the thread is about to wait or waits on workerCondition_
  bool threadSignalled_ = false;
  std::thread thread_;
  // A message was queued since the worker last took the queue; read by
  // writers for every message, written about once per batch.
  alignas(kLine) std::atomic<bool> pendingHint_{false};

  alignas(kLine) RepeatedMessageManager repeated_;
  alignas(kLine) std::string headerBuffer_;  // the worker's line header, reused line after line
  std::string messageBuffer_;  // the worker's copy of an inline text, reused likewise
};

using OutputWorkerSingleton = StaticSingleton<OutputWorker>;

}  // namespace oqxlog
