/*
 * Keeps the capturers in a map by session handle and decides how a session is captured.
 * createCapturer reads the configuration: a non-empty "session_capture" value goes through
 * parseConfig into a capturer that runs by itself, otherwise the user gets an interactive one with
 * a section in the shared window. It then registers as destroy observer, and onDestroyHandle takes
 * the capturer and its section out again. Both maps share one mutex; where capturers are called,
 * their pointers are copied under the lock and used after it is released.
 */
#include "sim_session_capture_service.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "logs/sim_log.h"
#include "sim_configuration_registry.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_process_end.h"
#include "sim_service_manager.h"
#include "sim_session_capture_player.h"
#include "sim_session_capture_recorder.h"
#include "sim_session_data.h"
#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_window_manager.h"
#include "sim_session_capture_window.h"
#include <algorithm>

namespace tessaly {

namespace {

using State = ISessionCapturer::State;

const std::unordered_map<std::string, State>& stateByName() {
  static const std::unordered_map<std::string, State> table{
      {"idle", State::IDLE}, {"record", State::RECORD}, {"replay", State::REPLAY}};
  return table;
}

// The names match the keys of stateByName. The switch has no default, so compiler switch warnings
// can point at a state added later; a value outside the enum falls through to the empty string.
const char* nameOfState(State state) {
  switch (state) {
    case State::IDLE:
      return "idle";
    case State::RECORD:
      return "record";
    case State::REPLAY:
      return "replay";
  }
  return "";
}

// Null, {} and [] count as nothing configured and lead to the interactive capturer. A scalar such
// as false or 0 is not empty: it reaches parseConfig, which warns about the keys it misses.
bool isEmptyValue(const nlohmann::json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// One key of the object, type-checked; warns and answers null when absent or mistyped.
const nlohmann::json* member(const nlohmann::json& object, const char* key, bool (nlohmann::json::*check)() const,
                             const char* typeName) {
  // contains comes before at, which throws for an absent key.
  if (!object.is_object() || !object.contains(key)) {
    SIM_LOG(Warning, "%s is not found", key);
    return nullptr;
  }
  // The result points into the object, so it is valid no longer than the object the caller passed.
  const nlohmann::json& value = object.at(key);
  if (!(value.*check)()) {
    SIM_LOG(Warning, "%s is found but its not a %s", key, typeName);
    return nullptr;
  }
  return &value;
}

}  // namespace

// An absent or mistyped key costs a warning and leaves its field as Config initialises it, so the
// remaining keys still count. exec_state is read first because the fallback for quit_when_complete
// depends on it.
AutoSessionCapturer::Config parseConfig(const nlohmann::json& value) {
  AutoSessionCapturer::Config config;
  if (!value.is_object() || !value.contains("exec_state")) {
    SIM_LOG(Warning, "%s is not found", "exec_state");
  } else {
    // Only "record" and "replay" start anything. Any other value (another
    // case, "idle", a typo, a number) leaves the capturer idle for the whole
    // session, which is then never asked to exit: one line says so.
    const nlohmann::json& v = value.at("exec_state");
    // get<std::string>() throws on a value that is not a string, so the type is tested first and a
    // number is treated like an unknown name.
    auto it = v.is_string() ? stateByName().find(v.get<std::string>()) : stateByName().end();
    if (it != stateByName().end() && it->second != State::IDLE) {
      config.execState = it->second;
    } else {
      SIM_LOG(Warning, "exec_state %s is neither \"record\" nor \"replay\": the session is not captured",
              v.dump().c_str());
    }
  }
  if (auto* v = member(value, "record_path", &nlohmann::json::is_string, "string")) {
    config.recordPath = v->get<std::string>();
  }
  if (auto* v = member(value, "replay_path", &nlohmann::json::is_string, "string")) {
    config.replayPath = v->get<std::string>();
  }
  // A given value wins for both states; a replay without the key keeps Config's own default.
  if (auto* v = member(value, "quit_when_complete", &nlohmann::json::is_boolean, "bool")) {
    config.quitWhenComplete = v->get<bool>();
  } else if (config.execState == State::RECORD) {
    // A recording has no length of its own: unless asked to, it does not end
    // the session but lasts until the application ends it.
    config.quitWhenComplete = false;
  }
  // is_number_integer accepts signed and unsigned values but not 1.5, which is warned about and
  // leaves the default.
  if (auto* v = member(value, "delay_start_ms", &nlohmann::json::is_number_integer, "integer")) {
    config.delayStartMs = static_cast<std::int32_t>(v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                                                            : v->get<std::int64_t>());
  }
  if (auto* v = member(value, "quit_buffer_ms", &nlohmann::json::is_number_integer, "integer")) {
    const auto given = static_cast<std::int32_t>(v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                                                         : v->get<std::int64_t>());
    // At least five seconds: 2000 becomes 5000, 8000 stays. The floor applies to a given value;
    // without the key Config's default stands.
    config.quitBufferMs = given > 5000 ? given : 5000;
  }
  // Compared as plain strings once both are read. On a match the replay path is the one dropped,
  // so the recording can still be replayed but the replay is not saved.
  if (config.replayPath == config.recordPath) {
    SIM_LOG(Warning, "Disabled saving to replayPath because it is the same as recordPath (%s)",
            config.recordPath.c_str());
    config.replayPath.clear();
  }
  return config;
}

// Does nothing for a session without a section, which is the case for a configured capturer.
void SessionCaptureManager::removeSection(XrSession session) {
  std::shared_ptr<IWindowSection> section;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = sections_.find(session);
    if (it == sections_.end()) {
      return;
    }
    // Moved out before the erase, so the section outlives its map entry and is let go after the
    // lock is released.
    section = std::move(it->second);
    sections_.erase(it);
  }
  // The comparison is by pointer, so the sections of other sessions stay in the shared window's
  // list.
  if (auto list = WindowService::instance()->getSectionsByWindowId(SessionCaptureWindow::WINDOW_ID)) {
    list->erase(std::remove(list->begin(), list->end(), section), list->end());
  }
}

// Lets the capturers go while the mutex and the section map still exist; left to member
// destruction, the sections would go first.
SessionCaptureManager::~SessionCaptureManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  capturers_.clear();
}

