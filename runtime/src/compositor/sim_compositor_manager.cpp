/*
 * Keeps two slots of colour and depth swapchains per session, one slot per eye, and holds the
 * compositor currently installed. A compositor stores a colour set for each eye, may add depth to
 * it later, and looks both up again while it draws frames. Storing a set or installing a
 * compositor also registers this manager as an observer of the session, so the session's
 * destruction tears down its swapchains first and then the compositor. The compositor pointer and
 * the claim on it share one mutex, which is not held while a compositor creates or destroys its
 * resources.
 */
#include "compositor/sim_compositor_manager.h"

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "sim_handle_impl.h"
#include "sim_service_manager.h"
#include "sim_swapchain_data.h"
#include "sim_xr_checks.h"

namespace tessaly {

const JsonPointer CompositorManager::kEbmAlphaKey = "composition/alpha_blend_enabled"_jp;

CompositorManager::CompositorManager() {
  swapchainSets_.max_load_factor(1.0f);
  // Without a configured value the member keeps its initial value.
  if (auto enabled = ConfigurationRegistry::instance()->getBoolValue(kEbmAlphaKey)) {
    alphaBlendEnabled_ = *enabled;
  }
}

CompositorManager::~CompositorManager() = default;

void CompositorManager::observeSession(const std::shared_ptr<XrSessionData>& session) {
  if (!session) {
    return;
  }
  // Adding a present observer changes nothing, so registering again is harmless.
  session->addDestroyObserver(this);
}

XrResult CompositorManager::createSwapchainSet(const std::shared_ptr<XrSessionData>& session,
                                               const XrSwapchainCreateInfo* colorInfo,
                                               const XrSwapchainCreateInfo* depthInfo, SwapchainSet& out,
                                               std::uint8_t slot) {
  SIM_CHECK(checks::notNull(session.get(), "session"));
  // Checked before any handle is created, so a rejected slot leaves nothing to undo.
  if (slot > 1) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  XrResult result = XR_SUCCESS;
  auto* registry = ObjectRegistry::getInstance();
  if (colorInfo != nullptr) {
    XrSwapchain handle = XR_NULL_HANDLE;
    result = XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::createHandle(handle, session, colorInfo, true);
    if (XR_FAILED(result)) {
      return result;
    }
    out.color = registry->getPtr(handle);
  }
  if (depthInfo != nullptr) {
    XrSwapchain handle = XR_NULL_HANDLE;
    result = XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::createHandle(handle, session, depthInfo, true);
    if (XR_FAILED(result)) {
      return result;
    }
    out.depth = registry->getPtr(handle);
  }

  auto& sets = swapchainSets_[OrderedWeakPtr<XrSessionData>(session)];
  // The first call for a session inserts an entry with both slots empty, so the checks below find
  // nothing to destroy.
  SwapchainSet& stored = sets[slot];
  // A stored swapchain whose handle was already destroyed (the compositor
  // replaces its swapchains that way) is simply forgotten.
  if (stored.color && registry->isHandleRegistered(stored.color->getHandle())) {
    SIM_LOG(Error, "Found not released color swapchain!");
    XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(stored.color->getHandle());
  }
  if (stored.depth && registry->isHandleRegistered(stored.depth->getHandle())) {
    SIM_LOG(Error, "Found not released depth swapchain!");
    XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(stored.depth->getHandle());
  }
  // Replaces the whole slot: a call with colour only, given a fresh set, leaves the slot without
  // depth, so depth has to be added after colour.
  stored = out;
  observeSession(session);
  return result;
}

XrResult CompositorManager::addDepthSwapchain(const std::shared_ptr<XrSessionData>& session,
                                              const XrSwapchainCreateInfo& depthInfo,
                                              std::shared_ptr<XrSwapchainData>& out, std::uint8_t slot) {
  SIM_CHECK(checks::notNull(session.get(), "session"));
  // Looks up without inserting: depth can only join a session that already has a stored set.
  auto it = swapchainSets_.find(OrderedWeakPtr<XrSessionData>(session));
  if (slot > 1 || it == swapchainSets_.end()) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  SwapchainSet& stored = it->second[slot];
  auto* registry = ObjectRegistry::getInstance();
  // A live depth swapchain is handed back as it is, without comparing its size or format with
  // depthInfo. To get another size, destroy the old one first, as the compositor does when its eye
  // images grow.
  if (stored.depth && registry->isHandleRegistered(stored.depth->getHandle())) {
    out = stored.depth;
    return XR_SUCCESS;
  }
  XrSwapchain handle = XR_NULL_HANDLE;
  const XrResult result = XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::createHandle(handle, session, &depthInfo, true);
  if (XR_FAILED(result)) {
    return result;
  }
  out = registry->getPtr(handle);
  stored.depth = out;
  return XR_SUCCESS;
}

std::shared_ptr<XrSwapchainData> CompositorManager::colorSwapchain(const std::shared_ptr<XrSessionData>& session,
                                                                   std::uint8_t slot) const {
  auto it = swapchainSets_.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == swapchainSets_.end() || slot > 1) {
    SIM_LOG_ONCE(Error, "No available color compositorSwapchain for current session.");
    return nullptr;
  }
  // The registry is not consulted, so a swapchain whose handle was destroyed is still returned
  // until a new set is stored.
  return it->second[slot].color;
}

