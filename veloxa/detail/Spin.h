#pragma once
// Spin helpers: the processor's pause hint and a spin time limit.
#include <chrono>

namespace veloxa::detail {

inline void asm_volatile_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spin phases last as long as 4000 ticks of a 24 MHz counter: about 167 µs.
inline constexpr std::chrono::nanoseconds kSpinDuration{166667};

class SpinTimer {
 public:
  SpinTimer() : start_(std::chrono::steady_clock::now()) {}
  bool expired() const { return std::chrono::steady_clock::now() - start_ >= kSpinDuration; }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace veloxa::detail
