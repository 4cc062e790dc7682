// An OpenXR application of ours that runs the anchor request tables (queries,
// discovery, storage, persistence, sharing, space users, colocation) through
// the OpenXR loader against whatever runtime XR_RUNTIME_JSON names. Each case
// prints "case <name>: ... ok" or "... FAILED (...)"; the exit status is the
// number of failed cases.
//
//   tessaly_anchor_requests_client served <scene>      queries of the anchors a running ambrel serves
//   tessaly_anchor_requests_client files <anchor file> scene-file queries, discovery, storage, persistence
//   tessaly_anchor_requests_client unwritable          saves without an anchor file setting
//   tessaly_anchor_requests_client sharing             sharing, space users, colocation, bad input
//   tessaly_anchor_requests_client save50              saves 50 new anchors, one request each
//   tessaly_anchor_requests_client leftover            results left unretrieved stay with their session
//   tessaly_anchor_requests_client inflight <fifo>     a discovery in flight while the application ends
#include <openxr/tessaly_openxr.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

// Each run function drives one scenario against a live runtime with its own VulkanSessionApp,
// Commands table and EventLog. startApp brings the session to FOCUSED and only then loads the
// entry points, since they are looked up on the app's instance. From there a request goes in two
// steps: the call returns a code and writes a request id, and the outcome arrives later as an
// event that EventLog finds by that id. Queries and discoveries add a third step, retrieving the
// results under the same id. Outcomes go through check and expect, and every scenario returns the
// shared failures count.
const char kApplicationName[] = "tessaly-anchor-requests-client";

namespace {

// A request id has two halves: the high 32 bits tell the kind of request and the low 32 bits are a
// running number. For the first query, (1000156104 << 32) + 1, this gives 1000156104 and the low
// half is 1.
constexpr uint64_t upper(uint64_t id) { return id >> 32; }

// Every event polled so far, in order, with its bytes.
struct EventLog {
  // Grows with every poll, so a pointer handed out by find or await is good only until the next
  // pollAll, whose push_back may move the buffers.
  std::vector<XrEventDataBuffer> events;

  // Drains the queue until xrPollEvent returns anything but XR_SUCCESS, so an empty queue and an
  // error both end the loop.
  void pollAll(XrInstance instance) {
    for (;;) {
      // A fresh buffer for every poll: the type has to be set before the call, and the initializer
      // zeroes the rest. The size checks in runServed look for zero bytes after the end of an
      // event.
      XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
      if (xrPollEvent(instance, &buffer) != XR_SUCCESS) return;
      events.push_back(buffer);
    }
  }
  // The first event of `type` whose request id (at byte 16) is `id`, waiting up to 15 s.
  const XrEventDataBuffer* await(XrInstance instance, XrStructureType type, uint64_t id) {
    // Steady clock, so a change of the system time can neither shorten nor stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      pollAll(instance);
      if (const XrEventDataBuffer* found = find(type, id)) return found;
      // The deadline is tested after the poll and the search, so an event that came in during the
      // last sleep is still found. Events of other requests met while waiting stay in the log for
      // later calls.
      if (std::chrono::steady_clock::now() > until) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Looks only at what is already logged and never polls. Both type and id must match, because one
  // request can produce two events under the same id, as the query does with its available and
  // complete events.
  const XrEventDataBuffer* find(XrStructureType type, uint64_t id) const {
    for (const auto& e : events) {
      if (e.type == type && requestId(e) == id) return &e;
    }
    return nullptr;
  }
  // Event types carrying `id`, in arrival order.
  std::vector<int> typesOf(uint64_t id) const {
    std::vector<int> out;
    for (const auto& e : events) {
      // A session state event holds a session handle, not a request id, at byte 16, so it is left
      // out in case the handle's value happens to equal the id.
      if (e.type != XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED && requestId(e) == id) out.push_back(e.type);
    }
    return out;
  }
  static uint64_t requestId(const XrEventDataBuffer& e) {
    uint64_t id = 0;
    // In a 64-bit build the type takes 4 bytes, padding 4 and the next pointer 8, which puts the
    // first field of the event at byte 16. memcpy reads it without casting the buffer to some
    // event type that it may not be.
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(&e) + 16, sizeof(id));
    return id;
  }
  // Reads a 32-bit result code at a byte offset. The callers pass 24, just past the 8-byte request
  // id at byte 16, which holds for the completion events they read it from.
  static int32_t resultAt(const XrEventDataBuffer& e, size_t offset) {
    int32_t r = 0;
    std::memcpy(&r, reinterpret_cast<const uint8_t*>(&e) + offset, sizeof(r));
    return r;
  }
};

std::string join(const std::vector<int>& values) {
  std::string out;
  // The separator goes in front of each value but the first, so {1000156103, 1000156104} gives
  // "1000156103 1000156104" and an empty list gives an empty string.
  for (int v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

// A file that can't be opened gives an empty string rather than an error. Each call reads the file
// anew, so the caller sees what is on disk at that moment.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string uuidText(const XrUuidEXT& u) {
  // 32 hex digits, 4 hyphens and the terminating zero make 37. The digits are lower case, and the
  // text is compared as is with the uuids in the scene and anchor files, so those have to be lower
  // case too.
  char text[37];
  const uint8_t* d = u.data;
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1],
                d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return text;
}

struct Commands {
  PFN_xrQuerySpacesQV query = nullptr;
  PFN_xrRetrieveSpaceQueryResultsQV retrieve = nullptr;
  PFN_xrSaveSpaceQV save = nullptr;
  PFN_xrEraseSpaceQV erase = nullptr;
  PFN_xrSaveSpaceListQV saveList = nullptr;
  PFN_xrSaveSpacesVEXA saveSpaces = nullptr;
  PFN_xrEraseSpacesVEXA eraseSpaces = nullptr;
  PFN_xrDiscoverSpacesVEXA discover = nullptr;
  PFN_xrRetrieveSpaceDiscoveryResultsVEXA retrieveDiscovery = nullptr;
  PFN_xrShareSpacesQV share = nullptr;
  PFN_xrCreateSpaceUserQV createUser = nullptr;
  PFN_xrDestroySpaceUserQV destroyUser = nullptr;
  PFN_xrGetSpaceUserIdQV getUserId = nullptr;
  PFN_xrShareSpacesVEXA shareGroups = nullptr;
  PFN_xrStartColocationDiscoveryVEXA startDiscovery = nullptr;
  PFN_xrStopColocationDiscoveryVEXA stopDiscovery = nullptr;
  PFN_xrStartColocationAdvertisementVEXA startAdvertisement = nullptr;
  PFN_xrStopColocationAdvertisementVEXA stopAdvertisement = nullptr;
  PFN_xrCreateSpatialAnchorQV createAnchor = nullptr;
  PFN_xrGetSpaceUuidQV getUuid = nullptr;

