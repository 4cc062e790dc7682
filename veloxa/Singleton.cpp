/*
 * Keeps a vault's record of singleton holders: which types are registered, in what order instances
 * were made, and whether the vault is running or shutting down. Holders are registered while it
 * runs, and registrationComplete then opens creation for vaults that are not Relaxed.
 * destroyInstances switches to Quiescing and tears down in reverse order, and reenableInstances
 * switches back. Where several locks are held together they are taken in the order stateMutex_,
 * singletonsMutex_, creationOrderMutex_. The helpers at the top turn a type into a readable name
 * and report misuse.
 */
#include <veloxa/Singleton.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <glog/logging.h>

#include <veloxa/CancellationToken.h>
#include <veloxa/Demangle.h>
#include <veloxa/ThreadLocal.h>
#include <veloxa/lang/SafeAssert.h>
#include <veloxa/system/AtFork.h>

namespace veloxa {

namespace detail {

// The tag is added only when it is not the default: type int with tag Blue reads "int/Blue".
std::string TypeDescriptor::name() const {
  std::string n = demangle(type_.name()).c_str();
  if (tag_ != std::type_index(typeid(DefaultTag))) {
    n += "/";
    n += demangle(tag_.name()).c_str();
  }
  return n;
}

std::size_t TypeDescriptorHasher::operator()(const TypeDescriptor& ti) const {
  std::size_t a = std::hash<std::type_index>()(ti.type_);
  std::size_t b = std::hash<std::type_index>()(ti.tag_);
  // Shifting a into the mix makes the order matter. A plain a ^ b would give 0 for equal hashes
  // and the same value for a swapped type and tag.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

namespace {
[[noreturn]] void terminateWith(const std::string& text) {
  VELOXA_SAFE_CHECK(false, text.c_str());
  // Backs the [[noreturn]] promise whatever the check macro expands to.
  std::abort();
}

// Replaces the first pair of braces only, and returns a pattern without braces unchanged.
std::string replaceBraces(const char* pattern, const std::string& name) {
  std::string s = pattern;
  auto pos = s.find("{}");
  if (pos != std::string::npos) s.replace(pos, 2, name);
  return s;
}

// Types whose instances outlived destroyInstances; reported at exit.
struct LeakedSingletons {
  std::mutex mutex;
  std::vector<std::string> names;
  ~LeakedSingletons() {
    if (names.empty()) return;
    std::string text;
    text += "Singletons of the following types had living references ";
    text += "after destroyInstances was finished:\n";
    for (auto& n : names) text += "\t" + n + "\n";
    text += "beware! It is very likely that those singleton instances ";
    text += "are leaked.";
    LOG(ERROR) << text;
  }
};
LeakedSingletons& leakedSingletons() {
  static LeakedSingletons leaks;
  return leaks;
}

// In milliseconds, so 5 seconds by default. All vaults share this one value.
std::atomic<std::int64_t> leakWaitMs{5000};
}  // namespace

void singletonWarnDoubleRegistrationAndAbort(const TypeDescriptor& type) {
  terminateWith(replaceBraces(
      "Double registration of singletons of the same underlying type; check for multiple "
      "definitions of type veloxa::Singleton<{}>",
      type.name()));
}

void singletonWarnCreateCircularDependencyAndAbort(const TypeDescriptor& type) {
  terminateWith("circular singleton dependency: " + type.name());
}

void singletonWarnCreateUnregisteredAndAbort(const TypeDescriptor& type) {
  terminateWith("Creating instance for unregistered singleton: " + type.name());
}

void singletonWarnCreateBeforeRegistrationCompleteAndAbort(const TypeDescriptor& type) {
  terminateWith(replaceBraces(
      "Singleton {} requested before registrationComplete() call.\nThis usually means that "
      "either main() never called veloxa::init, or singleton was requested before main() "
      "(which is not allowed)",
      type.name()));
}

void singletonWarnDestroyInstanceLeak(const TypeDescriptor& type, const void* ptr) {
  // %p typically prints 0x and up to 16 digits for a 64-bit pointer, which fits with its
  // terminator.
  char raw[32];
  std::snprintf(raw, sizeof raw, "%p", ptr);
  LOG(ERROR) << "Singleton of type " << type.name() << " has a "
             << "living reference at destroyInstances time; beware! Raw "
             << "pointer is " << raw << ". It is very likely "
             << "that some other singleton is holding a shared_ptr to it. "
             << "This singleton will be leaked (even if a shared_ptr to it "
             << "is eventually released)."
             << "Make sure dependencies between these singletons are "
             << "properly defined.";
}

void singletonPrintDestructionStackTrace(const TypeDescriptor& type) {
  LOG(ERROR) << "Singleton " << type.name() << " was released.\n"
             << "Stacktrace:\n"
             << "(not available)";
}

void singletonThrowNullCreator(const std::type_info& type) {
  throw std::logic_error(std::string("nullptr_t should be passed if you want ") +
                         demangle(type).c_str() + " to be default constructed");
}

}  // namespace detail

using detail::TypeDescriptor;

SingletonVault::SingletonVault(Type type)
    : type_(type), shutdownCancellation_(detail::CancellationState::create()) {
  // Before a fork the holders with recorded instances are collected, so the child handler can walk
  // the set without taking the vault's locks. The parent only clears the set.
  AtFork::registerHandler(
      this,
      [this] {
        std::shared_lock<SharedMutex> s(singletonsMutex_);
        std::shared_lock<SharedMutex> o(creationOrderMutex_);
        CHECK_GE(singletons_.size(), creationOrder_.size())
            << "singletons->size() >= creationOrder->size()";
        for (const auto& type : creationOrder_) {
          singletonsWithLiveInstancesDuringFork_.insert(singletons_.at(type));
        }
        return true;
      },
      [this] { singletonsWithLiveInstancesDuringFork_.clear(); },
      [this] {
        for (auto* holder : singletonsWithLiveInstancesDuringFork_) holder->inChildAfterFork();
        singletonsWithLiveInstancesDuringFork_.clear();
      });
}

SingletonVault::~SingletonVault() {
  // The fork handlers captured this, so they must be gone before the members are destroyed.
  AtFork::unregisterHandler(this);
  static_cast<detail::CancellationState*>(shutdownCancellation_)->removeSourceReference();
}

void SingletonVault::registerSingleton(detail::SingletonHolderBase* entry) {
  // A shared hold is enough to read the state, and it keeps shutdown from starting halfway through
  // a registration.
  std::shared_lock<SharedMutexReadPriority> state(stateMutex_);
  if (state_.state != SingletonVaultState::Running) {
    throw std::logic_error("Unexpected singleton state change");
  }
  if (type_ == Type::Strict && state_.registrationComplete) {
    LOG(ERROR) << "Registering singleton after registrationComplete().";
  }
  std::lock_guard<SharedMutex> g(singletonsMutex_);
  // emplace leaves an existing entry in place, so a duplicate type throws and the first holder
  // stays registered.
  if (!singletons_.emplace(entry->type(), entry).second) {
    throw std::logic_error("Check failed: singletons->emplace(entry->type(), entry).second");
  }
}

void SingletonVault::registrationComplete() {
  scheduleDestroyInstances();
  std::lock_guard<SharedMutexReadPriority> state(stateMutex_);
  if (state_.state != SingletonVaultState::Running) {
    throw std::logic_error("Unexpected singleton state change");
  }
  if (state_.registrationComplete) return;
  // Creating an instance this early would bypass the dependency on complete registration, so a
  // Strict vault throws and leaves the flag unset.
  if (type_ == Type::Strict) {
    std::shared_lock<SharedMutex> g(singletonsMutex_);
    for (auto& [type, holder] : singletons_) {
      if (holder->hasLiveInstance()) {
        throw std::runtime_error("Singleton " + type.name() +
                                 " created before registration was complete.");
      }
    }
  }
  state_.registrationComplete = true;
}

void SingletonVault::checkCanCreate(const TypeDescriptor& type) {
  if (type_ != Type::Relaxed && !state_.registrationComplete) {
    detail::singletonWarnCreateBeforeRegistrationCompleteAndAbort(type);
  }
}

// The two locks are taken one after the other, not nested. creationOrder_ is emptied at shutdown
// while createdTypes_ is kept, which lets reenableInstances know what had existed.
void SingletonVault::addToCreationOrder(const TypeDescriptor& type) {
  {
    std::lock_guard<SharedMutex> g(creationOrderMutex_);
    creationOrder_.push_back(type);
  }
  std::lock_guard<SharedMutex> g(createdTypesMutex_);
  createdTypes_.insert(type);
}

void SingletonVault::reportLeak(const TypeDescriptor&) {}

void SingletonVault::destroyInstances() {
  {
    // Cancellation is requested before waiting for stateMutex_, so work that watches the token can
    // wind down while this thread waits.
    std::lock_guard<std::mutex> g(shutdownCancellationMutex_);
    static_cast<detail::CancellationState*>(shutdownCancellation_)->requestCancellation();
  }
  std::unique_lock<SharedMutexReadPriority> exclusive(stateMutex_);
  // A repeated call, for instance the exit handler after an explicit shutdown, ends here.
  if (state_.state == SingletonVaultState::Quiescing) return;
  state_.state = SingletonVaultState::Quiescing;
  // unique_lock gives up its claim without unlocking, because the next line turns the same hold
  // into a shared one. No other thread can change the state in between.
  exclusive.release();
  stateMutex_.unlock_and_lock_shared();
  // Keeps the shared hold until the function ends, also when an exception leaves it, so
  // reenableInstances cannot switch the state during teardown.
  struct SharedHold {
    SharedMutexReadPriority& m;
    ~SharedHold() { m.unlock_shared(); }
  } state{stateMutex_};

  // Copying the holders lets both table locks go before any holder code runs. at() throws if a
  // created type was not registered.
  std::vector<detail::SingletonHolderBase*> ordered;
  {
    std::shared_lock<SharedMutex> s(singletonsMutex_);
    std::shared_lock<SharedMutex> o(creationOrderMutex_);
    CHECK_GE(singletons_.size(), creationOrder_.size())
        << "singletons->size() >= creationOrder->size()";
    for (const auto& type : creationOrder_) ordered.push_back(singletons_.at(type));
  }
  {
    // Every holder is prepared, and the deleter destroyed, before the first instance is torn down.
    ReadMostlyMainPtrDeleter<> deleter;
    for (auto* holder : ordered) holder->preDestroyInstance(deleter);
  }
  // The newest instance goes first, so one that was created after another and uses it is destroyed
  // before it.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) (*it)->destroyInstance();
  for (auto* holder : ordered) {
    if (holder->hasLiveInstance()) {
      auto& leaks = detail::leakedSingletons();
      std::lock_guard<std::mutex> g(leaks.mutex);
      leaks.names.push_back(holder->type().name());
    }
  }
  // Emptied so that a later round after reenableInstances records its own order.
  std::lock_guard<SharedMutex> g(creationOrderMutex_);
  creationOrder_.clear();
}

void SingletonVault::reenableInstances() {
  CHECK(!shutdownTimerStarted_.load(std::memory_order_relaxed))
      << "reenableInstances() called after destroyInstancesFinal()";
  {
    std::lock_guard<SharedMutexReadPriority> state(stateMutex_);
    if (state_.state != SingletonVaultState::Quiescing) {
      throw std::logic_error("Unexpected singleton state change");
    }
    state_.state = SingletonVaultState::Running;
  }
  {
    // A cancelled state stays cancelled, so a fresh one replaces it. Dropping the source reference
    // lets the old one go once its other users have finished.
    std::lock_guard<std::mutex> g(shutdownCancellationMutex_);
    auto* old = static_cast<detail::CancellationState*>(shutdownCancellation_);
    shutdownCancellation_ = detail::CancellationState::create();
    old->removeSourceReference();
  }
  // Both sets are copied, so createInstance runs with neither lock held.
  std::unordered_set<detail::SingletonHolderBase*> reenable;
  {
    std::shared_lock<SharedMutex> g(reenableMutex_);
    reenable = reenableSingletons_;
  }
  TypeSet created;
  {
    std::shared_lock<SharedMutex> g(createdTypesMutex_);
    created = createdTypes_;
  }
  for (auto* holder : reenable) {
    // Only types that had an instance before are made again; the others keep waiting for their
    // first use.
    if (created.count(holder->type())) holder->createInstance();
  }
}

void SingletonVault::scheduleDestroyInstances() {
  // Both must outlive the handler: made before it is registered, so they are
  // destroyed after it runs.
  threadlocal_detail::StaticMeta<void, void>::instance();
  detail::leakedSingletons();
  // The handler looks the vault up again at exit and acts on singleton(), whichever vault
  // scheduled it.
  std::atexit([] { SingletonVault::singleton()->destroyInstances(); });
}

void SingletonVault::addToShutdownLog(std::string message) {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Splits the time into whole seconds and a remainder: 3661000042 microseconds give 3661 seconds
  // and 42, printed as "01:01:01.000042 " in UTC.
  time_t secs = time_t(micros / 1000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06lld ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1000000));
  std::lock_guard<std::mutex> g(shutdownLogMutex_);
  shutdownLog_.push_back(buf + message);
}

// Returns a copy made under the lock, so the caller can read it while others add lines.
std::vector<std::string> SingletonVault::shutdownLog() const {
  std::lock_guard<std::mutex> g(shutdownLogMutex_);
  return shutdownLog_;
}

std::size_t SingletonVault::registeredSingletonCount() const {
  std::shared_lock<SharedMutex> g(singletonsMutex_);
  return singletons_.size();
}

std::size_t SingletonVault::livingSingletonCount() const {
  std::shared_lock<SharedMutex> g(singletonsMutex_);
  std::size_t n = 0;
  // Counts holders that have an instance at this moment, which can be fewer than were ever
  // created.
  for (auto& [type, holder] : singletons_) n += holder->hasLiveInstance() ? 1 : 0;
  return n;
}

std::vector<std::string> SingletonVault::creationOrderNames() const {
  std::shared_lock<SharedMutex> g(creationOrderMutex_);
  std::vector<std::string> names;
  for (auto& t : creationOrder_) names.push_back(t.name());
  return names;
}

// Takes effect for every vault, not just the one a test is using.
void SingletonVault::setLeakWaitForTesting(std::chrono::milliseconds wait) {
  detail::leakWaitMs.store(wait.count());
}

std::chrono::milliseconds SingletonVault::leakWait() {
  return std::chrono::milliseconds(detail::leakWaitMs.load());
}

}  // namespace veloxa
