#include <veloxa/futures/HeapTimekeeper.h>

#include <cstddef>
#include <new>
#include <system_error>
#include <utility>

#include <veloxa/system/ThreadName.h>

namespace veloxa {

using Clock = std::chrono::steady_clock;

namespace {

// Memory for timer blocks, carved in order from small slabs a thread owns
// while it fills them. A burst of timers costs no allocator call per timer,
// and its blocks lie next to each other. A slab counts the blocks not yet
// freed (plus one while a thread still carves from it) and goes with the
// last of them, so a timer freed on any thread returns its memory without a
// lock. Slabs are small, so a long-lived timer keeps little else alive.
// All timers of a slab belong to one timekeeper: the slab holds that
// timekeeper's state for them, one reference per slab instead of per timer.
// A thread carves from one slab per timekeeper it uses, for up to four
// timekeepers at a time.
class TimerSlab {
 public:
  using StatePtr = std::shared_ptr<HeapTimekeeper::State>;
  static constexpr std::uint32_t kBlocks = 32;

  HeapTimekeeper::State* state() const noexcept { return state_.get(); }

  // Releases n of the slab's counted blocks; the last release frees it.
  void release(std::uint32_t n) noexcept {
    if (live_.fetch_sub(n, std::memory_order_acq_rel) == n) {
      this->~TimerSlab();
      ::operator delete(static_cast<void*>(this));
    }
  }

  template <std::size_t kSize, std::size_t kAlign>
  static void* allocate(const StatePtr& state, TimerSlab*& owner) {
    // Slabs come from operator new, aligned for any standard type.
    static_assert(kAlign <= alignof(std::max_align_t) && kHeader % kAlign == 0);
    constexpr std::size_t kStride = (kSize + kAlign - 1) / kAlign * kAlign;
    if (threadEnded) {
      // The thread is ending: a slab of one block.
      TimerSlab* slab = make(state, kStride, 1);
      owner = slab;
      return slab->block(0, kStride);
    }
    static thread_local Cursors cursors;
    Cursor& cursor = cursors.find(state.get());
    if (!cursor.slab || cursor.next == kBlocks) {
      cursor.retire();
      cursor.slab = make(state, kStride, kBlocks + 1);
      cursor.next = 0;
    }
    owner = cursor.slab;
    return cursor.slab->block(cursor.next++, kStride);
  }

 private:
  struct Cursor {
    TimerSlab* slab = nullptr;
    std::uint32_t next = 0;
    void retire() noexcept {
      if (slab) slab->release(kBlocks - next + 1);
      slab = nullptr;
    }
  };
  struct Cursors {
    static constexpr int kCount = 4;
    Cursor cursor[kCount];
    int victim = 0;
    // The cursor carving for this state, else one to carve for it (an
    // unused one, or the others in turn).
    Cursor& find(const HeapTimekeeper::State* state) noexcept {
      for (auto& c : cursor) {
        if (c.slab && c.slab->state() == state) return c;
      }
      for (auto& c : cursor) {
        if (!c.slab) return c;
      }
      Cursor& c = cursor[victim];
      victim = (victim + 1) % kCount;
      c.retire();
      return c;
    }
    ~Cursors() {
      for (auto& c : cursor) c.retire();
      threadEnded = true;
    }
  };
  // Set once the thread's cursors are gone (timers made by later destructors
  // on the thread get slabs of their own).
  static inline thread_local bool threadEnded = false;

  static constexpr std::size_t kHeader = 32;
  static TimerSlab* make(const StatePtr& state, std::size_t stride, std::uint32_t count) {
    void* mem = ::operator new(kHeader + stride * (count == 1 ? 1 : kBlocks));
    return ::new (mem) TimerSlab(state, count);
  }
  TimerSlab(const StatePtr& state, std::uint32_t count) : live_(count), state_(state) {}
  void* block(std::uint32_t i, std::size_t stride) noexcept {
    return reinterpret_cast<unsigned char*>(this) + kHeader + i * stride;
  }

  std::atomic<std::uint32_t> live_;
  StatePtr state_;
};
static_assert(sizeof(TimerSlab) <= 32 && alignof(std::max_align_t) <= 32);

}  // namespace

// A pending timer. One allocation holds the timer, its interrupt handler and
// the shared state of its future; the block goes when the last of three
// references does: the worker's, the handler's and the shared state's.
class HeapTimekeeper::Timeout final : public futures::detail::CoreStorage {
 public:
  struct DecRef {
    void operator()(Timeout* t) const noexcept {
      if (t) t->decRef();
    }
  };
  using Ref = std::unique_ptr<Timeout, DecRef>;

  static std::pair<Ref, SemiFuture<Unit>> create(const std::shared_ptr<State>& state,
                                                   Clock::time_point expiration);

