/*
 * Joins a producer and a consumer through atomic state changes, whichever side arrives first.
 * setCallback_ and setResult_ each publish their part by leaving Start; the one that finds the
 * other already there moves the state to Done and enters doCallback. That runs the continuation in
 * place or gives it to its executor, and a DeferredExecutor pairs a function with a late executor
 * in the same two-sided way. Interrupts travel in the opposite direction through one tagged word.
 * Attachment counts decide when the state is destroyed, and an unexpected transition ends the
 * process.
 */
#include <veloxa/futures/detail/Core.h>

#include <stdexcept>
#include <string>

namespace veloxa::futures::detail {

namespace {
[[noreturn]] void throwLogicError(const std::string& text) { throw std::logic_error(text); }
}  // namespace

// Thrown from a function that may not throw, so the process ends with the
// text in the terminate handler's report.
void terminateWithState(const char* context, long long state) noexcept {
  throwLogicError(std::string(context) + " unexpected state: " + std::to_string(state));
}
void terminateWithMessage(const char* message) noexcept { throwLogicError(message); }

void UniqueDeleter::operator()(DeferredExecutor* e) const noexcept {
  if (e) e->release();
}

DeferredWrapper DeferredExecutor::create() { return DeferredWrapper(new DeferredExecutor()); }

// Another reference to the same object, so all copies share one function and one state.
DeferredWrapper DeferredExecutor::copy() {
  keepAliveCount_.fetch_add(1, std::memory_order_relaxed);
  return DeferredWrapper(this);
}

void DeferredExecutor::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means the last reference. A function
  // still stored is destroyed unrun.
  if (keepAliveCount_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    nestedExecutors_.reset();
    executor_.reset();
    func_ = nullptr;
    delete this;
  }
}

namespace {
void postTo(const Executor::KeepAlive<>& ka, DeferredExecutor::Func func) {
  // The task carries its own keep-alive, leaving ka usable for the add itself.
  Executor::KeepAlive<> copy(ka);
  ka.add([f = std::move(func), k = std::move(copy)]() mutable { f(std::move(k)); });
}
}  // namespace

// Runs func at once only if the completing executor is the attached one; with another or none it
// is posted, and before an executor is attached it is stored.
void DeferredExecutor::addFrom(Executor::KeepAlive<>&& completing, Func func) {
  auto runOrPost = [&](Func f) {
    if (completing && completing.get() == executor_.get()) {
      f(std::move(completing));
    } else {
      postTo(executor_, std::move(f));
    }
  };
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Empty) {
    // Written before the exchange publishes HasFunction, since setExecutor or detach may take it
    // right after. If the exchange fails, s holds the state that won and the function is still
    // ours to take back.
    func_ = std::move(func);
    if (state_.compare_exchange_strong(s, State::HasFunction, std::memory_order_seq_cst)) return;
    Func f = std::move(func_);
    if (s == State::Detached) return;  // destroyed unrun
    if (s == State::HasExecutor) return runOrPost(std::move(f));
    terminateWithState("DeferredExecutor::addFrom", static_cast<int>(s));
  }
  switch (s) {
    case State::HasExecutor:
      return runOrPost(std::move(func));
    // Dropping func destroys its captures, which for a task from doCallback releases the
    // references it holds.
    case State::Detached:
      return;
    default:
      terminateWithState("DeferredExecutor::addFrom", static_cast<int>(s));
  }
}

void DeferredExecutor::setExecutor(Executor::KeepAlive<> executor, bool runInline) {
  if (nestedExecutors_) {
    // Moving the list out passes the executor on once and drops these references at the end of the
    // block. Nested functions are posted even when runInline is set.
    auto nested = std::move(nestedExecutors_);
    for (auto& e : *nested) e->setExecutor(Executor::KeepAlive<>(executor), false);
  }
  // Stored before the state changes, because addFrom reads executor_ as soon as it sees
  // HasExecutor.
  executor_ = std::move(executor);
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Empty &&
      state_.compare_exchange_strong(s, State::HasExecutor, std::memory_order_seq_cst)) {
    return;
  }
  // Also reached when addFrom wins the exchange above: the failed exchange has loaded HasFunction
  // into s.
  if (s == State::HasFunction &&
      state_.compare_exchange_strong(s, State::HasExecutor, std::memory_order_seq_cst)) {
    Func f = std::move(func_);
    if (runInline) {
      f(Executor::KeepAlive<>(executor_));
    } else {
      postTo(executor_, std::move(f));
    }
    return;
  }
  terminateWithState("DeferredExecutor::setExecutor", static_cast<int>(s));
}

