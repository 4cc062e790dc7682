#pragma once
// The executor interface: everything that runs work later goes through it.
#include <cstdint>
#include <string_view>
#include <utility>

#include <veloxa/Function.h>

namespace veloxa {

class Executor {
 public:
  virtual ~Executor() = default;

  virtual void add(Function<void()> task) = 0;
  virtual void addWithPriority(Function<void()> task, std::int8_t priority);
  virtual std::uint8_t getNumPriorities() const { return 1; }

  // Logs name + " threw unhandled " + the current exception's text. Call it
  // from inside a catch of everything.
  static void invokeCatchingExnsLog(const char* name) noexcept;

  // A one-word token held by whoever may still add work: the executor's
  // address with bit 0 (dummy: no count owned) and bit 1 (alias: no count
  // owned) as flags.
  template <class ExecutorT = Executor>
  class KeepAlive {
   public:
    static constexpr std::uintptr_t kDummyFlag = 1;
    static constexpr std::uintptr_t kAliasFlag = 2;
    static constexpr std::uintptr_t kFlagMask = 3;

    KeepAlive() noexcept = default;
    KeepAlive(ExecutorT* executor) : storage_(0) {  // NOLINT: implicit by design
      if (executor) {
        bool counted = static_cast<Executor*>(executor)->keepAliveAcquire();
        storage_ = reinterpret_cast<std::uintptr_t>(executor) | (counted ? 0 : kDummyFlag);
      }
    }
    KeepAlive(KeepAlive&& other) noexcept : storage_(std::exchange(other.storage_, 0)) {}
    template <class Other, std::enable_if_t<std::is_convertible_v<Other*, ExecutorT*>, int> = 0>
    KeepAlive(KeepAlive<Other>&& other) noexcept
        : storage_(reinterpret_cast<std::uintptr_t>(static_cast<ExecutorT*>(other.get())) |
                   (other.storage_ & kFlagMask)) {
      other.storage_ = 0;
    }
    KeepAlive(const KeepAlive& other) : KeepAlive(other.get()) {}
    KeepAlive& operator=(KeepAlive&& other) noexcept {
      if (this != &other) {
        reset();
        storage_ = std::exchange(other.storage_, 0);
      }
      return *this;
    }
    KeepAlive& operator=(const KeepAlive& other) { return *this = KeepAlive(other); }
    ~KeepAlive() { reset(); }

    void reset() noexcept {
      std::uintptr_t s = std::exchange(storage_, 0);
      if ((s & kFlagMask) == 0 && s != 0) {
        static_cast<Executor*>(reinterpret_cast<ExecutorT*>(s))->keepAliveRelease();
      }
    }

    ExecutorT* get() const noexcept { return reinterpret_cast<ExecutorT*>(storage_ & ~kFlagMask); }
    ExecutorT* operator->() const noexcept { return get(); }
    ExecutorT& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return storage_ >= 4; }
    bool isDummy() const noexcept { return storage_ & kDummyFlag; }
    bool isAlias() const noexcept { return storage_ & kAliasFlag; }
    std::uintptr_t word() const noexcept { return storage_; }

    // A token that owns no count, for callers that know the executor
    // outlives it.
    static KeepAlive alias(ExecutorT* executor) noexcept {
      KeepAlive k;
      if (executor) k.storage_ = reinterpret_cast<std::uintptr_t>(executor) | kAliasFlag;
      return k;
    }

    void add(Function<void()> task) const { get()->add(std::move(task)); }

   private:
    template <class>
    friend class KeepAlive;
    std::uintptr_t storage_{0};
  };

  template <class ExecutorT>
  static KeepAlive<ExecutorT> getKeepAliveToken(ExecutorT* executor) {
    return KeepAlive<ExecutorT>(executor);
  }

 protected:
  template <class>
  friend class KeepAlive;
  // Answers whether the executor counts tokens.
  virtual bool keepAliveAcquire() noexcept { return false; }
  virtual void keepAliveRelease() noexcept;
};

// Executors that run each task on the calling thread.
class InlineLikeExecutor : public virtual Executor {};

// Executors that run tasks one at a time, in order.
class SequencedExecutor : public virtual Executor {};

// A per-thread record list pushed by loops and pool workers while they run.
class ExecutorBlockingGuard {
 public:
  struct PermitTag {};
  struct TrackTag {};
  struct ProhibitTag {};

  struct Record {
    const Record* previous;
    bool forbid;
    bool allowTerminationOnBlocking;
    Executor* executor;
    std::string_view name;
  };

  ExecutorBlockingGuard(TrackTag, Executor* executor, std::string_view name);
  ExecutorBlockingGuard(ProhibitTag, Executor* executor, std::string_view name);
  ExecutorBlockingGuard(const ExecutorBlockingGuard&) = delete;
  ExecutorBlockingGuard& operator=(const ExecutorBlockingGuard&) = delete;
  ~ExecutorBlockingGuard();

  // The calling thread's head record (never null).
  static const Record& current() noexcept;

 private:
  Record record_;
};

}  // namespace veloxa
