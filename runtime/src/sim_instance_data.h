#pragma once

// The record behind an XrInstance: the device profile, the enabled extensions
// and the one system, the graphics-requirements queries, the event queue with
// its observers, the sessions and action sets made from it.

#include <openxr/openxr.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "input_device/sim_device_profile.h"
#include "input_simulation/sim_input_source_manager.h"
#include "sim_event.h"
#include "sim_handle_data.h"
#include "sim_path_service.h"

namespace tessaly {

class XrSystemImpl;
class XrSessionData;
class XrActionSetData;
class Headset;

class XrInstanceData : public XrHandleData<XrInstance_T*, XrInstanceData> {
 public:
  // Watches the event queue: told about every push and every pop, after the
  // event lock is released (an observer may take its own locks and push).
  class IEventObserver {
   public:
    virtual void onPushEvent(XrInstance instance, const XrEventImpl& event) {}
    virtual void onPopEvent(XrInstance instance, const std::optional<XrEventImpl>& event) = 0;
    virtual ~IEventObserver() = default;
  };

  static constexpr XrSystemId kSystemId = 35068;

  explicit XrInstanceData(XrInstance handle);
  ~XrInstanceData() override;

  XrResult create(const XrInstanceCreateInfo* createInfo, const std::shared_ptr<DeviceProfile>& deviceProfile);
  void onHandleDestroy() override;

  // Systems.
  std::shared_ptr<XrSystemImpl> getXrSystem(XrSystemId systemId) const;
  virtual std::shared_ptr<XrSystemImpl> getDefaultXrSystem() const;
  XrResult selectXrSystem(const XrSystemGetInfo* getInfo, XrSystemId& systemId) const;
  void setHasGetraphicsRequirementsCalled(XrStructureType type, XrSystemId systemId);
  bool hasGetGraphicsRequirementsCalled(XrStructureType type, XrSystemId systemId) const;

  // The OpenXR version the application asked for at creation.
  XrVersion apiVersion() const { return apiVersion_; }

  // The process that made the instance (a forked child has copies of its
  // parent's instances, which stay the parent's; see sim_process_end.h).
  int madeIn() const { return madeIn_; }

  // Extensions.
  const std::unordered_map<std::string, std::uint32_t>& enabledExtensions() const { return enabledExtensions_; }
  bool isExtensionEnabled(const std::string& name) const { return enabledExtensions_.count(name) != 0; }

  // Device profile and devices.
  virtual const DeviceProfile* deviceProfile() const { return deviceProfile_.get(); }
  virtual DeviceProfileType deviceProfileType();
  virtual std::shared_ptr<Headset> getHeadset();
  bool getControllerConnectionStatus(TopLevelPathID path);
  bool getControllerConnectionStatus(HandType hand);

  // Events.
  virtual void pushEvent(const XrEventImpl& event);
  std::optional<XrEventImpl> popEvent();
  void addEventObserver(IEventObserver* observer);
  void removeEventObserver(IEventObserver* observer);
  std::size_t queuedEventCount() const;

  // Sessions.
  virtual void addXrSession(const std::shared_ptr<XrSessionData>& session);
  virtual void removeXrSession(const std::shared_ptr<XrSessionData>& session);
  std::vector<std::shared_ptr<XrSessionData>> getSessions() const;
  void updateAllSessionStates();

  // Action sets and priorities.
  XrResult addActionSet(const std::shared_ptr<XrActionSetData>& actionSet);
  void removeActionSet(const std::shared_ptr<XrActionSetData>& actionSet);
  std::vector<std::shared_ptr<XrActionSetData>> getActionSets() const;
  void clearAllPriorityHistory();
  std::uint32_t getHighestActionPriority(XrPath bindingPath);
  void updateHighestActionPriority(XrPath bindingPath, std::uint32_t priority);

 private:
  const int madeIn_;
  XrVersion apiVersion_ = 0;
  std::unordered_map<std::string, std::uint32_t> enabledExtensions_;
  std::shared_ptr<DeviceProfile> deviceProfile_;
  std::unordered_map<XrSystemId, std::shared_ptr<XrSystemImpl>> systems_;
  std::unordered_multimap<XrStructureType, XrSystemId> graphicsRequirementsCalls_;

  mutable std::mutex eventMutex_;
  std::deque<XrEventImpl> eventQueue_;
  std::unordered_set<IEventObserver*> eventObservers_;

  // Sessions are added and removed by xrCreateSession/xrDestroySession while
  // xrPollEvent may walk them on another application thread.
  mutable std::mutex sessionsMutex_;
  std::vector<std::shared_ptr<XrSessionData>> sessions_;

  mutable std::recursive_mutex actionSetMutex_;
  std::vector<std::shared_ptr<XrActionSetData>> actionSets_;

  std::unordered_map<XrPath, std::uint32_t> actionPriorityHistory_;
};

}  // namespace tessaly
