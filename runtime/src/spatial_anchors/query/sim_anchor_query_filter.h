#pragma once

// The selection of an anchor query or discovery: which uuids, which component
// types, where to look and which sharing group. An inclusion side and an
// exclusion side; an empty set on either side rejects nothing. Immutable once
// built and shared between threads by pointer.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly {

enum class AnchorQueryLocation : std::uint8_t { Local = 0, Cloud = 1 };

struct AnchorQueryFilterData {
  std::unordered_set<XrSpaceComponentTypeQV> componentTypes;
  std::unordered_set<AnchorUuid, AnchorUuidHash> uuids;
  std::optional<AnchorQueryLocation> location;
  std::optional<AnchorUuid> groupUuid;
};

class AnchorQueryFilter {
 public:
  // A filter from its two sides, inclusion first.
  static std::shared_ptr<AnchorQueryFilter> ConstructFilter(AnchorQueryFilterData inclusion,
                                                            AnchorQueryFilterData exclusion = {});

  // A filter from a query request: its `filter` chain fills the inclusion
  // side and its `excludeFilter` chain the exclusion side. The caller has
  // checked the pointer and the structure type.
  static std::shared_ptr<AnchorQueryFilter> ConstructFilter(const XrSpaceQueryInfoQV* info);
  // A filter from a discovery request: its filters fill the inclusion side
  // only; a filter of unknown type is logged and skipped.
  static std::shared_ptr<AnchorQueryFilter> ConstructFilter(const XrSpaceDiscoveryInfoVEXA* info);

  // The inclusion side's location, Local when it names none.
  AnchorQueryLocation getLocation() const;
  const AnchorQueryFilterData& getInclusionFilter() const { return inclusion_; }
  const AnchorQueryFilterData& getExclusionFilter() const { return exclusion_; }

  // Whether an anchor uuid / a component type passes both sides.
  bool passesUuid(const AnchorUuid& uuid) const;
  bool passesComponentType(XrSpaceComponentTypeQV type) const;

 private:
  static void ParseSpaceFilterInfo(const XrSpaceFilterInfoBaseHeaderQV* first, AnchorQueryFilterData& data);
  static void ParseSpaceDiscoveryInfo(const XrSpaceDiscoveryInfoVEXA* info, AnchorQueryFilterData& data);

  AnchorQueryFilter(AnchorQueryFilterData inclusion, AnchorQueryFilterData exclusion);

  const AnchorQueryFilterData inclusion_;
  const AnchorQueryFilterData exclusion_;
};

}  // namespace tessaly
