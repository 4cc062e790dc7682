#pragma once
#include <chrono>

namespace veloxa {

// How a waiter spins before it blocks.
class WaitOptions {
 public:
  static constexpr std::chrono::nanoseconds kDefaultSpinMax = std::chrono::microseconds(2);

  std::chrono::nanoseconds spin_max() const noexcept { return spinMax_; }
  WaitOptions& spin_max(std::chrono::nanoseconds d) noexcept {
    spinMax_ = d;
    return *this;
  }

 private:
  std::chrono::nanoseconds spinMax_ = kDefaultSpinMax;
};

}  // namespace veloxa