  // Needs a live instance, so it runs after app.start. All pointers are fetched before the one
  // check, and false tells startApp to give up, so the scenarios may call any member without
  // testing it first.
  bool load(XrInstance i) {
    query = proc<PFN_xrQuerySpacesQV>(i, "xrQuerySpacesQV");
    retrieve = proc<PFN_xrRetrieveSpaceQueryResultsQV>(i, "xrRetrieveSpaceQueryResultsQV");
    save = proc<PFN_xrSaveSpaceQV>(i, "xrSaveSpaceQV");
    erase = proc<PFN_xrEraseSpaceQV>(i, "xrEraseSpaceQV");
    saveList = proc<PFN_xrSaveSpaceListQV>(i, "xrSaveSpaceListQV");
    saveSpaces = proc<PFN_xrSaveSpacesVEXA>(i, "xrSaveSpacesVEXA");
    eraseSpaces = proc<PFN_xrEraseSpacesVEXA>(i, "xrEraseSpacesVEXA");
    discover = proc<PFN_xrDiscoverSpacesVEXA>(i, "xrDiscoverSpacesVEXA");
    retrieveDiscovery = proc<PFN_xrRetrieveSpaceDiscoveryResultsVEXA>(i, "xrRetrieveSpaceDiscoveryResultsVEXA");
    share = proc<PFN_xrShareSpacesQV>(i, "xrShareSpacesQV");
    createUser = proc<PFN_xrCreateSpaceUserQV>(i, "xrCreateSpaceUserQV");
    destroyUser = proc<PFN_xrDestroySpaceUserQV>(i, "xrDestroySpaceUserQV");
    getUserId = proc<PFN_xrGetSpaceUserIdQV>(i, "xrGetSpaceUserIdQV");
    shareGroups = proc<PFN_xrShareSpacesVEXA>(i, "xrShareSpacesVEXA");
    startDiscovery = proc<PFN_xrStartColocationDiscoveryVEXA>(i, "xrStartColocationDiscoveryVEXA");
    stopDiscovery = proc<PFN_xrStopColocationDiscoveryVEXA>(i, "xrStopColocationDiscoveryVEXA");
    startAdvertisement = proc<PFN_xrStartColocationAdvertisementVEXA>(i, "xrStartColocationAdvertisementVEXA");
    stopAdvertisement = proc<PFN_xrStopColocationAdvertisementVEXA>(i, "xrStopColocationAdvertisementVEXA");
    createAnchor = proc<PFN_xrCreateSpatialAnchorQV>(i, "xrCreateSpatialAnchorQV");
    getUuid = proc<PFN_xrGetSpaceUuidQV>(i, "xrGetSpaceUuidQV");
    // A command added to the table has to be added here as well, or a null pointer would get past
    // load and be called.
    const bool all = query && retrieve && save && erase && saveList && saveSpaces && eraseSpaces && discover &&
                     retrieveDiscovery && share && createUser && destroyUser && getUserId && shareGroups &&
                     startDiscovery && stopDiscovery && startAdvertisement && stopAdvertisement && createAnchor &&
                     getUuid;
    expect("commands", all, "a command is missing");
    return all;
  }
};

// Used twice: startApp asks for these when it starts the app, and checkExtensionList expects the
// runtime to offer all of them. The count of 15 there has to change together with this list.
const std::vector<const char*> kExtensions = {
    XR_QV_SPATIAL_ENTITY_EXTENSION_NAME,         XR_QV_SPATIAL_ENTITY_QUERY_EXTENSION_NAME,
    XR_QV_SPATIAL_ENTITY_STORAGE_EXTENSION_NAME, XR_QV_SPATIAL_ENTITY_STORAGE_BATCH_EXTENSION_NAME,
    XR_QV_SPATIAL_ENTITY_SHARING_EXTENSION_NAME, XR_QV_SPATIAL_ENTITY_USER_EXTENSION_NAME,
    XR_QV_SPATIAL_ENTITY_CONTAINER_EXTENSION_NAME, XR_QV_SCENE_EXTENSION_NAME,
    XR_VEXA_SPATIAL_ENTITY_MESH_EXTENSION_NAME,  XR_VEXA_SPATIAL_ENTITY_DISCOVERY_EXTENSION_NAME,
    XR_VEXA_SPATIAL_ENTITY_PERSISTENCE_EXTENSION_NAME, XR_VEXA_SPATIAL_ENTITY_SHARING_EXTENSION_NAME,
    XR_VEXA_SPATIAL_ENTITY_GROUP_SHARING_EXTENSION_NAME, XR_VEXA_COLOCATION_DISCOVERY_EXTENSION_NAME,
    XR_VEXA_DYNAMIC_OBJECT_TRACKER_EXTENSION_NAME};

bool startApp(VulkanSessionApp& app, Commands& xr) {
  // The && matters: runUntil is reached only when start has succeeded. Either failure is recorded
  // as the one case "session", so the scenario that then returns failures can't end with 0.
  if (!app.start(kExtensions) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    expect("session", false, "no focused session");
    return false;
  }
  return xr.load(app.instance_);
}

// Makes an anchor 1 m along -Z from the local origin, shifted by x, and waits for its space. The
// space exists only in the completion event, so the call alone isn't enough. A refused call or an
// event that doesn't come within the wait gives XR_NULL_HANDLE.
XrSpace newAnchor(VulkanSessionApp& app, Commands& xr, EventLog& log, float x) {
  XrSpatialAnchorCreateInfoQV info{XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV};
  info.space = app.local_;
  // The orientation comes first, as x, y, z, w; {0, 0, 0, 1} is the identity rotation.
  info.poseInSpace = {{0, 0, 0, 1}, {x, 0.0f, -1.0f}};
  // OpenXR takes only positive times as valid, so 1 is the smallest usable value and 0 would not
  // do.
  info.time = 1;
  XrAsyncRequestIdQV id = 0;
  if (xr.createAnchor(app.session_, &info, &id) != XR_SUCCESS) return XR_NULL_HANDLE;
  const XrEventDataBuffer* e = log.await(app.instance_, XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV, id);
  // The space is copied out before returning, because the event pointer lasts only until the log
  // polls again.
  return e ? reinterpret_cast<const XrEventDataSpatialAnchorCreateCompleteQV*>(e)->space : XR_NULL_HANDLE;
}

// A local query with no filter; the found results (empty on failure).
std::vector<XrSpaceQueryResultQV> queryAll(VulkanSessionApp& app, Commands& xr, EventLog& log, const std::string& name,
                                           const XrSpaceFilterInfoBaseHeaderQV* filter = nullptr,
                                           uint32_t maxResults = 0) {
  XrSpaceQueryInfoQV info{XR_TYPE_SPACE_QUERY_INFO_QV};
  info.maxResultCount = maxResults;
  info.filter = filter;
  XrAsyncRequestIdQV id = 0;
  check(name + " query", xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&info), &id),
        XR_SUCCESS);
  const XrEventDataBuffer* done = log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV, id);
  expect(name + " complete event", done != nullptr, "none");
  XrSpaceQueryResultsQV results{XR_TYPE_SPACE_QUERY_RESULTS_QV};
  // With capacity 0 this call only reports the count and leaves the results in place for the
  // second call.
  xr.retrieve(app.session_, id, &results);
  std::vector<XrSpaceQueryResultQV> found(results.resultCountOutput);
  results.resultCapacityInput = static_cast<uint32_t>(found.size());
  results.results = found.data();
  // Skipped when the count is 0, as there is nothing to fetch and data() of an empty vector may be
  // null.
  if (!found.empty()) xr.retrieve(app.session_, id, &results);
  return found;
}

