/*
 * Keeps the messengers and object names per instance and the label stacks per session, and
 * delivers messages from both the application and the runtime's own logging. One mutex guards the
 * tables and the current instance, session and command. It is released before callbacks, logging,
 * retiring and handle destruction, because those can lead back into the manager. Runtime messages
 * enter through logMessage, which builds the callback data and joins the application's path in
 * submitMessage. Destroy observers clear the entries when an instance or session ends.
 */
#include "debug_utils/sim_debug_utils_service.h"

#include <cstring>
#include <deque>
#include <exception>

#include "logs/sim_log.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace {

using MessengerHandles = XrHandleImpl<XrDebugUtilsMessengerEXT_T*, XrDebugUtilsMessengerEXTData>;

// This thread is reporting that an application's callback threw.
thread_local bool reportingCallbackException = false;

// The entry of a live record, dropping an entry left by a dead record whose
// address the live one now occupies (their keys are equal).
template <class Map, class T>
typename Map::iterator findEntry(Map& map, const std::shared_ptr<T>& record) {
  // The key compares equal by address, so finding it is not enough. If a dead session's address is
  // reused by a new one, lock() on the stored key gives null, which differs from record; the entry
  // is dropped and the new session starts without the old labels.
  auto it = map.find(OrderedWeakPtr<T>(record));
  if (it != map.end() && record && it->first.lock() != record) {
    map.erase(it);
    return map.end();
  }
  return it;
}

// A message logged on behalf of the manager once its lock is released.
struct PendingLog {
  // The line is kept because emit() runs elsewhere, and the log should name the place where the
  // problem was found.
  LogLevel level;
  int line;
  std::string text;
};

// Must be called without the manager's lock, as the runtime's logging can come back into
// logMessage, which takes it.
void emit(const std::vector<PendingLog>& logs) {
  for (const auto& log : logs) {
    HandleLog(log.level, __FILE__, log.line, "%s", log.text.c_str());
  }
}

}  // namespace

