#pragma once
// Hazard pointers: a reader publishes the address it is about to read in a
// record; a writer that unlinks an object retires it instead of deleting it;
// retired objects are reclaimed in bulk once no record holds their address.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gflags/gflags_declare.h>
#include <glog/logging.h>

#include <veloxa/Executor.h>
#include <veloxa/SingletonThreadLocal.h>

DECLARE_bool(veloxa_hazptr_use_executor);

namespace veloxa {

class hazptr_domain;
class hazptr_obj;
class hazptr_obj_cohort;
class hazptr_obj_list;

namespace detail {
// Set once the default domain exists; read without a call on every holder.
inline std::atomic<hazptr_domain*> defaultHazptrDomain{nullptr};
hazptr_domain& makeDefaultHazptrDomain() noexcept;
}  // namespace detail

// The process-wide domain, made during static initialisation.
inline hazptr_domain& default_hazptr_domain() noexcept {
  hazptr_domain* d = detail::defaultHazptrDomain.load(std::memory_order_acquire);
  return d ? *d : detail::makeDefaultHazptrDomain();
}

// A hazard-pointer record: one per cache-line pair.
class alignas(128) hazptr_rec {
 public:
  const void* hazptr() const noexcept { return hazptr_.load(std::memory_order_acquire); }
  void reset_hazptr(const void* p = nullptr) noexcept {
    hazptr_.store(p, std::memory_order_release);
  }
  hazptr_domain* domain() const noexcept { return domain_; }

 private:
  friend class hazptr_domain;
  friend class hazptr_tc;
  std::atomic<const void*> hazptr_{nullptr};
  hazptr_domain* domain_{nullptr};
  hazptr_rec* next_{nullptr};
  hazptr_rec* nextAvail_{nullptr};
};
static_assert(sizeof(hazptr_rec) == 128, "one record per cache-line pair");

// The header embedded in every retirable object.
class hazptr_obj {
 public:
  using ReclaimFnPtr = void (*)(hazptr_obj*, hazptr_obj_list&);

  hazptr_obj() noexcept : reclaim_(nullptr), next_(this), cohort_tag_(0) {}
  hazptr_obj(const hazptr_obj&) noexcept : hazptr_obj() {}
  hazptr_obj& operator=(const hazptr_obj&) noexcept { return *this; }

  // Objects of a cohort: tagged ones are tracked per cohort in the domain.
  void set_cohort_tag(hazptr_obj_cohort* cohort) noexcept {
    cohort_tag_ = reinterpret_cast<std::uintptr_t>(cohort) + 1;
  }
  void set_cohort_no_tag(hazptr_obj_cohort* cohort) noexcept {
    cohort_tag_ = reinterpret_cast<std::uintptr_t>(cohort);
  }
  hazptr_obj_cohort* cohort() const noexcept {
    return reinterpret_cast<hazptr_obj_cohort*>(cohort_tag_ & ~std::uintptr_t(1));
  }
  bool tagged() const noexcept { return cohort_tag_ & 1; }
  std::uintptr_t tag() const noexcept { return cohort_tag_ & ~std::uintptr_t(1); }

  hazptr_obj* next() const noexcept { return next_; }
  void set_next(hazptr_obj* n) noexcept { next_ = n; }
  void reclaim(hazptr_obj_list& children) { reclaim_(this, children); }

 protected:
  // Sets the reclaim function of an object that may be reclaimed as another
  // object's child without being retired itself.
  void set_reclaim(ReclaimFnPtr reclaim) noexcept { reclaim_ = reclaim; }

  // Retires the object: reclaim(this, children) deletes it once no hazard
  // pointer protects it. Retiring twice is a fatal error.
  void retire_with(ReclaimFnPtr reclaim, hazptr_domain& domain) {
    reclaim_ = reclaim;
    CHECK_EQ(next_, this) << "next_ == this";
    push_obj(domain);
  }

 private:
  friend class hazptr_domain;
  friend class hazptr_obj_cohort;
  void push_obj(hazptr_domain& domain);

  ReclaimFnPtr reclaim_;
  hazptr_obj* next_;
  std::uintptr_t cohort_tag_;
};

class hazptr_obj_list {
 public:
  hazptr_obj_list() noexcept = default;
  explicit hazptr_obj_list(hazptr_obj* obj) noexcept : head_(obj), tail_(obj), count_(1) {
    obj->set_next(nullptr);
  }
  hazptr_obj_list(hazptr_obj* head, hazptr_obj* tail, std::int32_t count) noexcept
      : head_(head), tail_(tail), count_(count) {}

  hazptr_obj* head() const noexcept { return head_; }
  hazptr_obj* tail() const noexcept { return tail_; }
  std::int32_t count() const noexcept { return count_; }
  bool empty() const noexcept { return head_ == nullptr; }

