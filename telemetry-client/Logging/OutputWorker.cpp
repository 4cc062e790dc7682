#include <Logging/OutputWorker.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace oqxlog {

namespace {

std::int64_t systemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats "%d/%m %H:%M:%S" of a second; the worker formats most lines
// within the same second, so the last result is kept per thread.
const std::string& secondText(std::int64_t seconds) {
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cachedText;
  if (seconds != cachedSecond) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%d/%m %H:%M:%S", &tm);
    cachedText.assign(buf, n);
    cachedSecond = seconds;
  }
  return cachedText;
}

}  // namespace

bool IsDebuggerAttached() {
  // Linux names the tracing process in /proc/self/status; 0 means none.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      const char* p = line.c_str() + 10;
      while (*p == ' ' || *p == '\t') ++p;
      return std::strtol(p, nullptr, 10) != 0;
    }
  }
  return false;
}

const char* LevelLabel(Level level) noexcept {
  switch (level) {
    case Level::Disabled: return " {DISABLED}[";
    case Level::Trace: return " {TRACE}   [";
    case Level::Debug: return " {DEBUG}   [";
    case Level::Info: return " {INFO}    [";
    case Level::Warning: return " {WARNING} [";
    case Level::Error: return " {!ERROR!} [";
  }
  return " {???}     [";
}

namespace {
// Puts the header into `header`, reusing its memory (the worker formats every
// line into the same string).
void formatHeaderInto(std::string& header, std::int64_t timeMicros, Level level, const char* channelName) {
  constexpr std::size_t kRoom = 1024;
  std::int64_t seconds = timeMicros / 1000000;
  int millis = static_cast<int>((timeMicros % 1000000) / 1000);
  if (timeMicros < 0 && timeMicros % 1000000 != 0) {
    seconds -= 1;
    millis = static_cast<int>((timeMicros % 1000000 + 1000000) / 1000);
  }
  header.reserve(40 + kNameSize);
  header = secondText(seconds);
  char ms[8] = {'.', char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10)};
  header.append(ms, 4);
  std::size_t left = kRoom > header.size() ? kRoom - header.size() : 0;
  const char* label = LevelLabel(level);
  if (left >= 13) {
    header.append(label, 12);
    left -= 12;
  }
  std::size_t nameLength = std::strlen(channelName);
  if (left >= nameLength + 1) {
    header.append(channelName, nameLength);
    left -= nameLength;
  }
  if (left >= 3) header.append("] ", 2);
}
}  // namespace

std::string FormatHeader(std::int64_t timeMicros, Level level, const char* channelName) {
  std::string header;
  formatHeaderInto(header, timeMicros, level, channelName);
  return header;
}

OutputDbgView::OutputDbgView() : immediate_(IsDebuggerAttached()) {}

void OutputDbgView::Write(Level, const char*, const std::string& header, const std::string& message) {
  std::string line;
  line.reserve(header.size() + message.size() + 1);
  line.append(header).append(message).push_back('\n');
  // One write per line so that lines of several writers never interleave;
  // failures of standard error are ignored.
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---------------------------------------------------------------------------
// Repeated messages

std::uint32_t RepeatedMessageManager::Key(const char* message) noexcept {
  std::uint32_t hash = 2166136261u;
  for (int i = 0; i < 36 && message[i]; ++i) {
    hash *= 16777619u;
    hash ^= static_cast<unsigned char>(message[i]);
  }
  return hash;
}

void RepeatedMessageManager::SetReporting(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reporting_ = on;
}

bool RepeatedMessageManager::HandleMessage(const char* channelName, Level level, const char* message,
                                           std::int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reporting_) return true;
  std::uint32_t k = Key(message);
  auto repeated = repeated_.find(k);
  if (repeated != repeated_.end()) {
    RepeatedMessage& e = repeated->second;
    if (now - e.lastTime >= 1000) return true;
    e.lastTime = now;
    if (e.passedCount < 8) {
      ++e.passedCount;
      return true;
    }
    ++e.suppressedCount;
    if (e.suppressedCount >= 40) e.message = message;
    return false;
  }
  auto recent = recent_.find(k);
  if (recent != recent_.end()) {
    repeated_.emplace(k, RepeatedMessage{channelName, level, message, now, now, 0, 0});
    recent_.erase(recent);
    return true;
  }
  recent_.emplace(k, RecentMessage{now});
  return true;
}

