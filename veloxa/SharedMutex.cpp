/*
 * Sizes the deferred-reader scan from the CPU count, keeping it a power of two of at least 2,
 * because slot probing XORs indices.
 */
#include <veloxa/SharedMutex.h>

namespace veloxa::shared_mutex_detail {

std::uint32_t maxDeferredReadersForCpuCount(std::size_t cpus) {
  if (cpus <= 1) return 2;
  std::size_t pow2 = 1;
  while (pow2 < cpus) pow2 <<= 1;
  return std::uint32_t(std::min<std::size_t>(pow2 * 2, 512));
}

std::uint32_t getMaxDeferredReaders() {
  static const std::uint32_t cached =
      maxDeferredReadersForCpuCount(CacheLocality::system<std::atomic>().numCpus);
  return cached;
}

}  // namespace veloxa::shared_mutex_detail
