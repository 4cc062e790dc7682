// The per-session objects of the anchor request services: made on a session's
// first request, dropped when the session is destroyed, so a later session
// (even one whose record lands at the same address) starts clean.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sim_session_data.h"
#include "spatial_anchors/requests/sim_anchor_discovery.h"
#include "spatial_anchors/requests/sim_anchor_persistence.h"
#include "spatial_anchors/requests/sim_colocation_discovery.h"
#include "spatial_anchors/requests/sim_spatial_entity_sharing.h"

namespace tessaly {
namespace {

struct ServiceRow {
  const char* name;
  std::function<void(const std::shared_ptr<XrSessionData>&)> use;
  std::function<std::size_t()> count;
};

TEST(AnchorRequestServices, PerSessionObjectsGoWithTheirSession) {
  const std::vector<ServiceRow> rows = {
      {"persistence",
       [](const auto& s) { AnchorPersistenceService::instance()->createOrGetInstance(s); },
       [] { return AnchorPersistenceService::instance()->sessionCount(); }},
      {"discovery", [](const auto& s) { AnchorDiscoveryService::instance()->createOrGetInstance(s); },
       [] { return AnchorDiscoveryService::instance()->sessionCount(); }},
      {"group sharing",
       [](const auto& s) {
         XrAsyncRequestIdQV id = 0;
         // Refused by its checks (no info), yet the session's object is made.
         SpatialEntitySharingService::instance()->shareAnchors(s, nullptr, &id, {});
       },
       [] { return SpatialEntitySharingService::instance()->sessionCount(); }},
      {"colocation", [](const auto& s) { ColocationDiscoveryService::instance()->createOrGetInstance(s); },
       [] { return ColocationDiscoveryService::instance()->sessionCount(); }},
  };
  for (const ServiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = row.count();
    auto first = std::make_shared<XrSessionData>(XR_NULL_HANDLE);
    auto second = std::make_shared<XrSessionData>(XR_NULL_HANDLE);
    row.use(first);
    row.use(first);
    row.use(second);
    EXPECT_EQ(row.count(), before + 2);
    first->destroyHandle();
    EXPECT_EQ(row.count(), before + 1);
    second->destroyHandle();
    EXPECT_EQ(row.count(), before);
    row.use(nullptr);  // an unregistered session keeps nothing
    EXPECT_EQ(row.count(), before);
  }
}

}  // namespace
}  // namespace tessaly