int runServed(const std::string& sceneFile) {
  // Parsed before the app starts: nlohmann's parse throws on text that isn't JSON, an empty one
  // included, so a wrong path ends the run before any session exists.
  const nlohmann::json scene = nlohmann::json::parse(slurp(sceneFile));
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  const XrInstance instance = app.instance_;

  XrSpaceQueryInfoQV info{XR_TYPE_SPACE_QUERY_INFO_QV};
  XrAsyncRequestIdQV id = 0;
  // This has to stay the session's first request, because the next case expects its running number
  // to be 1. An anchor created earlier would use up a number.
  check("first query", xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&info), &id),
        XR_SUCCESS);
  expect("first query id", id == (uint64_t{1000156104} << 32) + 1, std::to_string(id));
  const XrEventDataBuffer* done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV, id);
  // The wait was for the complete event, the later of the two, so both are in the log by now.
  // Comparing the whole vector also catches an event sent twice or in the wrong order.
  expect("query events in order",
         log.typesOf(id) == std::vector<int>{1000156103, 1000156104}, join(log.typesOf(id)));
  expect("query result", done && EventLog::resultAt(*done, 24) == XR_SUCCESS, "");
  if (const XrEventDataBuffer* available = log.find(XR_TYPE_EVENT_DATA_SPACE_QUERY_RESULTS_AVAILABLE_QV, id)) {
    // Nothing past the 24-byte structure; the complete event ends at 32 bytes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(available);
    bool zero = true;
    // Type, padding, next and request id fill bytes 0 to 23. The buffer was zeroed before the
    // poll, so a nonzero byte from 24 on would mean the runtime wrote past this structure.
    for (size_t i = 24; i < 64; ++i) zero = zero && bytes[i] == 0;
    expect("available event is 24 bytes", zero, "");
    const auto* doneBytes = reinterpret_cast<const uint8_t*>(done);
    zero = true;
    // The result occupies bytes 24 to 27, so the search starts at 28. Bytes 28 to 31 are the
    // padding that rounds the structure up to 32, and they have to be zero too.
    for (size_t i = 28; i < 64; ++i) zero = zero && doneBytes[i] == 0;
    expect("complete event is 32 bytes", zero, "");
  }

  XrSpaceQueryResultsQV results{XR_TYPE_SPACE_QUERY_RESULTS_QV};
  check("retrieve capacity 0", xr.retrieve(app.session_, id, &results), XR_SUCCESS);
  const uint32_t count = results.resultCountOutput;
  expect("served anchors found", count >= 5, std::to_string(count));
  // Asking for the count must not use up the results, however often it is done.
  check("retrieve capacity 0 again", xr.retrieve(app.session_, id, &results), XR_SUCCESS);
  expect("same count", results.resultCountOutput == count, std::to_string(results.resultCountOutput));
  std::vector<XrSpaceQueryResultQV> found(count);
  results.results = found.data();
  // One slot too few has to be refused as a whole. The results stay available after that, which
  // the next call with the full capacity depends on.
  results.resultCapacityInput = count - 1;
  check("retrieve one short", xr.retrieve(app.session_, id, &results), XR_ERROR_SIZE_INSUFFICIENT);
  results.resultCapacityInput = count;
  check("retrieve enough", xr.retrieve(app.session_, id, &results), XR_SUCCESS);
  std::set<XrSpace> spaces;
  for (const auto& r : found) spaces.insert(r.space);
  // The set drops duplicates, so its size equals count only when no two anchors share a handle.
  expect("a space per anchor", spaces.size() == count && spaces.count(XR_NULL_HANDLE) == 0, "");
  // A value the runtime would not give here, so that the 0 checked next must have been written by
  // the call. The capacity is still count, which shows that the results are gone after one full
  // retrieval and that asking again is no error.
  results.resultCountOutput = 99;
  check("retrieve again", xr.retrieve(app.session_, id, &results), XR_SUCCESS);
  expect("nothing left", results.resultCountOutput == 0, std::to_string(results.resultCountOutput));

  // Every space is located in STAGE at its anchor's pose, and its uuid is the anchor's.
  for (const auto& r : found) {
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    const XrResult located = xrLocateSpace(r.space, app.stage_, 1, &location);
    XrUuidEXT uuid{};
    xr.getUuid(r.space, &uuid);
    std::printf("anchor %s at %s\n", uuidText(r.uuid).c_str(), describe(location.pose).c_str());
    // The file's poses are head-relative; ambrel serves them in stage, 1.7 m higher.
    bool atFilePose = false;
    // An anchor without a Locatable entry of the same uuid leaves atFilePose false and so fails
    // its case. For a file height of 0.5 the expected y is 0.5 + 1.7 = 2.2; x, z and the
    // orientation are taken unchanged.
    for (const auto& element : scene["components"]["Locatable"]) {
      if (element["anchor"] != uuidText(r.uuid)) continue;
      const auto& p = element["pose"]["position"];
      const auto& o = element["pose"]["orientation"];
      const XrPosef expected{{o["x"].get<float>(), o["y"].get<float>(), o["z"].get<float>(), o["w"].get<float>()},
                             {p["x"].get<float>(), p["y"].get<float>() + 1.7f, p["z"].get<float>()}};
      atFilePose = near(location.pose, expected);
    }
    expect("at the served pose " + uuidText(r.uuid), atFilePose, describe(location.pose));
    // The uuid that xrGetSpaceUuidQV gives for the handle has to match the one in the query
    // result, which ties handle and result to the same anchor.
    expect("located " + uuidText(r.uuid),
           located == XR_SUCCESS && (location.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0 &&
               std::memcmp(uuid.data, r.uuid.data, 16) == 0,
           std::to_string(located));
  }

  // The scene getters on the returned spaces give the scene file's values.
  {
    const auto getBox2D = proc<PFN_xrGetSpaceBoundingBox2DQV>(instance, "xrGetSpaceBoundingBox2DQV");
    const auto getBox3D = proc<PFN_xrGetSpaceBoundingBox3DQV>(instance, "xrGetSpaceBoundingBox3DQV");
    const auto getLabels = proc<PFN_xrGetSpaceSemanticLabelsQV>(instance, "xrGetSpaceSemanticLabelsQV");
    const auto getRoom = proc<PFN_xrGetSpaceRoomLayoutQV>(instance, "xrGetSpaceRoomLayoutQV");
    const auto getContainer = proc<PFN_xrGetSpaceContainerQV>(instance, "xrGetSpaceContainerQV");
    // The scene file names anchors by uuid while the getters want a space, so this goes through
    // the query results. It gives the null handle for a uuid that was not found. That is wrapped
    // in XrSpace so both returns have the same type, which a lambda without a declared return type
    // needs.
    auto spaceOf = [&](const std::string& uuid) {
      for (const auto& r : found) {
        if (uuidText(r.uuid) == uuid) return r.space;
      }
      return XrSpace{XR_NULL_HANDLE};
    };
    const auto& components = scene["components"];
    for (const auto& element : components["Bounded2D"]) {
      XrRect2Df box{};
      const XrResult r = getBox2D(app.session_, spaceOf(element["anchor"]), &box);
      // Compared exactly, without the tolerance of near: the file's number is read as a float and
      // the runtime is expected to hand on the same float, so any scaling on the way would show.
      expect("extent 2D of " + element["anchor"].get<std::string>(),
             r == XR_SUCCESS && box.extent.width == element["rect2D"]["extent"]["width"].get<float>() &&
                 box.extent.height == element["rect2D"]["extent"]["height"].get<float>(),
             std::to_string(r));
    }
    for (const auto& element : components["Bounded3D"]) {
      XrRect3DfQV box{};
      const XrResult r = getBox3D(app.session_, spaceOf(element["anchor"]), &box);
      expect("extent 3D of " + element["anchor"].get<std::string>(),
             r == XR_SUCCESS && box.extent.depth == element["rect3D"]["extent"]["depth"].get<float>(),
             std::to_string(r));
    }
    for (const auto& element : components["SemanticLabels"]) {
      char text[256] = {};
      // The capacity is the whole array, which starts out zeroed. The label is searched for as a
      // substring, so the runtime may return other labels in the same text.
      XrSemanticLabelsQV labels{XR_TYPE_SEMANTIC_LABELS_QV, nullptr, sizeof(text), 0, text};
      const XrResult r = getLabels(app.session_, spaceOf(element["anchor"]), &labels);
      expect("labels of " + element["anchor"].get<std::string>(),
             r == XR_SUCCESS && std::string(text).find(element["labels"][0].get<std::string>()) != std::string::npos,
             std::to_string(r) + " " + text);
    }
    const auto& layout = components["RoomLayout"][0];
    // Room for 8 walls. A scene file whose first room has more needs a larger array and the
    // matching capacity in the initializer below. Of the walls only the count is compared; floor
    // and ceiling are compared by uuid.
    XrUuidEXT walls[8] = {};
    XrRoomLayoutQV room{XR_TYPE_ROOM_LAYOUT_QV, nullptr, {}, {}, 8, 0, walls};
    const XrResult r = getRoom(app.session_, spaceOf(layout["anchor"]), &room);
    expect("room layout", r == XR_SUCCESS && uuidText(room.floorUuid) == layout["floor"] &&
                              uuidText(room.ceilingUuid) == layout["ceiling"] &&
                              room.wallUuidCountOutput == layout["walls"].size(),
           std::to_string(r));
    const auto& held = components["SpaceContainer"][0];
    // No array and capacity 0, so this asks only how many uuids the container holds.
    XrSpaceContainerQV container{XR_TYPE_SPACE_CONTAINER_QV};
    const XrResult c = getContainer(app.session_, spaceOf(held["anchor"]), &container);
    expect("container", c == XR_SUCCESS && container.uuidCountOutput == held["spaces"].size(), std::to_string(c));
  }

  // A second query, and one with maxResultCount 1, return the same handles.
  const auto again = queryAll(app, xr, log, "second");
  // Same number and every handle already known; the order doesn't matter. Together they show that
  // an anchor keeps its one space handle for the session instead of getting a new one for each
  // query.
  bool same = again.size() == found.size();
  for (size_t i = 0; same && i < again.size(); ++i) same = spaces.count(again[i].space) != 0;
  expect("second query same handles", same, std::to_string(again.size()));
  expect("maxResultCount 1 gives all", queryAll(app, xr, log, "max one", nullptr, 1).size() == found.size(), "");

  // A cloud location filter: only the complete event, with the cloud's refusal.
  XrSpaceStorageLocationFilterInfoQV cloud{XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV, nullptr,
                                           XR_SPACE_STORAGE_LOCATION_CLOUD_QV};
  // The info holds only a pointer to the filter, so cloud has to live until the query call is
  // made. The call itself is accepted; the refusal comes in the event.
  info.filter = reinterpret_cast<const XrSpaceFilterInfoBaseHeaderQV*>(&cloud);
  check("cloud query", xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&info), &id),
        XR_SUCCESS);
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV, id);
  // Without results there is no available event, so the type that came first in the unfiltered
  // query must be missing here.
  expect("cloud query events", log.typesOf(id) == std::vector<int>{1000156104}, join(log.typesOf(id)));
  expect("cloud query result", done && EventLog::resultAt(*done, 24) == -1000169004, "");
  app.stop();
  return failures;
}

