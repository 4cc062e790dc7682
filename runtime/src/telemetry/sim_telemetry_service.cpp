/*
 * Counts and times OpenXR commands and turns them, along with logs, window activity and consent
 * changes, into events for an analytics back end. Each thread counts its successful commands in
 * counters of its own without a lock, while failures go to a table shared under a mutex. A command
 * that ends more than a second after the last rollup merges both into one event. Without Full
 * consent commands are neither timed nor counted. An instance must be created or telemetry started
 * before commands are measured; destroying the instance sends what is left and closes the session.
 */
#include "telemetry/sim_telemetry_service.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "input_device/sim_device_profile.h"
#include "logs/sim_log.h"
#include "sim_process_end.h"
#include "platform/sim_platform_utils.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "telemetry/sim_command_clock.h"
#include "telemetry/sim_telemetry_implementation.h"
#include "time/sim_time_service.h"

namespace fs = std::filesystem;

namespace tessaly {

namespace {

// The least time between two rollups. It is checked when a command ends, so a process that runs no
// commands sends no periodic rollup, however long it waits.
constexpr std::int64_t kRollupPeriodNs = 1000000000;
constexpr const char* kUnknownEngine = "Ombrix VR Plugin (Unknown Engine)";
// The length of the placeholder above, without its terminator. A detected engine name is cut to
// this many characters when it takes the placeholder's place.
constexpr std::size_t kEngineNameLength = 33;
constexpr std::uint32_t kRuntimeVersionNumber = 72;

const JsonPointer& consentFullKey() {
  static const JsonPointer key = "telemetry/consent_full"_jp;
  return key;
}

std::atomic<std::int64_t> ID_COUNTER{0};
// Starts at 1 so that the 0 in a fresh thread state matches no manager. Numbers are not handed out
// again, so a thread that still points at a destroyed manager's counters sees a different number
// and attaches anew, even if the new manager sits at the same address.
std::atomic<std::uint64_t> MANAGER_COUNTER{1};
std::atomic<std::uint64_t> THREAD_COUNTER{1};

// Every command name a thread counted gets a number, process-wide; the
// numbers index each thread's counters. Names past the last number are
// counted under the manager's mutex instead.
constexpr std::uint32_t kSlotsPerChunk = 64;
// 64 chunks of 64 slots give 4096 numbers. Number 130, for example, is slot 2 of chunk 2 (130 / 64
// = 2, 130 % 64 = 2).
constexpr std::uint32_t kChunks = 64;
constexpr std::uint32_t kCommandNumbers = kSlotsPerChunk * kChunks;

// Marked transparent so that a lookup by string_view builds no std::string; only a name seen for
// the first time is copied.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The two containers mirror each other: a name's number is its index in the vector. Entries are
// not removed, so a number keeps its meaning for the life of the process.
struct CommandNames {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers;
  std::vector<std::string> names;
};

// Kept for the whole process: threads and managers may outlive static destruction.
CommandNames& commandNames() {
  static CommandNames* names = new CommandNames;
  return *names;
}

std::uint32_t commandNumber(const char* name) {
  CommandNames& table = commandNames();
  std::lock_guard lock(table.mutex);
  auto it = table.numbers.find(std::string_view(name));
  if (it == table.numbers.end()) {
    // The number is the vector's size before the name is appended, so the first name gets 0. Both
    // steps happen under the lock, or two threads could give one number to two names. Numbering
    // goes on past kCommandNumbers, and endCommand checks that bound before it uses a number as an
    // index.
    it = table.numbers.emplace(name, static_cast<std::uint32_t>(table.names.size())).first;
    table.names.emplace_back(name);
  }
  return it->second;
}

std::string commandName(std::uint32_t number) {
  CommandNames& table = commandNames();
  std::lock_guard lock(table.mutex);
  // The number must come from commandNumber; at() throws std::out_of_range for any other.
  return table.names.at(number);
}

// One command's count on one thread. Only the owning thread writes it; a
// rollup reads it under the manager's mutex, retrying while the sequence is
// odd or moves, so calls and duration are always read together.
struct CommandSlot {
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int64_t> durationNs{0};
  // What the rollups have taken so far; under the manager's mutex.
  std::uint64_t takenCalls = 0;
  std::int64_t takenDurationNs = 0;
};

// Allocated when a thread first counts a command in its range, so a thread that uses a few
// commands doesn't carry all 4096 slots.
struct SlotChunk {
  CommandSlot slots[kSlotsPerChunk];
};

}  // namespace

struct CommandThreadCounters {
  // Chunks are added by the owning thread and read by rollups.
  std::atomic<SlotChunk*> chunks[kChunks] = {};
  // Frees the chunks without synchronizing, so the owning thread must have stopped counting for
  // this manager before it goes away.
  ~CommandThreadCounters() {
    for (auto& chunk : chunks) delete chunk.load(std::memory_order_relaxed);
  }
};

// What a thread keeps for its commands: the start of the one being measured,
// the counters of the manager it last counted for, and the numbers of the
// names it met, by the names' addresses (open addressing, never removed).
struct CommandThreadState {
  // Has to stay a power of two: the probe wraps with a mask of size minus 1, and the shift by 57
  // in cachedCommandNumber leaves 7 bits, an index from 0 to 127. A new size needs a new shift.
  static constexpr std::uint32_t kNameCache = 128;
  struct CachedName {
    const char* name;
    std::uint32_t number;
  };
  // One start per thread, not a stack: a command started inside another one overwrites the outer
  // start, and the outer command is then measured from the inner start.
  std::uint64_t start;  // a command clock reading; 0 until a command starts
  std::uint64_t threadNumber;
  std::uint64_t manager;
  CommandThreadCounters* counters;
  std::uint32_t cachedNames;
  CachedName names[kNameCache];
};

namespace {

// Zero-initialized and trivially destructible: no construction on first use.
thread_local CommandThreadState THREAD_STATE;

// Numbers a name the thread has not met before and keeps it in the cache.
[[gnu::noinline]] std::uint32_t learnCommandNumber(CommandThreadState& thread, const char* name, std::uint32_t at) {
  // Takes the process-wide name lock. Once the cache holds 96 names, a further new name is not
  // kept and comes through here at each call: slower, but with the same number.
  const std::uint32_t number = commandNumber(name);
  // The cache stays at most three quarters full, so a search always ends.
  if (thread.cachedNames < CommandThreadState::kNameCache * 3 / 4) {
    thread.names[at] = {name, number};
    ++thread.cachedNames;
  }
  return number;
}

inline std::uint32_t cachedCommandNumber(CommandThreadState& thread, const char* name) {
  // The name's address is hashed, not its text, so an address must keep the same text as long as
  // the thread runs, as a string literal does. Equal text at two addresses takes two cache
  // entries, but commandNumber gives both the same number.
  std::uint32_t at = static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> 57);
  for (;;) {
    const CommandThreadState::CachedName& entry = thread.names[at];
    if (entry.name == name) [[likely]] {
      return entry.number;
    }
    // An empty entry ends the search, because entries are not removed and a known name would have
    // been met before the gap. The same position is where the new name is stored.
    if (entry.name == nullptr) {
      return learnCommandNumber(thread, name, at);
    }
    at = (at + 1) & (CommandThreadState::kNameCache - 1);
  }
}

// A chunk of counters added by the owning thread.
[[gnu::noinline]] SlotChunk* addChunk(std::atomic<SlotChunk*>& chunkSlot) {
  auto* chunk = new SlotChunk;
  // The release store pairs with the acquire load in collectCommandCounts, so a rollup that sees
  // the pointer also sees the slots already set to zero.
  chunkSlot.store(chunk, std::memory_order_release);
  return chunk;
}

void addToSlot(CommandSlot& slot, std::int64_t durationNs) {
  const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  // An odd sequence marks the slot as being written. The release fence after it keeps the two
  // value stores from becoming visible before the odd number; without it a reader could pair a new
  // call count with an old duration and accept both.
  slot.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.calls.store(slot.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  slot.durationNs.store(slot.durationNs.load(std::memory_order_relaxed) + durationNs, std::memory_order_relaxed);
  // Even again and two higher than before, for example 6, 7, 8. A reader that began at 6 sees 8
  // and retries. No atomic read-modify-write is needed because the owning thread is the sole
  // writer.
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

// The slot's calls and duration as one consistent pair.
std::pair<std::uint64_t, std::int64_t> readSlot(const CommandSlot& slot) {
  for (int attempt = 0;; ++attempt) {
    const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
    const std::uint64_t calls = slot.calls.load(std::memory_order_relaxed);
    const std::int64_t durationNs = slot.durationNs.load(std::memory_order_relaxed);
    // Keeps the two value loads ahead of the second sequence load; otherwise the check could pass
    // for values read after it.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1u) == 0 && slot.sequence.load(std::memory_order_relaxed) == before) {
      return {calls, durationNs};
    }
    // The writer holds the odd state for a few stores only, so spinning is normally enough.
    // Yielding lets a writer that was descheduled in the middle finish its update.
    if (attempt > 64) {
      std::this_thread::yield();
    }
  }
}

XrTimeImpl timeNow() { return TimeService::instance()->now(); }

// The compact JSON text of a value, with the line feed that ends it.
std::string compact(const nlohmann::json& value) { return value.dump() + "\n"; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID text: 32 hexadecimal digits, either plain or in the
// 8-4-4-4-12 form with dashes, optionally within braces.
std::optional<std::array<std::uint8_t, 16>> parseUuid(std::string_view text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // A braced text of 38 characters becomes 36 and one of 34 becomes 32, so the length test below
    // covers both forms.
    text = text.substr(1, text.size() - 2);
  }
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // The even digit fills the high half of a byte and the odd digit the low half: "4f" gives
    // 0x40, then 0x4f. Both accepted lengths hold exactly 32 digits once the dashes are skipped,
    // so the index stays below 16.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return bytes;
}

}  // namespace

const char* eventName(Event event) {
  switch (event) {
    case Event::ConsentUpdated: return "consent_updated";
    case Event::InstanceCreated: return "instance_created";
    case Event::SessionStarted: return "session_started";
    case Event::InstanceDestroyed: return "instance_destroyed";
    case Event::SimulatorCrashed: return "simulator_crashed";
    case Event::SimulatorHardCrashed: return "simulator_hard_crashed";
    case Event::WindowOpened: return "window_opened";
    case Event::WindowClosed: return "window_closed";
    case Event::SectionOnDisplay: return "section_on_display";
    case Event::SectionOffDisplay: return "section_off_display";
    case Event::ButtonClicked: return "button_clicked";
    case Event::UrlClicked: return "url_clicked";
    case Event::LogsRollup: return "logs_rollup";
    case Event::CommandsRollup: return "commands_rollup";
    case Event::ComboSelectionChanged: return "combo_selection_changed";
    case Event::IpdChanged: return "ipd_changed";
    case Event::PopupShown: return "popup_shown";
    case Event::AutoCaptureEnabled: return "auto_capture_enabled";
  }
  return "event_not_mapped_to_string";
}

bool isEssentialEvent(Event event) {
  // The choice is made on the enumerator's number: 0 to 5 and 17 pass. The back end sends an
  // essential message for these even without Full consent, so renumbering the enum changes what is
  // sent without it.
  const auto value = static_cast<std::int32_t>(event);
  return (value >= 0 && value < 6) || value == 17;
}

const std::string& getRuntimeName() {
  static const std::string name = [] {
    std::string text = "Tessaly";
    RE2::GlobalReplace(&text, R"(\W)", "_");
    return text;
  }();
  return name;
}

std::string getNowStr() {
  using namespace std::chrono;
  // The wall clock is shifted by the difference between the time service and XrTimeImpl::now(), so
  // the text follows the service's time. If the service is two seconds ahead, the text is two
  // seconds ahead as well.
  const auto offset = duration_cast<microseconds>(nanoseconds(timeNow() - XrTimeImpl::now()));
  const auto wall = system_clock::now() + offset;
  const std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(wall));
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    SIM_LOG(Error, "Met Expectation: ret == nullptr");
    return "UTC: unknown";
  }
  char text[64];
  std::strftime(text, sizeof(text), "UTC: %Y-%m-%d+%H:%M:%S", &utc);
  return text;
}