void RepeatedMessageManager::Poll(std::vector<Report>& reports) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (recent_.size() > 80) {
    if (recent_.size() <= 120) {
      recent_.clear();
    } else {
      auto it = recent_.begin();
      for (int i = 0; i < 120; ++i) it = recent_.erase(it);
    }
    // A steady stream of distinct messages adds more than 120 entries per
    // pass; past a bound the table is emptied so it cannot grow without
    // limit. Forgetting an entry only delays the repeat count of a message
    // by one occurrence.
    if (recent_.size() > kRecentLimit) recent_.clear();
  }
  std::int64_t now = systemMicros() / 1000;
  auto report = [&](const RepeatedMessage& e) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[Aggregated %d times] ", static_cast<int>(e.suppressedCount));
    reports.push_back(Report{e.channelName, e.level, std::string(prefix) + e.message});
  };
  for (auto it = repeated_.begin(); it != repeated_.end();) {
    RepeatedMessage& e = it->second;
    if (e.lastTime < now - 1000) {
      if (e.suppressedCount != 0) report(e);
      it = repeated_.erase(it);
      continue;
    }
    if (e.suppressedCount >= 40) {
      report(e);
      e.passedCount += e.suppressedCount;
      e.suppressedCount = 0;
    }
    ++it;
  }
}

// ---------------------------------------------------------------------------
// The worker

RepeatedMessageManager::RepeatedMessageManager() { recent_.reserve(2 * kRecentLimit); }

OutputWorker::OutputWorker() {
  InstallDefaultOutputPlugins();
  Start();
}

OutputWorker::~OutputWorker() {
  Stop();
  for (Entry* e = head_; e;) {
    Entry* next = e->next;
    delete e;
    e = next;
  }
}

void OutputWorker::AddPlugin(std::shared_ptr<OutputPlugin> plugin) {
  if (!plugin) return;
  std::lock_guard<std::recursive_mutex> lock(pluginMutex_);
  std::string name = plugin->GetUniquePluginName();
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    if ((*it)->GetUniquePluginName() == name) {
      it = plugins_.erase(it);
    } else {
      ++it;
    }
  }
  plugins_.insert(std::move(plugin));
  countImmediatePlugins();
}

void OutputWorker::countImmediatePlugins() {
  int n = 0;
  for (const auto& p : plugins_) n += p->RequiresImmediateLogging();
  immediatePlugins_.store(n, std::memory_order_release);
}

void OutputWorker::RemovePlugin(const std::shared_ptr<OutputPlugin>& plugin) {
  if (!plugin) return;
  std::lock_guard<std::recursive_mutex> lock(pluginMutex_);
  std::string name = plugin->GetUniquePluginName();
  for (auto it = plugins_.begin(); it != plugins_.end(); ++it) {
    if ((*it)->GetUniquePluginName() == name) {
      plugins_.erase(it);
      countImmediatePlugins();
      return;
    }
  }
}

void OutputWorker::InstallDefaultOutputPlugins() { AddPlugin(std::make_shared<OutputDbgView>()); }

void OutputWorker::Wake() {
  // The hint and the worker's announcement that it is about to sleep are
  // both sequentially consistent: either the worker sees the hint before it
  // waits, or this writer sees it sleeping and wakes it. Taking the lock
  // orders the notification after the worker's last look at the hint. A
  // writer that finds the worker awake takes no lock at all.
  pendingHint_.store(true, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) {
    { std::lock_guard<std::mutex> lock(workerMutex_); }
    workerCondition_.notify_all();
  }
}

void OutputWorker::Write(const char* channelName, Level level, const char* message, bool relogged,
                         WriteOption option) {
  if (!channelName || !message) return;
  Write(channelName, level, std::string(message), relogged, option);
}

void OutputWorker::Write(const char* channelName, Level level, std::string&& message, bool relogged,
                         WriteOption option) {
  if (!channelName) return;
  bool queued = false;
  std::int64_t now = systemMicros();
  std::string immediateCopy;
  bool immediate = !relogged && immediatePlugins_.load(std::memory_order_acquire) > 0;
  if (immediate) immediateCopy = message;
  {
    std::lock_guard<std::recursive_mutex> lock(queueMutex_);
    if (!repeated_.HandleMessage(channelName, level, message.c_str(), now / 1000)) return;
    if (option == WriteOption::IgnoreQueueLimit || queued_ < kQueueLimit) {
      auto* e = new Entry;
      copyName(e->subsystemName, channelName);
      e->level = level;
      e->message = std::move(message);
      e->timeMicros = now;
      if (tail_) {
        tail_->next = e;
      } else {
        head_ = e;
      }
      tail_ = e;
      ++queued_;
      queued = true;
    } else {
      ++lost_;
    }
  }
  if (queued) Wake();
  if (immediate) {
    std::lock_guard<std::recursive_mutex> lock(pluginMutex_);
    std::string header = FormatHeader(now, level, channelName);
    for (const auto& plugin : plugins_) {
      if (plugin->RequiresImmediateLogging()) plugin->Write(level, channelName, header, immediateCopy);
    }
  }
}