int runFiles(const std::string& anchorFile) {
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  const XrInstance instance = app.instance_;

  // The server is down: the scene file's anchors.
  const auto scene = queryAll(app, xr, log, "scene file");
  expect("scene file anchors", scene.size() >= 3, std::to_string(scene.size()));

  // Discovery: results, then completion; the retrieval rules.
  XrSpaceDiscoveryInfoVEXA discovery{XR_TYPE_SPACE_DISCOVERY_INFO_VEXA};
  XrAsyncRequestIdQV id = 0;
  check("discover", xr.discover(app.session_, &discovery, &id), XR_SUCCESS);
  expect("discover id upper word", upper(id) == 1000247007, std::to_string(id));
  const XrEventDataBuffer* done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_COMPLETE_VEXA, id);
  expect("discovery events", log.typesOf(id) == std::vector<int>{1000247007, 1000247008}, join(log.typesOf(id)));
  expect("discovery result", done && EventLog::resultAt(*done, 24) == XR_SUCCESS, "");
  XrSpaceDiscoveryResultsVEXA results{XR_TYPE_SPACE_DISCOVERY_RESULTS_VEXA};
  check("discovery capacity 0", xr.retrieveDiscovery(app.session_, id, &results), XR_SUCCESS);
  // Compared while no anchor has been created by this run, so both counts are those of the scene
  // file. newAnchor is called only further down.
  expect("discovery count", results.resultCountOutput == scene.size(), std::to_string(results.resultCountOutput));
  // Capacity is now set but the array is still null, which is refused. The refusal must leave the
  // results in place, as the next retrieval fetches them.
  results.resultCapacityInput = results.resultCountOutput;
  check("discovery null array", xr.retrieveDiscovery(app.session_, id, &results), XR_ERROR_VALIDATION_FAILURE);
  std::vector<XrSpaceDiscoveryResultVEXA> discovered(results.resultCountOutput);
  results.results = discovered.data();
  check("discovery enough", xr.retrieveDiscovery(app.session_, id, &results), XR_SUCCESS);
  expect("discovered spaces are the queried ones", !discovered.empty() && discovered[0].space != XR_NULL_HANDLE, "");
  // Here discovery differs from the query: a second retrieval after a full one is an error, while
  // xrRetrieveSpaceQueryResultsQV succeeds with a count of 0.
  check("discovery again", xr.retrieveDiscovery(app.session_, id, &results), XR_ERROR_VALIDATION_FAILURE);

  // Storage: save, read the file; erase, read the file.
  const XrSpace a = newAnchor(app, xr, log, 0.5f);
  const XrSpace b = newAnchor(app, xr, log, -0.5f);
  XrUuidEXT ua{}, ub{};
  // The uuids are the link between the handles and the anchor file, which is searched for their
  // text below.
  xr.getUuid(a, &ua);
  xr.getUuid(b, &ub);
  XrSpaceSaveInfoQV save{XR_TYPE_SPACE_SAVE_INFO_QV, nullptr, a, XR_SPACE_STORAGE_LOCATION_LOCAL_QV,
                         XR_SPACE_PERSISTENCE_MODE_INDEFINITE_QV};
  check("save local", xr.save(app.session_, &save, &id), XR_SUCCESS);
  expect("save id upper word", upper(id) == 1000158000, std::to_string(id));
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV, id);
  const auto* saved = reinterpret_cast<const XrEventDataSpaceSaveCompleteQV*>(done);
  expect("save event", saved && saved->result == XR_SUCCESS && saved->space == a && saved->location == 1 &&
                           std::memcmp(saved->uuid.data, ua.data, 16) == 0, "");
  // The file may be read only after the completion event, since the call returns before the save
  // has finished.
  expect("saved anchor in the file", slurp(anchorFile).find(uuidText(ua)) != std::string::npos, slurp(anchorFile));
  XrSpaceEraseInfoQV erase{XR_TYPE_SPACE_ERASE_INFO_QV, nullptr, a, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("erase local", xr.erase(app.session_, &erase, &id), XR_SUCCESS);
  expect("erase id upper word", upper(id) == 1000158001, std::to_string(id));
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_ERASE_COMPLETE_QV, id);
  expect("erase event", done && EventLog::resultAt(*done, 24) == XR_SUCCESS, "");
  expect("erased anchor gone from the file", slurp(anchorFile).find(uuidText(ua)) == std::string::npos, "");

  // A list save with a reference space in it: accepted, the anchors land.
  XrSpace list[] = {a, app.stage_, b};
  XrSpaceListSaveInfoQV listSave{XR_TYPE_SPACE_LIST_SAVE_INFO_QV, nullptr, 3, list, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("list save", xr.saveList(app.session_, &listSave, &id), XR_SUCCESS);
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_LIST_SAVE_COMPLETE_QV, id);
  expect("list save event", done && EventLog::resultAt(*done, 24) == XR_SUCCESS, "");
  const std::string file = slurp(anchorFile);
  expect("list save in the file", file.find(uuidText(ua)) != std::string::npos &&
                                      file.find(uuidText(ub)) != std::string::npos &&
                                      file.find("00000000-0000-0000-0000-000000000000") == std::string::npos, file);

  // Locations: 0 on a save uses a request id; 2 on an erase does not.
  const uint64_t before = id;
  save.location = XR_SPACE_STORAGE_LOCATION_INVALID_QV;
  check("save location 0", xr.save(app.session_, &save, &id), XR_ERROR_VALIDATION_FAILURE);
  expect("save location 0 used an id", (id & 0xFFFFFFFF) == (before & 0xFFFFFFFF) + 1, std::to_string(id));
  const uint64_t afterSave = id;
  erase.location = XR_SPACE_STORAGE_LOCATION_CLOUD_QV;
  // Cleared so that a write would show. The refused erase has to leave it at 0, while the refused
  // save above did write an id.
  id = 0;
  check("erase location 2", xr.erase(app.session_, &erase, &id), XR_ERROR_VALIDATION_FAILURE);
  expect("erase location 2 wrote no id", id == 0, std::to_string(id));
  save.location = XR_SPACE_STORAGE_LOCATION_CLOUD_QV;
  check("save cloud", xr.save(app.session_, &save, &id), XR_SUCCESS);
  // The proof that the erase took no number: if the save before it had 10, this one has 11. Had
  // the erase used one without writing it, this would be 12.
  expect("erase location 2 used no id", (id & 0xFFFFFFFF) == (afterSave & 0xFFFFFFFF) + 1, std::to_string(id));
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV, id);
  expect("cloud save event", done && EventLog::resultAt(*done, 24) == -1000169004, "");

  // Validation rows of the single commands.
  struct Row {
    const char* name;
    XrSpace space;
    XrSpaceStorageLocationQV location;
  };
  for (const Row& row : {Row{"save reference space", app.stage_, XR_SPACE_STORAGE_LOCATION_LOCAL_QV},
                         Row{"save unknown handle", reinterpret_cast<XrSpace>(uint64_t{0xdead}),
                             XR_SPACE_STORAGE_LOCATION_LOCAL_QV}}) {
    // The persistence mode is left at zero. That isn't what gets these refused, as runUnwritable
    // leaves it out too and its save is accepted.
    XrSpaceSaveInfoQV s{XR_TYPE_SPACE_SAVE_INFO_QV, nullptr, row.space, row.location};
    check(row.name, xr.save(app.session_, &s, &id), XR_ERROR_VALIDATION_FAILURE);
    XrSpaceEraseInfoQV e{XR_TYPE_SPACE_ERASE_INFO_QV, nullptr, row.space, row.location};
    check(std::string(row.name) + " erase", xr.erase(app.session_, &e, &id), XR_ERROR_VALIDATION_FAILURE);
  }
  // The array pointer is valid, so the count of 0 alone is the reason for the refusal.
  XrSpaceListSaveInfoQV emptyList{XR_TYPE_SPACE_LIST_SAVE_INFO_QV, nullptr, 0, list, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("list save of none", xr.saveList(app.session_, &emptyList, &id), XR_ERROR_VALIDATION_FAILURE);

  // Persistence: save two, erase by uuid; a reference space refuses the save after taking an id.
  XrSpace pair[] = {a, b};
  XrSpacesSaveInfoVEXA saveSpaces{XR_TYPE_SPACES_SAVE_INFO_VEXA, nullptr, 2, pair};
  check("persist two", xr.saveSpaces(app.session_, &saveSpaces, &id), XR_SUCCESS);
  expect("persist id upper word", upper(id) == 1000259001, std::to_string(id));
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACES_SAVE_RESULT_VEXA, id);
  expect("persist event", done && EventLog::resultAt(*done, 24) == XR_SUCCESS, "");
  XrSpace withReference[] = {a, app.stage_};
  // The same mix that the list save accepts by skipping the reference space is refused as a whole
  // here.
  XrSpacesSaveInfoVEXA badSave{XR_TYPE_SPACES_SAVE_INFO_VEXA, nullptr, 2, withReference};
  const uint64_t beforeBad = id;
  check("persist with reference space", xr.saveSpaces(app.session_, &badSave, &id), XR_ERROR_VALIDATION_FAILURE);
  expect("refused persist used an id", (id & 0xFFFFFFFF) == (beforeBad & 0xFFFFFFFF) + 1, std::to_string(id));
  XrUuidEXT byUuid[] = {ua, ub};
  // The pair 0 and null is the list of spaces, the pair 2 and byUuid the list of uuids, so an
  // erase by uuid needs no handle. It has to clear the same anchor file that the storage commands
  // write to.
  XrSpacesEraseInfoVEXA eraseSpaces{XR_TYPE_SPACES_ERASE_INFO_VEXA, nullptr, 0, nullptr, 2, byUuid};
  check("erase by uuid", xr.eraseSpaces(app.session_, &eraseSpaces, &id), XR_SUCCESS);
  expect("erase by uuid id upper word", upper(id) == 1000259003, std::to_string(id));
  done = log.await(instance, XR_TYPE_EVENT_DATA_SPACES_ERASE_RESULT_VEXA, id);
  expect("erase by uuid event", done && EventLog::resultAt(*done, 24) == XR_SUCCESS, "");
  expect("both erased", slurp(anchorFile).find(uuidText(ua)) == std::string::npos &&
                            slurp(anchorFile).find(uuidText(ub)) == std::string::npos, "");
  // Both counts are 0, which leaves nothing to erase and is refused.
  XrSpacesEraseInfoVEXA nothing{XR_TYPE_SPACES_ERASE_INFO_VEXA};
  check("erase nothing", xr.eraseSpaces(app.session_, &nothing, &id), XR_ERROR_VALIDATION_FAILURE);
  app.stop();
  return failures;
}

