// An OpenXR application of ours that runs tables of anchor cases through the
// OpenXR loader against whatever runtime XR_RUNTIME_JSON names. Each case
// prints "case <name>: ... ok" or "... FAILED (...)"; the exit status is the
// number of failed cases.
//
//   tessaly_anchor_client anchors      extensions, system properties, anchors, status,
//                                      scene reads, trackers, bad input
//   tessaly_anchor_client twosessions  two sessions in turn on one instance (windowed runs)
#include <openxr/tessaly_openxr.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

// Drives the anchor, scene-read and object-tracker commands of an OpenXR runtime from the
// application side and compares result codes, request ids and raw event bytes with fixed
// expectations. main picks a run by its first argument, and both runs return the shared failures
// count. In the anchors run a command queues an event, nextEvent takes it from the queue, and
// expectBytes compares it with bytes built by put and zeros. The blocks of that run share one
// session and depend on their order: request numbers carry on from anchor creation to status
// changes, later blocks use the first anchor, and that anchor is destroyed last.
const char kApplicationName[] = "tessaly-anchor-client";

namespace {

// The next queued event of `type`, its bytes in `buffer`; false when none is queued.
bool nextEvent(XrInstance instance, XrStructureType type, XrEventDataBuffer& buffer) {
  // Events of other types met on the way are dropped, so a later call cannot find them. Tests must
  // therefore ask for events in the order they are queued. The bound of 64 polls ends the search
  // even if the runtime keeps queuing events.
  for (int i = 0; i < 64; ++i) {
    // xrPollEvent needs the type set to XR_TYPE_EVENT_DATA_BUFFER on entry, and the previous event
    // has overwritten it. The assignment also zeroes the remaining bytes, so padding the runtime
    // leaves alone compares equal to the zeros in the expected bytes.
    buffer = {XR_TYPE_EVENT_DATA_BUFFER};
    // An empty queue gives XR_EVENT_UNAVAILABLE, which is a success code, so the test is against
    // XR_SUCCESS and not XR_FAILED.
    if (xrPollEvent(instance, &buffer) != XR_SUCCESS) return false;
    if (buffer.type == type) return true;
  }
  return false;
}

// Uses the two-call pattern: the first call asks for the count, the second fills an array of that
// size. It needs no instance, so runAnchors calls it before the session is started.
void checkExtensions() {
  uint32_t count = 0;
  xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
  // Each element carries its structure type before the second call, as OpenXR requires of output
  // arrays.
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
  xrEnumerateInstanceExtensionProperties(nullptr, count, &count, properties.data());
  const std::vector<std::pair<std::string, uint32_t>> wanted = {{"XR_QV_spatial_entity", 3},
                                                                {"XR_QV_spatial_entity_container", 3},
                                                                {"XR_QV_scene", 4},
                                                                {"XR_VEXA_spatial_entity_mesh", 1},
                                                                {"XR_VEXA_dynamic_object_tracker", 1}};
  for (const auto& [name, version] : wanted) {
    // Stays 0 when the extension is not listed, which matches no wanted version. The comparison is
    // for equality, so a higher version than the wanted one also counts as a failure.
    uint32_t found = 0;
    for (const auto& p : properties) {
      if (name == p.extensionName) found = p.extensionVersion;
    }
    expect("extension " + name, found == version, "version " + std::to_string(found));
  }
}

// Little-endian bytes of a value, appended.
template <class T>
void put(std::vector<uint8_t>& bytes, T value) {
  // Copies the value as it lies in memory, so the order is little-endian because the host is. The
  // callers name the type explicitly to fix the width: put<int32_t> adds 4 bytes and put<uint64_t>
  // adds 8, whatever the type of the argument.
  const auto* raw = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}
void zeros(std::vector<uint8_t>& bytes, size_t n) { bytes.insert(bytes.end(), n, 0); }

// The first bytes of the polled event against the expected ones; the rest of
// the application's buffer is left as the application set it (zero).
void expectBytes(const std::string& name, const XrEventDataBuffer& buffer, const std::vector<uint8_t>& expected) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&buffer);
  // Starts at an index that no compared byte has, so it keeps that value only if all bytes match.
  // With 56 expected bytes and a mismatch in the result field, it stops at 24 and the message
  // reads "byte 24 differs".
  size_t firstDifference = expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    if (bytes[i] != expected[i]) {
      firstDifference = i;
      break;
    }
  }
  expect(name, firstDifference == expected.size(), "byte " + std::to_string(firstDifference) + " differs");
}

