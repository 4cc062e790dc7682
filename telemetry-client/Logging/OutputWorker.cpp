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

// One step of a short busy wait.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes a lock that its holders keep for a short while only (the queue
// lock): when it is taken, the holder usually lets go within a microsecond
// or so, so the caller looks again for a short time before it blocks.
// Blocking costs a system call on this side and another one for the holder,
// who must wake the sleeper when it lets go.
std::unique_lock<std::recursive_mutex> lockBriefly(std::recursive_mutex& mutex) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mutex.try_lock()) return std::unique_lock<std::recursive_mutex>(mutex, std::adopt_lock);
    for (int i = 0; i < 16; ++i) cpuRelax();
  }
  return std::unique_lock<std::recursive_mutex>(mutex);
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
  if (recent_.erase(k)) {
    repeated_.emplace(k, RepeatedMessage{channelName, level, message, now, now, 0, 0});
    return true;
  }
  recent_.insert(k);
  return true;
}

void RepeatedMessageManager::Poll(std::vector<Report>& reports) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (recent_.size() > 80) {
    recent_.removeSome(120);
    // A steady stream of distinct messages adds more than 120 entries per
    // pass; past a bound the table is emptied so it cannot grow without
    // limit. Forgetting an entry only delays the repeat count of a message
    // by one occurrence.
    if (recent_.size() > kRecentLimit) recent_.clear();
  }
  if (repeated_.empty()) return;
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

RepeatedMessageManager::RepeatedMessageManager() = default;

RepeatedMessageManager::RecentTable::RecentTable() { reset(kMinimumSlots); }

void RepeatedMessageManager::RecentTable::reset(std::size_t slots) {
  slots_.assign(slots, Slot{0, 0});
  mask_ = slots - 1;
  shift_ = 64;
  for (std::size_t n = slots; n > 1; n >>= 1) --shift_;
  size_ = 0;
  cursor_ = 0;
}

void RepeatedMessageManager::RecentTable::resize(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  reset(slots);
  for (const Slot& slot : old) {
    if (slot.used) insert(slot.key);
  }
}

std::size_t RepeatedMessageManager::RecentTable::find(std::uint32_t key) const noexcept {
  for (std::size_t i = home(key);; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (!slot.used) return slots_.size();
    if (slot.key == key) return i;
  }
}

bool RepeatedMessageManager::RecentTable::contains(std::uint32_t key) const noexcept {
  return find(key) != slots_.size();
}

void RepeatedMessageManager::RecentTable::insert(std::uint32_t key) {
  // At most half full, so that probe runs stay short.
  if (2 * (size_ + 1) > slots_.size()) resize(2 * slots_.size());
  std::size_t i = home(key);
  while (slots_[i].used) i = (i + 1) & mask_;
  slots_[i] = Slot{key, 1};
  ++size_;
}

void RepeatedMessageManager::RecentTable::eraseAt(std::size_t hole) noexcept {
  // Entries after the hole whose home lies at or before it (cyclically)
  // move back, so every entry stays reachable from its home without gaps.
  for (std::size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
    std::size_t h = home(slots_[j].key);
    if (((j - h) & mask_) >= ((j - hole) & mask_)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole].used = 0;
  --size_;
}

bool RepeatedMessageManager::RecentTable::erase(std::uint32_t key) noexcept {
  std::size_t i = find(key);
  if (i == slots_.size()) return false;
  eraseAt(i);
  return true;
}

std::size_t RepeatedMessageManager::RecentTable::removeSome(std::size_t count) noexcept {
  std::size_t removed = 0;
  while (removed < count && size_ > 0) {
    if (slots_[cursor_].used) {
      eraseAt(cursor_);  // a later entry may move into this slot: look again
      ++removed;
    } else {
      cursor_ = (cursor_ + 1) & mask_;
    }
  }
  // A burst (while the worker could not run) may have grown the table past
  // what a steady stream needs; once it is mostly empty again it goes back
  // to that size. Below it the table keeps its slots: a steady stream of
  // distinct messages fills it up to the bound again and again.
  if (slots_.size() > kSteadySlots && 16 * size_ < slots_.size()) {
    std::size_t slots = slots_.size();
    while (slots / 2 >= kSteadySlots && 4 * size_ <= slots / 2) slots /= 2;
    resize(slots);
  }
  return removed;
}

void RepeatedMessageManager::RecentTable::clear() {
  // Keeps its slots: a stream that filled the table fills it again.
  for (Slot& slot : slots_) slot.used = 0;
  size_ = 0;
  cursor_ = 0;
}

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
  //
  // A hint that is already set was set after the worker last cleared it, so
  // the worker takes the queue again after this writer's message was
  // appended, and the writer that set it has seen to the wake-up: this
  // writer only reads the flag, and the flag's cache line is not written
  // once per message.
  if (pendingHint_.load(std::memory_order_seq_cst)) return;
  pendingHint_.store(true, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) {
    { std::lock_guard<std::mutex> lock(workerMutex_); }
    workerCondition_.notify_all();
  }
}

