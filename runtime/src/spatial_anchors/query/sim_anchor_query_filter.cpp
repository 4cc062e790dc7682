/*
 * Turns OpenXR query and discovery requests into a filter and tests uuids and component types
 * against it. Each request overload of ConstructFilter has a parser fill local data and then moves
 * that into the two-sided overload, because the members are const once the object exists. The
 * parsers copy what they read, so a filter keeps no pointer into the application's request. The
 * pass tests read both sides, while getLocation reads the inclusion side alone.
 */
#include "spatial_anchors/query/sim_anchor_query_filter.h"

#include <cstring>

#include "logs/sim_log.h"

namespace tessaly {

AnchorQueryFilter::AnchorQueryFilter(AnchorQueryFilterData inclusion, AnchorQueryFilterData exclusion)
    : inclusion_(std::move(inclusion)), exclusion_(std::move(exclusion)) {}

std::shared_ptr<AnchorQueryFilter> AnchorQueryFilter::ConstructFilter(AnchorQueryFilterData inclusion,
                                                                      AnchorQueryFilterData exclusion) {
  // The constructor is private, which std::make_shared cannot reach, so the object is allocated
  // with new.
  return std::shared_ptr<AnchorQueryFilter>(new AnchorQueryFilter(std::move(inclusion), std::move(exclusion)));
}

namespace {

template <class U>
AnchorUuid toAnchorUuid(const U& uuid) {
  AnchorUuid out{};
  // The size comes from the source, so its data must be an array, not a pointer, and the
  // destination must be at least as large.
  std::memcpy(out.data, uuid.data, sizeof(uuid.data));
  return out;
}

}  // namespace

std::shared_ptr<AnchorQueryFilter> AnchorQueryFilter::ConstructFilter(const XrSpaceQueryInfoQV* info) {
  AnchorQueryFilterData inclusion;
  AnchorQueryFilterData exclusion;
  // A null request leaves both sides empty, giving a filter that rejects nothing.
  if (info != nullptr) {
    ParseSpaceFilterInfo(info->filter, inclusion);
    ParseSpaceFilterInfo(info->excludeFilter, exclusion);
  }
  return ConstructFilter(std::move(inclusion), std::move(exclusion));
}

std::shared_ptr<AnchorQueryFilter> AnchorQueryFilter::ConstructFilter(const XrSpaceDiscoveryInfoVEXA* info) {
  AnchorQueryFilterData inclusion;
  ParseSpaceDiscoveryInfo(info, inclusion);
  return ConstructFilter(std::move(inclusion), AnchorQueryFilterData{});
}

// Walks the next chain and adds to data. Sets accumulate and single values are overwritten:
// component filters for LOCATABLE and then STORABLE leave both in the set, while of two group
// filters the later one stands.
void AnchorQueryFilter::ParseSpaceFilterInfo(const XrSpaceFilterInfoBaseHeaderQV* first, AnchorQueryFilterData& data) {
  for (auto* header = first; header != nullptr;
       header = static_cast<const XrSpaceFilterInfoBaseHeaderQV*>(header->next)) {
    switch (static_cast<std::int64_t>(header->type)) {
      case XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV: {
        const auto* location = reinterpret_cast<const XrSpaceStorageLocationFilterInfoQV*>(header);
        // Any other location value leaves data.location as it was.
        if (location->location == XR_SPACE_STORAGE_LOCATION_LOCAL_QV) {
          data.location = AnchorQueryLocation::Local;
        } else if (location->location == XR_SPACE_STORAGE_LOCATION_CLOUD_QV) {
          data.location = AnchorQueryLocation::Cloud;
        }
        break;
      }
      case XR_TYPE_SPACE_COMPONENT_FILTER_INFO_QV:
        data.componentTypes.insert(reinterpret_cast<const XrSpaceComponentFilterInfoQV*>(header)->componentType);
        break;
      case XR_TYPE_SPACE_UUID_FILTER_INFO_QV: {
        const auto* uuids = reinterpret_cast<const XrSpaceUuidFilterInfoQV*>(header);
        // A null array adds nothing whatever its count, and an empty uuid set places no limit.
        for (uint32_t i = 0; uuids->uuids != nullptr && i < uuids->uuidCount; ++i) {
          data.uuids.insert(toAnchorUuid(uuids->uuids[i]));
        }
        break;
      }
      case XR_TYPE_SPACE_GROUP_UUID_FILTER_INFO_VEXA: {
        const auto* group = reinterpret_cast<const XrSpaceGroupUuidFilterInfoVEXA*>(header);
        data.groupUuid = toAnchorUuid(group->groupUuid);
        break;
      }
      default:
        break;
    }
  }
}

void AnchorQueryFilter::ParseSpaceDiscoveryInfo(const XrSpaceDiscoveryInfoVEXA* info, AnchorQueryFilterData& data) {
  if (info == nullptr || info->filters == nullptr) {
    return;
  }
  // Discovery passes an array of pointers, not a chain, so null entries are skipped and next is
  // not followed.
  for (uint32_t i = 0; i < info->filterCount; ++i) {
    const XrSpaceFilterBaseHeaderVEXA* filter = info->filters[i];
    if (filter == nullptr) {
      continue;
    }
    switch (static_cast<std::int64_t>(filter->type)) {
      case XR_TYPE_SPACE_FILTER_COMPONENT_VEXA:
        data.componentTypes.insert(reinterpret_cast<const XrSpaceFilterComponentVEXA*>(filter)->componentType);
        break;
      case XR_TYPE_SPACE_FILTER_UUID_VEXA: {
        const auto* uuids = reinterpret_cast<const XrSpaceFilterUuidVEXA*>(filter);
        for (uint32_t k = 0; uuids->uuids != nullptr && k < uuids->uuidCount; ++k) {
          data.uuids.insert(toAnchorUuid(uuids->uuids[k]));
        }
        break;
      }
      default:
        SIM_LOG(Warning, "Unknown discover spaces filter type. Structure type ID (%d)", static_cast<int>(filter->type));
        break;
    }
  }
}

AnchorQueryLocation AnchorQueryFilter::getLocation() const {
  return inclusion_.location.value_or(AnchorQueryLocation::Local);
}

bool AnchorQueryFilter::passesUuid(const AnchorUuid& uuid) const {
  // Exclusion wins over inclusion: with {A, B} included and {B} excluded, A passes, B fails the
  // second test and C the first.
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
