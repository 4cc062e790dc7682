/*
 * Keeps a two-level table, session to request id to uuid list, behind one mutex that each method
 * touching the table holds for its whole call. A discovery appends with addQueryResult; the
 * retrieving side asks hasQuery, reads a copy and calls removeQuery once it has handed the list
 * out.
 */
#include "spatial_anchors/query/sim_anchor_query_results.h"

#include "sim_service_manager.h"

namespace tessaly {

AnchorQueryResultsService* AnchorQueryResultsService::instance() {
  // The constructor is protected; this local subclass gives the service manager a type it can
  // construct.
  struct make_shared_enabler : AnchorQueryResultsService {};
  return ServiceManager::getInstance().getService<AnchorQueryResultsService, make_shared_enabler>().get();
}

void AnchorQueryResultsService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(mutex);
  table.erase(OrderedWeakPtr<XrSessionData>(session));
}

void AnchorQueryResultsService::watchSession(const std::shared_ptr<XrSessionData>& session) {
  if (session) session->addDestroyObserver(this);
}

bool AnchorQueryResultsService::hasQuery(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(OrderedWeakPtr<XrSessionData>(session));
  return it != table.end() && it->second.count(requestId) != 0;
}

// Returns a copy, so the caller reads it without the lock. An unknown id and a stored empty list
// look the same here; hasQuery tells them apart.
std::vector<AnchorUuid> AnchorQueryResultsService::retrieveByRequestId(const std::shared_ptr<XrSessionData>& session,
                                                                       std::uint64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == table.end()) return {};
  auto entry = it->second.find(requestId);
  return entry == it->second.end() ? std::vector<AnchorUuid>{} : entry->second;
}

XrResult AnchorQueryResultsService::addQueryResult(const std::shared_ptr<XrSessionData>& session,
                                                   std::uint64_t requestId, const std::vector<AnchorUuid>& uuids) {
  std::lock_guard<std::mutex> lock(mutex);
  // Indexing creates absent levels. Adding {a, b} and then {b, c} under one id stores a, b, b, c,
  // since duplicates are kept.
  auto& list = table[OrderedWeakPtr<XrSessionData>(session)][requestId];
  list.insert(list.end(), uuids.begin(), uuids.end());
  return XR_SUCCESS;
}

bool AnchorQueryResultsService::removeQuery(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == table.end() || it->second.erase(requestId) == 0) return false;
  // Drops the session's key with its last request, so no empty inner map stays behind.
  if (it->second.empty()) table.erase(it);
  return true;
}

}  // namespace tessaly
