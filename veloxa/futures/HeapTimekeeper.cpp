#include <veloxa/futures/HeapTimekeeper.h>

#include <cstddef>
#include <new>
#include <system_error>
#include <utility>

#include <veloxa/system/ThreadName.h>

namespace veloxa {

using Clock = std::chrono::steady_clock;

namespace {

// Memory for timers, carved in order from small slabs a thread owns while it
// fills them. A burst of timers costs no allocator call per timer, and its
// timers lie next to each other. A slab counts the timers not yet freed
// (plus one while a thread still carves from it) and goes with the last of
// them, so a timer freed on any thread returns its memory without a lock.
// Slabs are small, so a long-lived timer keeps little else alive. All
// timers of a slab belong to one timekeeper: the slab holds that
// timekeeper's state for them, one reference per slab instead of per timer.
// A thread carves from one slab per timekeeper it uses, for up to four
// timekeepers at a time.
class TimerSlab {
 public:
  using StatePtr = std::shared_ptr<HeapTimekeeper::State>;
  static constexpr std::uint32_t kBlocks = 32;
  // Blocks start on a 128-byte boundary, so a timer's last two cache lines
  // form a pair the processor fetches together.
  static constexpr std::size_t kAlign = 128;

  HeapTimekeeper::State* state() const noexcept { return state_.get(); }

  // Releases n of the slab's counted blocks; the last release frees it.
  void release(std::uint32_t n) noexcept {
    if (live_.fetch_sub(n, std::memory_order_acq_rel) == n) {
      this->~TimerSlab();
      ::operator delete(static_cast<void*>(this), std::align_val_t(kAlign));
    }
  }

  // A block of kSize bytes for a timer of state's timekeeper; index is the
  // block's place in its slab.
  template <std::size_t kSize>
  static void* allocate(const StatePtr& state, std::uint32_t& index) {
    static_assert(kSize % 64 == 0);
    if (threadEnded) {
      // The thread is ending: a slab of one block.
      TimerSlab* slab = make(state, kSize, 1);
      index = 0;
      return slab->block(0, kSize);
    }
    static thread_local Cursors cursors;
    Cursor& cursor = cursors.find(state.get());
    if (!cursor.slab || cursor.next == kBlocks) [[unlikely]] {
      cursor.retire();
      cursor.slab = make(state, kSize, kBlocks + 1);
      cursor.next = 0;
    }
    index = cursor.next++;
    return cursor.slab->block(index, kSize);
  }

  static TimerSlab* ofBlock(void* block, std::uint32_t index, std::size_t stride) noexcept {
    return reinterpret_cast<TimerSlab*>(static_cast<unsigned char*>(block) - index * stride - kHeader);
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
      if (cursor[0].slab && cursor[0].slab->state() == state) [[likely]] return cursor[0];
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

  // The header takes a whole alignment unit, so the blocks after it are
  // aligned too.
  static constexpr std::size_t kHeader = kAlign;
  static TimerSlab* make(const StatePtr& state, std::size_t stride, std::uint32_t count) {
    void* mem = ::operator new(kHeader + stride * (count == 1 ? 1 : kBlocks), std::align_val_t(kAlign));
    return ::new (mem) TimerSlab(state, count);
  }
  TimerSlab(const StatePtr& state, std::uint32_t count) : live_(count), state_(state) {}
  void* block(std::uint32_t i, std::size_t stride) noexcept {
    return reinterpret_cast<unsigned char*>(this) + kHeader + i * stride;
  }

  std::atomic<std::uint32_t> live_;
  StatePtr state_;
};
static_assert(sizeof(TimerSlab) <= 128);

}  // namespace

// A pending timer. One block of four cache lines holds the timer, the shared
// state of its future and its interrupt handler; the block goes when the
// last reference does: the worker's, the handler's (released when the last
// shared state holding the handler ends), the timer's own shared state's,
// and one per cancel request in flight.
//
// The fields are placed by who touches them. The first line holds what the
// worker's heap walks read and write (links, expiration). The last line
// holds everything an interrupt touches on the caller's thread: the shared
// state's interrupt word, state and result (the shared state keeps those
// last), the handler with the fulfilled flag and the references, and the
// promise. A cancel then touches one line of the block, one the worker's
// heap walks leave alone, and those walks touch one line per timer.
class alignas(64) HeapTimekeeper::Timeout final : public futures::detail::CoreStorage {
  using Core = futures::detail::Core<Unit>;

 public:
  struct DecRef {
    void operator()(Timeout* t) const noexcept {
      if (t) t->decRef();
    }
  };
  using Ref = std::unique_ptr<Timeout, DecRef>;

  // Makes a timer in memory from the calling thread's slab, its promise
  // marked retrieved and its expiration still to set; answers the timer,
  // holding the worker's, the handler's and the shared state's references.
  static Timeout* create(const std::shared_ptr<State>& state);
  // The timer's shared state, for the one future made of it.
  Core* core() noexcept { return std::launder(reinterpret_cast<Core*>(core_)); }

  bool tryFulfill(Try<Unit> t) {
    if (handler_.fulfilled.exchange(true, std::memory_order_acq_rel)) return false;
    Promise<Unit> p = std::move(promise_);
    p.setTry(std::move(t));
    return true;
  }
  void addRef() noexcept { handler_.refs.fetch_add(1, std::memory_order_relaxed); }
  void decRef() noexcept {
    if (handler_.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The handler and the shared state in the same block have gone
      // already, since each held a reference.
      TimerSlab* slab = this->slab();
      this->~Timeout();
      slab->release(1);
    }
  }

  void releaseCore() noexcept override { decRef(); }
  // The state of the timekeeper the timer belongs to; lives while the timer does.
  State* state() const noexcept { return slab()->state(); }

