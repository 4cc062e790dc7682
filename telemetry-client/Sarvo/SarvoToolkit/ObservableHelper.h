/*
 * Keeps observers in a mutex-guarded map and, on publish, posts one task per live observer from a
 * snapshot of that map, so the mutex is not held while executors are called. While a publish pass
 * runs, enumerationDepth_ is above zero and map changes are deferred: additions wait in
 * pendingAdditions_ and removals only mark entries expired. The last pass to finish applies both.
 * ObservableHelper is a thin handle that shares the implementation through a shared_ptr.
 */
#pragma once
// A registry of observers through which an object publishes notifications:
// each notification reaches every registered observer as a task on that
// observer's own executor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <veloxa/Executor.h>

namespace orsolo::mobile::polyb::executor {

namespace details {

// The executor is a raw pointer and is not owned here. expired marks an entry that no longer
// counts but stays in the map until no pass is running.
template <class Observer>
struct PointerObserverInfo {
  veloxa::Executor* observerExecutor = nullptr;
  bool expired = false;
  std::shared_ptr<Observer> strongObserver;
  std::weak_ptr<Observer> weakObserver;
};

template <class Info, class Observer>
class ObservableHelperImpl : public std::enable_shared_from_this<ObservableHelperImpl<Info, Observer>> {
 public:
  using Notification = std::function<void(Observer&)>;

  std::uint32_t add(Info info) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t id = nextId_++;
    if (enumerationDepth_ > 0) {
      pendingAdditions_.emplace(id, std::move(info));
    } else {
      observerMap_.emplace(id, std::move(info));
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    return id;
  }

  void remove(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pending entry has not reached observerMap_, so no pass can hold it in a snapshot and it
    // can be erased at once.
    if (pendingAdditions_.erase(id) > 0) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    auto it = observerMap_.find(id);
    // An expired entry was already taken off count_, so removing it again must not subtract twice.
    if (it == observerMap_.end() || it->second.expired) return;
    count_.fetch_sub(1, std::memory_order_relaxed);
    if (enumerationDepth_ > 0) {
      it->second.expired = true;  // dropped when the outermost pass ends
    } else {
      observerMap_.erase(it);
    }
  }

  // A cheap hint: false when no observer is registered, so a publisher may
  // skip building its event.
  bool hasObservers() const { return count_.load(std::memory_order_relaxed) > 0; }

  void publish(Notification notification) {
    std::map<std::uint32_t, Info> copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Observers removed after this copy is made can still receive this notification.
      copy = observerMap_;
    }
    if (!startEnumeration(copy)) return;
    // Ends the pass on every way out of the loop, also when an executor's add throws; otherwise
    // the depth would stay up and new observers would stay pending.
    struct Finish {
      ObservableHelperImpl* self;
      ~Finish() { self->finishEnumeration(); }
    } finish{this};
    auto shared = std::make_shared<const Notification>(std::move(notification));
    for (auto& [id, info] : copy) {
      std::shared_ptr<Observer> observer = getObserverStorage(id, info);
      if (!observer) continue;
      // The task owns a strong reference, so a weakly held observer stays alive until its
      // notification has run.
      info.observerExecutor->add([observer = std::move(observer), shared] { (*shared)(*observer); });
    }
  }

  int enumerationDepth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumerationDepth_;
  }
  std::size_t entryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired entries that are not yet erased are included, so this can exceed the number of
    // registered observers.
    return observerMap_.size() + pendingAdditions_.size();
  }

 private:
  bool startEnumeration(const std::map<std::uint32_t, Info>& copy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (copy.empty()) return false;
    ++enumerationDepth_;
    return true;
  }

  void finishEnumeration() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passes on several threads may overlap: with a depth of 2, the first to finish leaves 1 and
    // touches nothing.
    if (--enumerationDepth_ > 0) return;
    for (auto it = observerMap_.begin(); it != observerMap_.end();) {
      it = it->second.expired ? observerMap_.erase(it) : std::next(it);
    }
    for (auto& [id, info] : pendingAdditions_) observerMap_.insert_or_assign(id, std::move(info));
    pendingAdditions_.clear();
  }

  std::shared_ptr<Observer> getObserverStorage(std::uint32_t id, const Info& info) {
    if (info.strongObserver) return info.strongObserver;
    if (auto locked = info.weakObserver.lock()) return locked;
    // The mark goes on the live entry, not on the caller's snapshot. Checking expired first makes
    // two passes that meet the same dead observer lower count_ only once.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observerMap_.find(id);
    if (it != observerMap_.end() && !it->second.expired) {
      it->second.expired = true;
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    return nullptr;
  }

  std::map<std::uint32_t, Info> pendingAdditions_;
  std::map<std::uint32_t, Info> observerMap_;
  int enumerationDepth_ = 0;
  mutable std::mutex mutex_;
  std::uint32_t nextId_ = 1;
  // Counts pending entries but not expired ones. It changes under the mutex, yet hasObservers
  // reads it without locking.
  std::atomic<std::int64_t> count_{0};
};

}  // namespace details

template <class Observer>
class ObservableHelper {
 public:
  using Impl = details::ObservableHelperImpl<details::PointerObserverInfo<Observer>, Observer>;

  ObservableHelper() : impl_(std::make_shared<Impl>()) {}

  // Registers an observer whose notifications run on `executor` (which must
  // outlive the registration). A weakly held observer is dropped once its
  // object is gone. Returns the id that removeObserver takes.
  std::uint32_t addObserver(veloxa::Executor* executor, const std::shared_ptr<Observer>& observer,
                            bool holdStrongly = true) {
    details::PointerObserverInfo<Observer> info;
    info.observerExecutor = executor;
    if (holdStrongly) info.strongObserver = observer;
    info.weakObserver = observer;
    return impl_->add(std::move(info));
  }
  void removeObserver(std::uint32_t id) { impl_->remove(id); }

  bool hasObservers() const { return impl_->hasObservers(); }
  void publish(std::function<void(Observer&)> notification) const { impl_->publish(std::move(notification)); }

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orsolo::mobile::polyb::executor
