/*
 * Builds one object per type and tag on first use and tears it down through a vault, not through
 * the last shared pointer. Constructing a Singleton stores its create and teardown functions in a
 * holder, then enters that holder in the vault. The getters test the holder's atomic state and
 * call createInstance unless it reads Living. Creation publishes Living and then joins the vault's
 * creation order. Destruction drops the holder's own references, waits for outside ones and only
 * then runs teardown, so callers should not keep a returned shared pointer for long.
 */
#pragma once
// Process-wide, lazily created singletons. Each type registers a holder with
// the vault at static initialisation; the holder creates the instance on
// first use; the vault destroys the instances in reverse creation order.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glog/logging.h>

#include <veloxa/SharedMutex.h>
#include <veloxa/concurrency/CoreCachedSharedPtr.h>
#include <veloxa/concurrency/ReadMostlySharedPtr.h>
#include <veloxa/detail/SingletonTag.h>
#include <veloxa/detail/StaticSingletonManager.h>
#include <veloxa/synchronization/Baton.h>

namespace veloxa {

class SingletonVault;

namespace detail {

// Key of a singleton: Singleton<int, A> and Singleton<int, B> are separate entries. The vault tag
// is left out because each vault has its own map.
class TypeDescriptor {
 public:
  TypeDescriptor(const std::type_info& type, const std::type_info& tag) : type_(type), tag_(tag) {}
  std::string name() const;
  bool operator==(const TypeDescriptor& o) const { return type_ == o.type_ && tag_ == o.tag_; }

 private:
  friend struct TypeDescriptorHasher;
  std::type_index type_;
  std::type_index tag_;
};

struct TypeDescriptorHasher {
  std::size_t operator()(const TypeDescriptor& ti) const;
};

[[noreturn]] void singletonWarnDoubleRegistrationAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnCreateCircularDependencyAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnCreateUnregisteredAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnCreateBeforeRegistrationCompleteAndAbort(const TypeDescriptor& type);
void singletonWarnDestroyInstanceLeak(const TypeDescriptor& type, const void* ptr);
void singletonPrintDestructionStackTrace(const TypeDescriptor& type);
[[noreturn]] void singletonThrowNullCreator(const std::type_info& type);

// The vault's view of a holder.
class SingletonHolderBase {
 public:
  explicit SingletonHolderBase(TypeDescriptor type) : type_(std::move(type)) {}
  virtual ~SingletonHolderBase() = default;

  const TypeDescriptor& type() const { return type_; }
  virtual bool hasLiveInstance() = 0;
  virtual void createInstance() = 0;
  virtual bool creationStarted() = 0;
  virtual void preDestroyInstance(ReadMostlyMainPtrDeleter<>& deleter) = 0;
  virtual void destroyInstance() = 0;
  virtual void inChildAfterFork() = 0;

 private:
  TypeDescriptor type_;
};

template <class T>
class SingletonHolder;

}  // namespace detail

class SingletonVault {
 public:
  enum class Type { Strict, Relaxed };

  static Type defaultVaultType() { return Type::Relaxed; }

  SingletonVault() : SingletonVault(defaultVaultType()) {}
  explicit SingletonVault(Type type);
  SingletonVault(const SingletonVault&) = delete;
  SingletonVault& operator=(const SingletonVault&) = delete;
  ~SingletonVault();

  // The vault of a tag, created on first use and never destroyed.
  template <class VaultTag = detail::DefaultTag>
  static SingletonVault* singleton() {
    return &detail::createGlobal<SingletonVault, VaultTag>();
  }

  void registerSingleton(detail::SingletonHolderBase* entry);
  void registrationComplete();
  // Destroys all instances, newest first; later uses create nothing until
  // reenableInstances().
  void destroyInstances();
  void reenableInstances();
  // Makes sure the default vault's destroyInstances runs at exit.
  static void scheduleDestroyInstances();
  void addToShutdownLog(std::string message);

  std::size_t registeredSingletonCount() const;
  std::size_t livingSingletonCount() const;
  std::vector<std::string> creationOrderNames() const;
  std::vector<std::string> shutdownLog() const;

