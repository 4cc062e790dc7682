/*
 * Orders CPUs so that those sharing caches are neighbours, turns that order into a table from
 * stripe count and CPU to stripe, and serves small allocations from arenas picked by stripe.
 * AccessSpreader runs initialize on first use; it reads the machine description, fills the table
 * and then publishes the getcpu function. coreMalloc takes chunks from an arena or, above 64
 * bytes, from the heap, and coreFree tells the two apart by address alignment alone. A guard
 * passes its stripe to coreMallocFromGuard through a thread-local pointer.
 */
#include <veloxa/concurrency/CacheLocality.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <glog/logging.h>

namespace veloxa {

CacheLocality::CacheLocality(std::vector<std::vector<std::size_t>> equivalenceClasses)
    : numCpus(equivalenceClasses.size()), equivalenceClassesByCpu(std::move(equivalenceClasses)) {
  const auto& classes = equivalenceClassesByCpu;
  for (std::size_t cpu = 0; cpu < numCpus; ++cpu) {
    for (std::size_t level = 0; level < classes[cpu].size(); ++level) {
      // The lowest CPU sharing a cache stands for it, so each cache is counted once: classes {0},
      // {1}, {0}, {1} give two caches at level 0.
      if (classes[cpu][level] == cpu) {
        if (numCachesByLevel.size() <= level) numCachesByLevel.resize(level + 1);
        ++numCachesByLevel[level];
      }
    }
  }
  std::vector<std::size_t> cpus(numCpus);
  for (std::size_t i = 0; i < numCpus; ++i) cpus[i] = i;
  // Compares from the last level down, so CPUs group by their outermost cache first and by closer
  // ones within it. The four classes above sort as 0, 2, 1, 3; equal classes fall back to the CPU
  // number.
  std::sort(cpus.begin(), cpus.end(), [&](std::size_t lhs, std::size_t rhs) {
    const auto& l = classes[lhs];
    const auto& r = classes[rhs];
    if (l.size() != r.size()) return l.size() < r.size();
    for (std::size_t i = l.size(); i > 0; --i) {
      if (l[i - 1] != r[i - 1]) return l[i - 1] < r[i - 1];
    }
    return lhs < rhs;
  });
  localityIndexByCpu.resize(numCpus);
  for (std::size_t p = 0; p < numCpus; ++p) localityIndexByCpu[cpus[p]] = p;
}

CacheLocality CacheLocality::uniform(std::size_t numCpus) {
  // With the same class everywhere the sort keeps CPU order, so localityIndexByCpu is the
  // identity.
  return CacheLocality(std::vector<std::vector<std::size_t>>(numCpus, std::vector<std::size_t>{0}));
}

template <>
const CacheLocality& CacheLocality::system<std::atomic>() {
  static std::atomic<const CacheLocality*> cache{nullptr};
  const CacheLocality* existing = cache.load(std::memory_order_acquire);
  if (existing) return *existing;
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  auto* created = new CacheLocality(uniform(n > 0 ? std::size_t(n) : 32));
  // A failed exchange loads the winner's pointer into existing, so all callers end up with the
  // same object.
  if (cache.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) return *created;
  delete created;  // another thread published first
  return *existing;
}

namespace detail {

bool AccessSpreaderBase::initialize(GlobalState& state, Getcpu::Func (*pickGetcpuFunc)(),
                                    const CacheLocality& (*systemLocality)()) {
  const CacheLocality& locality = systemLocality();
  const std::size_t n = locality.numCpus;
  const std::size_t filled = std::min<std::size_t>(n, kMaxCpus);
  for (std::size_t s = 0; s <= kMaxCpus; ++s) {
    auto& row = state.table[s];
    for (std::size_t c = 0; c < filled; ++c) {
      // Scales the locality position to s stripes: position 5 of 8 CPUs with 4 stripes gives 4 * 5
      // / 8 = 2. Row 0 is treated as one stripe. Positions stay below n, so even row 256 yields at
      // most 255 and fits the byte.
      row[c] = n == 0 ? 0 : std::uint8_t(std::max<std::size_t>(s, 1) * locality.localityIndexByCpu[c] / n);
    }
    if (filled == 0) {
      std::memset(row, 0, kMaxCpus);
      continue;
    }
    // Repeat the first n entries over the rest of the row by doubling copies.
    for (std::size_t have = filled; have < kMaxCpus;) {
      // With 6 CPUs the filled length goes 6, 12, 24, 48, 96, 192 and then 256, so entry c repeats
      // entry c modulo 6.
      std::size_t copy = std::min(have, kMaxCpus - have);
      std::memcpy(row + have, row, copy);
      have += copy;
    }
  }
  // Published last: a reader that loads a non-null getcpu with acquire also sees the filled table.
  state.getcpu.exchange(pickGetcpuFunc(), std::memory_order_acq_rel);
  return true;
}

// Set up the spreader and look up the loading thread once at start-up.
[[maybe_unused]] const std::size_t accessSpreaderStaticInit =
    AccessSpreader<std::atomic>::current(~std::size_t(0));

}  // namespace detail

namespace {

// Blocks are aligned to their own size, which lets coreFree mask a chunk address down to the owner
// word.
constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kMaxSmall = 64;
constexpr std::size_t kLargeAlign = 128;

// posix_memalign returns its error instead of setting errno, so it is stored here before throwing.
[[noreturn]] void failAllocation(int err) {
  errno = err;
  throw std::bad_alloc();
}

// Carves chunks of one size out of 4096-byte blocks whose first word names
// the owner.
class SimpleAllocator {
 public:
  explicit SimpleAllocator(std::size_t size) : sz_(size) {}