// The first id is 0. The counter has 64 bits but the result 32, so after 2147483647 the ids go on
// from the lowest negative value.
std::int32_t getEventId() { return static_cast<std::int32_t>(ID_COUNTER.fetch_add(1)); }

XrTimeImpl getCommandStart(bool restart) {
  const CommandClock::Rate& clock = CommandClock::rate();
  std::uint64_t& start = THREAD_STATE.start;
  // Without a restart, a start set earlier on this thread is kept. A thread that has none, also
  // because startCommand cleared it for lack of consent, starts now, so the result is a real time
  // and not the clock's reading 0.
  if (restart || start == 0) {
    start = clock.read();
  }
  return clock.time(start);
}

TelemetrySettings TelemetrySettings::fromConfiguration() {
  ConfigurationRegistry* configuration = ConfigurationRegistry::instance();
  auto read = [configuration](const char* key) {
    // A key that is missing becomes an empty string. For the endpoint that means telemetry is
    // disabled.
    return configuration->getStringValue(utils::toJsonPtr(key)).value_or(std::string());
  };
  TelemetrySettings settings;
  settings.endpoint = read("telemetry/endpoint");
  settings.privacyEndpoint = read("telemetry/privacy_endpoint");
  settings.appId = read("telemetry/app_id");
  settings.accessToken = read("telemetry/access_token");
  settings.caFile = read("telemetry/ca_file");
  return settings;
}

