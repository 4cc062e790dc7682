/*
 * Keeps a table of space users per session, keyed by user id, and destroys their handles on
 * removal or when the session goes. Storing a user also registers the manager as an observer of
 * the session, which is what later triggers the cleanup. Table changes happen under the mutex,
 * while handles are destroyed after it is released.
 */
#include "spatial_anchors/sim_user_service.h"

#include <cctype>
#include <vector>

#include "logs/sim_log.h"
#include "sim_configuration_registry.h"
#include "sim_handle_impl.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "sim_space_user_data.h"

namespace tessaly {

namespace {

using SpaceUserHandles = XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>;

// Gives log messages a number that fits the %llu format.
unsigned long long handleNumber(const std::shared_ptr<XrSpaceUserQVData>& user) {
  return static_cast<unsigned long long>(handleValue(user->getHandle()));
}

}  // namespace

// The source type is read from the configuration once, so a later configuration change does not
// affect this manager.
UserManager::UserManager()
    : sourceType_(getUserIdSourceTypeFromString(ConfigurationRegistry::instance()->userIdSourceType())) {}

UserIdSourceType UserManager::getUserIdSourceTypeFromString(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower == "generated" ? UserIdSourceType::Generated : UserIdSourceType::Default;
}

bool UserManager::hasUser(const std::shared_ptr<XrSessionData>& session,
                          const std::shared_ptr<XrSpaceUserQVData>& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto table = users_.find(OrderedWeakPtr<XrSessionData>(session));
  if (table == users_.end()) {
    return false;
  }
  const std::uint64_t id = user->getThisUserID();
  auto stored = table->second.find(id);
  if (stored == table->second.end()) {
    return false;
  }
  // Matching ids are not enough: handles are compared too. If handle A was stored under id 42 and
  // handle B asks with id 42, the answer is false and A is named in the warning.
  if (stored->second->getHandle() == user->getHandle()) {
    return true;
  }
  SIM_LOG(Warning, "User id: %llu is already in use in session %p (old user handle: %llu)",
          static_cast<unsigned long long>(id), static_cast<void*>(session.get()), handleNumber(stored->second));
  return false;
}

void UserManager::setUser(const std::shared_ptr<XrSessionData>& session,
                          const std::shared_ptr<XrSpaceUserQVData>& user) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UserTable& table = users_[OrderedWeakPtr<XrSessionData>(session)];
    const std::uint64_t id = user->getThisUserID();
    auto stored = table.find(id);
    // The warning appears for any earlier entry, even when the same handle is stored twice.
    if (stored != table.end()) {
      SIM_LOG(Warning, "User id: %llu is already in use in session %p (old user handle: %llu), replacing with handle %llu",
              static_cast<unsigned long long>(id), static_cast<void*>(session.get()), handleNumber(stored->second),
              handleNumber(user));
    }
    // The replaced user loses its place here but its handle is not destroyed. After A and then B
    // are stored under id 42, removeUser called with A destroys B.
    table[id] = user;
  }
  // Called after the lock is released, so the manager's mutex is not held while the session
  // handles the registration.
  session->addDestroyObserver(this);
}

void UserManager::removeUser(const std::shared_ptr<XrSessionData>& session,
                             const std::shared_ptr<XrSpaceUserQVData>& user) {
  std::shared_ptr<XrSpaceUserQVData> stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto table = users_.find(OrderedWeakPtr<XrSessionData>(session));
    if (table == users_.end()) {
      return;
    }
    auto entry = table->second.find(user->getThisUserID());
    if (entry == table->second.end()) {
      return;
    }
    stored = entry->second;
    table->second.erase(entry);
    // Dropping an empty table keeps sessions without users out of the map.
    if (table->second.empty()) {
      users_.erase(table);
    }
  }
  // The stored handle, whether or not it is the one passed in; destroyed
  // outside the lock because its observers may call back in.
  SpaceUserHandles::destroyHandle(stored->getHandle());
}

void UserManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  std::vector<std::shared_ptr<XrSpaceUserQVData>> users;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto table = users_.find(OrderedWeakPtr<XrSessionData>(session));
    if (table == users_.end()) {
      return;
    }
    for (auto& entry : table->second) {
      // The shared pointers collected here keep the records alive after their table is erased,
      // until their handles are destroyed below.
      users.push_back(entry.second);
    }
    users_.erase(table);
  }
  for (const auto& user : users) {
    SpaceUserHandles::destroyHandle(user->getHandle());
  }
}

UserManager* UserService::instance() {
  // Gives the service manager an accessible constructor, as UserService's own is protected.
  struct make_shared_enabler : UserService {};
  return ServiceManager::getInstance().getService<UserService, make_shared_enabler>().get();
}

}  // namespace tessaly