  // How long destroyInstance waits for the last reference (5 s); tests
  // shorten it.
  static void setLeakWaitForTesting(std::chrono::milliseconds wait);
  static std::chrono::milliseconds leakWait();

 private:
  template <class T>
  friend class detail::SingletonHolder;

  enum class SingletonVaultState : std::int32_t { Running = 0, Quiescing = 1 };
  struct State {
    SingletonVaultState state{SingletonVaultState::Running};
    bool registrationComplete{false};
  };

  void addToCreationOrder(const detail::TypeDescriptor& type);
  bool isQuiescing();
  void checkCanCreate(const detail::TypeDescriptor& type);
  void reportLeak(const detail::TypeDescriptor& type);

  using SingletonMap = std::unordered_map<detail::TypeDescriptor, detail::SingletonHolderBase*,
                                          detail::TypeDescriptorHasher>;
  using TypeSet = std::unordered_set<detail::TypeDescriptor, detail::TypeDescriptorHasher>;

  SingletonMap singletons_;
  mutable SharedMutex singletonsMutex_;
  std::unordered_set<detail::SingletonHolderBase*> eagerInitSingletons_;
  SharedMutex eagerInitMutex_;
  std::unordered_set<detail::SingletonHolderBase*> reenableSingletons_;
  SharedMutex reenableMutex_;
  std::vector<detail::TypeDescriptor> creationOrder_;
  mutable SharedMutex creationOrderMutex_;
  TypeSet createdTypes_;
  SharedMutex createdTypesMutex_;
  std::unordered_set<detail::SingletonHolderBase*> singletonsWithLiveInstancesDuringFork_;
  State state_;
  // Creation nests: a create function that fetches another singleton of this vault locks this
  // again on the same thread. Reader priority lets that second shared lock through even while a
  // writer waits; otherwise the two would deadlock.
  SharedMutexReadPriority stateMutex_;
  Type type_;
  std::atomic<bool> shutdownTimerStarted_{false};
  std::chrono::milliseconds shutdownTimeout_{300000};
  std::vector<std::string> shutdownLog_;
  mutable std::mutex shutdownLogMutex_;
  void* shutdownCancellation_;  // a cancellation state, replaced by reenableInstances
  std::mutex shutdownCancellationMutex_;
};

namespace detail {

template <class T>
class SingletonHolder : public SingletonHolderBase {
 public:
  using CreateFunc = std::function<T*()>;
  using TeardownFunc = std::function<void(T*)>;

  template <class Tag, class VaultTag>
  static SingletonHolder& singleton() {
    struct Key {};
    // One holder per T, Tag and VaultTag, built when first reached, so a getter that runs before
    // registration meets the same holder, still NotRegistered.
    return createGlobal<Wrapper<Tag, VaultTag>, Wrapper<Tag, VaultTag>>().holder;
  }

  // Dead is stored last, under the mutex createInstance also takes, so creation never finds a
  // registered holder without its functions. A second registration sees a state other than
  // NotRegistered and aborts.
  void registerSingleton(CreateFunc c, TeardownFunc t) {
    std::lock_guard<std::mutex> g(mutex_);
    if (state_.load() != State::NotRegistered) singletonWarnDoubleRegistrationAndAbort(type());
    create_ = std::move(c);
    teardown_ = std::move(t);
    state_.store(State::Dead);
  }

  // The acquire load pairs with the release store of Living, so a caller that skips creation sees
  // the pointers written before it. createInstance can return without an instance when the vault
  // is quiescing, so callers must be ready for a pointer that does not lock.
  std::weak_ptr<T> get_weak() {
    if (state_.load(std::memory_order_acquire) != State::Living) createInstance();
    return instanceWeak_;
  }
  std::shared_ptr<T> try_get() {
    if (state_.load(std::memory_order_acquire) != State::Living) createInstance();
    return instanceWeakCoreCached_.lock();
  }
  ReadMostlySharedPtr<T> try_get_fast() {
    if (state_.load(std::memory_order_acquire) != State::Living) createInstance();
    return instanceWeakFast_.lock();
  }

