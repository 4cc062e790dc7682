#pragma once
// The shared state between a promise and its future: the result, the one
// continuation, the executor it runs on, and the interrupt channel.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <veloxa/ExceptionWrapper.h>
#include <veloxa/Executor.h>
#include <veloxa/Function.h>
#include <veloxa/Try.h>
#include <veloxa/io/async/Request.h>

namespace veloxa::futures::detail {

// Ends the process: "{context} unexpected state: {value}".
[[noreturn]] void terminateWithState(const char* context, long long state) noexcept;
[[noreturn]] void terminateWithMessage(const char* message) noexcept;

class DeferredExecutor;

struct UniqueDeleter {
  void operator()(DeferredExecutor* e) const noexcept;
};
using DeferredWrapper = std::unique_ptr<DeferredExecutor, UniqueDeleter>;

// Holds the work of a semi-future until an executor is attached.
class DeferredExecutor {
 public:
  enum class State : std::int32_t { Empty = 0, HasFunction = 1, HasExecutor = 2, Detached = 3 };
  using Func = Function<void(Executor::KeepAlive<>&&)>;

  static DeferredWrapper create();
  DeferredWrapper copy();
  void release() noexcept;

  void addFrom(Executor::KeepAlive<>&& completing, Func func);
  void setExecutor(Executor::KeepAlive<> executor, bool runInline = false);
  void setNestedExecutors(std::vector<DeferredWrapper> executors);
  void detach();

  State stateForTesting() const noexcept { return state_.load(); }

 private:
  DeferredExecutor() = default;
  ~DeferredExecutor() = default;

  std::atomic<State> state_{State::Empty};
  Func func_;
  Executor::KeepAlive<> executor_;
  std::unique_ptr<std::vector<DeferredWrapper>> nestedExecutors_;
  std::atomic<std::int64_t> keepAliveCount_{1};
};

// Either a deferred executor (possibly none) or an executor keep-alive.
class KeepAliveOrDeferred {
 public:
  enum class Kind : std::int32_t { Deferred = 0, KeepAlive = 1 };

  KeepAliveOrDeferred() noexcept = default;
  explicit KeepAliveOrDeferred(DeferredWrapper d) noexcept : deferred_(std::move(d)) {}
  explicit KeepAliveOrDeferred(Executor::KeepAlive<> ka) noexcept
      : kind_(Kind::KeepAlive), keepAlive_(std::move(ka)) {}
  KeepAliveOrDeferred(KeepAliveOrDeferred&& o) noexcept
      : kind_(o.kind_), deferred_(std::move(o.deferred_)), keepAlive_(std::move(o.keepAlive_)) {}
  KeepAliveOrDeferred& operator=(KeepAliveOrDeferred&& o) noexcept {
    if (this != &o) {
      kind_ = o.kind_;
      deferred_ = std::move(o.deferred_);
      keepAlive_ = std::move(o.keepAlive_);
    }
    return *this;
  }

  Kind kind() const noexcept { return kind_; }
  bool hasExecutor() const noexcept {
    return kind_ == Kind::Deferred ? deferred_ != nullptr : bool(keepAlive_);
  }
  DeferredExecutor* getDeferredExecutor() const noexcept {
    return kind_ == Kind::Deferred ? deferred_.get() : nullptr;
  }
  Executor* getKeepAliveExecutor() const noexcept {
    return kind_ == Kind::KeepAlive ? keepAlive_.get() : nullptr;
  }
  Executor::KeepAlive<>& keepAlive() noexcept { return keepAlive_; }
  DeferredWrapper stealDeferred() noexcept {
    return kind_ == Kind::Deferred ? std::move(deferred_) : DeferredWrapper();
  }
  KeepAliveOrDeferred copy() const;

 private:
  Kind kind_{Kind::Deferred};
  DeferredWrapper deferred_;
  Executor::KeepAlive<> keepAlive_;
};

// Reference-counted handler of interrupts raised by the consumer.
class InterruptHandler {
 public:
  virtual ~InterruptHandler() = default;
  virtual void handle(const exception_wrapper& ew) = 0;
  void acquire() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 protected:
  // Runs when the last reference goes; a handler that shares another
  // object's allocation frees itself its own way.
  virtual void destroy() noexcept { delete this; }

 private:
  // 32 bits: a derived handler may keep small fields of its own in the
  // spare bytes after it.
  std::atomic<std::uint32_t> count_{1};
};

template <class F>
class InterruptHandlerImpl final : public InterruptHandler {
 public:
  explicit InterruptHandlerImpl(F f) : f_(std::move(f)) {}
  void handle(const exception_wrapper& ew) override { f_(ew); }

 private:
  F f_;
};

enum class InlineContinuation { permit, forbid };

// Memory a shared state was built in by another object, which is told when
// the state ends instead of the state freeing itself. Lets an owner keep the
// state in its own allocation.
class CoreStorage {
 public:
  virtual void releaseCore() noexcept = 0;

