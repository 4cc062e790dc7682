/*
 * Keeps the state that belongs to one XrInstance. create checks the application's request and
 * fills in the version, the system and the extensions; later calls look these up or change the
 * event queue, the sessions and the action sets, which have a mutex each. Observers and sessions
 * are called from copies taken under the lock, after it is let go, so that they can call back in.
 * onHandleDestroy ends what the application left behind, action sets first, then sessions.
 */
#include "sim_instance_data.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_process_end.h"
#include "sim_session_data.h"
#include "sim_system.h"
#include "sim_xr_checks.h"

namespace tessaly {

// The process id is taken once, here. A forked child inherits the stored value, which then differs
// from its own id, so process_end does not count the copied instance as one of the child's.
XrInstanceData::XrInstanceData(XrInstance handle) : XrHandleData(handle), madeIn_(process_end::thisProcess()) {
  enabledExtensions_.max_load_factor(1.0f);
  systems_.max_load_factor(1.0f);
  graphicsRequirementsCalls_.max_load_factor(1.0f);
  eventObservers_.max_load_factor(1.0f);
  actionPriorityHistory_.max_load_factor(1.0f);
}

XrInstanceData::~XrInstanceData() = default;

// The profile, the version and the system are set before the extensions are looked at, so they
// stay set when an extension is refused. enabledExtensions_ changes only once every requested name
// is known to be supported.
XrResult XrInstanceData::create(const XrInstanceCreateInfo* createInfo,
                                const std::shared_ptr<DeviceProfile>& deviceProfile) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_INSTANCE_CREATE_INFO, "createInfo"));
  if (createInfo->enabledExtensionCount > 0) {
    SIM_CHECK(checks::notNull(createInfo->enabledExtensionNames, "createInfo->enabledExtensionNames"));
  }
  deviceProfile_ = deviceProfile;

  const XrVersion apiVersion = createInfo->applicationInfo.apiVersion;
  // An XrVersion holds the major number in its top 16 bits, the minor in the next 16 and the patch
  // in the low 32. The shift drops the patch: 1.0.34 gives 0x10000 and passes, 1.1.0 gives 0x10001
  // and is refused.
  if ((apiVersion >> 32) != 0x10000) {
    SIM_LOG(Error,
            "Tessaly supports OpenXR versions in range %u.%u-%u.%u inclusive. During creation of XrInstance the "
            "application asked for version %u.%u, which isn't supported.",
            1u, 0u, 1u, 0u, static_cast<unsigned>(XR_VERSION_MAJOR(apiVersion)),
            static_cast<unsigned>(XR_VERSION_MINOR(apiVersion)));
    return XR_ERROR_API_VERSION_UNSUPPORTED;
  }
  apiVersion_ = apiVersion;

  systems_[kSystemId] = std::make_shared<XrSystemImpl>(getDataSharedPtr(), kSystemId);

  // A set, so a name the application lists twice is checked, counted and logged once. Null entries
  // are skipped, not refused.
  std::unordered_set<std::string> requested;
  for (std::uint32_t i = 0; i < createInfo->enabledExtensionCount; ++i) {
    const char* name = createInfo->enabledExtensionNames ? createInfo->enabledExtensionNames[i] : nullptr;
    if (name != nullptr) {
      requested.insert(name);
    }
  }
  const auto& supported = XrApiStack::getInstance()->getSupportedExtensions();
  // Collects all the unsupported names before failing, so that the log shows the whole list at
  // once.
  std::vector<std::string> unsupported;
  for (const auto& name : requested) {
    if (supported.find(name) == supported.end()) {
      unsupported.push_back(name);
    }
  }
  if (!unsupported.empty()) {
    SIM_LOG(Error, "%u enabled extensions are not supported", static_cast<unsigned>(unsupported.size()));
    for (const auto& name : unsupported) {
      SIM_LOG(Error, "    ... extension %s", name.c_str());
    }
    return XR_ERROR_EXTENSION_NOT_PRESENT;
  }

  enabledExtensions_.clear();
  for (const auto& name : requested) {
    // at() cannot throw here: the loop above has found each requested name in the supported table.
    enabledExtensions_[name] = supported.at(name);
  }
  if (isExtensionEnabled("XR_KHR_composition_layer_depth")) {
    SIM_LOG(Warning, "XR_KHR_composition_layer_depth is enabled but TESSALY will not perform the depth test for layers.");
  }
  return XR_SUCCESS;
}

std::shared_ptr<XrSystemImpl> XrInstanceData::getXrSystem(XrSystemId systemId) const {
  auto it = systems_.find(systemId);
  return it == systems_.end() ? nullptr : it->second;
}

// create stores its system under kSystemId only, so the first entry is the one there is. Null
// before create has got that far.
std::shared_ptr<XrSystemImpl> XrInstanceData::getDefaultXrSystem() const {
  return systems_.empty() ? nullptr : systems_.begin()->second;
}