  static Timeout* const kUnlinked;
  // The worker's line.
  Timeout* parent = kUnlinked;
  Timeout* left = nullptr;
  Timeout* right = nullptr;
  Clock::time_point expiration;

 private:
  // The interrupt handler: holds one reference to its timer. An interrupt
  // completes the timer at once and asks the worker to unlink it. The
  // timer's small fields live in the handler's spare bytes.
  class Handler final : public futures::detail::InterruptHandler {
   public:
    explicit Handler(std::uint32_t slabIndex) noexcept
        : slabIndex(static_cast<std::uint8_t>(slabIndex)) {}
    void handle(const exception_wrapper& x) override;

    // Set by whoever completes the timer first.
    std::atomic<bool> fulfilled{false};
    // The timer's references: the worker's (the schedule request's, then
    // the heap's), the handler's, the shared state's, and one per cancel
    // request in flight.
    std::atomic<std::uint8_t> refs{3};
    // The block's place in its slab.
    std::uint8_t slabIndex;

   protected:
    // The memory belongs to the timer: drop the handler's reference to it,
    // which may free the block.
    void destroy() noexcept override;

   private:
    Timeout* timeout() noexcept;
  };

  explicit Timeout(std::uint32_t slabIndex) noexcept : handler_(slabIndex) {}
  ~Timeout() = default;

  // The slab is found from the block's place in it.
  TimerSlab* slab() const noexcept {
    return TimerSlab::ofBlock(const_cast<Timeout*>(this), handler_.slabIndex, sizeof(Timeout));
  }

  // The shared state starts on the second line, so its last fields share
  // the last line with the handler and the promise.
  alignas(64) unsigned char core_[sizeof(Core)];
  Handler handler_;
  Promise<Unit> promise_ = Promise<Unit>::makeEmpty();

  friend class HeapTimekeeper;
  friend struct TimeoutLayout;
};
static_assert(sizeof(HeapTimekeeper::Timeout) == 256 && alignof(HeapTimekeeper::Timeout) == 64);

// The handler finds its timer at a fixed distance. (The timer is not a
// standard-layout class, but has neither virtual bases nor anything else
// that would make a member's offset vary.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct TimeoutLayout {
  static constexpr std::size_t kHandler = offsetof(HeapTimekeeper::Timeout, handler_);
  static constexpr std::size_t kPromise = offsetof(HeapTimekeeper::Timeout, promise_);
};
#pragma GCC diagnostic pop
static_assert(TimeoutLayout::kHandler == 224 && TimeoutLayout::kPromise == 240,
              "an interrupt's fields must share the block's last cache line");

HeapTimekeeper::Timeout* HeapTimekeeper::Timeout::Handler::timeout() noexcept {
  return reinterpret_cast<Timeout*>(reinterpret_cast<unsigned char*>(this) - TimeoutLayout::kHandler);
}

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
    // The section reaches its data through one pointer, so handing it to
    // the mutex copies a single word.
    struct Request {
      State* self;
      Op::Type type;
      Timeout::Ref timeout;
      SaturatingSemaphore<true>* toPost = nullptr;
    } request{this, type, std::move(timeout)};
    mutex.lock_combine([r = &request]() __attribute__((always_inline)) {
      State& s = *r->self;
      if (s.stop) {
        // Nothing will fire any more: a cancel has nothing to do, and a new
        // timer gets the answer every pending timer gets at shutdown (the
        // reference stays in the request).
        return;
      }
      Clock::time_point expiration = r->timeout->expiration;
      s.queue.push_back(Op{r->type, std::move(r->timeout)});
      if (s.wakeUp && (s.queue.size() == 256 ||
                       (r->type == Op::Type::kSchedule && expiration < s.nextWakeUp))) {
        r->toPost = std::exchange(s.wakeUp, nullptr);
      }
    });
    if (request.toPost) request.toPost->post();
    if (request.timeout && type == Op::Type::kSchedule) [[unlikely]] {
      request.timeout->tryFulfill(Try<Unit>(exception_wrapper(FutureNoTimekeeper())));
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

void HeapTimekeeper::Timeout::Handler::handle(const exception_wrapper& x) {
  Timeout* t = timeout();
  if (t->tryFulfill(Try<Unit>(exception_wrapper(x)))) {
    // The cancel request holds a reference of its own: the handler's stays
    // with the handler, which may outlive the timer's shared state (the
    // shared states of continuations hold the handler too) and whose memory
    // is the timer's.
    t->addRef();
    t->state()->enqueue(State::Op::Type::kCancel, Ref(t));
  }
}

void HeapTimekeeper::Timeout::Handler::destroy() noexcept {
  // The timer's destructor ends this object; here only the reference goes.
  timeout()->decRef();
}

HeapTimekeeper::Timeout* HeapTimekeeper::Timeout::create(const std::shared_ptr<State>& state) {
  std::uint32_t index = 0;
  void* mem = TimerSlab::allocate<sizeof(Timeout)>(state, index);
  auto* t = ::new (mem) Timeout(index);
  // The shared state reports its end to the timer.
  Core* core = Core::makeIn(t->core_, t);
  futures::detail::FutureAccess::adoptRetrieved(t->promise_, core);
  // The state is only reachable through this block yet: the handler goes in
  // without the checks against a racing interrupt or result.
  core->initInterruptHandlerObject(&t->handler_);
  return t;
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
  // The block is written before the clock is read: the processor fetches
  // its cache lines while the clock read runs, instead of stalling on them
  // at the queue's lock.
  Timeout* t = Timeout::create(state_);
  SemiFuture<Unit> future(t->core());
  t->expiration = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  state_->enqueue(State::Op::Type::kSchedule, Timeout::Ref(t));
  return future;
}

}  // namespace veloxa
