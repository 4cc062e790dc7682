#pragma once

// Anchor spaces: the only place that makes the XrSpace through which an
// application sees an anchor, and the two-way mapping between anchor uuids and
// those spaces. An anchor space is a local reference space whose pose offset
// is the anchor's pose; destroying it destroys the anchor. The nil uuid
// stands for "no anchor" and XR_NULL_HANDLE for "no space" in every lookup.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_handle_data.h"
#include "sim_service.h"
#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly {

class XrSessionData;
class XrSpaceData;

class AnchorSpacesService : public IService, public IDestroyObserver<XrSpaceData> {
 public:
  static AnchorSpacesService* instance();
  ~AnchorSpacesService() override = default;

  // A new anchor space for `uuid` at `pose`; XR_NULL_HANDLE when the space
  // cannot be made (then nothing is recorded).
  virtual XrSpace createSpaceForUUID(const std::shared_ptr<XrSessionData>& session, AnchorUuid uuid,
                                     const XrPosef& pose);
  // The same, with the space creation's result written to `result`.
  XrSpace createSpaceForUUID(const std::shared_ptr<XrSessionData>& session, AnchorUuid uuid, const XrPosef& pose,
                             XrResult& result);
  // Forgets the space and its uuid's space entry.
  virtual void removeSpace(XrSpace space);
  // A space is being destroyed: forget it and destroy its anchor.
  void onDestroyHandle(const std::shared_ptr<XrSpaceData>& data) override;
  virtual AnchorUuid getUUIDFromSpace(XrSpace space) const;
  virtual std::vector<AnchorUuid> getUUIDsFromSpaces(const XrSpace* spaces, uint32_t count) const;
  virtual XrSpace getSpaceFromUUID(AnchorUuid uuid) const;
  virtual std::vector<XrSpace> getSpacesFromUUIDs(const std::vector<AnchorUuid>& uuids) const;

 protected:
  AnchorSpacesService() = default;

 private:
  std::unordered_map<XrSpace, AnchorUuid> spaceToUuid;
  std::unordered_map<AnchorUuid, XrSpace, AnchorUuidHash> uuidToSpace;
  mutable std::recursive_mutex mutex;
};

namespace utils {
XrUuid to_xruuid(const AnchorUuid& uuid);
AnchorUuid to_uuid(const XrUuid& uuid);
// The 36-character lower-case text form.
std::string to_string(const AnchorUuid& uuid);
// Parses exactly the 36-character form (either case); throws boost::bad_lexical_cast otherwise.
AnchorUuid to_uuid(const std::string& text);
}  // namespace utils

namespace anchor_utils {
void uuidToXRExtUuid(const AnchorUuid& uuid, XrUuid& out);
void xrUuidToAnchorUuid(const XrUuid& uuid, AnchorUuid& out);
std::string to_string(const AnchorUuid& uuid);
AnchorUuid to_uuid(const std::string& text);
// Whether the handle is a live space of the object registry.
bool isRegisteredSpace(XrSpace space);
// Whether the space is an anchor space whose component of `type` is enabled
// and settled: XR_ERROR_HANDLE_INVALID for a null or unknown handle,
// XR_ERROR_VALIDATION_FAILURE for a space that is no anchor space.
XrResult validateSpaceComponent(XrSpace space, XrSpaceComponentTypeQV type);
// XR_SUCCESS for the ten component types, otherwise XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV.
XrResult validateComponentType(XrSpaceComponentTypeQV type);
// The persistent data directory joined with the core configuration's string
// value under `key` (an absolute value stands alone); empty when the key is
// absent. A value that is no string throws the JSON library's type error.
std::filesystem::path GetFilePath(const std::string& key);
}  // namespace anchor_utils

}  // namespace tessaly