std::shared_ptr<ISessionCapturer> SessionCaptureManager::createCapturer(
    const std::shared_ptr<XrSessionData>& sessionData, FrameRecorderFactory factory) {
  auto recorder = std::make_shared<SessionCaptureRecorder>(sessionData);
  auto player = std::make_shared<SessionCapturePlayer>(sessionData);
  auto reader = std::make_shared<KtqReader>();
  auto writer = std::make_shared<KtqWriter>();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (capturers_.count(sessionData->getHandle()) != 0) {
      SIM_LOG(Error, "Unexpected Failure: capturers_.count(sessionData->getHandle()) == 0");
    }
  }
  const nlohmann::json value = ConfigurationRegistry::instance()->getValue(nlohmann::json::json_pointer("/session_capture"));
  std::shared_ptr<ISessionCapturer> capturer;
  if (!isEmptyValue(value)) {
    const AutoSessionCapturer::Config config = parseConfig(value);
    capturer = std::make_shared<AutoSessionCapturer>(recorder, player, reader, writer, config, std::move(factory));
    TelemetryService::instance()->autoCaptureEnabled(nameOfState(config.execState), config.delayStartMs,
                                                     config.quitBufferMs, config.quitWhenComplete);
  } else {
    capturer = std::make_shared<SessionCapturer>(recorder, player, reader, writer, std::move(factory));
    auto* windows = WindowService::instance();
    auto section = IWindowSection::create<SessionCaptureWindowSection>();
    // Sections are registered by window id and the window is shared: two interactive sessions give
    // two sections in it.
    windows->registerSectionToWindow(SessionCaptureWindow::WINDOW_ID, section);
    // Without a desktop window nothing clears the windows between sessions:
    // the window made for an earlier session is still there.
    if (!windows->getWindowById(SessionCaptureWindow::WINDOW_ID)) {
      windows->addWindow(std::make_shared<SessionCaptureWindow>());
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // removeSection finds the section to take out of the window by this entry.
    sections_[sessionData->getHandle()] = section;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    capturers_.emplace(sessionData->getHandle(), capturer);
  }
  // Registered last: a destroy notice then finds the capturer in the map, as onDestroyHandle
  // expects.
  sessionData->addDestroyObserver(this);
  return capturer;
}