TelemetryManager::TelemetryManager()
    : implementation_(std::make_shared<NoopTelemetryImplementation>()),
      number_(MANAGER_COUNTER.fetch_add(1, std::memory_order_relaxed)) {
  commandEvents_.max_load_factor(1.0f);
}

TelemetryManager::~TelemetryManager() = default;

bool TelemetryManager::isTelemetryDisabled() const { return disabled_; }

// The empty essential value reaches the analytics client as no value at all, so an essential
// message sent this way has no event_value. The details travel in the full message only, which
// needs Full consent.
void TelemetryManager::send(Event event, const std::string& value) { implementation_->sendEvent(event, value, ""); }

// --- Life cycle -------------------------------------------------------------

void TelemetryManager::startTelemetry() {
  // The exchange lets one caller start the session, even when several threads arrive together.
  if (initialized_.exchange(true)) {
    // A forked child's copy of its parent's telemetry session serves an
    // instance of the parent's: the child's own instance goes on with it.
    if (!process_end::madeHere(startedIn_.exchange(process_end::thisProcess()))) {
      return;
    }
    SIM_LOG(Error, "Telemetry is not properly initialized...");
    return;
  }
  startedIn_.store(process_end::thisProcess());
  implementation_->startSession(getRuntimeName(), getRuntimeVersion());
  sessionStartTime_ = timeNow();
  lastRollupTime_.store(sessionStartTime_);
  send(Event::SessionStarted, "");
}