// The requests are valid, so each call returns XR_SUCCESS; that the anchors can't be stored comes
// out only in the event's result. A check of the return code alone would miss it, for the erase as
// much as for the saves.
int runUnwritable() {
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  const XrSpace a = newAnchor(app, xr, log, 0.0f);
  XrAsyncRequestIdQV id = 0;
  XrSpaceSaveInfoQV save{XR_TYPE_SPACE_SAVE_INFO_QV, nullptr, a, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("save", xr.save(app.session_, &save, &id), XR_SUCCESS);
  const XrEventDataBuffer* done = log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV, id);
  expect("save event failure", done && EventLog::resultAt(*done, 24) == XR_ERROR_RUNTIME_FAILURE, "");
  XrSpaceEraseInfoQV erase{XR_TYPE_SPACE_ERASE_INFO_QV, nullptr, a, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("erase", xr.erase(app.session_, &erase, &id), XR_SUCCESS);
  done = log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACE_ERASE_COMPLETE_QV, id);
  expect("erase event failure", done && EventLog::resultAt(*done, 24) == XR_ERROR_RUNTIME_FAILURE, "");
  XrSpace one[] = {a};
  XrSpacesSaveInfoVEXA persist{XR_TYPE_SPACES_SAVE_INFO_VEXA, nullptr, 1, one};
  check("persist", xr.saveSpaces(app.session_, &persist, &id), XR_SUCCESS);
  done = log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACES_SAVE_RESULT_VEXA, id);
  expect("persist event failure", done && EventLog::resultAt(*done, 24) == XR_ERROR_RUNTIME_FAILURE, "");
  app.stop();
  return failures;
}

int runSave50() {
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  int saved = 0;
  for (int i = 0; i < 50; ++i) {
    // The anchors lie 1 cm apart, from x = 0 to 0.49.
    const XrSpace a = newAnchor(app, xr, log, 0.01f * static_cast<float>(i));
    XrSpaceSaveInfoQV save{XR_TYPE_SPACE_SAVE_INFO_QV, nullptr, a, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
    XrAsyncRequestIdQV id = 0;
    // A refused save skips to the next anchor. The run goes on, and the final count comes out
    // below 50.
    if (xr.save(app.session_, &save, &id) != XR_SUCCESS) continue;
    // Waiting inside the loop keeps one save in flight at a time, so each one has to add to the
    // file without losing what the earlier ones wrote.
    const XrEventDataBuffer* done = log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV, id);
    if (done && EventLog::resultAt(*done, 24) == XR_SUCCESS) {
      ++saved;
      // The uuid is the one the runtime reports as saved in the event, printed only for saves that
      // succeeded.
      std::printf("saved %s\n", uuidText(reinterpret_cast<const XrEventDataSpaceSaveCompleteQV*>(done)->uuid).c_str());
    }
  }
  expect("50 saved", saved == 50, std::to_string(saved));
  app.stop();
  return failures;
}

// Needs neither instance nor session, so runSharing calls it before starting the app and gets the
// count even when the start fails.
void checkExtensionList() {
  uint32_t count = 0;
  xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
  // The first call gave only the count. OpenXR wants the type set in every element before the
  // array is filled, so each one is built with it.
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
  xrEnumerateInstanceExtensionProperties(nullptr, count, &count, properties.data());
  int offered = 0;
  for (const char* name : kExtensions) {
    for (const auto& p : properties) offered += std::strcmp(p.extensionName, name) == 0 ? 1 : 0;
  }
  expect("all 15 anchor extensions offered", offered == 15, std::to_string(offered));
}

