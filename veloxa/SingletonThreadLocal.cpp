/*
 * Records which caches point at a thread's wrapper, so that the end of either the wrapper or a
 * lifetime nulls the pointers that would dangle.
 */
#include <veloxa/SingletonThreadLocal.h>

namespace veloxa::detail {

SingletonThreadLocalState::Tracking::~Tracking() {
  for (auto& [cache, count] : caches) cache->cache = nullptr;
  for (auto& [lifetime, set] : lifetimes) {
    // The lifetime may have been pointed at another wrapper since, and that link must stay.
    if (lifetime->tracking == this) lifetime->tracking = nullptr;
  }
}

void SingletonThreadLocalState::LocalLifetime::track(LocalCache& cache, Tracking& t,
                                                    void* wrapper) {
  cache.cache = wrapper;
  tracking = &t;
  auto inserted = t.lifetimes[this].insert(&cache);
  // Counts the lifetimes behind a cache, so a repeated track by the same one must not add again;
  // destroy nulls the cache only at zero.
  if (inserted.second) ++t.caches[&cache];
}

void SingletonThreadLocalState::LocalLifetime::destroy() noexcept {
  Tracking* t = tracking;
  if (!t) return;
  auto it = t->lifetimes.find(this);
  if (it != t->lifetimes.end()) {
    for (LocalCache* cache : it->second) {
      auto c = t->caches.find(cache);
      if (c != t->caches.end() && --c->second == 0) {
        t->caches.erase(c);
        cache->cache = nullptr;
      }
    }
    t->lifetimes.erase(it);
  }
  tracking = nullptr;
}

}  // namespace veloxa::detail