void TelemetryManager::createInstance(const XrApplicationInfo& applicationInfo) {
  // Kept as a copy because the getters read it long after the call, and replaced in full by each
  // new instance.
  applicationInfo_ = applicationInfo;
  if (std::string_view(applicationInfo_.engineName,
                       strnlen(applicationInfo_.engineName, XR_MAX_ENGINE_NAME_SIZE)) == kUnknownEngine) {
    SIM_LOG(Warning, "Unknown engine name, detecting actual engine name");
    if (std::optional<std::string> name = PlatformUtils::getInstance()->getApplicationName()) {
      // The detected name fills the engine field and the application fields get fixed values. The
      // size passed is the length plus 1 because snprintf counts the terminator.
      std::snprintf(applicationInfo_.engineName, kEngineNameLength + 1, "%s", name->c_str());
      std::snprintf(applicationInfo_.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "%s", "Tessaly");
      applicationInfo_.applicationVersion = kRuntimeVersionNumber;
    }
  }
  // Does nothing when startTelemetry has already opened the session, so either call may come
  // first.
  if (!initialized_.exchange(true)) {
    startedIn_.store(process_end::thisProcess());
    implementation_->startSession(getRuntimeName(), getRuntimeVersion());
  }
  // The rollup period starts with the instance; otherwise a long wait before it would make the
  // first measured command trigger a rollup.
  lastRollupTime_.store(timeNow());

  nlohmann::json value = nlohmann::json::object();
  // The consented getters return nothing without Full consent, and the key is then left out
  // instead of being sent empty. The engine, API version and batch mode are put in whatever the
  // consent.
  if (auto name = getConsentedAppName()) value["application_name"] = *name;
  if (auto version = getConsentedAppVersion()) value["application_version"] = *version;
  value["engine_name"] = getEngineName();
  value["engine_version"] = getEngineVersion();
  value["api_version"] = getApiVersion();
  value["batch_mode"] = getBatchMode();
  if (const char* guid = std::getenv("VEXA_PROJECT_TELEMETRY_ID")) value["project_guid"] = guid;
  if (auto profile = getConsentedDeviceProfile()) value["device_profile"] = *profile;
  send(Event::InstanceCreated, compact(value));
}

void TelemetryManager::destroyInstance() {
  // Cleared first, so that commands ending on other threads from here on are turned away and a
  // second destroy is reported instead of closing the session twice.
  if (!initialized_.exchange(false)) {
    SIM_LOG(Error, "destroyInstance called while the telemetry system is not initialized");
    return;
  }
  sendEventsRollup();
  {
    std::lock_guard lock(mutex_);
    // The rollup above sends nothing without Full consent, so counts may still be waiting in the
    // threads' slots. Collecting marks them as taken and clearing drops them; otherwise they would
    // show up under the next instance.
    collectCommandCounts();
    commandEvents_.clear();
  }
  // Has to come before closeSession, while the analytics session is still open.
  send(Event::InstanceDestroyed, "");
  implementation_->closeSession();
  std::lock_guard idLock(idMutex_);
  sessionId_.clear();
}

// Only restarts the calling thread's measurement, so time spent before this call is left out of
// the command's duration.
void TelemetryManager::startSession(const std::shared_ptr<XrSessionData>& /*session*/) { startCommand("xrCreateSession"); }

namespace {

// The consent key's state (low two bits: 0 none, 2 false, 3 true) read from
// the configuration and kept in the cache with the change count (high bits).
[[gnu::noinline]] std::uint64_t readConsentState(std::atomic<std::uint64_t>& cache, std::uint64_t count) {
  // The count was read before the value. If the setting changes in between, the cache holds the
  // new value with the old count, and the next call simply reads again; the other order could keep
  // an old value as current.
  const std::optional<bool> value = ConfigurationRegistry::instance()->getBoolValue(consentFullKey());
  // With a change count of 5 and a stored true, the state is 5 * 4 + 3 = 23. Taking it apart gives
  // 23 >> 2 = 5 and 23 & 3 = 3.
  const std::uint64_t state = (count << 2) | (!value ? 0u : (*value ? 3u : 2u));
  cache.store(state, std::memory_order_release);
  return state;
}

}  // namespace

std::optional<bool> TelemetryManager::storedConsent() const {
  const std::uint64_t count = ConfigurationManager::changeCount();
  std::uint64_t cached = consentCache_.load(std::memory_order_acquire);
  // A cache of 0 means nothing has been read yet. An unset key at change count 0 is also 0 and is
  // read each time until a setting changes.
  if (cached == 0 || (cached >> 2) != count) [[unlikely]] {
    cached = readConsentState(consentCache_, count);
  }
  const std::uint64_t state = cached & 3u;
  if (state == 0) return std::nullopt;
  return state == 3;
}

