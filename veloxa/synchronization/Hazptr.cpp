/*
 * Collects retired objects in the domain's sharded lists and, once their count or a timer says so,
 * takes the lists, reads the hazard records and reclaims whatever no record names. A cohort
 * gathers its members first and passes them on in batches; tagged members come back to it through
 * a safe list that it reclaims itself. Records circulate between the domain's free stack and
 * per-thread caches. The shared count ties this together: whoever starts a pass first swaps it to
 * 0 and afterwards adds back what was not reclaimed. Lists must be taken before the records are
 * read, or a reader's protection could be missed.
 */
#include <veloxa/synchronization/Hazptr.h>

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include <gflags/gflags.h>

#include <veloxa/SingletonThreadLocal.h>

// Affects the default domain alone. When false, the thread that reaches the threshold or the due
// time runs the pass directly instead of handing it to the executor.
DEFINE_bool(veloxa_hazptr_use_executor, true,
            "Use an executor for hazptr asynchronous reclamation");

namespace veloxa {

// The static local is built once even when threads race here, and each caller stores the same
// address. After that, default_hazptr_domain() finds the pointer and skips this call.
hazptr_domain& detail::makeDefaultHazptrDomain() noexcept {
  static hazptr_domain domain(true);
  detail::defaultHazptrDomain.store(&domain, std::memory_order_release);
  return domain;
}

// Made during static initialisation.
static hazptr_domain& defaultDomainAtStartup = default_hazptr_domain();

// ---- objects and cohorts --------------------------------------------------

void hazptr_obj::push_obj(hazptr_domain& domain) {
  // Bit 0 is the tag flag, so a cohort address is present only from 2 upwards. Cohort members
  // ignore the domain argument, because cohorts hand their batches to the default domain.
  if (cohort_tag_ >= 2) {
    cohort()->push_obj(this);
  } else {
    hazptr_obj_list l(this);
    domain.push_list(l);
  }
}

hazptr_obj_cohort::~hazptr_obj_cohort() {
  if (active_) shutdown_and_reclaim();
}

// Members gather under the mutex until there are 20, then the batch is swapped out and pushed
// after the mutex is released. That order matters: push_list may run a reclamation pass in this
// thread, and a reclaim function that retires into the same cohort would otherwise block on the
// mutex already held.
void hazptr_obj_cohort::push_obj(hazptr_obj* obj) {
  if (active_) {
    // Every kThreshold members go to the domain as one batch.
    hazptr_obj_list batch;
    {
      std::lock_guard lock(pushedMutex_);
      pushed_.push(obj);
      if (pushed_.count() >= kThreshold) std::swap(batch, pushed_);
    }
    if (!batch.empty()) {
      // The head's tag stands for the whole batch, here and in push_list, so a cohort's members
      // must be all tagged or all untagged. The flag is set before the push so that shutdown knows
      // it has to search the domain.
      if (batch.head()->tagged()) pushedToDomainTagged_.store(true, std::memory_order_release);
      default_hazptr_domain().push_list(batch);
    }
    if (safeHead_.load(std::memory_order_acquire)) reclaim_safe_list();
  } else {
    // The cohort is shutting down, so an object retired now, for instance by another member's
    // reclaim function, is reclaimed at once rather than queued in a list nobody will drain.
    obj->set_next(nullptr);
    reclaim_list(obj);
  }
}

// Called by do_reclamation while it holds the tagged shard's lock. The object is only parked here;
// it is reclaimed by the next push_obj on the cohort or by shutdown.
void hazptr_obj_cohort::push_safe_obj(hazptr_obj* obj) noexcept {
  hazptr_obj* head = safeHead_.load(std::memory_order_acquire);
  do {
    obj->set_next(head);
  } while (!safeHead_.compare_exchange_weak(head, obj, std::memory_order_acq_rel));
}

void hazptr_obj_cohort::reclaim_safe_list() {
  hazptr_obj* head = safeHead_.exchange(nullptr, std::memory_order_acq_rel);
  reclaim_list(head);
}

// Works through one generation at a time, in a loop rather than by recursion, so a long chain of
// parents and children does not deepen the stack. next is read first because reclaim may delete
// the object.
void hazptr_obj_cohort::reclaim_list(hazptr_obj* head) {
  while (head) {
    hazptr_obj_list children;
    while (head) {
      hazptr_obj* next = head->next();
      head->reclaim(children);
      head = next;
    }
    if (children.empty()) return;
    // Children of a live cohort may still be protected by a reader, so they go through the domain
    // and its record check. During shutdown the loop reclaims them here instead.
    if (active_) {
      default_hazptr_domain().push_list(children);
      return;
    }
    head = children.head();
  }
}

// No hazard record is consulted on this path, so the cohort may go only when no reader still uses
// its tagged or unpushed members. active_ is cleared first so that children are reclaimed here and
// do not enter the domain again.
void hazptr_obj_cohort::shutdown_and_reclaim() {
  active_ = false;
  if (pushedToDomainTagged_.load(std::memory_order_acquire)) {
    // This waits for the shard lock, so a pass that is moving members to the safe list has
    // finished by the time it returns. Draining the safe list before this call could leave such
    // members behind.
    default_hazptr_domain().cleanup_cohort_tag(this);
  }
  reclaim_safe_list();
  hazptr_obj_list left;
  {
    std::lock_guard lock(pushedMutex_);
    std::swap(left, pushed_);
  }
  reclaim_list(left.head());
}

// ---- tagged shard lists ---------------------------------------------------

namespace hazptr_detail {

void shared_head_only_list::push(hazptr_obj_list& l) noexcept {
  std::uintptr_t old = head_.load(std::memory_order_acquire);
  while (true) {
    l.tail()->set_next(reinterpret_cast<hazptr_obj*>(old & ~std::uintptr_t(1)));
    // The lock bit is carried over, so a push succeeds even while another thread holds the list.
    // The holder picks up the new objects in push_unlock.
    std::uintptr_t desired = reinterpret_cast<std::uintptr_t>(l.head()) | (old & 1);
    if (head_.compare_exchange_weak(old, desired, std::memory_order_acq_rel)) return;
  }
}

hazptr_obj* shared_head_only_list::pop_all_lock() noexcept {
  const pthread_t self = pthread_self();
  while (true) {
    std::uintptr_t old = head_.load(std::memory_order_acquire);
    if ((old & 1) == 0) {
      if (head_.compare_exchange_weak(old, 1, std::memory_order_acq_rel)) {
        owner_.store(self, std::memory_order_relaxed);
        return reinterpret_cast<hazptr_obj*>(old);
      }
      continue;
    }
    // owner_ can equal this thread's id only if this thread stored it, so the relaxed load is
    // enough. A nested call gets just what was pushed since the outer one, and each call needs its
    // own push_unlock.
    if (pthread_equal(owner_.load(std::memory_order_relaxed), self)) {
      if (head_.compare_exchange_weak(old, 1, std::memory_order_acq_rel)) {
        ++reentrance_;
        return reinterpret_cast<hazptr_obj*>(old & ~std::uintptr_t(1));
      }
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void shared_head_only_list::push_unlock(hazptr_obj_list& kept) noexcept {
  const bool stayLocked = reentrance_ > 0;
  if (stayLocked) {
    --reentrance_;
  } else {
    // The owner is cleared while the lock bit is still set. Done after the release, it could erase
    // the id of the next owner.
    owner_.store(0, std::memory_order_relaxed);
  }
  std::uintptr_t old = head_.load(std::memory_order_acquire);
  while (true) {
    auto* pushed = reinterpret_cast<hazptr_obj*>(old & ~std::uintptr_t(1));
    std::uintptr_t desired;
    if (kept.empty()) {
      desired = reinterpret_cast<std::uintptr_t>(pushed);
    } else {
      kept.tail()->set_next(pushed);
      desired = reinterpret_cast<std::uintptr_t>(kept.head());
    }
    if (stayLocked) desired |= 1;
    if (head_.compare_exchange_weak(old, desired, std::memory_order_acq_rel)) return;
  }
}

}  // namespace hazptr_detail

// ---- domain ---------------------------------------------------------------

hazptr_domain::hazptr_domain(bool isDefault) noexcept : isDefault_(isDefault) {
  // untagged_ has no initialiser in the class, so its heads are set to null here before any push
  // links to them.
  for (auto& u : untagged_) u.store(nullptr, std::memory_order_relaxed);
  due_time_.store(nowNanos() + std::uint64_t(period_.load()), std::memory_order_relaxed);
}

// Remaining untagged objects are reclaimed without a record check, generation by generation, so no
// reader may be using the domain any more. The default domain keeps its records allocated, since
// thread caches and holders can still refer to them.
hazptr_domain::~hazptr_domain() {
  for (auto& shard : untagged_) {
    hazptr_obj* head = shard.exchange(nullptr, std::memory_order_acq_rel);
    while (head) {
      hazptr_obj_list children;
      while (head) {
        hazptr_obj* next = head->next();
        head->reclaim(children);
        head = next;
      }
      head = children.head();
    }
  }
  if (!isDefault_) {
    for (hazptr_rec* rec = hazptrs_.load(); rec;) {
      hazptr_rec* next = rec->next_;
      rec->~hazptr_rec();
      std::free(rec);
      rec = next;
    }
  }
}

std::uint64_t hazptr_domain::nowNanos() noexcept {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

hazptr_rec* hazptr_domain::try_pop_available_hprecs(int n, int& got) noexcept {
  got = 0;
  while (true) {
    std::uintptr_t head = avail_.load(std::memory_order_acquire);
    if (head == 0) return nullptr;
    if (head & 1) {
      sched_yield();
      continue;
    }
    // Bit 0 of the head locks the stack while the chain is walked. Without it, another thread
    // could pop and re-push the same head between our read and our swap, and we would install a
    // stale link.
    if (!avail_.compare_exchange_weak(head, head | 1, std::memory_order_acq_rel)) continue;
    auto* first = reinterpret_cast<hazptr_rec*>(head);
    hazptr_rec* last = first;
    got = 1;
    while (got < n && last->nextAvail_) {
      last = last->nextAvail_;
      ++got;
    }
    hazptr_rec* rest = last->nextAvail_;
    // This store also unlocks, because a record's 128-byte alignment leaves bit 0 clear. A plain
    // store suffices: pops and pushes both wait while the bit is set.
    avail_.store(reinterpret_cast<std::uintptr_t>(rest), std::memory_order_release);
    last->nextAvail_ = nullptr;
    return first;
  }
}

void hazptr_domain::push_available_hprecs(hazptr_rec* first, hazptr_rec* last) noexcept {
  while (true) {
    std::uintptr_t head = avail_.load(std::memory_order_acquire);
    if (head & 1) {
      sched_yield();
      continue;
    }
    last->nextAvail_ = reinterpret_cast<hazptr_rec*>(head);
    if (avail_.compare_exchange_weak(head, reinterpret_cast<std::uintptr_t>(first),
                                     std::memory_order_acq_rel)) {
      return;
    }
  }
}

// Takes what the free stack has and allocates the rest: for n = 3 with one free record, two are
// created and linked in front of it. New records join the hazptrs_ list and stay there until the
// domain is destroyed, which lets do_reclamation walk that list without a lock.
hazptr_rec* hazptr_domain::acquire_hprecs(int n) {
  int got = 0;
  hazptr_rec* chain = try_pop_available_hprecs(n, got);
  for (; got < n; ++got) {
    void* mem = nullptr;
    int r = posix_memalign(&mem, alignof(hazptr_rec), sizeof(hazptr_rec));
    if (r == ENOMEM) throw std::bad_alloc();
    if (r != 0) std::terminate();
    auto* rec = new (mem) hazptr_rec();
    rec->domain_ = this;
    hazptr_rec* head = hazptrs_.load(std::memory_order_acquire);
    do {
      rec->next_ = head;
    } while (!hazptrs_.compare_exchange_weak(head, rec, std::memory_order_acq_rel));
    hcount_.fetch_add(1, std::memory_order_acq_rel);
    rec->nextAvail_ = chain;
    chain = rec;
  }
  return chain;
}

std::int32_t hazptr_domain::threshold() const noexcept {
  auto h = std::int64_t(hcount_.load(std::memory_order_acquire));
  // With 3 records the threshold is 1000; with 600 it is 1200. Growing with the records keeps a
  // pass worthwhile, as each record can hold back at most one object.
  return std::int32_t(std::max<std::int64_t>(kMinThreshold, 2 * h));
}

void hazptr_domain::push_list(hazptr_obj_list& l) {
  if (l.empty()) return;
  hazptr_obj* head = l.head();
  if (head->tagged()) {
    tagged_[shardOf(head->tag())].push(l);
  } else {
    auto& shard = untagged_[shardOf(reinterpret_cast<std::uintptr_t>(head))];
    hazptr_obj* old = shard.load(std::memory_order_acquire);
    do {
      l.tail()->set_next(old);
    } while (!shard.compare_exchange_weak(old, head, std::memory_order_acq_rel));
  }
  // Counting follows the push, so another thread may reclaim these objects and subtract them
  // first. count_ can therefore be negative for a moment.
  count_.fetch_add(l.count(), std::memory_order_acq_rel);
  check_threshold_and_reclaim();
}

std::int32_t hazptr_domain::check_count_threshold() noexcept {
  std::int32_t rcount = count_.load(std::memory_order_acquire);
  while (rcount >= threshold()) {
    // Swapping the count to 0 claims the work for one thread; a failed swap reloads rcount and
    // tests it again. The claimer must pass the value to do_reclamation, which restores the
    // remainder.
    if (count_.compare_exchange_weak(rcount, 0, std::memory_order_acq_rel)) {
      due_time_.store(nowNanos() + std::uint64_t(period_.load()), std::memory_order_release);
      return rcount;
    }
  }
  return 0;
}

std::int32_t hazptr_domain::check_due_time() noexcept {
  std::uint64_t now = nowNanos();
  std::uint64_t due = due_time_.load(std::memory_order_acquire);
  if (now < due) return 0;
  // Of the threads that see the same due time, one moves it forward and the others leave.
  if (!due_time_.compare_exchange_strong(due, now + std::uint64_t(period_.load()),
                                         std::memory_order_acq_rel)) {
    return 0;
  }
  std::int32_t rcount = count_.exchange(0, std::memory_order_acq_rel);
  // A negative count means objects were reclaimed before their push was counted. For example, -5
  // is taken out and added back, so the late addition still brings the total to the right value.
  if (rcount < 0) {
    count_.fetch_add(rcount, std::memory_order_acq_rel);
    return 0;
  }
  return rcount;
}

void hazptr_domain::check_threshold_and_reclaim() {
  std::int32_t rcount = check_count_threshold();
  if (rcount == 0) {
    rcount = check_due_time();
    if (rcount == 0) return;
  }
  if (!invoke_reclamation_in_executor(rcount)) do_reclamation(rcount);
}

bool hazptr_domain::invoke_reclamation_in_executor(std::int32_t rcount) {
  if (!isDefault_ || !FLAGS_veloxa_hazptr_use_executor) return false;
  auto executor = detail::hazptr_get_default_executor();
  if (!executor) return false;
  // The counter grows with each request and drops to 0 when a task starts. backlog is the value
  // before the addition, so the warning needs at least 10 earlier requests with no task started
  // since.
  std::uint32_t backlog = exec_backlog_.fetch_add(1, std::memory_order_acq_rel);
  executor->add([this, rcount] {
    exec_backlog_.store(0, std::memory_order_release);
    do_reclamation(rcount);
  });
  if (backlog > kBacklogWarning) {
    LOG_EVERY_N(WARNING, 10000) << backlog
                                << " request backlog for hazptr asynchronous reclamation executor";
  }
  return true;
}

// Runs a pass in the calling thread whatever the count or the time. Tagged objects are only moved
// to their cohorts' safe lists by it.
void hazptr_domain::cleanup() {
  std::int32_t rcount = count_.exchange(0, std::memory_order_acq_rel);
  do_reclamation(rcount);
}

// rcount is the amount already taken off count_. If 1000 were claimed and 940 reclaimed, 60 is
// added back; if 1010 were reclaimed, -10 is added, which settles objects claimed by nobody yet.
void hazptr_domain::do_reclamation(std::int32_t rcount) {
  bool done = true;
  do {
    done = true;
    hazptr_obj* untagged[kNumShards];
    hazptr_obj* tagged[kNumShards];
    bool anyTaken = false;
    for (int s = 0; s < kNumShards; ++s) {
      untagged[s] = untagged_[s].exchange(nullptr, std::memory_order_acq_rel);
      tagged[s] = nullptr;
      // A shard that is already locked is being handled elsewhere, so it is skipped rather than
      // waited for. An empty one is unlocked at once, because the later loop releases only shards
      // that gave objects.
      if (!tagged_[s].check_lock()) {
        tagged[s] = tagged_[s].pop_all_lock();
        if (!tagged[s]) {
          hazptr_obj_list none;
          tagged_[s].push_unlock(none);
        }
      }
      anyTaken |= untagged[s] || tagged[s];
    }
    std::int32_t reclaimed = 0;
    if (anyTaken) {
      // Pairs with the fence in hazptr_holder::protect. Either this scan sees the reader's
      // published address, or the reader's second load sees that the object was unlinked and tries
      // again.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::unordered_set<const void*> hs;
      for (hazptr_rec* rec = hazptrs_.load(std::memory_order_acquire); rec; rec = rec->next_) {
        hs.insert(rec->hazptr());
      }
      // Tagged: unprotected objects go back to their cohorts.
      for (int s = 0; s < kNumShards; ++s) {
        if (!tagged[s]) continue;
        hazptr_obj_list kept;
        for (hazptr_obj* obj = tagged[s]; obj;) {
          hazptr_obj* next = obj->next();
          if (hs.count(obj)) {
            kept.push(obj);
          } else {
            // next was saved above because push_safe_obj overwrites the link. The shard stays
            // locked until all its objects are sorted, which is what cleanup_cohort_tag relies on.
            obj->cohort()->push_safe_obj(obj);
            ++reclaimed;
          }
          obj = next;
        }
        tagged_[s].push_unlock(kept);
      }
      // Untagged: reclaim the unprotected ones here; protected objects and
      // children go back to shard 0.
      hazptr_obj_list back;
      std::int32_t unprotected = 0;
      std::int32_t childCount = 0;
      for (int s = 0; s < kNumShards; ++s) {
        for (hazptr_obj* obj = untagged[s]; obj;) {
          hazptr_obj* next = obj->next();
          if (hs.count(obj)) {
            back.push(obj);
          } else {
            hazptr_obj_list children;
            obj->reclaim(children);
            ++unprotected;
            if (!children.empty()) {
              // Children were not part of the taken lists, so another pass is needed to check them
              // against the records. Protected objects do not clear done, or the loop would spin
              // until their readers finished.
              done = false;
              childCount += children.count();
              back.splice(children);
            }
          }
          obj = next;
        }
        if (untagged_[s].load(std::memory_order_acquire)) done = false;
      }
      if (!back.empty()) {
        hazptr_obj* old = untagged_[0].load(std::memory_order_acquire);
        do {
          back.tail()->set_next(old);
        } while (!untagged_[0].compare_exchange_weak(old, back.head(), std::memory_order_acq_rel));
      }
      // Children enter the domain uncounted, so they offset the objects reclaimed: 10 reclaimed
      // with 3 children lower the count by 7.
      reclaimed += unprotected - childCount;
    }
    rcount -= reclaimed;
    if (rcount) count_.fetch_add(rcount, std::memory_order_acq_rel);
    rcount = check_count_threshold();
  } while (rcount != 0 || !done);
}

void hazptr_domain::cleanup_cohort_tag(const hazptr_obj_cohort* cohort) noexcept {
  auto tag = reinterpret_cast<std::uintptr_t>(cohort);
  int s = shardOf(tag);
  hazptr_obj* obj = tagged_[s].pop_all_lock();
  hazptr_obj_list matched;
  hazptr_obj_list rest;
  std::int32_t total = 0;
  while (obj) {
    hazptr_obj* next = obj->next();
    ++total;
    if (obj->tag() == tag) {
      matched.push(obj);
    } else {
      rest.push(obj);
    }
    obj = next;
  }
  // Objects of other cohorts that share the shard go back and the lock is released before any
  // reclaim function runs, so other threads need not sleep through that work.
  tagged_[s].push_unlock(rest);
  count_.fetch_sub(matched.count(), std::memory_order_acq_rel);
  for (hazptr_obj* o = matched.head(); o;) {
    hazptr_obj* next = o->next();
    hazptr_obj_list children;
    o->reclaim(children);
    for (hazptr_obj* c = children.head(); c;) {
      // Depth first: a child's own children are reclaimed before its siblings.
      hazptr_obj* cn = c->next();
      hazptr_obj_list grandchildren;
      c->reclaim(grandchildren);
      if (!grandchildren.empty()) {
        // With children a, b where a yields x, y, the order becomes a, x, y, b. Splicing into the
        // list avoids recursion.
        grandchildren.tail()->set_next(cn);
        cn = grandchildren.head();
      }
      c = cn;
    }
    o = next;
  }
  if (total > kListTooLarge) {
    LOG_EVERY_N(WARNING, 10000) << "Hazptr retired list too large: ftag=" << tag
                                << " shard=" << s << " count=" << total;
  }
}

// ---- executor -------------------------------------------------------------

namespace {
thread_local std::deque<Function<void()>>* pendingTasks = nullptr;
}  // namespace

HazptrDefaultExecutor& HazptrDefaultExecutor::instance() {
  static HazptrDefaultExecutor executor;
  return executor;
}

void HazptrDefaultExecutor::add(Function<void()> task) {
  // A non-null pointer means this thread is already inside a task. Queuing the new one keeps a
  // pass whose reclaim functions retire more objects from nesting passes ever deeper on the stack.
  if (pendingTasks) {
    pendingTasks->push_back(std::move(task));
    return;
  }
  std::deque<Function<void()>> queue;
  pendingTasks = &queue;
  auto run = [](Function<void()>& t) {
    try {
      t();
    } catch (...) {
      Executor::invokeCatchingExnsLog("HazptrDefaultExecutor");
    }
  };
  run(task);
  while (!queue.empty()) {
    Function<void()> next = std::move(queue.front());
    queue.pop_front();
    run(next);
  }
  // The queue lives on this stack frame, so the pointer must be cleared before returning. run
  // catches what a task throws, so this line is reached after a failing task too.
  pendingTasks = nullptr;
}

namespace detail {
Executor::KeepAlive<> hazptr_get_default_executor() {
  return Executor::KeepAlive<>(&HazptrDefaultExecutor::instance());
}
}  // namespace detail

// ---- thread cache and holders -----------------------------------------------


void hazptr_tc::fill(std::uint8_t n) {
  hazptr_rec* chain = default_hazptr_domain().acquire_hprecs(n);
  while (chain && count_ < kCapacity) {
    hazptr_rec* next = hazptr_domain::next_avail(chain);
    entries_[count_++] = chain;
    chain = next;
  }
}

// Pops from the end of the cache and links the records into one chain, so the shared stack is
// touched once. Evicting 2 of r0, r1, r2 pushes r1 then r2, with r2 as last.
void hazptr_tc::evict(std::uint8_t n) noexcept {
  if (n == 0) return;
  hazptr_rec* first = nullptr;
  hazptr_rec* last = nullptr;
  for (std::uint8_t i = 0; i < n && count_ > 0; ++i) {
    hazptr_rec* rec = entries_[--count_];
    rec->nextAvail_ = first;
    first = rec;
    if (!last) last = rec;
  }
  if (first) default_hazptr_domain().push_available_hprecs(first, last);
}

}  // namespace veloxa
