#pragma once

// Everything the runtime keeps for XR_EXT_debug_utils: the messengers of each
// instance, the names the application gave its objects, each session's label
// stack, and the instance, session and command to which the runtime's own log
// messages are attributed. Messages are delivered here, both those the
// application submits and those the runtime logs.

#include <openxr/openxr.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "debug_utils/sim_debug_utils_messenger_data.h"
#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"

namespace tessaly {

class XrInstanceData;
class XrSessionData;

class DebugUtilsManager : public IDestroyObserver<XrInstanceData>, public IDestroyObserver<XrSessionData> {
 public:
  struct LabelInfo {
    std::string labelName;
    bool inserted = false;  // an individual label (insert), not a region (begin)
  };
  using MessengerSet = std::set<std::shared_ptr<XrDebugUtilsMessengerEXTData>>;

  DebugUtilsManager() = default;
  ~DebugUtilsManager() override = default;

  // Creates, registers and files a messenger; `messenger` receives the record.
  XrResult addMessenger(const std::shared_ptr<XrInstanceData>& instance,
                        const XrDebugUtilsMessengerCreateInfoEXT* createInfo,
                        std::shared_ptr<XrDebugUtilsMessengerEXTData>& messenger);
  // Unfiles, deregisters and destroys a messenger.
  XrResult removeMessenger(const std::shared_ptr<XrDebugUtilsMessengerEXTData>& messenger);
  // Sets or (with an empty name) removes an object's name; `instance` may be empty.
  XrResult setDebugUtilsObjectName(const std::shared_ptr<XrInstanceData>& instance,
                                   const XrDebugUtilsObjectNameInfoEXT* nameInfo);
  XrResult beginLabelRegion(const std::shared_ptr<XrSessionData>& session, const char* labelName);
  XrResult endLabelRegion(const std::shared_ptr<XrSessionData>& session);
  XrResult insertLabelRegion(const std::shared_ptr<XrSessionData>& session, const char* labelName);

  // Delivers one message to the instance's messengers, with the stored object
  // names and the current session's labels filled into a copy of the data.
  XrResult submitMessage(const std::weak_ptr<XrInstanceData>& instance, XrDebugUtilsMessageSeverityFlagsEXT severity,
                         XrDebugUtilsMessageTypeFlagsEXT types, const XrDebugUtilsMessengerCallbackDataEXT* data);
  // Delivers one runtime log message to the current instance's messengers.
  // An exception of a callback ends the delivery and is logged (to the log
  // only): XR_ERROR_RUNTIME_FAILURE.
  virtual XrResult logMessage(XrDebugUtilsMessageSeverityFlagsEXT severity, XrDebugUtilsMessageTypeFlagsEXT types,
                              const char* message, const char* messageId, const std::vector<std::uint64_t>& objects);

  void onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) override;
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  void setCurrentInstance(const std::shared_ptr<XrInstanceData>& instance);
  void setCurrentSession(const std::shared_ptr<XrSessionData>& session);
  void setCurrentCommand(const char* name);
  std::string currentCommand() const;
  std::shared_ptr<XrInstanceData> currentInstance() const;
  std::shared_ptr<XrSessionData> currentSession() const;
  // A copy of a session's label stack, oldest first.
  std::vector<LabelInfo> labels(const std::shared_ptr<XrSessionData>& session) const;

 private:
  void reportCallbackException(const char* what);
  struct ObjectName {
    XrObjectType objectType = XR_OBJECT_TYPE_UNKNOWN;
    std::string objectName;
  };
  // Handle values are counted per object type, so objects of two types may
  // share a value: a name belongs to the (object type, handle) pair.
  using NameTable = std::map<std::pair<XrObjectType, std::uint64_t>, ObjectName>;

  std::vector<LabelInfo>& labelStack(const std::shared_ptr<XrSessionData>& session);
  // Ends a pending inserted label, pushes `label` and watches the session's end.
  XrResult pushLabel(const std::shared_ptr<XrSessionData>& session, LabelInfo label);

  // Guards every field below; no callback, log call or handle destruction
  // runs while it is held.
  mutable std::mutex mutex_;
  std::unordered_map<OrderedWeakPtr<XrInstanceData>, MessengerSet> messengers_;
  std::weak_ptr<XrSessionData> currentSession_;
  std::weak_ptr<XrInstanceData> currentInstance_;
  std::string currentCommand_;
  std::unordered_map<OrderedWeakPtr<XrInstanceData>, NameTable> objectNames_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::vector<LabelInfo>> labels_;
};

class DebugUtilsService : public DebugUtilsManager, public IService {
 public:
  static DebugUtilsService* instance();
  ~DebugUtilsService() override = default;

 protected:
  DebugUtilsService() = default;
};

}  // namespace tessaly
