#pragma once
// Promises and futures: a producer stores one result, a consumer attaches
// one continuation, on an executor or deferred until an executor is given.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>

#include <veloxa/Executor.h>
#include <veloxa/Try.h>
#include <veloxa/Unit.h>
#include <veloxa/futures/FutureException.h>
#include <veloxa/executors/InlineExecutor.h>
#include <veloxa/fibers/Baton.h>
#include <veloxa/futures/detail/Core.h>

#include <gflags/gflags_declare.h>

DECLARE_bool(veloxa_futures_use_thread_wheel_timekeeper);

namespace veloxa {

template <class T>
class Promise;
template <class T>
class SemiFuture;
template <class T>
class Future;

// The process-wide timer service behind time-outs.
class Timekeeper {
 public:
  virtual ~Timekeeper() = default;
  // Completes with a value once d has elapsed; with "No timekeeper
  // available" when the timekeeper shuts down first; with the raised
  // exception when the consumer interrupts it first.
  virtual SemiFuture<Unit> after(std::chrono::microseconds d) = 0;
};

namespace detail {
// The process-wide timekeeper, or null during shutdown.
std::shared_ptr<Timekeeper> getTimekeeperSingleton();
}  // namespace detail

namespace futures::detail {
// One cancellation error shared by every cancel: raising it copies a
// reference instead of making a new exception each time.
const exception_wrapper& cancellationError();

// The executor a blocking wait drives on the waiting thread. Reference
// counted: every keep-alive holds it, so late tasks never reach freed memory.
class WaitExecutor final : public Executor {
 public:
  static WaitExecutor* create() { return new WaitExecutor(); }
  void add(Function<void()> task) override;
  void markDone();
  // Runs posted tasks until marked done (true) or the deadline passes.
  bool drive(std::chrono::steady_clock::time_point deadline);
  // Drops queued and later tasks, then gives up the creator's reference.
  void detachAndRelease();

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  WaitExecutor() = default;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Function<void()>> queue_;
  bool done_{false};
  bool detached_{false};
  std::atomic<std::int64_t> count_{1};
};

struct FutureAccess;

// Watches core for a result for a short while before a wait sleeps; answers
// whether the result arrived.
bool spinForResult(const CoreBase& core, std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace futures::detail

template <class T>
class Promise {
 public:
  Promise() : core_(futures::detail::Core<T>::make()) {}
  static Promise makeEmpty() noexcept { return Promise(nullptr); }
  Promise(Promise&& o) noexcept
      : retrieved_(std::exchange(o.retrieved_, false)), core_(std::exchange(o.core_, nullptr)) {}
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      detach();
      retrieved_ = std::exchange(o.retrieved_, false);
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { detach(); }

  bool valid() const noexcept { return core_ != nullptr; }
  bool isFulfilled() const {
    if (!core_) throw PromiseInvalid();
    return core_->hasResult();
  }

  SemiFuture<T> getSemiFuture() {
    if (!core_) throw PromiseInvalid();
    if (retrieved_) throw FutureAlreadyRetrieved();
    retrieved_ = true;
    return SemiFuture<T>(core_);
  }

  template <class U = T>
  void setValue(U&& v) {
    setTry(Try<T>(T(std::forward<U>(v))));
  }
  template <class U = T, std::enable_if_t<std::is_same_v<U, Unit>, int> = 0>
  void setValue() {
    setTry(Try<T>(unit));
  }
  void setException(exception_wrapper ew) { setTry(Try<T>(std::move(ew))); }
  template <class E, std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>, int> = 0>
  void setException(E&& e) {
    setException(exception_wrapper(std::forward<E>(e)));
  }
  void setTry(Try<T>&& t) { setTryFrom(Executor::KeepAlive<>(), std::move(t)); }

  // The producer's answer to interrupts the consumer raises.
  template <class F>
  void setInterruptHandler(F f) {
    if (!core_) throw PromiseInvalid();
    core_->setInterruptHandler(std::move(f));
  }
  // The same with a handler object the caller made (it passes its one
  // reference to the shared state).
  void setInterruptHandlerObject(futures::detail::InterruptHandler* handler) {
    if (!core_) {
      handler->release();
      throw PromiseInvalid();
    }
    core_->setInterruptHandlerObject(handler);
  }

 private:
  friend struct futures::detail::FutureAccess;
  explicit Promise(std::nullptr_t) noexcept : core_(nullptr) {}

  void setTryFrom(Executor::KeepAlive<>&& completing, Try<T>&& t) {
    if (!core_) throw PromiseInvalid();
    if (core_->hasResult()) throw PromiseAlreadySatisfied();
    core_->setResult(std::move(completing), std::move(t));
  }

  void detach() noexcept {
    if (!core_) return;
    if (!retrieved_) core_->detachOne();
    if (!core_->hasResult()) {
      core_->setResult(Try<T>(exception_wrapper(
          BrokenPromise(futures::detail::ResultTypeName<T>::get()))));
    }
    core_->detachOne();
    core_ = nullptr;
  }

  bool retrieved_{false};
  futures::detail::Core<T>* core_;
};

namespace futures::detail {

struct FutureAccess {
  // A promise for a shared state its owner has already built.
  template <class T>
  static Promise<T> promiseFor(Core<T>* core) noexcept {
    Promise<T> p(nullptr);
    p.core_ = core;
    return p;
  }

  template <class T>
  static Core<T>* core(Promise<T>& p) noexcept {
    return p.core_;
  }
  template <class T>
  static void markRetrieved(Promise<T>& p) noexcept {
    p.retrieved_ = true;
  }
  // Gives an empty promise the shared state core, whose one future the
  // caller makes itself.
  template <class T>
  static void adoptRetrieved(Promise<T>& p, Core<T>* core) noexcept {
    p.core_ = core;
    p.retrieved_ = true;
  }
  template <class T>
  static void setTryFrom(Promise<T>& p, Executor::KeepAlive<>&& ka, Try<T>&& t) {
    p.setTryFrom(std::move(ka), std::move(t));
  }

  // Installs on core a continuation running f(Try<T>) and returns the new
  // shared state that receives f's result. The parent is consumed.
  template <class T, class F>
  static auto then(Core<T>*& core, F&& f, InlineContinuation allowInline) {
    using R0 = std::decay_t<std::invoke_result_t<F, Try<T>&&>>;
    if constexpr (IsFuture<R0>::value) {
      return thenFlattened(core, std::forward<F>(f), allowInline);
    } else {
      return thenPlain(core, std::forward<F>(f), allowInline);
    }
  }

  template <class X>
  struct IsFuture : std::false_type {};
  template <class X>
  struct IsFuture<Future<X>> : std::true_type {
    using Inner = X;
    static constexpr bool semi = false;
  };
  template <class X>
  struct IsFuture<SemiFuture<X>> : std::true_type {
    using Inner = X;
    static constexpr bool semi = true;
  };

  // A continuation that returns a future completes the next future with
  // that future's result once it has one. A semi-future continues on the
  // executor the continuation ran on (inline when there is none).
  template <class T, class F>
  static auto thenFlattened(Core<T>*& core, F&& f, InlineContinuation allowInline) {
    using R0 = std::decay_t<std::invoke_result_t<F, Try<T>&&>>;
    using R = typename IsFuture<R0>::Inner;
    if (!core || core->hasCallback()) throw FutureAlreadyContinued();
    Promise<R> p;
    p.retrieved_ = true;
    Core<R>* next = p.core_;
    next->initCopyInterruptHandlerFrom(*core);
    next->setExecutor(core->executor().copy());
    core->setCallback_(
        [p = std::move(p), f = std::forward<F>(f)](CoreBase& base, Executor::KeepAlive<>&& ka,
                                                   exception_wrapper* ew) mutable {
          auto& c = static_cast<Core<T>&>(base);
          Try<T> t = ew ? Try<T>(exception_wrapper(*ew)) : std::move(c.getTry());
          std::optional<R0> inner;
          try {
            inner.emplace(f(std::move(t)));
          } catch (...) {
            p.setTryFrom(std::move(ka), Try<R>(exception_wrapper(std::current_exception())));
            return;
          }
          auto complete = [p = std::move(p)](Try<R>&& r) mutable { p.setTry(std::move(r)); };
          if constexpr (IsFuture<R0>::semi) {
            Executor::KeepAlive<> on = ka ? Executor::KeepAlive<>(ka) : Executor::KeepAlive<>(&InlineExecutor::instance());
            std::move(*inner).via(std::move(on)).thenTryInline(std::move(complete));
          } else {
            std::move(*inner).thenTryInline(std::move(complete));
          }
        },
        RequestContext::saveContext(), allowInline);
    core->detachOne();
    core = nullptr;
    return next;
  }

  template <class T, class F>
  static auto thenPlain(Core<T>*& core, F&& f, InlineContinuation allowInline) {
    using R = lift_unit_t<std::invoke_result_t<F, Try<T>&&>>;
    if (!core || core->hasCallback()) throw FutureAlreadyContinued();
    Promise<R> p;
    p.retrieved_ = true;
    Core<R>* next = p.core_;
    next->initCopyInterruptHandlerFrom(*core);
    next->setExecutor(core->executor().copy());
    core->setCallback_(
        [p = std::move(p), f = std::forward<F>(f)](CoreBase& base, Executor::KeepAlive<>&& ka,
                                                   exception_wrapper* ew) mutable {
          auto& c = static_cast<Core<T>&>(base);
          Try<T> t = ew ? Try<T>(exception_wrapper(*ew)) : std::move(c.getTry());
          auto r = makeTryWith([&]() -> decltype(auto) { return f(std::move(t)); });
          p.setTryFrom(std::move(ka), std::move(r));
        },
        RequestContext::saveContext(), allowInline);
    core->detachOne();
    core = nullptr;
    return next;
  }

  // Blocks until core holds a result or the time is up; core is replaced
  // by a shared state that receives the result. keepExecutor carries the
  // executor over (futures); semi-futures come back without one.
  template <class T>
  static void wait(Core<T>*& core, std::chrono::microseconds d, bool keepExecutor) {
    if (!core) throw FutureInvalid();
    if (core->hasResult()) return;
    if (core->hasCallback()) throw FutureAlreadyContinued();
    auto deadline = std::chrono::steady_clock::now() + d;
    DeferredExecutor* deferred = core->executor().getDeferredExecutor();
    if (!deferred) {
      if (spinForResult(*core, deadline)) return;
      waitOnBaton(core, deadline, keepExecutor);
      return;
    }
    WaitExecutor* we = WaitExecutor::create();
    deferred->setExecutor(Executor::KeepAlive<>(we));
    Promise<T> p;
    p.retrieved_ = true;
    Core<T>* next = p.core_;
    if (keepExecutor) next->setExecutor(core->executor().copy());
    core->setCallback_(
        [p = std::move(p), w = Executor::KeepAlive<>(we)](
            CoreBase& base, Executor::KeepAlive<>&&, exception_wrapper* ew) mutable {
          auto& c = static_cast<Core<T>&>(base);
          Try<T> t = ew ? Try<T>(exception_wrapper(*ew)) : std::move(c.getTry());
          p.setTry(std::move(t));
          static_cast<WaitExecutor*>(w.get())->markDone();
        },
        RequestContext::saveContext(), InlineContinuation::permit);
    core->detachOne();
    core = next;
    we->drive(deadline);
    we->detachAndRelease();
  }

  // No deferred work to run: the waiting thread sleeps on a baton the
  // continuation posts. The baton is shared, since the continuation may run
  // after a timed-out wait has returned.
  template <class T>
  static void waitOnBaton(Core<T>*& core, std::chrono::steady_clock::time_point deadline,
                          bool keepExecutor) {
    auto baton = std::make_shared<fibers::Baton>();
    Promise<T> p;
    p.retrieved_ = true;
    Core<T>* next = p.core_;
    if (keepExecutor) next->setExecutor(core->executor().copy());
    core->setCallback_(
        [p = std::move(p), baton](CoreBase& base, Executor::KeepAlive<>&&,
                                  exception_wrapper* ew) mutable {
          auto& c = static_cast<Core<T>&>(base);
          Try<T> t = ew ? Try<T>(exception_wrapper(*ew)) : std::move(c.getTry());
          p.setTry(std::move(t));
          baton->post();
        },
        RequestContext::saveContext(), InlineContinuation::permit);
    core->detachOne();
    core = next;
    baton->try_wait_until(deadline);
  }
};

template <class T>
class FutureBase {
 public:
  bool valid() const noexcept { return core_ != nullptr; }
  bool isReady() const {
    if (!core_) throw FutureInvalid();
    return core_->hasResult();
  }
  bool hasValue() const { return isReady() && core_->getTry().hasValue(); }
  bool hasException() const { return isReady() && core_->getTry().hasException(); }
  // The stored result; "Future not ready" before it exists.
  Try<T>& result() {
    if (!isReady()) throw FutureNotReady();
    return core_->getTry();
  }
  T& value() { return result().value(); }

  // Asks the producer to give up (time-outs, cancellation).
  void raise(exception_wrapper e) {
    if (!core_) throw FutureInvalid();
    core_->raise(e);
  }
  template <class E, std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>, int> = 0>
  void raise(E&& e) {
    raise(exception_wrapper(std::forward<E>(e)));
  }
  // Raises the one shared cancellation error without copying it here.
  void cancel() {
    if (!core_) throw FutureInvalid();
    core_->raise(futures::detail::cancellationError());
  }

  Core<T>* coreForTesting() const noexcept { return core_; }

 protected:
  explicit FutureBase(Core<T>* core) noexcept : core_(core) {}
  FutureBase(FutureBase&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  Core<T>* core_;
};

}  // namespace futures::detail

template <class T>
class SemiFuture : public futures::detail::FutureBase<T> {
  using Base = futures::detail::FutureBase<T>;
  using Base::core_;

 public:
  using value_type = T;

  explicit SemiFuture(futures::detail::Core<T>* core) noexcept : Base(core) {}
  SemiFuture(SemiFuture&& o) noexcept = default;
  SemiFuture& operator=(SemiFuture&& o) noexcept {
    if (this != &o) {
      detach();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  ~SemiFuture() { detach(); }

  Future<T> via(Executor::KeepAlive<> executor) && {
    if (!core_) throw FutureInvalid();
    if (!executor) throw FutureNoExecutor();
    if (auto* deferred = core_->executor().getDeferredExecutor()) {
      deferred->setExecutor(Executor::KeepAlive<>(executor), false);
    }
    core_->setExecutor(futures::detail::KeepAliveOrDeferred(std::move(executor)));
    return Future<T>(std::exchange(core_, nullptr));
  }
  Future<T> via(Executor* executor) && { return std::move(*this).via(Executor::KeepAlive<>(executor)); }

  // Continuations that run once an executor is attached (or a wait drives
  // them).
  template <class F>
  auto deferTry(F&& f) && {
    ensureDeferred();
    auto* next = futures::detail::FutureAccess::then(core_, std::forward<F>(f),
                                                     futures::detail::InlineContinuation::forbid);
    return SemiFuture<typename std::remove_pointer_t<decltype(next)>::ValueType>(next);
  }
  template <class F>
  auto deferValue(F&& f) && {
    return std::move(*this).deferTry(
        [f = std::forward<F>(f)](Try<T>&& t) mutable -> decltype(auto) {
          if constexpr (std::is_invocable_v<F, T&&>) {
            return f(std::move(t).value());
          } else {
            (void)std::move(t).value();
            return f();
          }
        });
  }

  // Completes with this future's result when it comes within d, else with
  // e. tk defaults to the process-wide timekeeper.
  template <class E = FutureTimeout>
  SemiFuture<T> within(std::chrono::microseconds d, E e = E(), Timekeeper* tk = nullptr) &&;

  SemiFuture& wait(std::chrono::microseconds d) & {
    futures::detail::FutureAccess::wait(core_, d, false);
    return *this;
  }
  SemiFuture&& wait(std::chrono::microseconds d) && { return std::move(wait(d)); }

 private:
  void ensureDeferred() {
    if (!core_) throw FutureInvalid();
    if (!core_->executor().getDeferredExecutor()) {
      core_->setExecutor(
          futures::detail::KeepAliveOrDeferred(futures::detail::DeferredExecutor::create()));
    }
  }
  void detach() noexcept {
    if (!core_) return;
    // Once a callback is installed, the executor field belongs to the
    // completing side; only a future without one drops its deferred work.
    if (core_->hasCallback()) {
      std::exchange(core_, nullptr)->detachOne();
      return;
    }
    if (auto deferred = core_->stealDeferredExecutor()) {
      // Work already handed to an executor (or dropped) stays as it is.
      auto st = deferred->stateForTesting();
      if (st == futures::detail::DeferredExecutor::State::Empty ||
          st == futures::detail::DeferredExecutor::State::HasFunction) {
        deferred->detach();
      }
    }
    std::exchange(core_, nullptr)->detachOne();
  }
};

template <class T>
class Future : public futures::detail::FutureBase<T> {
  using Base = futures::detail::FutureBase<T>;
  using Base::core_;

 public:
  using value_type = T;

  explicit Future(futures::detail::Core<T>* core) noexcept : Base(core) {}
  Future(Future&& o) noexcept = default;
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      detach();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  ~Future() { detach(); }

  Future<T> via(Executor::KeepAlive<> executor) && {
    if (!core_) throw FutureInvalid();
    if (!executor) throw FutureNoExecutor();
    core_->setExecutor(futures::detail::KeepAliveOrDeferred(std::move(executor)));
    return Future<T>(std::exchange(core_, nullptr));
  }
  Future<T> via(Executor* executor) && { return std::move(*this).via(Executor::KeepAlive<>(executor)); }

  SemiFuture<T> semi() && { return SemiFuture<T>(std::exchange(core_, nullptr)); }

  template <class F>
  auto thenTry(F&& f) && {
    return thenImpl(std::forward<F>(f), futures::detail::InlineContinuation::forbid);
  }
  template <class F>
  auto thenTryInline(F&& f) && {
    return thenImpl(std::forward<F>(f), futures::detail::InlineContinuation::permit);
  }
  template <class F>
  auto thenValue(F&& f) && {
    return thenImpl(valueAdapter(std::forward<F>(f)), futures::detail::InlineContinuation::forbid);
  }
  template <class F>
  auto thenValueInline(F&& f) && {
    return thenImpl(valueAdapter(std::forward<F>(f)), futures::detail::InlineContinuation::permit);
  }
  // f(exception_wrapper) turns an error into a value; values pass through.
  template <class F>
  Future<T> thenError(F&& f) && {
    return thenImpl(
        [f = std::forward<F>(f)](Try<T>&& t) mutable -> T {
          if (t.hasException()) return f(std::move(t.exception()));
          return std::move(t).value();
        },
        futures::detail::InlineContinuation::forbid);
  }

  Future& wait(std::chrono::microseconds d) & {
    futures::detail::FutureAccess::wait(core_, d, true);
    return *this;
  }
  Future&& wait(std::chrono::microseconds d) && { return std::move(wait(d)); }

 private:
  template <class F>
  static auto valueAdapter(F&& f) {
    return [f = std::forward<F>(f)](Try<T>&& t) mutable -> decltype(auto) {
      if constexpr (std::is_invocable_v<F, T&&>) {
        return f(std::move(t).value());
      } else {
        (void)std::move(t).value();
        return f();
      }
    };
  }
  template <class F>
  auto thenImpl(F&& f, futures::detail::InlineContinuation allowInline) {
    auto* next = futures::detail::FutureAccess::then(core_, std::forward<F>(f), allowInline);
    return Future<typename std::remove_pointer_t<decltype(next)>::ValueType>(next);
  }
  void detach() noexcept {
    if (core_) std::exchange(core_, nullptr)->detachOne();
  }
};

template <class T>
template <class E>
SemiFuture<T> SemiFuture<T>::within(std::chrono::microseconds d, E e, Timekeeper* tk) && {
  using namespace futures::detail;
  if (!core_) throw FutureInvalid();
  if (core_->hasResult()) return std::move(*this);
  std::shared_ptr<Timekeeper> owned;
  if (!tk) {
    owned = veloxa::detail::getTimekeeperSingleton();
    tk = owned.get();
    if (!tk) {
      Promise<T> p;
      p.setException(FutureNoTimekeeper());
      return p.getSemiFuture();
    }
  }
  struct Context {
    exception_wrapper error;
    SemiFuture<Unit> thisFuture{nullptr};
    SemiFuture<Unit> afterFuture{nullptr};
    std::atomic<bool> token{false};
    Promise<T> promise;
  };
  auto ctx = std::make_shared<Context>();
  ctx->error = exception_wrapper(std::move(e));
  SemiFuture<T> result = ctx->promise.getSemiFuture();

  ctx->thisFuture = std::move(*this).deferTry([ctx](Try<T>&& t) {
    if (!ctx->token.exchange(true)) {
      ctx->promise.setTry(std::move(t));
      ctx->afterFuture.cancel();
    }
  });
  std::weak_ptr<Context> weak = ctx;
  ctx->afterFuture = tk->after(d).deferTry([weak](Try<Unit>&& t) {
    if (t.hasException() && t.exception().template is_compatible_with<FutureCancellation>()) {
      return;
    }
    auto c = weak.lock();
    if (!c) return;
    c->thisFuture.raise(FutureTimeout());
    if (!c->token.exchange(true)) {
      c->promise.setException(t.hasException() ? t.exception() : c->error);
    }
  });
  ctx->promise.setInterruptHandler([weak](const exception_wrapper& x) {
    if (auto c = weak.lock()) c->thisFuture.raise(x);
  });

  auto* resultCore = result.coreForTesting();
  std::vector<DeferredWrapper> nested;
  for (SemiFuture<Unit>* inner : {&ctx->thisFuture, &ctx->afterFuture}) {
    auto* innerCore = inner->coreForTesting();
    nested.push_back(innerCore->executor().getDeferredExecutor()->copy());
    innerCore->setCallback_([](CoreBase&, Executor::KeepAlive<>&&, exception_wrapper*) {}, nullptr,
                            InlineContinuation::forbid);
  }
  DeferredWrapper deferred = DeferredExecutor::create();
  deferred->setNestedExecutors(std::move(nested));
  resultCore->setExecutor(KeepAliveOrDeferred(std::move(deferred)));
  return result;
}

template <class T>
struct SemiPromiseContract {
  Promise<T> promise;
  SemiFuture<T> future;
};

template <class T>
SemiPromiseContract<T> makePromiseContract() {
  Promise<T> p;
  auto f = p.getSemiFuture();
  return {std::move(p), std::move(f)};
}

template <class T>
SemiFuture<lift_unit_t<std::decay_t<T>>> makeSemiFuture(T&& v) {
  Promise<std::decay_t<T>> p;
  p.setValue(std::forward<T>(v));
  return p.getSemiFuture();
}
template <class T>
SemiFuture<T> makeSemiFuture(exception_wrapper ew) {
  Promise<T> p;
  p.setException(std::move(ew));
  return p.getSemiFuture();
}

}  // namespace veloxa