  bool tryFulfill(Try<Unit> t) {
    if (fulfilled_.exchange(true, std::memory_order_acq_rel)) return false;
    Promise<Unit> p = std::move(promise_);
    p.setTry(std::move(t));
    return true;
  }
  void decRef() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The handler and the shared state in the same block have gone
      // already, since each held a reference.
      TimerSlab* slab = slab_;
      this->~Timeout();
      slab->release(1);
    }
  }

  void releaseCore() noexcept override { decRef(); }
  // The state of the timekeeper the timer belongs to; lives while the timer does.
  State* state() const noexcept { return slab_->state(); }

  static Timeout* const kUnlinked;
  Timeout* parent = kUnlinked;
  Timeout* left = nullptr;
  Timeout* right = nullptr;
  Clock::time_point expiration;

 private:
  Timeout(Clock::time_point e, Promise<Unit> p) : expiration(e), promise_(std::move(p)) {}
  TimerSlab* slab_ = nullptr;
  std::atomic<std::uint8_t> refs_{3};
  std::atomic<bool> fulfilled_{false};
  Promise<Unit> promise_;
};

HeapTimekeeper::Timeout* const HeapTimekeeper::Timeout::kUnlinked =
    reinterpret_cast<HeapTimekeeper::Timeout*>(1);

struct HeapTimekeeper::State {
  struct Op {
    enum class Type : std::uint32_t { kSchedule = 0, kCancel = 1 };
    Type type;
    Timeout::Ref timeout;
  };

  State() { clearAndAdjustCapacity(queue); }
  ~State() {
    if (!queue.empty()) terminateCheck("queue_.size() == 0");
    if (heap) terminateCheck("Check failed: heap_.empty() ");
  }

  [[noreturn]] static void terminateCheck(const char* text) noexcept {
    futures::detail::terminateWithMessage(text);
  }

  static void clearAndAdjustCapacity(std::vector<Op>& ops) {
    ops.clear();
    if (ops.capacity() > 1024) std::vector<Op>().swap(ops);
    if (ops.capacity() < 512) ops.reserve(512);
  }

  void enqueue(Op::Type type, Timeout::Ref timeout) {
    SaturatingSemaphore<true>* toPost = nullptr;
    Timeout::Ref refused;
    mutex.lock_combine([&] {
      if (stop) {
        // Nothing will fire any more: a cancel has nothing to do, and a new
        // timer gets the answer every pending timer gets at shutdown.
        refused = std::move(timeout);
        return;
      }
      Clock::time_point expiration = timeout->expiration;
      queue.push_back(Op{type, std::move(timeout)});
      if (wakeUp && (queue.size() == 256 ||
                     (type == Op::Type::kSchedule && expiration < nextWakeUp))) {
        toPost = std::exchange(wakeUp, nullptr);
      }
    });
    if (toPost) toPost->post();
    if (refused && type == Op::Type::kSchedule) {
      refused->tryFulfill(Try<Unit>(exception_wrapper(FutureNoTimekeeper())));
    }
  }

  void shutdown() {
    SaturatingSemaphore<true>* toPost = nullptr;
    mutex.lock_combine([&] {
      stop = true;
      toPost = std::exchange(wakeUp, nullptr);
    });
    if (toPost) toPost->post();
  }

  // Skew heap with parent links, earliest expiration at the root. x stays
  // above y unless y is strictly earlier.
  static Timeout* merge(Timeout* x, Timeout* y, Timeout* parent) {
    Timeout* root = nullptr;
    Timeout** slot = &root;
    while (x && y) {
      if (y->expiration < x->expiration) std::swap(x, y);
      *slot = x;
      x->parent = parent;
      Timeout* next = x->right;
      x->right = x->left;
      x->left = nullptr;
      parent = x;
      slot = &x->left;
      x = next;
    }
    Timeout* rest = x ? x : y;
    *slot = rest;
    if (rest) rest->parent = parent;
    return root;
  }
  void push(Timeout* t) {
    t->left = t->right = nullptr;
    heap = merge(t, heap, nullptr);
  }
  void erase(Timeout* t) {
    Timeout* parent = t->parent;
    Timeout* merged = merge(t->left, t->right, parent);
    if (!parent) {
      heap = merged;
    } else if (parent->left == t) {
      parent->left = merged;
    } else {
      parent->right = merged;
    }
    t->parent = Timeout::kUnlinked;
    t->left = t->right = nullptr;
  }
  Timeout* pop() {
    Timeout* t = heap;
    erase(t);
    return t;
  }