[[gnu::always_inline]] inline bool TelemetryManager::fullConsent() const {
  // Checked first so that a disabled service does not touch the configuration. A choice not made
  // yet counts as no consent.
  if (isTelemetryDisabled()) {
    return false;
  }
  return storedConsent().value_or(false);
}

void TelemetryManager::startCommand(const char* /*name*/) {
  if (!initialized_.load(std::memory_order_acquire)) {
    SIM_LOG(Error, "startCommand called while the telemetry system is not initialized");
    return;
  }
  // Reading the clock costs more than the rest of the measurement: without
  // Full consent nothing is timed, and the thread's start is left unset so
  // that a command ending after a change to Full consent counts as 0 ns.
  if (!fullConsent()) {
    // A start left from an earlier command would otherwise be used if consent came before this
    // command ended, and would give a far too long span.
    THREAD_STATE.start = 0;
    return;
  }
  THREAD_STATE.start = CommandClock::rate().read();
}

void TelemetryManager::endCommand(const char* name, XrResult result) {
  if (!initialized_.load(std::memory_order_acquire)) {
    SIM_LOG(Error, "endCommand called when the telemetry system is not initialized");
    return;
  }
  // Without Full consent nothing is counted and a due rollup would send
  // nothing, so the clock is not read at all.
  if (!fullConsent()) {
    return;
  }
  const CommandClock::Rate& clock = CommandClock::rate();
  const std::uint64_t end = clock.read();
  CommandThreadState& thread = THREAD_STATE;
  if (thread.start == 0) [[unlikely]] {
    // Makes the span 0 for a command whose start was not timed: the call still counts, with no
    // invented duration.
    thread.start = end;
  }
  // Readings on two processors may differ by a little: a span never counts below 0.
  const std::int64_t durationNs = std::max<std::int64_t>(0, clock.nanoseconds(end, thread.start));
  const std::uint32_t number = cachedCommandNumber(thread, name);
  // Slots hold only calls and duration, so any result other than XR_SUCCESS, positive codes
  // included, takes the mutex path, where it is counted by code.
  if (result == XR_SUCCESS && number < kCommandNumbers) [[likely]] {
    // True for a thread's first counted command and after it has counted for another manager.
    // Otherwise the counters pointer is already the right one and no lock is taken.
    if (thread.manager != number_) [[unlikely]] {
      attachThread(thread);
    }
    std::atomic<SlotChunk*>& chunkSlot = thread.counters->chunks[number / kSlotsPerChunk];
    // Relaxed is enough because this same thread stored the pointer.
    SlotChunk* chunk = chunkSlot.load(std::memory_order_relaxed);
    if (chunk == nullptr) [[unlikely]] {
      chunk = addChunk(chunkSlot);
    }
    addToSlot(chunk->slots[number % kSlotsPerChunk], durationNs);
  } else {
    countUnderMutex(name, durationNs, result);
  }
  // One thread takes each due rollup: the one whose exchange moves the time on.
  const XrTimeImpl now = clock.time(end);
  XrTimeImpl last = lastRollupTime_.load(std::memory_order_relaxed);
  // Several threads can find the period over at once, but the exchange succeeds for one; the
  // others leave the rollup to it. The mutex is not held here, since the rollups take it
  // themselves.
  if (now - last > kRollupPeriodNs && lastRollupTime_.compare_exchange_strong(last, now)) [[unlikely]] {
    sendEventsRollup();
  }
}