  bool hasLiveInstance() override { return !instanceWeak_.expired(); }
  bool creationStarted() override {
    return state_.load() == State::Living || creatorThread_.load() != std::thread::id();
  }
  // Only Living changes; a Dead holder can still create normally in the child. The new state fails
  // the getters' Living test, which sends the next use through createInstance to log the error.
  void inChildAfterFork() override {
    auto living = State::Living;
    state_.compare_exchange_strong(living, State::LivingInChildAfterFork);
  }
  // The copy must be taken before the move, which gives instance_'s reference to the deleter. It
  // keeps the object referenced until destroyInstance resets it, so the baton is not posted before
  // then.
  void preDestroyInstance(ReadMostlyMainPtrDeleter<>& deleter) override {
    instanceCopy_ = ReadMostlySharedPtr<T>(instance_);
    deleter.add(std::move(instance_));
  }
  void destroyInstance() override;
  void createInstance() override;

 private:
  // Registration moves NotRegistered to Dead, creation moves Dead to Living, and destruction goes
  // back to Dead. After a fork the next use turns LivingInChildAfterFork into Living again.
  enum class State : std::int32_t { NotRegistered = 0, Dead = 1, Living = 2, LivingInChildAfterFork = 3 };

  template <class Tag, class VaultTag>
  struct Wrapper {
    SingletonHolder holder{TypeDescriptor(typeid(T), typeid(Tag)),
                           *SingletonVault::singleton<VaultTag>()};
  };

 public:
  SingletonHolder(TypeDescriptor type, SingletonVault& vault)
      : SingletonHolderBase(std::move(type)), vault_(vault) {}

