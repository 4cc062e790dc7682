/*
 * Replays a recording over live input and tracking. configureActionBindings lists the bound
 * actions, and addPlayers then pairs them, the live spaces and the views with the reader's streams
 * and gives matched streams a player for their samples. The getActionState and locate methods ask
 * that player for the value at a given time and write it over the live one.
 * configureActionBindings must run before addPlayers, and startReplay after it, because addPlayers
 * works from the binding list and replaces the players.
 */
#include "sim_session_capture_player.h"

#include <map>
#include <set>
#include <string>

#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_capture_recorder.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_system.h"
#include "time/sim_time.h"

namespace tessaly {

using namespace ktq::session_capture;

namespace {

// Two overloads, so that difference_sets can print action names and numeric space ids with the
// same template.
std::string elementText(const std::string& s) { return s; }
std::string elementText(uint32_t v) { return std::to_string(v); }

// Logs what one side holds that the other lacks.
template <class T>
void difference_sets(const char* label, const std::set<T>& bound, const std::set<T>& recorded) {
  // With bound {aim, grab} and recorded {aim, walk}, grab is reported as not overridden and walk
  // as not replayed. The result is log output alone; nothing is removed from either set.
  std::vector<T> missing;
  for (const auto& e : bound) {
    if (recorded.count(e) == 0) {
      missing.push_back(e);
    }
  }
  if (!missing.empty()) {
    SIM_LOG(Warning, "Bound %ss (%d) that are not in the record! These will NOT be overridden:", label,
            static_cast<int>(missing.size()));
    for (const auto& e : missing) {
      SIM_LOG(Warning, "%s", elementText(e).c_str());
    }
  }
  std::vector<T> unbound;
  for (const auto& e : recorded) {
    if (bound.count(e) == 0) {
      unbound.push_back(e);
    }
  }
  if (!unbound.empty()) {
    SIM_LOG(Warning, "Recorded %ss (%d) that are unbound! These will NOT be replayed:", label,
            static_cast<int>(unbound.size()));
    for (const auto& e : unbound) {
      SIM_LOG(Warning, "%s", elementText(e).c_str());
    }
  }
}

// Keeps the low 32 bits of the handle, the form in which ids are compared with the recording.
// Handles that differ only above bit 31 get the same id: 0x100000002 and 0x2 both give 2.
uint32_t spaceId(XrSpace space) { return static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(space)); }

}  // namespace

// The session is held weakly, so a player doesn't prolong its life; methods that need it lock it
// and have to cope with null.
SessionCapturePlayer::SessionCapturePlayer(const std::shared_ptr<XrSessionData>& sessionData) : session(sessionData) {
  snapshotStream.streamId = ktq::StreamId();
}

SessionCapturePlayer::~SessionCapturePlayer() {
  SIM_LOG(Verbose, "virtual tessaly::SessionCapturePlayer::~SessionCapturePlayer()");
}

void SessionCapturePlayer::configureActionBindings() {
  // Cleared before the session check, so if the session is gone the list is empty and addPlayers
  // attaches no action player.
  bindings.clear();
  auto sessionData = session.lock();
  if (!sessionData) {
    return;
  }
  // Keeps the action and its top-level path and drops the full binding path, because recorded
  // action streams are identified by action name and subaction path.
  forEachActiveActionBinding(sessionData->instanceData(),
                             [this](XrAction action, XrPath, XrPath topLevel) { bindings.emplace_back(action, topLevel); });
}