void DeferredExecutor::setNestedExecutors(std::vector<DeferredWrapper> executors) {
  nestedExecutors_ = std::make_unique<std::vector<DeferredWrapper>>(std::move(executors));
}

// Gives up on an executor: a stored function is destroyed unrun and a later addFrom drops its own.
// Calling this after setExecutor ends the process with "unexpected state: 2".
void DeferredExecutor::detach() {
  if (nestedExecutors_) {
    auto nested = std::move(nestedExecutors_);
    for (auto& e : *nested) e->detach();
  }
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Empty &&
      state_.compare_exchange_strong(s, State::Detached, std::memory_order_seq_cst)) {
    return;
  }
  if (s == State::HasFunction &&
      state_.compare_exchange_strong(s, State::Detached, std::memory_order_seq_cst)) {
    // Destroys the function on return instead of with the last reference.
    Func f = std::move(func_);
    return;
  }
  terminateWithState("DeferredExecutor::detach", static_cast<int>(s));
}

KeepAliveOrDeferred KeepAliveOrDeferred::copy() const {
  if (kind_ == Kind::Deferred) {
    return deferred_ ? KeepAliveOrDeferred(deferred_->copy()) : KeepAliveOrDeferred();
  }
  if (!keepAlive_) return KeepAliveOrDeferred(Executor::KeepAlive<>());
  return KeepAliveOrDeferred(Executor::KeepAlive<>(keepAlive_.get()));
}

// The low two bits of the word are the tag, the rest a pointer. Terminal may come without one:
// raise leaves the handler in the word for release here, while a handler given a pending interrupt
// is already released.
CoreBase::~CoreBase() {
  std::uintptr_t word = interrupt_.load(std::memory_order_acquire);
  std::uintptr_t tag = word & kTagMask;
  auto* ptr = reinterpret_cast<void*>(word & ~kTagMask);
  if ((tag == HandlerSet || tag == Terminal) && ptr) {
    static_cast<InterruptHandler*>(ptr)->release();
  } else if (tag == InterruptPending) {
    delete static_cast<exception_wrapper*>(ptr);
  }
}

bool CoreBase::proxyHasResult() const noexcept {
  const CoreBase* core = this;
  State s = core->getState();
  while (s == State::Proxy) {
    core = core->proxy_;
    s = core->getState();
  }
  // 0x22 is ResultOnly (2) plus Done (32), tested on the last core of the proxy chain.
  return (static_cast<unsigned>(s) & 0x22) != 0;
}

bool CoreBase::destroyDerived() noexcept {
  State s = state_.load(std::memory_order_relaxed);
  switch (s) {
    case State::ResultOnly:
    case State::Done:
      return true;
    case State::Proxy:
      // Gives back the reference held on the proxy. Once proxyCallback has done that, the state is
      // Empty and this case is not reached.
      proxy_->detachOne();
      return false;
    case State::Empty:
      return false;
    default:
      terminateWithState("~Core", static_cast<unsigned>(s));
  }
}

void CoreBase::setCallback_(Callback&& callback, std::shared_ptr<RequestContext>&& context,
                            InlineContinuation allowInline) {
  // Both fields must be in place before the exchange, after which setResult_ on another thread may
  // use them.
  callback_ = std::move(callback);
  context_ = std::move(context);
  State s = state_.load(std::memory_order_acquire);
  State target =
      allowInline == InlineContinuation::permit ? State::CallbackOnlyInline : State::CallbackOnly;
  if (s == State::Start &&
      state_.compare_exchange_strong(s, target, std::memory_order_seq_cst)) {
    return;
  }
  // Leaving Proxy first keeps destroyDerived from releasing the proxy a second time.
  if (s == State::Proxy && state_.compare_exchange_strong(s, State::Empty)) {
    return proxyCallback(State::Proxy);
  }
  if (s == State::ResultOnly && state_.compare_exchange_strong(s, State::Done)) {
    return doCallback(Executor::KeepAlive<>(), State::ResultOnly);
  }
  terminateWithState("setCallback", static_cast<unsigned>(s));
}