 protected:
  ~CoreStorage() = default;
};

class CoreBase {
 public:
  enum class State : std::uint8_t {
    Start = 1,
    ResultOnly = 2,
    CallbackOnly = 4,
    CallbackOnlyInline = 8,
    Proxy = 16,
    Done = 32,
    Empty = 64,
  };
  using Callback = Function<void(CoreBase&, Executor::KeepAlive<>&&, exception_wrapper*)>;

  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;

  State getState() const noexcept { return state_.load(std::memory_order_acquire); }
  bool hasCallback() const noexcept {
    return (static_cast<unsigned>(getState()) & 0x6c) != 0;
  }
  bool hasResult() const noexcept {
    State s = getState();
    if (s == State::Proxy) [[unlikely]] return proxyHasResult();
    return (static_cast<unsigned>(s) & 0x22) != 0;
  }

  void setCallback_(Callback&& callback, std::shared_ptr<RequestContext>&& context,
                    InlineContinuation allowInline);
  void setResult_(Executor::KeepAlive<>&& completingKA);
  void detachOne() noexcept;
  void derefCallback() noexcept;

  void setExecutor(KeepAliveOrDeferred&& executor) { executor_ = std::move(executor); }
  KeepAliveOrDeferred& executor() noexcept { return executor_; }
  DeferredWrapper stealDeferredExecutor() { return executor_.stealDeferred(); }

  // Hands e to the interrupt handler, or keeps a copy for a handler set
  // later. e is copied only when it has to be kept.
  void raise(const exception_wrapper& e);
  template <class F>
  void setInterruptHandler(F f) {
    setInterruptHandlerNoInline(new InterruptHandlerImpl<F>(std::move(f)));
  }
  // Installs a handler object the caller made; the core takes its reference.
  void setInterruptHandlerObject(InterruptHandler* handler) { setInterruptHandlerNoInline(handler); }
  // The same for a state no other thread can reach yet (just made, its
  // future not handed out): nothing can race the installation.
  void initInterruptHandlerObject(InterruptHandler* handler) noexcept {
    interrupt_.store(reinterpret_cast<std::uintptr_t>(handler) | HandlerSet,
                     std::memory_order_relaxed);
  }
  void initCopyInterruptHandlerFrom(const CoreBase& other) noexcept;

 protected:
  CoreBase(State state, std::uint8_t attached) : state_(state), attached_(attached) {}
  virtual ~CoreBase();

  // Asked by the typed destructor: does the result need destroying?
  bool destroyDerived() noexcept;

  // Set when the state lives in another object's memory.
  CoreStorage* storage_{nullptr};

 private:
  friend class CoreAndCallbackReference;
  static constexpr std::uintptr_t kTagMask = 3;
  enum Tag : std::uintptr_t { NoInterrupt = 0, HandlerSet = 1, InterruptPending = 2, Terminal = 3 };

  bool proxyHasResult() const noexcept;
  void doCallback(Executor::KeepAlive<>&& completingKA, State priorState);
  void proxyCallback(State priorState);
  void setInterruptHandlerNoInline(InterruptHandler* handler);

  // The fields a result, an interrupt and a detach touch come last, next
  // to the result in the typed state: completing a state that has no
  // continuation yet then touches few cache lines.
  Callback callback_;
  KeepAliveOrDeferred executor_;
  std::shared_ptr<RequestContext> context_;
  CoreBase* proxy_{nullptr};
  std::atomic<std::uintptr_t> interrupt_{0};
  std::atomic<State> state_;
  std::atomic<std::uint8_t> attached_;
  std::atomic<std::uint8_t> callbackReferences_{0};
};

// Releases one attachment and one callback reference of a shared state.
class CoreAndCallbackReference {
 public:
  explicit CoreAndCallbackReference(CoreBase* core) noexcept : core_(core) {}
  CoreAndCallbackReference(CoreAndCallbackReference&& o) noexcept
      : core_(std::exchange(o.core_, nullptr)) {}
  CoreAndCallbackReference& operator=(CoreAndCallbackReference&&) = delete;
  ~CoreAndCallbackReference() { detach(); }
  void detach() noexcept {
    if (CoreBase* c = std::exchange(core_, nullptr)) {
      c->derefCallback();
      c->detachOne();
    }
  }

 private:
  CoreBase* core_;
};

template <class T>
class Core final : public CoreBase {
 public:
  using ValueType = T;
  static Core* make() { return new Core(); }
  // Builds the state in mem (suitably sized and aligned), which storage owns
  // and is told to release once the state has ended.
  static Core* makeIn(void* mem, CoreStorage* storage) {
    auto* core = ::new (mem) Core();
    core->storage_ = storage;
    return core;
  }

  // Stores the result and runs a waiting continuation.
  void setResult(Try<T>&& t) { setResult(Executor::KeepAlive<>(), std::move(t)); }
  void setResult(Executor::KeepAlive<>&& completingKA, Try<T>&& t) {
    ::new (&result_) Try<T>(std::move(t));
    setResult_(std::move(completingKA));
  }
  Try<T>& getTry() { return result_; }

 private:
  Core() : CoreBase(State::Start, 2) {}
  ~Core() override {
    if (destroyDerived()) result_.~Try<T>();
  }

  union {
    Try<T> result_;
  };
};

}  // namespace veloxa::futures::detail