bool SessionCapturePlayer::addPlayers(ActionConfigReader& reader, bool relativeTime) {
  // Drops this object's hold on the players of an earlier load, and with it any StreamInfo pointer
  // that findStreamInfo returned before.
  actionStreams.clear();
  referenceStreams.clear();
  viewStreams.clear();
  snapshotStream = StreamInfo{};
  auto* registry = ObjectRegistry::getInstance();

  std::map<std::string, std::shared_ptr<XrActionData>> actionsByName;
  for (const auto& [handle, action] : registry->getXrActions()) {
    // emplace keeps the first entry, so if two actions share a name, recorded streams of that name
    // go to whichever the registry lists first.
    actionsByName.emplace(action->name(), action);
  }
  std::set<std::string> boundNames;
  std::set<std::string> recordedNames;
  for (const auto& [name, action] : actionsByName) {
    boundNames.insert(name);
  }
  std::set<uint32_t> boundIds;
  std::set<uint32_t> recordedIds;
  const auto spaces = registry->getXrSpaces();
  for (const auto& [handle, space] : spaces) {
    boundIds.insert(spaceId(handle));
  }
  for (const auto& [id, info] : reader.streams) {
    if (info.kind == ActionConfigReader::kAction) {
      recordedNames.insert(info.name);
    } else if (info.kind == ActionConfigReader::kReferenceSpace) {
      recordedIds.insert(info.id);
    }
  }
  difference_sets("Action", boundNames, recordedNames);
  difference_sets("Reference Space", boundIds, recordedIds);

  // Handles and path values belong to one run, while the recording holds names and path strings.
  // This map translates the recorded side into live handles and paths, so the bindings can be
  // looked up directly.
  std::map<std::pair<XrAction, XrPath>, ktq::StreamId> recordedBindings;
  for (const auto& [id, info] : reader.streams) {
    if (info.kind != ActionConfigReader::kAction) {
      continue;
    }
    auto it = actionsByName.find(info.name);
    if (it == actionsByName.end()) {
      SIM_LOG(Warning, "cannot find action %s", info.name.c_str());
      continue;
    }
    SIM_LOG(Info, "Action Stream %s: name=%s, subactionPath=%s, startTime=%f, numRecords=%d",
            id.getNumericName().c_str(), info.name.c_str(), info.subactionPath.c_str(), info.startTime,
            static_cast<int>(info.numRecords));
    const XrPath path = PathService::instance()->stringToPath(info.subactionPath);
    // If two streams have the same action and path, the first one in the reader's order is kept.
    recordedBindings.emplace(std::make_pair(it->second->getHandle(), path), id);
  }

  for (const auto& [action, path] : bindings) {
    // The loop runs over the live bindings, so a recorded stream whose action is unbound gets no
    // player. A bound action without a stream is logged and keeps its live input.
    auto it = recordedBindings.find({action, path});
    auto actionData = registry->getPtr(action);
    if (actionData && actionData->actionType() == XR_ACTION_TYPE_VIBRATION_OUTPUT) {
      continue;  // output actions are never recorded, so never replayed
    }
    if (it == recordedBindings.end()) {
      SIM_LOG(Error, "Cannot find stream to match action %s", actionData ? actionData->name().c_str() : "?");
      continue;
    }
    if (!actionData) {
      continue;
    }
    const auto& info = reader.streams.at(it->second);
    std::shared_ptr<ActionPlayer> player;
    // The live action's type picks the player class, and the getActionState methods rely on it:
    // their dynamic_cast expects the class chosen here.
    switch (actionData->actionType()) {
      case XR_ACTION_TYPE_BOOLEAN_INPUT:
        player = std::make_shared<BoolPlayer>(info, relativeTime);
        break;
      case XR_ACTION_TYPE_FLOAT_INPUT:
        player = std::make_shared<FloatPlayer>(info, relativeTime);
        break;
      case XR_ACTION_TYPE_VECTOR2F_INPUT:
        player = std::make_shared<Vector2fPlayer>(info, relativeTime);
        break;
      case XR_ACTION_TYPE_POSE_INPUT:
        player = std::make_shared<PosefPlayer>(info, relativeTime);
        break;
      default:
        break;
    }
    if (!player) {
      continue;
    }
    actionStreams[action][path] = StreamInfo{it->second, player};
    // The reader gets a raw pointer, while the shared_ptr stored on the line above keeps the
    // player alive. That entry must stay in place for as long as the reader may deliver samples.
    reader.setStreamPlayer(it->second, player.get());
  }

  for (const auto& [id, info] : reader.streams) {
    if (info.kind != ActionConfigReader::kReferenceSpace) {
      continue;
    }
    SIM_LOG(Info, "Reference Stream %s: type=%d, id=%d, startTime=%f, numRecords=%d", id.getNumericName().c_str(),
            static_cast<int>(info.type), static_cast<int>(info.id), info.startTime, static_cast<int>(info.numRecords));
    for (const auto& [handle, space] : spaces) {
      // Matching is by id alone; the recorded type is just logged. A stream is therefore replayed
      // only if some live space handle has the same low 32 bits as the recorded id.
      if (spaceId(handle) == info.id) {
        auto player = std::make_shared<PosefPlayer>(info, relativeTime);
        referenceStreams[handle] = StreamInfo{id, player};
        reader.setStreamPlayer(id, player.get());
      }
    }
  }

  // Stays 0 when the session, its instance or the system is gone. The number serves the warning
  // below and doesn't limit which views get a player.
  size_t liveViews = 0;
  if (auto sessionData = session.lock()) {
    if (auto instance = sessionData->instanceData()) {
      if (auto system = instance->getDefaultXrSystem()) {
        liveViews = system->getViewConfigurationViews().size();
      }
    }
  }
  int recordedViews = 0;
  for (const auto& [id, info] : reader.streams) {
    if (info.kind != ActionConfigReader::kView) {
      continue;
    }
    SIM_LOG(Info, "View Stream %s: id=%d, startTime=%f, numRecords=%d", id.getNumericName().c_str(),
            static_cast<int>(info.id), info.startTime, static_cast<int>(info.numRecords));
    auto player = std::make_shared<PosefPlayer>(info, relativeTime);
    // Keyed by the recorded id, which locateViews uses as an array index. With 2 recorded views
    // and 1 live one, both get a player here and locateViews skips the second.
    viewStreams[info.id] = StreamInfo{id, player};
    reader.setStreamPlayer(id, player.get());
    ++recordedViews;
  }
  if (recordedViews != static_cast<int>(liveViews)) {
    SIM_LOG(Warning, "Num recorded views (%d) != num views (%d)", recordedViews, static_cast<int>(liveViews));
  }

  for (const auto& [id, info] : reader.streams) {
    if (info.kind != ActionConfigReader::kSnapshot) {
      continue;
    }
    SIM_LOG(Info, "Snapshot Stream %s: startTime=%f, numRecords=%d", id.getNumericName().c_str(), info.startTime,
            static_cast<int>(info.numRecords));
    // Snapshot samples are frame counts in the same integer field as boolean actions, so
    // BoolPlayer can hold them; its values are not limited to 0 and 1.
    auto player = std::make_shared<BoolPlayer>(info, relativeTime);
    snapshotStream = StreamInfo{id, player};
    reader.setStreamPlayer(id, player.get());
    // One snapshot stream is enough: the first in the reader's order is used and later ones are
    // ignored.
    break;
  }
  return true;
}

