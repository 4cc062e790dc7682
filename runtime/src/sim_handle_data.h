#pragma once

// The base of every handle record: the handle value drawn from the process's
// one handle counter, the destroy observers and the destroy sequence.

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "logs/sim_log.h"
#include "sim_format_string.h"
#include "sim_handle_types.h"

namespace tessaly {

// The counter every handle type draws its values from. One counter for all
// types keeps a value unique across types, so a handle of one type handed to a
// command that takes another (a space as a swapchain) is found in no map and
// answered with XR_ERROR_HANDLE_INVALID instead of reaching a record of the
// other type that happens to share its number. The first handle gets 65536.
inline std::atomic<std::uint64_t>& handleCounter() {
  static std::atomic<std::uint64_t> next{65536};
  return next;
}

// Told when a record of class D is being destroyed, while the record is still
// complete and before the record's own teardown.
template <class D>
class IDestroyObserver {
 public:
  virtual void onDestroyHandle(const std::shared_ptr<D>& data) = 0;
  virtual ~IDestroyObserver() = default;
};

template <class H, class D>
class XrHandleData : public std::enable_shared_from_this<XrHandleData<H, D>> {
 public:
  using HandleType = H;
  using DataType = D;
  using Observer = IDestroyObserver<D>;

  // The argument is ignored: the handle always comes from the handle counter.
  explicit XrHandleData(H /*ignored*/) : handle_(handleFromValue<H>(nextObjectId_.fetch_add(1))) {
    destroyObservers_.max_load_factor(1.0f);
    SIM_LOG(Verbose, "XrHandleData %s created", displayName().c_str());
  }

  virtual ~XrHandleData() { SIM_LOG(Verbose, "XrHandleData %s destroyed", displayName().c_str()); }

  XrHandleData(const XrHandleData&) = delete;
  XrHandleData& operator=(const XrHandleData&) = delete;

  // The record's own teardown when its handle is destroyed.
  virtual void onHandleDestroy() = 0;

  H getHandle() const { return handle_; }

  // The record as a shared pointer to D; throws std::bad_weak_ptr without a shared owner.
  std::shared_ptr<D> getDataSharedPtr() { return std::static_pointer_cast<D>(this->shared_from_this()); }
  std::shared_ptr<const D> getDataSharedPtr() const {
    return std::static_pointer_cast<const D>(this->shared_from_this());
  }

  // Any thread may add or remove observers, also while another destroys the
  // handle (worker threads bind services to a session; the frame thread
  // watches swapchains).
  void addDestroyObserver(Observer* observer) {
    std::lock_guard lock(destroyObserversMutex_);
    destroyObservers_.insert(observer);
  }
  void removeDestroyObserver(Observer* observer) {
    std::lock_guard lock(destroyObserversMutex_);
    destroyObservers_.erase(observer);
  }

  // "<record class>#<handle>", as in XrInstanceData#65536.
  std::string displayName() const {
    return formatString("%s#%u", HandleTraits<H>::dataName, static_cast<unsigned>(handleValue(handle_)));
  }

  // The destroy sequence; run only by XrHandleImpl::destroyHandle after the
  // handle was deregistered. Observers see the complete record first, then the
  // record tears itself down. An observer added meanwhile is not called. The
  // observers are called without the set's lock held, so they may add and
  // remove observers themselves.
  void destroyHandle() {
    std::unordered_set<Observer*> observers;
    {
      std::lock_guard lock(destroyObserversMutex_);
      observers = std::move(destroyObservers_);
      destroyObservers_.clear();
    }
    for (Observer* observer : observers) {
      std::shared_ptr<D> self = getDataSharedPtr();
      observer->onDestroyHandle(self);
    }
    onHandleDestroy();
  }

  // Next handle value: every type's name for the one handle counter.
  static inline std::atomic<std::uint64_t>& nextObjectId_ = handleCounter();

 private:
  H handle_;
  std::mutex destroyObserversMutex_;
  std::unordered_set<Observer*> destroyObservers_;  // guarded by destroyObserversMutex_
};

}  // namespace tessaly