void OutputWorker::ProcessQueuedMessages() {
  Entry* batch = nullptr;
  std::int32_t lost = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(queueMutex_);
    std::vector<RepeatedMessageManager::Report> reports;
    repeated_.Poll(reports);
    for (const auto& r : reports) {
      repeated_.SetReporting(true);
      Write(r.channelName.c_str(), r.level, r.text.c_str(), false, WriteOption::IgnoreQueueLimit);
      repeated_.SetReporting(false);
    }
    batch = head_;
    lost = lost_;
    head_ = tail_ = nullptr;
    queued_ = 0;
    lost_ = 0;
  }
  if (!batch) return;
  if (lost > 0) {
    auto* e = new Entry;
    copyName(e->subsystemName, "Logging");
    e->level = Level::Error;
    char text[256];
    std::snprintf(text, sizeof text,
                  "Lost %i log messages due to queue overrun; try to reduce the amount of logging", lost);
    e->message = text;
    e->timeMicros = systemMicros();
    e->next = batch;
    batch = e;
  }
  std::lock_guard<std::recursive_mutex> lock(pluginMutex_);
  std::string& header = headerBuffer_;
  for (Entry* e = batch; e;) {
    formatHeaderInto(header, e->timeMicros, e->level, e->subsystemName);
    for (const auto& plugin : plugins_) {
      if (!plugin->RequiresImmediateLogging()) plugin->Write(e->level, e->subsystemName, header, e->message);
    }
    Entry* next = e->next;
    delete e;
    e = next;
  }
}

void OutputWorker::WorkerThreadEntrypoint() {
  // Linux keeps 15 characters of a thread's name. Named before Start
  // returns, so the name is there once the first message is written.
  pthread_setname_np(pthread_self(), std::string("LoggingOutputWorker").substr(0, 15).c_str());
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    threadSignalled_ = true;
  }
  workerCondition_.notify_all();
  for (;;) {
    // Under a steady stream of messages the next one usually arrives within
    // microseconds: look again a few times before sleeping, so that writers
    // do not pay a wake-up call for each message.
    for (int spin = 0; spin < 64 && !pendingHint_.load(std::memory_order_acquire) &&
                       !terminated_.load(std::memory_order_acquire);
         ++spin) {
      std::this_thread::yield();
    }
    {
      std::unique_lock<std::mutex> lock(workerMutex_);
      sleeping_.store(true, std::memory_order_seq_cst);
      while (!pendingHint_.load(std::memory_order_seq_cst) && !terminated_.load(std::memory_order_acquire)) {
        workerCondition_.wait(lock);
      }
      sleeping_.store(false, std::memory_order_relaxed);
      // Cleared before the queue is taken: a message queued after the take
      // sets the hint again, so it is never left behind while the worker
      // sleeps.
      pendingHint_.store(false, std::memory_order_seq_cst);
    }
    if (terminated_.load(std::memory_order_acquire)) return;  // Stop writes the rest
    ProcessQueuedMessages();
  }
}

void OutputWorker::Start() {
  std::lock_guard<std::mutex> guard(startStopMutex_);
  if (thread_.joinable()) return;
  terminated_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    threadSignalled_ = false;
  }
  thread_ = std::thread([this] { WorkerThreadEntrypoint(); });
  std::unique_lock<std::mutex> lock(workerMutex_);
  workerCondition_.wait(lock, [this] { return threadSignalled_; });
}

void OutputWorker::Stop() {
  std::lock_guard<std::mutex> guard(startStopMutex_);
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(workerMutex_);
      terminated_.store(true, std::memory_order_release);
    }
    workerCondition_.notify_all();
    thread_.join();
  }
  std::lock_guard<std::recursive_mutex> lock(queueMutex_);
  ProcessQueuedMessages();
}

}  // namespace oqxlog
