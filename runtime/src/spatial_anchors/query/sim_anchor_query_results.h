#pragma once

// Found anchor uuids kept between a query's completion (on a worker thread)
// and the application's retrieval. Entries are keyed by session and request
// id, since every session's request counter starts at 1, and a session's
// entries are dropped when the session is destroyed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "sim_session_data.h"
#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly {

class AnchorQueryResultsService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  static AnchorQueryResultsService* instance();

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  // Starts watching the session so its entries go with it. Call on the thread
  // that owns the session (the one issuing the request).
  virtual void watchSession(const std::shared_ptr<XrSessionData>& session);
  virtual bool hasQuery(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId);
  virtual std::vector<AnchorUuid> retrieveByRequestId(const std::shared_ptr<XrSessionData>& session,
                                                      std::uint64_t requestId);
  // Appends to the entry (made when absent, also for an empty list).
  virtual XrResult addQueryResult(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                  const std::vector<AnchorUuid>& uuids);
  virtual bool removeQuery(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId);

 protected:
  AnchorQueryResultsService() = default;

 private:
  std::mutex mutex;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::unordered_map<std::uint64_t, std::vector<AnchorUuid>>> table;
};

}  // namespace tessaly