void TelemetryManager::attachThread(CommandThreadState& thread) {
  // 0 means not numbered yet, which is why THREAD_COUNTER starts at 1. The number stays with the
  // thread across managers.
  if (thread.threadNumber == 0) {
    thread.threadNumber = THREAD_COUNTER.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(mutex_);
  // Keyed by the thread's number, so a thread that comes back to this manager finds its old
  // counters. The manager owns them, and the counts of a thread that has ended can still be
  // collected.
  std::unique_ptr<CommandThreadCounters>& counters = threadCounters_[thread.threadNumber];
  if (!counters) {
    counters = std::make_unique<CommandThreadCounters>();
  }
  thread.counters = counters.get();
  thread.manager = number_;
}

void TelemetryManager::countUnderMutex(const char* name, std::int64_t durationNs, XrResult result) {
  std::lock_guard lock(mutex_);
  auto it = commandEvents_.find(std::string_view(name));
  if (it == commandEvents_.end()) {
    it = commandEvents_.emplace(name, EventInfo{}).first;
  }
  EventInfo& info = it->second;
  ++info.calls_;
  info.durationNs_ += durationNs;
  if (result != XR_SUCCESS) {
    // The call is already part of calls_, so failures are a share of the calls and not an addition
    // to them.
    ++info.failures_[result];
  }
}

void TelemetryManager::collectCommandCounts() {
  // The caller holds mutex_, which guards the map, the taken values and commandEvents_. The lock
  // on the names is taken inside it, so code that holds the names' lock must not take mutex_.
  for (auto& [threadNumber, counters] : threadCounters_) {
    for (std::uint32_t c = 0; c < kChunks; ++c) {
      SlotChunk* chunk = counters->chunks[c].load(std::memory_order_acquire);
      if (chunk == nullptr) {
        continue;
      }
      for (std::uint32_t s = 0; s < kSlotsPerChunk; ++s) {
        CommandSlot& slot = chunk->slots[s];
        const auto [calls, durationNs] = readSlot(slot);
        // Each update raises the call count, so an equal count means the duration has not moved
        // either.
        if (calls == slot.takenCalls) {
          continue;
        }
        const std::string name = commandName(c * kSlotsPerChunk + s);
        auto it = commandEvents_.find(std::string_view(name));
        if (it == commandEvents_.end()) {
          it = commandEvents_.emplace(name, EventInfo{}).first;
        }
        // Slots are not reset, because only their owner may write them; the difference since the
        // last collection is added instead. With 10 calls in the slot and 7 taken before, 3 are
        // added and 10 is remembered.
        it->second.calls_ += calls - slot.takenCalls;
        it->second.durationNs_ += durationNs - slot.takenDurationNs;
        slot.takenCalls = calls;
        slot.takenDurationNs = durationNs;
      }
    }
  }
}

// Moves the threads' counts into commandEvents_ but does not clear it, so asking loses nothing
// from the next rollup.
std::uint64_t TelemetryManager::pendingCommandCalls() {
  std::lock_guard lock(mutex_);
  collectCommandCounts();
  std::uint64_t calls = 0;
  for (const auto& [name, info] : commandEvents_) {
    calls += info.calls_;
  }
  return calls;
}

// --- Consent ----------------------------------------------------------------

bool TelemetryManager::isFullConsent() const { return fullConsent(); }

// A stored refusal is an answer too, so the user is asked only while no choice is stored at all.
bool TelemetryManager::shouldRequestConsent() const {
  if (isTelemetryDisabled()) {
    return false;
  }
  return !storedConsent().has_value();
}

void TelemetryManager::setFullConsent(bool full) {
  // Stored before the event is sent, because the back end checks consent while sending: a change
  // to Full already sends the full message for this event, and a refusal already holds it back.
  ConfigurationRegistry::instance()->setValue(consentFullKey(), full);
  send(Event::ConsentUpdated, full ? "Full" : "Anonymous");
}

// --- Reports ----------------------------------------------------------------

void TelemetryManager::windowOpened(const std::string& windowName, const std::string& windowId) {
  if (!isFullConsent()) return;
  // nlohmann::json makes an object, not an array, of a list of pairs that each begin with a
  // string.
  send(Event::WindowOpened, compact({{"window_name", windowName}, {"window_id", windowId}}));
}

void TelemetryManager::windowClosed(const std::string& windowName, const std::string& windowId) {
  if (!isFullConsent()) return;
  send(Event::WindowClosed, compact({{"window_name", windowName}, {"window_id", windowId}}));
}

void TelemetryManager::sectionOnDisplay(const std::string& sectionName) {
  if (!isFullConsent()) return;
  send(Event::SectionOnDisplay, compact({{"section_name", sectionName}}));
}

void TelemetryManager::sectionOffDisplay(const std::string& sectionName) {
  if (!isFullConsent()) return;
  send(Event::SectionOffDisplay, compact({{"section_name", sectionName}}));
}

void TelemetryManager::buttonClicked(const std::string& windowId, const std::string& buttonLabel) {
  if (!isFullConsent()) return;
  send(Event::ButtonClicked, compact({{"window_id", windowId}, {"button_text", buttonLabel}}));
}

void TelemetryManager::urlClicked(const std::string& urlIdentifier) {
  if (!isFullConsent()) return;
  send(Event::UrlClicked, compact({{"url_identifier", urlIdentifier}}));
}

void TelemetryManager::popupShown(const std::string& popupId) {
  if (!isFullConsent()) return;
  send(Event::PopupShown, compact({{"popup_id", popupId}}));
}

void TelemetryManager::comboSelected(const std::string& windowId, const std::string& comboLabel,
                                     const std::string& oldItem, const std::string& newItem) {
  if (!isFullConsent()) return;
  send(Event::ComboSelectionChanged, compact({{"window_id", windowId},
                                              {"combo_label", comboLabel},
                                              {"old_value", oldItem},
                                              {"new_value", newItem}}));
}

void TelemetryManager::autoCaptureEnabled(const std::string& execState, std::int32_t delayStartMs,
                                          std::int32_t quitBufferMs, bool quitWhenComplete) {
  nlohmann::json value;
  // Unlike the reports above, the event is sent without Full consent too, but its details are left
  // out. The value then stays a JSON null and its text is "null".
  if (isFullConsent()) {
    value["exec_state"] = execState;
    value["delay_start_ms"] = delayStartMs;
    value["quit_buffer_ms"] = quitBufferMs;
    value["quit_when_complete"] = quitWhenComplete;
  }
  send(Event::AutoCaptureEnabled, compact(value));
}

void TelemetryManager::ipdChanged(float oldValue, float newValue) {
  if (!isFullConsent()) return;
  // Keeps the first old value until the next rollup, while the new value follows each change: 63
  // to 64 and then 64 to 65 are reported as one change from 63 to 65. 0 means that no change is
  // pending.
  if (ipdOldValue_ == 0.0f) {
    ipdOldValue_ = oldValue;
  }
  ipdNewValue_ = newValue;
}

void TelemetryManager::logWarning(const std::string& text) {
  if (!isFullConsent()) return;
  // Removes the first run of non-blank characters and the one blank after it, so "[tag] device
  // lost" is kept as "device lost". A text with no blank after a word is kept whole. The pattern
  // is compiled once, at first use.
  static const RE2 firstWord(R"(\S+\s)");
  std::string kept = text;
  RE2::Replace(&kept, firstWord, "");
  std::lock_guard lock(mutex_);
  warningLogs_.push_back(std::move(kept));
}

void TelemetryManager::logError(const std::string& text) {
  if (!isFullConsent()) return;
  static const RE2 firstWord(R"(\S+\s)");
  std::string kept = text;
  RE2::Replace(&kept, firstWord, "");
  std::lock_guard lock(mutex_);
  errorLogs_.push_back(std::move(kept));
}

// --- Rollups ----------------------------------------------------------------

void TelemetryManager::sendEventsRollup() {
  if (!isFullConsent()) return;
  sendCommandsRollup();
  sendLogsRollup();
  sendIpdChangeRollup();
}

void TelemetryManager::sendCommandsRollup() {
  nlohmann::json value;
  {
    std::lock_guard lock(mutex_);
    collectCommandCounts();
    for (const auto& [name, info] : commandEvents_) {
      nlohmann::json entry;
      entry["calls"] = info.calls_;
      // The rounded-down mean, failed calls included: 1000 ns over 3 calls gives 333. The total is
      // not negative, since endCommand holds each span at 0 or more, so the cast keeps its value.
      entry["avg_ns"] = info.calls_ == 0 ? 0u : static_cast<std::uint64_t>(info.durationNs_) / info.calls_;
      if (!info.failures_.empty()) {
        nlohmann::json failures = nlohmann::json::array();
        for (const auto& [result, calls] : info.failures_) {
          failures.push_back({{"calls", calls}, {"result", static_cast<std::int32_t>(result)}});
        }
        entry["failures"] = std::move(failures);
      }
      value[name] = std::move(entry);
    }
    // Emptied under the same lock that read it, so a call counted meanwhile goes into the next
    // rollup and is neither lost nor sent twice.
    commandEvents_.clear();
  }
  // Sent after the lock is released, so threads counting failures don't wait for the back end.
  // With no commands counted the event still goes out, with the text "null".
  send(Event::CommandsRollup, compact(value));
}

void TelemetryManager::sendLogsRollup() {
  nlohmann::json value;
  {
    std::lock_guard lock(mutex_);
    // Unlike the commands rollup, nothing is sent when there is nothing to report.
    if (warningLogs_.empty() && errorLogs_.empty()) {
      return;
    }
    value["warning_logs"] = warningLogs_;
    value["error_logs"] = errorLogs_;
    warningLogs_.clear();
    errorLogs_.clear();
  }
  send(Event::LogsRollup, compact(value));
}

void TelemetryManager::sendIpdChangeRollup() {
  // Both values must be above 0; a pair that is not stays as it is and no event is sent.
  if (!(ipdOldValue_ > 0.0f && ipdNewValue_ > 0.0f)) {
    return;
  }
  nlohmann::json value;
  value["old_value"] = static_cast<double>(ipdOldValue_);
  value["new_value"] = static_cast<double>(ipdNewValue_);
  ipdOldValue_ = 0.0f;
  ipdNewValue_ = 0.0f;
  send(Event::IpdChanged, compact(value));
}

// --- Getters ----------------------------------------------------------------

std::string TelemetryManager::getMachineOs() const { return "Linux"; }

const std::string& TelemetryManager::getRuntimeVersion() const {
  static const std::string version = [] {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(kRuntimeVersionNumber));
    return std::string(text);
  }();
  return version;
}