// A quarter turn about the X axis: for 90 degrees the quaternion's x and w are the sine and cosine
// of 45 degrees, both sqrt(0.5), about 0.7071. With the offset added, a space at this pose differs
// from its parent in rotation and in position, so an anchor created in it shows whether the base
// pose is applied in full.
XrPosef pitched90() {
  const float h = std::sqrt(0.5f);
  return {{h, 0.0f, 0.0f, h}, {0.5f, 1.0f, -2.0f}};
}

}  // namespace

// Runs the blocks in sequence on one focused session. A wrong result is recorded and the run goes
// on; it returns early only where the following steps would have no session, no command pointer or
// no anchor to work with.
int runAnchors() {
  checkExtensions();
  VulkanSessionApp app;
  // The extensions are named at start because OpenXR hands out an extension's commands only for an
  // instance that enabled it. The lookups below depend on this list.
  if (!app.start({XR_QV_SPATIAL_ENTITY_EXTENSION_NAME, XR_QV_SPATIAL_ENTITY_CONTAINER_EXTENSION_NAME,
                  XR_QV_SCENE_EXTENSION_NAME, XR_VEXA_SPATIAL_ENTITY_MESH_EXTENSION_NAME,
                  XR_VEXA_DYNAMIC_OBJECT_TRACKER_EXTENSION_NAME}) ||
      !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    expect("session", false, "no focused session");
    return failures;
  }
  const XrInstance instance = app.instance_;
  const auto create = proc<PFN_xrCreateSpatialAnchorQV>(instance, "xrCreateSpatialAnchorQV");
  const auto setStatus = proc<PFN_xrSetSpaceComponentStatusQV>(instance, "xrSetSpaceComponentStatusQV");
  const auto getStatus = proc<PFN_xrGetSpaceComponentStatusQV>(instance, "xrGetSpaceComponentStatusQV");
  const auto enumerate = proc<PFN_xrEnumerateSpaceSupportedComponentsQV>(instance, "xrEnumerateSpaceSupportedComponentsQV");
  const auto getUuid = proc<PFN_xrGetSpaceUuidQV>(instance, "xrGetSpaceUuidQV");
  const auto getContainer = proc<PFN_xrGetSpaceContainerQV>(instance, "xrGetSpaceContainerQV");
  expect("commands", create && setStatus && getStatus && enumerate && getUuid && getContainer, "a command is missing");
  // expect only records the missing command, so this second test is what keeps the run from
  // calling through a null function pointer.
  if (!(create && setStatus && getStatus && enumerate && getUuid && getContainer)) return failures;

  // System properties: only the first chained spatial-entity structure is set.
  {
    XrSystemSpatialEntityPropertiesQV second{XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_QV, nullptr, XR_FALSE};
    XrSystemSpatialEntityPropertiesQV first{XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_QV, &second, XR_FALSE};
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES, &first};
    check("system properties", xrGetSystemProperties(instance, app.system_, &properties), XR_SUCCESS);
    expect("first spatial-entity properties set", first.supportsSpatialEntity == XR_TRUE, "");
    expect("second spatial-entity properties untouched", second.supportsSpatialEntity == XR_FALSE, "");
  }

  XrSpace view = XR_NULL_HANDLE;
  XrSpace pitched = XR_NULL_HANDLE;
  // The quaternion order is x, y, z, w, so {0, 0, 0, 1} is no rotation and this space coincides
  // with the view itself.
  XrReferenceSpaceCreateInfo viewInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO, nullptr, XR_REFERENCE_SPACE_TYPE_VIEW,
                                      {{0, 0, 0, 1}, {0, 0, 0}}};
  xrCreateReferenceSpace(app.session_, &viewInfo, &view);
  XrReferenceSpaceCreateInfo pitchedInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO, nullptr, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                         pitched90()};
  xrCreateReferenceSpace(app.session_, &pitchedInfo, &pitched);

  struct Base {
    const char* name;
    XrSpace space;
  };
  const std::vector<Base> bases = {{"local", app.local_}, {"stage", app.stage_}, {"view", view}, {"pitched", pitched}};
  // A quarter turn about Y, a different axis from the one in pitched90, so rotations combined in
  // the wrong order or left out show up in the located pose. The orientation has unit length (0.5
  // + 0.5 = 1); the bad-input block reuses this pose and breaks exactly that.
  const XrPosef wanted{{0.0f, std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)}, {0.3f, -0.2f, -1.0f}};
  // The number expected in the low 32 bits of the next request id. The four anchors take 1 to 4
  // and the six status changes below take 5 to 10. An extra request made in between would shift
  // all later expectations.
  uint64_t expectedCounter = 1;
  std::vector<XrSpace> anchors;
  for (const auto& base : bases) {
    const std::string name = std::string("anchor in ") + base.name;
    XrSpatialAnchorCreateInfoQV info{XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV, nullptr, base.space, wanted, 0};
    XrAsyncRequestIdQV requestId = 0;
    check(name, create(app.session_, &info, &requestId), XR_SUCCESS);
    // The upper half of the id is the number that the completion event also carries as its type,
    // and the lower half is the running counter. The ull suffix makes the shift 64 bits wide; a
    // 32-bit value cannot be shifted by 32.
    expect(name + " request id", requestId == ((1000113005ull << 32) + expectedCounter),
           std::to_string(requestId));
    // Advanced before the event is looked for, so a missing event, which skips the rest of this
    // pass, does not put the later ids out of step.
    ++expectedCounter;
    XrEventDataBuffer buffer;
    const bool got = nextEvent(instance, XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV, buffer);
    expect(name + " event", got, "no event");
    if (!got) continue;
    // The 56-byte event byte for byte: type, padding, next, id, result, padding, space, uuid.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&buffer);
    uint64_t id = 0, space = 0, next = 0;
    int32_t result = 0;
    // The fields are copied from fixed offsets rather than read through the structure, so the
    // check pins the layout itself. The result sits at 24, and the 4 padding bytes after it put
    // the space at 32 and the uuid at 40.
    std::memcpy(&next, bytes + 8, 8);
    std::memcpy(&id, bytes + 16, 8);
    std::memcpy(&result, bytes + 24, 4);
    std::memcpy(&space, bytes + 32, 8);
    expect(name + " event fields", next == 0 && id == requestId && result == 0 && space != 0,
           "id " + std::to_string(id) + " result " + std::to_string(result));
    // The high half of byte 6 holds the uuid version and the top two bits of byte 8 hold the
    // variant, which must be binary 10. For example 0x4F >> 4 is 4, and 0xA7 & 0xC0 is 0x80.
    expect(name + " uuid version 4", (bytes[40 + 6] >> 4) == 4 && (bytes[40 + 8] & 0xC0) == 0x80, "");
    const auto& event = *reinterpret_cast<const XrEventDataSpatialAnchorCreateCompleteQV*>(&buffer);
    {
      // The sizes add up to 4 + 4 + 8 + 8 + 4 + 4 + 8 + 16 = 56. The runtime chooses the space and
      // the uuid, so both are taken from the event and match by construction; the checks above and
      // the getUuid comparison below cover them. The byte comparison adds the type, the padding,
      // next, the id and the result.
      std::vector<uint8_t> expected;
      put<int32_t>(expected, 1000113005);
      zeros(expected, 4 + 8);
      put<uint64_t>(expected, requestId);
      put<int32_t>(expected, 0);
      zeros(expected, 4);
      put<uint64_t>(expected, space);
      expected.insert(expected.end(), event.uuid.data, event.uuid.data + 16);
      expect(name + " event is 56 bytes", expected.size() == 56 && sizeof(event) == 56, "");
      expectBytes(name + " event bytes", buffer, expected);
    }
    XrUuidEXT uuid{};
    check(name + " uuid", getUuid(event.space, &uuid), XR_SUCCESS);
    expect(name + " uuid matches", std::memcmp(uuid.data, event.uuid.data, 16) == 0, "");
    // The anchor space is where the application asked: P in its base space.
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    // The time is 1 because xrLocateSpace rejects times of zero or less. The anchor is located in
    // the same base space it was created in, so the expected answer is the requested pose for
    // every base.
    check(name + " locate", xrLocateSpace(event.space, base.space, 1, &location), XR_SUCCESS);
    expect(name + " located at P", near(location.pose, wanted), describe(location.pose));
    anchors.push_back(event.space);
  }
  if (anchors.empty()) return failures;
  // The first anchor whose event arrived. The remaining blocks use it alone, and the status
  // changes made on it carry over from one block to the next.
  const XrSpace anchor = anchors.front();

  // Status: initial state, the three components, set with every result code.
  {
    XrSpaceComponentStatusQV status{XR_TYPE_SPACE_COMPONENT_STATUS_QV};
    check("status locatable", getStatus(anchor, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV, &status), XR_SUCCESS);
    expect("status starts disabled", status.enabled == XR_FALSE && status.changePending == XR_FALSE, "");
    uint32_t count = 0;
    check("enumerate count", enumerate(anchor, 0, &count, nullptr), XR_SUCCESS);
    expect("three components", count == 3, std::to_string(count));
    XrSpaceComponentTypeQV types[3] = {};
    // A capacity above 0 but below the 3 components must be refused. A capacity of 0, as in the
    // call before, only asks for the count.
    check("enumerate capacity 2", enumerate(anchor, 2, &count, types), XR_ERROR_SIZE_INSUFFICIENT);
    // Two things are wrong here, the null array and a capacity that is too small. The expected
    // code shows that the null array has to be noticed first.
    check("enumerate capacity 1 null array", enumerate(anchor, 1, &count, nullptr), XR_ERROR_VALIDATION_FAILURE);
    check("enumerate", enumerate(anchor, 3, &count, types), XR_SUCCESS);
    // Pins the order as well as the set. The array starts as all zeros, so a call that returns
    // success without writing anything fails here.
    expect("types 2 1 0", types[0] == 2 && types[1] == 1 && types[2] == 0, "");

    struct SetCase {
      const char* name;
      int64_t type;
      XrBool32 enabled;
      XrResult expected;
    };
    // The rows act on one anchor in turn, so their order matters. The first turns type 0 on, the
    // second finds it already on, and the last can turn it off only because it is still on. Type 1
    // has not been enabled, so disabling it reports that the status is already set.
    const std::vector<SetCase> cases = {
        {"enable locatable with 5", 0, 5, XR_SUCCESS},
        {"enable locatable again", 0, 1, XR_ERROR_SPACE_COMPONENT_STATUS_ALREADY_SET_QV},
        {"bounded 2d absent", 3, 1, XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV},
        {"type 8", 8, 1, XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV},
        {"disable storable already off", 1, 0, XR_ERROR_SPACE_COMPONENT_STATUS_ALREADY_SET_QV},
        {"disable locatable", 0, 0, XR_SUCCESS},
    };
    for (const auto& c : cases) {
      XrSpaceComponentStatusSetInfoQV info{XR_TYPE_SPACE_COMPONENT_STATUS_SET_INFO_QV, nullptr,
                                           XrSpaceComponentTypeQV(c.type), c.enabled, 0};
      XrAsyncRequestIdQV requestId = 0;
      check(std::string("set ") + c.name, setStatus(anchor, &info, &requestId), c.expected);
      // The id is checked for refused changes too: the runtime is expected to write it and use up
      // a number even when it returns an error.
      expect(std::string("set ") + c.name + " request id",
             requestId == ((1000113006ull << 32) + expectedCounter), std::to_string(requestId));
      ++expectedCounter;
      XrEventDataBuffer buffer;
      const bool got = nextEvent(instance, XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_QV, buffer);
      // An event is expected exactly when the call succeeded. For a refused change the search must
      // find nothing, which also shows that no event was queued for it.
      expect(std::string("set ") + c.name + " event", got == (c.expected == XR_SUCCESS), "");
      if (got) {
        const auto& event = *reinterpret_cast<const XrEventDataSpaceSetStatusCompleteQV*>(&buffer);
        // The first 48 bytes follow the anchor event's layout, then come the uuid's last 8 bytes,
        // the component type and the enabled value: 56 + 4 + 4 = 64. Here the space and the uuid
        // are known beforehand, so they are real expectations and not copied from the event.
        std::vector<uint8_t> expected;
        put<int32_t>(expected, 1000113006);
        zeros(expected, 4 + 8);
        put<uint64_t>(expected, requestId);
        put<int32_t>(expected, 0);
        zeros(expected, 4);
        put<uint64_t>(expected, reinterpret_cast<uint64_t>(anchor));
        XrUuidEXT anchorUuid{};
        getUuid(anchor, &anchorUuid);
        expected.insert(expected.end(), anchorUuid.data, anchorUuid.data + 16);
        put<int32_t>(expected, static_cast<int32_t>(c.type));
        // The event repeats the value the application passed, so the first case expects 5 here,
        // while the status query below reports plain XR_TRUE for the same change.
        put<uint32_t>(expected, c.enabled);
        expect(std::string("set ") + c.name + " event is 64 bytes", expected.size() == 64 && sizeof(event) == 64, "");
        expectBytes(std::string("set ") + c.name + " event bytes", buffer, expected);
        expect(std::string("set ") + c.name + " event fields",
               event.requestId == requestId && event.result == XR_SUCCESS && event.space == anchor &&
                   event.componentType == c.type && event.enabled == c.enabled,
               "enabled " + std::to_string(event.enabled));
      }
      // Checked after this case only, since the last row turns the component off again. The text
      // must match the name in the table, or these two checks do not run.
      if (std::string(c.name) == "enable locatable with 5") {
        check("status after enabling", getStatus(anchor, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV, &status), XR_SUCCESS);
        expect("status enabled", status.enabled == XR_TRUE, "");
      }
    }
  }

  // Bad input: exact codes, no crash.
  {
    XrSpatialAnchorCreateInfoQV info{XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV, nullptr, app.local_, wanted, 0};
    check("create null request id", create(app.session_, &info, nullptr), XR_ERROR_VALIDATION_FAILURE);
    XrAsyncRequestIdQV requestId = 0;
    check("create unregistered session", create(reinterpret_cast<XrSession>(uintptr_t{0xdead}), &info, &requestId),
          XR_ERROR_HANDLE_INVALID);
    XrSpaceComponentStatusQV status{XR_TYPE_SPACE_COMPONENT_STATUS_QV};
    check("status null output", getStatus(anchor, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV, nullptr),
          XR_ERROR_VALIDATION_FAILURE);
    // The local space is a valid handle but no anchor, and this command answers
    // XR_ERROR_HANDLE_INVALID. The scene reads further down answer XR_ERROR_VALIDATION_FAILURE for
    // the same space, so the two expectations are not interchangeable.
    check("status of a plain space", getStatus(app.local_, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV, &status),
          XR_ERROR_HANDLE_INVALID);
    check("status type 8", getStatus(anchor, XrSpaceComponentTypeQV(8), &status),
          XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV);
    XrUuidEXT uuid{};
    check("uuid null output", getUuid(anchor, nullptr), XR_ERROR_VALIDATION_FAILURE);
    check("uuid of null space", getUuid(XR_NULL_HANDLE, &uuid), XR_ERROR_HANDLE_INVALID);
    XrSpaceContainerQV container{XR_TYPE_SPACE_CONTAINER_QV};
    check("container without component", getContainer(app.session_, anchor, &container),
          XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV);
    check("container null session", getContainer(XR_NULL_HANDLE, anchor, &container), XR_ERROR_HANDLE_INVALID);
    check("container null output", getContainer(app.session_, anchor, nullptr), XR_ERROR_VALIDATION_FAILURE);

    // A non-unit orientation: the request is accepted, its event reports the failure with no space.
    info.poseInSpace.orientation = {0.0f, 0.0f, 0.0f, 2.0f};
    check("create non-unit orientation", create(app.session_, &info, &requestId), XR_SUCCESS);
    XrEventDataBuffer buffer;
    const bool got = nextEvent(instance, XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV, buffer);
    const auto& event = *reinterpret_cast<const XrEventDataSpatialAnchorCreateCompleteQV*>(&buffer);
    // got comes first in the condition and selects the message, so the event's fields are not
    // consulted when no such event was found.
    expect("non-unit orientation event", got && event.requestId == requestId && XR_FAILED(event.result) &&
                                             event.space == XR_NULL_HANDLE,
           got ? "result " + std::to_string(event.result) : "no event");
  }

  // Scene, mesh and dynamic-object reads of an anchor that has none of those
  // components, of a space that is no anchor and of handles that are no spaces.
  {
    const auto box2 = proc<PFN_xrGetSpaceBoundingBox2DQV>(instance, "xrGetSpaceBoundingBox2DQV");
    const auto box3 = proc<PFN_xrGetSpaceBoundingBox3DQV>(instance, "xrGetSpaceBoundingBox3DQV");
    const auto labels = proc<PFN_xrGetSpaceSemanticLabelsQV>(instance, "xrGetSpaceSemanticLabelsQV");
    const auto boundary = proc<PFN_xrGetSpaceBoundary2DQV>(instance, "xrGetSpaceBoundary2DQV");
    const auto room = proc<PFN_xrGetSpaceRoomLayoutQV>(instance, "xrGetSpaceRoomLayoutQV");
    const auto mesh = proc<PFN_xrGetSpaceTriangleMeshVEXA>(instance, "xrGetSpaceTriangleMeshVEXA");
    const auto objectData = proc<PFN_xrGetSpaceDynamicObjectDataVEXA>(instance, "xrGetSpaceDynamicObjectDataVEXA");
    expect("scene commands", box2 && box3 && labels && boundary && room && mesh && objectData, "a command is missing");
    if (!(box2 && box3 && labels && boundary && room && mesh && objectData)) return failures;
    const XrSpace unregistered = reinterpret_cast<XrSpace>(uintptr_t{0xbad0});
    XrRect2Df rect{};
    XrRect3DfQV box{};
    XrSemanticLabelsQV text{XR_TYPE_SEMANTIC_LABELS_QV};
    XrBoundary2DQV polygon{XR_TYPE_BOUNDARY_2D_QV};
    XrRoomLayoutQV layout{XR_TYPE_ROOM_LAYOUT_QV};
    XrSpaceTriangleMeshGetInfoVEXA meshInfo{XR_TYPE_SPACE_TRIANGLE_MESH_GET_INFO_VEXA};
    XrSpaceTriangleMeshVEXA triangles{XR_TYPE_SPACE_TRIANGLE_MESH_VEXA};
    XrDynamicObjectDataVEXA data{XR_TYPE_DYNAMIC_OBJECT_DATA_VEXA};
    struct ReadCase {
      const char* name;
      // Gives all reads one signature. Four of the commands take the session as well as the space,
      // while the mesh and object-data commands take only the space; the lambdas hide that
      // difference from the loop.
      std::function<XrResult(XrSpace)> call;
    };
    const std::vector<ReadCase> reads = {
        {"bounding box 2d", [&](XrSpace s) { return box2(app.session_, s, &rect); }},
        {"bounding box 3d", [&](XrSpace s) { return box3(app.session_, s, &box); }},
        {"semantic labels", [&](XrSpace s) { return labels(app.session_, s, &text); }},
        {"boundary 2d", [&](XrSpace s) { return boundary(app.session_, s, &polygon); }},
        {"triangle mesh", [&](XrSpace s) { return mesh(s, &meshInfo, &triangles); }},
        {"dynamic object data", [&](XrSpace s) { return objectData(s, &data); }},
    };
    for (const auto& read : reads) {
      check(std::string(read.name) + " of an anchor without it", read.call(anchor),
            XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV);
      check(std::string(read.name) + " of a plain space", read.call(app.local_), XR_ERROR_VALIDATION_FAILURE);
      check(std::string(read.name) + " of an unregistered handle", read.call(unregistered), XR_ERROR_HANDLE_INVALID);
      check(std::string(read.name) + " of a null space", read.call(XR_NULL_HANDLE), XR_ERROR_HANDLE_INVALID);
    }
    // Room layout stays out of the table because a missing component gives
    // XR_ERROR_VALIDATION_FAILURE here, where the reads in the table give
    // XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV.
    check("room layout of an anchor without it", room(app.session_, anchor, &layout), XR_ERROR_VALIDATION_FAILURE);
    check("room layout null output", room(app.session_, anchor, nullptr), XR_ERROR_VALIDATION_FAILURE);
    check("room layout of an unregistered handle", room(app.session_, unregistered, &layout), XR_ERROR_HANDLE_INVALID);
    // With both a missing component and a null output, the component error is expected, so the
    // component has to be looked at before the output pointer.
    check("mesh of an anchor without it, null output", mesh(anchor, &meshInfo, nullptr),
          XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV);
  }

  // Dynamic-object trackers: one per session, two result events, destroyed once.
  {
    const auto createTracker = proc<PFN_xrCreateDynamicObjectTrackerVEXA>(instance, "xrCreateDynamicObjectTrackerVEXA");
    const auto destroyTracker =
        proc<PFN_xrDestroyDynamicObjectTrackerVEXA>(instance, "xrDestroyDynamicObjectTrackerVEXA");
    const auto setClasses =
        proc<PFN_xrSetDynamicObjectTrackedClassesVEXA>(instance, "xrSetDynamicObjectTrackedClassesVEXA");
    expect("tracker commands", createTracker && destroyTracker && setClasses, "a command is missing");
    if (!(createTracker && destroyTracker && setClasses)) return failures;
    // Builds the 32 bytes common to both tracker events: type, padding, next, tracker handle,
    // result 0 and padding (4 + 4 + 8 + 8 + 4 + 4). Only the type number differs between the two.
    auto trackerEvent = [](int32_t type, XrDynamicObjectTrackerVEXA tracker) {
      std::vector<uint8_t> bytes;
      put<int32_t>(bytes, type);
      zeros(bytes, 4 + 8);
      put<uint64_t>(bytes, reinterpret_cast<uint64_t>(tracker));
      put<int32_t>(bytes, 0);
      zeros(bytes, 4);
      return bytes;
    };
    XrDynamicObjectTrackerCreateInfoVEXA wrongType{XR_TYPE_SPACE_QUERY_INFO_QV};
    XrDynamicObjectTrackerVEXA tracker = XR_NULL_HANDLE;
    check("tracker wrong create info type", createTracker(app.session_, &wrongType, &tracker),
          XR_ERROR_VALIDATION_FAILURE);
    expect("tracker not written on failure", tracker == XR_NULL_HANDLE, "");
    check("tracker null create info", createTracker(app.session_, nullptr, &tracker), XR_ERROR_VALIDATION_FAILURE);
    XrDynamicObjectTrackerCreateInfoVEXA info{XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA};
    check("tracker null session", createTracker(XR_NULL_HANDLE, &info, &tracker), XR_ERROR_HANDLE_INVALID);
    check("tracker unregistered session",
          createTracker(reinterpret_cast<XrSession>(uintptr_t{0xdead}), &info, &tracker), XR_ERROR_HANDLE_INVALID);
    XrEventDataBuffer buffer;
    // Shows that none of the four refused calls queued a result, so the event read after the
    // successful create belongs to that call.
    expect("no tracker event after failures",
           !nextEvent(instance, XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_TRACKER_CREATE_RESULT_VEXA, buffer), "");

    check("tracker create", createTracker(app.session_, &info, &tracker), XR_SUCCESS);
    bool got = nextEvent(instance, XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_TRACKER_CREATE_RESULT_VEXA, buffer);
    expect("tracker create event", got, "no event");
    if (got) expectBytes("tracker create event bytes", buffer, trackerEvent(1000288004, tracker));
    XrDynamicObjectTrackerVEXA second = XR_NULL_HANDLE;
    // This error still writes the handle: second must receive the existing tracker. The wrong
    // create info type above, by contrast, must leave the output untouched.
    check("second tracker", createTracker(app.session_, &info, &second), XR_ERROR_LIMIT_REACHED);
    expect("second tracker is the first", second == tracker, "");
    expect("no second create event",
           !nextEvent(instance, XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_TRACKER_CREATE_RESULT_VEXA, buffer), "");

    // The extension names one class; every element must name it.
    const XrDynamicObjectClassVEXA classes[3] = {XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA,
                                                 XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA,
                                                 XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA};
    // The first element is valid, so a check that looked only at the start of the array would
    // accept this list.
    const XrDynamicObjectClassVEXA unnamed[3] = {XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA,
                                                 XrDynamicObjectClassVEXA(7), XrDynamicObjectClassVEXA(8)};
    struct SetCase {
      const char* name;
      XrDynamicObjectTrackerVEXA tracker;
      bool withInfo;
      uint32_t count;
      const XrDynamicObjectClassVEXA* classes;
      XrResult expected;
    };
    const std::vector<SetCase> sets = {
        {"set classes null info", tracker, false, 3, classes, XR_ERROR_VALIDATION_FAILURE},
        {"set classes count 0", tracker, true, 0, classes, XR_ERROR_VALIDATION_FAILURE},
        {"set classes unregistered tracker", reinterpret_cast<XrDynamicObjectTrackerVEXA>(uintptr_t{0xbeef}), true, 3,
         classes, XR_ERROR_HANDLE_INVALID},
        {"set classes, the second and third naming none", tracker, true, 3, unnamed, XR_ERROR_VALIDATION_FAILURE},
        {"set three classes", tracker, true, 3, classes, XR_SUCCESS},
    };
    // The four refused calls come before the one that succeeds. Finding one event after the loop
    // and no second one therefore shows that the refusals queued nothing.
    for (const auto& c : sets) {
      XrDynamicObjectTrackedClassesSetInfoVEXA setInfo{XR_TYPE_DYNAMIC_OBJECT_TRACKED_CLASSES_SET_INFO_VEXA, nullptr,
                                                       c.count, c.classes};
      check(c.name, setClasses(c.tracker, c.withInfo ? &setInfo : nullptr), c.expected);
    }
    got = nextEvent(instance, XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_SET_TRACKED_CLASSES_RESULT_VEXA, buffer);
    expect("classes event", got, "no event");
    if (got) expectBytes("classes event bytes", buffer, trackerEvent(1000288005, tracker));
    expect("one classes event",
           !nextEvent(instance, XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_SET_TRACKED_CLASSES_RESULT_VEXA, buffer), "");

    check("tracker destroy", destroyTracker(tracker), XR_SUCCESS);
    check("tracker destroy again", destroyTracker(tracker), XR_ERROR_HANDLE_INVALID);
    XrDynamicObjectTrackerVEXA again = XR_NULL_HANDLE;
    check("tracker after destroy", createTracker(app.session_, &info, &again), XR_SUCCESS);
    // The new tracker must have a different handle, so that the destroyed one does not become
    // valid again through reuse.
    expect("new tracker handle", again != XR_NULL_HANDLE && again != tracker, "");
    // Left to the session's end, which destroys it.
  }

  // Destroying an anchor space destroys its anchor.
  {
    // Has to stay the last use of this anchor, since all the blocks above pass its handle to the
    // runtime.
    check("destroy anchor space", xrDestroySpace(anchor), XR_SUCCESS);
    XrUuidEXT uuid{};
    check("uuid after destroy", getUuid(anchor, &uuid), XR_ERROR_HANDLE_INVALID);
  }
  app.stop();
  return failures;
}