 private:
  SingletonVault& vault_;
  std::mutex mutex_;
  std::atomic<State> state_{State::NotRegistered};
  std::atomic<std::thread::id> creatorThread_{};
  ReadMostlyMainPtr<T> instance_;
  ReadMostlySharedPtr<T> instanceCopy_;
  CoreCachedSharedPtr<T> instanceCoreCached_;
  std::weak_ptr<T> instanceWeak_;
  ReadMostlyWeakPtr<T> instanceWeakFast_;
  CoreCachedWeakPtr<T> instanceWeakCoreCached_;
  // Shared with the instance's deleter, so a reference released after a timed-out wait still has a
  // baton to post.
  std::shared_ptr<Baton<>> destroyBaton_;
  T* instancePtr_{nullptr};
  CreateFunc create_;
  TeardownFunc teardown_;
  std::shared_ptr<std::atomic<bool>> printDestructorStackTrace_;
};

template <class T>
void SingletonHolder<T>::createInstance() {
  // Must come before the lock: mutex_ is not recursive, so the thread would block on itself. If
  // A's create function fetches B and B's fetches A, the second entry for A finds its own thread
  // id and aborts.
  if (creatorThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    singletonWarnCreateCircularDependencyAndAbort(type());
  }
  std::lock_guard<std::mutex> g(mutex_);
  if (state_.load(std::memory_order_acquire) == State::Living) return;
  if (state_.load() == State::LivingInChildAfterFork) {
    LOG(ERROR) << "Attempting to use singleton " << type().name() << " in child process after fork";
    state_.store(State::Living);
    return;
  }
  if (state_.load() == State::NotRegistered) singletonWarnCreateUnregisteredAndAbort(type());

  creatorThread_.store(std::this_thread::get_id(), std::memory_order_release);
  // Clears the id on every way out, including an exception from create_. A stale id would make
  // this thread's next attempt look circular.
  struct ClearCreator {
    std::atomic<std::thread::id>& t;
    ~ClearCreator() { t.store(std::thread::id(), std::memory_order_release); }
  } clearCreator{creatorThread_};

  // Held until the function returns, so a state change made under the exclusive lock cannot fall
  // in the middle of a creation.
  std::shared_lock<SharedMutexReadPriority> stateGuard(vault_.stateMutex_);
  vault_.checkCanCreate(type());
  // The state stays Dead, so a later call tries again and can succeed once the vault is running.
  if (vault_.state_.state == SingletonVault::SingletonVaultState::Quiescing) return;

  auto destroyBaton = std::make_shared<Baton<>>();
  auto printStack = std::make_shared<std::atomic<bool>>(false);
  T* raw = create_();
  auto typeCopy = type();
  // The deleter does not destroy the object: it tells destroyInstance that
  // the last reference went.
  std::shared_ptr<T> instance(raw, [destroyBaton, printStack, typeCopy](T*) mutable {
    destroyBaton->post();
    if (printStack->load()) singletonPrintDestructionStackTrace(typeCopy);
  });
  SingletonVault::scheduleDestroyInstances();

  // The copies are taken before instance is moved into instance_; the fast and per-core weak
  // pointers follow because they are built from the strong ones.
  instanceWeak_ = instance;
  instancePtr_ = raw;
  instanceCoreCached_.reset(instance);
  instance_.reset(std::move(instance));
  instanceWeakFast_ = instance_;
  instanceWeakCoreCached_.reset(instanceCoreCached_);
  destroyBaton_ = std::move(destroyBaton);
  printDestructorStackTrace_ = std::move(printStack);
  // Stored after all the pointers, since this release is what publishes them to the getters.
  state_.store(State::Living, std::memory_order_release);
  // Dependencies get listed first. If A's create function fetches B, B is added while A is still
  // being built, giving B, A; newest-first destruction then tears A down while B still lives.
  vault_.addToCreationOrder(type());
}

template <class T>
void SingletonHolder<T>::destroyInstance() {
  if (state_.load() == State::LivingInChildAfterFork) {
    LOG(ERROR) << "Attempting to destroy singleton " << type().name()
               << " in child process after fork";
  }
  state_.store(State::Dead);
  // All three strong references of the holder must go before the wait, or the deleter could not
  // run and the wait would time out.
  instanceCoreCached_.reset();
  instance_.reset();
  instanceCopy_.reset();
  // No baton means nothing was created since the last destruction.
  if (!destroyBaton_) return;
  bool released = destroyBaton_->try_wait_for(SingletonVault::leakWait());
  if (!released) {
    // Someone still holds a reference, so teardown_ is skipped and the object stays alive. The
    // flag makes the deleter print a stack trace when that reference finally goes.
    printDestructorStackTrace_->store(true);
    singletonWarnDestroyInstanceLeak(type(), instancePtr_);
    vault_.reportLeak(type());
  } else {
    vault_.addToShutdownLog("Destroying " + type().name());
    // Runs on the thread that called destroyInstance, whichever thread released the last
    // reference.
    teardown_(instancePtr_);
    vault_.addToShutdownLog(type().name() + " destroyed.");
  }
  destroyBaton_.reset();
  instancePtr_ = nullptr;
}

}  // namespace detail

template <class T, class Tag = detail::DefaultTag, class VaultTag = detail::DefaultTag>
class Singleton {
 public:
  using CreateFunc = std::function<T*()>;
  using TeardownFunc = std::function<void(T*)>;

  // Default construction and deletion.
  explicit Singleton(std::nullptr_t = nullptr, TeardownFunc t = nullptr)
      : Singleton(CreateFunc([] { return new T(); }), std::move(t)) {}

  explicit Singleton(CreateFunc c, TeardownFunc t = nullptr) {
    if (!c) detail::singletonThrowNullCreator(typeid(T));
    if (!t) t = [](T* v) { delete v; };
    auto& holder = getEntry();
    // The holder goes first: a duplicate aborts before the vault is touched, and the vault
    // receives a holder that already has its functions.
    holder.registerSingleton(std::move(c), std::move(t));
    SingletonVault::singleton<VaultTag>()->registerSingleton(&holder);
  }

  static std::weak_ptr<T> get_weak() { return getEntry().get_weak(); }
  static std::shared_ptr<T> try_get() { return getEntry().try_get(); }
  static ReadMostlySharedPtr<T> try_get_fast() { return getEntry().try_get_fast(); }

 private:
  static detail::SingletonHolder<T>& getEntry() {
    return detail::SingletonHolder<T>::template singleton<Tag, VaultTag>();
  }
};

}  // namespace veloxa
