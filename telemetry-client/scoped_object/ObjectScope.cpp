#include "scoped_object/ObjectScope.h"

#include <vector>

namespace ombrix {

ScopedSingletonBase& ObjectScope::getScopedSingletonImpl(const std::type_info& type, Factory factory, void* context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = index_.find(std::type_index(type));
  if (found != index_.end()) return **found->second;
  if (!isValid()) throw ScopeTornDown();
  std::shared_ptr<ObjectScope> self = shared_from_this();  // throws std::bad_weak_ptr without an owner
  std::shared_ptr<ScopedSingletonBase> made = factory(context, std::move(self));
  // A factory that asked for the same type recursively has recorded it already.
  found = index_.find(std::type_index(type));
  if (found != index_.end()) return **found->second;
  if (index_.empty()) index_.max_load_factor(1.0f);
  auto element = singletons_.insert(singletons_.end(), std::move(made));
  index_.emplace(std::type_index(type), element);
  return **element;
}

std::size_t ObjectScope::singletonCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return singletons_.size();
}

void ObjectScope::teardown() {
  beforeTeardown();
  // The hooks run without the creation lock: a singleton's teardown may wait
  // for work that itself looks singletons up on other threads.
  std::vector<std::shared_ptr<ScopedSingletonBase>> newestFirst;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    newestFirst.assign(singletons_.rbegin(), singletons_.rend());
  }
  for (auto& s : newestFirst) s->teardown();
  valid_.store(false, std::memory_order_release);
  for (auto& s : newestFirst) s->releaseResources();
  afterTeardown();
  std::list<std::shared_ptr<ScopedSingletonBase>> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    index_.clear();
    dropped.swap(singletons_);
  }
  newestFirst.clear();
  dropped.clear();
}

}  // namespace ombrix
