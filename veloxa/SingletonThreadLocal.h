#pragma once
// One object per thread and tag, reached through a language thread-local
// pointer cache in front of a ThreadLocal of wrappers. The cache never
// points at a destroyed wrapper: whichever of the thread's cache lifetime and
// the wrapper goes first clears it.
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <veloxa/ThreadLocal.h>
#include <veloxa/detail/SingletonTag.h>
#include <veloxa/detail/StaticSingletonManager.h>

namespace veloxa {

namespace detail {

struct SingletonThreadLocalState {
  struct LocalCache {
    void* cache;  // the thread's wrapper, or null
  };
  struct LocalLifetime;

  // Per wrapper: which caches point at it and which lifetimes track it.
  struct Tracking {
    std::unordered_map<LocalCache*, std::size_t> caches;
    std::unordered_map<LocalLifetime*, std::unordered_set<LocalCache*>> lifetimes;

    Tracking() = default;
    Tracking(const Tracking&) = delete;
    Tracking& operator=(const Tracking&) = delete;
    ~Tracking();
  };

  struct LocalLifetime {
    Tracking* tracking = nullptr;
    ~LocalLifetime() { destroy(); }
    void destroy() noexcept;
    void track(LocalCache& cache, Tracking& t, void* wrapper);
  };
};

}  // namespace detail

template <class T, class Tag = detail::DefaultTag, class Make = void, class TLTag = void>
class SingletonThreadLocal {
  using State = detail::SingletonThreadLocalState;

  struct Wrapper {
    T object;
    State::Tracking tracking;
  };

  struct WrapperTL : ThreadLocal<Wrapper, TLTag> {};

  static WrapperTL& getWrapperTL() { return detail::createGlobal<WrapperTL, Tag>(); }

  static inline thread_local State::LocalCache localCache_{nullptr};

 public:
  SingletonThreadLocal() = delete;

  static T& get() {
    if (void* w = localCache_.cache) return static_cast<Wrapper*>(w)->object;
    return getSlow();
  }

 private:
  static T& getSlow() {
    Wrapper& w = *getWrapperTL().get();
    if (detail::thread_is_dying()) return w.object;
    static thread_local State::LocalLifetime lifetime;
    lifetime.track(localCache_, w.tracking, &w);
    return w.object;
  }
};

}  // namespace veloxa
