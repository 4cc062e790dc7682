/*
 * Creates the spaces that stand for anchors, keeps a map in each direction between space and uuid,
 * and converts and checks the identifiers. Creation fills both maps and registers the service as
 * destroy observer; the destruction of a space comes back through onDestroyHandle, which clears
 * the entries and passes the uuid to the anchor registry. One recursive mutex guards both maps.
 * The component check at the end builds on this, going from handle to uuid to component status.
 */
#include "spatial_anchors/sim_anchor_spaces.h"

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim_configuration_registry.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "spatial_anchors/sim_anchor_service.h"

namespace tessaly {

AnchorSpacesService* AnchorSpacesService::instance() {
  struct make_shared_enabler : AnchorSpacesService {};
  return ServiceManager::getInstance().getService<AnchorSpacesService, make_shared_enabler>().get();
}

XrSpace AnchorSpacesService::createSpaceForUUID(const std::shared_ptr<XrSessionData>& session, AnchorUuid uuid,
                                                const XrPosef& pose) {
  // The result code is dropped here; a failure shows only as XR_NULL_HANDLE.
  XrResult result = XR_SUCCESS;
  return createSpaceForUUID(session, uuid, pose, result);
}

XrSpace AnchorSpacesService::createSpaceForUUID(const std::shared_ptr<XrSessionData>& session, AnchorUuid uuid,
                                                const XrPosef& pose, XrResult& result) {
  XrSpace space = XR_NULL_HANDLE;
  // The handle is made before the lock is taken, and the maps are touched only once it exists, so
  // a failure leaves nothing to undo.
  result = XrHandleImpl<XrSpace_T*, XrSpaceData>::createHandle(space, session, XR_REFERENCE_SPACE_TYPE_LOCAL, pose);
  if (XR_FAILED(result)) {
    return XR_NULL_HANDLE;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    spaceToUuid.emplace(space, uuid);
    uuidToSpace.emplace(uuid, space);
  }
  // This registration ties the anchor's life to the space: without it, destroying the handle would
  // leave the map entries and the anchor behind.
  if (auto record = ObjectRegistry::getInstance()->getPtr(space)) {
    record->addDestroyObserver(this);
  }
  return space;
}

void AnchorSpacesService::removeSpace(XrSpace space) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = spaceToUuid.find(space);
  if (it == spaceToUuid.end()) {
    return;
  }
  // The uuid entry goes first, because it->second is the key and is no longer valid once `it` has
  // been erased.
  uuidToSpace.erase(it->second);
  spaceToUuid.erase(it);
}

void AnchorSpacesService::onDestroyHandle(const std::shared_ptr<XrSpaceData>& data) {
  const XrSpace space = data->getHandle();
  // Read before removeSpace, which erases the entry the uuid comes from.
  const AnchorUuid uuid = getUUIDFromSpace(space);
  removeSpace(space);
  // Nil means the space had no entry, for instance after an earlier removeSpace; no anchor is
  // destroyed then. This method holds no lock of its own during destroyAnchor.
  if (!uuid.is_nil()) {
    AnchorService::instance()->destroyAnchor(uuid);
  }
}

AnchorUuid AnchorSpacesService::getUUIDFromSpace(XrSpace space) const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = spaceToUuid.find(space);
  return it == spaceToUuid.end() ? AnchorUuid{} : it->second;
}

// Holds the mutex across the loop so that the answers come from one state of the map;
// getUUIDFromSpace locks it again, which needs a recursive mutex. Result i belongs to spaces[i],
// with the nil uuid for an unknown space, and `spaces` must have `count` readable elements.
std::vector<AnchorUuid> AnchorSpacesService::getUUIDsFromSpaces(const XrSpace* spaces, uint32_t count) const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::vector<AnchorUuid> uuids;
  uuids.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uuids.push_back(getUUIDFromSpace(spaces[i]));
  }
  return uuids;
}

XrSpace AnchorSpacesService::getSpaceFromUUID(AnchorUuid uuid) const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = uuidToSpace.find(uuid);
  return it == uuidToSpace.end() ? XrSpace{XR_NULL_HANDLE} : it->second;
}