// Answers null for a null session and for one without a capturer, so callers must check. The
// returned pointer keeps the capturer alive even if the session is destroyed meanwhile.
std::shared_ptr<ISessionCapturer> SessionCaptureManager::getCapturer(
    const std::shared_ptr<XrSessionData>& sessionData) const {
  if (!sessionData) {
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = capturers_.find(sessionData->getHandle());
  return it == capturers_.end() ? nullptr : it->second;
}

// Works on a copy of the pointers, so a session destroyed during the loop neither breaks the
// iteration nor frees a capturer that is still to be polled.
XrResult SessionCaptureManager::pollEvent(XrEventDataBuffer* event) {
  std::vector<std::shared_ptr<ISessionCapturer>> capturers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [handle, capturer] : capturers_) {
      capturers.push_back(capturer);
    }
  }
  for (const auto& capturer : capturers) {
    const XrResult result = capturer->pollEvent(event);
    // XR_FAILED holds for negative results only, so a positive one such as XR_EVENT_UNAVAILABLE
    // (4) lets the loop go on. A failure ends it, and the capturers after it are not polled.
    if (XR_FAILED(result)) {
      return result;
    }
    // Tested after the capturer's own poll, which is handed the same event, so a type written
    // there counts too.
    if (event && event->type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) {
      capturer->configureActionBindings();
    }
  }
  return XR_SUCCESS;
}

void SessionCaptureManager::completeRecordings() {
  std::vector<std::shared_ptr<ISessionCapturer>> capturers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [handle, capturer] : capturers_) {
      // The recordings of a forked child's copies of its parent's sessions
      // are the parent's (the same file, written by the parent's threads).
      const auto session = ObjectRegistry::getInstance()->getPtr(handle);
      const auto instance = session ? session->instanceData() : nullptr;
      // A session whose data or instance is not found is not skipped: its recording is completed
      // too.
      if (instance && !process_end::madeHere(instance->madeIn())) {
        continue;
      }
      capturers.push_back(capturer);
    }
  }
  // Done outside the lock, since writing a file to its end can take time and getCapturer would
  // wait for it.
  for (const auto& capturer : capturers) {
    capturer->stopRecording();
  }
}

// Takes the map entry out first, so getCapturer answers null from then on, then the window
// section, and lets the capturer go last.
void SessionCaptureManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& sessionData) {
  std::shared_ptr<ISessionCapturer> released;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = capturers_.find(sessionData->getHandle());
    if (it == capturers_.end()) {
      SIM_LOG(Error, "Unexpected Failure: capturers_.count(sessionData->getHandle()) == 1");
      return;
    }
    // Moved first because erasing the last pointer in place would run the capturer's destructor
    // under the lock.
    released = std::move(it->second);
    capturers_.erase(it);
  }
  removeSection(sessionData->getHandle());
  // `released` goes here, outside the lock: a recording still open is completed.
}

// Asks ServiceManager at each call and keeps no pointer of its own.
SessionCaptureService& SessionCaptureService::instance() {
  struct make_shared_enabler : SessionCaptureService {};
  return *ServiceManager::getInstance().getService<SessionCaptureService, make_shared_enabler>();
}

}  // namespace tessaly
