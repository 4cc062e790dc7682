#include "sim_service_manager.h"

#include "logs/sim_log.h"
#include "sim_process_end.h"

namespace tessaly {

ServiceManager& ServiceManager::getInstance() {
  // Built on first use (possibly during another file's static set-up). The
  // registry itself is never destroyed, so that threads still inside the
  // runtime when the process ends keep finding their services; its services
  // are destroyed when the library is unloaded or the process exits, unless
  // the process ends with OpenXR handles alive: they are then left to the
  // operating system, reachable from here.
  static ServiceManager* const registry = new ServiceManager;
  static struct Teardown {
    ~Teardown() {
      if (!process_end::leaveRecordsAtExit()) {
        registry->cleanup();
      }
    }
  } teardown;
  return *registry;
}

ServiceManager::ServiceManager() { services_.max_load_factor(1.0f); }

ServiceManager::~ServiceManager() { cleanup(); }

void ServiceManager::cleanup() {
  constexpr std::size_t kFromEnd = static_cast<std::size_t>(-1);
  int rounds = 1000000;
  std::size_t searchPosition = kFromEnd;
  while (rounds >= 2) {
    std::shared_ptr<IService> picked;
    {
      ExclusiveLock lock(mutex_);
      if (services_.empty()) {
        creationOrder_.clear();
        return;
      }
      std::size_t index = (searchPosition == kFromEnd) ? creationOrder_.size() : searchPosition;
      bool found = false;
      while (index > 0) {
        --index;
        auto it = services_.find(creationOrder_[index]);
        if (it != services_.end()) {
          picked = std::move(it->second);
          services_.erase(it);
          searchPosition = index;
          found = true;
          break;
        }
      }
      if (!found) {
        // Only services re-created during teardown remain: take them in map order.
        auto it = services_.begin();
        picked = std::move(it->second);
        services_.erase(it);
        searchPosition = 0;
      }
    }
    // The last reference goes here, outside the lock: a destructor may fetch services.
    picked.reset();
    --rounds;
  }
  HandleLog(LogLevel::Error, __FILE__, __LINE__, "Failed to destroy all the services. Circular dependency detected.");
}

}  // namespace tessaly
