#pragma once
// Observers of the callbacks an event base runs, kept in an intrusive list
// the event base owns.
#include <cstdint>

namespace veloxa {

class ExecutionObserver {
 public:
  enum class CallbackType { Event, Loop, NotificationQueue };

  virtual ~ExecutionObserver() = default;
  virtual void starting(std::uintptr_t id, CallbackType type) noexcept = 0;
  virtual void stopped(std::uintptr_t id, CallbackType type) noexcept = 0;

  // A doubly linked list of observers; an observer is in at most one list.
  class List {
   public:
    void push_back(ExecutionObserver& o) noexcept {
      o.prev_ = tail_;
      o.next_ = nullptr;
      (tail_ ? tail_->next_ : head_) = &o;
      tail_ = &o;
    }
    void erase(ExecutionObserver& o) noexcept {
      (o.prev_ ? o.prev_->next_ : head_) = o.next_;
      (o.next_ ? o.next_->prev_ : tail_) = o.prev_;
      o.prev_ = o.next_ = nullptr;
    }
    template <class F>
    void forEach(F&& f) const {
      for (ExecutionObserver* o = head_; o; o = o->next_) f(*o);
    }
    bool empty() const noexcept { return head_ == nullptr; }

   private:
    ExecutionObserver* head_ = nullptr;
    ExecutionObserver* tail_ = nullptr;
  };

 private:
  ExecutionObserver* prev_ = nullptr;
  ExecutionObserver* next_ = nullptr;
};

// Calls starting() on every observer of the list, front to back, and
// stopped() the same way when it goes.
class ExecutionObserverScopeGuard {
 public:
  ExecutionObserverScopeGuard(const ExecutionObserver::List* list, std::uintptr_t id,
                              ExecutionObserver::CallbackType type)
      : list_(list), id_(id), type_(type) {
    if (list_) list_->forEach([&](ExecutionObserver& o) { o.starting(id_, type_); });
  }
  ~ExecutionObserverScopeGuard() {
    if (list_) list_->forEach([&](ExecutionObserver& o) { o.stopped(id_, type_); });
  }
  ExecutionObserverScopeGuard(const ExecutionObserverScopeGuard&) = delete;
  ExecutionObserverScopeGuard& operator=(const ExecutionObserverScopeGuard&) = delete;

 private:
  const ExecutionObserver::List* list_;
  std::uintptr_t id_;
  ExecutionObserver::CallbackType type_;
};

}  // namespace veloxa