  void push(hazptr_obj* obj) noexcept {
    obj->set_next(head_);
    head_ = obj;
    if (!tail_) tail_ = obj;
    ++count_;
  }
  void splice(hazptr_obj_list& l) noexcept {
    if (l.empty()) return;
    if (empty()) {
      *this = l;
    } else {
      tail_->set_next(l.head_);
      tail_ = l.tail_;
      count_ += l.count_;
    }
    l = hazptr_obj_list();
  }

 private:
  hazptr_obj* head_{nullptr};
  hazptr_obj* tail_{nullptr};
  std::int32_t count_{0};
};

// Objects that carry their own deleter.
template <class T, class D = std::default_delete<T>>
class hazptr_obj_base : public hazptr_obj {
 public:
  void retire(D deleter = {}, hazptr_domain& domain = default_hazptr_domain()) {
    deleter_ = std::move(deleter);
    retire_with(
        [](hazptr_obj* p, hazptr_obj_list&) {
          auto* t = static_cast<T*>(static_cast<hazptr_obj_base*>(p));
          D d = std::move(static_cast<hazptr_obj_base*>(p)->deleter_);
          d(t);
        },
        domain);
  }

 private:
  D deleter_;
};

// A set of objects of one data structure: they are handed to the domain in
// batches and all reclaimed at the latest when the cohort goes.
class hazptr_obj_cohort {
 public:
  static constexpr std::int32_t kThreshold = 20;

  hazptr_obj_cohort() noexcept = default;
  hazptr_obj_cohort(const hazptr_obj_cohort&) = delete;
  hazptr_obj_cohort& operator=(const hazptr_obj_cohort&) = delete;
  ~hazptr_obj_cohort();

  std::int32_t countForTesting() const {
    std::lock_guard lock(pushedMutex_);
    return pushed_.count();
  }

 private:
  friend class hazptr_domain;
  friend class hazptr_obj;

  void push_obj(hazptr_obj* obj);
  void push_safe_obj(hazptr_obj* obj) noexcept;
  void reclaim_list(hazptr_obj* head);
  void reclaim_safe_list();
  void shutdown_and_reclaim();

  // Members retired and not yet handed to the domain. A push and the
  // hand-over of a batch each change the list's head, tail and count
  // together, so they do it under the lock.
  mutable std::mutex pushedMutex_;
  hazptr_obj_list pushed_;
  bool active_{true};
  std::atomic<bool> pushedToDomainTagged_{false};
  std::atomic<hazptr_obj*> safeHead_{nullptr};
};

namespace hazptr_detail {

// A list head whose bit 0 is a lock, re-entrant for the owning thread.
class shared_head_only_list {
 public:
  void push(hazptr_obj_list& l) noexcept;
  // Takes the whole list and leaves the head locked and empty.
  hazptr_obj* pop_all_lock() noexcept;
  // Puts kept back in front of what was pushed meanwhile and unlocks.
  void push_unlock(hazptr_obj_list& kept) noexcept;
  bool check_lock() const noexcept { return head_.load(std::memory_order_acquire) & 1; }

 private:
  std::atomic<std::uintptr_t> head_{0};
  std::atomic<pthread_t> owner_{0};
  std::int32_t reentrance_{0};
};

}  // namespace hazptr_detail

class hazptr_domain {
 public:
  static constexpr int kNumShards = 8;
  static constexpr int kMinThreshold = 1000;
  static constexpr std::int32_t kListTooLarge = 100000;
  static constexpr std::uint32_t kBacklogWarning = 9;

  explicit hazptr_domain(bool isDefault = false) noexcept;
  hazptr_domain(const hazptr_domain&) = delete;
  hazptr_domain& operator=(const hazptr_domain&) = delete;
  ~hazptr_domain();

  // Takes n records (from the free stack, else newly allocated) as a chain
  // linked by their next-available links.
  hazptr_rec* acquire_hprecs(int n);
  void release_hprec(hazptr_rec* rec) noexcept { push_available_hprecs(rec, rec); }
  void push_available_hprecs(hazptr_rec* first, hazptr_rec* last) noexcept;
  static hazptr_rec* next_avail(hazptr_rec* rec) noexcept { return rec->nextAvail_; }

  // Hands a list of retired objects to the domain and reclaims when due.
  void push_list(hazptr_obj_list& l);
  // Reclaims everything retired so far that no hazard pointer protects.
  void cleanup();
  void cleanup_cohort_tag(const hazptr_obj_cohort* cohort) noexcept;

  std::int32_t threshold() const noexcept;
  std::int32_t retiredCount() const noexcept { return count_.load(); }
  std::uint32_t recordCount() const noexcept { return hcount_.load(); }
  // The period of time-driven reclamation (2 s); tests shorten it.
  void setReclamationPeriodForTesting(std::chrono::nanoseconds period) noexcept {
    period_.store(period.count());
    due_time_.store(nowNanos() + std::uint64_t(period.count()));
  }

