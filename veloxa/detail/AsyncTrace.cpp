/*
 * Empty bodies give callers of these hooks something to link to; check() exists for the SimdAndCrc
 * mode alone.
 */
#include <veloxa/detail/AsyncTrace.h>

namespace veloxa {
namespace async_tracing {
void logSemiFutureVia(const Executor*, const Executor*) {}
void logFutureVia(const Executor*, const Executor*) {}
void logBlockingOperation(std::chrono::milliseconds) {}
void logSemiFutureDiscard(bool) {}
}  // namespace async_tracing

namespace f14::detail {
void F14LinkCheck<F14IntrinsicsMode::SimdAndCrc>::check() noexcept {}
}  // namespace f14::detail
}  // namespace veloxa