  void worker() {
    setThreadName("FutureTimekeepr");
    std::vector<Op> local;
    for (;;) {
      clearAndAdjustCapacity(local);
      SaturatingSemaphore<true> sem;
      bool exit = false;
      bool sleep = false;
      Clock::time_point until;
      mutex.lock_combine([&] {
        if (!queue.empty()) {
          queue.swap(local);
        } else if (stop) {
          exit = true;
        } else {
          wakeUp = &sem;
          nextWakeUp = heap ? heap->expiration : Clock::time_point::max();
          until = nextWakeUp;
          sleep = true;
        }
      });
      if (exit) {
        while (heap) {
          Timeout* t = pop();
          t->tryFulfill(Try<Unit>(exception_wrapper(FutureNoTimekeeper())));
          t->decRef();
        }
        return;
      }
      if (sleep && !sem.try_wait_until(until)) {
        bool postComing = false;
        mutex.lock_combine([&] {
          if (wakeUp == nullptr) {
            postComing = true;
          } else {
            wakeUp = nullptr;
          }
        });
        if (postComing) sem.wait();
      }
      // The timers were written by the threads that asked for them: fetch a
      // few ahead so those misses overlap the heap walks.
      constexpr std::size_t kPrefetch = 8;
      for (std::size_t i = 0; i < kPrefetch && i < local.size(); ++i) {
        __builtin_prefetch(local[i].timeout.get(), 1);
      }
      for (std::size_t i = 0; i < local.size(); ++i) {
        if (i + kPrefetch < local.size()) __builtin_prefetch(local[i + kPrefetch].timeout.get(), 1);
        Op& op = local[i];
        if (op.type == Op::Type::kCancel) {
          Timeout* t = op.timeout.get();
          if (t->parent != Timeout::kUnlinked) {
            erase(t);
            t->decRef();
          }
        } else {
          push(op.timeout.release());
        }
      }
      Clock::time_point now = Clock::now();
      while (heap && heap->expiration <= now) {
        Timeout* t = pop();
        t->tryFulfill(Try<Unit>(unit));
        t->decRef();
        if (!heap || heap->expiration > now) now = Clock::now();
      }
    }
  }

  detail::distributed_mutex::DistributedMutex mutex;
  bool stop = false;
  std::vector<Op> queue;
  Clock::time_point nextWakeUp = Clock::time_point::max();
  SaturatingSemaphore<true>* wakeUp = nullptr;
  // Written by the worker on every heap change: kept off the line callers
  // read and write under the mutex, so scheduling does not miss on it.
  alignas(64) Timeout* heap = nullptr;
};

namespace {

// The timer's interrupt handler: one reference to the timer, whose slab
// keeps the timekeeper's state. An interrupt completes the timer at once and
// asks the worker to unlink it.
template <class Timeout, class State>
class TimeoutInterruptHandler final : public futures::detail::InterruptHandler {
 public:
  explicit TimeoutInterruptHandler(typename Timeout::Ref ref) : ref_(std::move(ref)) {}

  void handle(const exception_wrapper& x) override {
    if (ref_ && ref_->tryFulfill(Try<Unit>(exception_wrapper(x)))) {
      // The cancel request takes over the handler's reference. This object
      // lives on inside the timer's block, which the shared state's own
      // reference keeps until the state (which raised this interrupt, and
      // which outlives its handler) has ended.
      State* state = ref_->state();
      state->enqueue(State::Op::Type::kCancel, std::move(ref_));
    }
  }

 protected:
  void destroy() noexcept override {
    // The memory belongs to the timer: destroy this object, then drop the
    // timer reference, which may free the whole block.
    typename Timeout::Ref ref = std::move(ref_);
    this->~TimeoutInterruptHandler();
  }

 private:
  typename Timeout::Ref ref_;
};

}  // namespace

std::pair<HeapTimekeeper::Timeout::Ref, SemiFuture<Unit>> HeapTimekeeper::Timeout::create(
    const std::shared_ptr<State>& state, Clock::time_point expiration) {
  using Handler = TimeoutInterruptHandler<Timeout, State>;
  using Core = futures::detail::Core<Unit>;
  // One allocation holds the timer, its interrupt handler and the shared
  // state; the timer sits first, so its address is the block's.
  struct Block {
    alignas(Timeout) unsigned char timeout[sizeof(Timeout)];
    alignas(Handler) unsigned char handler[sizeof(Handler)];
    alignas(Core) unsigned char core[sizeof(Core)];
  };
  static_assert(offsetof(Block, timeout) == 0);
  TimerSlab* slab = nullptr;
  void* mem = TimerSlab::allocate<sizeof(Block), alignof(Block)>(state, slab);
  auto* block = static_cast<Block*>(mem);
  auto* t = new (block->timeout) Timeout(expiration, Promise<Unit>::makeEmpty());
  t->slab_ = slab;
  // The shared state reports its end to the timer.
  Core* core = Core::makeIn(block->core, t);
  t->promise_ = futures::detail::FutureAccess::promiseFor(core);
  SemiFuture<Unit> future = t->promise_.getSemiFuture();
  auto* handler = new (block->handler) Handler(Ref(t));
  // The state is only reachable through this block yet: the handler goes in
  // without the checks against a racing interrupt or result.
  core->initInterruptHandlerObject(handler);
  return {Ref(t), std::move(future)};
}

HeapTimekeeper::HeapTimekeeper() : state_(std::make_shared<State>()) {
  try {
    thread_ = std::thread([s = state_] { s->worker(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

HeapTimekeeper::~HeapTimekeeper() {
  state_->shutdown();
  thread_.join();
  state_.reset();
}

SemiFuture<Unit> HeapTimekeeper::after(std::chrono::microseconds d) {
  auto expiration = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  auto [ref, future] = Timeout::create(state_, expiration);
  state_->enqueue(State::Op::Type::kSchedule, std::move(ref));
  return std::move(future);
}


}  // namespace veloxa