// Works like getUUIDsFromSpaces in the other direction: order and duplicates are kept, and an
// unknown uuid gives XR_NULL_HANDLE in its place.
std::vector<XrSpace> AnchorSpacesService::getSpacesFromUUIDs(const std::vector<AnchorUuid>& uuids) const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::vector<XrSpace> spaces;
  spaces.reserve(uuids.size());
  for (const AnchorUuid& uuid : uuids) {
    spaces.push_back(getSpaceFromUUID(uuid));
  }
  return spaces;
}

namespace utils {

XrUuid to_xruuid(const AnchorUuid& uuid) {
  XrUuid out{};
  // The bytes are copied in order with no swapping, so converting there and back gives the same
  // uuid.
  std::memcpy(out.data, uuid.data, sizeof(out.data));
  return out;
}

AnchorUuid to_uuid(const XrUuid& uuid) {
  AnchorUuid out{};
  std::memcpy(out.data, uuid.data, sizeof(uuid.data));
  return out;
}

std::string to_string(const AnchorUuid& uuid) { return boost::uuids::to_string(uuid); }

AnchorUuid to_uuid(const std::string& text) {
  // Exactly 8-4-4-4-12 hexadecimal digits: no braces, no white space.
  bool wellFormed = text.size() == 36;
  for (size_t i = 0; wellFormed && i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the first hyphen at 8, the next at 8 + 1 + 4 = 13,
    // then at 18 and 23; the last group fills 24 to 35.
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    wellFormed = hyphenPlace ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!wellFormed) {
    throw boost::bad_lexical_cast(typeid(std::string), typeid(AnchorUuid));
  }
  return boost::lexical_cast<AnchorUuid>(text);
}

}  // namespace utils

namespace anchor_utils {

void uuidToXRExtUuid(const AnchorUuid& uuid, XrUuid& out) { out = utils::to_xruuid(uuid); }
void xrUuidToAnchorUuid(const XrUuid& uuid, AnchorUuid& out) { out = utils::to_uuid(uuid); }
std::string to_string(const AnchorUuid& uuid) { return utils::to_string(uuid); }
AnchorUuid to_uuid(const std::string& text) { return utils::to_uuid(text); }

XrResult validateComponentType(XrSpaceComponentTypeQV type) {
  // The component manager's visiting order doubles as the list of known types, so a type added
  // there is accepted here as well.
  const auto& types = AnchorComponentManager::visitingOrder();
  return std::find(types.begin(), types.end(), type) != types.end() ? XR_SUCCESS
                                                                     : XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
}

bool isRegisteredSpace(XrSpace space) { return ObjectRegistry::getInstance()->isHandleRegistered(space); }

// The tests run from handle to anchor, type, presence, pending change and enabled flag, and the
// first failure decides the code.
XrResult validateSpaceComponent(XrSpace space, XrSpaceComponentTypeQV type) {
  if (space == XR_NULL_HANDLE || !isRegisteredSpace(space)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  if (uuid.is_nil()) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (XR_FAILED(validateComponentType(type))) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  const auto status = AnchorService::instance()->getComponentStatus(uuid, type);
  if (!status) {
    return XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
  }
  // Tested before the enabled flag: a component that is enabled but still changing is reported as
  // pending.
  if (status->changePending) {
    return XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_QV;
  }
  if (!status->enabled) {
    return XR_ERROR_SPACE_COMPONENT_NOT_ENABLED_QV;
  }
  return XR_SUCCESS;
}

std::filesystem::path GetFilePath(const std::string& key) {
  // A copy of the configuration, so the test for the key and the read below see the same content.
  const nlohmann::json config = ConfigurationRegistry::instance()->getCoreConfigJson();
  if (!config.is_object() || !config.contains(key)) {
    return {};
  }
  return std::filesystem::path(ConfigurationRegistry::instance()->getPersistDir()) /
         config.at(key).get<std::string>();
}

}  // namespace anchor_utils
}  // namespace tessaly