std::shared_ptr<XrSwapchainData> CompositorManager::depthSwapchain(const std::shared_ptr<XrSessionData>& session,
                                                                   std::uint8_t slot) const {
  auto it = swapchainSets_.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == swapchainSets_.end() || slot > 1) {
    SIM_LOG_ONCE(Error, "No available depth compositorSwapchain for current session.");
    return nullptr;
  }
  // Null without a log entry when the slot holds colour only; the compositor reads that as having
  // no depth yet.
  return it->second[slot].depth;
}

bool CompositorManager::claimCompositor() {
  std::lock_guard lock(compositorMutex_);
  // The flag covers the time between a claim and setCompositor, while the pointer is still null:
  // of two callers in a row, the first gets true and the second false.
  if (claimed_ || compositor_) {
    return false;
  }
  claimed_ = true;
  return true;
}

void CompositorManager::releaseCompositorClaim() {
  std::lock_guard lock(compositorMutex_);
  // Clears only the flag; an installed compositor still makes claimCompositor refuse.
  claimed_ = false;
}

// Passing null just removes the current compositor and leaves the claim flag as it was.
void CompositorManager::setCompositor(const std::shared_ptr<ICompositor>& compositor) {
  std::shared_ptr<ICompositor> previous;
  {
    std::lock_guard lock(compositorMutex_);
    previous = std::move(compositor_);
    compositor_.reset();
  }
  // The compositors' own work runs outside the lock: it asks this manager
  // for its swapchains.
  if (previous) {
    previous->destroyResources();
    // Drops this reference before the new compositor creates its resources.
    previous.reset();
  }
  if (!compositor) {
    return;
  }
  compositor->createResources();
  {
    std::lock_guard lock(compositorMutex_);
    // Published only after createResources has returned, so no reader gets a compositor that is
    // still being set up.
    compositor_ = compositor;
  }
  observeSession(compositor->getSession());
}

void CompositorManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  auto it = swapchainSets_.find(OrderedWeakPtr<XrSessionData>(session));
  if (it != swapchainSets_.end()) {
    // Works on a copy with the entry already erased, so lookups made while the handles are
    // destroyed no longer find this session.
    const std::array<SwapchainSet, 2> sets = it->second;
    swapchainSets_.erase(it);
    auto* registry = ObjectRegistry::getInstance();
    for (const auto& set : sets) {
      if (set.color && registry->isHandleRegistered(set.color->getHandle())) {
        XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(set.color->getHandle());
      }
      if (set.depth && registry->isHandleRegistered(set.depth->getHandle())) {
        XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(set.depth->getHandle());
      }
    }
  }
  std::shared_ptr<ICompositor> compositor;
  {
    std::lock_guard lock(compositorMutex_);
    // Taken out under the lock so that destroyResources can run after it is released.
    compositor = std::move(compositor_);
    compositor_.reset();
    // The session that held the compositor is gone: the next one may claim it.
    if (compositor) {
      claimed_ = false;
    }
  }
  if (compositor) {
    compositor->destroyResources();
  }
}

CompositorService* CompositorService::instance() {
  // A derived type can reach a protected base constructor, which lets the service manager build
  // the service through it.
  struct make_shared_enabler : CompositorService {};
  return ServiceManager::getInstance().getService<CompositorService, make_shared_enabler>().get();
}

}  // namespace tessaly