  void* allocate() {
    std::lock_guard<std::mutex> g(m_);
    if (freelist_) {
      void* p = freelist_;
      freelist_ = *static_cast<void**>(p);
      return p;
    }
    if (mem_) {
      // Small chunks never start 128-byte aligned: that marks large ones.
      if (reinterpret_cast<std::uintptr_t>(mem_) % kLargeAlign == 0) mem_ += std::min<std::size_t>(sz_, 8);
      // A tail shorter than one chunk is left unused: 64-byte chunks start at offset 8, 63 of them
      // fit, and 56 bytes remain.
      if (mem_ + sz_ <= end_) {
        void* p = mem_;
        mem_ += sz_;
        return p;
      }
    }
    return allocateHard();
  }

  // The link to the next free chunk is written into the chunk itself, overwriting its first bytes,
  // so the list needs no extra memory.
  void deallocate(void* p) {
    std::lock_guard<std::mutex> g(m_);
    *static_cast<void**>(p) = freelist_;
    freelist_ = p;
  }

 private:
  // Runs with m_ held by allocate. On failure both bounds become null, so a later allocate tries
  // for a new block again. The first chunk starts past the owner word and is returned directly.
  void* allocateHard() {
    void* block = nullptr;
    int r = ::posix_memalign(&block, kBlockSize, kBlockSize);
    if (r != 0) {
      mem_ = end_ = nullptr;
      failAllocation(r);
    }
    blocks_.push_back(block);
    *static_cast<SimpleAllocator**>(block) = this;
    auto* base = static_cast<std::uint8_t*>(block);
    std::uint8_t* p = base + std::min<std::size_t>(sz_, 8);
    mem_ = p + sz_;
    end_ = base + kBlockSize;
    return p;
  }

  std::mutex m_;
  std::uint8_t* mem_{nullptr};
  std::uint8_t* end_{nullptr};
  void* freelist_{nullptr};
  const std::size_t sz_;
  std::vector<void*> blocks_;
};

class CoreRawAllocator {
 public:
  // Size 0 gets an 8-byte chunk. Callers must keep size at or below 64, because the last class
  // takes whatever remains.
  void* allocate(std::size_t size) {
    if (size <= 8) return classes_[0].allocate();
    if (size <= 16) return classes_[1].allocate();
    if (size <= 32) return classes_[2].allocate();
    return classes_[3].allocate();
  }

 private:
  SimpleAllocator classes_[4]{SimpleAllocator(8), SimpleAllocator(16), SimpleAllocator(32),
                              SimpleAllocator(64)};
};

constexpr std::size_t kNumStripeAllocators = 256;

CoreRawAllocator& stripeAllocator(std::size_t index) {
  // Never deleted, so chunks can still be freed while static objects are being destroyed.
  static CoreRawAllocator* const allocators = new CoreRawAllocator[kNumStripeAllocators];
  return allocators[index];
}

thread_local CoreAllocatorGuard* activeGuard = nullptr;

}  // namespace

void* coreMalloc(std::size_t size, std::size_t numStripes, std::size_t stripe) {
  if (size > kMaxSmall) {
    void* p = nullptr;
    std::size_t rounded = (size + kLargeAlign - 1) & ~(kLargeAlign - 1);
    int r = ::posix_memalign(&p, kLargeAlign, rounded);
    if (r != 0) failAllocation(r);
    return p;
  }
  // Spreads the stripes over the arenas: stripe 3 of 4 with 8 CPUs gives index 6. The clamp below
  // keeps a stripe beyond numStripes inside the array.
  std::size_t cpus = std::min<std::size_t>(CacheLocality::system<>().numCpus, kNumStripeAllocators);
  std::size_t index = numStripes == 0 ? 0 : stripe * cpus / numStripes;
  return stripeAllocator(std::min(index, kNumStripeAllocators - 1)).allocate(size);
}

// Needs no guard and may run on any thread, since the chunk returns to the arena named in its
// block and not to the caller's stripe.
void coreFree(void* p) {
  if (!p) return;
  if (reinterpret_cast<std::uintptr_t>(p) % kLargeAlign == 0) {
    std::free(p);
    return;
  }
  auto* block = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlockSize - 1));
  (*static_cast<SimpleAllocator**>(block))->deallocate(p);
}

CoreAllocatorGuard::CoreAllocatorGuard(std::size_t numStripes_, std::size_t stripe_)
    : numStripes(numStripes_), stripe(stripe_) {
  // The destructor resets the pointer to null and restores no outer guard, so nesting aborts here.
  CHECK(!activeGuard) << "CoreAllocator::Guard cannot be used recursively";
  activeGuard = this;
}

CoreAllocatorGuard::~CoreAllocatorGuard() { activeGuard = nullptr; }

namespace detail {
void* coreMallocFromGuard(std::size_t size) {
  CHECK(activeGuard) << "CoreAllocator::allocator called without an active Guard";
  return coreMalloc(size, activeGuard->numStripes, activeGuard->stripe);
}
}  // namespace detail

}  // namespace veloxa