void OutputWorker::Write(const char* channelName, Level level, const char* message, bool relogged,
                         WriteOption option) {
  if (!channelName || !message) return;
  Enqueue(channelName, level, std::string_view(message), nullptr, relogged, option);
}

void OutputWorker::Write(const char* channelName, Level level, std::string&& message, bool relogged,
                         WriteOption option) {
  if (!channelName) return;
  Enqueue(channelName, level, std::string_view(message), &message, relogged, option);
}

void OutputWorker::Write(const char* channelName, Level level, std::string_view message, bool relogged,
                         WriteOption option) {
  if (!channelName || !message.data()) return;
  Enqueue(channelName, level, message, nullptr, relogged, option);
}

void OutputWorker::Enqueue(const char* channelName, Level level, std::string_view message, std::string* owned,
                           bool relogged, WriteOption option) {
  bool queued = false;
  std::int64_t now = systemMicros();
  bool immediate = !relogged && immediatePlugins_.load(std::memory_order_acquire) > 0;
  std::string immediateCopy;
  if (immediate) immediateCopy.assign(message);
  // The entry is filled before the lock is taken; a message that is
  // suppressed or lost gives it back.
  auto* e = new Entry;
  copyName(e->subsystemName, channelName);
  e->level = level;
  e->timeMicros = now;
  if (message.size() <= kInlineText) {
    e->length = static_cast<std::uint32_t>(message.size());
    std::memcpy(e->text, message.data(), message.size());
    e->text[message.size()] = '\0';
  } else {
    e->length = static_cast<std::uint32_t>(kInlineText + 1);
    e->text[0] = '\0';
    if (owned) {
      e->longText = std::move(*owned);
    } else {
      e->longText.assign(message);
    }
  }
  const char* text = e->isLong() ? e->longText.c_str() : e->text;
  {
    auto lock = lockBriefly(queueMutex_);
    if (repeated_.HandleMessage(channelName, level, text, now / 1000)) {
      if (option == WriteOption::IgnoreQueueLimit || queued_ < kQueueLimit) {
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
    } else {
      immediate = false;  // suppressed: written nowhere
    }
  }
  if (queued) {
    Wake();
  } else {
    delete e;
  }
  if (immediate) {
    std::lock_guard<std::recursive_mutex> lock(pluginMutex_);
    std::string header = FormatHeader(now, level, channelName);
    for (const auto& plugin : plugins_) {
      if (plugin->RequiresImmediateLogging()) plugin->Write(level, channelName, header, immediateCopy);
    }
  }
}

std::size_t OutputWorker::ProcessQueuedMessages() {
  Entry* batch = nullptr;
  std::int32_t lost = 0;
  {
    auto lock = lockBriefly(queueMutex_);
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
  if (!batch) return 0;
  std::size_t written = 0;
  if (lost > 0) {
    auto* e = new Entry;
    copyName(e->subsystemName, "Logging");
    e->level = Level::Error;
    char text[256];
    std::snprintf(text, sizeof text,
                  "Lost %i log messages due to queue overrun; try to reduce the amount of logging", lost);
    e->length = static_cast<std::uint32_t>(std::strlen(text));
    std::memcpy(e->text, text, e->length + 1);
    e->timeMicros = systemMicros();
    e->next = batch;
    batch = e;
  }
  std::lock_guard<std::recursive_mutex> lock(pluginMutex_);
  std::string& header = headerBuffer_;
  for (Entry* e = batch; e;) {
    formatHeaderInto(header, e->timeMicros, e->level, e->subsystemName);
    const std::string* message = &e->longText;
    if (!e->isLong()) {
      messageBuffer_.assign(e->text, e->length);
      message = &messageBuffer_;
    }
    for (const auto& plugin : plugins_) {
      if (!plugin->RequiresImmediateLogging()) plugin->Write(e->level, e->subsystemName, header, *message);
    }
    Entry* next = e->next;
    delete e;
    e = next;
    ++written;
  }
  return written;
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
  std::size_t lastBatch = kGatherBatch;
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
    }
    if (terminated_.load(std::memory_order_acquire)) return;  // Stop writes the rest
    // A worker that keeps up takes every message almost as soon as it is
    // queued, and then each message moves the queue's lock, the hint and the
    // entry between the writer's core and the worker's: that costs both
    // threads more than the writing itself. After a small batch the worker
    // lets more messages gather first (while the hint is still set, so
    // writers only read it).
    if (lastBatch < kGatherBatch) GatherMore();
    // Cleared before the queue is taken: a message queued after the take
    // sets the hint again, so it is never left behind while the worker
    // sleeps.
    pendingHint_.store(false, std::memory_order_seq_cst);
    lastBatch = ProcessQueuedMessages();
  }
}

void OutputWorker::GatherMore() {
  auto until = std::chrono::steady_clock::now() + kGatherTime;
  while (!terminated_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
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