 private:
  friend class hazptr_obj_cohort;

  hazptr_rec* try_pop_available_hprecs(int n, int& got) noexcept;
  void check_threshold_and_reclaim();
  std::int32_t check_count_threshold() noexcept;
  std::int32_t check_due_time() noexcept;
  bool invoke_reclamation_in_executor(std::int32_t rcount);
  void do_reclamation(std::int32_t rcount);
  static std::uint64_t nowNanos() noexcept;
  static int shardOf(std::uintptr_t v) noexcept { return int((v >> 8) & (kNumShards - 1)); }

  std::atomic<hazptr_rec*> hazptrs_{nullptr};
  std::atomic<std::uintptr_t> avail_{0};
  std::atomic<std::uint32_t> hcount_{0};
  std::atomic<hazptr_obj*> untagged_[kNumShards];
  hazptr_detail::shared_head_only_list tagged_[kNumShards];
  std::atomic<std::int32_t> count_{0};
  std::atomic<std::uint64_t> due_time_{0};
  std::atomic<std::uint32_t> exec_backlog_{0};
  std::atomic<std::int64_t> period_{2000000000};
  const bool isDefault_;
};

namespace detail {
// The default domain's executor (a token without a count).
Executor::KeepAlive<> hazptr_get_default_executor();
}  // namespace detail

// Runs reclamation inline; a task added while the thread already runs one
// waits in the thread's queue until the current task returns.
class HazptrDefaultExecutor : public InlineLikeExecutor {
 public:
  static HazptrDefaultExecutor& instance();
  void add(Function<void()> task) override;
};

struct HazptrTcTag {};

// The per-thread cache of up to 9 records of the default domain.
class hazptr_tc {
 public:
  static constexpr std::uint8_t kCapacity = 9;
  hazptr_tc() = default;
  hazptr_tc(const hazptr_tc&) = delete;
  hazptr_tc& operator=(const hazptr_tc&) = delete;
  ~hazptr_tc() { evict(count_); }

  static hazptr_tc& get() { return SingletonThreadLocal<hazptr_tc, HazptrTcTag>::get(); }

  std::uint8_t count() const noexcept { return count_; }
  hazptr_rec* try_pop() noexcept { return count_ ? entries_[--count_] : nullptr; }
  bool try_push(hazptr_rec* rec) noexcept {
    if (count_ >= kCapacity) return false;
    entries_[count_++] = rec;
    return true;
  }
  void fill(std::uint8_t n);
  void evict(std::uint8_t n) noexcept;

 private:
  hazptr_rec* entries_[kCapacity]{};
  std::uint8_t count_{0};
};

// Owns one hazard-pointer record while it lives.
class hazptr_holder {
 public:
  explicit hazptr_holder(hazptr_domain& domain = default_hazptr_domain()) {
    if (&domain == &default_hazptr_domain()) {
      auto& tc = hazptr_tc::get();
      if (tc.count() == 0) tc.fill(1);
      rec_ = tc.try_pop();
    } else {
      rec_ = domain.acquire_hprecs(1);
    }
  }
  hazptr_holder(hazptr_holder&& other) noexcept : rec_(std::exchange(other.rec_, nullptr)) {}
  hazptr_holder& operator=(hazptr_holder&& other) noexcept {
    if (this != &other) {
      release();
      rec_ = std::exchange(other.rec_, nullptr);
    }
    return *this;
  }
  hazptr_holder(const hazptr_holder&) = delete;
  hazptr_holder& operator=(const hazptr_holder&) = delete;
  ~hazptr_holder() { release(); }

  // Publishes src's value until it stays the same across a full fence; the
  // answer is then safe to read until the protection is reset.
  template <class T>
  T* protect(const std::atomic<T*>& src) noexcept {
    T* p = src.load(std::memory_order_relaxed);
    while (true) {
      rec_->reset_hazptr(p);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      T* q = src.load(std::memory_order_acquire);
      if (q == p) return p;
      p = q;
    }
  }
  template <class T>
  void reset_protection(const T* p) noexcept {
    rec_->reset_hazptr(p);
  }
  void reset_protection() noexcept { rec_->reset_hazptr(nullptr); }

 private:
  void release() noexcept {
    if (!rec_) return;
    rec_->reset_hazptr();
    hazptr_domain* domain = rec_->domain();
    if (domain == &default_hazptr_domain() && !detail::thread_is_dying() &&
        hazptr_tc::get().try_push(rec_)) {
      rec_ = nullptr;
      return;
    }
    domain->release_hprec(rec_);
    rec_ = nullptr;
  }
  hazptr_rec* rec_;
};

inline hazptr_holder make_hazard_pointer(hazptr_domain& domain = default_hazptr_domain()) {
  return hazptr_holder(domain);
}

}  // namespace veloxa
