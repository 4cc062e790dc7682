#pragma once
// Hooks that the futures code calls; they record nothing in this system.
#include <chrono>

namespace veloxa {
class Executor;

namespace async_tracing {
void logSemiFutureVia(const Executor* from, const Executor* to);
void logFutureVia(const Executor* from, const Executor* to);
void logBlockingOperation(std::chrono::milliseconds duration);
void logSemiFutureDiscard(bool hadDeferredWork);
}  // namespace async_tracing

namespace f14::detail {
enum class F14IntrinsicsMode { None, Simd, SimdAndCrc };
// Link-time consistency check of the hash tables' build mode.
template <F14IntrinsicsMode>
struct F14LinkCheck {};
template <>
struct F14LinkCheck<F14IntrinsicsMode::SimdAndCrc> {
  static void check() noexcept;
};
}  // namespace f14::detail

}  // namespace veloxa