// Gathers the players of all four kinds into one list of shared pointers. Entries may be null as
// far as this method checks, so its callers test them.
std::vector<std::shared_ptr<ActionPlayer>> SessionCapturePlayer::allPlayers() const {
  std::vector<std::shared_ptr<ActionPlayer>> players;
  for (const auto& [action, byPath] : actionStreams) {
    for (const auto& [path, info] : byPath) {
      players.push_back(info.player);
    }
  }
  for (const auto& [space, info] : referenceStreams) {
    players.push_back(info.player);
  }
  for (const auto& [view, info] : viewStreams) {
    players.push_back(info.player);
  }
  if (snapshotStream.player) {
    players.push_back(snapshotStream.player);
  }
  return players;
}

void SessionCapturePlayer::startReplay(double startTime) {
  // A negative start is clamped, so -1.5 becomes 0. Players made by a later addPlayers don't get
  // this value until startReplay is called again.
  const double t = startTime < 0 ? 0 : startTime;
  for (const auto& player : allPlayers()) {
    if (player) {
      player->replayStartTime = t;
    }
  }
}

double SessionCapturePlayer::getDuration() const {
  // The replay ends when its last sample has played. Samples play at their
  // time from their stream's start, so a stream whose first change came late
  // ends later than its first-to-last span: the span alone would end the
  // replay before its last changes.
  double duration = 0;
  for (const auto& player : allPlayers()) {
    // Takes the last entry as the latest, so sampleTimes must be in ascending order. A stream with
    // samples at 7 and 9 seconds counts as 9, not as its span of 2. Streams without samples are
    // passed over, and with none at all the result is 0.
    if (player && !player->sampleTimes.empty() && player->sampleTimes.back() > duration) {
      duration = player->sampleTimes.back();
    }
  }
  return duration;
}

bool SessionCapturePlayer::hasSnapshots(std::vector<double>* times, std::vector<int32_t>* frameCounts) const {
  // With no snapshot stream the cast yields null, and the method returns false without touching
  // the outputs. Either output pointer may be null if the caller doesn't need it.
  auto* player = dynamic_cast<BoolPlayer*>(snapshotStream.player.get());
  if (!player) {
    return false;
  }
  if (times) {
    *times = player->sampleTimes;
  }
  if (frameCounts) {
    *frameCounts = player->sampleValues;
  }
  return true;
}

// The returned pointer refers into actionStreams and is valid until addPlayers clears it. An
// action with no streams gives null silently, while a path missing from a known action is also
// logged.
SessionCapturePlayer::StreamInfo* SessionCapturePlayer::findStreamInfo(XrAction action, XrPath subactionPath) {
  auto it = actionStreams.find(action);
  if (it == actionStreams.end()) {
    return nullptr;
  }
  if (subactionPath != XR_NULL_PATH) {
    auto entry = it->second.find(subactionPath);
    if (entry != it->second.end()) {
      return &entry->second;
    }
  } else if (!it->second.empty()) {
    // XR_NULL_PATH means the caller didn't name a subaction path, so the first recorded stream of
    // the action stands for all of them.
    return &it->second.begin()->second;
  }
  SIM_LOG(Error, "Failed to find subactionPath %d in streams!", static_cast<int>(subactionPath));
  return nullptr;
}