std::string TelemetryManager::getSessionId() {
  std::lock_guard idLock(idMutex_);
  // Made at the first request and kept until destroyInstance clears it, so the next instance gets
  // a new id.
  if (sessionId_.empty()) {
    sessionId_ = generateNewUuid();
  }
  return sessionId_;
}

std::optional<std::string> TelemetryManager::getConsentedAppName() const {
  if (!isFullConsent()) return std::nullopt;
  // The array need not hold a terminator, so the length is bounded by its size.
  return std::string(applicationInfo_.applicationName,
                     strnlen(applicationInfo_.applicationName, XR_MAX_APPLICATION_NAME_SIZE));
}

std::optional<std::string> TelemetryManager::getConsentedAppVersion() const {
  if (!isFullConsent()) return std::nullopt;
  return std::to_string(applicationInfo_.applicationVersion);
}

std::optional<std::string> TelemetryManager::getConsentedDeviceProfile() const {
  if (!isFullConsent()) return std::nullopt;
  const char* name = device_profile::getDeviceName(DeviceProfile::getDeviceProfileType());
  return std::string(name != nullptr ? name : "");
}

std::string TelemetryManager::getEngineName() const {
  return std::string(applicationInfo_.engineName, strnlen(applicationInfo_.engineName, XR_MAX_ENGINE_NAME_SIZE));
}

