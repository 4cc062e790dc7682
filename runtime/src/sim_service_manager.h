#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "sim_service.h"

namespace tessaly {

// The one registry of process-wide services. It maps a service type to the
// shared-owned object serving it, creates services lazily (outside its lock, so
// constructors may fetch other services) and, at unload, destroys them in
// reverse order of registration, each outside the lock.
class ServiceManager {
 public:
  using TypeKey = std::uint64_t;
  using ExclusiveLock = std::unique_lock<std::shared_mutex>;

  // The registry of the process.
  static ServiceManager& getInstance();

  ServiceManager();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  template <typename T>
  static TypeKey typeKey() {
    return static_cast<TypeKey>(typeid(T).hash_code());
  }

  // The service registered under T, created as a new Impl on first use.
  template <typename T, typename Impl = T>
  std::shared_ptr<T> getService() {
    const TypeKey key = typeKey<T>();
    {
      std::shared_lock lock(mutex_);
      auto it = services_.find(key);
      if (it != services_.end()) {
        return std::dynamic_pointer_cast<T>(it->second);
      }
    }
    // Constructed without the lock: the constructor may fetch other services.
    std::shared_ptr<T> created = std::make_shared<Impl>();
    ExclusiveLock lock(mutex_);
    auto it = services_.find(key);
    if (it != services_.end()) {
      std::shared_ptr<T> registered = std::dynamic_pointer_cast<T>(it->second);
      lock.unlock();
      return registered;  // `created` is dropped here, outside the lock
    }
    return setService<T>(std::move(created), &lock);
  }

  // Registers `service` under T (replacing any earlier entry). `heldLock`, when
  // given, is the caller's exclusive lock on this registry.
  template <typename T, typename U>
  std::shared_ptr<T> setService(std::shared_ptr<U> service, ExclusiveLock* heldLock = nullptr) {
    ExclusiveLock ownLock;
    if (heldLock == nullptr) {
      ownLock = ExclusiveLock(mutex_);
    }
    const TypeKey key = typeKey<T>();
    services_.erase(key);
    std::shared_ptr<IService> base = std::static_pointer_cast<IService>(std::move(service));
    services_.emplace(key, base);
    creationOrder_.push_back(key);
    return std::dynamic_pointer_cast<T>(base);
  }

  // Whether a service is registered under T; never creates one.
  template <typename T>
  bool hasService() const {
    std::shared_lock lock(mutex_);
    return services_.find(typeKey<T>()) != services_.end();
  }

  // Destroys every service, most recently registered first.
  void cleanup();

 private:
  struct KeyHash {
    std::size_t operator()(TypeKey key) const noexcept { return static_cast<std::size_t>(key); }
  };

  mutable std::shared_mutex mutex_;
  std::vector<TypeKey> creationOrder_;
  std::unordered_map<TypeKey, std::shared_ptr<IService>, KeyHash> services_;
};

}  // namespace tessaly