// The result is already constructed when this runs, so publishing ResultOnly makes it readable. A
// second result ends the process, with state 2 if no callback had come or 32 if one had.
void CoreBase::setResult_(Executor::KeepAlive<>&& completingKA) {
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Start &&
      state_.compare_exchange_strong(s, State::ResultOnly, std::memory_order_seq_cst)) {
    return;
  }
  if ((s == State::CallbackOnly || s == State::CallbackOnlyInline)) {
    State prior = s;
    if (state_.compare_exchange_strong(s, State::Done)) {
      return doCallback(std::move(completingKA), prior);
    }
  }
  terminateWithState("setResult", static_cast<unsigned>(s));
}

void CoreBase::doCallback(Executor::KeepAlive<>&& completingKA, State priorState) {
  KeepAliveOrDeferred executor = std::move(executor_);
  if (executor.hasExecutor()) {
    // Without permission to run inline, forgetting the completing executor makes the comparisons
    // here and in addFrom fail, even if the producer is on the right executor.
    if (priorState != State::CallbackOnlyInline) completingKA.reset();
    // One pair of references travels with the task and one stays in this frame, so the core and
    // callback_ survive a task that finishes, or is destroyed by a failed add, before this
    // function returns.
    attached_.fetch_add(2, std::memory_order_relaxed);
    callbackReferences_.fetch_add(2, std::memory_order_relaxed);
    CoreAndCallbackReference guard(this);
    CoreAndCallbackReference taskGuard(this);
    auto task = [this, g = std::move(taskGuard)](Executor::KeepAlive<>&& ka) mutable {
      {
        RequestContextSaverScopeGuard ctx(context_);
        callback_(*this, std::move(ka), nullptr);
      }
      // Gives up the task's references as soon as the callback is done, without waiting for the
      // executor to destroy the task.
      g.detach();
    };
    try {
      if (DeferredExecutor* d = executor.getDeferredExecutor()) {
        d->addFrom(std::move(completingKA), std::move(task));
      } else {
        Executor::KeepAlive<>& ka = executor.keepAlive();
        if (completingKA && completingKA.get() == ka.get()) {
          task(std::move(ka));
        } else {
          Executor::KeepAlive<> copy(ka);
          ka.add([t = std::move(task), k = std::move(copy)]() mutable { t(std::move(k)); });
        }
      }
    } catch (...) {
      // The continuation still runs, on this thread, with the error and an empty keep-alive.
      exception_wrapper ew(std::current_exception());
      RequestContextSaverScopeGuard ctx(context_);
      callback_(*this, Executor::KeepAlive<>(), &ew);
    }
    return;  // guard released here
  }
  // With no executor the callback runs right here; the extra attachment keeps the core alive if
  // the callback lets go of the others.
  attached_.fetch_add(1, std::memory_order_relaxed);
  {
    RequestContextSaverScopeGuard ctx(context_);
    callback_(*this, std::move(completingKA), nullptr);
  }
  context_.reset();
  callback_ = nullptr;
  detachOne();
}

void CoreBase::proxyCallback(State priorState) {
  // The executor goes first: if the proxy already has its result, setCallback_ starts the
  // continuation immediately and needs it.
  proxy_->setExecutor(std::move(executor_));
  proxy_->setCallback_(std::move(callback_), std::move(context_),
                       priorState == State::CallbackOnlyInline ? InlineContinuation::permit
                                                               : InlineContinuation::forbid);
  proxy_->detachOne();
  context_.reset();
  callback_ = nullptr;
}