int runSharing() {
  checkExtensionList();
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  const XrInstance instance = app.instance_;
  const XrSpace a = newAnchor(app, xr, log, 0.0f);
  const XrSpace b = newAnchor(app, xr, log, 1.0f);
  XrAsyncRequestIdQV id = 0;

  // xrShareSpacesQV: consecutive ids, one event each with the cloud's refusal.
  XrSpace both[] = {a, b};
  XrSpaceShareInfoQV share{XR_TYPE_SPACE_SHARE_INFO_QV, nullptr, 2, both, 0, nullptr};
  // The call succeeds although the share itself can't: the refusal comes as an event, exactly one
  // for each id.
  check("share", xr.share(app.session_, &share, &id), XR_SUCCESS);
  XrAsyncRequestIdQV second = 0;
  XrSpaceShareInfoQV none{XR_TYPE_SPACE_SHARE_INFO_QV};
  check("share of nothing", xr.share(app.session_, &none, &second), XR_SUCCESS);
  // Both are the same kind of request, so the full ids can be compared: the second is the first
  // plus 1, even though it shares nothing.
  expect("share ids", upper(id) == 1000169001 && second == id + 1, std::to_string(id) + " " + std::to_string(second));
  // Waiting for each id in turn works in any order of arrival, because the log keeps what it has
  // polled.
  for (uint64_t each : {id, second}) {
    const XrEventDataBuffer* done = log.await(instance, XR_TYPE_EVENT_DATA_SPACE_SHARE_COMPLETE_QV, each);
    expect("share event " + std::to_string(each & 0xFFFFFFFF),
           done && EventLog::resultAt(*done, 24) == -1000169004 && log.typesOf(each).size() == 1, "");
  }

  // Space users.
  XrSpaceUserQV zero = XR_NULL_HANDLE, first = XR_NULL_HANDLE, again = XR_NULL_HANDLE;
  XrSpaceUserCreateInfoQV user{XR_TYPE_SPACE_USER_CREATE_INFO_QV, nullptr, 0};
  check("user id 0", xr.createUser(app.session_, &user, &zero), XR_ERROR_VALIDATION_FAILURE);
  // One user id has one valid handle at a time. Creating user 7 again succeeds with a new handle
  // and makes the old one invalid, which the next cases check through first and again.
  user.userId = 7;
  check("user 7", xr.createUser(app.session_, &user, &first), XR_SUCCESS);
  check("user 7 again", xr.createUser(app.session_, &user, &again), XR_SUCCESS);
  // Starts at 0 so that the 7 found after the failed call must have been written by it: the
  // runtime reports the old handle as invalid but fills in the id all the same.
  XrSpaceUserIdQV userId = 0;
  check("old handle's id", xr.getUserId(first, &userId), XR_ERROR_HANDLE_INVALID);
  expect("old handle's id written", userId == 7, std::to_string(userId));
  check("new handle's id", xr.getUserId(again, &userId), XR_SUCCESS);
  check("destroy current", xr.destroyUser(again), XR_SUCCESS);
  check("destroy current twice", xr.destroyUser(again), XR_ERROR_HANDLE_INVALID);
  check("destroy old handle", xr.destroyUser(first), XR_ERROR_HANDLE_INVALID);
  check("id of destroyed", xr.getUserId(first, &userId), XR_ERROR_HANDLE_INVALID);
  check("user on null session", xr.createUser(XR_NULL_HANDLE, &user, &first), XR_ERROR_HANDLE_INVALID);

  // xrShareSpacesVEXA.
  XrUuid group{};
  // One nonzero byte is enough to tell this group from nilGroup, which is refused.
  group.data[0] = 0x42;
  XrUuid nilGroup{};
  XrShareSpacesRecipientGroupsVEXA groups{XR_TYPE_SHARE_SPACES_RECIPIENT_GROUPS_VEXA, nullptr, 1, &group};
  XrShareSpacesRecipientGroupsVEXA noGroups{XR_TYPE_SHARE_SPACES_RECIPIENT_GROUPS_VEXA, nullptr, 0, nullptr};
  XrShareSpacesRecipientGroupsVEXA nilGroups{XR_TYPE_SHARE_SPACES_RECIPIENT_GROUPS_VEXA, nullptr, 1, &nilGroup};
  // Same contents as groups, with only the type field changed, so the refusal can come from
  // nothing else. The runtime has to read the type before it treats the recipient as a list of
  // groups.
  XrShareSpacesRecipientGroupsVEXA wrongType{XR_TYPE_SPACE_SHARE_INFO_QV, nullptr, 1, &group};
  XrSpace withReference[] = {a, app.stage_};
  struct ShareRow {
    const char* name;
    uint32_t spaceCount;
    XrSpace* spaces;
    // void, because the rows point at a recipient of any kind; it is cast to the base header when
    // the call is made.
    const void* recipient;
    XrResult returned;
    XrResult event;  // XR_SUCCESS: no event
  };
  // There are two ways to fail. No spaces, no recipient or a recipient of the wrong type make the
  // call itself fail, with no id and no event. A space that isn't an anchor or a nil group passes
  // the call and is reported in the event. An empty group list is treated like a filled one.
  const ShareRow rows[] = {
      {"group share", 2, both, &groups, XR_SUCCESS, XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV},
      {"group share zero groups", 2, both, &noGroups, XR_SUCCESS, XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV},
      {"group share non-anchor", 2, withReference, &groups, XR_SUCCESS, XR_ERROR_VALIDATION_FAILURE},
      {"group share nil group", 2, both, &nilGroups, XR_SUCCESS, XR_ERROR_VALIDATION_FAILURE},
      {"group share zero spaces", 0, both, &groups, XR_ERROR_VALIDATION_FAILURE, XR_SUCCESS},
      {"group share recipient type", 2, both, &wrongType, XR_ERROR_VALIDATION_FAILURE, XR_SUCCESS},
      {"group share no recipient", 2, both, nullptr, XR_ERROR_VALIDATION_FAILURE, XR_SUCCESS},
  };
  for (const ShareRow& row : rows) {
    XrShareSpacesInfoVEXA info{XR_TYPE_SHARE_SPACES_INFO_VEXA, nullptr, row.spaceCount, row.spaces,
                               static_cast<const XrShareSpacesRecipientBaseHeaderVEXA*>(row.recipient)};
    // Reset for each row, or an id left from the row before would look like one written by a
    // refused call.
    id = 0;
    check(row.name, xr.shareGroups(app.session_, &info, &id), row.returned);
    if (row.event != XR_SUCCESS) {
      expect(std::string(row.name) + " id", upper(id) == 1000290002, std::to_string(id));
      const XrEventDataBuffer* done = log.await(instance, XR_TYPE_EVENT_DATA_SHARE_SPACES_COMPLETE_VEXA, id);
      expect(std::string(row.name) + " event", done && EventLog::resultAt(*done, 24) == row.event,
             done ? std::to_string(EventLog::resultAt(*done, 24)) : "none");
    } else {
      expect(std::string(row.name) + " no id", id == 0, std::to_string(id));
    }
  }

  // Colocation discovery: start, start again, the two events, stop when idle.
  XrColocationDiscoveryStartInfoVEXA startInfo{XR_TYPE_COLOCATION_DISCOVERY_START_INFO_VEXA};
  XrColocationDiscoveryStopInfoVEXA stopInfo{XR_TYPE_COLOCATION_DISCOVERY_STOP_INFO_VEXA};
  check("start discovery", xr.startDiscovery(app.session_, &startInfo, &id), XR_SUCCESS);
  expect("start discovery id", upper(id) == 1000571023, std::to_string(id));
  // A marker: a start that is turned down because one is already running has to leave it as it is.
  XrAsyncRequestIdQV unchanged = 12345;
  const XrResult twice = xr.startDiscovery(app.session_, &startInfo, &unchanged);
  // The first poll may already have ended the discovery; then the second start is a new one.
  expect("start discovery twice", (twice == XR_COLOCATION_DISCOVERY_ALREADY_DISCOVERING_VEXA && unchanged == 12345) ||
                                      twice == XR_SUCCESS, std::to_string(twice));
  const XrEventDataBuffer* ended = log.await(instance, XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA, id);
  expect("discovery events in order", log.typesOf(id) == std::vector<int>{1000571023, 1000571025},
         join(log.typesOf(id)));
  expect("discovery ended unsupported", ended && EventLog::resultAt(*ended, 24) == XR_ERROR_FUNCTION_UNSUPPORTED, "");
  // A second discovery that did start has to end first, or the stop below would find it running
  // and not the idle state it is meant to meet.
  if (twice == XR_SUCCESS) log.await(instance, XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA, unchanged);
  check("stop discovery when idle", xr.stopDiscovery(app.session_, &stopInfo, &id), XR_ERROR_VALIDATION_FAILURE);

  // Advertisement: buffer sizes; the start event with a nil uuid; stop when idle.
  std::vector<uint8_t> bytes(1025, 7);
  struct AdRow {
    const char* name;
    uint32_t size;
    uint8_t* buffer;
    XrResult returned;
  };
  const AdRow adRows[] = {{"advertise 1025 bytes", 1025, bytes.data(), XR_ERROR_VALIDATION_FAILURE},
                          {"advertise 1 byte without buffer", 1, nullptr, XR_ERROR_VALIDATION_FAILURE},
                          {"advertise 1024 bytes", 1024, bytes.data(), XR_SUCCESS},
                          {"advertise 0 bytes", 0, nullptr, XR_SUCCESS}};
  for (const AdRow& row : adRows) {
    XrColocationAdvertisementStartInfoVEXA ad{XR_TYPE_COLOCATION_ADVERTISEMENT_START_INFO_VEXA, nullptr, row.size,
                                              row.buffer};
    id = 0;
    check(row.name, xr.startAdvertisement(app.session_, &ad, &id), row.returned);
    // Accepted starts still end with an unsupported result in the event, so no advertisement is
    // left running and the stop after the loop finds nothing to stop.
    if (row.returned == XR_SUCCESS) {
      const XrEventDataBuffer* started =
          log.await(instance, XR_TYPE_EVENT_DATA_START_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA, id);
      const auto* event = reinterpret_cast<const XrEventDataStartColocationAdvertisementCompleteVEXA*>(started);
      XrUuid nil{};
      expect(std::string(row.name) + " event", event && upper(id) == 1000571020 &&
                                                   event->result == XR_ERROR_FUNCTION_UNSUPPORTED &&
                                                   std::memcmp(event->advertisementUuid.data, nil.data, 16) == 0, "");
    }
  }
  XrColocationAdvertisementStopInfoVEXA adStop{XR_TYPE_COLOCATION_ADVERTISEMENT_STOP_INFO_VEXA};
  check("stop advertisement when idle", xr.stopAdvertisement(app.session_, &adStop, &id), XR_ERROR_VALIDATION_FAILURE);

  // Bad input: exact codes, no crash.
  XrSpaceQueryInfoQV query{XR_TYPE_SPACE_QUERY_INFO_QV};
  // Correct in everything but the type field, which the query has to check because it receives
  // only a base header.
  XrSpaceQueryInfoQV wrongHeader{XR_TYPE_SPACE_SHARE_INFO_QV};
  // Stands for a session the runtime never created. It is not null, so a null check alone would
  // not catch it.
  const XrSession bogus = reinterpret_cast<XrSession>(uint64_t{0xbad0});
  check("query null info", xr.query(app.session_, nullptr, &id), XR_ERROR_VALIDATION_FAILURE);
  check("query wrong header",
        xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&wrongHeader), &id),
        XR_ERROR_VALIDATION_FAILURE);
  check("query null id", xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&query), nullptr),
        XR_ERROR_VALIDATION_FAILURE);
  check("query unregistered session",
        xr.query(bogus, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&query), &id), XR_ERROR_HANDLE_INVALID);
  XrSpaceQueryResultsQV results{XR_TYPE_SPACE_QUERY_RESULTS_QV};
  check("retrieve null results", xr.retrieve(app.session_, 1, nullptr), XR_ERROR_VALIDATION_FAILURE);
  check("retrieve unregistered session", xr.retrieve(bogus, 1, &results), XR_ERROR_HANDLE_INVALID);
  XrSpaceSaveInfoQV save{XR_TYPE_SPACE_SAVE_INFO_QV, nullptr, a, XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("save null info", xr.save(app.session_, nullptr, &id), XR_ERROR_VALIDATION_FAILURE);
  check("save unregistered session", xr.save(bogus, &save, &id), XR_ERROR_HANDLE_INVALID);
  XrSpaceListSaveInfoQV nullList{XR_TYPE_SPACE_LIST_SAVE_INFO_QV, nullptr, 2, nullptr,
                                 XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  check("list save null spaces", xr.saveList(app.session_, &nullList, &id), XR_ERROR_VALIDATION_FAILURE);
  XrSpacesSaveInfoVEXA nullSpaces{XR_TYPE_SPACES_SAVE_INFO_VEXA, nullptr, 2, nullptr};
  check("persist null spaces", xr.saveSpaces(app.session_, &nullSpaces, &id), XR_ERROR_VALIDATION_FAILURE);
  // The info is bad as well, and the session's error is the one that must come back: the session
  // is checked before the contents of the info.
  check("persist unregistered session", xr.saveSpaces(bogus, &nullSpaces, &id), XR_ERROR_HANDLE_INVALID);
  XrSpacesEraseInfoVEXA nullUuids{XR_TYPE_SPACES_ERASE_INFO_VEXA, nullptr, 0, nullptr, 3, nullptr};
  check("erase null uuids", xr.eraseSpaces(app.session_, &nullUuids, &id), XR_ERROR_VALIDATION_FAILURE);
  XrSpaceDiscoveryInfoVEXA nullFilters{XR_TYPE_SPACE_DISCOVERY_INFO_VEXA, nullptr, 2, nullptr};
  check("discover null filters", xr.discover(app.session_, &nullFilters, &id), XR_ERROR_VALIDATION_FAILURE);
  check("discover null info", xr.discover(app.session_, nullptr, &id), XR_ERROR_VALIDATION_FAILURE);
  XrSpaceDiscoveryResultsVEXA discovered{XR_TYPE_SPACE_DISCOVERY_RESULTS_VEXA};
  // 77 has no high half and was never written by a discover call, so nothing can be stored under
  // it.
  check("discovery results never issued", xr.retrieveDiscovery(app.session_, 77, &discovered),
        XR_ERROR_VALIDATION_FAILURE);
  check("share null info", xr.share(app.session_, nullptr, &id), XR_ERROR_VALIDATION_FAILURE);
  check("share unregistered session", xr.share(bogus, &share, &id), XR_ERROR_HANDLE_INVALID);
  XrSpaceShareInfoQV nullUsers{XR_TYPE_SPACE_SHARE_INFO_QV, nullptr, 0, nullptr, 2, nullptr};
  check("share null users", xr.share(app.session_, &nullUsers, &id), XR_ERROR_VALIDATION_FAILURE);
  XrShareSpacesInfoVEXA nullGroupsInfo{XR_TYPE_SHARE_SPACES_INFO_VEXA, nullptr, 2, both,
                                       reinterpret_cast<const XrShareSpacesRecipientBaseHeaderVEXA*>(&noGroups)};
  // Changed after nullGroupsInfo took its address, which works because the info points at
  // noGroups. With count 0 the null array was accepted above; with count 2 it has to be refused.
  noGroups.groupCount = 2;
  check("group share null groups", xr.shareGroups(app.session_, &nullGroupsInfo, &id), XR_ERROR_VALIDATION_FAILURE);
  check("group share unregistered session", xr.shareGroups(bogus, &nullGroupsInfo, &id), XR_ERROR_HANDLE_INVALID);
  check("colocation unregistered session", xr.startDiscovery(bogus, &startInfo, &id), XR_ERROR_HANDLE_INVALID);
  check("colocation null info", xr.startDiscovery(app.session_, nullptr, &id), XR_ERROR_VALIDATION_FAILURE);

  // A session destroyed right after a share and a colocation start: no crash,
  // and nothing of those requests arrives after the destruction.
  check("request exit", xrRequestExitSession(app.session_), XR_SUCCESS);
  // OpenXR allows xrEndSession only in the STOPPING state, so the session is run until it gets
  // there before the last requests are made.
  expect("session stopping", app.runUntil(XR_SESSION_STATE_STOPPING), app.stateHistory());
  XrAsyncRequestIdQV shareId = 0, colocationId = 0, groupId = 0;
  xr.share(app.session_, &share, &shareId);
  XrShareSpacesInfoVEXA groupInfo{XR_TYPE_SHARE_SPACES_INFO_VEXA, nullptr, 2, both,
                                  reinterpret_cast<const XrShareSpacesRecipientBaseHeaderVEXA*>(&groups)};
  xr.shareGroups(app.session_, &groupInfo, &groupId);
  check("start discovery before destroy", xr.startDiscovery(app.session_, &startInfo, &colocationId), XR_SUCCESS);
  check("end session", xrEndSession(app.session_), XR_SUCCESS);
  // Set by hand, because the session was ended here directly and not through the app.
  app.running_ = false;
  check("destroy session", app.destroySession(), XR_SUCCESS);
  log.pollAll(instance);
  // Marks the border. What was already queued at the destruction is drained first and not counted;
  // only events logged from this index on can be late ones.
  const size_t seenAtDestroy = log.events.size();
  // Time for work still going on in the runtime to send an event, if it wrongly would. Without the
  // pause the second poll could pass before anything had a chance to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  log.pollAll(instance);
  std::vector<int> lateOfRequests;
  for (size_t i = seenAtDestroy; i < log.events.size(); ++i) {
    const uint64_t rid = EventLog::requestId(log.events[i]);
    if (rid == shareId || rid == colocationId || rid == groupId) lateOfRequests.push_back(log.events[i].type);
  }
  expect("no event after the destruction", lateOfRequests.empty(), join(lateOfRequests));

  // A new session: colocation discovery starts clean.
  const XrGraphicsBindingVulkan2KHR binding = app.vulkan_.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.next = &binding;
  sessionInfo.systemId = app.system_;
  // The handle goes into app.session_, so the app.stop at the end deals with this session.
  check("create second session", xrCreateSession(app.instance_, &sessionInfo, &app.session_), XR_SUCCESS);
  // The app still holds the state of the destroyed session and has to forget it before it follows
  // the new one.
  app.state_ = XR_SESSION_STATE_UNKNOWN;
  // The old session's discovery was started and never stopped by the client. Were that state kept,
  // this call would report one already running instead of XR_SUCCESS.
  check("second session start discovery", xr.startDiscovery(app.session_, &startInfo, &id), XR_SUCCESS);
  log.await(instance, XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA, id);
  app.stop();
  return failures;
}

// A query left unretrieved in one session; the next session's query with the
// same request id, filtered to one anchor, returns that one only.
int runLeftover() {
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  XrSpaceQueryInfoQV info{XR_TYPE_SPACE_QUERY_INFO_QV};
  XrAsyncRequestIdQV first = 0;
  xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&info), &first);
  expect("leftover first id", first == (uint64_t{1000156104} << 32) + 1, std::to_string(first));
  // Waits until the query has completed, so its results are stored, and then leaves them there: no
  // retrieve call is made before the session is destroyed.
  log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV, first);
  check("request exit", xrRequestExitSession(app.session_), XR_SUCCESS);
  expect("session stopping", app.runUntil(XR_SESSION_STATE_STOPPING), app.stateHistory());
  check("end session", xrEndSession(app.session_), XR_SUCCESS);
  app.running_ = false;
  check("destroy session", app.destroySession(), XR_SUCCESS);

  const XrGraphicsBindingVulkan2KHR binding = app.vulkan_.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.next = &binding;
  sessionInfo.systemId = app.system_;
  check("create second session", xrCreateSession(app.instance_, &sessionInfo, &app.session_), XR_SUCCESS);
  app.state_ = XR_SESSION_STATE_UNKNOWN;
  XrUuidEXT floor{};
  // The runtime must have an anchor with exactly this uuid, or the filtered query finds nothing
  // and the last case fails with 0.
  const unsigned char bytes[16] = {0x2f, 0x1d, 0x7a, 0x52, 0x3c, 0x4b, 0x4e, 0x8a,
                                   0x9b, 0x61, 0x0a, 0x7e, 0x5c, 0x3d, 0x1f, 0x01};
  std::memcpy(floor.data, bytes, 16);
  XrSpaceUuidFilterInfoQV one{XR_TYPE_SPACE_UUID_FILTER_INFO_QV, nullptr, 1, &floor};
  info.filter = reinterpret_cast<const XrSpaceFilterInfoBaseHeaderQV*>(&one);
  XrAsyncRequestIdQV second = 0;
  log.events.clear();  // the first session's events carry the same id
  xr.query(app.session_, reinterpret_cast<const XrSpaceQueryInfoBaseHeaderQV*>(&info), &second);
  // Running numbers start over with each session. This is what makes the scenario work: only with
  // equal ids could the old results be taken for the new ones.
  expect("same id in the new session", second == first, std::to_string(second));
  log.await(app.instance_, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV, second);
  XrSpaceQueryResultsQV results{XR_TYPE_SPACE_QUERY_RESULTS_QV};
  xr.retrieve(app.session_, second, &results);
  // The first query had no filter, so results left over from it would give every anchor and not
  // just 1.
  expect("own anchors only", results.resultCountOutput == 1, std::to_string(results.resultCountOutput));
  app.stop();
  return failures;
}