namespace {

// Action-state queries carry no time of their own, so the current clock is used; the locate
// methods use the time in the request.
double nowSeconds() { return XrTimeImpl::now().secondsSinceStart(); }

// Common body of the boolean, float and vector queries. An action without a stream leaves the live
// state alone and still succeeds, whereas a stream with another player class gives
// XR_ERROR_RUNTIME_FAILURE. assign copies the value into currentState, the one field whose type
// differs.
template <class Player, class Value, class State, class Assign>
XrResult overrideState(SessionCapturePlayer& self, const XrActionStateGetInfo* getInfo, State* state, Assign assign) {
  auto* info = self.findStreamInfo(getInfo->action, getInfo->subactionPath);
  if (!info) {
    return XR_SUCCESS;
  }
  auto* player = dynamic_cast<Player*>(info->player.get());
  if (!player) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  double time = nowSeconds();
  Value value{};
  if (player->overrideCurrentState(time, value)) {
    assign(state, value);
    // time is read after the player call, so it includes any change the player made to it. Seconds
    // become nanoseconds: 2.5 gives 2,500,000,000. Other fields, such as isActive, keep their live
    // values.
    state->lastChangeTime = static_cast<XrTime>(time * 1e9);
  }
  return XR_SUCCESS;
}

}  // namespace

XrResult SessionCapturePlayer::getActionStateBoolean(const XrActionStateGetInfo* getInfo, XrActionStateBoolean* state) {
  return overrideState<BoolPlayer, int>(*this, getInfo, state, [](XrActionStateBoolean* s, int v) {
    s->currentState = static_cast<XrBool32>(v);
  });
}

XrResult SessionCapturePlayer::getActionStateFloat(const XrActionStateGetInfo* getInfo, XrActionStateFloat* state) {
  return overrideState<FloatPlayer, float>(*this, getInfo, state,
                                           [](XrActionStateFloat* s, float v) { s->currentState = v; });
}

XrResult SessionCapturePlayer::getActionStateVector2f(const XrActionStateGetInfo* getInfo,
                                                      XrActionStateVector2f* state) {
  return overrideState<Vector2fPlayer, XrVector2f>(
      *this, getInfo, state, [](XrActionStateVector2f* s, const XrVector2f& v) { s->currentState = v; });
}

// There is no pose in this state to replace, so the live activity flag stands; locateSpace replays
// the poses of action spaces.
XrResult SessionCapturePlayer::getActionStatePose(const XrActionStateGetInfo*, XrActionStatePose*) {
  return XR_SUCCESS;
}

XrResult SessionCapturePlayer::locateSpace(XrSpace space, XrSpace, XrTime time, XrSpaceLocation* location) {
  auto spaceData = ObjectRegistry::getInstance()->getPtr(space);
  if (!spaceData) {
    return XR_SUCCESS;
  }
  StreamInfo* info = nullptr;
  // An action space is looked up by its action and subaction path, the same key as the action
  // queries. Other spaces are looked up by their handle in referenceStreams.
  if (spaceData->spaceKind() == XrSpaceData::SpaceKind::ActionSpace) {
    auto action = spaceData->getActionData();
    if (!action) {
      return XR_SUCCESS;
    }
    info = findStreamInfo(action->getHandle(), spaceData->getSubactionPath());
  } else {
    auto it = referenceStreams.find(space);
    info = it == referenceStreams.end() ? nullptr : &it->second;
  }
  if (!info) {
    return XR_SUCCESS;
  }
  auto* player = dynamic_cast<PosefPlayer*>(info->player.get());
  if (!player) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // XrTime counts nanoseconds and the players work in seconds, so 3,000,000,000 becomes 3.0.
  double t = static_cast<double>(time) * 1e-9;
  XrPosef pose{};
  // The pose is replaced only if the player has a value for this time, and is written as recorded,
  // without reference to the base space. The location flags stay as the live call set them.
  if (player->overrideCurrentState(t, pose)) {
    location->pose = pose;
  }
  return XR_SUCCESS;
}

XrResult SessionCapturePlayer::locateViews(const XrViewLocateInfo* info, XrViewState*, uint32_t viewCount,
                                           XrView* views) {
  if (views == nullptr) {
    return XR_SUCCESS;  // the application only asked for the count
  }
  for (auto& [index, stream] : viewStreams) {
    // The index comes from the recording, so it is checked against the caller's array before the
    // write below. With a viewCount of 1, recorded view 1 is skipped and view 0 is still replayed.
    if (index >= viewCount) {
      SIM_LOG(Warning, "Recorded view %d doesn't exist. skipping it!", static_cast<int>(index));
      continue;
    }
    auto* player = dynamic_cast<PosefPlayer*>(stream.player.get());
    if (!player) {
      continue;
    }
    double t = static_cast<double>(info->displayTime) * 1e-9;
    XrPosef pose{};
    if (player->overrideCurrentState(t, pose)) {
      // Only the pose is replaced; the view's field of view stays live.
      views[index].pose = pose;
    }
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
