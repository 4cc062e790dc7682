#include <veloxa/synchronization/ParkingLot.h>

namespace veloxa::parking_lot_detail {

Bucket& Bucket::bucketFor(std::uint64_t key) {
  // Built once, never freed: sleepers may use it until the process ends.
  static Bucket* const buckets = new Bucket[kNumBuckets];
  return buckets[key & (kNumBuckets - 1)];
}

std::uint64_t nextLotId() {
  static std::atomic<std::uint64_t> idallocator{0};
  return idallocator.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace veloxa::parking_lot_detail
