#pragma once
// Objects destroyed through destroy(): deleted at once unless a destructor
// guard is held, in which case deletion waits for the last guard.
#include <cstdint>

namespace veloxa {

class DelayedDestruction {
 public:
  // For owning pointers: destroys through destroy().
  struct Destructor {
    void operator()(DelayedDestruction* d) const { d->destroy(); }
  };

  virtual void destroy() {
    if (guardCount_ != 0) {
      destroyPending_ = true;
    } else {
      onDelayedDestroy(false);
    }
  }
  bool getDestroyPending() const { return destroyPending_; }
  std::uint32_t getDestructorGuardCount() const { return guardCount_; }

 protected:
  DelayedDestruction() = default;
  virtual ~DelayedDestruction() = default;
  DelayedDestruction(const DelayedDestruction&) = delete;
  DelayedDestruction& operator=(const DelayedDestruction&) = delete;

  virtual void onDelayedDestroy(bool delayed) {
    if (delayed && !destroyPending_) return;
    destroyPending_ = false;
    delete this;
  }

 private:
  std::uint32_t guardCount_{0};
  bool destroyPending_{false};
};

}  // namespace veloxa