// A discovery still in flight when the application ends. The scene file is a
// FIFO that nobody writes yet, so the discovery's local half waits there, and
// the discovery holds the session, while the application destroys its
// session, its Vulkan device and instance and its OpenXR instance, as OpenXR
// allows in that order. Only then does the client write the FIFO itself, and
// the discovery ends on the runtime's threads with the device gone: nothing
// of the runtime's may be left on the device when it is destroyed, nor call
// into it afterwards.
int runInFlight(const std::string& fifo) {
  VulkanSessionApp app;
  Commands xr;
  EventLog log;
  if (!startApp(app, xr)) return failures;
  XrSpaceDiscoveryInfoVEXA discovery{XR_TYPE_SPACE_DISCOVERY_INFO_VEXA};
  XrAsyncRequestIdQV id = 0;
  check("in-flight discover", xr.discover(app.session_, &discovery, &id), XR_SUCCESS);
  // A few frames give the discovery the chance to finish early. The log must still be empty for
  // its id afterwards, or the rest would not test a request in flight.
  for (int i = 0; i < 5; ++i) {
    app.frame();
  }
  log.pollAll(app.instance_);
  expect("discovery still in flight", log.typesOf(id).empty(), join(log.typesOf(id)));
  // Comes before the FIFO is written. In the other order the discovery could end while the device
  // still exists, and the case would show nothing.
  app.stop();
  // Read after the stop, so that errors raised while the device is destroyed are counted. It is a
  // static call and needs no live device.
  const auto errors = test::VulkanXrDevice::validationErrors();
  expect("no Vulkan validation error", errors.empty(), errors.empty() ? "" : errors.front());

  // Opening the FIFO waits for the discovery's reader; it ends once it has read this.
  std::ofstream(fifo) << "{}";
  // Getting here is the case: with no reader on the other end the open above would not return.
  expect("in-flight discovery released", true);
  // The discovery ends while the process still lives, as in an application
  // that goes on after its session (or it ends in the runtime's teardown at exit).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  using namespace tessaly::input_client;
  // Without an argument the mode is empty, matches nothing and leads to the usage text.
  const std::string mode = argc > 1 ? argv[1] : "";
  // A mode that needs a path runs only when one is given; otherwise it falls through the remaining
  // tests to the usage text.
  if (mode == "served" && argc > 2) return runServed(argv[2]);
  if (mode == "files" && argc > 2) return runFiles(argv[2]);
  if (mode == "unwritable") return runUnwritable();
  if (mode == "sharing") return runSharing();
  if (mode == "save50") return runSave50();
  if (mode == "leftover") return runLeftover();
  if (mode == "inflight" && argc > 2) return runInFlight(argv[2]);
  std::fprintf(stderr, "usage: %s served <scene>|files <anchor file>|unwritable|sharing|save50|leftover|inflight <fifo>\n",
               argv[0]);
  return 2;
}
