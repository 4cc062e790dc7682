#pragma once

// The sharing client of a runtime without a sharing backend: every cloud,
// sharing and colocation operation fails with a fixed OpenXR result, so
// requests complete with an error instead of hanging. The service binds to
// the first live session it is given (logging once per bound session); the
// binding is guarded by a lock of its own (the session guards its observer
// set, which worker threads join while the application may destroy the
// session), and an empty session leaves it unbound.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_service.h"
#include "sim_session_data.h"
#include "spatial_anchors/sim_anchor_components.h"
#include "utils/sim_expected.h"

namespace tessaly {

struct ColocationSession {
  AnchorUuid uuid{};
  std::vector<std::uint8_t> metadata;
};

class LocalSharingClientService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  struct QueryResultAnchor {
    AnchorUuid uuid{};
    XrPosef pose{};
  };

  static LocalSharingClientService* instance(const std::shared_ptr<XrSessionData>& session);

  void init(const std::shared_ptr<XrSessionData>& session);
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  virtual XrResult saveSpaces(const std::vector<AnchorUuid>& uuids);
  virtual XrResult querySpaces(const std::vector<AnchorUuid>& uuids, std::vector<QueryResultAnchor>& results);
  virtual XrResult eraseSpaces(const std::vector<AnchorUuid>& uuids);
  virtual XrResult shareSpaces(const std::vector<AnchorUuid>& uuids, const std::vector<XrSpaceUserQV>& users);
  virtual XrResult shareAnchorsWithGroups(const std::vector<AnchorUuid>& uuids, const std::vector<AnchorUuid>& groups);
  virtual Expected<std::vector<QueryResultAnchor>> getAnchorsSharedWithGroup(const AnchorUuid& group);
  virtual XrResult startColocationAdvertisement(const AnchorUuid& uuid, const std::vector<std::uint8_t>& metadata);
  virtual XrResult stopColocationAdvertisement(const AnchorUuid& uuid);
  virtual Expected<std::vector<ColocationSession>> getColocationSessions();

  // Whether a live session is bound.
  bool isBound() const;

 protected:
  LocalSharingClientService() = default;

 private:
  mutable std::mutex bindMutex;
  std::weak_ptr<XrSessionData> session_;
};

}  // namespace tessaly