// Leaves systemId untouched on failure. Without a system it still succeeds and gives kSystemId, so
// a caller that needs the record must check what getXrSystem returns.
XrResult XrInstanceData::selectXrSystem(const XrSystemGetInfo* getInfo, XrSystemId& systemId) const {
  SIM_CHECK(checks::typed(getInfo, XR_TYPE_SYSTEM_GET_INFO, "getInfo"));
  if (getInfo->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) {
    return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  }
  auto system = getDefaultXrSystem();
  systemId = system ? system->systemId() : kSystemId;
  return XR_SUCCESS;
}

// Asking again for the same type and system adds another equal entry; the query below only looks
// for one match, so repeats do not change its answer.
void XrInstanceData::setHasGetraphicsRequirementsCalled(XrStructureType type, XrSystemId systemId) {
  graphicsRequirementsCalls_.emplace(type, systemId);
}

// One graphics API's query does not count for another: the range holds the entries of this
// structure type, and one of them must name this system.
bool XrInstanceData::hasGetGraphicsRequirementsCalled(XrStructureType type, XrSystemId systemId) const {
  auto [first, last] = graphicsRequirementsCalls_.equal_range(type);
  return std::any_of(first, last, [systemId](const auto& entry) { return entry.second == systemId; });
}

DeviceProfileType XrInstanceData::deviceProfileType() {
  return deviceProfile_ ? deviceProfile_->type() : DeviceProfileType::Unknown;
}

std::shared_ptr<Headset> XrInstanceData::getHeadset() {
  const XrPath head = PathService::instance()->getTopLevelPath(TopLevelPathID::Head);
  return ControllerService::instance()->getController<Headset>(head);
}

bool XrInstanceData::getControllerConnectionStatus(TopLevelPathID path) {
  const XrPath topLevel = PathService::instance()->getTopLevelPath(path);
  auto hand = ControllerService::instance()->getController<Hand>(topLevel);
  // No hand device under the path counts as not connected.
  return hand != nullptr && hand->isActive();
}

// Any value other than Left is taken as the right hand.
bool XrInstanceData::getControllerConnectionStatus(HandType hand) {
  return getControllerConnectionStatus(hand == HandType::Left ? TopLevelPathID::HandLeft : TopLevelPathID::HandRight);
}

// Observers are told after the event lock is released: an observer takes locks
// of its own (the debug window's frame lock), and the holder of such a lock may
// push an event, so calling observers under the event lock could deadlock.
// Observers are added and removed with the instance's layers, never while
// another thread uses the instance.
void XrInstanceData::pushEvent(const XrEventImpl& event) {
  std::vector<IEventObserver*> observers;
  {
    std::lock_guard lock(eventMutex_);
    eventQueue_.push_back(event);
    observers.assign(eventObservers_.begin(), eventObservers_.end());
  }
  for (IEventObserver* observer : observers) {
    observer->onPushEvent(getHandle(), event);
  }
}

// Takes the oldest event, or gives an empty optional when none is queued. Observers are told in
// both cases, so onPopEvent must handle an empty event.
std::optional<XrEventImpl> XrInstanceData::popEvent() {
  std::optional<XrEventImpl> result;
  std::vector<IEventObserver*> observers;
  {
    std::lock_guard lock(eventMutex_);
    if (!eventQueue_.empty()) {
      result.emplace(std::move(eventQueue_.front()));
      eventQueue_.pop_front();
    }
    // Copied under the same lock as the pop, for the reason given at pushEvent.
    observers.assign(eventObservers_.begin(), eventObservers_.end());
  }
  for (IEventObserver* observer : observers) {
    observer->onPopEvent(getHandle(), result);
  }
  return result;
}

// The set holds plain pointers and does not own them: an observer must be removed before it is
// destroyed. Adding one twice still means one call per event, and a single removal takes it out.
void XrInstanceData::addEventObserver(IEventObserver* observer) {
  std::lock_guard lock(eventMutex_);
  eventObservers_.insert(observer);
}

void XrInstanceData::removeEventObserver(IEventObserver* observer) {
  std::lock_guard lock(eventMutex_);
  eventObservers_.erase(observer);
}

std::size_t XrInstanceData::queuedEventCount() const {
  std::lock_guard lock(eventMutex_);
  return eventQueue_.size();
}

void XrInstanceData::addXrSession(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard lock(sessionsMutex_);
  sessions_.push_back(session);
}

// The two locks are taken one after the other, never nested. The purge also runs for a session
// that is not in the list, as when onHandleDestroy has already emptied it.
void XrInstanceData::removeXrSession(const std::shared_ptr<XrSessionData>& session) {
  {
    std::lock_guard lock(sessionsMutex_);
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it != sessions_.end()) {
      sessions_.erase(it);
    }
  }
  // Purge the session's pending state changes; other events about it stay.
  const std::uint64_t sessionHandle = handleValue(session->getHandle());
  std::lock_guard lock(eventMutex_);
  std::erase_if(eventQueue_, [sessionHandle](const XrEventImpl& event) {
    if (event.type() != XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      return false;
    }
    // In XrEventDataSessionStateChanged the 4-byte type, its padding and the 8-byte next pointer
    // come before the session, which fills bytes 16 to 23; hence the minimum of 24 bytes. A
    // shorter event keeps 0 here and so does not match a live session's handle.
    std::uint64_t eventSession = 0;
    if (event.size() >= 24) {
      std::memcpy(&eventSession, event.data() + 16, sizeof(eventSession));
    }
    return eventSession == sessionHandle;
  });
}

