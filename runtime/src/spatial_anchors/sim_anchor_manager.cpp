/*
 * Keeps the registry of anchors, pairing a set of registered uuids with the component storages and
 * putting one mutex around both. The two halves are independent: adding a component does not
 * register its uuid, and registering a uuid adds no component. destroyAnchor clears both in one
 * locked step. New uuids come from makeRandomAnchorUuid, which touches no shared state.
 */
#include "spatial_anchors/sim_anchor_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/uuid/entropy_error.hpp>
#include <cerrno>

namespace tessaly {

AnchorUuid makeRandomAnchorUuid() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw boost::uuids::entropy_error(errno, "open /dev/urandom");
  }
  AnchorUuid uuid{};
  size_t filled = 0;
  // A read may deliver fewer bytes than asked: after 10 of 16, the next pass asks for 6 at offset
  // 10.
  while (filled < uuid.size()) {
    const ssize_t got = ::read(fd, uuid.data + filled, uuid.size() - filled);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) {
        continue;
      }
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw boost::uuids::entropy_error(error, "read");
    }
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  // The high half of byte 6 holds the version, 4 for random: 0xAB becomes 0x4B.
  uuid.data[6] = static_cast<uint8_t>((uuid.data[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, the RFC 4122 variant: 0xFF becomes 0xBF.
  uuid.data[8] = static_cast<uint8_t>((uuid.data[8] & 0x3F) | 0x80);
  return uuid;
}

void AnchorManager::createAnchor(AnchorUuid& uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  const AnchorUuid made = makeRandomAnchorUuid();
  anchorIds.insert(made);
  // Written last, so the caller's value is unchanged if generation or insertion throws.
  uuid = made;
}

void AnchorManager::createAnchorWithId(AnchorUuid uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  anchorIds.insert(uuid);
}

IAnchorComponent* AnchorManager::addComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type) {
  std::lock_guard<std::mutex> lock(mutex);
  return componentManager.addComponentByType(uuid, type);
}

void AnchorManager::copyComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type, const IAnchorComponent* source) {
  std::lock_guard<std::mutex> lock(mutex);
  componentManager.copyComponentByType(uuid, type, source);
}

void AnchorManager::destroyAnchor(AnchorUuid uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  componentManager.removeAllComponents(uuid);
  anchorIds.erase(uuid);
}

// The lock ends on return and does not protect later use of the pointer.
IAnchorComponent* AnchorManager::getComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type) const {
  std::lock_guard<std::mutex> lock(mutex);
  return componentManager.getComponentByType(uuid, type);
}

void AnchorManager::getAvailableComponents(AnchorUuid uuid, std::vector<XrSpaceComponentTypeQV>& out) const {
  std::lock_guard<std::mutex> lock(mutex);
  componentManager.getAvailableComponents(uuid, out);
}

void AnchorManager::getAllAnchorUUIDs(std::vector<AnchorUuid>& out) const {
  std::lock_guard<std::mutex> lock(mutex);
  out.reserve(out.size() + anchorIds.size());
  // The set iterates in sorted order, which gives callers the ascending sequence.
  out.insert(out.end(), anchorIds.begin(), anchorIds.end());
}

void AnchorManager::getAllAnchorsWithComponent(XrSpaceComponentTypeQV type, std::vector<AnchorUuid>& out) const {
  std::lock_guard<std::mutex> lock(mutex);
  componentManager.getAllAnchorsWithComponentType(type, out);
}

bool AnchorManager::isRegistered(AnchorUuid uuid) const {
  std::lock_guard<std::mutex> lock(mutex);
  return anchorIds.count(uuid) != 0;
}

std::optional<IAnchorComponent> AnchorManager::getComponentStatus(AnchorUuid uuid, XrSpaceComponentTypeQV type) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (const IAnchorComponent* component = componentManager.getComponentByType(uuid, type)) {
    // Copies just the base part, the two status flags, and drops kind-specific data such as a
    // pose. A type without a storage throws instead of giving an empty result.
    return *component;
  }
  return std::nullopt;
}

bool AnchorManager::updateComponentStatus(AnchorUuid uuid, XrSpaceComponentTypeQV type,
                                          const std::function<void(IAnchorComponent&)>& change) {
  std::lock_guard<std::mutex> lock(mutex);
  IAnchorComponent* component = componentManager.getComponentByType(uuid, type);
  if (component == nullptr) {
    return false;
  }
  // The callback runs with the non-recursive mutex held, so it must not call back into this
  // manager, or it would deadlock.
  change(*component);
  return true;
}

}  // namespace tessaly