// Two sessions one after the other on one instance, for the desktop window:
// the first runs until FOCUSED and ends, the second runs frames until the
// standard input closes. Prints "SESSION <n> FOCUSED" for each.
int runTwoSessions() {
  std::atomic<bool> inputClosed{false};
  // read blocks until input arrives, so it waits on its own thread while the main thread keeps
  // submitting frames. The flag is atomic because the two threads share it.
  std::thread([&inputClosed] {
    char buffer[256];
    // The bytes read are discarded. End of input returns 0 and an error returns -1, and either one
    // ends the loop.
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    inputClosed = true;
  }).detach();
  VulkanSessionApp app;
  if (!app.start({}) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    expect("first session", false, "no focused session");
    return failures;
  }
  std::printf("SESSION 1 FOCUSED\n");
  // Output to a pipe is held back until the buffer fills, so without the flush a program waiting
  // for this line would not see it in time.
  std::fflush(stdout);
  check("request exit", xrRequestExitSession(app.session_), XR_SUCCESS);
  // xrEndSession is valid only in the STOPPING state, and the runtime gets there in answer to the
  // exit request. That fixes the order: request, wait, end, destroy.
  expect("first session stopping", app.runUntil(XR_SESSION_STATE_STOPPING), app.stateHistory());
  check("end first session", xrEndSession(app.session_), XR_SUCCESS);
  // The session was ended by calling xrEndSession directly, so the app's own flag is cleared by
  // hand.
  app.running_ = false;
  check("destroy first session", app.destroySession(), XR_SUCCESS);
  app.pollEvents();

  const XrGraphicsBindingVulkan2KHR binding = app.vulkan_.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  // The create info only points to the binding, so the binding has to live until xrCreateSession
  // returns. It comes from the same Vulkan objects the app already holds.
  sessionInfo.next = &binding;
  sessionInfo.systemId = app.system_;
  check("create second session", xrCreateSession(app.instance_, &sessionInfo, &app.session_), XR_SUCCESS);
  // Drops the state left by the first session, so that runUntil judges the second one by its own
  // events.
  app.state_ = XR_SESSION_STATE_UNKNOWN;
  if (app.session_ == XR_NULL_HANDLE || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    expect("second session", false, "no focused session");
    return failures;
  }
  std::printf("SESSION 2 FOCUSED\n");
  std::fflush(stdout);
  while (!inputClosed) {
    app.pollEvents();
    // XR_FAILED is true for negative codes only, so a frame that returns another success code does
    // not end the loop. Closed input is noticed between frames, after the current one is done.
    if (XR_FAILED(app.frame())) break;
  }
  app.stop();
  return failures;
}

}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  // Without an argument argv[1] is null, and a std::string must not be built from that. The empty
  // mode matches neither name and falls through to the usage text, whose non-zero status keeps a
  // mistyped mode from passing as a clean run.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "anchors") return tessaly::input_client::runAnchors();
  if (mode == "twosessions") return tessaly::input_client::runTwoSessions();
  std::fprintf(stderr, "usage: tessaly_anchor_client anchors|twosessions\n");
  return 100;
}
