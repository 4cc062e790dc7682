#pragma once
// Which of N stripes the calling thread should use, the machine description
// that decides it, and small-object arenas per stripe.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace veloxa {

struct CacheLocality {
  std::size_t numCpus = 0;
  // Caches per level, level 0 first.
  std::vector<std::size_t> numCachesByLevel;
  // Position of each CPU in an order where CPUs sharing caches are neighbours.
  std::vector<std::size_t> localityIndexByCpu;
  // For each CPU and cache level, the lowest CPU sharing that cache.
  std::vector<std::vector<std::size_t>> equivalenceClassesByCpu;

  CacheLocality() = default;
  explicit CacheLocality(std::vector<std::vector<std::size_t>> equivalenceClasses);

  // The description of this machine, built once and never freed.
  template <template <class> class Atom = std::atomic>
  static const CacheLocality& system();

  // numCpus CPUs sharing nothing we know of.
  static CacheLocality uniform(std::size_t numCpus);
};

template <>
const CacheLocality& CacheLocality::system<std::atomic>();

// Per-thread sequential number: 0 until first asked, then 1, 2, ... in the
// order threads ask.
struct SequentialThreadId {
  static unsigned get() {
    static std::atomic<unsigned> prevId{0};
    thread_local unsigned local = 0;
    if (local == 0) local = prevId.fetch_add(1, std::memory_order_relaxed) + 1;
    return local;
  }
};

struct Getcpu {
  using Func = int (*)(unsigned* cpu, unsigned* node, void* unused);
  // The system's current-CPU query; none is offered here.
  static Func resolveVdsoFunc() { return nullptr; }
};

// Stands in for a CPU query: the thread's number as CPU and node.
template <class ThreadId>
struct FallbackGetcpu {
  static int getcpu(unsigned* cpu, unsigned* node, void* /*unused*/) {
    unsigned id = ThreadId::get();
    if (cpu) *cpu = id;
    if (node) *node = id;
    return 0;
  }
};

namespace detail {

class AccessSpreaderBase {
 protected:
  static constexpr unsigned kMaxCpus = 256;

 public:
  struct GlobalState {
    // table[s][c]: the stripe among s stripes for CPU c (modulo 256).
    std::uint8_t table[kMaxCpus + 1][kMaxCpus];
    std::atomic<Getcpu::Func> getcpu{nullptr};
  };

  static bool initialize(GlobalState& state, Getcpu::Func (*pickGetcpuFunc)(),
                         const CacheLocality& (*systemLocality)());
};

}  // namespace detail

template <template <class> class Atom = std::atomic>
struct AccessSpreader : detail::AccessSpreaderBase {
  using GlobalState = detail::AccessSpreaderBase::GlobalState;

  static GlobalState& state() {
    static GlobalState* const s = new GlobalState();
    return *s;
  }

  static Getcpu::Func pickGetcpuFunc() {
    auto f = Getcpu::resolveVdsoFunc();
    return f ? f : &FallbackGetcpu<SequentialThreadId>::getcpu;
  }

  static bool initialize(GlobalState& s) {
    return detail::AccessSpreaderBase::initialize(s, &pickGetcpuFunc,
                                                  &CacheLocality::system<Atom>);
  }

  // The calling thread's stripe among numStripes.
  static std::size_t current(std::size_t numStripes, const GlobalState& s = state()) {
    Getcpu::Func f = s.getcpu.load(std::memory_order_acquire);
    if (!f) {
      initialize(const_cast<GlobalState&>(s));
      f = s.getcpu.load(std::memory_order_acquire);
    }
    unsigned cpu = 0;
    f(&cpu, nullptr, nullptr);
    return s.table[std::min<std::size_t>(numStripes, kMaxCpus)][cpu & (kMaxCpus - 1)];
  }

  // The same with the CPU cached per thread, refreshed every 32nd call.
  static std::size_t cachedCurrent(std::size_t numStripes, const GlobalState& s = state()) {
    thread_local unsigned countdown = 0;
    thread_local unsigned cachedCpu = 0;
    if (countdown == 0) {
      Getcpu::Func f = s.getcpu.load(std::memory_order_acquire);
      if (!f) {
        initialize(const_cast<GlobalState&>(s));
        f = s.getcpu.load(std::memory_order_acquire);
      }
      unsigned cpu = 0;
      f(&cpu, nullptr, nullptr);
      cachedCpu = cpu & 0xff;
      countdown = 31;
    } else {
      --countdown;
    }
    return s.table[std::min<std::size_t>(numStripes, kMaxCpus)][cachedCpu];
  }
};

// Per-stripe small-object allocation: sizes up to 64 bytes come from the
// stripe's arenas, larger ones from the heap with 128-byte alignment.
void* coreMalloc(std::size_t size, std::size_t numStripes, std::size_t stripe);
void coreFree(void* p);

// Makes coreMallocFromGuard use the given stripe on this thread until the
// guard ends; one guard per thread at a time.
class CoreAllocatorGuard {
 public:
  CoreAllocatorGuard(std::size_t numStripes, std::size_t stripe);
  ~CoreAllocatorGuard();
  CoreAllocatorGuard(const CoreAllocatorGuard&) = delete;
  CoreAllocatorGuard& operator=(const CoreAllocatorGuard&) = delete;

  const std::size_t numStripes;
  const std::size_t stripe;
};

namespace detail {
void* coreMallocFromGuard(std::size_t size);
}  // namespace detail

// Standard allocator over the active guard's stripe.
template <class T>
class CoreAllocator {
 public:
  using value_type = T;
  CoreAllocator() = default;
  template <class U>
  CoreAllocator(const CoreAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::coreMallocFromGuard(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { coreFree(p); }
  template <class U>
  bool operator==(const CoreAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace veloxa
