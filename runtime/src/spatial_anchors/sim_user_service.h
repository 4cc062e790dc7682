#pragma once

// The space users of each session: which XrSpaceUserQV handle stands for
// which user id. Two handles with one id are reported, a session's users are
// destroyed with the session, and every table is guarded by the manager's
// mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"

namespace tessaly {

class XrSessionData;
class XrSpaceUserQVData;

enum class UserIdSourceType : std::int32_t {
  Default = 0,
  Generated = 1,
};

class UserManager : public IDestroyObserver<XrSessionData> {
 public:
  UserManager();
  ~UserManager() override = default;

  // Whether the session's table holds this very space user under its id;
  // another handle under the id is reported with a warning.
  bool hasUser(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrSpaceUserQVData>& user);
  // Stores the space user under its id, replacing (not destroying) an earlier one.
  void setUser(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrSpaceUserQVData>& user);
  // Destroys and forgets the space user stored under this user's id.
  void removeUser(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrSpaceUserQVData>& user);
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  // "generated" in any case gives Generated; everything else Default.
  static UserIdSourceType getUserIdSourceTypeFromString(const std::string& text);
  UserIdSourceType userIdSourceType() const { return sourceType_; }

 private:
  using UserTable = std::unordered_map<std::uint64_t, std::shared_ptr<XrSpaceUserQVData>>;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, UserTable> users_;
  UserIdSourceType sourceType_ = UserIdSourceType::Default;
  std::mutex mutex_;
};

class UserService : public UserManager, public IService {
 public:
  static UserManager* instance();
  ~UserService() override = default;

 protected:
  UserService() = default;
};

}  // namespace tessaly