// Creates the handle first and files the record under its instance afterwards, so messages reach
// the messenger only once it is complete. On failure nothing is filed and the output stays unset.
XrResult DebugUtilsManager::addMessenger(const std::shared_ptr<XrInstanceData>& instance,
                                         const XrDebugUtilsMessengerCreateInfoEXT* createInfo,
                                         std::shared_ptr<XrDebugUtilsMessengerEXTData>& messenger) {
  XrDebugUtilsMessengerEXT handle = XR_NULL_HANDLE;
  const XrResult result = MessengerHandles::createHandle(handle, instance, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  messenger = ObjectRegistry::getInstance()->getPtr(handle);
  {
    std::lock_guard lock(mutex_);
    auto it = findEntry(messengers_, instance);
    if (it == messengers_.end()) {
      it = messengers_.emplace(OrderedWeakPtr<XrInstanceData>(instance), MessengerSet{}).first;
    }
    it->second.insert(messenger);
  }
  // Makes onDestroyHandle run at the instance's end, which destroys messengers the application
  // left behind.
  instance->addDestroyObserver(static_cast<IDestroyObserver<XrInstanceData>*>(this));
  return XR_SUCCESS;
}

// Unfiles, retires and then destroys, in that order: new messages no longer find the messenger,
// running deliveries finish, and only then the handle goes.
XrResult DebugUtilsManager::removeMessenger(const std::shared_ptr<XrDebugUtilsMessengerEXTData>& messenger) {
  {
    std::lock_guard lock(mutex_);
    auto it = messengers_.find(OrderedWeakPtr<XrInstanceData>(messenger->instanceData()));
    // erase() also decides between two threads removing the same messenger: one gets 1 and goes
    // on, the other gets 0 and fails here.
    if (it == messengers_.end() || it->second.erase(messenger) == 0) {
      return XR_ERROR_VALIDATION_FAILURE;
    }
  }
  // A delivery that took the messenger before it was unfiled ends before the
  // application gets control back (and may free the callback's user data).
  messenger->retire();
  const XrDebugUtilsMessengerEXT handle = messenger->getHandle();
  // The lock was released in between and a callback may have run, so the handle is checked once
  // more.
  if (!ObjectRegistry::getInstance()->isHandleRegistered(handle)) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCEEDED(MessengerHandles::destroyHandle(handle)) ? XR_SUCCESS : XR_ERROR_RUNTIME_FAILURE;
}

XrResult DebugUtilsManager::setDebugUtilsObjectName(const std::shared_ptr<XrInstanceData>& instance,
                                                    const XrDebugUtilsObjectNameInfoEXT* nameInfo) {
  if (nameInfo->objectType == XR_OBJECT_TYPE_UNKNOWN || nameInfo->objectHandle == 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::lock_guard lock(mutex_);
  auto it = findEntry(objectNames_, instance);
  if (it == objectNames_.end()) {
    it = objectNames_.emplace(OrderedWeakPtr<XrInstanceData>(instance), NameTable{}).first;
  }
  // A second name for the same type and handle replaces the first; a null or empty name removes
  // the entry, and removing one that does not exist still succeeds.
  if (nameInfo->objectName != nullptr && nameInfo->objectName[0] != '\0') {
    it->second[{nameInfo->objectType, nameInfo->objectHandle}] = ObjectName{nameInfo->objectType, nameInfo->objectName};
  } else {
    it->second.erase({nameInfo->objectType, nameInfo->objectHandle});
  }
  return XR_SUCCESS;
}

// The caller must hold the mutex, also while it uses the returned reference. Creates an empty
// stack for a session seen for the first time.
std::vector<DebugUtilsManager::LabelInfo>& DebugUtilsManager::labelStack(const std::shared_ptr<XrSessionData>& session) {
  auto it = findEntry(labels_, session);
  if (it == labels_.end()) {
    it = labels_.emplace(OrderedWeakPtr<XrSessionData>(session), std::vector<LabelInfo>{}).first;
  }
  return it->second;
}

XrResult DebugUtilsManager::pushLabel(const std::shared_ptr<XrSessionData>& session, LabelInfo label) {
  {
    std::lock_guard lock(mutex_);
    auto& stack = labelStack(session);
    // Keeps the rule that an inserted label is only ever on top and never doubled. With "Frame"
    // open and "A" inserted, inserting "B" gives Frame, B, and beginning "Draw" instead gives
    // Frame, Draw.
    if (!stack.empty() && stack.back().inserted) {
      stack.pop_back();
    }
    stack.push_back(std::move(label));
  }
  session->addDestroyObserver(static_cast<IDestroyObserver<XrSessionData>*>(this));
  return XR_SUCCESS;
}

XrResult DebugUtilsManager::beginLabelRegion(const std::shared_ptr<XrSessionData>& session, const char* labelName) {
  return pushLabel(session, LabelInfo{labelName, false});
}

XrResult DebugUtilsManager::insertLabelRegion(const std::shared_ptr<XrSessionData>& session, const char* labelName) {
  return pushLabel(session, LabelInfo{labelName, true});
}

// Removes an inserted label on top together with the region under it: Frame, Draw and an inserted
// "A" become Frame.
XrResult DebugUtilsManager::endLabelRegion(const std::shared_ptr<XrSessionData>& session) {
  {
    std::lock_guard lock(mutex_);
    auto& stack = labelStack(session);
    if (stack.empty()) {
      return XR_SUCCESS;
    }
    if (stack.back().inserted) {
      stack.pop_back();
    }
    if (stack.empty()) {
      // Only an inserted label was there and no region was open; that label is gone all the same.
      return XR_ERROR_VALIDATION_FAILURE;
    }
    // Guards the rule kept by pushLabel, under which two inserted labels never lie on each other.
    if (stack.back().inserted) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    stack.pop_back();
  }
  session->addDestroyObserver(static_cast<IDestroyObserver<XrSessionData>*>(this));
  return XR_SUCCESS;
}

// Gathers targets, names and labels under the lock and calls the messengers after releasing it, so
// a callback may itself use the debug-utils functions.
XrResult DebugUtilsManager::submitMessage(const std::weak_ptr<XrInstanceData>& instance,
                                          XrDebugUtilsMessageSeverityFlagsEXT severity,
                                          XrDebugUtilsMessageTypeFlagsEXT types,
                                          const XrDebugUtilsMessengerCallbackDataEXT* data) {
  // What the messengers receive: a copy of the caller's data with the stored
  // names and the labels filled in, kept alive for the whole delivery.
  std::vector<std::shared_ptr<XrDebugUtilsMessengerEXTData>> targets;
  XrDebugUtilsMessengerCallbackDataEXT copy{};
  std::vector<XrDebugUtilsObjectNameInfoEXT> objects;
  // A deque, because push_back leaves its existing strings in place. In a growing vector short
  // strings would move and the c_str() pointers already handed out would dangle.
  std::deque<std::string> texts;
  std::vector<XrDebugUtilsLabelEXT> labels;
  std::vector<PendingLog> logs;
  {
    std::lock_guard lock(mutex_);
    auto it = messengers_.find(OrderedWeakPtr<XrInstanceData>(instance));
    if (it == messengers_.end()) {
      return XR_SUCCESS;
    }
    // The copied shared pointers keep the records alive and the loop valid if a callback removes a
    // messenger; a removed one is retired and skips the message by itself.
    targets.assign(it->second.begin(), it->second.end());
    if (data == nullptr) {
      logs.push_back({LogLevel::Error, __LINE__, "callbackData should not be nullptr"});
    } else {
      copy = *data;
      if (data->objectCount > 0 && data->objects != nullptr) {
        // Names are filled into this copy, as the caller's array is const and must stay unchanged.
        objects.assign(data->objects, data->objects + data->objectCount);
        copy.objects = objects.data();
        auto names = objectNames_.find(OrderedWeakPtr<XrInstanceData>(currentInstance_));
        if (names == objectNames_.end()) {
          logs.push_back({LogLevel::Verbose, __LINE__, "No objects names have been registered!"});
        } else {
          for (auto& object : objects) {
            auto name = names->second.find({object.objectType, object.objectHandle});
            if (name == names->second.end()) {
              logs.push_back({LogLevel::Warning, __LINE__,
                              formatString("No DebugUtilsObject of handle %x set!",
                                           static_cast<unsigned>(object.objectHandle))});
              continue;
            }
            texts.push_back(name->second.objectName);
            object.objectName = texts.back().c_str();
            object.objectType = name->second.objectType;
          }
        }
      }
      auto stack = labels_.find(OrderedWeakPtr<XrSessionData>(currentSession_));
      if (stack != labels_.end() && !currentSession_.expired()) {
        // Walks from the top, so the innermost label comes first: regions Frame then Draw arrive
        // as Draw, Frame.
        for (auto label = stack->second.rbegin(); label != stack->second.rend(); ++label) {
          texts.push_back(label->labelName);
          labels.push_back(XrDebugUtilsLabelEXT{XR_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, texts.back().c_str()});
        }
        copy.sessionLabelCount = static_cast<std::uint32_t>(labels.size());
        // Taken only after the loop, since the vector may move its elements while it grows.
        // Without a label stack for the current session, the caller's own labels stay in the copy.
        copy.sessionLabels = labels.data();
      }
    }
  }
  emit(logs);
  if (data == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (const auto& messenger : targets) {
    const XrResult result = messenger->logMessage(severity, types, &copy);
    // The first callback that answers true ends the delivery, and the remaining messengers do not
    // get the message.
    if (XR_FAILED(result)) {
      return result;
    }
  }
  return XR_SUCCESS;
}

XrResult DebugUtilsManager::logMessage(XrDebugUtilsMessageSeverityFlagsEXT severity,
                                       XrDebugUtilsMessageTypeFlagsEXT types, const char* message,
                                       const char* messageId, const std::vector<std::uint64_t>& objects) {
  // Stops the loop in which the report about a throwing callback would be delivered to that same
  // callback.
  if (reportingCallbackException) {
    return XR_SUCCESS;
  }
  std::string functionName;
  std::weak_ptr<XrInstanceData> instance;
  {
    std::lock_guard lock(mutex_);
    if (messengers_.empty()) {
      return XR_SUCCESS;  // nobody listens: spare the runtime's logging the copies
    }
    // Copied under the lock, because another thread may change the current command while the
    // callbacks still read functionName.
    functionName = currentCommand_;
    instance = currentInstance_;
  }
  std::vector<XrDebugUtilsObjectNameInfoEXT> objectInfos;
  // Together with functionName, this vector has to outlive the submitMessage call, as data only
  // points into them.
  objectInfos.reserve(objects.size());
  for (std::uint64_t handle : objects) {
    objectInfos.push_back(XrDebugUtilsObjectNameInfoEXT{XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr,
                                                        XR_OBJECT_TYPE_UNKNOWN, handle, ""});
  }
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.messageId = messageId;
  data.functionName = functionName.c_str();
  data.message = message;
  data.objectCount = static_cast<std::uint32_t>(objectInfos.size());
  data.objects = objectInfos.empty() ? nullptr : objectInfos.data();
  data.sessionLabelCount = 0;
  data.sessionLabels = nullptr;
  // The runtime logs from anywhere: inside commands, on threads of its own,
  // in its exit handler. An exception of an application's callback stops
  // here, as the command wrappers stop it around xrSubmitDebugUtilsMessageEXT,
  // and never reaches the code that logged (nor a C caller above it). The
  // message reaches no further messenger.
  try {
    return submitMessage(instance, severity, types, &data);
  } catch (const std::exception& e) {
    reportCallbackException(e.what());
  } catch (...) {
    reportCallbackException("not a standard exception");
  }
  // Reached only after an exception was caught and reported.
  return XR_ERROR_RUNTIME_FAILURE;
}

// The flag is thread-local, so messages logged by other threads meanwhile still reach the
// messengers.
void DebugUtilsManager::reportCallbackException(const char* what) {
  // The report goes to the log, not to the callbacks that throw.
  reportingCallbackException = true;
  SIM_LOG(Warning, "A debug-utils messenger callback of the application threw (%s); the runtime's message reached no "
          "further messenger", what);
  reportingCallbackException = false;
}

// Takes the messengers out of the table under the lock and ends them outside it, since retire()
// may wait for a callback that needs the lock.
void DebugUtilsManager::onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) {
  MessengerSet messengers;
  {
    std::lock_guard lock(mutex_);
    auto it = messengers_.find(OrderedWeakPtr<XrInstanceData>(instance));
    if (it != messengers_.end()) {
      messengers = std::move(it->second);
      messengers_.erase(it);
    }
    objectNames_.erase(OrderedWeakPtr<XrInstanceData>(instance));
    currentInstance_.reset();
  }
  // The messengers of a destroyed instance hear nothing more, not even the
  // lines below about their own end.
  for (const auto& messenger : messengers) {
    // All are retired before the first line is logged. Destroying the handles below retires them
    // again, which changes nothing.
    messenger->retire();
  }
  if (!messengers.empty()) {
    SIM_LOG(Warning, "DebugUtilsManager::onDestroyHandle(): %d debugUtils Messagers implicitly destroyed",
            static_cast<int>(messengers.size()));
    for (const auto& messenger : messengers) {
      const XrDebugUtilsMessengerEXT handle = messenger->getHandle();
      SIM_LOG(Warning, "  ... messenger %x", static_cast<unsigned>(handleValue(handle)));
      MessengerHandles::destroyHandle(handle);
    }
  }
  instance->removeDestroyObserver(static_cast<IDestroyObserver<XrInstanceData>*>(this));
}

void DebugUtilsManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  {
    std::lock_guard lock(mutex_);
    labels_.erase(OrderedWeakPtr<XrSessionData>(session));
    // Ending an older session leaves a newer current one in place; the reference is cleared only
    // if it is this session or already dead.
    auto current = currentSession_.lock();
    if (!current || current == session) {
      currentSession_.reset();
    }
  }
  session->removeDestroyObserver(static_cast<IDestroyObserver<XrSessionData>*>(this));
}

void DebugUtilsManager::setCurrentInstance(const std::shared_ptr<XrInstanceData>& instance) {
  std::lock_guard lock(mutex_);
  currentInstance_ = instance;
}

void DebugUtilsManager::setCurrentSession(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard lock(mutex_);
  currentSession_ = session;
}

void DebugUtilsManager::setCurrentCommand(const char* name) {
  std::lock_guard lock(mutex_);
  // Null becomes an empty name, because std::string::assign must not be given a null pointer.
  currentCommand_.assign(name != nullptr ? name : "");
}

std::string DebugUtilsManager::currentCommand() const {
  std::lock_guard lock(mutex_);
  return currentCommand_;
}

// Gives null when no instance was set or the last one has died; the result keeps the instance
// alive while the caller holds it.
std::shared_ptr<XrInstanceData> DebugUtilsManager::currentInstance() const {
  std::lock_guard lock(mutex_);
  return currentInstance_.lock();
}

std::shared_ptr<XrSessionData> DebugUtilsManager::currentSession() const {
  std::lock_guard lock(mutex_);
  return currentSession_.lock();
}

// Returns a copy, outermost label first, that can be read without the lock. An unknown session
// gives an empty list and no entry is made for it.
std::vector<DebugUtilsManager::LabelInfo> DebugUtilsManager::labels(const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard lock(mutex_);
  auto it = labels_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == labels_.end() ? std::vector<LabelInfo>{} : it->second;
}

// The local derived struct gives the service manager a type it can construct even where the
// service's own constructor is not public. The returned raw pointer does not keep the service
// alive.
DebugUtilsService* DebugUtilsService::instance() {
  struct make_shared_enabler : DebugUtilsService {};
  return ServiceManager::getInstance().getService<DebugUtilsService, make_shared_enabler>().get();
}

}  // namespace tessaly
