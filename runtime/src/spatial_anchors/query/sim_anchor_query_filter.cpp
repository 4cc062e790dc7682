#include "spatial_anchors/query/sim_anchor_query_filter.h"

namespace tessaly {

AnchorQueryFilter::AnchorQueryFilter(AnchorQueryFilterData inclusion, AnchorQueryFilterData exclusion)
    : inclusion_(std::move(inclusion)), exclusion_(std::move(exclusion)) {}

std::shared_ptr<AnchorQueryFilter> AnchorQueryFilter::ConstructFilter(AnchorQueryFilterData inclusion,
                                                                      AnchorQueryFilterData exclusion) {
  return std::shared_ptr<AnchorQueryFilter>(new AnchorQueryFilter(std::move(inclusion), std::move(exclusion)));
}

AnchorQueryLocation AnchorQueryFilter::getLocation() const {
  return inclusion_.location.value_or(AnchorQueryLocation::Local);
}

bool AnchorQueryFilter::passesUuid(const AnchorUuid& uuid) const {
  if (!inclusion_.uuids.empty() && inclusion_.uuids.count(uuid) == 0) return false;
  if (!exclusion_.uuids.empty() && exclusion_.uuids.count(uuid) != 0) return false;
  return true;
}

bool AnchorQueryFilter::passesComponentType(XrSpaceComponentTypeQV type) const {
  if (!inclusion_.componentTypes.empty() && inclusion_.componentTypes.count(type) == 0) return false;
  if (!exclusion_.componentTypes.empty() && exclusion_.componentTypes.count(type) != 0) return false;
  return true;
}

}  // namespace tessaly