std::string TelemetryManager::getEngineVersion() const { return std::to_string(applicationInfo_.engineVersion); }

std::string TelemetryManager::getApiVersion() const {
  // The major number is in the top 16 bits, the minor in the next 16 and the patch in the low 32:
  // 0x0001000000000022 gives "1.0.34".
  const std::uint64_t version = applicationInfo_.apiVersion;
  return std::to_string((version >> 48) & 0xffffu) + "." + std::to_string((version >> 32) & 0xffffu) + "." +
         std::to_string(version & 0xffffffffu);
}

bool TelemetryManager::getBatchMode() const {
  return ConfigurationRegistry::instance()->getBoolValue("use_batch_mode"_jp).value_or(false);
}

// --- Machine id -------------------------------------------------------------

std::string TelemetryManager::getMachineId() {
  std::lock_guard idLock(idMutex_);
  if (!machineId_.empty()) {
    return machineId_;
  }
  // Loading writes straight into machineId_, so a rejected text must be cleared below, or the
  // check for a cached id would return it at the next call.
  if (loadMachineId(machineId_)) {
    if (checkValidUuid(machineId_)) {
      return machineId_;
    }
    SIM_LOG(Error, "File '%s' contained invalid UUID: regenerating", machineIdPath_.string().c_str());
  }
  machineId_.clear();
  // With telemetry disabled nothing is written: the id stays empty until one exists.
  if (isTelemetryDisabled()) {
    return machineId_;
  }
  machineId_ = generateNewUuid();
  // An id that could not be stored is not used, since the next run would not know it. The member
  // stays empty and a later call tries again.
  if (!saveMachineId(machineId_)) {
    machineId_.clear();
  }
  return machineId_;
}

bool TelemetryManager::loadMachineId(std::string& id) {
  std::ifstream file(machineIdPath_);
  if (!file.is_open()) {
    return false;
  }
  std::getline(file, id);
  // An empty file sets the fail bit and counts as no id. A last line without a line feed sets only
  // the end-of-file bit and is accepted, which matters because saveMachineId writes none.
  return !file.fail() && !file.bad();
}

bool TelemetryManager::saveMachineId(const std::string& id) {
  std::error_code error;
  const fs::path folder = machineIdPath_.parent_path();
  if (!folder.empty() && !fs::exists(folder, error)) {
    // create_directories returns false when it created nothing, so it is called only for a folder
    // that is missing.
    if (!fs::create_directories(folder, error) || error) {
      return false;
    }
  }
  std::ofstream file(machineIdPath_, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    return false;
  }
  file << id;
  // Pushes the buffered text out before the stream is tested; otherwise a full disk would show up
  // only when the file closes, after success was returned.
  file.flush();
  return static_cast<bool>(file);
}

bool TelemetryManager::checkValidUuid(const std::string& text) const {
  const auto bytes = parseUuid(text);
  if (!bytes) {
    return false;
  }
  // The version is the high half of byte 6: 0x4b gives 4. Versions 1 to 5 pass, so an all-zero
  // UUID is rejected and the ids made by generateNewUuid, version 4, are accepted.
  const int version = (*bytes)[6] >> 4;
  return version >= 1 && version <= 5;
}

std::string TelemetryManager::generateNewUuid() const {
  std::random_device source("/dev/urandom");
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    for (std::size_t j = 0; j < 4; ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  // Marks a random UUID: the high half of byte 6 becomes the version, 4, and the top two bits of
  // byte 8 become 10. For example 0xab turns into 0x4b and 0xff into 0xbf; the other 122 bits stay
  // random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// --- Service ----------------------------------------------------------------

TelemetryManager* TelemetryService::instance() {
  // A local derived type with a public constructor, so that the service manager can build a
  // service whose own constructor is out of its reach. The caller gets a plain pointer and must
  // not delete it.
  struct make_shared_enabler : TelemetryService {};
  return ServiceManager::getInstance().getService<TelemetryService, make_shared_enabler>().get();
}

TelemetryService::TelemetryService() {
  const TelemetrySettings settings = TelemetrySettings::fromConfiguration();
  // Without an endpoint the default back end set by the manager's constructor stays in place, so
  // events can still be sent to it without a null check.
  disabled_ = settings.endpoint.empty();
  // Only the path is set here; the file is read or written at the first getMachineId.
  machineIdPath_ = PlatformUtils::getInstance()->getAppDataFolder() / "VexaXR" / "device_data" / "device_id.txt";
  sessionStartTime_ = XrTimeImpl::now();
  lastRollupTime_.store(sessionStartTime_);
  if (!disabled_) {
    implementation_ = createAnalyticsImplementation(settings);
  }
}

TelemetryService::~TelemetryService() = default;

}  // namespace tessaly