std::vector<std::shared_ptr<XrSessionData>> XrInstanceData::getSessions() const {
  std::lock_guard lock(sessionsMutex_);
  return sessions_;
}

// Walks a copy, so the sessions stay alive during the loop and sessionsMutex_, which is not
// recursive, is free if an update adds or removes one.
void XrInstanceData::updateAllSessionStates() {
  for (const auto& session : getSessions()) {
    session->updateSessionState();
  }
}

// Check and insertion share one lock, so two threads cannot both add the same name. The first
// clash in list order decides the error: with ("a", "Walk") and ("b", "Run") present, adding ("b",
// "Walk") reports the localized name, as "a" is met first.
XrResult XrInstanceData::addActionSet(const std::shared_ptr<XrActionSetData>& actionSet) {
  std::lock_guard lock(actionSetMutex_);
  for (const auto& existing : actionSets_) {
    if (existing->name() == actionSet->name()) {
      return XR_ERROR_NAME_DUPLICATED;
    }
    if (existing->localizedName() == actionSet->localizedName()) {
      return XR_ERROR_LOCALIZED_NAME_DUPLICATED;
    }
  }
  actionSets_.push_back(actionSet);
  return XR_SUCCESS;
}

void XrInstanceData::removeActionSet(const std::shared_ptr<XrActionSetData>& actionSet) {
  std::lock_guard lock(actionSetMutex_);
  auto it = std::find(actionSets_.begin(), actionSets_.end(), actionSet);
  if (it != actionSets_.end()) {
    actionSets_.erase(it);
  }
}

std::vector<std::shared_ptr<XrActionSetData>> XrInstanceData::getActionSets() const {
  std::lock_guard lock(actionSetMutex_);
  return actionSets_;
}

void XrInstanceData::clearAllPriorityHistory() { actionPriorityHistory_.clear(); }

// A path with no priority since the last clear gives 0. The lookup inserts that 0, so even this
// read changes the map.
std::uint32_t XrInstanceData::getHighestActionPriority(XrPath bindingPath) {
  return actionPriorityHistory_[bindingPath];
}

// Stores the value as given, also when it is lower than the recorded one; comparing is up to the
// caller.
void XrInstanceData::updateHighestActionPriority(XrPath bindingPath, std::uint32_t priority) {
  actionPriorityHistory_[bindingPath] = priority;
}

void XrInstanceData::onHandleDestroy() {
  {
    // Held while the action sets are destroyed. The mutex is recursive, so a destruction that
    // comes back to removeActionSet on this thread does not block.
    std::lock_guard lock(actionSetMutex_);
    if (!actionSets_.empty()) {
      SIM_LOG(Warning, "XrInstanceData::onHandleDestroy(): %d action sets not destroyed",
              static_cast<int>(actionSets_.size()));
      // Moved out first, so that a removal during the loop finds an empty member list and cannot
      // invalidate the iteration.
      std::vector<std::shared_ptr<XrActionSetData>> actionSets = std::move(actionSets_);
      actionSets_.clear();
      for (const auto& actionSet : actionSets) {
        std::shared_ptr<XrActionSetData> held = actionSet;
        SIM_LOG(Warning, "  ... actionSet %s", held->name().c_str());
        XrHandleImpl<XrActionSet_T*, XrActionSetData>::destroyHandle(held->getHandle());
      }
    }
  }

  // Unlike the action sets, the sessions are destroyed after their lock is released:
  // sessionsMutex_ is not recursive, and removeXrSession takes it.
  std::vector<std::shared_ptr<XrSessionData>> sessions;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions = std::move(sessions_);
    sessions_.clear();
  }
  if (!sessions.empty()) {
    SIM_LOG(Warning, "XrInstanceData::onHandleDestroy(): %d sessions not destroyed", static_cast<int>(sessions.size()));
    // Each goes down the same road as the application's xrDestroySession,
    // through every layer that serves it (the desktop window and the
    // bundle's objects go there, off the application's device), and only
    // where no layer serves it straight to its handle.
    const XrApiLayerFunctionEntry entry = XrApiStack::getInstance()->getXrApiFunctionEntry("xrDestroySession");
    const auto destroySession = reinterpret_cast<PFN_xrDestroySession>(entry.function);
    for (const auto& session : sessions) {
      std::shared_ptr<XrSessionData> held = session;
      SIM_LOG(Warning, "  ... session %x", static_cast<unsigned>(handleValue(held->getHandle())));
      if (destroySession == nullptr || XR_FAILED(destroySession(held->getHandle()))) {
        // A failed call may still have destroyed the handle, so it is destroyed directly only if
        // it is still registered.
        if (ObjectRegistry::getInstance()->isHandleRegistered(held->getHandle())) {
          XrHandleImpl<XrSession_T*, XrSessionData>::destroyHandle(held->getHandle());
        }
      }
    }
  }
}

}  // namespace tessaly