void CoreBase::detachOne() noexcept {
  if (attached_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Read before the destructor ends the member's life. That destructor is virtual, so the typed
    // result is handled too.
    if (CoreStorage* storage = storage_) {
      this->~CoreBase();
      storage->releaseCore();
    } else {
      delete this;
    }
  }
}

// Frees the callback's captures and the context once nobody can run them, even if the core itself
// lives on.
void CoreBase::derefCallback() noexcept {
  if (callbackReferences_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    context_.reset();
    callback_ = nullptr;
  }
}

// Delivers at most one interrupt per core; later ones find InterruptPending or Terminal and are
// ignored, as are those after a result.
void CoreBase::raise(const exception_wrapper& e) {
  if (hasResult()) return;
  std::uintptr_t word = interrupt_.load(std::memory_order_acquire);
  if ((word & kTagMask) == InterruptPending || (word & kTagMask) == Terminal) return;
  if ((word & kTagMask) == NoInterrupt) {
    auto* held = new exception_wrapper(e);
    std::uintptr_t expected = 0;
    if (interrupt_.compare_exchange_strong(
            expected, reinterpret_cast<std::uintptr_t>(held) | InterruptPending)) {
      return;
    }
    delete held;
    word = expected;
    // The exchange lost. Go on only if a handler was installed meanwhile; otherwise another
    // interrupt came first.
    if ((word & kTagMask) != HandlerSet) return;
  }
  // HandlerSet
  auto* handler = reinterpret_cast<InterruptHandler*>(word & ~kTagMask);
  // Whoever sets Terminal calls the handler, so two raising threads cannot both do it.
  std::uintptr_t expected = word;
  if (interrupt_.compare_exchange_strong(expected,
                                         reinterpret_cast<std::uintptr_t>(handler) | Terminal)) {
    handler->handle(e);
  }
}

// Consumes the caller's reference: it is released at once if a result exists or after a pending
// interrupt is delivered, else kept in the word.
void CoreBase::setInterruptHandlerNoInline(InterruptHandler* handler) {
  if (hasResult()) {
    handler->release();
    return;
  }
  std::uintptr_t word = interrupt_.load(std::memory_order_acquire);
  auto deliverPending = [&](std::uintptr_t pendingWord) {
    std::uintptr_t expected = pendingWord;
    if (!interrupt_.compare_exchange_strong(expected, Terminal)) {
      terminateWithMessage("set-interrupt-handler race");
    }
    auto* pending = reinterpret_cast<exception_wrapper*>(pendingWord & ~kTagMask);
    handler->handle(*pending);
    handler->release();
    delete pending;
  };
  switch (word & kTagMask) {
    case HandlerSet:
      terminateWithMessage("set-interrupt-handler duplicate");
    case Terminal:
      terminateWithMessage("set-interrupt-handler after done");
    case InterruptPending:
      return deliverPending(word);
    default:
      break;
  }
  std::uintptr_t expected = 0;
  if (interrupt_.compare_exchange_strong(expected,
                                         reinterpret_cast<std::uintptr_t>(handler) | HandlerSet)) {
    return;
  }
  if ((expected & kTagMask) == HandlerSet || (expected & kTagMask) == Terminal) {
    terminateWithMessage("set-interrupt-handler race");
  }
  // An interrupt arrived between the load and the exchange, so it is handed over now on this
  // thread.
  deliverPending(expected);
}

// Shares the handler by taking a reference. The tag becomes HandlerSet even if the other core is
// Terminal, so this core can still deliver one interrupt; a pending interrupt is not copied.
void CoreBase::initCopyInterruptHandlerFrom(const CoreBase& other) noexcept {
  std::uintptr_t word = other.interrupt_.load(std::memory_order_acquire);
  std::uintptr_t tag = word & kTagMask;
  auto* handler = reinterpret_cast<InterruptHandler*>(word & ~kTagMask);
  if ((tag == HandlerSet || tag == Terminal) && handler) {
    handler->acquire();
    interrupt_.store(reinterpret_cast<std::uintptr_t>(handler) | HandlerSet,
                     std::memory_order_release);
  }
}

}  // namespace veloxa::futures::detail
